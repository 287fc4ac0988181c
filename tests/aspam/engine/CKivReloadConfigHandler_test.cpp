// The multi-instance configuration watcher against a real store root: every
// numbered instance below /Config/<name> is followed, instances that leave
// and come back are reported, and changes arrive on the handler's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivAspamReloadRecorder.h"
#include "aspam/engine/CKivReloadConfigHandler.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::ReloadRecorder;
using kivtest::ChildEnd;
using kivtest::RunInChild;
using kivtest::WatchedStore;
using kivtest::WriteInstance;
using Events = std::vector<std::string>;

// The recorder keeps its events from the start, so each Await names the running total and the
// comparison covers the whole history. A report too many or out of order therefore shows up at the
// next step.
TEST(CKivReloadConfigHandler, FollowsEveryInstanceOfAName)
{
    RunInChild([] {
        WatchedStore watched;
        ASSERT_TRUE(watched.Ready());
        KivBasCommAssociativeMemory& store = watched.store;
        ReloadRecorder recorder;
        {
            // The handler holds a pointer to the recorder and uses the store, so it lives in an
            // inner block and is gone before either of them.
            CKivReloadConfigHandler handler(store);
            handler.SetCallbacks(&recorder);
            ASSERT_GE(handler.InitInstance("aspam"), 0);

            ASSERT_TRUE(WriteInstance(store, "/Config/aspam/1", 3));
            EXPECT_EQ(recorder.Await(1), Events{"changed 1"});
            // Instance 2 is reported as destroyed although no value of it was ever written.
            ASSERT_TRUE(watched.root.Command("drop /Config/aspam 2"));
            EXPECT_EQ(recorder.Await(2), Events({"changed 1", "destroyed 2"}));
            ASSERT_TRUE(watched.root.Command("list /Config/aspam 2"));
            EXPECT_EQ(recorder.Await(3), Events({"changed 1", "destroyed 2", "created 2"}));
            ASSERT_TRUE(WriteInstance(store, "/Config/aspam/2", 4));
            // Both writes go out before the next wait, so the total jumps from 3 to 5. Instance 0
            // is followed like any other number.
            ASSERT_TRUE(WriteInstance(store, "/Config/aspam/0", 5));
            EXPECT_EQ(recorder.Await(5), Events({"changed 1", "destroyed 2", "created 2", "changed 2", "changed 0"}));
            EXPECT_EQ(handler.ExitInstance(), 0);
        }
    }, ChildEnd::WithTeardown);
}

}  // namespace
