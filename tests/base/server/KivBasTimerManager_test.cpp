// Tests of the timers and the timer manager: start, stop and restart rules,
// the sleep it allows, firing in expiry order with ties by address, callbacks
// that change timers while firing, and the monotonic time base.
#include "base/server/KivBasTimerManager.h"

#include "../support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Far enough away that a timer started with it cannot come due while a test runs.
constexpr int kOneHourMs = 3600 * 1000;

// Records the cookies of fired timers; an optional action runs inside each call.
class Recorder : public KivBasTimerExpirationHandler {
public:
    int OnTimerExpired(void* cookie) override
    {
        // Recorded before the action runs, because the action may free the timer that is firing.
        fired.push_back(cookie);
        if (action)
            action(cookie);
        return KIV_E_FAILED;  // the manager ignores it
    }
    std::vector<void*> fired;
    std::function<void(void*)> action;
};

// -1 means that no timer limits the loop's sleep; processing an empty manager is allowed and does
// nothing.
TEST(KivBasTimerManager, WithoutTimersTheLoopMaySleepWithoutLimit)
{
    KivBasTimerManager manager;
    EXPECT_EQ(manager.GetTimeout(), -1);
    manager.ProcessExpiredTimers(false);
    EXPECT_FALSE(manager.HasTimers());
}

TEST(KivBasTimerManager, ZeroTimerIsDueAtOnceAndFiresWithItsCookie)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    int cookie = 0;
    ASSERT_EQ(timer.Start(0, &recorder, &cookie), KIV_OK);
    // 0 tells the loop not to sleep at all. After firing the value returns to -1, since the timer
    // has left the manager although it keeps its callback.
    EXPECT_EQ(manager.GetTimeout(), 0);
    manager.ProcessExpiredTimers(false);
    ASSERT_EQ(recorder.fired.size(), 1u);
    EXPECT_EQ(recorder.fired[0], &cookie);
    EXPECT_EQ(manager.GetTimeout(), -1);
    EXPECT_EQ(timer.GetCallback(), &recorder);
}

// Being started and waiting in the manager are separate states. Firing ends only the second, so
// Start refuses until Stop is called, while Restart works without it.
TEST(KivBasTimerManager, AFiredTimerStaysStartedUntilStopOrRestart)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    ASSERT_EQ(timer.Start(0, &recorder, nullptr), KIV_OK);
    manager.ProcessExpiredTimers(false);
    EXPECT_TRUE(timer.IsStarted());
    EXPECT_EQ(timer.Start(0, &recorder, nullptr), KIV_W_STILL_RUNNING);
    timer.Stop();
    EXPECT_FALSE(timer.IsStarted());
    EXPECT_EQ(timer.Start(0, &recorder, nullptr), KIV_OK);
    manager.ProcessExpiredTimers(false);
    EXPECT_EQ(timer.Restart(0), KIV_OK);
    manager.ProcessExpiredTimers(false);
    // One firing each for the first Start, the Start after Stop and the Restart; the refused Start
    // adds none.
    EXPECT_EQ(recorder.fired.size(), 3u);
}

TEST(KivBasTimerManager, StartAndRestartRefuseWhatTheyCannotDo)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    // Restart reuses the handler and cookie of an earlier Start, so it is refused on a timer that
    // was never started.
    EXPECT_EQ(timer.Restart(10), KIV_E_NOT_ACTIVE);
    EXPECT_EQ(timer.Start(-1, &recorder, nullptr), KIV_E_INVALID_ARG);
    EXPECT_FALSE(timer.IsStarted());
    EXPECT_FALSE(manager.HasTimers());

    ASSERT_EQ(timer.Start(kOneHourMs, &recorder, nullptr), KIV_OK);
    // Kept to prove that refused calls change nothing: neither the second Start nor the negative
    // Restart may move the expiry.
    const unsigned long long expiry = timer.GetExpirationTime();
    EXPECT_EQ(timer.Start(0, &recorder, nullptr), KIV_W_STILL_RUNNING);
    EXPECT_EQ(timer.GetExpirationTime(), expiry);
    EXPECT_EQ(timer.GetTimeout(), kOneHourMs);
    EXPECT_EQ(timer.Restart(-5), KIV_E_INVALID_ARG);
    EXPECT_EQ(timer.GetExpirationTime(), expiry);
    // Had the refused Start with timeout 0 taken effect, the timer would fire here.
    manager.ProcessExpiredTimers(false);
    EXPECT_TRUE(recorder.fired.empty());
    timer.Stop();
}

