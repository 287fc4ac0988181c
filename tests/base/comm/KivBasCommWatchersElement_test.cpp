// The watchers of one path: which callback each watcher gets, stale states
// dropped by their state id (also across the wrap of the id), and a loss
// reported from inside a callback, of a key or of a value watcher.
#include "KivBasCommWatcherRecorder.h"

#include "base/comm/KivBasCommWatchersElement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using detail::KivBasCommWatchersElement;
using kivtest::EventLog;
using kivtest::RecordingKeyWatcher;
using kivtest::RecordingValueWatcher;
using Type = detail::KivBasCommElementType;
using Lines = std::vector<std::string>;

// The expected log lines below spell this path out, so changing it means changing them too.
const char kPath[] = "/Components/Test";

class WatchersElementTest : public ::testing::Test {
protected:
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    WatchersElementTest() { EXPECT_EQ(path.Assign(kPath), KIV_OK); }

    // A key state listing one sub-key.
    void Key(KivBasCommWatchersElement& element, unsigned int id, const char* subKey)
    {
        KivBasCommAssociativeMemoryKeyParameters parameters;
        KivBasCommAssociativeMemorySubItemParametersMap keys;
        KivBasPersistentString name;
        KivBasCommConnectionParameters pipe;
        ASSERT_EQ(name.Assign(subKey), KIV_OK);
        // The pipe name is filler: the recorder logs only the names of the sub-keys.
        ASSERT_EQ(pipe.SetPipeConnection("p"), KIV_OK);
        // Insert is judged by its sign, not compared with KIV_OK. A failing ASSERT leaves only
        // this helper, so the calling test goes on without the state having been processed.
        ASSERT_GE(keys.Insert(name, pipe), 0);
        ASSERT_EQ(parameters.SetSubKeys(keys), KIV_OK);
        element.Process(path, parameters, KivBasCommContentStateId(id));
    }
    // Hands the element a value state whose data are the bytes of the text, without a terminator;
    // the recorder later logs them in brackets, "abc" as [abc].
    void Value(KivBasCommWatchersElement& element, unsigned int id, const std::string& text)
    {
        KivBasCommAssociativeMemoryValueParameters parameters;
        KivBasVector<unsigned char> data;
        for (char c : text)
            ASSERT_EQ(data.PushBack(static_cast<unsigned char>(c)), KIV_OK);
        element.Process(path, parameters, data, KivBasCommContentStateId(id));
    }
    // Watchers w1..wn, added in order.
    std::vector<std::unique_ptr<RecordingKeyWatcher>> KeyWatchers(KivBasCommWatchersElement& element, int n)
    {
        // The element is given plain pointers while the returned vector owns the watchers, so a
        // test has to keep the vector as long as it processes states. Holding them by unique_ptr
        // keeps their addresses fixed while the vector grows.
        std::vector<std::unique_ptr<RecordingKeyWatcher>> watchers;
        // Names count from 1 but the vector from 0, so watchers[2] is the one that logs as w3.
        for (int i = 1; i <= n; ++i) {
            watchers.push_back(std::make_unique<RecordingKeyWatcher>(log, "w" + std::to_string(i)));
            EXPECT_EQ(element.AddWatcher(watchers.back().get()), KIV_OK);
        }
        return watchers;
    }
    std::vector<std::unique_ptr<RecordingValueWatcher>> ValueWatchers(KivBasCommWatchersElement& element, int n)
    {
        std::vector<std::unique_ptr<RecordingValueWatcher>> watchers;
        for (int i = 1; i <= n; ++i) {
            watchers.push_back(std::make_unique<RecordingValueWatcher>(log, "v" + std::to_string(i)));
            EXPECT_EQ(element.AddWatcher(watchers.back().get()), KIV_OK);
        }
        return watchers;
    }

    KivBasStringBase<char> path;
    // All watchers of a test write here, so the order of the lines is also the order in which the
    // watchers were called.
    EventLog log;
};

