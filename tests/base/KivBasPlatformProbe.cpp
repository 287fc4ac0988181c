// Probe for the platform tests: runs one platform or path query in a process of
// its own, started by the test with a controlled environment, and prints
// "<result code in hex>|<text>" on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KivBasPath.h"
#include "base/KivBasPlatform.h"

namespace {

int Print(int result, const KivBasStringBase<char>& text)
{
    printf("%08x|%s\n", static_cast<unsigned int>(result), text.GetValue());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    KivBasStringBase<char> text;
    if (argc == 2 && strcmp(argv[1], "path") == 0) {
        return Print(KivBasPlatform::GetProcessPath(KivBasPlatform::GetCurrentProcessId(), text), text);
    }
    if (argc == 2 && strcmp(argv[1], "tmp") == 0) {
        return Print(KivBasFsPath::GetTempDirPath(text), text);
    }
    if (argc == 2 && strcmp(argv[1], "user") == 0) {
        return Print(KivBasPlatform::GetUser(text), text);
    }
    if (argc == 3 && strcmp(argv[1], "env") == 0) {
        return Print(KivBasPlatform::GetEnvironmentVar(argv[2], text), text);
    }
    if (argc == 3 && strcmp(argv[1], "folder") == 0) {
        const auto type = static_cast<KivBasPlatform::FolderType>(atoi(argv[2]));
        return Print(KivBasPlatform::GetSpecialFolder(type, text), text);
    }
    if (argc == 4 && strcmp(argv[1], "setenv") == 0) {
        const int set = KivBasPlatform::SetEnvironmentVar(argv[2], argv[3]);
        if (set != 0) {
            return Print(set, text);
        }
        return Print(KivBasPlatform::GetEnvironmentVar(argv[2], text), text);
    }
    fprintf(stderr, "usage: %s path|tmp|user|env NAME|folder N|setenv NAME VALUE\n", argv[0]);
    return 2;
}
