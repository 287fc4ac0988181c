// The cached thread id: the kernel's id of each thread, and in a child the
// child's own, even when the forking thread had cached its id before.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "base/KivBasThreadId.h"

namespace {

int KernelThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

TEST(KivBasThreadId, EachThreadGetsItsOwnKernelId)
{
    constexpr int kThreads = 4;
    std::vector<int> cached(kThreads);
    std::vector<int> kernel(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&cached, &kernel, i] {
            cached[i] = KivBasCurrentThreadId();
            // Asked again, the cache answers the same.
            if (KivBasCurrentThreadId() != cached[i])
                cached[i] = -1;
            kernel[i] = KernelThreadId();
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(cached, kernel);
    EXPECT_EQ(std::set<int>(cached.begin(), cached.end()).size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(KivBasCurrentThreadId(), KernelThreadId());
}

TEST(KivBasThreadId, AForkedChildGetsItsOwnId)
{
    ASSERT_EQ(KivBasCurrentThreadId(), KernelThreadId());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(KivBasCurrentThreadId() == KernelThreadId() && KernelThreadId() == getpid() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
