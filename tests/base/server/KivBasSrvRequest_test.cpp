// Tests of server requests: what each Create operation records, when reads
// and writes are satisfied, the timers of timeouts and waits, and the growing
// and deadline-cut waits between connect attempts.
#include "base/server/KivBasSrvRequest.h"

#include "../support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Keeps the cookie of each expired timer instead of acting on it, so a test can check both how
// many timers fired and which request each one belonged to.
class Expiry : public KivBasTimerExpirationHandler {
public:
    int OnTimerExpired(void* cookie) override
    {
        cookies.push_back(cookie);
        return KIV_OK;
    }
    std::vector<void*> cookies;
};

// Fixes what callers may read before any Create operation has run: the getters answer without a
// crash, and null pointers stand for the parts not yet set.
TEST(KivBasSrvRequest, ConstructedRequestIsEmpty)
{
    KivBasSrvRequest request;
    EXPECT_EQ(request.GetBuffer(), nullptr);
    EXPECT_EQ(request.GetLength(), 0u);
    EXPECT_FALSE(request.IsPartialAllowed());
    EXPECT_EQ(request.GetPartialOperationCount(), 0u);
    EXPECT_EQ(request.GetDescriptorValue(), KivBasSrvRequest::NO_DESCRIPTOR);
    EXPECT_EQ(request.GetDescriptorSlot(), nullptr);
    EXPECT_EQ(request.GetTimer(), nullptr);
    EXPECT_EQ(request.GetPollEvent(), nullptr);
    EXPECT_EQ(request.GetResult(), KIV_OK);
    EXPECT_FALSE(request.IsScheduled());
}

// One request object goes through all the Create operations in turn, so each step also checks that
// nothing of the previous kind leaks into the next one.
TEST(KivBasSrvRequest, CreateOperationsRecordKindTimeoutAndOperands)
{
    unsigned char buffer[10];
    unsigned long long received = 0;
    // The two event pointers are only stored and compared here, so the addresses of unrelated
    // locals serve as distinct non-null values. The test must not follow them.
    KivBasSrvSyncEvent* syncEvent = reinterpret_cast<KivBasSrvSyncEvent*>(&received);
    KivBasSrvAggregatedEvent* aggregated = reinterpret_cast<KivBasSrvAggregatedEvent*>(buffer);
    KivBasSrvRequest request;
    // Plants an old failure: the next Create has to clear it, which the check for KIV_OK after the
    // read request shows.
    request.SetResult(KIV_E_FAILED);

    ASSERT_EQ(request.CreateReadRequest(buffer, 10, true), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestRead);
    EXPECT_EQ(request.GetBuffer(), buffer);
    EXPECT_EQ(request.GetLength(), 10u);
    EXPECT_TRUE(request.IsPartialAllowed());
    EXPECT_EQ(request.GetTimeout(), -1);
    EXPECT_EQ(request.GetResult(), KIV_OK);

    // Pretends that four bytes have moved. The write request that follows must start again from 0,
    // or a reused request would count bytes of its predecessor.
    request.SetTransferred(4);
    ASSERT_EQ(request.CreateWriteRequest(buffer, 3, false), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestWrite);
    EXPECT_EQ(request.GetPartialOperationCount(), 0u);
    EXPECT_EQ(request.GetLength(), 3u);
    EXPECT_FALSE(request.IsPartialAllowed());

    ASSERT_EQ(request.CreateReadDescriptorRequest(&received), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestReadDescriptor);
    EXPECT_EQ(request.GetDescriptorSlot(), &received);
    EXPECT_EQ(request.GetTimeout(), -1);

    // For a received descriptor the slot is the caller's variable, for a sent one it lies inside
    // the request. That second pointer is therefore only valid while the request lives.
    ASSERT_EQ(request.CreateWriteDescriptorRequest(7), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestWriteDescriptor);
    EXPECT_EQ(request.GetDescriptorValue(), 7u);
    ASSERT_NE(request.GetDescriptorSlot(), nullptr);
    EXPECT_EQ(*request.GetDescriptorSlot(), 7u) << "the slot is the request's own value";

    ASSERT_EQ(request.CreateEventRequest(syncEvent, 250), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestEvent);
    EXPECT_EQ(request.GetSyncEvent(), syncEvent);
    EXPECT_EQ(request.GetTimeout(), 250);

    // The pointer's type selects the overload, and with it the request kind. -1 means no time
    // limit, in contrast to 0 below, which is a real timeout that is due at once.
    ASSERT_EQ(request.CreateEventRequest(aggregated, -1), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestAggregatedEvent);
    EXPECT_EQ(request.GetAggregatedEvent(), aggregated);
    EXPECT_EQ(request.GetTimeout(), -1);

    ASSERT_EQ(request.CreateTimerRequest(0), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestTimer);
    EXPECT_EQ(request.GetTimeout(), 0);
    // A refused Create leaves the request as it was: the kind and the timeout of 0 from the
    // accepted call are still there afterwards.
    EXPECT_EQ(request.CreateTimerRequest(-1), KIV_E_INVALID_ARG);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestTimer);
    EXPECT_EQ(request.GetTimeout(), 0);

    // The deadline is absolute, in ticks of 100 ns: 1000 ms * 10000 gives 10,000,000 ticks, one
    // second. Clock readings before and after the call enclose it, so the check needs no tolerance
    // for a slow machine.
    const unsigned long long before = KivBasSrvGetMonotonicTime();
    ASSERT_EQ(request.CreateConnectRequest(1000, true), KIV_OK);
    EXPECT_EQ(request.GetType(), KivBasSrvRequest::RequestConnect);
    EXPECT_TRUE(request.GetRetry());
    EXPECT_EQ(request.GetConnectDelay(), KivBasSrvRequest::FIRST_CONNECT_DELAY_MS);
    EXPECT_GE(request.GetConnectDeadline(), before + 1000 * 10000ull);
    EXPECT_LE(request.GetConnectDeadline(), KivBasSrvGetMonotonicTime() + 1000 * 10000ull);
}

