// Lists: link structure after every operation (checked against std::list), lists of
// raw pointers and of smart pointers as the server framework and the store client
// keep them, and failed appends that must leave the list untouched.
#include "base/KivBasList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <new>
#include <random>
#include <vector>

#include "base/KivBasSmartPointer.h"
#include "support/KivTestAllocFailure.h"

namespace {

using IntList = KivBasList<int>;
using Links = detail::KivBasListLinks;

// Walks the list both ways and checks every link, the count and the contents.
template <class List>
void ExpectListIs(List& list, const std::list<int>& expected)
{
    // A fatal assertion leaves only this helper, not the test that called it. A caller that must
    // stop has to ask HasFatalFailure, as the random test does.
    ASSERT_EQ(list.GetCount(), expected.size());
    EXPECT_EQ(list.IsEmpty(), expected.empty());
    std::vector<int> forward;
    for (auto it = list.Begin(); it != list.End(); ++it) {
        forward.push_back(*it);
        // Bounds the walk, so that links damaged into a ring fail the test instead of hanging it.
        ASSERT_LE(forward.size(), expected.size()) << "forward walk does not end";
    }
    EXPECT_EQ(forward, std::vector<int>(expected.begin(), expected.end()));

    // The end marker is a bare link node whose next points to itself. In an empty list its prev
    // does so too, and Begin equals End.
    Links* endMarker = list.End().GetNode();
    EXPECT_EQ(endMarker->next, endMarker);
    if (expected.empty()) {
        EXPECT_EQ(list.Begin(), list.End());
        EXPECT_EQ(endMarker->prev, endMarker);
        return;
    }
    Links* first = list.Begin().GetNode();
    EXPECT_EQ(first->prev, first) << "the first node's prev points to itself";
    std::vector<int> backward;
    // The backward walk starts at the marker's prev, which is the last element, and is limited by
    // count because no null or marker ends it at the front. The cast to ListNode is valid for
    // element nodes only, as the marker carries no value.
    Links* node = endMarker->prev;
    for (size_t i = 0; i < expected.size(); ++i) {
        backward.push_back(static_cast<typename List::ListNode*>(node)->value);
        EXPECT_EQ(node->next->prev, node);
        node = node->prev;
    }
    // The last step follows the first node's prev, which points to itself. For {1, 2} the node
    // goes from 2 to 1 and then stays at 1.
    EXPECT_EQ(node, first);
    EXPECT_EQ(backward, std::vector<int>(expected.rbegin(), expected.rend()));
}

TEST(KivBasList, NewListIsEmpty)
{
    IntList list;
    ExpectListIs(list, {});
    // Find and Clear must both cope with a list that has never held a node.
    EXPECT_EQ(list.Find(3), list.End());
    list.Clear();
    ExpectListIs(list, {});
}

TEST(KivBasList, PushThenPopRestoresTheEmptyState)
{
    IntList list;
    // Removing the only element has to reset the marker's links, whichever end it is taken from.
    // The second push shows that the emptied list can be used again.
    ASSERT_EQ(list.PushBack(1), KIV_OK);
    EXPECT_EQ(list.Front(), 1);
    EXPECT_EQ(list.PopFront(), KIV_OK);
    ExpectListIs(list, {});
    ASSERT_EQ(list.PushBack(2), KIV_OK);
    EXPECT_EQ(list.PopBack(), KIV_OK);
    ExpectListIs(list, {});
}

TEST(KivBasList, PopBackOfTwoLeavesTheFirstLinkedToTheEnd)
{
    IntList list;
    ASSERT_EQ(list.PushBack(1), KIV_OK);
    ASSERT_EQ(list.PushBack(2), KIV_OK);
    EXPECT_EQ(list.PopBack(), KIV_OK);
    ExpectListIs(list, {1});
    EXPECT_EQ(list.Begin().GetNode()->next, list.End().GetNode());
}

TEST(KivBasList, IteratorStepsAtTheEnds)
{
    IntList list;
    for (int v : {1, 2, 3}) {
        ASSERT_EQ(list.PushBack(v), KIV_OK);
    }
    auto end = list.End();
    EXPECT_EQ(++end, list.End()) << "advancing from the end stays there";
    auto last = list.End();
    --last;
    EXPECT_EQ(*last, 3);
    // Stepping back at the front does not reach End, so a backward loop cannot use End as its stop
    // and has to compare with Begin before stepping.
    auto first = list.Begin();
    --first;
    EXPECT_EQ(first, list.Begin()) << "stepping back from the first stays there";
    EXPECT_EQ(*first, 1);
}

TEST(KivBasList, RemoveFirstMiddleAndLast)
{
    IntList list;
    for (int v : {1, 2, 3, 4}) {
        ASSERT_EQ(list.PushBack(v), KIV_OK);
    }
    auto it = list.Begin();
    list.Remove(it);  // as PopFront
    ExpectListIs(list, {2, 3, 4});

    // Each removal looks its element up again, because an iterator to a removed node must not be
    // used any more.
    auto last = list.Find(4);
    list.Remove(last);
    ExpectListIs(list, {2, 3});
    auto second = list.Find(3);
    EXPECT_EQ(++second, list.End());

    list.PushBack(5);
    auto middle = list.Find(3);
    IntList::Iterator next;
    // The second argument receives the position after the removed element, which is End when the
    // tail is removed, as below.
    list.Remove(middle, next);
    EXPECT_EQ(*next, 5);
    ExpectListIs(list, {2, 5});

    auto tail = list.Find(5);
    list.Remove(tail, next);
    EXPECT_EQ(next, list.End());
    ExpectListIs(list, {2});
}

// Removing while iterating, the way handler lists are pruned.
TEST(KivBasList, RemoveWhileIteratingWithNext)
{
    IntList list;
    for (int v = 0; v < 10; ++v) {
        ASSERT_EQ(list.PushBack(v), KIV_OK);
    }
    IntList::Iterator next;
    // The loop has no increment of its own: each branch must set next before the iterator moves
    // on. Remove supplies it for a dropped element, whose node can no longer be asked for its
    // successor. Dropping 0, 3, 6 and 9 covers the first and last elements as well as inner ones.
    for (auto it = list.Begin(); it != list.End(); it = next) {
        if (*it % 3 == 0) {
            list.Remove(it, next);
        } else {
            next = it;
            ++next;
        }
    }
    ExpectListIs(list, {1, 2, 4, 5, 7, 8});
}

TEST(KivBasList, RandomOperationsMatchStdList)
{
    // The fixed seed repeats the same sequence of operations, so a failing step number can be
    // reproduced.
    std::mt19937 random(20261217);
    IntList list;
    std::list<int> oracle;
    for (int step = 0; step < 5000; ++step) {
        const int op = static_cast<int>(random() % 10);
        // Half the draws append, so the list tends to grow. An empty list always gets an append,
        // which keeps Front and the pops below from running without an element.
        if (op < 5 || oracle.empty()) {
            const int v = static_cast<int>(random() % 50);
            ASSERT_EQ(list.PushBack(v), KIV_OK);
            oracle.push_back(v);
        } else if (op == 5) {
            EXPECT_EQ(list.Front(), oracle.front());
            list.PopFront();
            oracle.pop_front();
        } else if (op == 6) {
            list.PopBack();
            oracle.pop_back();
        } else if (op < 9) {
            // Values come from 0 to 49, so duplicates are common and Find has to pick the same one
            // as std::find, the earliest. Removing another equal element would show up as a
            // different order.
            const int v = static_cast<int>(random() % 50);
            auto found = list.Find(v);
            auto expected = std::find(oracle.begin(), oracle.end(), v);
            ASSERT_EQ(found == list.End(), expected == oracle.end());
            if (found != list.End()) {
                list.Remove(found);
                oracle.erase(expected);
            }
        } else if (random() % 20 == 0) {
            list.Clear();
            oracle.clear();
        }
        ExpectListIs(list, oracle);
        // Stops at the first broken state, since going on with damaged links could crash or bury
        // the cause under later failures.
        if (HasFatalFailure()) {
            FAIL() << "at step " << step;
        }
    }
}

// --- pointer elements, as the event manager's handler lists ---

struct Handler {
    int id;
};

TEST(KivBasList, PointerListFindsTheEarlierOfEqualPointers)
{
    Handler a{1};
    Handler b{2};
    KivBasList<Handler*> handlers;
    for (Handler* h : {&a, &b, &a}) {
        ASSERT_EQ(handlers.PushBack(h), KIV_OK);
    }
    // Pointers are compared by address, not by the handler's content, and of the two entries for a
    // the first must be found.
    auto found = handlers.Find(&a);
    EXPECT_EQ(found, handlers.Begin());
    auto second = handlers.Find(&b);
    ASSERT_NE(second, handlers.End());
    EXPECT_EQ((*second)->id, 2);
    Handler c{3};
    EXPECT_EQ(handlers.Find(&c), handlers.End());

    auto start = second;
    ++start;
    // Starting after b, the search must skip the earlier a and return the third entry, which is
    // the node before the end marker.
    EXPECT_EQ(KivBasFind(start, handlers.End(), &a).GetNode(), handlers.End().GetNode()->prev);
}

TEST(KivBasList, ClearingFreesNodesButNotThePointees)
{
    KivBasList<Handler*> handlers;
    std::vector<Handler*> owned;
    for (int i = 0; i < 5; ++i) {
        owned.push_back(new Handler{i});
        ASSERT_EQ(handlers.PushBack(owned.back()), KIV_OK);
    }
    handlers.Clear();
    EXPECT_EQ(handlers.GetCount(), 0u);
    EXPECT_EQ(handlers.Begin(), handlers.End());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(owned[i]->id, i) << "the pointee must survive";  // ASan flags a freed pointee
        delete owned[i];
    }
    // A null pointer is an ordinary element value here and takes up a node like any other.
    ASSERT_EQ(handlers.PushBack(nullptr), KIV_OK);  // usable after clearing
    EXPECT_EQ(handlers.GetCount(), 1u);
}

