// Tests of aggregated events: what a Set, Reset or new listener queues, how
// often listeners are called, removals and resets from inside a pass, memory
// failures, and flags set by many threads reaching their listeners on a loop.
#include "base/server/KivBasSrvAggregatedEvent.h"

#include "KivBasSrvTestSupport.h"
#include "../support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kivtest::IsOutOfMemory;
using kivtest::LoopThread;
using kivtest::RunOnLoop;
using kivtest::Signal;

// Records every call it gets and then runs an optional action, so a test can act from inside a
// pass. The record is an unguarded vector, which is enough because the tests using it call
// ProcessEvents on their own thread.
class Listener : public KivBasSrvAggregatedEventHandler {
public:
    int HandleAggregatedEvent(KivBasSrvAggregatedEvent* event) override
    {
        // The call is recorded before the action runs, so an action can read calls.size() to learn
        // which call it is in.
        calls.push_back(event);
        if (action)
            action(event);
        return KIV_E_FAILED;  // ignored
    }
    // One entry per call in call order, repeats included, so both the count and the sequence can
    // be compared.
    std::vector<KivBasSrvAggregatedEvent*> calls;
    // Empty by default, in which case the listener only records.
    std::function<void(KivBasSrvAggregatedEvent*)> action;
};

// The manager driven by hand: the test plays the loop thread.
class KivBasSrvAggregatedEventTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running with a manager or event that
        // was not set up.
        ASSERT_EQ(manager.Initialize(), KIV_OK);
        for (KivBasSrvAggregatedEvent& event : events)
            ASSERT_EQ(event.SetManager(&manager), KIV_OK);
    }
    // Polls with a zero timeout, so it tells whether a pass is due without ever blocking the test.
    bool WakeUpSet() { return manager.GetWakeUpEvent().Wait(0) == KIV_OK; }

    // Declared before the events, so it is destroyed after them and outlives the events bound to
    // it in SetUp.
    KivBasSrvAggregatedEventManager manager;
    KivBasSrvAggregatedEvent events[3];
    // The three names alias the array elements: loops use the array, while the tests use the
    // names.
    KivBasSrvAggregatedEvent& a = events[0];
    KivBasSrvAggregatedEvent& b = events[1];
    KivBasSrvAggregatedEvent& c = events[2];
};

TEST_F(KivBasSrvAggregatedEventTest, SetWithoutListenersQueuesNothingUntilOneIsAdded)
{
    Listener listener;
    EXPECT_EQ(a.Set(), KIV_OK);
    EXPECT_TRUE(a.IsSet());
    EXPECT_FALSE(WakeUpSet());
    // The addition, not the earlier Set, raises the wake-up here, because it finds the event
    // already set.
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &listener), KIV_OK);
    EXPECT_TRUE(WakeUpSet());
    manager.ProcessEvents();
    EXPECT_EQ(listener.calls, (std::vector<KivBasSrvAggregatedEvent*>{&a}));
    EXPECT_FALSE(WakeUpSet());
    EXPECT_TRUE(a.IsSet()) << "the event stays set until somebody resets it";
}

// Only a change from clear to set queues a call. Two sets before the first pass give one call, the
// third set finds the flag still up and gives none, and Reset followed by Set gives the second.
TEST_F(KivBasSrvAggregatedEventTest, SecondSetOfASetEventAddsNothing)
{
    Listener listener;
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &listener), KIV_OK);
    EXPECT_FALSE(WakeUpSet());
    EXPECT_EQ(a.Set(), KIV_OK);
    EXPECT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(listener.calls.size(), 1u) << "set since the pass, never reset";
    EXPECT_EQ(a.Reset(), KIV_OK);
    EXPECT_FALSE(a.IsSetNolock());
    EXPECT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(listener.calls.size(), 2u);
}

TEST_F(KivBasSrvAggregatedEventTest, SetThenResetBeforeThePassCallsNobody)
{
    Listener listener;
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &listener), KIV_OK);
    EXPECT_EQ(a.Set(), KIV_OK);
    EXPECT_EQ(a.Reset(), KIV_OK);
    EXPECT_TRUE(WakeUpSet()) << "the wake-up stays until the next pass";
    // Reset withdrew the queued call but not the wake-up, so this pass has nobody to call and only
    // clears the wake-up.
    manager.ProcessEvents();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_FALSE(WakeUpSet());
    EXPECT_EQ(a.Reset(), KIV_OK) << "reset of a processed or clear event does nothing";
    manager.ProcessEvents();
    EXPECT_TRUE(listener.calls.empty());
}

