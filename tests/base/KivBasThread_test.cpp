// Thread objects on real threads: exit codes, states, cooperative stop, outside
// stop events, and a restart while the earlier thread still runs.
#include "base/KivBasThread.h"

#include "base/KivBasSyncMultipleWaitHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

namespace {

// Runs small function bodies on real threads through BodyThread and checks what the thread object
// reports before, during and after a run. Start launches the body, StopThread sets the stop event
// and waits for the end, and GetThreadExitCode then gives what the body returned. A body reaches
// the stop event through the reference to its own thread object, so a stop request ends it early
// only if it looks at that event. Gates, counters and events that a body uses are declared before
// the thread object, so they outlive it.
constexpr long kPollIntervalNs = 1000000;

void PollPause()
{
    timespec pause{0, kPollIntervalNs};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

bool TaskExists(pid_t tid)
{
    struct stat st;
    // Linux keeps an entry here for each live thread of the process, so a failed stat is read as
    // the thread being gone.
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

class BodyThread : public KivBasThread {
public:
    explicit BodyThread(std::function<int(BodyThread&)> body, KivBasSyncEvent* stopEvent = nullptr)
        : KivBasThread(stopEvent), m_body(std::move(body))
    {
    }
    // The body receives the object itself, which gives it access to the stop event and lets one
    // plain function such as WaitForStop serve several tests.
    int ThreadProcedure() override { return m_body(*this); }
    KivBasSyncEvent& StopEvent() { return *m_stopEvent; }
    int Start()
    {
        return StartThread(KivBasPlatform::Priority{}, nullptr,
                           KivBasFlags<ThreadFlag>(ThreadFlagDefault));
    }

private:
    std::function<int(BodyThread&)> m_body;
};

int WaitForStop(BodyThread& self)
{
    // 5 means the stop event was seen and -5 that the wait failed, so the exit code tells how the
    // body ended.
    return self.StopEvent().InternalWait(-1) == 0 ? 5 : -5;
}

TEST(KivBasThread, ReportsTheExitCodeOfItsBody)
{
    BodyThread thread([](BodyThread&) { return 7; });
    ASSERT_EQ(thread.Start(), 0);
    // This body does not look at the stop event, so the call just waits for its end and 7 stays
    // the exit code.
    EXPECT_EQ(thread.StopThread(-1), 0);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 7);
    KivBasThread::ThreadState state = KivBasThread::NotStarted;
    EXPECT_EQ(thread.GetThreadState(state), 0);
    EXPECT_EQ(state, KivBasThread::Finished);
    EXPECT_EQ(thread.InternalWait(0), 0);  // a finished thread stays signalled
}

TEST(KivBasThread, StopThreadEndsABodyThatWatchesItsStopEvent)
{
    BodyThread thread(WaitForStop);
    EXPECT_FALSE(thread.IsInitialized());
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_TRUE(thread.IsInitialized());
    int code = -1;
    EXPECT_EQ(thread.GetThreadExitCode(code), KIV_W_STILL_RUNNING);
    // While the body runs, the call leaves the caller's variable alone: the -1 survives.
    EXPECT_EQ(code, -1);
    KivBasThread::ThreadState state = KivBasThread::NotStarted;
    EXPECT_EQ(thread.GetThreadState(state), 0);
    EXPECT_EQ(state, KivBasThread::Running);
    EXPECT_EQ(thread.InternalWait(0), KIV_W_TIMEOUT);

    EXPECT_EQ(thread.StopThread(-1), 0);
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(thread.GetThreadState(state), 0);
    EXPECT_EQ(state, KivBasThread::Finished);
}

TEST(KivBasThread, StopThreadTimesOutOnABodyThatIgnoresIt)
{
    KivBasSyncEvent gate;
    ASSERT_EQ(gate.Create(KivBasSyncEvent::ManualReset, false), 0);
    BodyThread thread([&gate](BodyThread&) { return gate.InternalWait(-1) == 0 ? 1 : -1; });
    ASSERT_EQ(thread.Start(), 0);
    // The stop request is made, but with a timeout of 0 the body is still blocked on the gate. The
    // thread goes on running, and a later StopThread can wait for it again.
    EXPECT_EQ(thread.StopThread(0), KIV_W_TIMEOUT);
    ASSERT_EQ(gate.Set(), 0);
    EXPECT_EQ(thread.StopThread(-1), 0);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 1);
}

TEST(KivBasThread, NeverStartedThread)
{
    BodyThread thread([](BodyThread&) { return 0; });
    EXPECT_EQ(thread.StopThread(-1), 0);
    EXPECT_FALSE(thread.IsInitialized());  // StopThread made no event
    KivBasThread::ThreadState state = KivBasThread::Running;
    EXPECT_EQ(thread.GetThreadState(state), 0);
    EXPECT_EQ(state, KivBasThread::NotStarted);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), static_cast<int>(0xE0020016u));
    EXPECT_FALSE(thread.Initialized());
}