TEST(KivBasTimerManager, DistantTimerIsNotDueAndTheSleepEndsNoLaterThanIt)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    ASSERT_EQ(timer.Start(kOneHourMs, &recorder, nullptr), KIV_OK);
    // Checked as a range because the clock moves on between Start and this call, which shortens
    // the remaining time.
    const int timeout = manager.GetTimeout();
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, kOneHourMs);
    manager.ProcessExpiredTimers(false);
    EXPECT_TRUE(recorder.fired.empty());
    timer.Stop();
    EXPECT_EQ(manager.GetTimeout(), -1);
}

// The new expiry is counted from the moment of the call, not added to the old one. A timer with an
// hour left is therefore due at once after a Restart with 0.
TEST(KivBasTimerManager, RestartCountsFromNow)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    ASSERT_EQ(timer.Start(kOneHourMs, &recorder, nullptr), KIV_OK);
    ASSERT_EQ(timer.Restart(0), KIV_OK);
    EXPECT_EQ(manager.GetTimeout(), 0);
    manager.ProcessExpiredTimers(false);
    EXPECT_EQ(recorder.fired.size(), 1u);
}

TEST(KivBasTimerManager, StoppedTimerNeverFires)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    ASSERT_EQ(timer.Start(0, &recorder, nullptr), KIV_OK);
    timer.Stop();
    // Stopping twice is allowed, so cleanup code need not track whether the timer is still
    // running.
    timer.Stop();
    manager.ProcessExpiredTimers(false);
    EXPECT_TRUE(recorder.fired.empty());
    EXPECT_EQ(manager.RemoveTimer(&timer), KIV_OK) << "a timer not in the tree is ignored";
}

TEST(KivBasTimerManager, CompareOrdersByExpiryThenByAddress)
{
    KivBasTimerManager manager;
    // An array fixes the address order of the two timers, which the tie rule depends on. Neither
    // is started, so their start times alone decide which expiry is earlier.
    KivBasTimer timers[2] = {KivBasTimer(&manager), KivBasTimer(&manager)};
    KivBasTimer* low = &timers[0];
    KivBasTimer* high = &timers[1];
    // The last case guards against a signed comparison, in which 0xFFFFFFFFFFFFFFF0 would be -16
    // and come before 5.
    struct Case {
        unsigned long long lowStart, highStart;
        int expected;  // Compare(low, high)
    } cases[] = {
        {100, 100, -1},  // a tie goes to the lower address
        {100, 99, 1},    // the earlier expiry wins over the address
        {99, 100, -1},
        {0xFFFFFFFFFFFFFFF0ull, 5, 1},  // expiries compare unsigned
    };
    for (const Case& c : cases) {
        low->SetStartTime(c.lowStart);
        high->SetStartTime(c.highStart);
        EXPECT_EQ(KivBasTimerManager::KivBasTimerCompare::Compare(low, high), c.expected) << c.lowStart;
        // Swapping the arguments must flip the sign, and only then is the order usable for a
        // sorted tree. Breaking ties by address keeps two timers with equal expiry from being
        // taken for the same one.
        EXPECT_EQ(KivBasTimerManager::KivBasTimerCompare::Compare(high, low), -c.expected) << c.lowStart;
    }
    EXPECT_EQ(KivBasTimerManager::KivBasTimerCompare::Compare(low, low), 0);
}

