// Tests of the AVL tree: shapes after insertion and removal, chains of equal
// elements, positions, destruction paths, and a long random run checked after
// every step against std::multimap and the tree's structural invariants.
#include "base/KivBasAvlTree.h"

#include "KivBasAvlTreeCheck.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

// Timer-like element: ordered by its expiration time alone, so timers that expire
// at the same time form chains; `id` tells equal ones apart.
struct TestTimer {
    std::uint64_t expiration = 0;
    unsigned int id = 0;
};

struct TestTimerCompare {
    static int Compare(const TestTimer& a, const TestTimer& b)
    {
        // Three-way result of -1, 0 or 1. Subtracting the 64-bit unsigned values and narrowing to
        // int would lose the sign and could turn a difference of 2^32 into 0, chaining unequal
        // timers.
        return a.expiration < b.expiration ? -1 : (a.expiration == b.expiration ? 0 : 1);
    }
};

typedef KivBasAvlTreeHeapNodeManipulator<TestTimer, true> TimerManipulator;
typedef KivBasTree<TimerManipulator, TestTimerCompare, KivBasAllocator<TestTimer>,
                   KivAvlTreeDefaultErrorHandler<TimerManipulator>>
    TimerTree;
typedef TimerTree::Node TimerNode;
typedef TimerTree::Link TimerLink;

typedef KivBasAvlTreeHeapNodeManipulator<unsigned int, true> UintManipulator;
typedef KivBasTree<UintManipulator, KivBasCompare<unsigned int>, KivBasAllocator<unsigned int>,
                   KivAvlTreeDefaultErrorHandler<UintManipulator>>
    UintTree;
typedef UintTree::Node UintNode;

// Reports broken rules itself through EXPECT, so callers may drop the result; the return value is
// the tree's height, which some tests compare.
int CheckTree(const TimerTree& tree) { return KivBasTestCheckTree(tree); }

std::vector<unsigned int> Ids(const TimerTree& tree)
{
    std::vector<unsigned int> ids;
    for (TimerTree::ConstIterator it = tree.Begin(); it != tree.End(); ++it) {
        ids.push_back(it->id);
    }
    return ids;
}

TimerNode* Insert(TimerTree& tree, std::uint64_t expiration, unsigned int id)
{
    TimerLink inserted;
    EXPECT_EQ(tree.Insert(inserted, TestTimer{expiration, id}), KIV_OK);
    return inserted.node;
}

int Remove(TimerTree& tree, TimerNode* node)
{
    // The position after the removed one is dropped here. After KIV_OK the node is gone and its
    // pointer must not be used.
    TimerTree::Iterator next;
    return tree.RemoveAndDeleteIterator(TimerTree::Iterator(node, &tree), next);
}

TEST(KivBasAvlTree, EmptyTreeHasOnlyItsRootLink)
{
    TimerTree tree;
    EXPECT_EQ(tree.rootLink, &tree.root);
    EXPECT_TRUE(tree.root.IsNull());
    EXPECT_EQ(tree.first, nullptr);
    EXPECT_EQ(tree.last, nullptr);
    EXPECT_EQ(tree.count, 0u);
    EXPECT_TRUE(tree.Begin() == tree.End());
    // Starts as a bogus non-null pointer that is never dereferenced, so the null seen afterwards
    // must have been written by the failed search.
    TimerLink found(reinterpret_cast<TimerNode*>(&tree));
    TestTimer key{1, 0};
    EXPECT_FALSE(tree.Search(*tree.rootLink, TimerLink(), SearchEqual, &key, &found));
    EXPECT_TRUE(found.IsNull());
    EXPECT_FALSE(tree.Search(*tree.rootLink, TimerLink(), SearchSmallest, nullptr, nullptr));
}

