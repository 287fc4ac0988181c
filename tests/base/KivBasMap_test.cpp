// Tests of the ordered map: lookups, replacing inserts, removal by key and by
// position, exchange, all-or-nothing assignment, and a long random run checked
// against std::map and the tree's invariants after every step.
#include "base/KivBasMap.h"

#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KivBasAvlTreeCheck.h"
#include "support/KivTestAllocFailure.h"

namespace {

// A record ordered by its name alone, like connection parameters ordered by their
// pipe name: records that differ only in `tag` are one key.
struct NamedRecord {
    KivBasStringBase<char> name;
    int tag = 0;

    NamedRecord() = default;
    // A constructor has no return code, so a failed copy of the text is recorded as a test failure
    // here instead.
    NamedRecord(const char* text, int recordTag) : tag(recordTag) { EXPECT_EQ(name.Assign(text), KIV_OK); }

    // All or nothing, as the element copy expects of records.
    int Assign(const NamedRecord& other)
    {
        // The copy that can fail goes into a local string, so a failure returns before either
        // member has changed.
        KivBasStringBase<char> copy;
        const int r = copy.Assign(other.name);
        if (r < 0) {
            return r;
        }
        // From here on nothing reports failure. The old text moves into the local string and goes
        // with it when the method returns.
        name.Swap(copy);
        tag = other.tag;
        return KIV_OK;
    }
    void Swap(NamedRecord& other)
    {
        name.Swap(other.name);
        std::swap(tag, other.tag);
    }
    // Both comparisons leave `tag` out, so {"pipe-a", 1} and {"pipe-a", 99} are the same key to
    // the map.
    bool operator<(const NamedRecord& other) const { return name < other.name; }
    bool operator==(const NamedRecord& other) const { return name == other.name; }
};

// A value whose copy fails once a shared countdown runs out, to break a copy
// half-way through a container operation.
int g_copiesLeft = -1;

struct FragileValue {
    int value = 0;

    // The countdown has three states: a negative value never fails, a positive one lets that many
    // copies through, and zero fails. Set to 5, five copies succeed and the sixth returns
    // KIV_E_OUT_OF_MEMORY.
    int Assign(const FragileValue& other)
    {
        // Zero is not counted down further, so copies go on failing until a test sets the
        // countdown back to -1.
        if (g_copiesLeft == 0) {
            return KIV_E_OUT_OF_MEMORY;
        }
        if (g_copiesLeft > 0) {
            --g_copiesLeft;
        }
        value = other.value;
        return KIV_OK;
    }
    // Exchange ignores the countdown, so only Assign can break off an operation.
    void Swap(FragileValue& other) { std::swap(value, other.value); }
};

typedef KivBasMap<unsigned int, unsigned int> UintMap;

std::vector<unsigned int> Keys(const UintMap& map)
{
    // The keys are collected in the order of iteration and not sorted, so comparing the result
    // with a list checks order as well as content.
    std::vector<unsigned int> keys;
    for (UintMap::ConstIterator it = map.Begin(); it != map.End(); ++it) {
        keys.push_back(it->Key);
    }
    return keys;
}

TEST(KivBasMap, EmptyMapFindsNothing)
{
    UintMap map;
    EXPECT_EQ(map.GetSize(), 0u);
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_FALSE(map.Exists(1));
    EXPECT_TRUE(map.Find(1) == map.End());
    EXPECT_EQ(map.FindValue(1), nullptr);
    EXPECT_TRUE(map.Begin() == map.End());
    // The const reference selects the const lookup and its iterator type, which the calls above do
    // not reach.
    const UintMap& constMap = map;
    EXPECT_TRUE(constMap.Find(1) == constMap.End());
}

TEST(KivBasMap, KeysAreVisitedInAscendingOrder)
{
    UintMap map;
    // The keys arrive out of order, with 3 falling between two present keys, so an ascending walk
    // cannot come from insertion order.
    for (unsigned int key : {5u, 1u, 3u}) {
        ASSERT_EQ(map.Insert(key, key * 10), KIV_OK);
    }
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{1, 3, 5}));
    // This must be an ASSERT, because the next check dereferences the same lookup's result.
    ASSERT_NE(map.FindValue(3), nullptr);
    EXPECT_EQ(*map.FindValue(3), 30u);
    EXPECT_EQ(map.Find(5)->Value, 50u);
    EXPECT_EQ(map.Begin()->Key, 1u);
    // Correct lookups alone do not prove a sound tree, so the structure beneath the map is checked
    // separately.
    KivBasTestCheckTree(map.Tree);
}