// The Set queues nothing, since nobody listens yet. Each of the two additions then queues one
// serving of the event, and each serving calls all its listeners: 2 servings times 2 listeners
// make 4 calls, two for each.
TEST_F(KivBasSrvAggregatedEventTest, EachListenerAddedWhileSetQueuesOneMoreCall)
{
    Listener first, second;
    EXPECT_EQ(a.Set(), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &first), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &second), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(first.calls.size(), 2u);
    EXPECT_EQ(second.calls.size(), 2u);
}

TEST_F(KivBasSrvAggregatedEventTest, EventsAreServedInTheOrderTheyWereSet)
{
    std::vector<KivBasSrvAggregatedEvent*> order;
    Listener listener;
    listener.action = [&](KivBasSrvAggregatedEvent* e) { order.push_back(e); };
    for (KivBasSrvAggregatedEvent& event : events)
        ASSERT_EQ(manager.AddAggregatedEvent(&event, &listener), KIV_OK);
    // The listener was added in the order a, b, c. Setting c first tells the order of setting
    // apart from the order of registration.
    EXPECT_EQ(c.Set(), KIV_OK);
    EXPECT_EQ(a.Set(), KIV_OK);
    EXPECT_EQ(b.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(order, (std::vector<KivBasSrvAggregatedEvent*>{&c, &a, &b}));
}

TEST_F(KivBasSrvAggregatedEventTest, ListenerThatRemovesItselfIsNotCalledAgainAndGoesAfterTheWalk)
{
    Listener stays, leaves;
    leaves.action = [&](KivBasSrvAggregatedEvent* e) {
        // This runs while the manager walks the listeners of the event, so the walk must survive
        // losing the one it is calling. The first call joins again and is reached once more in the
        // same walk. The second sees two recorded calls and stays out; joining every time would
        // keep giving the walk a new listener to reach.
        manager.RemoveAggregatedEvent(e, &leaves);
        // Listeners appended during the walk are reached in it.
        if (leaves.calls.size() == 1)
            manager.AddAggregatedEvent(e, &leaves);
    };
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &leaves), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &stays), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(leaves.calls.size(), 2u) << "once, and once more as the listener added during the walk";
    EXPECT_EQ(stays.calls.size(), 1u);
    // The event was still set when the listener joined again, and an addition to a set event
    // queues a call. Reset drops whatever is still queued, so the next pass serves only the Set
    // that follows.
    ASSERT_EQ(a.Reset(), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(leaves.calls.size(), 2u);
    EXPECT_EQ(stays.calls.size(), 2u);
}

TEST_F(KivBasSrvAggregatedEventTest, LastListenerRemovedDuringItsWalkTakesTheEntryAlong)
{
    Listener one, two;
    // With two listeners the first removal leaves the entry in use, and the second empties it
    // while the walk is still on it.
    one.action = [&](KivBasSrvAggregatedEvent* e) { manager.RemoveAggregatedEvent(e, &one); };
    two.action = [&](KivBasSrvAggregatedEvent* e) { manager.RemoveAggregatedEvent(e, &two); };
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &one), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &two), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(one.calls.size() + two.calls.size(), 2u);
    EXPECT_TRUE(a.IsRegistered()) << "the pass drops the entry but leaves the mark";
    // The entry is gone: a later set finds nobody, and a new listener starts afresh.
    ASSERT_EQ(a.Reset(), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    // The event is still marked as registered although its entry is gone, so the pass must cope
    // with finding no listener.
    manager.ProcessEvents();
    EXPECT_EQ(one.calls.size() + two.calls.size(), 2u);
    Listener three;
    // The event is still set from above, so this addition alone queues the single call expected
    // below.
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &three), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(three.calls.size(), 1u);
}

