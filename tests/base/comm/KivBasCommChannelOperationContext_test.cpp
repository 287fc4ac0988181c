// The context of an asynchronous channel open: a completion, a cancel from
// another thread, an extra object and a time limit each end a wait, and a
// cancel overrides whatever result the channel stores later.
#include "base/comm/KivBasCommChannelOperationContext.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Fixture {
    KivBasSyncEvent completion;
    detail::KivBasCommChannelOperationContext context;
    Fixture()
    {
        EXPECT_EQ(completion.Create(KivBasSyncEvent::ManualReset, false), KIV_OK);
        EXPECT_EQ(context.Initialize(completion), KIV_OK);
    }
};

void ExpectResult(detail::KivBasCommChannelOperationContext& context, int expected)
{
    int result = 1;
    unsigned int transferred = 7;
    EXPECT_EQ(context.GetAsyncOperationResult(result, transferred), KIV_OK);
    EXPECT_EQ(result, expected);
    EXPECT_EQ(transferred, 0u);
}

TEST(KivBasCommChannelOperationContext, TimeLimitLeavesTheOpenPending)
{
    Fixture f;
    EXPECT_EQ(f.context.WaitForAsyncOperation(0), KIV_W_TIMEOUT);
    EXPECT_FALSE(f.context.IsCancelled());
}

TEST(KivBasCommChannelOperationContext, CompletionEndsTheWaitWithTheStoredResult)
{
    Fixture f;
    std::thread channel([&] {
        f.context.SetOperationResult(KIV_E_ACCESS_DENIED);
        EXPECT_EQ(f.completion.Set(), KIV_OK);
    });
    EXPECT_EQ(f.context.WaitForAsyncOperation(-1), KIV_OK);
    channel.join();
    ExpectResult(f.context, KIV_E_ACCESS_DENIED);
}

TEST(KivBasCommChannelOperationContext, CancelFromAnotherThreadEndsAnUnlimitedWait)
{
    Fixture f;
    // The cancel may come before or during the wait: both end it.
    std::thread canceller([&] { EXPECT_EQ(f.context.CancelAsyncOperation(), KIV_OK); });
    EXPECT_EQ(f.context.WaitForAsyncOperation(-1), KIV_I_CANCELLED);
    canceller.join();
    // The channel stores its result later; the caller has given up.
    f.context.SetOperationResult(KIV_OK);
    ExpectResult(f.context, KIV_W_CANCELLED);
}

TEST(KivBasCommChannelOperationContext, ExtraObjectCancels)
{
    Fixture f;
    KivBasSyncEvent extra;
    ASSERT_EQ(extra.Create(KivBasSyncEvent::ManualReset, true), KIV_OK);
    EXPECT_EQ(f.context.WaitForAsyncOperation(-1, &extra), KIV_I_CANCELLED);
    EXPECT_TRUE(f.context.IsCancelled());
    ExpectResult(f.context, KIV_W_CANCELLED);
}

TEST(KivBasCommChannelOperationContext, CancelBeforeTheWaitEndsIt)
{
    Fixture f;
    ASSERT_EQ(f.context.CancelAsyncOperation(), KIV_OK);
    // Without a limit: a wait that missed the cancel would never end.
    EXPECT_EQ(f.context.WaitForAsyncOperation(-1), KIV_I_CANCELLED);
    EXPECT_EQ(f.context.WaitForAsyncOperation(-1), KIV_I_CANCELLED);
    ExpectResult(f.context, KIV_W_CANCELLED);
    // A new open starts afresh.
    ASSERT_EQ(f.context.Initialize(f.completion), KIV_OK);
    ExpectResult(f.context, KIV_OK);
}

}  // namespace