TEST(KivBasTimerManager, DueTimersFireInOneCallInExpiryOrderTiesByAddress)
{
    KivBasTimerManager manager;
    Recorder recorder;
    std::vector<std::unique_ptr<KivBasTimer>> timers;
    for (int i = 0; i < 16; ++i) {
        timers.push_back(std::make_unique<KivBasTimer>(&manager));
        // Each timer is its own cookie, so the recorded order can be compared with the timers
        // directly.
        ASSERT_EQ(timers.back()->Start(0, &recorder, timers.back().get()), KIV_OK);
    }
    std::vector<KivBasTimer*> expected;
    for (const auto& timer : timers)
        expected.push_back(timer.get());
    // Sorted with the manager's own comparison, and only after all the starts, because Start fixes
    // the expiry. This holds whether the 16 timers share a clock tick or not.
    std::sort(expected.begin(), expected.end(), [](KivBasTimer* a, KivBasTimer* b) {
        return KivBasTimerManager::KivBasTimerCompare::Compare(a, b) < 0;
    });
    // The time is saved after the last Start, so no expiry lies beyond it and a single call fires
    // all 16.
    manager.SaveCurrentTime();
    manager.ProcessExpiredTimers(true);
    ASSERT_EQ(recorder.fired.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(recorder.fired[i], expected[i]) << i;
}

TEST(KivBasTimerManager, CallbacksMayStopFreeAndStartTimersWhileFiring)
{
    KivBasTimerManager manager;
    Recorder recorder;
    auto first = std::make_unique<KivBasTimer>(&manager);
    auto victim = std::make_unique<KivBasTimer>(&manager);
    KivBasTimer late(&manager);
    ASSERT_EQ(first->Start(0, &recorder, first.get()), KIV_OK);
    ASSERT_EQ(victim->Start(0, &recorder, victim.get()), KIV_OK);
    // Whichever of the two fires first stops and frees the other and itself,
    // then starts a new timer that is due at once.
    recorder.action = [&](void* cookie) {
        // By the time the late timer fires, the other two pointers are already null and must not
        // be used again.
        if (cookie == &late)
            return;
        first->Stop();
        victim->Stop();
        // One of these two frees the timer whose callback is still running, so the manager must
        // not touch a timer after calling its handler.
        first.reset();
        victim.reset();
        EXPECT_EQ(late.Start(0, &recorder, &late), KIV_OK);
    };
    manager.ProcessExpiredTimers(false);
    // One of the first two timers and then the late one. The other of the pair was due as well,
    // but stopping it inside the callback kept it from firing.
    ASSERT_EQ(recorder.fired.size(), 2u);
    EXPECT_EQ(recorder.fired[1], &late) << "started with timeout 0 from a callback, due in the same call";
    EXPECT_FALSE(manager.HasTimers());
}

TEST(KivBasTimerManager, DestroyingTheManagerCallsNoTimer)
{
    Recorder recorder;
    auto manager = std::make_unique<KivBasTimerManager>();
    KivBasTimer timer(manager.get());
    ASSERT_EQ(timer.Start(0, &recorder, nullptr), KIV_OK);
    // The timer is still started and outlives its manager here, so this order of destruction has
    // to stay harmless too.
    manager.reset();
    EXPECT_TRUE(recorder.fired.empty());
}

TEST(KivBasTimerManager, StartWithoutMemoryLeavesTheTimerStopped)
{
    KivBasTimerManager manager;
    Recorder recorder;
    KivBasTimer timer(&manager);
    {
        KivTestAllocFailure failure(1);
        EXPECT_EQ(timer.Start(0, &recorder, nullptr), KIV_E_OUT_OF_MEMORY);
        // Confirms that the failure was really hit inside Start, so the result cannot come from
        // elsewhere.
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_FALSE(timer.IsStarted());
    EXPECT_EQ(manager.GetTimeout(), -1);

    ASSERT_EQ(timer.Start(kOneHourMs, &recorder, nullptr), KIV_OK);
    {
        KivTestAllocFailure failure(1);
        // A Restart that runs out of memory does not fall back to the old schedule: the hour is
        // lost and the timer ends up stopped. Callers have to start it again.
        EXPECT_EQ(timer.Restart(0), KIV_E_OUT_OF_MEMORY);
    }
    EXPECT_FALSE(timer.IsStarted());
    EXPECT_EQ(manager.GetTimeout(), -1);
}

// Clock readings before and after enclose the manager's time, which proves the same clock and the
// same unit without assuming how long a call takes.
TEST(KivBasTimerManager, TimeBaseIsTheMonotonicClock)
{
    KivBasTimerManager manager;
    timespec before;
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const unsigned long long now = manager.GetTimeAndFixSkewIfAppropriate();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const auto ticks = [](const timespec& t) {
        // Converts to ticks of 100 ns: 2 s and 500 ns become 20,000,000 + 5 = 20,000,005. The
        // casts make the arithmetic unsigned, like the manager's own times.
        return static_cast<unsigned long long>(t.tv_sec) * 10000000ull + static_cast<unsigned long long>(t.tv_nsec) / 100;
    };
    EXPECT_LE(ticks(before), now);
    EXPECT_GE(ticks(after), now);
    // A later reading may equal an earlier one but not lie before it; otherwise a timer's expiry
    // could seem to move away.
    EXPECT_LE(now, manager.GetTimeAndFixSkewIfAppropriate());
}

}  // namespace
