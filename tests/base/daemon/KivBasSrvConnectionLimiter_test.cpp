// The connection limiter's counting, pausing and resuming, seen by listeners
// that only record when they are resumed.
#include "base/daemon/KivBasSrvConnectionLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives a connection limiter through accepts and closes and checks the permission it hands back
// or the resumes it has caused. The listener only counts its resumes and returns 0, so the sum
// over both listeners shows whether anybody was woken. Each scenario starts with a new limiter and
// new listeners, so no count carries over. A separate test covers a listener that is withdrawn
// while it waits.
struct Listener : KivBasSrvResumableListener {
    int ContinueListening() override
    {
        ++resumed;
        return 0;
    }
    int resumed = 0;
};

// One step of a scenario: a listener accepts ('a', then whether it may go
// on) or a connection closes ('c', then how many listeners were resumed in
// total by then).
struct Step {
    char action;
    int listener;
    int expected;
};

struct Scenario {
    const char* name;
    unsigned int threshold;
    unsigned int maximum;
    std::vector<Step> steps;
};

TEST(ConnectionLimiterTest, Scenarios)
{
    // In the first row the third accept reaches 3 and pauses. The first close leaves 2, which is
    // not below the threshold of 2; the second leaves 1 and resumes the listener.
    const Scenario scenarios[] = {
        {"pauses at the maximum, resumes below the threshold",
         2, 3,
         {{'a', 0, 1}, {'a', 0, 1}, {'a', 0, 0}, {'c', 0, 0}, {'c', 0, 1}}},
        {"threshold above the maximum resumes below the maximum",
         10, 2,
         {{'a', 0, 1}, {'a', 0, 0}, {'c', 0, 1}}},
        {"threshold 0 never resumes", 0, 1, {{'a', 0, 0}, {'c', 0, 0}}},
        {"maximum 0 pauses at the first accept", 0, 0, {{'a', 0, 0}}},
        {"two listeners see the limit one accept late and resume together",
         2, 2,
         {{'a', 0, 1}, {'a', 1, 0}, {'a', 0, 0}, {'c', 0, 0}, {'c', 0, 2}}},
        {"a release without a registration changes nothing", 1, 1, {{'c', 0, 0}, {'a', 0, 0}, {'c', 0, 1}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        KivBasSrvConnectionLimiter limiter;
        ASSERT_EQ(limiter.Initialize(scenario.threshold, scenario.maximum), 0);
        Listener listeners[2];
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = scenario.steps[i];
            if (step.action == 'a') {
                // Starts as the opposite of the expected answer, so the check below passes only if
                // the limiter wrote the flag.
                bool keepAccepting = !step.expected;
                EXPECT_EQ(limiter.RegisterConnection(&listeners[step.listener], keepAccepting), 0);
                EXPECT_EQ(keepAccepting, step.expected != 0);
            } else {
                limiter.ReleaseConnection();
                EXPECT_EQ(listeners[0].resumed + listeners[1].resumed, step.expected);
            }
        }
    }
}

TEST(ConnectionLimiterTest, AListenerStoppedWhilePausedIsNotResumed)
{
    KivBasSrvConnectionLimiter limiter;
    ASSERT_EQ(limiter.Initialize(1, 1), 0);
    Listener stopped;
    Listener waiting;
    bool keepAccepting = true;
    ASSERT_EQ(limiter.RegisterConnection(&stopped, keepAccepting), 0);
    ASSERT_EQ(limiter.RegisterConnection(&waiting, keepAccepting), 0);
    EXPECT_EQ(limiter.GetWaitingCount(), 2u);
    limiter.UnregisterWaiting(&stopped);
    // Withdrawing a listener that no longer waits must do no harm.
    limiter.UnregisterWaiting(&stopped);
    limiter.ReleaseConnection();
    // The first release leaves one connection, which is not below the threshold of 1; this one
    // leaves none and resumes the remaining listener.
    limiter.ReleaseConnection();
    EXPECT_EQ(stopped.resumed, 0);
    EXPECT_EQ(waiting.resumed, 1);
    EXPECT_EQ(limiter.GetCount(), 0u);
    EXPECT_EQ(limiter.GetWaitingCount(), 0u);
}

}  // namespace