TEST_F(WatchersElementTest, StaleStatesAreDropped)
{
    // Both ids are processed in turn on a new element; applied tells whether the second state must
    // reach the watcher.
    struct Case {
        unsigned int stored;
        unsigned int next;
        bool applied;
    };
    // The rows fit the distance next - stored taken modulo 2^32, where less than 0x80000000 is
    // newer. For 0xFFFFFFF0 then 2 it is 18, so the state is taken; for 2 then 0xFFFFFFF0 it is
    // 0xFFFFFFEE, so it is dropped. An id of 0 stands outside this rule: 5 then 0 would otherwise
    // count as behind.
    const Case cases[] = {
        {5, 5, false},                   // the same id again
        {5, 4, false},                   // older
        {5, 6, true},                    // newer
        {5, 0, true},                    // no id: always taken
        {0, 3, true},                    // nothing to compare with
        {0xFFFFFFF0u, 2, true},          // newer across the wrap
        {2, 0xFFFFFFF0u, false},         // older across the wrap
        {1, 0x7FFFFFFFu, true},          // just under half the circle ahead
        {1, 0x80000001u, false},         // half the circle ahead counts as behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " then " + std::to_string(c.next));
        // The fixture's log lasts for the whole test, so the lines of the previous case must go
        // first.
        log.Clear();
        KivBasCommWatchersElement element(Type::Key);
        auto watchers = KeyWatchers(element, 1);
        Key(element, c.stored, "A");
        Key(element, c.next, "B");
        // The first state is reported whatever its id, 0 included. The sub-key then tells the two
        // states apart: B appears only if the second one was taken.
        Lines expected = {"w1 connected /Components/Test A"};
        if (c.applied)
            expected.push_back("w1 changed /Components/Test B");
        EXPECT_EQ(log.Lines(), expected);
    }
}

TEST_F(WatchersElementTest, ResetMakesTheNextStateAFirstOne)
{
    KivBasCommWatchersElement element(Type::Key);
    auto watchers = KeyWatchers(element, 2);
    Key(element, 7, "A");
    element.ResetState();
    EXPECT_FALSE(element.AlreadyReceivedWatcherEvent());
    // Id 7 again would be dropped as a repeat if the reset had kept the old id. It is taken here,
    // and reported as connected rather than changed.
    Key(element, 7, "B");
    EXPECT_EQ(log.Lines(), (Lines{"w1 connected /Components/Test A", "w2 connected /Components/Test A",
                                  "w1 connected /Components/Test B", "w2 connected /Components/Test B"}));
}

