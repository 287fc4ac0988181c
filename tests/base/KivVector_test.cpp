// KivVector: forwards to the vector and throws its failure codes, keeping the
// previous contents, for plain values and for throwing strings.
#include "base/KivVector.h"

#include "base/KivStringBase.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

template <class Op>
int CatchCode(Op&& op)
{
    try {
        op();
    } catch (const KivException& e) {
        return e.GetCode();
    }
    return KIV_OK;
}

TEST(KivVector, ForwardsAndGrows)
{
    KivVector<unsigned int> v;
    EXPECT_EQ(v.GetSize(), 0u);
    for (unsigned i = 0; i < 100; ++i)
        EXPECT_EQ(v.PushBack(i * 3), KIV_OK);
    ASSERT_EQ(v.GetSize(), 100u);
    EXPECT_EQ(v[99], 297u);
    v[0] = 5;
    const auto& cv = v;
    EXPECT_EQ(cv[0], 5u);
    v.Clear();
    EXPECT_EQ(v.GetSize(), 0u);

    KivVector<unsigned long long> big;
    EXPECT_EQ(big.Reserve(10), KIV_OK);
    EXPECT_EQ(big.PushBack(1ULL << 40), KIV_OK);
    EXPECT_EQ(big[0], 1ULL << 40);
}

TEST(KivVector, ReserveWithinCapacityChangesNothing)
{
    KivVector<unsigned int> v;
    ASSERT_EQ(v.PushBack(1), KIV_OK);  // first growth: 65 slots
    KivTestAllocFailure failure(1);
    EXPECT_EQ(CatchCode([&] { v.Reserve(65); }), KIV_OK);
    EXPECT_EQ(CatchCode([&] { v.Reserve(3); }), KIV_OK);
    EXPECT_FALSE(failure.Fired());
    EXPECT_EQ(v.GetSize(), 1u);
}

TEST(KivVector, FailuresThrowAndKeepTheElements)
{
    KivVector<unsigned int> v;
    for (unsigned i = 0; i < 65; ++i)
        ASSERT_EQ(v.PushBack(i), KIV_OK);  // capacity is full now
    {
        KivTestAllocFailure failure(1);
        EXPECT_EQ(CatchCode([&] { v.PushBack(99); }), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    {
        KivTestAllocFailure failure(1);
        EXPECT_EQ(CatchCode([&] { v.Reserve(1000); }), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    ASSERT_EQ(v.GetSize(), 65u);
    for (unsigned i = 0; i < 65; ++i)
        EXPECT_EQ(v[i], i);
    EXPECT_EQ(v.PushBack(65), KIV_OK);
    EXPECT_EQ(v[65], 65u);
}

// A vector of throwing strings: the slot, or the string's own storage, can
// fail; either way the vector keeps exactly its elements.
TEST(KivVector, StringElementsUnderEveryAllocationFailure)
{
    const std::string text(40, 's');  // needs heap storage when copied
    const KivStringBase<char> value(text.c_str());
    const unsigned runs = KivTestForEachAllocationFailure([&](unsigned i) {
        KivVector<KivStringBase<char>> v;
        v.PushBack(KivStringBase<char>("first"));
        KivTestAllocFailure failure(i);
        const int code = CatchCode([&] { v.PushBack(value); });
        if (failure.Fired()) {
            EXPECT_EQ(code, KIV_E_OUT_OF_MEMORY) << i;
            EXPECT_EQ(v.GetSize(), 1u) << i;
        } else {
            EXPECT_EQ(code, KIV_OK);
            EXPECT_EQ(v.GetSize(), 2u);
            EXPECT_STREQ(v[1].GetValue(), text.c_str());
        }
        EXPECT_STREQ(v[0].GetValue(), "first");
        return failure.Fired();
    });
    EXPECT_GE(runs, 1u);
}

}  // namespace