// --- smart-pointer elements, as the watcher event queue's FIFO ---

struct Event {
    // Counts live objects through this constructor and the destructor. A copied Event would be
    // subtracted without having been added, so events should be shared through smart pointers and
    // never copied. The counter is static, so each test resets it first.
    explicit Event(int s) : serial(s) { ++alive; }
    ~Event() { --alive; }
    int serial;
    static inline int alive = 0;
};

using EventFifo = KivBasList<KivBasSmartPointer<Event>, KivBasAllocator<KivBasSmartPointer<Event>>, false>;

KivBasSmartPointer<Event> MakeEvent(int serial)
{
    KivBasSmartPointer<Event> event;
    EXPECT_EQ(event.Attach(new (std::nothrow) Event(serial)), KIV_OK);
    return event;
}

TEST(KivBasList, FifoOfSmartPointersKeepsOrderAndShares)
{
    Event::alive = 0;
    {
        // The inner block destroys the queue and the kept pointer before the final count, which
        // must then be zero.
        EventFifo queue;
        KivBasSmartPointer<Event> kept = MakeEvent(0);
        ASSERT_EQ(queue.PushBack(kept), KIV_OK);
        for (int i = 1; i < 4; ++i) {
            ASSERT_EQ(queue.PushBack(MakeEvent(i)), KIV_OK);
        }
        EXPECT_EQ(Event::alive, 4);
        for (int i = 0; i < 4; ++i) {
            // The local copy holds its own reference, so the event outlives PopFront and is
            // released at the end of the round. Event 0 survives that because kept still refers to
            // it.
            KivBasSmartPointer<Event> front = queue.Front();
            EXPECT_EQ(front->serial, i);
            queue.PopFront();
            EXPECT_EQ(queue.GetCount(), static_cast<uint32_t>(3 - i));
        }
        EXPECT_EQ(queue.Begin(), queue.End());
        EXPECT_EQ(Event::alive, 1) << "only the kept event is still held";
        ASSERT_EQ(queue.PushBack(MakeEvent(9)), KIV_OK);
        EXPECT_EQ(queue.Front()->serial, 9);
    }
    EXPECT_EQ(Event::alive, 0);
}

