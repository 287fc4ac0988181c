// Wait sets on real threads: which member a wait for any reports, what a wait
// for all consumes, the limit of 64 members, and threads as members.
#include "base/KivBasSyncMultipleWaitHandler.h"

#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Handler = KivBasSyncMultipleWaitHandler;

// Two automatic-reset events, ordered by address.
struct EventPair {
    // Array elements lie at rising addresses, so low is the member a wait for any has to prefer
    // when both are set.
    KivBasSyncEvent storage[2];
    KivBasSyncEvent& low = storage[0];
    KivBasSyncEvent& high = storage[1];
    EventPair()
    {
        EXPECT_LT(&storage[0], &storage[1]);
        for (auto& event : storage)
            EXPECT_EQ(event.Create(KivBasSyncEvent::AutoReset, false), 0);
    }
};

TEST(KivBasSyncMultipleWaitHandler, WaitForAnyReportsTheLowestAddressAndConsumesOnlyIt)
{
    EventPair events;
    Handler set;
    // The high event is inserted and set first, so neither the order of insertion nor that of
    // signalling can explain low being reported.
    ASSERT_EQ(set.Insert(events.high), 0);
    ASSERT_EQ(set.Insert(events.low), 0);
    ASSERT_EQ(events.high.Set(), 0);
    ASSERT_EQ(events.low.Set(), 0);
    KivBasSyncWaitable* signalled = nullptr;
    ASSERT_EQ(set.Wait(Handler::WaitAny, -1, &signalled), 0);
    EXPECT_EQ(signalled, &events.low);
    // A zero-time wait on an automatic-reset event polls it; the timeout shows that the set's wait
    // had already reset low.
    EXPECT_EQ(events.low.InternalWait(0), KIV_W_TIMEOUT);
    EXPECT_EQ(events.high.InternalWait(0), 0);  // still signalled until now
}

TEST(KivBasSyncMultipleWaitHandler, WaitForAnyWakesWhenAMemberIsSetByAnotherThread)
{
    EventPair events;
    Handler set;
    ASSERT_EQ(set.Insert(events.low), 0);
    ASSERT_EQ(set.Insert(events.high), 0);
    std::thread setter([&] { events.high.Set(); });
    KivBasSyncWaitable* signalled = nullptr;
    // The setter may run before or after this wait begins, since an automatic-reset event stays
    // set until a wait takes it. This is EXPECT, not ASSERT, because returning before the join
    // would destroy a joinable thread and end the process.
    EXPECT_EQ(set.Wait(Handler::WaitAny, -1, &signalled), 0);
    setter.join();
    EXPECT_EQ(signalled, &events.high);
}

TEST(KivBasSyncMultipleWaitHandler, WaitForAllConsumesExactlyWhatItReports)
{
    EventPair events;
    KivBasSyncMutex mutex;
    ASSERT_EQ(mutex.Create(false), 0);
    Handler set;
    ASSERT_EQ(set.Insert(events.low), 0);
    ASSERT_EQ(set.Insert(events.high), 0);
    ASSERT_EQ(set.Insert(mutex), 0);
    ASSERT_EQ(events.low.Set(), 0);

    // Preset to a known member, so that a write by either wait for all, even of null, is noticed.
    KivBasSyncWaitable* signalled = &mutex;
    EXPECT_EQ(set.Wait(Handler::WaitAll, 0, &signalled), KIV_W_TIMEOUT);
    EXPECT_EQ(signalled, &mutex);  // untouched
    ASSERT_EQ(events.high.Set(), 0);
    // This succeeds only if the timed-out wait left low signalled, because low was set just once,
    // before that wait.
    ASSERT_EQ(set.Wait(Handler::WaitAll, -1, &signalled), 0);
    EXPECT_EQ(signalled, &mutex);  // a wait for all reports no single member

    // Every member was consumed: both events reset, the mutex held by us.
    EXPECT_EQ(events.low.InternalWait(0), KIV_W_TIMEOUT);
    EXPECT_EQ(events.high.InternalWait(0), KIV_W_TIMEOUT);
    int foreign = 0;
    // The mutex is probed from another thread because this one owns it. The result starts at 0,
    // the success code, so the check passes only if Acquire really returned the timeout.
    std::thread([&] { foreign = mutex.Acquire(0); }).join();
    EXPECT_EQ(foreign, KIV_W_TIMEOUT);
    EXPECT_EQ(mutex.Release(), 0);
}

TEST(KivBasSyncMultipleWaitHandler, WaitForAllThatTimesOutConsumesNothing)
{
    EventPair events;
    Handler set;
    ASSERT_EQ(set.Insert(events.low), 0);
    ASSERT_EQ(set.Insert(events.high), 0);
    ASSERT_EQ(events.high.Set(), 0);
    EXPECT_EQ(set.Wait(Handler::WaitAll, 0, nullptr), KIV_W_TIMEOUT);
    EXPECT_EQ(events.high.InternalWait(0), 0);
}