TEST(KivBasThread, OutsideStopEventIsTheOneStopThreadSets)
{
    KivBasSyncEvent outside;
    ASSERT_EQ(outside.Create(KivBasSyncEvent::ManualReset, false), 0);
    BodyThread thread(WaitForStop, &outside);
    ASSERT_EQ(thread.Initialize(), 0);
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_FALSE(thread.IsInitialized());  // never made an own stop event
    EXPECT_EQ(thread.StopThread(-1), 0);
    EXPECT_EQ(outside.InternalWait(0), 0);  // set, and manual reset keeps it so
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 5);
}

TEST(KivBasThread, RestartsAfterFinishing)
{
    std::atomic<int> runs{0};
    BodyThread thread([&runs](BodyThread&) { return ++runs; });
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_EQ(thread.StopThread(-1), 0);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_EQ(thread.StopThread(-1), 0);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    // 2 can come only from the second run, as the first returned 1.
    EXPECT_EQ(code, 2);
}

// Starting again while the earlier thread still runs closes that thread's
// handle; the earlier thread must still be able to record its end.
TEST(KivBasThread, RestartWhileTheEarlierThreadStillRuns)
{
    KivBasSyncEvent gate;
    ASSERT_EQ(gate.Create(KivBasSyncEvent::ManualReset, false), 0);
    std::atomic<int> runs{0};
    std::atomic<pid_t> firstTid{0};
    BodyThread thread([&](BodyThread&) {
        if (++runs == 1) {
            firstTid = gettid();
            return gate.InternalWait(-1) == 0 ? 1 : -1;
        }
        return 2;
    });
    ASSERT_EQ(thread.Start(), 0);
    // The first body must have taken run number 1 before the restart, or the new thread could take
    // it and block on the gate.
    while (firstTid == 0)
        PollPause();
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_EQ(thread.StopThread(-1), 0);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 2);

    ASSERT_EQ(gate.Set(), 0);
    // The first thread still works on the thread object and the gate, both locals of this test, so
    // the test may not return before that thread has left.
    while (TaskExists(firstTid))  // the detached first thread ends on its own
        PollPause();
}

TEST(KivBasThread, ThreadObjectIsWaitable)
{
    BodyThread thread([](BodyThread&) { return 3; });
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.InternalWait(-1), 0);
    int code = 0;
    EXPECT_EQ(thread.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 3);
}

TEST(KivBasThread, WaitSetReportsTheThreadThatEnded)
{
    BodyThread waiting(WaitForStop);
    BodyThread quick([](BodyThread&) { return 9; });
    KivBasSyncMultipleWaitHandler set;
    // Both join the set before they start, at a time when a thread object is not yet Initialized
    // (see NeverStartedThread); the later Wait must still notice their ends.
    ASSERT_EQ(set.Insert(waiting), 0);
    ASSERT_EQ(set.Insert(quick), 0);
    ASSERT_EQ(waiting.Start(), 0);
    ASSERT_EQ(quick.Start(), 0);
    KivBasSyncWaitable* signalled = nullptr;
    ASSERT_EQ(set.Wait(KivBasSyncMultipleWaitHandler::WaitAny, -1, &signalled), 0);
    // quick is the only possible answer, because waiting stays blocked until its StopThread call
    // below.
    EXPECT_EQ(signalled, &quick);
    EXPECT_EQ(waiting.StopThread(-1), 0);
    ASSERT_EQ(set.Wait(KivBasSyncMultipleWaitHandler::WaitAll, -1, nullptr), 0);
    int code = 0;
    EXPECT_EQ(quick.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(waiting.GetThreadExitCode(code), 0);
    EXPECT_EQ(code, 5);
}

TEST(KivBackgroundThreadGuard, HasNothingToDo)
{
    KivBackgroundThreadGuard guard;
    EXPECT_EQ(guard.Init(), static_cast<int>(0x60010054u));
    guard.Clear();
}

}  // namespace