// A partial request is satisfied by the first byte, any other only by its full length. With length
// 10 and 3 bytes moved, the partial read is done and the full one is not.
TEST(KivBasSrvRequest, ReadsAndWritesAreSatisfiedByAnyByteOrByAll)
{
    unsigned char buffer[10];
    struct Case {
        KivBasSrvRequest::RequestType kind;
        unsigned int length;
        bool partial;
        unsigned int transferred;
        bool satisfied;
    } cases[] = {
        {KivBasSrvRequest::RequestRead, 10, true, 0, false},
        {KivBasSrvRequest::RequestRead, 10, true, 3, true},
        {KivBasSrvRequest::RequestRead, 10, false, 3, false},
        {KivBasSrvRequest::RequestRead, 10, false, 10, true},
        {KivBasSrvRequest::RequestRead, 0, false, 0, true},  // nothing to read: done at once
        {KivBasSrvRequest::RequestRead, 0, true, 0, false},
        {KivBasSrvRequest::RequestWrite, 4, false, 3, false},
        {KivBasSrvRequest::RequestWrite, 4, false, 4, true},
        {KivBasSrvRequest::RequestWrite, 4, true, 1, true},
    };
    for (const Case& c : cases) {
        KivBasSrvRequest request;
        if (c.kind == KivBasSrvRequest::RequestRead)
            request.CreateReadRequest(buffer, c.length, c.partial);
        else
            request.CreateWriteRequest(buffer, c.length, c.partial);
        // Has to come after the Create call, which sets the count back to 0.
        request.SetTransferred(c.transferred);
        EXPECT_EQ(request.IsSatisfied(), c.satisfied)
            << c.kind << " " << c.length << " " << c.partial << " " << c.transferred;
        EXPECT_EQ(request.GetPartialOperationCount(), c.transferred);
    }
    // Zero bytes moved satisfies the empty full-length read in the table, but it must not make a
    // timer request look finished.
    KivBasSrvRequest timer;
    ASSERT_EQ(timer.CreateTimerRequest(0), KIV_OK);
    EXPECT_FALSE(timer.IsSatisfied());
}

TEST(KivBasSrvRequest, TimerOfATimeoutFiresWithTheRequestAsCookie)
{
    KivBasTimerManager manager;
    Expiry expiry;
    KivBasSrvRequest request;
    // The cast picks one of the two event overloads; a bare nullptr would fit both and not
    // compile.
    ASSERT_EQ(request.CreateEventRequest(static_cast<KivBasSrvSyncEvent*>(nullptr), -1), KIV_OK);
    // Success does not imply that a timer exists: with a timeout of -1 the call returns KIV_OK and
    // creates none, so callers have to look at GetTimer.
    EXPECT_EQ(request.constructTimer(&manager, &expiry), KIV_OK);
    EXPECT_EQ(request.GetTimer(), nullptr) << "no timeout, no timer";

    ASSERT_EQ(request.CreateTimerRequest(0), KIV_OK);
    ASSERT_EQ(request.constructTimer(&manager, &expiry), KIV_OK);
    ASSERT_NE(request.GetTimer(), nullptr);
    manager.ProcessExpiredTimers(false);
    // The cookie is the request's own address, which lets one handler serve many requests and
    // still find the one that ran out.
    EXPECT_EQ(expiry.cookies, (std::vector<void*>{&request}));
    // Firing does not release the timer; the request holds it until DestroyTimer. The second call
    // below shows that destroying without a timer does nothing.
    request.DestroyTimer();
    EXPECT_EQ(request.GetTimer(), nullptr);
    request.DestroyTimer();

    // An hour cannot pass during the test, so only DestroyTimer can have taken this timer out of
    // the manager.
    ASSERT_EQ(request.CreateTimerRequest(3600 * 1000), KIV_OK);
    ASSERT_EQ(request.constructTimer(&manager, &expiry), KIV_OK);
    request.DestroyTimer();
    EXPECT_EQ(manager.GetTimeout(), -1) << "a destroyed timer leaves the manager";
}