TEST(KivBasMap, InsertOfPresentKeyReplacesOnlyTheValue)
{
    KivBasMap<NamedRecord, int> map;
    ASSERT_EQ(map.Insert(NamedRecord{"pipe-a", 1}, 10), KIV_OK);
    ASSERT_EQ(map.Insert(NamedRecord{"pipe-b", 2}, 20), KIV_OK);
    // The number is written out to pin the code's value; other tests name the same outcome
    // KIV_I_KEY_REPLACED. It is positive as an int, so callers that test for `r < 0` take a
    // replacement as success.
    EXPECT_EQ(map.Insert(NamedRecord{"pipe-a", 3}, 11), static_cast<int>(0x60010021u));
    EXPECT_EQ(map.GetSize(), 2u);
    // Tag 99 was never inserted; the lookup still matches because only the name takes part in the
    // ordering.
    auto it = map.Find(NamedRecord{"pipe-a", 99});
    ASSERT_TRUE(it != map.End());
    EXPECT_EQ(it->Value, 11);
    EXPECT_EQ(it->Key.tag, 1);  // the stored key object stays
}

TEST(KivBasMap, RemoveByKey)
{
    UintMap map;
    // Removing an absent key counts as success, here on an empty map and below for 5, which lies
    // between the two present keys.
    EXPECT_EQ(map.Remove(4), KIV_OK);
    ASSERT_EQ(map.Insert(4, 40), KIV_OK);
    ASSERT_EQ(map.Insert(6, 60), KIV_OK);
    EXPECT_EQ(map.Remove(5), KIV_OK);
    EXPECT_EQ(map.GetSize(), 2u);
    EXPECT_EQ(map.Remove(4), KIV_OK);
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{6}));
    // This takes out the last entry, so the checks after it cover a map that has become empty
    // again, not one that never held anything.
    EXPECT_EQ(map.Remove(6), KIV_OK);
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_TRUE(map.Begin() == map.End());
    KivBasTestCheckTree(map.Tree);
}

TEST(KivBasMap, RemoveByPositionHandsOutTheNextPosition)
{
    UintMap map;
    // The map gets the even keys 2 to 40, with values 1 to 20.
    for (unsigned int key = 1; key <= 20; ++key) {
        ASSERT_EQ(map.Insert(key * 2, key), KIV_OK);
    }
    UintMap::Iterator next;
    // 40 is the largest key, so no entry follows it and the position handed out is the end.
    ASSERT_EQ(map.Remove(map.Find(40), next), KIV_OK);
    EXPECT_TRUE(next == map.End());
    ASSERT_EQ(map.Remove(map.Find(16), next), KIV_OK);
    ASSERT_TRUE(next != map.End());
    EXPECT_EQ(next->Key, 18u);
    // The same iterator is both the position to remove and the place for the result. Entry 18
    // goes, and `next` must then stand on 20 and not on the removed node.
    ASSERT_EQ(map.Remove(next, next), KIV_OK);
    EXPECT_EQ(next->Key, 20u);
    // Three of the twenty entries are gone: 40, 16 and 18.
    EXPECT_EQ(map.GetSize(), 17u);
    KivBasTestCheckTree(map.Tree);

    // Removal while walking: drop every key divisible by 3.
    for (UintMap::Iterator it = map.Begin(); it != map.End();) {
        if (it->Key % 3 == 0) {
            // Remove already moves `it` to the following entry, so only the other branch advances
            // it. Advancing here as well would skip an entry, or step past the end when the last
            // one is removed.
            ASSERT_EQ(map.Remove(it, it), KIV_OK);
        } else {
            ++it;
        }
    }
    for (unsigned int key : Keys(map)) {
        EXPECT_NE(key % 3, 0u);
    }
    KivBasTestCheckTree(map.Tree);
}

