// Shared ownership counts, single ownership by exchange, the enumerator protocol,
// and a threaded copy/drop stress run on the reference count.
#include "base/KivBasSmartPointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "base/KivBasAutoPointer.h"
#include "base/KivBasEnumerator.h"
#include "support/KivTestAllocFailure.h"

namespace {

// Both counters are atomic because the stress test destroys objects on worker threads. g_alive
// rises in the constructor of Tracked and falls in its destructor, while g_destroyed only rises,
// so a test can tell a leak (alive above zero at the end) from a release that came too early or
// twice (destroyed too soon or too high).
std::atomic<int> g_alive{0};
std::atomic<int> g_destroyed{0};

struct Tracked {
    explicit Tracked(int v = 0) : value(v) { g_alive.fetch_add(1); }
    // Virtual, so deleting a DerivedTracked through a Tracked pointer runs both destructors and
    // one deletion adds one to each destroyed counter.
    virtual ~Tracked()
    {
        g_alive.fetch_sub(1);
        g_destroyed.fetch_add(1);
    }
    int value;
};

struct DerivedTracked : Tracked {
    explicit DerivedTracked(int v) : Tracked(v) {}
    ~DerivedTracked() override { ++derivedDestroyed; }
    // Not reset by the fixture's SetUp, so a test that reads it has to zero it first.
    static inline int derivedDestroyed = 0;
};

// Reads the shared count, which holders never see.
template <class T, class B = T>
struct CountProbe : KivBasSmartPointer<T, B> {
    using KivBasSmartPointer<T, B>::operator=;
    // An empty pointer has no block and counts as 0. The probe holds a share of its own, which is
    // part of the number: one pointer plus the probe gives 2.
    int Count() const { return this->block != nullptr ? this->block->count : 0; }
};

class SmartPointerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters are globals and outlive a test, so values from the previous one must be
        // cleared here.
        g_alive = 0;
        g_destroyed = 0;
    }
    // Runs after the locals of the test body are gone, so an object still alive at this point has
    // no holder left.
    void TearDown() override { EXPECT_EQ(g_alive.load(), 0) << "an object leaked"; }

    static KivBasSmartPointer<Tracked> Make(int value)
    {
        KivBasSmartPointer<Tracked> p;
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and does not
        // compile in a function with a result.
        EXPECT_EQ(p.Attach(new (std::nothrow) Tracked(value)), KIV_OK);
        return p;
    }
};

TEST_F(SmartPointerTest, CopiesShareOneCountAndTheLastReleaseDeletes)
{
    // Declared outside the block so that it outlives a and ends up with the last share.
    CountProbe<Tracked> probe;
    {
        KivBasSmartPointer<Tracked> a = Make(7);
        probe = a;
        EXPECT_EQ(probe.Count(), 2);
        {
            KivBasSmartPointer<Tracked> b(a);
            KivBasSmartPointer<Tracked> c;
            EXPECT_EQ(c.Assign(b), KIV_OK);
            // The shares are a, probe, b and c. When the inner block ends, b and c drop theirs and
            // the count goes from 4 back to 2.
            EXPECT_EQ(probe.Count(), 4);
            EXPECT_EQ(c.Get(), a.Get());
            EXPECT_EQ(c->value, 7);
        }
        EXPECT_EQ(probe.Count(), 2);
    }
    EXPECT_EQ(probe.Count(), 1);
    EXPECT_EQ(g_destroyed.load(), 0);
    // Assigning an empty temporary is how a share is dropped before the pointer goes out of scope.
    // Here the count goes from 1 to 0 and the object is deleted at once.
    probe = KivBasSmartPointer<Tracked>();
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_TRUE(probe.IsEmpty());
    EXPECT_EQ(probe.Get(), nullptr);
}

