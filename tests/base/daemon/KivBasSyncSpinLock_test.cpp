// The spin lock between threads: a lock held elsewhere makes the guard wait
// until it is given back, and a guard never holds two locks.
#include "base/daemon/KivBasSyncSpinLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SpinLockTest, GuardsACounterBetweenThreads)
{
    KivBasSyncSpinLock lock(0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;  // deliberately not atomic: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KivBasSyncSpinLockGuard guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(SpinLockTest, AcquireWaitsForTheHolderAndASecondLockReleasesTheFirst)
{
    KivBasSyncSpinLock first(0);
    KivBasSyncSpinLock second(1);
    KivBasSyncSpinLockGuard holder(first);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        KivBasSyncSpinLockGuard guard;
        EXPECT_EQ(guard.Acquire(&first), 0);
        acquired = true;
    });
    // Moving the holder to the second lock gives the first one back.
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(holder.Acquire(&second), 0);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(holder.IsHeld());
    // The same lock again is already held, not waited for.
    EXPECT_EQ(holder.Acquire(&second), 0);
    holder.Release();
    EXPECT_FALSE(holder.IsHeld());
    KivBasSyncSpinLockGuard again(second);
    EXPECT_TRUE(again.IsHeld());
}

}  // namespace