// Two levels of insertion: first a hand-made node is linked with the low-level overload, then the
// element overload does the whole job. The final count of 1 also shows that the low-level call
// does not count the node.
TEST(KivBasAvlTree, FirstInsertionBecomesRootFirstAndLastAndGrows)
{
    TimerTree tree;
    TimerNode* node = static_cast<TimerNode*>(::operator new(sizeof(TimerNode)));
    KivBasConstruct(node);
    node->element = TestTimer{7, 1};
    TimerManipulator m(node);
    bool grew = false;
    EXPECT_EQ(tree.Insert(*tree.rootLink, TimerLink(), m, grew), KIV_OK);
    EXPECT_TRUE(grew);
    EXPECT_EQ(tree.root.node, node);
    EXPECT_TRUE(node->parent.IsNull());
    // Unhooks the node by hand before it is released, so that the tree keeps no link to freed
    // memory and the next insertion finds an empty root.
    tree.root = TimerLink();
    TimerTree::ReleaseNode(node);

    TimerNode* only = Insert(tree, 7, 1);
    EXPECT_EQ(tree.root.node, only);
    EXPECT_EQ(tree.first, only);
    EXPECT_EQ(tree.last, only);
    EXPECT_EQ(tree.count, 1u);
}

// Insertion orders that need no, one or two rotations all end in the tree with
// root 2 and children 1 and 3, every balance 0.
TEST(KivBasAvlTree, ThreeElementsEndBalancedWhateverTheOrder)
{
    // In turn: a single left rotation, a single right one, two double rotations, and no rotation
    // at all. For {3, 1, 2}, 2 lands right of 1 under 3, so it rises above 1 first and then above
    // 3.
    const std::vector<std::vector<std::uint64_t>> orders = {{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}, {2, 1, 3}};
    for (const auto& order : orders) {
        TimerTree tree;
        for (std::uint64_t v : order) {
            Insert(tree, v, static_cast<unsigned int>(v));
        }
        ASSERT_FALSE(tree.root.IsNull());
        EXPECT_EQ(tree.root->element.expiration, 2u);
        EXPECT_EQ(tree.root->left->element.expiration, 1u);
        EXPECT_EQ(tree.root->right->element.expiration, 3u);
        EXPECT_EQ(tree.root->balance, 0);
        EXPECT_EQ(tree.root->left->balance, 0);
        EXPECT_EQ(tree.root->right->balance, 0);
        EXPECT_EQ(tree.first->element.expiration, 1u);
        EXPECT_EQ(tree.last->element.expiration, 3u);
        CheckTree(tree);
    }
}

TEST(KivBasAvlTree, AscendingThousandKeepsHeightTen)
{
    TimerTree tree;
    for (unsigned int i = 1; i <= 1000; ++i) {
        Insert(tree, i, i);
    }
    // A tree of height 9 holds at most 2^9 - 1 = 511 elements and one of height 10 holds 1023, so
    // 10 is the minimum for 1000. Without rebalancing, ascending keys would form a list of height
    // 1000.
    EXPECT_EQ(CheckTree(tree), 10);
    EXPECT_EQ(tree.count, 1000u);
    EXPECT_EQ(tree.first->element.id, 1u);
    EXPECT_EQ(tree.last->element.id, 1000u);
}

// Appending in order without searching builds the same tree as inserting:
// same shape, balances, first and last, and later elements stay removable.
TEST(KivBasAvlTree, InsertLargestBuildsTheTreeInsertBuilds)
{
    TimerTree searched;
    TimerTree appended;
    for (unsigned int i = 1; i <= 1000; ++i) {
        Insert(searched, i, i);
        TimerLink inserted;
        ASSERT_EQ(appended.InsertLargest(inserted, TestTimer{i, i}), KIV_OK);
        ASSERT_EQ(appended.last, inserted.node);
    }
    EXPECT_EQ(CheckTree(appended), 10);
    EXPECT_EQ(appended.count, 1000u);
    EXPECT_EQ(appended.first->element.id, 1u);
    EXPECT_EQ(Ids(appended), Ids(searched));
    // Each node's parent and balance, in order: the shape of the tree.
    auto shape = [](const TimerTree& tree) {
        std::vector<std::pair<unsigned int, short>> nodes;
        for (TimerTree::ConstIterator it = tree.Begin(); it != tree.End(); ++it) {
            // Ids start at 1, so 0 can stand for the root's missing parent.
            nodes.emplace_back(it.node->parent.IsNull() ? 0u : it.node->parent->element.id, it.node->balance);
        }
        return nodes;
    };
    EXPECT_EQ(shape(appended), shape(searched));
    EXPECT_EQ(Remove(appended, appended.last), KIV_OK);
    EXPECT_EQ(appended.last->element.id, 999u);
    CheckTree(appended);
}

