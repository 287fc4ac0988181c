// Interlocked operations: results and wrap-around of each function, argument
// order of the compare-exchanges, and counts shared by several threads.
#include "base/KivBasInterlocked.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

namespace {

TEST(KivBasInterlocked, IncrementAndDecrementReturnTheNewValue)
{
    struct Case {
        int start;
        bool increment;
        int expected;
    };
    // Overflow wraps in both directions: 0x7FFFFFFF plus one is INT_MIN, and INT_MIN minus one is
    // INT_MAX. The start values of 0 and 1 tell a returned new value from a returned old one.
    const Case cases[] = {
        {0, true, 1}, {0x7FFFFFFF, true, INT_MIN}, {1, false, 0}, {0, false, -1}, {INT_MIN, false, INT_MAX},
    };
    for (const Case& c : cases) {
        int volatile word = c.start;
        const int result = c.increment ? KivBasSyncInterlockedIncrement(&word) : KivBasSyncInterlockedDecrement(&word);
        EXPECT_EQ(result, c.expected) << c.start;
        EXPECT_EQ(word, c.expected);
    }
}

TEST(KivBasInterlocked, ExchangeAndCompareExchange)
{
    int volatile word = 2;
    EXPECT_EQ(KivBasSyncInterlockedExchange(&word, 9), 2);
    EXPECT_EQ(word, 9);

    word = 3;
    // The arguments are target, new value, expected value. The old value is returned in either
    // case, so the swap took place exactly when the result equals the expected value: 3 here, but
    // 4 below, where the word stays as it was.
    EXPECT_EQ(KivBasSyncInterlockedCompareExchange(&word, 5, 3), 3);
    EXPECT_EQ(word, 5);
    word = 4;
    EXPECT_EQ(KivBasSyncInterlockedCompareExchange(&word, 5, 3), 4);
    EXPECT_EQ(word, 4);
}

TEST(KivBasInterlocked, PointerVariants)
{
    // Only the addresses of these variables matter, as three distinct pointer values.
    int a = 0, b = 0, c = 0;
    void* volatile slot = &a;
    EXPECT_EQ(KivBasSyncInterlockedVoidPointerExchange(&slot, &b), &a);
    EXPECT_EQ(slot, &b);
    EXPECT_EQ(KivBasSyncInterlockedVoidPointerCompareExchange(&slot, &c, &a), &b);
    EXPECT_EQ(slot, &b);
    EXPECT_EQ(KivBasSyncInterlockedVoidPointerCompareExchange(&slot, &c, &b), &b);
    EXPECT_EQ(slot, &c);
    EXPECT_EQ(KivBasSyncInterlockedVoidPointerCompareExchange(&slot, nullptr, &c), &c);
    EXPECT_EQ(slot, nullptr);
}

TEST(KivBasInterlocked, SharedCountsLoseNoUpdate)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    int volatile count = 0;
    int volatile exchanges = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Two increments and a decrement add one per round, so 4 threads of 20000 rounds
                // must end at 80000.
                KivBasSyncInterlockedIncrement(&count);
                KivBasSyncInterlockedIncrement(&count);
                KivBasSyncInterlockedDecrement(&count);
                int seen = KivBasSyncInterlockedRead(&exchanges);
                // If another thread changed the value after it was read, the exchange returns
                // something other than seen and stores nothing. The value is then read afresh and
                // the addition tried again, so each round adds exactly one.
                while (KivBasSyncInterlockedCompareExchange(&exchanges, seen + 1, seen) != seen) {
                    seen = KivBasSyncInterlockedRead(&exchanges);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // The threads use the counters by reference, so all must be joined before the totals are
        // read and the locals go away.
        thread.join();
    }
    EXPECT_EQ(count, kThreads * kRounds);
    EXPECT_EQ(exchanges, kThreads * kRounds);
}

}  // namespace