TEST(KivBasMap, TextPointerKeysCompareByAddress)
{
    // Two named arrays are distinct objects with distinct addresses. Two equal literals used
    // directly might share one address and would then be a single key.
    static const char kFirst[] = "module";
    static const char kSecond[] = "module";
    KivBasMap<const char*, int> map;
    ASSERT_EQ(map.Insert(kFirst, 1), KIV_OK);
    ASSERT_EQ(map.Insert(kSecond, 2), KIV_OK);
    EXPECT_EQ(map.GetSize(), 2u);
    // The same address is the same key, so this replaces the value 1 with 3 and leaves the entry
    // of the second array alone.
    EXPECT_EQ(map.Insert(kFirst, 3), KIV_I_KEY_REPLACED);
    EXPECT_EQ(map.GetSize(), 2u);
    EXPECT_EQ(*map.FindValue(kFirst), 3);
    EXPECT_EQ(*map.FindValue(kSecond), 2);
}

TEST(KivBasMap, SwapExchangesContents)
{
    UintMap a;
    UintMap b;
    // Exchanging two empty maps comes first, as neither has any node to hand over.
    a.Swap(b);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(b.IsEmpty());
    ASSERT_EQ(a.Insert(1, 1), KIV_OK);
    ASSERT_EQ(a.Insert(2, 2), KIV_OK);
    ASSERT_EQ(b.Insert(7, 7), KIV_OK);
    // The position is taken before the exchange and compared afterwards with a lookup in the other
    // map, so the entries must move without being copied.
    UintMap::Iterator kept = a.Find(2);
    a.Swap(b);
    EXPECT_EQ(Keys(a), (std::vector<unsigned int>{7}));
    EXPECT_EQ(Keys(b), (std::vector<unsigned int>{1, 2}));
    EXPECT_EQ(kept.node, b.Find(2).node);  // a position keeps its node
    KivBasTestCheckTree(a.Tree);
    KivBasTestCheckTree(b.Tree);
}

TEST(KivBasMap, AssignCopiesAndEmptySourceEmpties)
{
    UintMap source;
    UintMap target;
    for (unsigned int key = 0; key < 50; ++key) {
        // Each value differs from its key by 100, so a mix-up of the two would show: key 49 must
        // give 149.
        ASSERT_EQ(source.Insert(key, key + 100), KIV_OK);
    }
    // Key 500 does not occur in the source. If assignment merged instead of replacing, it would
    // still be among the target's keys.
    ASSERT_EQ(target.Insert(500, 5), KIV_OK);
    ASSERT_EQ(target.Assign(source), KIV_OK);
    EXPECT_EQ(Keys(target), Keys(source));
    EXPECT_EQ(*target.FindValue(49), 149u);
    EXPECT_EQ(source.GetSize(), 50u);
    KivBasTestCheckTree(target.Tree);

    UintMap empty;
    ASSERT_EQ(target.Assign(empty), KIV_OK);
    EXPECT_TRUE(target.IsEmpty());
}

TEST(KivBasMap, AssignThatFailsPartWayLeavesTheTarget)
{
    KivBasMap<unsigned int, FragileValue> source;
    KivBasMap<unsigned int, FragileValue> target;
    for (unsigned int key = 0; key < 10; ++key) {
        // The countdown is still -1 here, so filling the maps uses up none of the copies allowed
        // below.
        ASSERT_EQ(source.Insert(key, FragileValue{static_cast<int>(key)}), KIV_OK);
    }
    ASSERT_EQ(target.Insert(77, FragileValue{7}), KIV_OK);
    // The source holds ten values, so a limit of five breaks the assignment after it has begun and
    // before it can finish.
    g_copiesLeft = 5;
    EXPECT_EQ(target.Assign(source), KIV_E_OUT_OF_MEMORY);
    // The countdown is global and is reset before the first ASSERT below. An ASSERT that leaves
    // the test early would otherwise pass the failing copies on to later tests.
    g_copiesLeft = -1;
    ASSERT_EQ(target.GetSize(), 1u);
    EXPECT_EQ(target.Begin()->Key, 77u);
    EXPECT_EQ(target.Begin()->Value.value, 7);
    KivBasTestCheckTree(target.Tree);
}