TEST(KivBasAvlTree, SearchReportsTheInsertionPlaceOfAMissingKey)
{
    TimerTree tree;
    for (std::uint64_t v : {10u, 20u, 30u}) {
        Insert(tree, v, static_cast<unsigned int>(v));
    }
    TimerLink found;
    TestTimer key{25, 0};
    EXPECT_FALSE(tree.Search(*tree.rootLink, TimerLink(), SearchEqual, &key, &found));
    ASSERT_FALSE(found.IsNull());
    // 25 goes right of 20 to 30 and would go left there, where no child is. The failed search
    // hands back 30, the node that would become the parent.
    EXPECT_EQ(found->element.expiration, 30u);
    key.expiration = 20;
    EXPECT_TRUE(tree.Search(*tree.rootLink, TimerLink(), SearchExactNode, &key, &found));
    EXPECT_EQ(found.node, tree.root.node);
    EXPECT_TRUE(tree.Search(*tree.rootLink, TimerLink(), SearchLargest, nullptr, &found));
    EXPECT_EQ(found->element.expiration, 30u);
    EXPECT_TRUE(tree.Search(*tree.rootLink, TimerLink(), SearchSmallest, nullptr, nullptr));
}

TEST(KivBasAvlTree, EqualElementsChainNewestFirstWithoutChangingTheShape)
{
    TimerTree tree;
    Insert(tree, 1, 1);
    TimerNode* two = Insert(tree, 2, 2);
    TimerNode* twoA = Insert(tree, 2, 21);
    TimerNode* twoB = Insert(tree, 2, 22);
    Insert(tree, 3, 3);
    CheckTree(tree);
    // A newer equal goes directly behind the head: 2, then 2-21, then 2-22-21. Each chain member's
    // parent is the member before it, not the tree node above.
    EXPECT_EQ(two->nextEqual.node, twoB);
    EXPECT_EQ(twoB->parent.node, two);
    EXPECT_EQ(twoB->nextEqual.node, twoA);
    EXPECT_EQ(twoA->parent.node, twoB);
    EXPECT_EQ(Ids(tree), (std::vector<unsigned int>{1, 2, 22, 21, 3}));

    // Removing a chain head must not rebalance: the next member takes its place in the tree with
    // its children and balance. Read before the call, because the head is freed by it.
    const short rootBalance = tree.root->balance;
    ASSERT_EQ(Remove(tree, two), KIV_OK);
    CheckTree(tree);
    EXPECT_EQ(tree.root.node, twoB);
    EXPECT_EQ(tree.root->balance, rootBalance);
    EXPECT_EQ(twoB->nextEqual.node, twoA);
    EXPECT_EQ(Ids(tree), (std::vector<unsigned int>{1, 22, 21, 3}));

    ASSERT_EQ(Remove(tree, twoA), KIV_OK);
    CheckTree(tree);
    EXPECT_TRUE(twoB->nextEqual.IsNull());
    EXPECT_EQ(Ids(tree), (std::vector<unsigned int>{1, 22, 3}));
}

TEST(KivBasAvlTree, EqualToTheLastTreeNodeMovesLastToItsChainEnd)
{
    TimerTree tree;
    Insert(tree, 1, 1);
    TimerNode* five = Insert(tree, 5, 5);
    EXPECT_EQ(tree.last, five);
    TimerNode* fiveA = Insert(tree, 5, 51);
    EXPECT_EQ(tree.last, fiveA);
    // 52 slips in between 5 and 51, so the chain's end, and with it last, stays 51.
    Insert(tree, 5, 52);
    EXPECT_EQ(tree.last, fiveA);
    TimerNode* nine = Insert(tree, 9, 9);
    EXPECT_EQ(tree.last, nine);
    TimerNode* zero = Insert(tree, 0, 0);
    EXPECT_EQ(tree.first, zero);
    Insert(tree, 0, 100);
    EXPECT_EQ(tree.first, zero);
    CheckTree(tree);
}