TEST_F(SmartPointerTest, SelfAndSameBlockAssignmentChangeNoCount)
{
    CountProbe<Tracked> probe;
    probe = Make(1);
    KivBasSmartPointer<Tracked> other(probe);
    ASSERT_EQ(probe.Count(), 2);

    // The reference makes the next assignment a self-assignment without writing the same name on
    // both sides, which compilers may warn about.
    KivBasSmartPointer<Tracked>& alias = probe;
    probe = alias;
    EXPECT_EQ(probe.Count(), 2);
    // Both already share one block, so each assignment must end with as many shares as it began
    // with, whichever side is the target.
    probe = other;
    other = probe;
    EXPECT_EQ(probe.Count(), 2);
    EXPECT_EQ(g_destroyed.load(), 0);

    // With no block on either side there is no count to raise or lower, and the assignment must
    // cope with that.
    KivBasSmartPointer<Tracked> emptyA;
    KivBasSmartPointer<Tracked> emptyB;
    emptyA = emptyB;
    EXPECT_TRUE(emptyA.IsEmpty());
}

TEST_F(SmartPointerTest, AssigningEmptyToLastShareDestroysObject)
{
    KivBasSmartPointer<Tracked> p = Make(3);
    KivBasSmartPointer<Tracked> empty;
    // p holds the only share, so the object has to die at this assignment and not at the end of
    // the scope.
    p = empty;
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_TRUE(p.IsEmpty());
}

TEST_F(SmartPointerTest, CopyOfEmptyIsEmptyAndAllocatesNothing)
{
    KivBasSmartPointer<Tracked> empty;
    KivBasSmartPointer<Tracked> copy;
    KivBasSmartPointer<Tracked> assigned;
    // Construction and assignment from an empty pointer are both measured. There is no object to
    // count, so neither may create a count block.
    EXPECT_EQ(KivTestCountAllocations([&] {
                  KivBasSmartPointer<Tracked> constructed(empty);
                  assigned = constructed;
                  copy = assigned;
              }),
              0u);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_TRUE(assigned.IsEmpty());
}

TEST_F(SmartPointerTest, CopyingAllocatesNothing)
{
    // Made outside the measured code, because Attach itself allocates. A copy only raises the
    // count in the block that exists already.
    KivBasSmartPointer<Tracked> p = Make(1);
    EXPECT_EQ(KivTestCountAllocations([&] {
                  KivBasSmartPointer<Tracked> a(p);
                  KivBasSmartPointer<Tracked> b;
                  b = a;
              }),
              0u);
}

TEST_F(SmartPointerTest, AttachReplacesTheLastShareOfAnotherObject)
{
    KivBasSmartPointer<Tracked> p = Make(1);
    // The raw pointer is kept only to compare identities later; from Attach on, p owns the object.
    Tracked* second = new (std::nothrow) Tracked(2);
    EXPECT_EQ(p.Attach(second), KIV_OK);
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(p.Get(), second);
}

TEST_F(SmartPointerTest, AttachKeepsAnObjectThatOthersStillShare)
{
    KivBasSmartPointer<Tracked> p = Make(1);
    // The second share forces p to leave the old block alone: if Attach changed the block in
    // place, keeper would see object 2 as well.
    KivBasSmartPointer<Tracked> keeper(p);
    EXPECT_EQ(p.Attach(new (std::nothrow) Tracked(2)), KIV_OK);
    EXPECT_EQ(g_destroyed.load(), 0);
    EXPECT_EQ(keeper->value, 1);
    EXPECT_EQ(p->value, 2);
}

