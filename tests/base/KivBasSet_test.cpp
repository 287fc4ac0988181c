// Tests of the ordered set: one element per equivalence class, pointer elements by
// address, range assignment all or nothing, and a random run against std::set.
#include "base/KivBasSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "KivBasAvlTreeCheck.h"
#include "base/KivBasStringBase.h"
#include "support/KivTestAllocFailure.h"

namespace {

typedef KivBasSet<unsigned int> UintSet;

// Walks from Begin to End and keeps the order met, so comparing with a sorted list checks the
// set's ordering as well as its contents.
std::vector<unsigned int> Elements(const UintSet& set)
{
    std::vector<unsigned int> elements;
    for (UintSet::ConstIterator it = set.Begin(); it != set.End(); ++it) {
        elements.push_back(*it);
    }
    return elements;
}

TEST(KivBasSet, InsertOfPresentElementChangesNothing)
{
    UintSet set;
    EXPECT_FALSE(set.Exists(3));
    EXPECT_TRUE(set.IsEmpty());
    ASSERT_EQ(set.Insert(3), KIV_OK);
    ASSERT_EQ(set.Insert(1), KIV_OK);
    // A second insert also returns KIV_OK, so the result does not tell a caller whether the
    // element was new; Exists or the size does.
    EXPECT_EQ(set.Insert(3), KIV_OK);
    EXPECT_EQ(set.GetSize(), 2u);
    EXPECT_EQ(Elements(set), (std::vector<unsigned int>{1, 3}));
    EXPECT_TRUE(set.Exists(3));
    KivBasTestCheckTree(set.Tree);
}

TEST(KivBasSet, RemoveAbsentAndOnlyElement)
{
    UintSet set;
    // Removing something absent is a success, on an empty set too, so callers need not look it up
    // first.
    EXPECT_EQ(set.Remove(9), KIV_OK);
    ASSERT_EQ(set.Insert(9), KIV_OK);
    EXPECT_EQ(set.Remove(8), KIV_OK);
    EXPECT_EQ(set.GetSize(), 1u);
    EXPECT_EQ(set.Remove(9), KIV_OK);
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_TRUE(set.Begin() == set.End());
}

TEST(KivBasSet, PointerElementsAreKeptByAddressAndNotOwned)
{
    // All three objects hold 0, so comparing by value would make them one element. Two remain
    // after the three inserts, and the lower address comes first.
    int objects[3] = {0, 0, 0};
    KivBasSet<int*> set;
    ASSERT_EQ(set.Insert(&objects[2]), KIV_OK);
    ASSERT_EQ(set.Insert(&objects[0]), KIV_OK);
    ASSERT_EQ(set.Insert(&objects[2]), KIV_OK);
    EXPECT_EQ(set.GetSize(), 2u);
    EXPECT_EQ(*set.Begin(), &objects[0]);
    // The pointers lead to a local array, so a set that deleted its elements here would break the
    // program. Afterwards the set takes new elements as usual.
    set.Clear();
    EXPECT_EQ(set.GetSize(), 0u);
    ASSERT_EQ(set.Insert(&objects[1]), KIV_OK);
    EXPECT_TRUE(set.Exists(&objects[1]));
}

TEST(KivBasSet, AssignFromSetAndRange)
{
    UintSet source;
    for (unsigned int v = 10; v > 0; --v) {
        ASSERT_EQ(source.Insert(v), KIV_OK);
    }
    UintSet target;
    // Must disappear: Assign replaces the old contents and does not merge into them.
    ASSERT_EQ(target.Insert(100), KIV_OK);
    ASSERT_EQ(target.Assign(source), KIV_OK);
    EXPECT_EQ(Elements(target), Elements(source));

    UintSet::ConstIterator from = source.Begin();
    UintSet::ConstIterator to = source.Begin();
    // Four steps from element 1 lead to 5. The end of the range is excluded, so 1 to 4 are copied.
    for (int i = 0; i < 4; ++i) {
        ++to;
    }
    ASSERT_EQ(target.Assign(from, to), KIV_OK);
    EXPECT_EQ(Elements(target), (std::vector<unsigned int>{1, 2, 3, 4}));

    UintSet empty;
    ASSERT_EQ(target.Assign(empty), KIV_OK);
    EXPECT_TRUE(target.IsEmpty());
}

TEST(KivBasSet, SwapExchangesContents)
{
    UintSet a;
    UintSet b;
    // Only one side is filled, so the swap also covers an empty tree, and both trees are checked
    // for consistency afterwards.
    ASSERT_EQ(a.Insert(1), KIV_OK);
    a.Swap(b);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(Elements(b), (std::vector<unsigned int>{1}));
    KivBasTestCheckTree(a.Tree);
    KivBasTestCheckTree(b.Tree);
}

// Every allocation of inserting a long string element in turn fails: the set
// keeps exactly its previous elements.
TEST(KivBasSet, StringElementWithoutMemoryLeavesTheSet)
{
    KivBasStringBase<char> element;
    ASSERT_EQ(element.Assign("a-name-longer-than-the-inline-buffer"), KIV_OK);
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        // Built anew for each run, because a run without a failure leaves the element inserted.
        KivBasSet<KivBasStringBase<char>> set;
        KivBasStringBase<char> other;
        EXPECT_EQ(other.Assign("short"), KIV_OK);
        EXPECT_EQ(set.Insert(other), KIV_OK);
        int r;
        bool fired;
        {
            // Armed for the insert alone: the block ends before the checks, so what they allocate
            // is not affected.
            KivTestAllocFailure failure(i);
            r = set.Insert(element);
            fired = failure.Fired();
        }
        EXPECT_EQ(r, fired ? KIV_E_OUT_OF_MEMORY : KIV_OK);
        EXPECT_EQ(set.GetSize(), fired ? 1u : 2u);
        EXPECT_EQ(set.Exists(element), !fired);
        KivBasTestCheckTree(set.Tree);
        return fired;
    });
    EXPECT_EQ(runs, 2u);  // the node, then the element's heap storage
}

// Does the same random operations on the set and on std::set and compares size, tree and elements
// after each step. The fixed seed gives the same run every time, so a reported step can be reached
// again.
TEST(KivBasSet, RandomRunMatchesSetOracle)
{
    std::mt19937 random(7u);
    UintSet set;
    std::set<unsigned int> oracle;
    const int kSteps = 20000;
    for (int step = 0; step < kSteps; ++step) {
        const unsigned int action = random() % 100;
        // Just 800 values over 20000 steps, so inserts of present elements and removals of absent
        // ones come up often.
        const unsigned int element = random() % 800;
        // The first half inserts in 60 and removes in 30 of 100 steps, so the set grows; the
        // second inserts in 35 and removes in 55, so it shrinks again. The last 10 are lookups.
        const unsigned int insertShare = step < kSteps / 2 ? 60 : 35;
        if (action < insertShare) {
            ASSERT_EQ(set.Insert(element), KIV_OK);
            oracle.insert(element);
        } else if (action < 90) {
            ASSERT_EQ(set.Remove(element), KIV_OK);
            oracle.erase(element);
        } else {
            ASSERT_EQ(set.Exists(element), oracle.count(element) != 0);
        }
        ASSERT_EQ(set.GetSize(), oracle.size());
        KivBasTestCheckTree(set.Tree);
        // A failure recorded inside the tree check does not end this loop by itself, so it is
        // ended here, with the step number.
        if (::testing::Test::HasFailure()) {
            FAIL() << "at step " << step;
        }
        ASSERT_EQ(Elements(set), std::vector<unsigned int>(oracle.begin(), oracle.end())) << "at step " << step;
    }
}

}  // namespace