TEST(KivBasAvlTree, AllEqualRemovingTheChainEndMovesLastBack)
{
    TimerTree tree;
    TimerNode* head = Insert(tree, 4, 1);
    TimerNode* b = Insert(tree, 4, 2);
    TimerNode* c = Insert(tree, 4, 3);
    // b was the second inserted but sits at the end, since the third went in directly behind the
    // head. Its removal moves last back to c, its parent in the chain.
    EXPECT_EQ(Ids(tree), (std::vector<unsigned int>{1, 3, 2}));
    EXPECT_EQ(tree.last, b);
    TimerTree::Iterator next;
    ASSERT_EQ(tree.RemoveAndDeleteIterator(TimerTree::Iterator(b, &tree), next), KIV_OK);
    EXPECT_TRUE(next == tree.End());
    EXPECT_EQ(tree.last, c);
    EXPECT_EQ(tree.first, head);
    CheckTree(tree);
}

TEST(KivBasAvlTree, RemovingTheOnlyElementEmptiesTheTree)
{
    TimerTree tree;
    TimerNode* only = Insert(tree, 3, 3);
    // Preset to the node about to be removed, so reaching End() proves that the call wrote it.
    TimerTree::Iterator next(only, &tree);
    ASSERT_EQ(tree.RemoveAndDeleteIterator(TimerTree::Iterator(only, &tree), next), KIV_OK);
    EXPECT_TRUE(next == tree.End());
    EXPECT_TRUE(tree.root.IsNull());
    EXPECT_EQ(tree.first, nullptr);
    EXPECT_EQ(tree.last, nullptr);
    EXPECT_EQ(tree.count, 0u);
    Insert(tree, 8, 8);
    CheckTree(tree);
}

TEST(KivBasAvlTree, RemovingTheRootOfOneToSevenPromotesItsSuccessor)
{
    TimerTree tree;
    std::vector<TimerNode*> nodes(8);
    for (unsigned int i = 1; i <= 7; ++i) {
        nodes[i] = Insert(tree, i, i);
    }
    // Ascending insertion of 1 to 7 gives the perfect tree with 4 on top of 2 and 6. The successor
    // 5 is the left child of 6, so it is cut out there and 6 keeps only 7.
    ASSERT_EQ(tree.root.node, nodes[4]);
    ASSERT_EQ(Remove(tree, nodes[4]), KIV_OK);
    CheckTree(tree);
    EXPECT_EQ(tree.root.node, nodes[5]);
    EXPECT_EQ(tree.root->left.node, nodes[2]);
    EXPECT_EQ(tree.root->right.node, nodes[6]);
    EXPECT_EQ(nodes[6]->right.node, nodes[7]);
    EXPECT_TRUE(nodes[6]->left.IsNull());
}

TEST(KivBasAvlTree, RemovingANodeWhoseRightChildHasNoLeftChild)
{
    TimerTree tree;
    std::vector<TimerNode*> nodes(6);
    for (unsigned int i : {2u, 1u, 4u, 3u, 5u}) {
        nodes[i] = Insert(tree, i, i);
    }
    // Leaves 4 with 5 as its only child, so on removing 4 the successor is the right child itself
    // and moves up directly.
    Remove(tree, nodes[3]);
    ASSERT_EQ(tree.root->right.node, nodes[4]);
    ASSERT_TRUE(nodes[4]->left.IsNull());
    ASSERT_EQ(Remove(tree, nodes[4]), KIV_OK);
    EXPECT_EQ(tree.root->right.node, nodes[5]);
    CheckTree(tree);
}

TEST(KivBasAvlTree, RemovingALeafRotatesWhenItUnbalances)
{
    TimerTree tree;
    std::vector<TimerNode*> nodes(5);
    for (unsigned int i : {2u, 1u, 3u, 4u}) {
        nodes[i] = Insert(tree, i, i);
    }
    // Left height 1, right height 2. Removing 1 makes the difference 2, and one left rotation puts
    // 3 above 2 and 4.
    EXPECT_EQ(tree.root->balance, 1);
    ASSERT_EQ(Remove(tree, nodes[1]), KIV_OK);
    EXPECT_EQ(tree.root.node, nodes[3]);
    EXPECT_EQ(CheckTree(tree), 2);
}

