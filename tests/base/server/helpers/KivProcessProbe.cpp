// The child program of the process-manager tests: reports on its standard
// output what it was started with (arguments, blocked and caught or ignored
// signals, open descriptors above 2), then behaves as KIV_PROBE_MODE says:
// exit (with KIV_PROBE_EXIT), wait for a signal, or wait ignoring SIGTERM.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* mode = getenv("KIV_PROBE_MODE");
    const bool ignoreTerm = mode != nullptr && std::strcmp(mode, "ignore") == 0;
    const bool wait = ignoreTerm || (mode != nullptr && std::strcmp(mode, "wait") == 0);

    for (int i = 0; i < argc; ++i)
        std::printf("arg %d [%s]\n", i, argv[i]);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&blocked, number) == 1)
            std::printf("blocked %d\n", number);
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL)
            std::printf("disposition %d\n", number);
    }
    DIR* folder = opendir("/proc/self/fd");
    if (folder != nullptr) {
        for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
            const int descriptor = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && descriptor > 2 && descriptor != dirfd(folder))
                std::printf("fd %d\n", descriptor);
        }
        closedir(folder);
    }
    if (ignoreTerm)
        signal(SIGTERM, SIG_IGN);
    std::printf("end\n");
    std::fflush(stdout);
    if (wait) {
        for (;;)
            pause();
    }
    const char* code = getenv("KIV_PROBE_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
