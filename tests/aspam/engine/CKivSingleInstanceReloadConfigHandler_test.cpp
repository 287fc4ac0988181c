// The single-instance configuration watcher against a real store root: a
// changed instance value is reported, the value leaving its key is reported
// once as destroyed, and coming back only re-arms it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivAspamReloadRecorder.h"
#include "aspam/engine/CKivSingleInstanceReloadConfigHandler.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::ReloadRecorder;
using kivtest::ChildEnd;
using kivtest::RunInChild;
using kivtest::WatchedStore;
using kivtest::WriteInstance;

// Writes after the value came back, one a second at most, before giving up.
constexpr unsigned long long kRearmAttempts = 30;

TEST(CKivSingleInstanceReloadConfigHandler, ChangesAndTheValueLeavingItsKey)
{
    RunInChild([] {
        WatchedStore watched;
        ASSERT_TRUE(watched.Ready());
        KivBasCommAssociativeMemory& store = watched.store;
        ReloadRecorder recorder;
        {
            CKivSingleInstanceReloadConfigHandler handler(store);
            handler.SetCallbacks(&recorder);
            ASSERT_GE(handler.InitInstance("aspmlist", 2), 0);

            ASSERT_TRUE(WriteInstance(store, "/Config/aspmlist/2", 7));
            EXPECT_EQ(recorder.Await(1), std::vector<std::string>{"changed 2"});
            // Another instance leaving the key is not this one.
            ASSERT_TRUE(watched.root.Command("drop /Config/aspmlist 1"));
            ASSERT_TRUE(watched.root.Command("drop /Config/aspmlist 2"));
            EXPECT_EQ(recorder.Await(2), std::vector<std::string>({"changed 2", "destroyed 2"}));
            ASSERT_TRUE(watched.root.Command("list /Config/aspmlist 2"));
            // The watch comes back in the background: a write that reaches the
            // server before it is read back as the value's return, which only
            // re-arms, so new versions go on until one is reported as a change.
            std::vector<std::string> reports;
            for (unsigned long long version = 8; version < 8 + kRearmAttempts && reports.size() < 3; ++version) {
                ASSERT_TRUE(WriteInstance(store, "/Config/aspmlist/2", version));
                reports = recorder.Await(3, std::chrono::seconds(1));
            }
            ASSERT_GE(reports.size(), 3u);
            reports.resize(3);
            EXPECT_EQ(reports, std::vector<std::string>({"changed 2", "destroyed 2", "changed 2"}));
        }
    }, ChildEnd::WithTeardown);
}

TEST(CKivSingleInstanceReloadConfigHandler, NeedsAConnectedStore)
{
    KivBasCommAssociativeMemory store;
    CKivSingleInstanceReloadConfigHandler handler(store);
    EXPECT_EQ(handler.InitInstance("aspam", 2), KIV_E_ASPAM_STORE_NOT_CONNECTED);
    EXPECT_EQ(handler.ExitInstance(), 0);
}

}  // namespace