TEST(KivBasAvlTree, NextPositionStaysValidAcrossTheRemoval)
{
    TimerTree tree;
    std::vector<TimerNode*> nodes(16);
    for (unsigned int i = 1; i <= 15; ++i) {
        nodes[i] = Insert(tree, i, i);
    }
    // 7's successor 8 is the root, in another subtree.
    TimerTree::Iterator next;
    ASSERT_EQ(tree.RemoveAndDeleteIterator(TimerTree::Iterator(nodes[7], &tree), next), KIV_OK);
    ASSERT_EQ(next.node, nodes[8]);
    // One iterator serves as input and output, so the call must have finished reading the position
    // before it writes the next.
    ASSERT_EQ(tree.RemoveAndDeleteIterator(next, next), KIV_OK);
    // Node addresses are compared, not values: 9 takes the root's place by relinking, not by
    // copying its element, so a held position keeps pointing at its element.
    EXPECT_EQ(next.node, nodes[9]);
    CheckTree(tree);
}

// Removal during a walk: each expired timer goes through the removing iterator
// and the walk continues from the position it hands back.
TEST(KivBasAvlTree, WalkRemovingEveryOtherElementWithChains)
{
    TimerTree tree;
    unsigned int id = 0;
    // Ids run from 0 in insertion order, so the walk sees 4, 8, 1, 6, 0, 5, 2, 3, 7. Dropping
    // every other one starting with 4 keeps 8, 6, 5 and 3, and three of the removed nodes are
    // chain heads.
    for (std::uint64_t v : {5u, 3u, 5u, 8u, 1u, 5u, 3u, 9u, 1u}) {
        Insert(tree, v, id++);
    }
    std::vector<unsigned int> kept;
    bool drop = true;
    // No increment in the loop header: removal already moves to the next position and a further
    // step would skip an element.
    for (TimerTree::Iterator it = tree.Begin(); it != tree.End();) {
        if (drop) {
            ASSERT_EQ(tree.RemoveAndDeleteIterator(it, it), KIV_OK);
            CheckTree(tree);
        } else {
            kept.push_back(it->id);
            ++it;
        }
        drop = !drop;
    }
    EXPECT_EQ(Ids(tree), kept);
    EXPECT_EQ(tree.count, 4u);
}

TEST(KivBasAvlTree, ConsistencyChecks)
{
    TimerTree tree;
    TimerNode* a = Insert(tree, 1, 1);
    TimerManipulator m(a);
    for (short b : {-1, 0, 1}) {
        a->balance = b;
        EXPECT_EQ(tree.CheckBalance(m), KIV_OK);
    }
    for (short b : {-2, 2}) {
        a->balance = b;
        EXPECT_EQ(tree.CheckBalance(m), KIV_E_INVALID_DATA);
    }
    // Within the permitted range but wrong for a node without children, whose two subtree heights
    // are both 0.
    for (short b : {-1, 1}) {
        a->balance = b;
        EXPECT_EQ(tree.CheckExactBalance(m), KIV_E_INVALID_DATA);
    }
    a->balance = 0;
    EXPECT_EQ(tree.CheckExactBalance(m), KIV_OK);
    EXPECT_EQ(tree.CheckParentPointer(m, TimerLink()), KIV_OK);
    EXPECT_EQ(tree.CheckParentPointer(m, TimerLink(a)), KIV_E_INVALID_DATA);
}

