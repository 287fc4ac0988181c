// Stand-in of the product's crash-dump tool "kivdump": it writes a dump of
// nothing, only a record of how it was called, and exits with the status a
// test sets. KIVDUMP_RECORD names the record file (none is written without
// it); KIVDUMP_EXIT_STATUS is the exit status (0 by default). The record holds
// one line per argument, then "fds" and the descriptors it inherited.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int RECORD_FAILED_STATUS = 3;

std::string InheritedDescriptors()
{
    std::string list;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return "unknown";
    const int own = dirfd(folder);
    for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    closedir(folder);
    return list;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* recordPath = std::getenv("KIVDUMP_RECORD");
    const char* status = std::getenv("KIVDUMP_EXIT_STATUS");
    if (recordPath != nullptr) {
        const std::string inherited = InheritedDescriptors();
        FILE* record = std::fopen(recordPath, "we");
        if (record == nullptr)
            return RECORD_FAILED_STATUS;
        for (int i = 0; i < argc; ++i)
            std::fprintf(record, "%s\n", argv[i]);
        std::fprintf(record, "fds %s\n", inherited.c_str());
        if (std::fclose(record) != 0)
            return RECORD_FAILED_STATUS;
    }
    return status != nullptr ? std::atoi(status) : 0;
}
