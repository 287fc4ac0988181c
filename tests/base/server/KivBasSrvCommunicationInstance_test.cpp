// Tests of communication instances: the loop thread started and stopped by
// count, restarts that keep handlers and events, unbalanced stops, a failed
// set-up, the process-wide instance, and an instance destroyed while running.
#include "base/server/KivBasSrvCommunicationInstance.h"

#include "KivBasSrvTestSupport.h"
#include "../support/KivTestAllocFailure.h"

#include "base/KivBasModuleSingleton.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using kivtest::Pipe;
using kivtest::RunOnLoop;
using kivtest::Signal;

// Notes the thread of every start call.
class StartProbe : public KivBasSrvEventHandler {
public:
    int Handle(KivBasSrvEvent* event) override
    {
        // A null event marks the start call. The thread id is stored before Notify, so whoever
        // waits for the signal reads a finished value.
        if (event == nullptr) {
            thread = std::this_thread::get_id();
            started.Notify();
        }
        return KIV_OK;
    }
    std::thread::id thread;
    Signal started;
};

// Serves the loop started on the instance: a start call proves it runs.
bool LoopRuns(KivBasSrvCommunicationInstance& instance, std::thread::id* thread = nullptr)
{
    StartProbe probe;
    // Registering with a running loop brings a start call on its thread, so no other event is
    // needed to show that the loop is alive.
    if (instance.GetEventManager().RegisterEventHandler(&probe) < 0)
        return false;
    const bool ran = probe.started.WaitFor();
    if (thread != nullptr)
        *thread = probe.thread;
    return ran;
}

TEST(KivBasSrvCommunicationInstance, LastOfTwoUsersEndsTheLoop)
{
    KivBasSrvCommunicationInstance instance;
    ASSERT_EQ(instance.GetInitializationResult(), KIV_OK);
    ASSERT_EQ(instance.Start(), KIV_OK);
    ASSERT_EQ(instance.Start(), KIV_OK);
    // Two starts and one stop leave a count of 1, so the loop must go on running.
    EXPECT_EQ(instance.Stop(), KIV_OK);
    EXPECT_EQ(instance.GetStartCount(), 1);
    std::thread::id loopThread;
    EXPECT_TRUE(LoopRuns(instance, &loopThread));
    EXPECT_NE(loopThread, std::this_thread::get_id());
    EXPECT_EQ(instance.Stop(), KIV_OK);
    EXPECT_EQ(instance.GetStartCount(), 0);
    KivBasThread::ThreadState state;
    ASSERT_EQ(instance.GetThreadState(state), KIV_OK);
    // Checked directly after Stop, so the last Stop must not return before the thread has ended.
    EXPECT_EQ(state, KivBasThread::Finished);
}

TEST(KivBasSrvCommunicationInstance, StopWithoutUserChangesNothing)
{
    KivBasSrvCommunicationInstance instance;
    // Surplus stops succeed but must not push the count below zero. From -2 the next Start would
    // reach only -1 instead of 1, and the loop might never run.
    EXPECT_EQ(instance.Stop(), KIV_OK);
    EXPECT_EQ(instance.Stop(), KIV_OK);
    EXPECT_EQ(instance.GetStartCount(), 0);
    ASSERT_EQ(instance.Start(), KIV_OK);
    EXPECT_TRUE(LoopRuns(instance));
    EXPECT_EQ(instance.Stop(), KIV_OK);
}

TEST(KivBasSrvCommunicationInstance, RestartRunsAFreshLoopWithTheSameHandlersAndEvents)
{
    KivBasSrvCommunicationInstance instance;
    KivBasSrvEventManager& manager = instance.GetEventManager();
    Pipe pipe;
    struct Reader : KivBasSrvEventHandler {
        int Handle(KivBasSrvEvent* event) override
        {
            // The start call creates the read event on the loop thread; every other call means
            // that the pipe has data.
            if (event == nullptr) {
                watched = new KivBasSrvEvent(pipe->readEnd);
                watched->CreateEvent(KivBasSrvEvent::EventRead, this);
                EXPECT_EQ(manager->AddEvent(watched), KIV_OK);
            } else {
                // The byte must be taken out, or the pipe stays readable and the count of reads no
                // longer matches the number of runs.
                pipe->Drain();
                thread = std::this_thread::get_id();
                read.Notify();
            }
            return KIV_OK;
        }
        Pipe* pipe = nullptr;
        KivBasSrvEventManager* manager = nullptr;
        KivBasSrvEvent* watched = nullptr;
        std::thread::id thread;
        Signal read;
    } reader;
    reader.pipe = &pipe;
    reader.manager = &manager;
    // Registered once, before the first start; the runs below never register it again, so each
    // restart has to keep it.
    ASSERT_EQ(manager.RegisterEventHandler(&reader), KIV_OK);
    for (unsigned int run = 1; run <= 3; ++run) {
        ASSERT_EQ(instance.Start(), KIV_OK);
        std::thread::id loopThread;
        // The id is fetched anew in each run, so the comparison below shows that the reader is
        // served by the current loop and not by an earlier one.
        ASSERT_TRUE(LoopRuns(instance, &loopThread));
        ASSERT_TRUE(pipe.WriteByte());
        // The signal counts over all runs, one byte each: run 3 needs the third notification in
        // total.
        EXPECT_TRUE(reader.read.WaitFor(run)) << run;
        EXPECT_EQ(reader.thread, loopThread) << run;
        EXPECT_EQ(instance.Stop(), KIV_OK);
    }
    // A registration made while stopped is served by the next start.
    StartProbe probe;
    ASSERT_EQ(manager.RegisterEventHandler(&probe), KIV_OK);
    ASSERT_EQ(instance.Start(), KIV_OK);
    EXPECT_TRUE(probe.started.WaitFor());
    // Done on the loop thread, where no Handle call of the reader can be under way, and before the
    // reader and the pipe go out of scope.
    ASSERT_TRUE(RunOnLoop(manager, [&] { manager.UnregisterEventHandler(&reader); }));
    EXPECT_EQ(instance.Stop(), KIV_OK);
}