// A damaged parent link stops insertion and removal with KIV_E_INVALID_DATA and leaves
// the tree (and `count`) as it was.
TEST(KivBasAvlTree, DamagedTreeIsRefused)
{
    TimerTree tree;
    TimerNode* one = Insert(tree, 1, 1);
    TimerNode* two = Insert(tree, 2, 2);
    TimerNode* three = Insert(tree, 3, 3);
    // The true parent of 1 is the root 2. Inserting 0 descends through 1, so both the insertion
    // and the removal below meet the damaged link.
    one->parent = three;
    TimerLink inserted;
    EXPECT_EQ(tree.Insert(inserted, TestTimer{0, 0}), KIV_E_INVALID_DATA);
    EXPECT_EQ(tree.count, 3u);
    EXPECT_EQ(Remove(tree, one), KIV_E_INVALID_DATA);
    EXPECT_EQ(tree.count, 3u);
    EXPECT_EQ(tree.root->left.node, one);
    one->parent = two;
    three->balance = 2;
    EXPECT_EQ(Remove(tree, three), KIV_E_INVALID_DATA);
    three->balance = 0;
    CheckTree(tree);
}

// Appending walks the right spine without comparing; a damaged node on it
// refuses the append before anything is linked or counted.
TEST(KivBasAvlTree, DamagedRightSpineRefusesInsertLargest)
{
    TimerTree tree;
    Insert(tree, 1, 1);
    TimerNode* two = Insert(tree, 2, 2);
    TimerNode* three = Insert(tree, 3, 3);
    TimerLink inserted;
    // 3 is the end of the spine 2, 3. A null parent is legal for the root alone, so the walk
    // detects it here.
    three->parent = TimerLink();
    EXPECT_EQ(tree.InsertLargest(inserted, TestTimer{4, 4}), KIV_E_INVALID_DATA);
    three->parent = two;
    three->balance = -2;
    EXPECT_EQ(tree.InsertLargest(inserted, TestTimer{4, 4}), KIV_E_INVALID_DATA);
    three->balance = 0;
    EXPECT_EQ(tree.count, 3u);
    EXPECT_EQ(tree.last, three);
    EXPECT_TRUE(three->right.IsNull());
    EXPECT_EQ(CheckTree(tree), 2);
}

TEST(KivBasAvlTree, NodeAllocationFailureLeavesTheTree)
{
    TimerTree tree;
    for (unsigned int i = 1; i <= 6; ++i) {
        Insert(tree, i, i);
    }
    const std::vector<unsigned int> before = Ids(tree);
    TimerNode* const root = tree.root.node;
    TimerNode* const first = tree.first;
    TimerNode* const last = tree.last;
    // 0 would become a new smallest node, 3 a chain member and 9 a new largest, so the failure is
    // tried on each kind of place.
    for (std::uint64_t key : {0u, 3u, 9u}) {
        KivTestAllocFailure failure(1);
        TimerLink inserted;
        EXPECT_EQ(tree.Insert(inserted, TestTimer{key, 99}), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
        EXPECT_TRUE(inserted.IsNull());
    }
    EXPECT_EQ(tree.count, 6u);
    EXPECT_EQ(tree.root.node, root);
    EXPECT_EQ(tree.first, first);
    EXPECT_EQ(tree.last, last);
    EXPECT_EQ(Ids(tree), before);
    CheckTree(tree);
}

// Walking a chain to the node to remove takes a holder from the heap for every
// step; when one cannot be had the removal fails and the tree stays as it was.
TEST(KivBasAvlTree, ChainStepWithoutMemoryLeavesTheTree)
{
    const unsigned int runs = KivTestForEachAllocationFailure([](unsigned int i) {
        TimerTree tree;
        Insert(tree, 1, 1);
        Insert(tree, 2, 2);
        // Ends up last in the chain 2, 24, 23, 22, 21, 20, which gives the walk to it the most
        // steps. With 1 the tree holds seven nodes.
        TimerNode* oldest = Insert(tree, 2, 20);
        for (unsigned int id = 21; id < 25; ++id) {
            Insert(tree, 2, id);
        }
        const std::vector<unsigned int> before = Ids(tree);
        // Armed after the tree and the id list are built, so that the count i starts with the
        // removal's own allocations.
        KivTestAllocFailure failure(i);
        const int r = Remove(tree, oldest);
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_EQ(Ids(tree), before);
            EXPECT_EQ(tree.count, 7u);
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(tree.count, 6u);
        }
        CheckTree(tree);
        // True as long as allocation i was reached; once i exceeds what the removal needs, the run
        // succeeds and this is false.
        return failure.Fired();
    });
    EXPECT_GE(runs, 1u);
}