TEST(KivBasList, ClearingSmartPointersReleasesEachReferenceOnce)
{
    Event::alive = 0;
    EventFifo queue;
    KivBasSmartPointer<Event> shared = MakeEvent(1);
    // Six nodes hold four events: three refer to the shared one and three to an event of their
    // own.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(queue.PushBack(shared), KIV_OK);
        ASSERT_EQ(queue.PushBack(MakeEvent(10 + i)), KIV_OK);
    }
    EXPECT_EQ(Event::alive, 4);
    queue.Clear();
    // Too many releases would have destroyed the shared event here. A missing one would keep it
    // alive after the last pointer is replaced below, so the two counts together prove exactly one
    // release per node.
    EXPECT_EQ(Event::alive, 1);
    EXPECT_EQ(shared->serial, 1);
    shared = KivBasSmartPointer<Event>();
    EXPECT_EQ(Event::alive, 0);
}

// --- failed appends ---

TEST(KivBasList, AppendWithoutMemoryChangesNothing)
{
    IntList list;
    for (int v : {1, 2}) {
        ASSERT_EQ(list.PushBack(v), KIV_OK);
    }
    {
        // The failure object lives only for this block, so it is gone before ExpectListIs
        // allocates its own vectors.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(list.PushBack(3), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    ExpectListIs(list, {1, 2});

    // With no elements, the marker must still point to itself in both directions after the failed
    // append.
    IntList empty;
    KivTestAllocFailure failure(1);
    EXPECT_EQ(empty.PushBack(3), KIV_E_OUT_OF_MEMORY);
    ExpectListIs(empty, {});
}

// A record copied through its Assign member, as the aggregated-event manager's
// listener records are; a copy of a record marked so fails.
struct Listener {
    int id = 0;
    bool refuseCopy = false;
    int Assign(const Listener& other)
    {
        // The refusal comes before anything is written, so a failed Assign leaves its target as it
        // was. The flag itself is not copied to the new record.
        if (other.refuseCopy) {
            return KIV_E_INVALID_DATA;
        }
        id = other.id;
        return KIV_OK;
    }
};

TEST(KivBasList, FailedValueCopyFreesTheNodeAndChangesNothing)
{
    KivBasList<Listener> listeners;
    for (int id : {1, 2}) {
        ASSERT_EQ(listeners.PushBack(Listener{id, false}), KIV_OK);
    }
    // The node addresses are noted so that the checks can tell an untouched list from one that was
    // relinked or rebuilt with equal values.
    Links* first = listeners.Begin().GetNode();
    Links* last = listeners.End().GetNode()->prev;
    // PushBack has to pass on the error of the element's own Assign, not report it as a lack of
    // memory.
    EXPECT_EQ(listeners.PushBack(Listener{3, true}), KIV_E_INVALID_DATA);
    EXPECT_EQ(listeners.GetCount(), 2u);
    EXPECT_EQ(listeners.Begin().GetNode(), first);
    EXPECT_EQ(listeners.End().GetNode()->prev, last);
    EXPECT_EQ(last->next, listeners.End().GetNode());
    std::vector<int> ids;
    for (auto it = listeners.Begin(); it != listeners.End(); ++it) {
        ids.push_back(it->id);
    }
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
}

}  // namespace