// Every allocation of an assignment in turn fails: the target keeps exactly its
// previous entries each time.
TEST(KivBasMap, AssignWithoutMemoryLeavesTheTarget)
{
    UintMap source;
    for (unsigned int key = 0; key < 8; ++key) {
        ASSERT_EQ(source.Insert(key, key), KIV_OK);
    }
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        // Each run builds a new target, so no run depends on what an earlier failure left. The
        // checks inside are EXPECTs because ASSERT needs a function returning void, and this
        // lambda returns a bool.
        UintMap target;
        EXPECT_EQ(target.Insert(100, 1), KIV_OK);
        EXPECT_EQ(target.Insert(50, 2), KIV_OK);
        // The failure is set up only after the two inserts, so that `i` counts the assignment's
        // allocations and not theirs.
        KivTestAllocFailure failure(i);
        const int r = target.Assign(source);
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_EQ(Keys(target), (std::vector<unsigned int>{50, 100}));
            EXPECT_EQ(*target.FindValue(100), 1u);
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(Keys(target), Keys(source));
        }
        KivBasTestCheckTree(target.Tree);
        // True means that allocation `i` was reached and failed. When the assignment finishes
        // without reaching it, the success branch above has been checked instead.
        return failure.Fired();
    });
    // Eight is also the number of source entries, so a change in what an entry costs in
    // allocations shows up here.
    EXPECT_EQ(runs, 8u);
}

TEST(KivBasMap, InsertWithoutMemoryLeavesTheMap)
{
    UintMap map;
    ASSERT_EQ(map.Insert(1, 1), KIV_OK);
    {
        // The argument 1 stands for the first allocation made after this line, so the insert fails
        // at once.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(map.Insert(2, 2), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{1}));
}

TEST(KivBasMap, FailedValueCopyOnInsertChangesNothing)
{
    KivBasMap<unsigned int, FragileValue> map;
    ASSERT_EQ(map.Insert(1, FragileValue{1}), KIV_OK);
    // With no copy allowed, both kinds of insert fail: key 2 must not appear, and key 1 must keep
    // its value 1 instead of taking 9.
    g_copiesLeft = 0;
    EXPECT_EQ(map.Insert(2, FragileValue{2}), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(map.Insert(1, FragileValue{9}), KIV_E_OUT_OF_MEMORY);
    g_copiesLeft = -1;
    EXPECT_EQ(map.GetSize(), 1u);
    EXPECT_EQ(map.FindValue(1)->value, 1);
    EXPECT_FALSE(map.Exists(2));
}

TEST(KivBasMap, ClearEmptiesAndTheMapIsReusable)
{
    UintMap map;
    for (unsigned int key = 0; key < 30; ++key) {
        ASSERT_EQ(map.Insert(key, key), KIV_OK);
    }
    map.Clear();
    EXPECT_EQ(map.GetSize(), 0u);
    EXPECT_TRUE(map.Begin() == map.End());
    // Key 3 was present before Clear. KIV_OK, and not KIV_I_KEY_REPLACED, shows that its old entry
    // is really gone.
    ASSERT_EQ(map.Insert(3, 3), KIV_OK);
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{3}));
}

typedef KivBasMap<KivBasStringBase<char>, unsigned int> NameMap;

// A string key made from a literal in place.
struct Name : KivBasStringBase<char> {
    // The type adds no members to the string, so a Name can be passed wherever the map expects its
    // key.
    explicit Name(const char* text) { EXPECT_EQ(Assign(text), KIV_OK); }
};

TEST(KivBasMap, StringKeysFollowTheStringOrder)
{
    NameMap map;
    for (const char* text : {"b", "ab", "a", "B", "\xC3\xA9", "a-key-longer-than-the-inline-buffer"}) {
        ASSERT_EQ(map.Insert(Name(text), 1), KIV_OK);
    }
    std::vector<std::string> order;
    for (NameMap::Iterator it = map.Begin(); it != map.End(); ++it) {
        order.push_back(it->Key.GetValue());
    }
    // The order is by byte value: 'B' precedes 'a', a prefix precedes the longer text, and '-'
    // precedes 'b', which puts "a-key..." before "ab". The bytes \xC3\xA9 come last only if
    // characters compare as unsigned; as signed values they would be negative and come first.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a-key-longer-than-the-inline-buffer", "ab", "b",
                                               "\xC3\xA9"}));
    EXPECT_EQ(map.Insert(Name("ab"), 2), KIV_I_KEY_REPLACED);
    EXPECT_EQ(*map.FindValue(Name("ab")), 2u);
}