class RecordingHandler : public KivBasAvlTreeDestroyHandler<TimerManipulator> {
public:
    void DestroyStarted() override { ++started; }
    void DestroyFinished() override { ++finished; }
    void DestroyNode(TimerManipulator& node, unsigned short path) override
    {
        // Ownership passes to the handler with the node already detached, so releasing it cannot
        // affect nodes still to be visited.
        EXPECT_TRUE(node.Parent().IsNull());
        EXPECT_TRUE(node.Left().IsNull());
        EXPECT_TRUE(node.Right().IsNull());
        EXPECT_TRUE(node.NextEqual().IsNull());
        visits.push_back({node.Element().id, path});
        TimerTree::ReleaseNode(node.GetNode());
    }
    int started = 0;
    int finished = 0;
    std::vector<std::pair<unsigned int, unsigned short>> visits;
};

TEST(KivBasAvlTree, DestroyTreeHandsOutPathBits)
{
    TimerTree tree;
    Insert(tree, 2, 2);
    Insert(tree, 1, 1);
    Insert(tree, 3, 3);
    Insert(tree, 3, 31);
    Insert(tree, 3, 32);
    RecordingHandler handler;
    // The test makes this call and the finishing one itself; with one call each expected,
    // DestroyTree adds none of its own.
    handler.DestroyStarted();
    tree.DestroyTree(tree.root, handler, 0, 0);
    handler.DestroyFinished();
    // Bit 9 belongs to the root, bit 8 to the level below. A node sets its level's bit; a right
    // child also keeps its parent's path, while a left child drops the parent's bit: 1 gets 0x100,
    // 3 gets 0x200 + 0x100 = 0x300. Chain members share their head's path.
    const std::vector<std::pair<unsigned int, unsigned short>> expected = {
        {1, 0x100}, {2, 0x200}, {3, 0x300}, {32, 0x300}, {31, 0x300}};
    EXPECT_EQ(handler.visits, expected);
    EXPECT_EQ(handler.started, 1);
    EXPECT_EQ(handler.finished, 1);
    EXPECT_TRUE(tree.root.IsNull());
    EXPECT_EQ(tree.first, nullptr);
    EXPECT_EQ(tree.last, nullptr);
    EXPECT_EQ(tree.count, 0u);
    Insert(tree, 4, 4);
    CheckTree(tree);
}

TEST(KivBasAvlTree, DestroyTreeStopsAddingBitsBelowLevelNine)
{
    TimerTree tree;
    // 4095 = 2^12 - 1 ascending keys fill twelve levels completely. Ten path bits cover levels 0
    // to 9, so levels 10 and 11 add none.
    for (unsigned int i = 1; i <= 4095; ++i) {
        Insert(tree, i, i);
    }
    ASSERT_EQ(CheckTree(tree), 12);
    RecordingHandler handler;
    tree.DestroyTree(tree.root, handler, 0, 0);
    ASSERT_EQ(handler.visits.size(), 4095u);
    // A perfect tree of height 12: the leftmost leaf (depth 11) has no bit, the
    // leftmost node of level 9 only its own bit 0, the rightmost leaf all ten.
    EXPECT_EQ(handler.visits[0].second, 0x000);
    EXPECT_EQ(handler.visits[3].second, 0x001);
    EXPECT_EQ(handler.visits[2047].second, 0x200);  // the root, 2048
    EXPECT_EQ(handler.visits[4094].second, 0x3FF);
}

TEST(KivBasAvlTree, ClearerFreesEveryNodeAndTheTreeIsReusable)
{
    UintTree tree;
    for (unsigned int i = 0; i < 100; ++i) {
        UintTree::Link inserted;
        // Ten distinct values with ten elements each, so Clear has chains to release besides the
        // tree nodes.
        ASSERT_EQ(tree.Insert(inserted, i % 10), KIV_OK);
    }
    EXPECT_EQ(tree.count, 100u);
    tree.Clear();
    EXPECT_EQ(tree.count, 0u);
    EXPECT_TRUE(tree.root.IsNull());
    UintTree::Link inserted;
    ASSERT_EQ(tree.Insert(inserted, 5u), KIV_OK);
    EXPECT_EQ(tree.first, inserted.node);
}