TEST(KivBasSrvCommunicationInstance, FailedSetUpIsReturnedByEveryStart)
{
    const unsigned int failures = KivTestForEachAllocationFailure([](unsigned int i) {
        std::unique_ptr<KivBasSrvCommunicationInstance> instance;
        bool fired;
        {
            // Only the construction runs under the forced failure. A constructor has no return
            // value, so the error is kept in the instance and asked for afterwards.
            KivTestAllocFailure failure(i);
            instance = std::make_unique<KivBasSrvCommunicationInstance>();
            fired = failure.Fired();
        }
        // The run without a failure ends the series and shows that a complete set-up reports
        // success.
        if (!fired) {
            EXPECT_EQ(instance->GetInitializationResult(), KIV_OK);
            return false;
        }
        const int setUp = instance->GetInitializationResult();
        EXPECT_LT(setUp, 0) << i;
        // Start is called twice to show that the error is kept: the second call must neither
        // succeed nor return a different code.
        EXPECT_EQ(instance->Start(), setUp) << i;
        EXPECT_EQ(instance->Start(), setUp) << i;
        // A failed Start is not counted, so it needs no matching Stop; the one below must still be
        // harmless.
        EXPECT_EQ(instance->GetStartCount(), 0) << i;
        KivBasThread::ThreadState state;
        EXPECT_EQ(instance->GetThreadState(state), KIV_OK);
        EXPECT_EQ(state, KivBasThread::NotStarted) << i;
        EXPECT_EQ(instance->Stop(), KIV_OK) << i;
        return true;
    });
    EXPECT_GT(failures, 0u);
}

TEST(KivBasSrvCommunicationInstance, ProcessWideInstanceIsSharedAndRuns)
{
    typedef KivBasModuleSingleton<KivBasSrvCommunicationInstance> Shared;
    Shared::Pointer first = Shared::GetInstanceSmPtr();
    Shared::Pointer second = Shared::GetInstanceSmPtr();
    ASSERT_FALSE(first.IsEmpty());
    EXPECT_EQ(first.Get(), second.Get());
    ASSERT_EQ(first->Start(), KIV_OK);
    // The loop was started through the first pointer and is reached through the second, as both
    // lead to one object.
    EXPECT_TRUE(LoopRuns(*second.Get()));
    // The instance is shared by the whole process, so a start left open here would carry over to
    // other users of it.
    EXPECT_EQ(first->Stop(), KIV_OK);
}

TEST(KivBasSrvCommunicationInstance, UsersOnManyThreadsStartAndStopOneLoop)
{
    KivBasSrvCommunicationInstance instance;
    ASSERT_EQ(instance.Start(), KIV_OK);  // keeps the loop up throughout
    std::vector<std::thread> users;
    for (int t = 0; t < 8; ++t)
        users.emplace_back([&] {
            // The eight threads make 400 pairs of calls. With the extra user above, the count
            // moves between 1 and 9 and never reaches 0, so no Stop in here may end the loop.
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(instance.Start(), KIV_OK);
                EXPECT_EQ(instance.Stop(), KIV_OK);
            }
        });
    for (std::thread& user : users)
        user.join();
    // A lost or doubled update among the threads would leave a value other than 1.
    EXPECT_EQ(instance.GetStartCount(), 1);
    EXPECT_TRUE(LoopRuns(instance));
    EXPECT_EQ(instance.Stop(), KIV_OK);
}

TEST(KivBasSrvCommunicationInstance, DestroyingARunningInstanceStopsItsLoopFirst)
{
    auto instance = std::make_unique<KivBasSrvCommunicationInstance>();
    ASSERT_EQ(instance->Start(), KIV_OK);
    ASSERT_TRUE(LoopRuns(*instance));
    // The count is still 1 and no Stop was called, so the destructor has to end the thread itself.
    // The test passes if this returns without a crash or a hang.
    instance.reset();
}

}  // namespace