// A long key needs heap storage for the lookup probe: without it a lookup finds
// nothing and a removal reports the copy's failure and removes nothing.
TEST(KivBasMap, LongKeyWithoutMemoryForTheProbe)
{
    NameMap map;
    const Name key("a-key-longer-than-the-inline-buffer");
    ASSERT_EQ(map.Insert(key, 5), KIV_OK);
    {
        KivTestAllocFailure failure(1);
        EXPECT_FALSE(map.Exists(key));
        EXPECT_TRUE(failure.Fired());
    }
    {
        // Each call gets a failure object of its own, since the previous one has already fired.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(map.FindValue(key), nullptr);
    }
    {
        KivTestAllocFailure failure(1);
        EXPECT_EQ(map.Remove(key), KIV_E_OUT_OF_MEMORY);
    }
    EXPECT_EQ(map.GetSize(), 1u);
    // The same lookup succeeds once memory is available, so the earlier misses did not come from a
    // lost entry.
    EXPECT_TRUE(map.Exists(key));
}

// Every allocation of an insertion in turn fails, for a new and for a present
// key: the map is unchanged each time, and a present key never gets a second entry.
TEST(KivBasMap, StringKeyedInsertWithoutMemoryLeavesTheMap)
{
    // The first text is new to the map; the second equals the entry each run starts with.
    for (const char* text : {"another-long-key-for-the-heap", "kept-entry-with-a-long-name"}) {
        const unsigned int runs = KivTestForEachAllocationFailure([text](unsigned int i) {
            NameMap map;
            EXPECT_EQ(map.Insert(Name("kept-entry-with-a-long-name"), 1), KIV_OK);
            const Name key(text);
            // This is asked before the failure is set up, because the lookup of a long key
            // allocates too and would otherwise use up the failure.
            const bool present = map.Exists(key);
            int r;
            bool fired;
            {
                KivTestAllocFailure failure(i);
                r = map.Insert(key, 2);
                // The result is saved inside the block because the failure object ends with it,
                // and the lookups below need working memory.
                fired = failure.Fired();
            }
            if (fired) {
                EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
                EXPECT_EQ(map.GetSize(), 1u);
                EXPECT_EQ(map.FindValue(key) != nullptr, present);
                // The surviving key must start with 'k'. The new key starts with 'a', so this
                // tells the two apart without another lookup.
                EXPECT_EQ(*map.Begin()->Key.GetValue(), 'k');
                EXPECT_EQ(map.Begin()->Value, 1u);
            } else {
                EXPECT_EQ(r, present ? KIV_I_KEY_REPLACED : KIV_OK);
                EXPECT_EQ(map.GetSize(), present ? 1u : 2u);
                EXPECT_EQ(*map.FindValue(key), 2u);
            }
            KivBasTestCheckTree(map.Tree);
            return fired;
        });
        // At least one allocation must have failed, or the checks for the failing case never ran.
        EXPECT_GE(runs, 1u);
    }
}

// A value held through a smart pointer, like the watch server's elements: the map
// holds one reference per entry and drops it when the entry goes.
struct CountedElement {
    // The element keeps a reference to the test's counter, so the counter must outlive every
    // element.
    explicit CountedElement(int& liveCount) : live(liveCount) { ++live; }
    ~CountedElement() { --live; }
    int& live;
};

