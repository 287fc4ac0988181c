// Mail IDs: they rise by one, skip the IDs still in use, wrap after
// 0xFFFFFFFF to 0, and a released ID is not handed out again at once.
#include "tcpd/KivBasIdAllocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Allocator : public KivBasIdAllocator {
public:
    void Use(unsigned int id) { ASSERT_EQ(usedIds.Insert(id), KIV_OK); }
    void SetLast(unsigned int id) { lastId = id; }
    bool InUse(unsigned int id) const { return usedIds.Exists(id); }
};

struct AllocationCase {
    const char* name;
    unsigned int last;
    std::vector<unsigned int> inUse;
    std::vector<unsigned int> expected;
};

class IdAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(IdAllocation, HandsOutTheNextFreeIds)
{
    const AllocationCase& c = GetParam();
    Allocator allocator;
    ASSERT_EQ(allocator.Initialize(), KIV_OK);
    allocator.SetLast(c.last);
    for (unsigned int id : c.inUse)
        allocator.Use(id);
    for (unsigned int expected : c.expected) {
        unsigned int id = 12345;
        ASSERT_EQ(allocator.Allocate(id), KIV_OK);
        EXPECT_EQ(id, expected);
        EXPECT_TRUE(allocator.InUse(id));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdAllocation,
    ::testing::Values(AllocationCase{"Fresh", 0, {}, {1, 2}}, AllocationCase{"SkipsUsed", 2, {3}, {4, 5}},
                      AllocationCase{"WrapsToZero", 0xFFFFFFFFu, {}, {0, 1}},
                      AllocationCase{"WrapsPastUsed", 0xFFFFFFFEu, {0xFFFFFFFFu, 0, 1}, {2, 3}},
                      AllocationCase{"LastItselfIsSkippedOnlyWhenUsed", 7, {8, 9, 10}, {11}}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

TEST(KivBasIdAllocator, AReleasedIdComesBackOnlyAfterTheCounterWentRound)
{
    Allocator allocator;
    ASSERT_EQ(allocator.Initialize(), KIV_OK);
    unsigned int first = 0;
    unsigned int second = 0;
    ASSERT_EQ(allocator.Allocate(first), KIV_OK);
    allocator.Release(first);
    EXPECT_FALSE(allocator.InUse(first));
    ASSERT_EQ(allocator.Allocate(second), KIV_OK);
    EXPECT_EQ(second, first + 1);
    // Releasing an ID not in use changes nothing.
    allocator.Release(0xABCDu);
    EXPECT_TRUE(allocator.InUse(second));
    // Round the whole range: the released one is free again.
    allocator.SetLast(first - 1);
    unsigned int again = 0;
    ASSERT_EQ(allocator.Allocate(again), KIV_OK);
    EXPECT_EQ(again, first);
}

}  // namespace