TEST(KivBasAvlTree, SwapExchangesContentsAndKeepsOwnRootLinks)
{
    TimerTree a;
    TimerTree b;
    Insert(a, 1, 1);
    Insert(a, 2, 2);
    Insert(b, 9, 9);
    a.Swap(b);
    // rootLink points into its own tree object, so it must stay out of the exchange; swapped, each
    // tree would work on the other's root.
    EXPECT_EQ(a.rootLink, &a.root);
    EXPECT_EQ(b.rootLink, &b.root);
    EXPECT_EQ(Ids(a), (std::vector<unsigned int>{9}));
    EXPECT_EQ(Ids(b), (std::vector<unsigned int>{1, 2}));
    CheckTree(a);
    CheckTree(b);
}

// Long random run: inserts (many equal keys), removals of random positions, walks
// and searches, checked after every step against std::multimap. Equal keys keep
// the tree's order: the first one, then the others from the newest to the oldest,
// which a multimap reproduces by inserting a new equal right after the group's head.
TEST(KivBasAvlTree, RandomRunMatchesMultimapOracle)
{
    // The fixed seed gives the same sequence on each run, so a reported step number can be
    // reproduced.
    std::mt19937 random(20261217u);
    TimerTree tree;
    std::multimap<std::uint64_t, unsigned int> oracle;
    std::map<unsigned int, TimerNode*> nodeOf;
    unsigned int nextId = 0;
    const int kSteps = 30000;
    for (int step = 0; step < kSteps; ++step) {
        const unsigned int action = random() % 100;
        // Grow in the first half, shrink in the second, so both deep trees with
        // long chains and removals down to an empty tree are covered.
        const unsigned int insertShare = step < kSteps / 2 ? 60 : 25;
        const std::uint64_t key = random() % 200;
        // An empty oracle forces an insertion, which also keeps the modulo by its size below from
        // dividing by zero. Otherwise actions up to 94 remove and the remaining five in a hundred
        // search.
        if (action < insertShare || oracle.empty()) {
            const unsigned int id = nextId++;
            TimerNode* node = Insert(tree, key, id);
            nodeOf[id] = node;
            auto head = oracle.lower_bound(key);
            if (head != oracle.end() && head->first == key) {
                // A multimap places an equal key as close as possible before the hint. With a
                // group a, b this gives a, new, b, as the tree does.
                oracle.insert(std::next(head), {key, id});
            } else {
                oracle.insert({key, id});
            }
        } else if (action < 95) {
            auto victim = oracle.begin();
            std::advance(victim, random() % oracle.size());
            auto after = std::next(victim);
            TimerTree::Iterator next;
            ASSERT_EQ(tree.RemoveAndDeleteIterator(TimerTree::Iterator(nodeOf[victim->second], &tree), next),
                      KIV_OK);
            if (after == oracle.end()) {
                ASSERT_TRUE(next == tree.End());
            } else {
                ASSERT_EQ(next->id, after->second);
            }
            nodeOf.erase(victim->second);
            oracle.erase(victim);
        } else {
            TestTimer probe{key, 0};
            TimerLink found;
            const bool present = tree.Search(*tree.rootLink, TimerLink(), SearchEqual, &probe, &found);
            auto head = oracle.lower_bound(key);
            const bool expected = head != oracle.end() && head->first == key;
            ASSERT_EQ(present, expected);
            if (present) {
                // Of several equal elements the search has to find the group's head, which
                // lower_bound also returns.
                ASSERT_EQ(found->element.id, head->second);
            }
        }
        ASSERT_EQ(tree.count, oracle.size());
        CheckTree(tree);
        // CheckTree reports without stopping; without this test one broken step would repeat its
        // failures through the remaining steps.
        if (::testing::Test::HasFailure()) {
            FAIL() << "at step " << step;
        }
        std::vector<unsigned int> expectedIds;
        for (const auto& entry : oracle) {
            expectedIds.push_back(entry.second);
        }
        ASSERT_EQ(Ids(tree), expectedIds) << "at step " << step;
    }
}

}  // namespace