TEST(KivBasMap, SmartPointerValuesAreReleasedWithTheirEntries)
{
    int live = 0;
    {
        KivBasMap<KivBasStringBase<char>, KivBasSmartPointer<CountedElement>> watchers;
        for (const char* path : {"/Components/TcpDaemon", "/Components/AntiSpam", "/Config"}) {
            // This pointer ends with each turn of the loop, which leaves the map's reference as
            // the only one keeping the element alive.
            KivBasSmartPointer<CountedElement> element;
            ASSERT_EQ(element.Attach(new (std::nothrow) CountedElement(live)), KIV_OK);
            ASSERT_EQ(watchers.Insert(Name(path), element), KIV_OK);
        }
        EXPECT_EQ(live, 3);
        ASSERT_EQ(watchers.Remove(Name("/Config")), KIV_OK);
        EXPECT_EQ(live, 2);
        KivBasSmartPointer<CountedElement> kept;
        // A second reference to one element is taken before Clear. Of the two elements left, Clear
        // then destroys one, and `live` goes from 2 to 1.
        ASSERT_EQ(kept.Assign(*watchers.FindValue(Name("/Components/AntiSpam"))), KIV_OK);
        watchers.Clear();
        EXPECT_EQ(live, 1);
        ASSERT_EQ(watchers.Insert(Name("/Components/AntiSpam"), kept), KIV_OK);
    }
    EXPECT_EQ(live, 0);
}

// Long random run against std::map: inserts (new and present keys), removals by
// key and by position, and lookups; contents and invariants checked every step.
TEST(KivBasMap, RandomRunMatchesMapOracle)
{
    // The fixed seed gives the same sequence on each run, so a failure reported at some step can
    // be reproduced.
    std::mt19937 random(4u);
    UintMap map;
    std::map<unsigned int, unsigned int> oracle;
    const int kSteps = 20000;
    for (int step = 0; step < kSteps; ++step) {
        const unsigned int action = random() % 100;
        // Only 1000 different keys are drawn over 20000 steps, so present keys come up often for
        // inserts and removals.
        const unsigned int key = random() % 1000;
        const unsigned int value = random();
        // Inserts take 55 of 100 actions in the first half and 30 in the second. Removal by key
        // fills the rest up to 75, so its share rises from 20 to 45 and the map tends to shrink.
        const unsigned int insertShare = step < kSteps / 2 ? 55 : 30;
        if (action < insertShare) {
            const bool present = oracle.count(key) != 0;
            ASSERT_EQ(map.Insert(key, value), present ? KIV_I_KEY_REPLACED : KIV_OK);
            oracle[key] = value;
        } else if (action < 75) {
            ASSERT_EQ(map.Remove(key), KIV_OK);
            oracle.erase(key);
        } else if (action < 90 && !oracle.empty()) {
            auto victim = oracle.begin();
            // The oracle is known not to be empty here, so the remainder is never taken by zero;
            // with an empty oracle the step becomes a lookup.
            std::advance(victim, random() % oracle.size());
            UintMap::Iterator next;
            ASSERT_EQ(map.Remove(map.Find(victim->first), next), KIV_OK);
            // The oracle's erase also returns the following entry, which serves as the expected
            // value for the position handed out by the map.
            victim = oracle.erase(victim);
            if (victim == oracle.end()) {
                ASSERT_TRUE(next == map.End());
            } else {
                ASSERT_EQ(next->Key, victim->first);
            }
        } else {
            auto found = oracle.find(key);
            ASSERT_EQ(map.Exists(key), found != oracle.end());
            const unsigned int* v = map.FindValue(key);
            if (found == oracle.end()) {
                ASSERT_EQ(v, nullptr);
            } else {
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(*v, found->second);
            }
        }
        ASSERT_EQ(map.GetSize(), oracle.size());
        KivBasTestCheckTree(map.Tree);
        // A fatal failure inside a helper function leaves only that helper. Without this check the
        // loop would go on with a broken tree and lose the step number.
        if (::testing::Test::HasFailure()) {
            FAIL() << "at step " << step;
        }
        // Both containers are walked side by side. The sizes were compared above, so `expected`
        // does not run past the oracle's end.
        auto expected = oracle.begin();
        for (UintMap::ConstIterator it = map.Begin(); it != map.End(); ++it, ++expected) {
            ASSERT_EQ(it->Key, expected->first) << "at step " << step;
            ASSERT_EQ(it->Value, expected->second) << "at step " << step;
        }
    }
}

}  // namespace
