// The start-up raise of the descriptor limit, in a child process so that the
// test program keeps its own limit: the soft limit ends at the hard one.
#include "base/daemon/KivBasDescriptorLimit.h"

#include "base/KivBasResult.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the child reports through its exit status.
enum ChildOutcome { Raised = 0, SetupFailed = 1, CallFailed = 2, NotRaised = 3 };

TEST(KivBasDescriptorLimit, TheSoftLimitIsRaisedToTheHardOne)
{
    rlimit current;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
    ASSERT_GT(current.rlim_max, 64u);
    const struct {
        const char* name;
        rlim_t soft;
    } cases[] = {
        {"below the hard limit", 64},
        {"at the hard limit", current.rlim_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit start = current;
            start.rlim_cur = c.soft;
            if (setrlimit(RLIMIT_NOFILE, &start) != 0)
                _exit(SetupFailed);
            if (KivBasRaiseDescriptorLimit() != KIV_OK)
                _exit(CallFailed);
            rlimit after;
            if (getrlimit(RLIMIT_NOFILE, &after) != 0)
                _exit(SetupFailed);
            _exit(after.rlim_cur == current.rlim_max && after.rlim_max == current.rlim_max ? Raised : NotRaised);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), Raised);
    }
}

}  // namespace
