// The records of one store client: what it may remove again, and what goes
// when its connection ends (added sub-items, held locks), also when a creator
// was unregistered in between.
#include "base/comm/server/KivBasCommAssociativeMemoryCleanupManager.h"

#include "KivBasCommServerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kivtest::GrantingLock;
using kivtest::Item;
using kivtest::Names;
using kivtest::ServedKey;
using Cleanup = KivBasCommAssociativeMemoryPipeConnectionServer::ClientDisconnectionCleanupManager;

// A record is found by key and name, both compared case-sensitively. One name can be recorded once
// per key whatever its kind, while forgetting it also needs the right kind.
TEST(KivBasCommAssociativeMemoryCleanupManager, AddedItemsByKeyNameAndKind)
{
    // The server is declared before the records so that it is destroyed after them: the destructor
    // of the records still works on the server. No creators are registered here, so the records
    // left at the end have nothing to remove.
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    Cleanup records(&server, nullptr);
    ASSERT_EQ(records.RecordAddedItem("/K", "V", Cleanup::AddedValue), KIV_OK);
    // Run in this order, each against the records the steps before it left.
    struct Step {
        const char* what;
        std::function<int()> run;
        int expected;
    };
    // The results depend on the order. "V" under "/K/Sub" is accepted while "/K" still holds its
    // own "V", and the last step can record "V" as a channel only because the value was forgotten
    // two steps earlier.
    const Step steps[] = {
        {"record V again as a sub-key", [&] { return records.RecordAddedItem("/K", "V", Cleanup::AddedSubKey); },
         KIV_E_NAME_IN_USE},
        {"record V again as a value", [&] { return records.RecordAddedItem("/K", "V", Cleanup::AddedValue); },
         KIV_E_NAME_IN_USE},
        {"forget V as a sub-key", [&] { return records.ForgetAddedItem("/K", "V", Cleanup::AddedSubKey); },
         KIV_E_NOT_REGISTERED},
        {"forget V under another key", [&] { return records.ForgetAddedItem("/k", "V", Cleanup::AddedValue); },
         KIV_E_NOT_REGISTERED},
        {"forget a name never added", [&] { return records.ForgetAddedItem("/K", "W", Cleanup::AddedValue); },
         KIV_E_NOT_REGISTERED},
        {"record V under another key", [&] { return records.RecordAddedItem("/K/Sub", "V", Cleanup::AddedLock); },
         KIV_OK},
        {"forget V as a value", [&] { return records.ForgetAddedItem("/K", "V", Cleanup::AddedValue); }, KIV_OK},
        {"forget V twice", [&] { return records.ForgetAddedItem("/K", "V", Cleanup::AddedValue); },
         KIV_E_NOT_REGISTERED},
        {"record V after forgetting", [&] { return records.RecordAddedItem("/K", "V", Cleanup::AddedChannel); },
         KIV_OK},
    };
    // A failing step does not end the loop, so failures listed after the first one may only be its
    // consequences.
    for (const Step& step : steps)
        EXPECT_EQ(step.run(), step.expected) << step.what;
}

