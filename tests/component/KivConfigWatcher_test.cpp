// The configuration watcher against a real store: a store server in this
// process serves the root on the root pipe, with the key /Config and its
// value /Config/Value; a store client watches the value through the watcher.
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"
#include "component/KivConfigWatcher.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "server/KivBasSrvTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The one value that SetUp serves and lists; its text starts as "first".
constexpr const char* kValuePath = "/Config/Value";
// SetUp registers nothing under this path, so the tests can watch a value that is not there.
constexpr const char* kOtherPath = "/Config/Other";
// Everything for everyone: the test runs as any user.
constexpr unsigned int kOpenRights = 0777;
constexpr int kStringValueType = 1;

// Records what reaches the owner, as "changed <path> <text>" and "removed <path>".
class RecordingWatcher : public KivConfigWatcher {
public:
    // The flag goes straight to the base: with true, the first connection of a path sets its state
    // but is not reported as a change.
    RecordingWatcher(KivBasCommAssociativeMemory* store, bool skipFirstConnection)
        : KivConfigWatcher(store, skipFirstConnection)
    {
    }
    // Unwatches here and not only in the base: once this destructor is done, the overrides can no
    // longer be reached and m_mutex and m_events are destroyed, so a later callback would have
    // nowhere to record.
    ~RecordingWatcher() { UnwatchAll(); }

    int OnConfigValueChanged(const KivBasStringBase<char>& path, IKivBasCommAssociativeMemoryValue& value) override
    {
        KivBasStringBase<char> text;
        const int result = value.GetStringValue(text);
        // A text that cannot be read is recorded as "?", so the event still counts and the
        // comparison in the test shows what happened.
        Add("changed " + std::string(path.GetValue()) + " " + (KIV_SUCCEEDED(result) ? text.GetValue() : "?"));
        return KIV_OK;
    }
    int OnConfigValueRemoved(const KivBasStringBase<char>& path) override
    {
        Add("removed " + std::string(path.GetValue()));
        return KIV_OK;
    }

    // Returns a copy made under the lock, so a test can compare it while further callbacks append.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    // A path that is not watched fails the test here, and the state returned is then the initial
    // PathWatched.
    KivConfigWatcher::PathState State(const char* path)
    {
        KivConfigWatcher::PathState state = KivConfigWatcher::PathWatched;
        EXPECT_TRUE(GetPathState(path, state)) << path << " is not watched";
        return state;
    }

    // Notified once per recorded event. The tests pass running totals to WaitFor: 2 means the
    // second event since the watcher was made, not two more.
    kivtest::Signal received;

private:
    void Add(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back(event);
        }
        // The event is stored before the notification, so whoever WaitFor(n) wakes finds at least
        // n events. The lock is already released, so the woken thread does not have to wait for it
        // in Events.
        received.Notify();
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The root of the store, served here: "" lists /Config, which lists its values.
class ConfigStore : public ::testing::Test {
protected:
    // The order matters: keys and value are filled, registered and listed before the server
    // starts, and the client comes last because it needs the running server. A failed ASSERT
    // leaves SetUp at once; GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        ASSERT_NE(root, nullptr);
        // List hands these parameters to every item it adds, so they must be set before the first
        // listing.
        ASSERT_EQ(self.Assign(*root), KIV_OK);
        ASSERT_EQ(rootKey.Initialize("", kOpenRights, 0), KIV_OK);
        ASSERT_EQ(configKey.Initialize("/Config", kOpenRights, 0), KIV_OK);
        ASSERT_EQ(value.Initialize(kValuePath, kStringValueType, kOpenRights, 0), KIV_OK);
        ASSERT_EQ(value.SetStringValue("first"), KIV_OK);
        ASSERT_EQ(server.RegisterKeyCreator("", &rootKey), KIV_OK);
        ASSERT_EQ(server.RegisterKeyCreator("/Config", &configKey), KIV_OK);
        ASSERT_EQ(server.RegisterValueCreator(kValuePath, &value), KIV_OK);
        // Registering with the server and listing in the parent key are separate steps. The tests
        // later remove and restore only the listing, while the registration made above stays.
        ASSERT_EQ(List(rootKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, "Config"), KIV_OK);
        ASSERT_EQ(ListValue(), KIV_OK);
        ASSERT_EQ(server.Start(root->GetPipeConnectionPipeName().GetValue()), KIV_OK);
        ASSERT_EQ(store.Initialize(*root), KIV_OK);
    }
    // The client goes before the server it talks to. The watchers are locals of the test bodies,
    // so they have already unwatched their paths by now.
    void TearDown() override
    {
        store.Destroy();
        server.Stop();
    }

    // The member pointer chooses whether the item is added as a subkey or as a value. If the item
    // cannot be assigned, its error is returned and the key stays as it was.
    int List(KivBasCommAssociativeMemoryRamKeyCreator& key,
             int (KivBasCommAssociativeMemoryRamKeyCreator::*add)(const KivBasCommAssociativeMemorySubItemParameters&),
             const char* name)
    {
        KivBasCommAssociativeMemorySubItemParameters item;
        const int result = item.Assign(name, self);
        return KIV_FAILED(result) ? result : (key.*add)(item);
    }
    // Also called by the tests after RemoveValue, to make the value appear again.
    int ListValue() { return List(configKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddValue, "Value"); }

    // Declared first, so it is constructed before the store's parts and destroyed after them.
    kivtest::InstallationFolder installation;
    KivBasCommConnectionParameters self;
    KivBasCommAssociativeMemoryRamKeyCreator rootKey;
    KivBasCommAssociativeMemoryRamKeyCreator configKey;
    KivBasCommAssociativeMemoryRamValueCreator value;
    // Holds the addresses of the key and value creators; being declared after them, it is
    // destroyed before them.
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    KivBasCommAssociativeMemory store;
};