TEST(KivBasSyncMultipleWaitHandler, MembershipResults)
{
    EventPair events;
    Handler set(3u, Handler::WaiterInitializationPolicy(1));
    KivBasSyncWaitable* signalled = nullptr;
    EXPECT_EQ(set.Wait(Handler::WaitAny, 0, &signalled), KIV_W_NOTHING_TO_WAIT_FOR);
    // An arbitrary value that shows, at the end, that a wait on an empty set returns without
    // changing the count.
    unsigned int count = 7;
    EXPECT_EQ(set.WaitForManualResetEvents(Handler::WaitAny, 0, &signalled, &count), KIV_W_NOTHING_TO_WAIT_FOR);
    EXPECT_EQ(set.Insert(events.low), 0);
    EXPECT_EQ(set.Insert(events.low), KIV_I_ALREADY_MEMBER);
    EXPECT_EQ(set.Remove(events.high), KIV_I_NOT_MEMBER);
    EXPECT_EQ(set.Remove(events.low), 0);
    // One removal is enough after two insertions, so the duplicate did not add a second entry.
    EXPECT_EQ(set.Remove(events.low), KIV_I_NOT_MEMBER);
    EXPECT_EQ(set.Insert(events.high), 0);
    EXPECT_EQ(set.Clear(), 0);
    EXPECT_EQ(set.Wait(Handler::WaitAny, 0, &signalled), KIV_W_NOTHING_TO_WAIT_FOR);
    EXPECT_EQ(count, 7u);
}

TEST(KivBasSyncMultipleWaitHandler, RefusesItsSixtyFifthMemberOnlyWhenWaiting)
{
    // Each event has its own allocation, so its address stays fixed while the vector grows; the
    // set reports members by address.
    std::vector<std::unique_ptr<KivBasSyncEvent>> events;
    Handler set;
    for (int i = 0; i < 65; ++i) {
        events.push_back(std::make_unique<KivBasSyncEvent>());
        ASSERT_EQ(events.back()->Create(KivBasSyncEvent::ManualReset, false), 0);
    }
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(set.Insert(*events[i]), 0) << i;
    KivBasSyncWaitable* signalled = nullptr;
    EXPECT_EQ(set.Wait(Handler::WaitAny, 0, &signalled), KIV_W_TIMEOUT);
    EXPECT_EQ(set.Insert(*events[64]), KIV_I_WAIT_SET_OVER_LIMIT);
    EXPECT_EQ(set.Insert(*events[64]), KIV_I_ALREADY_MEMBER);  // it stayed in
    // With 65 members the wait fails at once, even though its time is unlimited and no event is
    // set.
    EXPECT_EQ(set.Wait(Handler::WaitAny, -1, &signalled), KIV_E_TOO_MANY_OBJECTS);

    // The manual-reset wait has no limit.
    ASSERT_EQ(events[40]->Set(), 0);
    ASSERT_EQ(events[7]->Set(), 0);
    unsigned int count = 0;
    ASSERT_EQ(set.WaitForManualResetEvents(Handler::WaitAny, -1, &signalled, &count), 0);
    // Separate allocations need not follow index order, so the lower address is computed instead
    // of assuming event 7.
    EXPECT_EQ(signalled, std::min(events[40].get(), events[7].get()));
    EXPECT_EQ(count, 1u);

    ASSERT_EQ(set.Remove(*events[0]), 0);
    // Back at 64 members, the ordinary wait works again, and it succeeds without waiting because
    // manual-reset events 7 and 40 stay set after the earlier wait.
    EXPECT_EQ(set.Wait(Handler::WaitAny, 0, &signalled), 0);
}

TEST(KivBasSyncMultipleWaitHandler, WaitForManualResetEventsReportsOnlyForAny)
{
    KivBasSyncEvent event;
    ASSERT_EQ(event.Create(KivBasSyncEvent::ManualReset, true), 0);
    Handler set;
    ASSERT_EQ(set.Insert(event), 0);
    KivBasSyncWaitable* signalled = nullptr;
    unsigned int count = 0;
    // A wait for all succeeds here yet leaves the member pointer null and the count at 0.
    ASSERT_EQ(set.WaitForManualResetEvents(Handler::WaitAll, -1, &signalled, &count), 0);
    EXPECT_EQ(signalled, nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(set.WaitForManualResetEvents(Handler::WaitAny, -1, &signalled, nullptr), 0);
    EXPECT_EQ(signalled, &event);
    ASSERT_EQ(event.Reset(), 0);
    EXPECT_EQ(set.WaitForManualResetEvents(Handler::WaitAny, 0, &signalled, &count), KIV_W_TIMEOUT);
}

TEST(KivBasSyncMultipleWaitHandler, UncreatedMemberFailsTheWait)
{
    KivBasSyncEvent event;
    Handler set;
    ASSERT_EQ(set.Insert(event), 0);
    // Insert accepts an event that was never created; the error surfaces only in the wait. The
    // constant is cast because it exceeds the largest int and the results are ints.
    EXPECT_EQ(set.Wait(Handler::WaitAny, 0, nullptr), static_cast<int>(0xE0020016u));
}

}  // namespace
