// Events, recursive mutexes and critical sections on real threads, with the
// handle layer's errno values seen as result codes.
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives events, a recursive mutex and a critical section from several threads and checks both the
// result codes and which threads get woken. A Probe wraps the object under test and reads its
// waiter count from the handle dump, so a test can hold back its next step until a thread is
// really blocked. Waiter threads block in InternalWait and store the result, which the test reads
// after joining them. A timeout of -1 waits without limit, while 0 only asks for the state at that
// moment.
constexpr int kEinvalCode = static_cast<int>(0xE0020016u);
// The low 16 bits carry the errno value: 0x0001 is EPERM here and 0x0016 = 22 is EINVAL above.
// Both literals exceed INT_MAX, so the cast turns them into the negative ints that the calls
// return.
constexpr int kEpermCode = static_cast<int>(0xE0020001u);
constexpr long kPollIntervalNs = 1000000;

// Gives tests the handle, to watch its waiters through the dump line.
template <class T>
struct Probe : T {
    using T::T;
    int Waiters()
    {
        // The capture redirects stdout for the whole process and googletest allows one at a time,
        // so this belongs on the thread that runs the test.
        testing::internal::CaptureStdout();
        sp_handle_dump(this->m_handle);
        const std::string line = testing::internal::GetCapturedStdout();
        // The 7 is the length of the label with its trailing space; stoi stops at the first
        // character after the number.
        return std::stoi(line.substr(line.find("wq_nr: ") + 7));
    }
    void AwaitWaiters(int n)
    {
        while (Waiters() != n) {
            timespec pause{0, kPollIntervalNs};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
    }
};

struct Waiter {
    std::atomic<bool> done{false};
    // Starts at 1 so that an unwritten result cannot pass as 0. A plain int is enough because it
    // is read after the join, while done is atomic because a test reads it when the thread may
    // still run.
    int rc = 1;
    std::thread thread;
    void Start(KivBasSyncWaitable& object, int timeout = -1)
    {
        // The thread refers to this Waiter and to the object, so both must stay in place until it
        // is joined.
        thread = std::thread([this, &object, timeout] {
            rc = object.InternalWait(timeout);
            done = true;
        });
    }
};

TEST(KivBasSyncEvent, AutoResetWakesOnlyTheWaiterThatStartedFirst)
{
    Probe<KivBasSyncEvent> event;
    ASSERT_EQ(event.Create(KivBasSyncEvent::AutoReset, false), 0);
    EXPECT_FALSE(event.IsManualResetEvent());
    Waiter first, second;
    first.Start(event);
    // Without this wait the scheduler could queue second ahead of first, and the wake order would
    // prove nothing.
    event.AwaitWaiters(1);
    second.Start(event);
    event.AwaitWaiters(2);
    ASSERT_EQ(event.Set(), 0);
    first.thread.join();
    EXPECT_EQ(first.rc, 0);
    EXPECT_FALSE(second.done);
    EXPECT_EQ(event.InternalWait(0), KIV_W_TIMEOUT);  // the signal was consumed
    ASSERT_EQ(event.Set(), 0);
    second.thread.join();
    EXPECT_EQ(second.rc, 0);
}

TEST(KivBasSyncEvent, ManualResetWakesAllAndStaysSetUntilReset)
{
    Probe<KivBasSyncEvent> event;
    ASSERT_EQ(event.Create(KivBasSyncEvent::ManualReset, false), 0);
    EXPECT_TRUE(event.IsManualResetEvent());
    Waiter waiters[2];
    waiters[0].Start(event);
    waiters[1].Start(event);
    event.AwaitWaiters(2);
    ASSERT_EQ(event.Set(), 0);
    for (auto& waiter : waiters) {
        waiter.thread.join();
        EXPECT_EQ(waiter.rc, 0);
    }
    EXPECT_EQ(event.InternalWait(0), 0);
    ASSERT_EQ(event.Reset(), 0);
    EXPECT_EQ(event.InternalWait(0), KIV_W_TIMEOUT);
}

TEST(KivBasSyncEvent, CreateReplacesTheHandle)
{
    KivBasSyncEvent event;
    EXPECT_FALSE(event.Initialized());
    ASSERT_EQ(event.Create(KivBasSyncEvent::ManualReset, true), 0);
    ASSERT_EQ(event.Create(KivBasSyncEvent::AutoReset, false), 0);
    EXPECT_TRUE(event.Initialized());
    EXPECT_FALSE(event.IsManualResetEvent());
    EXPECT_EQ(event.InternalWait(0), KIV_W_TIMEOUT);  // the new, unsignalled one
    ASSERT_EQ(event.Create(KivBasSyncEvent::AutoReset, true), 0);
    EXPECT_EQ(event.InternalWait(0), 0);
    EXPECT_EQ(event.InternalWait(0), KIV_W_TIMEOUT);
    EXPECT_EQ(event.Destroy(), 0);
    EXPECT_FALSE(event.Initialized());
    EXPECT_EQ(event.Destroy(), 0);
}

TEST(KivBasSyncEvent, UncreatedEventReportsInvalidArgument)
{
    KivBasSyncEvent event;
    EXPECT_FALSE(event.IsManualResetEvent());
    EXPECT_EQ(event.Set(), kEinvalCode);
    EXPECT_EQ(event.Reset(), kEinvalCode);
    EXPECT_EQ(event.InternalWait(0), kEinvalCode);
}

TEST(KivBasSyncMutex, ReentersAndRefusesAForeignRelease)
{
    Probe<KivBasSyncMutex> mutex(false);
    EXPECT_TRUE(mutex.IsManualResetEvent());
    ASSERT_EQ(mutex.Create(false), 0);
    ASSERT_EQ(mutex.Acquire(-1), 0);
    // The owner enters again without waiting, which makes two holds that need two releases.
    ASSERT_EQ(mutex.Acquire(0), 0);

    int foreignRelease = 0, foreignAcquire = 0;
    std::thread([&] {
        foreignRelease = mutex.Release();
        foreignAcquire = mutex.Acquire(0);
    }).join();
    EXPECT_EQ(foreignRelease, kEpermCode);
    EXPECT_EQ(foreignAcquire, KIV_W_TIMEOUT);

    std::atomic<bool> acquired{false};
    int otherRelease = 1;
    std::thread other([&] {
        if (mutex.Acquire(-1) == 0) {
            acquired = true;
            otherRelease = mutex.Release();
        }
    });
    // Release only once the other thread is blocked, or acquired could stay false merely because
    // that thread had not run yet.
    mutex.AwaitWaiters(1);
    ASSERT_EQ(mutex.Release(), 0);
    EXPECT_FALSE(acquired);  // still held once
    ASSERT_EQ(mutex.Release(), 0);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(otherRelease, 0);
    // The other thread gave the mutex back, so nobody owns it and this release is refused as well.
    EXPECT_EQ(mutex.Release(), kEpermCode);
}

TEST(KivBasSyncMutex, InitiallyOwnedAndPlatformAnswers)
{
    KivBasSyncMutex mutex;
    EXPECT_EQ(mutex.Acquire(0), kEinvalCode);
    ASSERT_EQ(mutex.Create(true), 0);
    int foreignAcquire = 0;
    std::thread([&] { foreignAcquire = mutex.Acquire(0); }).join();
    EXPECT_EQ(foreignAcquire, KIV_W_TIMEOUT);
    EXPECT_EQ(mutex.Release(), 0);
    EXPECT_EQ(mutex.Release(), kEpermCode);
    EXPECT_EQ(mutex.GetResourceId(), 0u);
    EXPECT_EQ(mutex.InternalCreate(false, "name", nullptr), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(mutex.Destroy(), 0);
    EXPECT_FALSE(mutex.Initialized());
}

TEST(KivBasSyncCriticalSection, ExcludesOtherThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    KivBasSyncCriticalSection section;
    EXPECT_FALSE(section.IsInitialized());
    ASSERT_EQ(section.Create(), 0);
    EXPECT_TRUE(section.IsInitialized());
    long counter = 0;  // guarded only by the section
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (section.Acquire() != 0) {
                    ++failures;
                    continue;
                }
                // Read and write are split to widen the gap in which two threads inside at once
                // would lose an update; 4 threads of 2000 rounds must give exactly 8000.
                const long seen = counter;
                counter = seen + 1;
                if (section.Release() != 0)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(section.Destroy(), 0);
    EXPECT_FALSE(section.IsInitialized());
}

}  // namespace