using Events = std::vector<std::string>;

TEST_F(ConfigStore, ChangedAndRemovedValuesReachTheOwner)
{
    RecordingWatcher watcher(&store, false);
    ASSERT_GE(watcher.WatchValue(kValuePath), 0);
    // Every connection is a change, the first one included.
    ASSERT_TRUE(watcher.received.WaitFor(1));
    EXPECT_EQ(watcher.Events(), Events({"changed /Config/Value first"}));
    EXPECT_EQ(watcher.State(kValuePath), KivConfigWatcher::PathConnected);

    ASSERT_EQ(value.SetStringValue("second"), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(2));
    EXPECT_EQ(watcher.Events().back(), "changed /Config/Value second");

    // Only the listing is taken away. The value object keeps its text, which is why the change
    // reported after ListValue says "second" again and not "first".
    ASSERT_EQ(configKey.RemoveValue("Value"), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(3));
    EXPECT_EQ(watcher.Events().back(), "removed /Config/Value");
    EXPECT_EQ(watcher.State(kValuePath), KivConfigWatcher::PathRemoved);

    ASSERT_EQ(ListValue(), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(4));
    EXPECT_EQ(watcher.Events().back(), "changed /Config/Value second");
    EXPECT_EQ(watcher.State(kValuePath), KivConfigWatcher::PathConnected);
}

TEST_F(ConfigStore, FirstConnectionIsSwallowedWhenAsked)
{
    // A first watcher has the client hold the value, so that the second
    // one's connection is reported inside its own WatchValue.
    RecordingWatcher first(&store, false);
    ASSERT_GE(first.WatchValue(kValuePath), 0);
    ASSERT_TRUE(first.received.WaitFor(1));

    RecordingWatcher skipping(&store, true);
    ASSERT_GE(skipping.WatchValue(kValuePath), 0);
    // No wait is needed: the connection was reported within WatchValue. The state shows that it
    // arrived, the empty list that it was not passed on.
    EXPECT_EQ(skipping.State(kValuePath), KivConfigWatcher::PathConnected);
    EXPECT_TRUE(skipping.Events().empty());

    // Changes pass whatever the state; a connection after a removal passes.
    ASSERT_EQ(value.SetStringValue("second"), KIV_OK);
    // The swallowed connection did not notify, so this change is number 1.
    ASSERT_TRUE(skipping.received.WaitFor(1));
    ASSERT_EQ(configKey.RemoveValue("Value"), KIV_OK);
    ASSERT_TRUE(skipping.received.WaitFor(2));
    ASSERT_EQ(ListValue(), KIV_OK);
    ASSERT_TRUE(skipping.received.WaitFor(3));
    EXPECT_EQ(skipping.Events(), Events({"changed /Config/Value second", "removed /Config/Value",
                                         "changed /Config/Value second"}));
}

TEST_F(ConfigStore, PathIsWatchedOnce)
{
    RecordingWatcher watcher(&store, false);
    ASSERT_GE(watcher.WatchValue(kValuePath), 0);
    // The repeated call succeeds with exactly KIV_OK and adds no registration.
    EXPECT_EQ(watcher.WatchValue(kValuePath), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(1));
    ASSERT_EQ(value.SetStringValue("second"), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(2));
    // A second registration would have doubled the change.
    ASSERT_EQ(value.SetStringValue("third"), KIV_OK);
    ASSERT_TRUE(watcher.received.WaitFor(3));
    EXPECT_EQ(watcher.Events(), Events({"changed /Config/Value first", "changed /Config/Value second",
                                        "changed /Config/Value third"}));
}

TEST_F(ConfigStore, RefusedRegistrationLeavesNothingWatched)
{
    RecordingWatcher watcher(&store, false);
    // A path must begin with a slash; without one the call is refused.
    EXPECT_EQ(watcher.WatchValue("Config/NoLeadingSlash"), KIV_E_INVALID_ITEM_PATH);
    KivConfigWatcher::PathState state;
    // The refused path must leave no entry behind. Only the returned flag is checked, as the state
    // has no meaning for an unknown path.
    EXPECT_FALSE(watcher.GetPathState("Config/NoLeadingSlash", state));
}

TEST_F(ConfigStore, UnwatchingForgetsThePaths)
{
    RecordingWatcher watcher(&store, false);
    ASSERT_GE(watcher.WatchValue(kValuePath), 0);
    ASSERT_TRUE(watcher.received.WaitFor(1));
    // Watching succeeds although the store has no such value.
    ASSERT_GE(watcher.WatchValue(kOtherPath), 0);
    // Unwatching an unknown path is not an error.
    EXPECT_EQ(watcher.UnwatchValue("/Config/NeverWatched"), KIV_OK);
    EXPECT_EQ(watcher.UnwatchValue(kOtherPath), KIV_OK);
    KivConfigWatcher::PathState state;
    EXPECT_FALSE(watcher.GetPathState(kOtherPath, state));
    // Dropping one path leaves the others watched.
    EXPECT_TRUE(watcher.GetPathState(kValuePath, state));

    watcher.UnwatchAll();
    EXPECT_FALSE(watcher.GetPathState(kValuePath, state));
    // Watching again after everything was dropped registers afresh.
    ASSERT_GE(watcher.WatchValue(kValuePath), 0);
    // The total goes on from the event before UnwatchAll, so the fresh connection is number 2.
    ASSERT_TRUE(watcher.received.WaitFor(2));
    EXPECT_EQ(watcher.State(kValuePath), KivConfigWatcher::PathConnected);
}

}  // namespace