TEST_F(KivBasSrvAggregatedEventTest, RemovingOutsideAPassDropsOnlyThatListener)
{
    Listener one, two, stranger;
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &one), KIV_OK);
    // Neither of these two removals matches a registration: the stranger was never added, and b
    // has no listeners at all. Both must leave the listener of a in place.
    manager.RemoveAggregatedEvent(&a, &stranger);
    manager.RemoveAggregatedEvent(&b, &one);
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &two), KIV_OK);
    manager.RemoveAggregatedEvent(&a, &one);
    ASSERT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_TRUE(one.calls.empty());
    EXPECT_EQ(two.calls.size(), 1u);
    EXPECT_TRUE(a.IsRegistered());
    // Outside a pass, removing the last listener clears the registered mark at once, unlike a
    // removal during the walk, which leaves it.
    manager.RemoveAggregatedEvent(&a, &two);
    EXPECT_FALSE(a.IsRegistered());
    // The event is still set from before the pass. Without this Reset the Set below would change
    // nothing, and the missing wake-up would prove nothing.
    ASSERT_EQ(a.Reset(), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    EXPECT_FALSE(WakeUpSet()) << "no listener left: nothing is queued";
}

TEST_F(KivBasSrvAggregatedEventTest, ListenerResettingALaterEventSkipsIt)
{
    Listener first, later;
    // Both events are due in the same pass and a comes first, so b is reset after the pass has
    // begun but before its turn. The pass must notice this and not serve b from what was queued at
    // the start.
    first.action = [&](KivBasSrvAggregatedEvent*) { b.Reset(); };
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &first), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&b, &later), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    ASSERT_EQ(b.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(later.calls.empty());
    EXPECT_FALSE(WakeUpSet());
}

TEST_F(KivBasSrvAggregatedEventTest, EventSetDuringAPassIsServedByTheNextAtOnce)
{
    Listener first, second;
    // The new set must wait for another pass and must raise the wake-up again. A pass that cleared
    // the wake-up only after calling its listeners would lose it, and b would stay unserved.
    first.action = [&](KivBasSrvAggregatedEvent*) { b.Set(); };
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &first), KIV_OK);
    ASSERT_EQ(manager.AddAggregatedEvent(&b, &second), KIV_OK);
    ASSERT_EQ(a.Set(), KIV_OK);
    manager.ProcessEvents();
    EXPECT_TRUE(second.calls.empty());
    EXPECT_TRUE(WakeUpSet()) << "the loop must run another pass";
    manager.ProcessEvents();
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_FALSE(WakeUpSet());
}

TEST_F(KivBasSrvAggregatedEventTest, AnEventBelongsToOneManager)
{
    KivBasSrvAggregatedEventManager other;
    ASSERT_EQ(other.Initialize(), KIV_OK);
    EXPECT_TRUE(a.IsInitialized());
    // The refused call leaves the first binding in force; only ResetManager frees the event for
    // another manager.
    EXPECT_EQ(a.SetManager(&other), KIV_E_ALREADY_REGISTERED);
    a.ResetManager();
    EXPECT_FALSE(a.IsInitialized());
    EXPECT_EQ(a.SetManager(&other), KIV_OK);
}

TEST_F(KivBasSrvAggregatedEventTest, SetWithoutMemoryLeavesTheEventClear)
{
    Listener listener;
    ASSERT_EQ(manager.AddAggregatedEvent(&a, &listener), KIV_OK);
    // The callback tells whether allocation i was made to fail. The run in which none fails is the
    // one Set that succeeds, which is why the listener is called exactly once at the end.
    const unsigned int failures = KivTestForEachAllocationFailure([&](unsigned int i) {
        int result;
        bool fired;
        {
            // The block ends the forced failure before the checks, since the test framework
            // allocates memory itself. Whether it fired must be read while the object still
            // exists.
            KivTestAllocFailure failure(i);
            result = a.Set();
            fired = failure.Fired();
        }
        if (fired) {
            EXPECT_TRUE(IsOutOfMemory(result)) << i << " " << std::hex << result;
            // If the flag stayed up after a failure, the next Set would count as a repeat, queue
            // nothing and still return success.
            EXPECT_FALSE(a.IsSet()) << i;
            EXPECT_FALSE(WakeUpSet()) << i;
        } else {
            EXPECT_EQ(result, KIV_OK);
        }
        return fired;
    });
    EXPECT_GT(failures, 1u) << "the lock and the queue each fail once";
    manager.ProcessEvents();
    EXPECT_EQ(listener.calls.size(), 1u);
}

