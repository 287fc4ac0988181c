// The RAM key creator: one name space over its four maps, the content state
// id, and a change message to every watcher once, from any thread.
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"

#include "KivBasCommServerTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kivtest::Item;
using kivtest::Names;
using kivtest::RecordingForwarder;
using Key = KivBasCommAssociativeMemoryRamKeyCreator;

// Every test gets a fresh key whose state id starts at 1, so the ids expected below can be counted
// from the changes a test makes. If Initialize fails, the fatal assertion in SetUp keeps the test
// body from running.
class KeyCreatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(key.Initialize("/Components/Test", 010, 0), KIV_OK); }
    unsigned int StateId() { return key.GetContentStateId().GetValue(); }
    std::vector<std::string> NamesOf(kivtest::KeyMap map) { return Names(key, map); }

    Key key;
};

TEST_F(KeyCreatorTest, NameRightsAndFirstStateId)
{
    EXPECT_STREQ(key.GetName().GetValue(), "/Components/Test");
    EXPECT_EQ(key.GetRights(), 010u);
    EXPECT_EQ(StateId(), 1u);
    EXPECT_EQ(key.AddValue(Item("State")), KIV_OK);
    EXPECT_EQ(StateId(), 2u);
}

// Every add takes a name that none of the four maps holds.
TEST_F(KeyCreatorTest, OneNameSpaceOverTheFourMaps)
{
    struct Slot {
        int (Key::*add)(const KivBasCommAssociativeMemorySubItemParameters&);
        const char* name;
    };
    // Pointers to the four add methods let the loops try every kind of add against every taken
    // name, 16 pairs in all, including a kind against its own name.
    const Slot slots[] = {{&Key::AddSubkey, "S"}, {&Key::AddValue, "V"}, {&Key::AddChannel, "C"}, {&Key::AddLock, "L"}};
    for (const Slot& slot : slots)
        ASSERT_EQ((key.*slot.add)(Item(slot.name)), KIV_OK);
    // Stands at 5 after the four adds. Comparing it again after the refused ones shows that a
    // refused add does not count as a change.
    const unsigned int stateId = StateId();
    for (const Slot& adding : slots)
        for (const Slot& taken : slots)
            EXPECT_EQ((key.*adding.add)(Item(taken.name)), KIV_E_NAME_IN_USE) << taken.name;
    EXPECT_EQ(StateId(), stateId);
    EXPECT_EQ(NamesOf(&KivBasCommAssociativeMemoryKeyParameters::GetSubKeys), std::vector<std::string>{"S"});
    EXPECT_EQ(NamesOf(&KivBasCommAssociativeMemoryKeyParameters::GetValues), std::vector<std::string>{"V"});
    EXPECT_EQ(NamesOf(&KivBasCommAssociativeMemoryKeyParameters::GetChannels), std::vector<std::string>{"C"});
    EXPECT_EQ(NamesOf(&KivBasCommAssociativeMemoryKeyParameters::GetLocks), std::vector<std::string>{"L"});
    // Names compare byte for byte.
    EXPECT_EQ(key.AddValue(Item("v")), KIV_OK);
}

// Removing a name that is not there succeeds, advances the id from 1 to 2 and sends a message. A
// new state id therefore does not prove that the content differs.
TEST_F(KeyCreatorTest, RemovingAnAbsentNameStillTellsTheWatchers)
{
    RecordingForwarder watcher;
    ASSERT_EQ(key.RegisterWatcher(&watcher), KIV_OK);
    EXPECT_EQ(key.RemoveLock("Never"), KIV_OK);
    EXPECT_EQ(StateId(), 2u);
    ASSERT_EQ(watcher.Changes().size(), 1u);
    EXPECT_EQ(watcher.Changes()[0].name, "/Components/Test");
    EXPECT_EQ(watcher.Changes()[0].stateId, 2u);
    // The key belongs to the fixture and outlives the local watcher, so the watcher has to be
    // taken off before it goes out of scope.
    EXPECT_EQ(key.UnregisterWatcher(&watcher), KIV_OK);
}

