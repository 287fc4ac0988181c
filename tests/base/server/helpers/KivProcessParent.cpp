// The parent of the process-manager tests of a child tied to its parent's
// life: starts the probe (its mode from the environment, its output to
// /dev/null), tied or not, from its main thread or from a thread that ends at
// once; prints "child <pid>" and, for the thread, "thread ended" once that
// thread is gone; then waits until it is killed or its input closes.
#include "base/server/KivBasProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// How long the ended thread may take to leave /proc, and how often to look.
constexpr auto THREAD_GONE_BOUND = std::chrono::seconds(60);
constexpr auto THREAD_GONE_POLL = std::chrono::milliseconds(5);
// Exit statuses: wrong arguments, a failed start, a thread that stayed.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_START_FAILED = 3;
constexpr int EXIT_THREAD_STAYED = 4;

// The kernel sends a parent-death signal only when the thread has left
// completely, after a join returns: gone from /proc, it has.
bool AwaitThreadGone(pid_t thread)
{
    const std::string path = "/proc/self/task/" + std::to_string(thread);
    const auto end = std::chrono::steady_clock::now() + THREAD_GONE_BOUND;
    struct stat seen;
    while (stat(path.c_str(), &seen) == 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(THREAD_GONE_POLL);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return EXIT_USAGE;
    const char* probe = argv[1];
    const bool onThread = std::strcmp(argv[2], "thread") == 0;
    const int flags = std::strcmp(argv[3], "tied") == 0 ? KivBasProcess::EndWithParent : 0;
    KivBasProcessStartOptions options;
    options.stdoutDescriptor = open("/dev/null", O_WRONLY | O_CLOEXEC);
    KivBasProcess process;
    int result = KIV_OK;
    if (onThread) {
        pid_t thread = 0;
        std::thread starter([&] {
            thread = gettid();
            result = process.Start(probe, nullptr, flags, &options);
        });
        starter.join();
        if (!AwaitThreadGone(thread))
            return EXIT_THREAD_STAYED;
    } else {
        result = process.Start(probe, nullptr, flags, &options);
    }
    if (options.stdoutDescriptor < 0 || KIV_FAILED(result))
        return EXIT_START_FAILED;
    std::printf("child %d\n", process.GetRecord().pid);
    if (onThread)
        std::printf("thread ended\n");
    std::fflush(stdout);
    char rest;
    while (read(0, &rest, 1) > 0) {
    }
    return 0;
}
