// The rename list that comes with downloaded anti-spam rules, from untrusted
// bytes, applied to a rules folder as the engine applies it before the
// library starts. Only plain names inside the folder are renamed or deleted:
// the files beside the folder stay, and the list itself is gone afterwards.
#include "aspam/engine/ProcessorMailShell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Names the lists may mention: rule files in the folder and files beside it.
constexpr const char* RULE_FILES[] = {"a", "b.2x", "rules.bin"};
constexpr const char* OUTSIDE_FILES[] = {"keep", "a"};

void Touch(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    close(fd);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The folder that holds the rules folder, made once; the rules folder is made
// afresh for each input.
const std::string& Base()
{
    static std::string base;
    if (base.empty()) {
        char folder[] = "/tmp/kivfuzzXXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        base = folder;
    }
    return base;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string rules = Base() + "/rules";
    std::error_code error;
    std::filesystem::remove_all(rules, error);
    if (mkdir(rules.c_str(), 0700) != 0)
        std::abort();
    for (const char* name : RULE_FILES)
        Touch(rules + "/" + name);
    for (const char* name : OUTSIDE_FILES)
        Touch(Base() + "/" + name);
    const std::string list = rules + "/" + KIV_ASPAM_RENAME_LIST;
    const int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fd);

    try {
        ProcessorMailShell::InitRulesNames(rules.c_str());
    } catch (const KivException&) {
        // A path that cannot be built is the one failure it reports.
    }
    if (Exists(list))
        std::abort();
    for (const char* name : OUTSIDE_FILES) {
        if (!Exists(Base() + "/" + name))
            std::abort();
    }
    // Nothing new appears beside the rules folder.
    for (const auto& entry : std::filesystem::directory_iterator(Base())) {
        const std::string name = entry.path().filename().string();
        if (name != "rules" && name != "keep" && name != "a")
            std::abort();
    }
    return 0;
}
