// RAM locks: requestors and threads served in arrival order, re-entrant
// holds, withdrawn requests and aborted waits, and three store clients on
// real pipes contending for one lock, one of them leaving while it holds it.
#include "base/KivBasSyncEvent.h"
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamLockCreator.h"

#include "KivBasCommStoreClientSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLock = "/Components/Test/Lock";
// Readable by owner, group and others: every client may take it.
constexpr unsigned int kLockRights = 0444;

class Requestor : public LockRequestor {
public:
    void OnLockAcquired(int result, KivBasCommAssociativeMemoryLockCreatorBase* lock,
                        LockRequestor* requestor) override
    {
        EXPECT_EQ(result, KIV_OK);
        EXPECT_EQ(requestor, this);
        EXPECT_NE(lock, nullptr);
        ++acquired;
    }
    int acquired = 0;
};

class RamLock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lock.Initialize(kLock, kLockRights, 0), KIV_OK); }
    KivBasCommAssociativeMemoryRamLockCreator lock;
    Requestor a, b, c;
};

TEST_F(RamLock, RequestorsGetTheLockInArrivalOrderAfterEveryLevelIsReleased)
{
    EXPECT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.AcquireForRequestor(&b), KIV_I_PENDING);
    EXPECT_EQ(lock.AcquireForRequestor(&c), KIV_I_PENDING);
    EXPECT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
    EXPECT_EQ(b.acquired, 0);
    // Someone who does not hold the lock cannot give it away.
    EXPECT_EQ(lock.ReleaseForRequestor(&c), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(lock.Release(), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
    EXPECT_EQ(b.acquired, 1);
    EXPECT_EQ(c.acquired, 0);
    EXPECT_EQ(lock.ReleaseForRequestor(&b), KIV_OK);
    EXPECT_EQ(c.acquired, 1);
    EXPECT_EQ(lock.ReleaseForRequestor(&c), KIV_OK);
    // Free again.
    EXPECT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
}

TEST_F(RamLock, RemovedRequestorsLeaveTheQueueOrGiveBackOneLevel)
{
    Requestor stranger;
    EXPECT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.AcquireForRequestor(&b), KIV_I_PENDING);
    EXPECT_EQ(lock.AcquireForRequestor(&c), KIV_I_PENDING);
    lock.RemoveRequestor(&stranger);
    lock.RemoveRequestor(&b);
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
    EXPECT_EQ(b.acquired, 0);
    EXPECT_EQ(c.acquired, 1);
    // The holder removed: its level is released and the lock is free.
    lock.RemoveRequestor(&c);
    EXPECT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
}

TEST_F(RamLock, AnAbortedWaitLeavesNoEntryBehind)
{
    ASSERT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    KivBasSyncEvent abort;
    ASSERT_EQ(abort.Create(KivBasSyncEvent::ManualReset, true), KIV_OK);
    int result = KIV_OK;
    std::thread waiter([&] { result = lock.Acquire(&abort); });
    waiter.join();
    EXPECT_EQ(result, KIV_W_CANCELLED);
    // The release does not hand the lock to the thread that gave up.
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
    EXPECT_EQ(lock.AcquireForRequestor(&b), KIV_OK);
    EXPECT_EQ(lock.ReleaseForRequestor(&b), KIV_OK);
}

TEST_F(RamLock, ThreadsAreReentrantAndPassTheLockOn)
{
    ASSERT_EQ(lock.AcquireForRequestor(&a), KIV_OK);
    std::atomic<bool> held{false};
    int released = KIV_E_FAILED;
    std::thread worker([&] {
        ASSERT_EQ(lock.Acquire(nullptr), KIV_OK);
        EXPECT_EQ(lock.Acquire(nullptr), KIV_OK);
        held = true;
        EXPECT_EQ(lock.Release(), KIV_OK);
        released = lock.Release();
    });
    // Queued behind the thread or not, b gets the lock only after the
    // thread's last level.
    EXPECT_EQ(lock.ReleaseForRequestor(&a), KIV_OK);
    worker.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(released, KIV_OK);
    EXPECT_EQ(lock.AcquireForRequestor(&b), KIV_OK);
    // Another thread than the holder releases nothing.
    EXPECT_EQ(lock.Release(), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(lock.ReleaseForRequestor(&b), KIV_OK);
}

// Tells when a store client's request was queued.
class ObservedLock : public KivBasCommAssociativeMemoryRamLockCreator {
public:
    int AcquireForRequestor(LockRequestor* requestor) override
    {
        const int result = KivBasCommAssociativeMemoryRamLockCreator::AcquireForRequestor(requestor);
        if (result == KIV_I_PENDING)
            queued.Notify();
        return result;
    }
    kivtest::Signal queued;
};

// One store client of the lock with a connection of its own.
struct Client : kivtest::StoreClient {
    Client() : kivtest::StoreClient(kLock, detail::KivBasCommElementType::Lock) {}
};

TEST(RamLockInStore, ClientsGetTheLockInArrivalOrderAndADisconnectReleasesEveryLevel)
{
    kivtest::ServedKey served;
    ObservedLock lock;
    ASSERT_EQ(lock.Initialize(kLock, kLockRights, 0), KIV_OK);
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryLockCreatorBase> registration;
    KivBasStringBase<char> name;
    ASSERT_EQ(name.Assign(kLock), KIV_OK);
    ASSERT_EQ(registration.Register(&served.server, name, &lock), KIV_OK);
    ASSERT_EQ(served.Start(), KIV_OK);

    auto first = std::make_unique<Client>();
    Client second;
    Client third;
    ASSERT_EQ(first->stream.AcquireLock(first->name), KIV_OK);
    ASSERT_EQ(first->stream.AcquireLock(first->name), KIV_OK);
    int secondResult = KIV_E_FAILED;
    std::atomic<bool> thirdDone{false};
    int thirdResult = KIV_E_FAILED;
    std::thread secondWaits([&] { secondResult = second.stream.AcquireLock(second.name); });
    ASSERT_TRUE(lock.queued.WaitFor(1));
    std::thread thirdWaits([&] {
        thirdResult = third.stream.AcquireLock(third.name);
        thirdDone = true;
    });
    ASSERT_TRUE(lock.queued.WaitFor(2));

    // The first client goes while it holds two levels.
    first.reset();
    secondWaits.join();
    EXPECT_EQ(secondResult, KIV_OK);
    EXPECT_FALSE(thirdDone);
    EXPECT_EQ(second.stream.ReleaseLock(second.name), KIV_OK);
    thirdWaits.join();
    EXPECT_EQ(thirdResult, KIV_OK);
    EXPECT_EQ(third.stream.ReleaseLock(third.name), KIV_OK);
    EXPECT_EQ(second.stream.ReleaseLock(second.name), KIV_E_NOT_REGISTERED);
    served.server.Stop();
}

}  // namespace