TEST_F(KivBasSrvAggregatedEventTest, AddListenerWithoutMemoryAddsAndQueuesNothing)
{
    Listener first, second;
    ASSERT_EQ(manager.AddAggregatedEvent(&b, &first), KIV_OK);
    // Nobody listens to a yet, so this Set queues nothing, while the next one queues b for its
    // first listener.
    ASSERT_EQ(a.Set(), KIV_OK);
    ASSERT_EQ(b.Set(), KIV_OK);
    // Every allocation of each addition fails in turn: a new entry, the list
    // of a second listener, the queued item of a set event.
    for (KivBasSrvAggregatedEvent* event : {&a, &b}) {
        const unsigned int failures = KivTestForEachAllocationFailure([&](unsigned int i) {
            int result;
            bool fired;
            {
                KivTestAllocFailure failure(i);
                // A failed addition must leave neither a registration nor a queued item behind.
                // Either would show up as an extra call in the exact lists compared at the end.
                result = manager.AddAggregatedEvent(event, &second);
                fired = failure.Fired();
            }
            if (fired)
                EXPECT_TRUE(IsOutOfMemory(result)) << i << " " << std::hex << result;
            else
                EXPECT_EQ(result, KIV_OK) << i;
            return fired;
        });
        EXPECT_GT(failures, 0u);
    }
    // b: queued by its Set and by the one successful addition; a: by its addition.
    manager.ProcessEvents();
    EXPECT_EQ(first.calls, (std::vector<KivBasSrvAggregatedEvent*>{&b, &b}));
    // Both calls for b come after the one for a, although b was set before a had any listener.
    EXPECT_EQ(second.calls, (std::vector<KivBasSrvAggregatedEvent*>{&a, &b, &b}));
}

TEST(KivBasSrvAggregatedEventListeners, CopiesNeverShareTheirList)
{
    Listener one, two;
    KivBasSrvAggregatedEventManager::ListenersStructure original;
    original.SetSingle(&one);
    // One listener is set directly; the second makes the structure keep a list, which is what a
    // careless copy would share.
    ASSERT_EQ(original.AddHandler(&two), KIV_OK);
    auto copy = std::make_unique<KivBasSrvAggregatedEventManager::ListenersStructure>();
    ASSERT_EQ(copy->Assign(original), KIV_OK);
    bool deferred = false;
    // The copy is first changed and then destroyed. With a shared list the original would lose a
    // listener or walk freed memory in ProcessEvent below.
    copy->RemoveHandler(&one, deferred);
    copy.reset();
    KivBasSrvAggregatedEvent event;
    original.ProcessEvent(&event, deferred);
    EXPECT_EQ(one.calls.size(), 1u);
    EXPECT_EQ(two.calls.size(), 1u);
    // Nothing is left to clean up: the removal took place outside a walk, and no listener left
    // during this one.
    EXPECT_FALSE(deferred);
}

// Each of eight threads sets its own event again and again; the listener on the
// loop thread resets it and lets the thread go on. Every set must arrive.
TEST(KivBasSrvAggregatedEventLoop, FlagsSetByManyThreadsAllReachTheLoop)
{
    constexpr int kThreads = 8;
    constexpr unsigned int kRounds = 300;
    KivBasSrvEventManager manager;
    ASSERT_EQ(manager.Initialize(), KIV_OK);
    KivBasSrvAggregatedEventManager& aggregated = manager.GetAggregatedEventManager();

    struct Worker : KivBasSrvAggregatedEventHandler {
        int HandleAggregatedEvent(KivBasSrvAggregatedEvent* e) override
        {
            // Once false it stays false, so a single call on a wrong thread is still seen at the
            // end.
            onLoop = onLoop && std::this_thread::get_id() == loopThread;
            // Reset must come before Notify. A thread let go first could call Set while the event
            // is still set; that would queue nothing, and its next wait would fail.
            e->Reset();
            ++handled;
            delivered.Notify();
            return KIV_OK;
        }
        KivBasSrvAggregatedEvent event;
        Signal delivered;
        unsigned int handled = 0;  // loop thread only
        bool onLoop = true;
        std::thread::id loopThread;
    };
    // Held by pointer because the manager is given the addresses of the worker and its event,
    // which must not move when the vector grows.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::make_unique<Worker>());
        ASSERT_EQ(workers.back()->event.SetManager(&aggregated), KIV_OK);
    }
    // Declared after the manager and the workers, so it is destroyed first if an assertion leaves
    // the test early.
    LoopThread loop(manager);
    ASSERT_TRUE(RunOnLoop(manager, [&] {
        for (auto& worker : workers) {
            // Written on the loop thread before any setter thread exists, so no call can compare
            // against an empty id.
            worker->loopThread = std::this_thread::get_id();
            EXPECT_EQ(aggregated.AddAggregatedEvent(&worker->event, worker.get()), KIV_OK);
        }
    }));
    std::vector<std::thread> setters;
    std::atomic<bool> allDelivered{true};
    for (auto& worker : workers)
        setters.emplace_back([&allDelivered, w = worker.get()] {
            // Rounds count from 1 because WaitFor takes the total number of notifications: round 3
            // waits for the third. Each event thus has at most one set outstanding.
            for (unsigned int round = 1; round <= kRounds; ++round) {
                EXPECT_EQ(w->event.Set(), KIV_OK);
                if (!w->delivered.WaitFor(round)) {
                    allDelivered = false;
                    return;
                }
            }
        });
    for (std::thread& setter : setters)
        setter.join();
    // The loop is stopped before handled and onLoop are read, as both are plain fields written on
    // its thread.
    EXPECT_EQ(loop.Stop(), KIV_OK);
    EXPECT_TRUE(allDelivered.load());
    for (auto& worker : workers) {
        EXPECT_EQ(worker->handled, kRounds);
        EXPECT_TRUE(worker->onLoop);
    }
}