// Registrations of one watcher are counted, but a change is delivered to it once. After the first
// unregister "twice" still hears the removal of "V"; after the second it misses the add of "W",
// and a third is refused.
TEST_F(KeyCreatorTest, AWatcherRegisteredTwiceHearsEachChangeOnce)
{
    RecordingForwarder twice, once;
    ASSERT_EQ(key.RegisterWatcher(&twice), KIV_OK);
    ASSERT_EQ(key.RegisterWatcher(&twice), KIV_OK);
    ASSERT_EQ(key.RegisterWatcher(&once), KIV_OK);
    ASSERT_EQ(key.AddValue(Item("V")), KIV_OK);
    EXPECT_EQ(twice.Changes().size(), 1u);
    EXPECT_EQ(once.Changes().size(), 1u);
    EXPECT_EQ(key.UnregisterWatcher(&twice), KIV_OK);
    ASSERT_EQ(key.RemoveValue("V"), KIV_OK);
    EXPECT_EQ(twice.Changes().size(), 2u);
    EXPECT_EQ(key.UnregisterWatcher(&twice), KIV_OK);
    EXPECT_EQ(key.UnregisterWatcher(&twice), KIV_E_NOT_REGISTERED);
    ASSERT_EQ(key.AddValue(Item("W")), KIV_OK);
    EXPECT_EQ(twice.Changes().size(), 2u);
    ASSERT_EQ(once.Changes().size(), 3u);
    // Adding "V" gives id 2, removing it 3 and adding "W" 4, so the third message carries 4.
    EXPECT_EQ(once.Changes()[2].stateId, 4u);
    EXPECT_EQ(key.UnregisterWatcher(&once), KIV_OK);
}

// Changes from several threads: every one advances the id once and reaches
// the watcher with a distinct id.
TEST_F(KeyCreatorTest, ChangesFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kChanges = 50;
    RecordingForwarder watcher;
    ASSERT_EQ(key.RegisterWatcher(&watcher), KIV_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kChanges; ++i) {
                // Thread and loop number make each name unique ("T0-0" to "T3-49"), so no add is
                // refused as a name in use and each one counts as a change.
                const std::string name = "T" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(key.AddValue(Item(name.c_str())), KIV_OK);
            }
        });
    // All threads must have ended before the id and the recorded changes are read, or the totals
    // could still be growing.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(StateId(), 1u + kThreads * kChanges);
    std::vector<unsigned int> ids;
    for (const RecordingForwarder::Change& change : watcher.Changes())
        ids.push_back(change.stateId);
    // The order in which messages from different threads reach the watcher is left open, so the
    // ids are sorted first. They must then run from 2 to 201 without a gap or a repeat; two
    // changes sharing an id would break the sequence.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kChanges));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], 2u + i);
    EXPECT_EQ(NamesOf(&KivBasCommAssociativeMemoryKeyParameters::GetValues).size(),
              static_cast<size_t>(kThreads * kChanges));
    EXPECT_EQ(key.UnregisterWatcher(&watcher), KIV_OK);
}

TEST_F(KeyCreatorTest, EnumeratorsCopyTheNames)
{
    ASSERT_EQ(key.AddChannel(Item("Command")), KIV_OK);
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>> channels;
    ASSERT_EQ(key.GetChannelNamesEnumerator(channels), KIV_OK);
    // The enumerator was obtained before this removal and must still return the name afterwards,
    // so it cannot be reading the live map. A caller may change the key while going through the
    // names, but sees them as they were.
    ASSERT_EQ(key.RemoveChannel("Command"), KIV_OK);
    KivBasStringBase<char> name;
    ASSERT_EQ(channels->GetValue(name), KIV_OK);
    EXPECT_STREQ(name.GetValue(), "Command");
}

}  // namespace
