// Tests of the throwing map: information codes pass silently, failures throw a
// KivException with their code and leave the map unchanged.
#include "base/KivMap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KivStringBase.h"
#include "support/KivTestAllocFailure.h"

namespace {

// Exercises the ordered map with small integer keys and then with string keys. Each case builds
// its own map, changes it through Insert, indexing, Remove or Clear, and reads it back by
// iteration or lookup. Since iteration follows key order, comparing a key list checks order and
// content together. The allocation case arms a failure around one operation at a time and looks at
// the surviving entries once both failures are over.
typedef KivMap<unsigned int, bool> FlagMap;

std::vector<unsigned int> Keys(FlagMap& map)
{
    std::vector<unsigned int> keys;
    for (FlagMap::Iterator it = map.Begin(); it != map.End(); ++it) {
        keys.push_back(it->Key);
    }
    return keys;
}

TEST(KivMap, EmptyMapBeginIsEnd)
{
    FlagMap map;
    EXPECT_TRUE(map.Begin() == map.End());
    EXPECT_EQ(map.GetSize(), 0u);
    EXPECT_FALSE(map.Exists(1));
    EXPECT_TRUE(map.Find(1) == map.End());
}

TEST(KivMap, InsertOfPresentKeyReplacesWithoutThrowing)
{
    FlagMap map;
    map.Insert(4, false).Insert(2, false);
    EXPECT_NO_THROW(map.Insert(4, true));
    EXPECT_EQ(map.GetSize(), 2u);
    EXPECT_TRUE(map.Find(4)->Value);
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{2, 4}));
}

TEST(KivMap, IndexingInsertsADefaultValueOnlyWhenMissing)
{
    FlagMap map;
    // Indexing hands out a reference into the stored entry, so the write below is seen by the next
    // lookup of 7.
    bool& added = map[7];
    EXPECT_FALSE(added);
    EXPECT_EQ(map.GetSize(), 1u);
    added = true;
    EXPECT_TRUE(map[7]);
    EXPECT_EQ(map.GetSize(), 1u);
}

TEST(KivMap, RemoveByKeyAndByPosition)
{
    FlagMap map;
    EXPECT_NO_THROW(map.Remove(3));
    for (unsigned int key = 1; key <= 5; ++key) {
        map.Insert(key, key % 2 == 0);
    }
    EXPECT_NO_THROW(map.Remove(9));
    EXPECT_EQ(map.GetSize(), 5u);
    map.Remove(1);
    // Removal by position returns the entry after the removed one: with 2, 3, 4 and 5 left, taking
    // out 3 yields 4.
    FlagMap::Iterator next = map.Remove(map.Find(3));
    ASSERT_TRUE(next != map.End());
    EXPECT_EQ(next->Key, 4u);
    // 5 is the last key, so there is no following entry and the result is End.
    EXPECT_TRUE(map.Remove(map.Find(5)) == map.End());
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{2, 4}));
    map.Clear();
    EXPECT_TRUE(map.Begin() == map.End());
}

TEST(KivMap, NoMemoryForANodeThrowsAndKeepsTheEntries)
{
    FlagMap map;
    map.Insert(1, true);
    {
        // The guard is armed after key 1 is stored, so the failing allocation is the one for key
        // 2.
        KivTestAllocFailure failure(1);
        try {
            map.Insert(2, true);
            ADD_FAILURE() << "no exception";
        } catch (const KivException& e) {
            EXPECT_EQ(e.GetCode(), KIV_E_OUT_OF_MEMORY);
        }
    }
    {
        KivTestAllocFailure failure(1);
        try {
            // The missing key needs a node before anything can be assigned, so the throw comes
            // from the indexing and no entry 3 may remain.
            map[3] = true;
            ADD_FAILURE() << "no exception";
        } catch (const KivException& e) {
            EXPECT_EQ(e.GetCode(), KIV_E_OUT_OF_MEMORY);
        }
    }
    EXPECT_EQ(Keys(map), (std::vector<unsigned int>{1}));
    EXPECT_TRUE(map[1]);
}

// The anti-spam address list: address texts to list flags, in string order.
TEST(KivMap, AddressListKeyedByThrowingStrings)
{
    KivMap<KivStringBase<char>, bool> list;
    list.Insert(KivStringBase<char>("spam@example.org"), true);
    list.Insert(KivStringBase<char>("friend@example.org"), false);
    list[KivStringBase<char>("a-much-longer-address-than-fifteen@example.org")] = true;
    EXPECT_EQ(list.GetSize(), 3u);
    EXPECT_TRUE(list.Exists(KivStringBase<char>("spam@example.org")));
    EXPECT_FALSE(list[KivStringBase<char>("friend@example.org")]);
    std::vector<std::string> order;
    for (auto it = list.Begin(); it != list.End(); ++it) {
        order.push_back(it->Key.GetValue());
    }
    // Insertion went spam, friend, a-much-longer; iteration gives the reverse here because a < f <
    // s.
    EXPECT_EQ(order, (std::vector<std::string>{"a-much-longer-address-than-fifteen@example.org",
                                               "friend@example.org", "spam@example.org"}));
    list.Remove(KivStringBase<char>("spam@example.org"));
    EXPECT_EQ(list.GetSize(), 2u);
}

}  // namespace