TEST_F(WatchersElementTest, LossInsideAKeyCallbackIsDeferred)
{
    // duringFirst chooses whether the loss falls into the pass of the very first state or into
    // that of a later one.
    struct Case {
        const char* name;
        bool duringFirst;
        Lines expected;
    };
    const Case cases[] = {
        // Of a first state only the watchers before the running one had it.
        {"connected", true,
         {"w1 connected /Components/Test A", "w2 connected /Components/Test A", "w3 connected /Components/Test A",
          "w1 disconnected /Components/Test", "w2 disconnected /Components/Test"}},
        // A known state is lost for every watcher, later ones included.
        {"changed", false,
         {"w1 connected /Components/Test A", "w2 connected /Components/Test A", "w3 connected /Components/Test A",
          "w4 connected /Components/Test A", "w1 changed /Components/Test B", "w2 changed /Components/Test B",
          "w3 changed /Components/Test B", "w1 disconnected /Components/Test", "w2 disconnected /Components/Test",
          "w3 disconnected /Components/Test", "w4 disconnected /Components/Test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        KivBasCommWatchersElement element(Type::Key);
        // Four watchers leave one, w4, behind the one that reports the loss, which is where the
        // two cases differ.
        auto watchers = KeyWatchers(element, 4);
        // This pass must be over before the hook below is set, because the hook runs in the next
        // callback whatever that is.
        if (!c.duringFirst)
            Key(element, 1, "A");
        // The recorder logs its line before it runs the hook, so w3's own event is still in the
        // log. The loss then ends the pass: w4 does not get the new state, and the disconnected
        // lines start only after w3's callback has returned.
        watchers[2]->during = [&] { element.ProcessWatcherDisconnection(path); };
        Key(element, 2, c.duringFirst ? "A" : "B");
        EXPECT_EQ(log.Lines(), c.expected);
        // Once the deferred loss has been carried out, the element must have forgotten its state,
        // just as after a loss reported from outside.
        EXPECT_FALSE(element.AlreadyReceivedWatcherEvent());
    }
}

TEST_F(WatchersElementTest, LossInsideAValueCallbackIsDeferred)
{
    KivBasCommWatchersElement element(Type::Value);
    auto watchers = ValueWatchers(element, 3);
    Value(element, 1, "abc");
    std::string seen;
    // The loss is reported from v2, the middle one, so that v3 is left with the old state.
    watchers[1]->during = [&](IKivBasCommAssociativeMemoryValue* value) {
        element.ProcessWatcherDisconnection(path);
        // The running callback keeps a valid value.
        seen = kivtest::Content(*value);
    };
    Value(element, 2, "xyz");
    EXPECT_EQ(seen, "xyz");
    // v3 is never told of xyz, yet it gets the loss because it knew abc.
    EXPECT_EQ(log.Lines(),
              (Lines{"v1 connected /Components/Test [abc]", "v2 connected /Components/Test [abc]",
                     "v3 connected /Components/Test [abc]", "v1 changed /Components/Test [xyz]",
                     "v2 changed /Components/Test [xyz]", "v1 disconnected /Components/Test",
                     "v2 disconnected /Components/Test", "v3 disconnected /Components/Test"}));
    EXPECT_FALSE(element.AlreadyReceivedWatcherEvent());
}

TEST_F(WatchersElementTest, WatchersRemovedOrAddedDuringAPass)
{
    KivBasCommWatchersElement element(Type::Key);
    auto watchers = KeyWatchers(element, 3);
    RecordingKeyWatcher late(log, "late");
    // While w1 is being called, the list changes behind it: w2, next in line, leaves and a new
    // watcher is appended.
    watchers[0]->during = [&] {
        EXPECT_EQ(element.RemoveWatcher(watchers[1].get()), KIV_OK);
        EXPECT_EQ(element.AddWatcher(&late), KIV_OK);
    };
    Key(element, 1, "A");
    // The removed watcher is skipped; the added one waits for the next state.
    EXPECT_EQ(log.Lines(), (Lines{"w1 connected /Components/Test A", "w3 connected /Components/Test A"}));
    Key(element, 2, "B");
    // The late watcher hears "changed" without ever having heard "connected": the event depends on
    // whether the element had a state, not on what this watcher was told. Its line is the last
    // because it was added last.
    EXPECT_EQ(log.Lines().back(), "late changed /Components/Test B");
}

TEST_F(WatchersElementTest, LossWithoutStateOnlyTellsThePath)
{
    // Counts only the losses, which is all this test asks of the path callback.
    struct PathCallback : detail::KivBasCommPathConnectionCallback {
        void WatcherConnectionUp() override {}
        void WatcherConnectionDown() override { ++downs; }
        int downs = 0;
    } callback;
    KivBasCommWatchersElement element(Type::Key);
    auto watchers = KeyWatchers(element, 1);
    element.m_pathCallback = &callback;
    // No state was ever processed, so the watcher has no connection to lose and hears nothing, but
    // the path callback must still be told exactly once.
    element.ProcessWatcherDisconnection(path);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(callback.downs, 1);
}

TEST_F(WatchersElementTest, ValueHandedToWatchersIsReadOnly)
{
    KivBasCommWatchersElement element(Type::Value);
    auto watchers = ValueWatchers(element, 1);
    // The checks run inside the callback, while the value is on loan to the watcher.
    watchers[0]->during = [&](IKivBasCommAssociativeMemoryValue* value) {
        const unsigned char bytes[] = "zz";
        EXPECT_EQ(value->GetStream().Write(0, bytes, 2), KIV_E_ACCESS_DENIED);
        EXPECT_EQ(value->GetStream().Resize(0), KIV_E_ACCESS_DENIED);
    };
    Value(element, 1, "abc");
    RecordingValueWatcher second(log, "second");
    ASSERT_EQ(element.AddWatcher(&second), KIV_OK);
    // Delivers the stored state to this one watcher, as connected because it is new to it. The
    // content is still abc, so the refused write and resize changed nothing.
    element.InvokeCallback(path, &second);
    EXPECT_EQ(log.Lines().back(), "second connected /Components/Test [abc]");
}

TEST_F(WatchersElementTest, WatcherListErrors)
{
    KivBasCommWatchersElement element(Type::Key);
    RecordingKeyWatcher key(log, "k");
    RecordingValueWatcher value(log, "v");
    EXPECT_EQ(element.AddWatcher(&key), KIV_OK);
    // The refused second registration leaves no trace: the single removal below is enough to empty
    // the list.
    EXPECT_EQ(element.AddWatcher(&key), KIV_E_ALREADY_REGISTERED);
    // A value watcher does not fit a key element. Adding and removing it both fail with the path
    // error, not with the one for an unregistered watcher.
    EXPECT_EQ(element.AddWatcher(&value), KIV_E_INVALID_ITEM_PATH);
    EXPECT_EQ(element.RemoveWatcher(&value), KIV_E_INVALID_ITEM_PATH);
    EXPECT_FALSE(element.WantsToBeDestroyed());
    EXPECT_EQ(element.RemoveWatcher(&key), KIV_OK);
    EXPECT_EQ(element.RemoveWatcher(&key), KIV_E_NOT_REGISTERED);
    // The element asks to be destroyed only now that its last watcher has gone; with one
    // registered it did not.
    EXPECT_TRUE(element.WantsToBeDestroyed());
}

}  // namespace