// Threads set and reset shared events freely while listeners on the loop
// leave and join again from inside their calls; afterwards one more set of
// each event must still reach a listener.
TEST(KivBasSrvAggregatedEventLoop, SetAndResetRaceWithListenersLeavingAndJoining)
{
    constexpr int kThreads = 8;
    constexpr int kOperations = 2000;
    KivBasSrvEventManager manager;
    ASSERT_EQ(manager.Initialize(), KIV_OK);
    KivBasSrvAggregatedEventManager& aggregated = manager.GetAggregatedEventManager();
    KivBasSrvAggregatedEvent shared[2];
    for (KivBasSrvAggregatedEvent& event : shared)
        ASSERT_EQ(event.SetManager(&aggregated), KIV_OK);

    struct Rejoiner : KivBasSrvAggregatedEventHandler {
        int HandleAggregatedEvent(KivBasSrvAggregatedEvent* e) override
        {
            // Each shared event has just this one listener, so the removal empties its entry in
            // mid-walk and the addition fills it again before the walk ends. Joining an event that
            // is still set queues a further call, so one Set may lead to many calls.
            manager->RemoveAggregatedEvent(e, this);
            manager->AddAggregatedEvent(e, this);
            calls.Notify();
            return KIV_OK;
        }
        KivBasSrvAggregatedEventManager* manager = nullptr;
        Signal calls;
    } rejoiners[2];
    LoopThread loop(manager);
    ASSERT_TRUE(RunOnLoop(manager, [&] {
        for (int i = 0; i < 2; ++i) {
            rejoiners[i].manager = &aggregated;
            EXPECT_EQ(aggregated.AddAggregatedEvent(&shared[i], &rejoiners[i]), KIV_OK);
        }
    }));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOperations; ++i) {
                // Event and operation both follow from t + i. Sums 0 to 5 reset event 0, set 1,
                // set 0, reset 1, set 0 and set 1, so each event gets two sets for every reset.
                // The result of IsSet is dropped because other threads may change it at once.
                KivBasSrvAggregatedEvent& event = shared[(t + i) % 2];
                if ((i + t) % 3 == 0)
                    EXPECT_EQ(event.Reset(), KIV_OK);
                else
                    EXPECT_EQ(event.Set(), KIV_OK);
                (void)event.IsSet();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < 2; ++i) {
        const unsigned int before = rejoiners[i].calls.Count();
        // The threads may have left the event set, and a Set would then add nothing. They are
        // joined by now, so nobody can reset it again after the Set below.
        ASSERT_EQ(shared[i].Reset(), KIV_OK);
        ASSERT_EQ(shared[i].Set(), KIV_OK);
        // Waits for at least one more call rather than an exact number, because rejoining a set
        // event queues calls of its own.
        EXPECT_TRUE(rejoiners[i].calls.WaitFor(before + 1)) << i;
    }
    EXPECT_EQ(loop.Stop(), KIV_OK);
}

}  // namespace
