// Tests of the pipe-based wake-up event: set, drain, waits with and without a
// limit, waits under signals, a full pipe, a closed write end and descriptor
// numbers beyond the old select() limit.
#include "base/server/KivBasSrvSyncEvent.h"

#include "KivBasSrvTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Uses EXPECT because the ASSERT macros only work in functions that return void, so a failed
// Create is recorded but the test carries on.
KivBasSrvSyncEvent* MakeEvent(KivBasSrvSyncEvent& event, bool initiallySet)
{
    EXPECT_EQ(event.Create(KivBasSyncEvent::ManualReset, initiallySet), KIV_OK);
    return &event;
}

// Waiting only looks at the pipe and leaves its byte there, so the event stays set until Reset. If
// a wait consumed the byte, the unlimited one at the end would hang.
TEST(KivBasSrvSyncEvent, InitiallySetEventIsReadyAndWaitDoesNotConsume)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, true);
    EXPECT_EQ(event.Wait(0), KIV_OK);
    EXPECT_EQ(event.Wait(0), KIV_OK);
    EXPECT_EQ(event.Wait(-1), KIV_OK);
}

// A timeout of 0 only polls, while 20 really waits; both report an event that is not set in the
// same way.
TEST(KivBasSrvSyncEvent, WaitOnClearEventRunsOut)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    EXPECT_EQ(event.Wait(0), KIV_W_TIMEOUT);
    EXPECT_EQ(event.Wait(20), KIV_W_TIMEOUT);
}

TEST(KivBasSrvSyncEvent, OneResetDrainsEverySet)
{
    // More bytes than one drain chunk holds, and exactly one chunk's worth.
    for (unsigned int sets : {1u, 10u, KivBasSrvSyncEvent::DRAIN_CHUNK, 100u}) {
        KivBasSrvSyncEvent event;
        MakeEvent(event, false);
        for (unsigned int i = 0; i < sets; ++i)
            ASSERT_EQ(event.Set(), KIV_OK);
        // Each Set adds a byte, so one Reset may need several reads. After exactly DRAIN_CHUNK
        // bytes a full read cannot tell whether more follow, and finding the pipe empty next must
        // still count as success.
        EXPECT_EQ(event.Reset(), KIV_OK) << sets;
        EXPECT_EQ(event.Wait(0), KIV_W_TIMEOUT) << sets;
        EXPECT_EQ(event.Reset(), KIV_OK) << "reset of a clear event, after " << sets;
    }
}

// Non-blocking ends let a drain stop at an empty pipe and let Set return from a full one.
// Close-on-exec keeps the pipe out of programs started by this process.
TEST(KivBasSrvSyncEvent, BothEndsAreNonBlockingAndCloseOnExec)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    EXPECT_EQ(event.GetResetType(), KivBasSyncEvent::ManualReset);
    for (int descriptor : {event.GetReadDescriptor(), event.GetWriteDescriptor()}) {
        // O_NONBLOCK belongs to the open file and FD_CLOEXEC to the descriptor, hence two
        // different fcntl queries.
        EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(KivBasSrvSyncEvent::SetToNonBlocking(event.GetReadDescriptor()), KIV_OK);
    EXPECT_EQ(KivBasSrvSyncEvent::SetToNonBlocking(-1), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBADF));
}

// AutoReset changes only what GetResetType returns. Code that waits on such an event still has to
// call Reset itself.
TEST(KivBasSrvSyncEvent, AutomaticResetTypeIsRecordedButStaysSetAfterWait)
{
    KivBasSrvSyncEvent event;
    ASSERT_EQ(event.Create(KivBasSyncEvent::AutoReset, true), KIV_OK);
    EXPECT_EQ(event.GetResetType(), KivBasSyncEvent::AutoReset);
    EXPECT_EQ(event.Wait(0), KIV_OK);
    EXPECT_EQ(event.Wait(0), KIV_OK);
}

TEST(KivBasSrvSyncEvent, DestroyClosesOnceAndLeavesNothingInitialised)
{
    KivBasSrvSyncEvent event;
    EXPECT_FALSE(event.Initialized());
    MakeEvent(event, true);
    EXPECT_TRUE(event.Initialized());
    // Saved because Destroy overwrites the member with -1; the old number is needed to show that
    // the kernel has really closed it.
    const int readEnd = event.GetReadDescriptor();
    EXPECT_EQ(event.Destroy(), KIV_OK);
    EXPECT_FALSE(event.Initialized());
    EXPECT_EQ(event.GetReadDescriptor(), -1);
    EXPECT_EQ(event.GetWriteDescriptor(), -1);
    EXPECT_EQ(fcntl(readEnd, F_GETFD), -1);
    // A repeated Destroy succeeds without closing anything, which matters since the old numbers
    // may by then belong to other files.
    EXPECT_EQ(event.Destroy(), KIV_OK);
}

// Either thread may come first: a Set before the Wait leaves its byte in the pipe, so the wake-up
// is not lost.
TEST(KivBasSrvSyncEvent, SetFromAnotherThreadEndsAnUnlimitedWait)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    std::thread setter([&] { EXPECT_EQ(event.Set(), KIV_OK); });
    EXPECT_EQ(event.Wait(-1), KIV_OK);
    setter.join();
}