// Recording the same watcher again raises a count, so two records need two forgets and the third
// is refused. The first record fixes the kind: "pipe" cannot become a value watcher while it is
// held as a key watcher, but "other" under the same key can be one.
TEST(KivBasCommAssociativeMemoryCleanupManager, WatchersCountAndKeepTheirKind)
{
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    Cleanup records(&server, nullptr);
    EXPECT_EQ(records.RecordWatcher("/K", "pipe", Cleanup::KeyWatcher), KIV_OK);
    EXPECT_EQ(records.RecordWatcher("/K", "pipe", Cleanup::KeyWatcher), KIV_OK);
    EXPECT_EQ(records.RecordWatcher("/K", "pipe", Cleanup::ValueWatcher), KIV_E_NAME_IN_USE);
    EXPECT_EQ(records.RecordWatcher("/K", "other", Cleanup::ValueWatcher), KIV_OK);
    EXPECT_EQ(records.ForgetWatcher("/K", "pipe", Cleanup::ValueWatcher), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(records.ForgetWatcher("/K", "pipe", Cleanup::KeyWatcher), KIV_OK);
    EXPECT_EQ(records.ForgetWatcher("/K", "pipe", Cleanup::KeyWatcher), KIV_OK);
    EXPECT_EQ(records.ForgetWatcher("/K", "pipe", Cleanup::KeyWatcher), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(records.ForgetWatcher("/K", "other", Cleanup::ValueWatcher), KIV_OK);
}

TEST(KivBasCommAssociativeMemoryCleanupManager, HeldLocksCountRecursiveHolds)
{
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    Cleanup records(&server, nullptr);
    EXPECT_FALSE(records.IsLockHeld("/L"));
    // Forgetting a lock that is not held succeeds, unlike forgetting a watcher, and must not push
    // the count below zero. If it did, the two records that follow would give 1, the next forget
    // 0, and the lock would no longer count as held at the check after it.
    EXPECT_EQ(records.ForgetHeldLock("/L"), KIV_OK);
    EXPECT_EQ(records.RecordHeldLock("/L"), KIV_OK);
    EXPECT_EQ(records.RecordHeldLock("/L"), KIV_OK);
    EXPECT_EQ(records.ForgetHeldLock("/L"), KIV_OK);
    EXPECT_TRUE(records.IsLockHeld("/L"));
    EXPECT_EQ(records.ForgetHeldLock("/L"), KIV_OK);
    EXPECT_FALSE(records.IsLockHeld("/L"));
}

// A creator that refuses nothing: the cleanup removes what the records name.
TEST(KivBasCommAssociativeMemoryCleanupManager, DestructionUndoesItemsAndLocks)
{
    ServedKey served;
    GrantingLock lock("/Components/Test/L");
    ASSERT_EQ(served.server.RegisterLockCreator("/Components/Test/L", &lock), KIV_OK);
    ASSERT_EQ(served.key.AddValue(Item("V")), KIV_OK);
    // Added to the key but never recorded, so it must survive the cleanup: only what the records
    // name is removed.
    ASSERT_EQ(served.key.AddValue(Item("Kept")), KIV_OK);
    {
        // The inner scope ends the life of the records, and their destructor does the cleanup that
        // the checks after it look at.
        Cleanup records(&served.server, nullptr);
        ASSERT_EQ(records.RecordAddedItem(kivtest::kTestKey, "V", Cleanup::AddedValue), KIV_OK);
        ASSERT_EQ(records.RecordHeldLock("/Components/Test/L"), KIV_OK);
        ASSERT_EQ(records.RecordHeldLock("/Components/Test/L"), KIV_OK);
        // Three recorded holds must lead to three releases on destruction, not one per lock name.
        ASSERT_EQ(records.RecordHeldLock("/Components/Test/L"), KIV_OK);
    }
    EXPECT_EQ(Names(served.key, &KivBasCommAssociativeMemoryKeyParameters::GetValues), std::vector<std::string>{"Kept"});
    EXPECT_EQ(lock.released, 3);
    // The server was given the address of the local lock, which is destroyed before the served
    // key, so it is unregistered while both still exist.
    served.server.UnregisterLockCreator("/Components/Test/L");
}

TEST(KivBasCommAssociativeMemoryCleanupManager, UnregisteredCreatorsAreSkipped)
{
    ServedKey served;
    ASSERT_EQ(served.key.AddValue(Item("V")), KIV_OK);
    {
        Cleanup records(&served.server, nullptr);
        ASSERT_EQ(records.RecordAddedItem(kivtest::kTestKey, "V", Cleanup::AddedValue), KIV_OK);
        // No creator was ever registered under this name, so the cleanup meets a held lock that it
        // cannot look up.
        ASSERT_EQ(records.RecordHeldLock("/Components/Test/Gone"), KIV_OK);
        // Unregistered while the records are still alive, so that their destructor finds no
        // creator for the key. The key object itself lives on, which is why "V" can still be seen
        // in it afterwards.
        ASSERT_EQ(served.server.UnregisterKeyCreator(kivtest::kTestKey), KIV_OK);
    }
    EXPECT_EQ(Names(served.key, &KivBasCommAssociativeMemoryKeyParameters::GetValues), std::vector<std::string>{"V"});
}

}  // namespace