TEST(KivBasSrvRequest, TimerWithoutMemoryLeavesNoTimer)
{
    KivBasTimerManager manager;
    Expiry expiry;
    KivBasSrvRequest request;
    ASSERT_EQ(request.CreateTimerRequest(10), KIV_OK);
    // Runs the call under two different failure settings, because memory can run out at more than
    // one point. Neither may leave a half-built timer behind.
    for (unsigned int i = 1; i <= 2; ++i) {
        KivTestAllocFailure failure(i);
        EXPECT_EQ(request.constructTimer(&manager, &expiry), KIV_E_OUT_OF_MEMORY) << i;
        EXPECT_EQ(request.GetTimer(), nullptr) << i;
    }
    // A timer left in the manager would later fire for a request that no longer knows it. -1 shows
    // that none is registered.
    EXPECT_EQ(manager.GetTimeout(), -1);
}

// The delay starts at 50 ms, doubles with each wait and stops at 2000: after 1600 the next value
// would be 3200 and is capped. Nothing sleeps here, since only the timers' timeouts are read.
TEST(KivBasSrvRequest, WaitsBetweenConnectsDoubleUpToTheirLimit)
{
    KivBasTimerManager manager;
    Expiry expiry;
    KivBasSrvRequest request;
    ASSERT_EQ(request.CreateConnectRequest(-1, true), KIV_OK);
    EXPECT_EQ(request.ScheduleConnectTimeout(&manager, &expiry), KIV_OK);
    EXPECT_EQ(request.GetTimer(), nullptr) << "no limit, no connect timeout";
    std::vector<int> waits;
    // Six waits cover the doubling, the seventh meets the cap, and two more show that it stays
    // there.
    for (int attempt = 0; attempt < 9; ++attempt) {
        ASSERT_EQ(request.ScheduleWaitBetweenConnects(&manager, &expiry), KIV_OK);
        ASSERT_NE(request.GetTimer(), nullptr);
        waits.push_back(request.GetTimer()->GetTimeout());
        // Makes room for the next wait's timer. The growing delay is kept in the request, not in
        // the timer, so the sequence goes on.
        request.DestroyTimer();
    }
    EXPECT_EQ(waits, (std::vector<int>{50, 100, 200, 400, 800, 1600, 2000, 2000, 2000}));
}

// Follows a connect limit that is shorter than the longest wait, then one that has already passed.
TEST(KivBasSrvRequest, ConnectDeadlineCutsTheWaitsAndEndsThem)
{
    KivBasTimerManager manager;
    Expiry expiry;
    KivBasSrvRequest request;
    ASSERT_EQ(request.CreateConnectRequest(1900, true), KIV_OK);
    ASSERT_EQ(request.ScheduleConnectTimeout(&manager, &expiry), KIV_OK);
    ASSERT_NE(request.GetTimer(), nullptr);
    // Only an upper bound can be checked, because the time since the Create call is already taken
    // off the limit.
    EXPECT_LE(request.GetTimer()->GetTimeout(), 1900);
    request.DestroyTimer();
    // The waits up to 1600 fit below the limit; 2000 is cut to what is left.
    for (int expected : {50, 100, 200, 400, 800, 1600}) {
        ASSERT_EQ(request.ScheduleWaitBetweenConnects(&manager, &expiry), KIV_OK);
        EXPECT_LE(request.GetTimer()->GetTimeout(), expected);
        request.DestroyTimer();
    }
    // The seventh wait would be 2000 ms, more than the whole limit of 1900. Without the cut this
    // timer would fire after the deadline.
    ASSERT_EQ(request.ScheduleWaitBetweenConnects(&manager, &expiry), KIV_OK);
    EXPECT_LE(request.GetTimer()->GetTimeout(), 1900);
    request.DestroyTimer();

    // With a limit of 0 the deadline is reached as soon as it is set. Both calls then report
    // KIV_W_TIMEOUT and start no timer, which tells the caller to give up instead of waiting.
    KivBasSrvRequest expired;
    ASSERT_EQ(expired.CreateConnectRequest(0, true), KIV_OK);
    EXPECT_EQ(expired.ScheduleConnectTimeout(&manager, &expiry), KIV_W_TIMEOUT);
    EXPECT_EQ(expired.ScheduleWaitBetweenConnects(&manager, &expiry), KIV_W_TIMEOUT);
    EXPECT_EQ(expired.GetTimer(), nullptr);
    EXPECT_EQ(manager.GetTimeout(), -1);
}

}  // namespace
