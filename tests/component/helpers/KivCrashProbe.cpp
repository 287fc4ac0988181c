// The crashing program of the crash-handler tests: it installs the handler
// under the program name it is given, reports its pid, the descriptor it
// leaves open for the tool and the address it will fault on, and crashes:
//   kiv_crash_probe <program name> segv|abort-thread
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "component/KivCrashHandler.h"

namespace {

// A descriptor far above the usual ones that the tool must not inherit.
constexpr int HIGH_DESCRIPTOR = 60000;

int OpenHighDescriptor()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    const int wanted = limit.rlim_cur > HIGH_DESCRIPTOR ? HIGH_DESCRIPTOR : static_cast<int>(limit.rlim_cur) - 1;
    return dup2(STDOUT_FILENO, wanted);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    // A failed dump ends in the signal's default action: no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int installed = KivInstallCrashHandler(argv[1]);
    std::printf("INSTALLED 0x%08x\n", static_cast<unsigned>(installed));
    if (installed < 0)
        return 1;
    // A page that may not be written: a fault that no sanitizer check sees
    // coming.
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    std::printf("PID %d FD %d ADDRESS %p\n", static_cast<int>(getpid()), OpenHighDescriptor(), page);
    std::fflush(stdout);
    if (std::strcmp(argv[2], "segv") == 0) {
        *static_cast<volatile char*>(page) = 1;
    } else if (std::strcmp(argv[2], "abort-thread") == 0) {
        std::thread([] { std::abort(); }).join();
    }
    return 2;
}
