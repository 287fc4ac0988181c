// Runs test code in a forked child, for process-wide state (time zone, file
// creation mask, environment, current directory) that the test program itself
// must keep unchanged.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace kivtest {

// Runs body in a child and returns the child's exit status (body's result):
// -1 when the child could not be started or waited for, -2 when it did not
// exit normally (a signal).
inline int ChildExitStatus(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Runs body, which checks with EXPECT/ASSERT, in a child and expects it to
// finish without a failed check (the child's messages appear in the output).
inline void RunInChild(const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (see its output above)";
}

}  // namespace kivtest