TEST_F(SmartPointerTest, AttachWithoutMemoryDeletesNewObjectAndKeepsOld)
{
    KivBasSmartPointer<Tracked> p = Make(1);
    Tracked* old = p.Get();
    Tracked* fresh = new (std::nothrow) Tracked(2);
    // Armed only after both objects exist, so the allocation that fails is the one inside Attach.
    // Fired() then proves that the failure really happened.
    KivTestAllocFailure failure(1);
    // Attach owns its argument even when it fails and deletes it, so a caller must not delete it
    // again. That is why Attach(new ...) can be written inline without leaking.
    EXPECT_EQ(p.Attach(fresh), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(failure.Fired());
    EXPECT_EQ(g_destroyed.load(), 1);  // the new object, not the old one
    EXPECT_EQ(p.Get(), old);
    EXPECT_EQ(p->value, 1);
}

TEST_F(SmartPointerTest, DerivedViewSharesTheBaseCountAndDeletesVirtually)
{
    DerivedTracked::derivedDestroyed = 0;
    // The view lives outside the block, so the derived pointer goes first and the final deletion
    // is made through the base type.
    CountProbe<Tracked, Tracked> baseView;
    {
        KivBasSmartPointer<DerivedTracked, Tracked> derived;
        ASSERT_EQ(derived.Attach(new (std::nothrow) DerivedTracked(5)), KIV_OK);
        // The two pointer types differ in their first argument but share the second, Tracked, and
        // so can use one count block.
        baseView = derived;
        EXPECT_EQ(baseView.Count(), 2);
        EXPECT_EQ(baseView.Get(), derived.Get());
        KivBasSmartPointer<Tracked, Tracked> copied(derived);
        EXPECT_EQ(baseView.Count(), 3);
    }
    EXPECT_EQ(baseView.Count(), 1);
    baseView = KivBasSmartPointer<Tracked, Tracked>();
    EXPECT_EQ(DerivedTracked::derivedDestroyed, 1);
    EXPECT_EQ(g_destroyed.load(), 1);
}

// Many threads copy and drop pointers to one object at once, then drop their
// last shares together; every round must destroy its object exactly once.
TEST_F(SmartPointerTest, ConcurrentCopiesAndReleasesDestroyExactlyOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    constexpr int kCopiesPerRound = 200;

    // Each worker touches only its own element, and the main thread writes the elements only while
    // the workers are held at the start barrier. The barriers provide the ordering, so the vector
    // needs no lock.
    std::vector<KivBasSmartPointer<Tracked>> shares(kThreads);
    // Nine participants: the eight workers and the main thread. With any other number the barrier
    // would open too early or not at all.
    std::barrier start(kThreads + 1);
    std::barrier done(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                KivBasSmartPointer<Tracked> mine;
                mine = shares[t];
                for (int i = 0; i < kCopiesPerRound; ++i) {
                    KivBasSmartPointer<Tracked> copy(mine);
                    KivBasSmartPointer<Tracked> other;
                    other = copy;
                    // The object's value is its round number, so a pointer that still led to an
                    // earlier round's object would show here.
                    if (other->value != round) {
                        ADD_FAILURE() << "wrong object seen";
                    }
                }
                // Each worker gives up its two shares, the slot and mine, while the others do the
                // same, so which thread performs the deletion changes from round to round.
                shares[t] = KivBasSmartPointer<Tracked>();
                mine = KivBasSmartPointer<Tracked>();  // last shares dropped concurrently
                done.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        KivBasSmartPointer<Tracked> source = Make(round);
        for (auto& share : shares) {
            share = source;
        }
        // The main thread drops its share before the start, taking the count from 9 to 8, so that
        // the last release happens in a worker.
        source = KivBasSmartPointer<Tracked>();
        start.arrive_and_wait();
        // Past this barrier all workers have dropped their shares, so the counters can be read:
        // after round 0 one object is destroyed, after round 1 two.
        done.arrive_and_wait();
        // EXPECT, not ASSERT: the workers wait at the barrier for every round.
        EXPECT_EQ(g_destroyed.load(), round + 1) << "round " << round;
        EXPECT_EQ(g_alive.load(), 0);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// --- auto pointers ---

TEST_F(SmartPointerTest, AutoPointerDeletesItsObject)
{
    {
        KivBasAutoPointer<Tracked> owner(new (std::nothrow) Tracked(4));
        EXPECT_EQ(owner->value, 4);
        KivBasAutoPointer<Tracked> empty;
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(empty.Get(), nullptr);
    }
    EXPECT_EQ(g_destroyed.load(), 1);
}

// The producer pattern: build into a local owner, swap on success only.
int Produce(KivBasAutoPointer<Tracked>& out, int value, bool succeed)
{
    // Until the swap the new object belongs to local, so each early return deletes it and leaves
    // out as it was.
    KivBasAutoPointer<Tracked> local(new (std::nothrow) Tracked(value));
    if (local.IsEmpty()) {
        return KIV_E_OUT_OF_MEMORY;
    }
    if (!succeed) {
        return KIV_E_INVALID_ARG;
    }
    // After the swap local holds the previous object of out, if there was one, and deletes it on
    // return.
    out.Swap(local);
    return KIV_OK;
}

TEST_F(SmartPointerTest, AutoPointerExchangeHandsTheOldObjectToTheProducer)
{
    KivBasAutoPointer<Tracked> out;
    ASSERT_EQ(Produce(out, 1, true), KIV_OK);
    EXPECT_EQ(g_destroyed.load(), 0);

    ASSERT_EQ(Produce(out, 2, true), KIV_OK);
    EXPECT_EQ(out->value, 2);
    EXPECT_EQ(g_destroyed.load(), 1);  // the old object died with the local owner

    EXPECT_EQ(Produce(out, 3, false), KIV_E_INVALID_ARG);
    EXPECT_EQ(out->value, 2);
    // Objects 1 and 3 are gone by now: 1 was swapped out by the second call, 3 never left the
    // third.
    EXPECT_EQ(g_destroyed.load(), 2);  // the half-made one
}

// --- enumerators ---

class IntEnumerator : public KivBasEnumerator<int> {
public:
    // The flag is borrowed, not owned, and is written by the destructor, so it must outlive the
    // enumerator.
    IntEnumerator(std::vector<int> items, bool* destroyed) : items_(std::move(items)), destroyed_(destroyed) {}
    ~IntEnumerator() override { *destroyed_ = true; }

    int GetValue(int& value) override
    {
        // A position equal to the size means past the end. For an empty sequence that holds from
        // the start, as 0 >= 0.
        if (pos_ >= items_.size()) {
            return KIV_E_NO_CURRENT_ITEM;
        }
        value = items_[pos_];
        return KIV_OK;
    }
    int MoveNext() override
    {
        // Adding one to the position, instead of subtracting one from the size, avoids the
        // unsigned wrap on an empty vector.
        if (pos_ + 1 < items_.size()) {
            ++pos_;
            return KIV_OK;
        }
        // Parking at the size makes the end stable: further MoveNext calls give the same answer
        // until Reset.
        pos_ = items_.size();
        return KIV_I_NO_MORE_ITEMS;
    }
    int Reset() override
    {
        pos_ = 0;
        return items_.empty() ? KIV_I_NO_MORE_ITEMS : KIV_OK;
    }

private:
    std::vector<int> items_;
    bool* destroyed_;
    size_t pos_ = 0;
};

std::vector<int> Drain(KivBasEnumerator<int>& e)
{
    std::vector<int> seen;
    int value = 0;
    int rc = KIV_OK;
    // With {42} the loop stores 42, MoveNext reports no more items, which is not negative, and the
    // next GetValue fails and ends the loop. A negative result of MoveNext leaves at once, and the
    // check below then reports it.
    while ((rc = e.GetValue(value)) >= 0) {
        seen.push_back(value);
        rc = e.MoveNext();
        if (rc < 0) {
            break;
        }
    }
    EXPECT_EQ(rc, KIV_E_NO_CURRENT_ITEM);
    return seen;
}

TEST(Enumerator, ProtocolOverOneElementAndResetThroughOwner)
{
    bool destroyed = false;
    {
        // Held through the base class, so the flag is set only if the deletion reaches the derived
        // destructor.
        KivBasAutoPointer<KivBasEnumerator<int>> owner(new (std::nothrow) IntEnumerator({42}, &destroyed));
        int value = 0;
        EXPECT_EQ(owner->GetValue(value), KIV_OK);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(owner->MoveNext(), KIV_I_NO_MORE_ITEMS);
        EXPECT_EQ(owner->GetValue(value), KIV_E_NO_CURRENT_ITEM);
        EXPECT_EQ(owner->Reset(), KIV_OK);
        EXPECT_EQ(Drain(*owner), std::vector<int>{42});
    }
    EXPECT_TRUE(destroyed) << "the owner must delete through the virtual destructor";
}

TEST(Enumerator, EmptySequence)
{
    bool destroyed = false;
    IntEnumerator e({}, &destroyed);
    EXPECT_EQ(e.Reset(), KIV_I_NO_MORE_ITEMS);
    EXPECT_TRUE(Drain(e).empty());
}

}  // namespace