// Eight threads write 100 bytes each. Those 800 bytes fit into a pipe of usual size, so no Set
// fails, and a single Reset clears them all.
TEST(KivBasSrvSyncEvent, ConcurrentSettersNeedNoLock)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    std::vector<std::thread> setters;
    for (int t = 0; t < 8; ++t)
        setters.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ(event.Set(), KIV_OK);
        });
    for (std::thread& setter : setters)
        setter.join();
    EXPECT_EQ(event.Wait(0), KIV_OK);
    EXPECT_EQ(event.Reset(), KIV_OK);
    EXPECT_EQ(event.Wait(0), KIV_W_TIMEOUT);
}

TEST(KivBasSrvSyncEvent, SetOnAFullPipeReportsIt)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    int result = KIV_OK;
    // Sets until the first failure. The bound of 4,194,304 rounds only keeps the loop finite
    // should Set never report a full pipe.
    for (int i = 0; i < 1 << 22 && result == KIV_OK; ++i)
        result = event.Set();
    EXPECT_EQ(result, KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EAGAIN));
    // A full pipe is no lasting failure: the event was set all along, and one Reset makes room
    // again.
    EXPECT_EQ(event.Reset(), KIV_OK);
    EXPECT_EQ(event.Set(), KIV_OK);
}

TEST(KivBasSrvSyncEvent, ResetReportsAClosedWriteEnd)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, true);
    // Puts another file in the write end's place: the pipe has no writer left.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // dup2 closes the pipe's write end and reuses its number in one step, so the event still holds
    // a valid descriptor to close later.
    ASSERT_EQ(dup2(devNull, event.GetWriteDescriptor()), event.GetWriteDescriptor());
    close(devNull);
    // The byte from the initial set is read first and only then does the end of the pipe show, so
    // Reset has to report the closed end even though it drained something.
    EXPECT_EQ(event.Reset(), KIV_E_WAKEUP_PIPE_CLOSED);
}

TEST(KivBasSrvSyncEvent, PipeCallsOfAnEventNeverCreatedFailWithTheErrnoCode)
{
    KivBasSrvSyncEvent event;
    EXPECT_EQ(event.Set(), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBADF));
    EXPECT_EQ(event.Reset(), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBADF));
}

// Atomic because the signal handler changes it on the waiting thread while another thread may be
// reading it.
std::atomic<int> g_interruptions{0};
void CountInterruption(int) { ++g_interruptions; }

// Interrupts the waiting thread with SIGUSR1 (no restart) until it is done.
class Interrupter {
public:
    explicit Interrupter(pthread_t target) : m_target(target)
    {
        struct sigaction action = {};
        action.sa_handler = CountInterruption;
        sigemptyset(&action.sa_mask);
        // The handler must be in place before the thread below starts, since the default action of
        // SIGUSR1 ends the process.
        sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([this] {
            while (!m_done.load())
                pthread_kill(m_target, SIGUSR1);
        });
    }
    ~Interrupter()
    {
        // Sending stops and the thread is joined before the previous action comes back, so no
        // signal is sent once that action applies again.
        m_done = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_previous, nullptr);
    }

private:
    pthread_t m_target;
    struct sigaction m_previous = {};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// An interrupted wait must go on for its remaining time: neither an error from the signal nor an
// early success is accepted.
TEST(KivBasSrvSyncEvent, SignalsNeitherEndNorBreakALimitedWait)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    g_interruptions = 0;
    {
        Interrupter interrupter(pthread_self());
        // Until the signals have surely met a wait (a bounded number of rounds).
        for (int round = 0; round < 1000 && g_interruptions.load() < 10; ++round)
            ASSERT_EQ(event.Wait(20), KIV_W_TIMEOUT) << round;
    }
    EXPECT_GE(g_interruptions.load(), 10);
}

TEST(KivBasSrvSyncEvent, SignalsDoNotEndAnUnlimitedWait)
{
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    g_interruptions = 0;
    int result = KIV_W_TIMEOUT;
    // Taken here because inside the lambda pthread_self would name the setter thread instead of
    // the waiting one.
    const pthread_t waiter = pthread_self();
    {
        std::thread setter([&] {
            Interrupter interrupter(waiter);
            // Holds Set back until 50 signals have been handled, so a wait that gave up on a
            // signal would return without the event being set.
            while (g_interruptions.load() < 50) {
            }
            EXPECT_EQ(event.Set(), KIV_OK);
        });
        result = event.Wait(-1);
        setter.join();
    }
    EXPECT_EQ(result, KIV_OK);
}

TEST(KivBasSrvSyncEvent, DescriptorsAbove1024Work)
{
    std::vector<int> fillers;
    // dup returns the lowest free number, so this loop occupies everything up to 1100 and pushes
    // the event's pipe beyond it. The process's descriptor limit has to allow that many.
    while (fillers.empty() || fillers.back() < 1100) {
        const int filler = dup(0);
        ASSERT_GE(filler, 0);
        fillers.push_back(filler);
    }
    KivBasSrvSyncEvent event;
    MakeEvent(event, false);
    for (int filler : fillers)
        close(filler);
    EXPECT_GT(event.GetReadDescriptor(), 1024);
    EXPECT_EQ(event.Wait(0), KIV_W_TIMEOUT);
    EXPECT_EQ(event.Set(), KIV_OK);
    EXPECT_EQ(event.Wait(-1), KIV_OK);
    EXPECT_EQ(event.Reset(), KIV_OK);
    EXPECT_EQ(event.Wait(0), KIV_W_TIMEOUT);
}

}  // namespace
