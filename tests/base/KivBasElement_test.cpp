// Element primitives: tag dispatch, copy directions, moves by copy and by swap,
// construction order, the numeric helpers and the scope guard.
#include "base/KivBasElement.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Small record types make the path taken by each element helper visible in their values, counters
// or log. Compile-time assertions first fix which traits tags a type gets, and the tests then
// check the results and side effects that follow from those tags. The unnamed namespace is closed
// and reopened around the NeverFails traits, because a specialisation has to be declared in a
// namespace that encloses the primary template. g_log and Logged::next are shared state, so the
// construction test resets both before it uses them.
constexpr int kCopyFailed = KIV_E_INVALID_DATA;

// A record copied through Assign, which fails for the value -1.
struct Record {
    int value = 0;
    int assigned = 0;
    int Assign(const Record& other)
    {
        // The target is changed before the error is returned, so a test can tell an element whose
        // copy failed (99) from one that was not reached (still 0).
        if (other.value == -1) {
            value = 99;  // what a failed copy may leave behind
            return kCopyFailed;
        }
        value = other.value;
        ++assigned;
        return KIV_OK;
    }
};

// A record that moves by swapping; counts its swaps.
struct Swappable {
    int value = 0;
    int swaps = 0;
    int Assign(const Swappable& other)
    {
        value = other.value;
        return KIV_OK;
    }
    // Having this method is what sets the type apart from Record, and the assertions below expect
    // the swap tag here. Both sides count, so one exchange shows as 1 on either element.
    void Swap(Swappable& other)
    {
        std::swap(value, other.value);
        ++swaps;
        ++other.swaps;
    }
};

// A record copied by its assignment operator.
struct Plain {
    // There are no default initialisers, so a Plain holds whatever its storage held unless
    // something initialises it. The zeroing test depends on that.
    unsigned int a, b, c;
};

// Logs construction and destruction order.
std::vector<std::pair<char, int>> g_log;
struct Logged {
    // Ids follow construction order. With a start at 0, the id in the log equals the array index.
    static int next;
    int id;
    Logged() : id(next++) { g_log.emplace_back('c', id); }
    ~Logged() { g_log.emplace_back('d', id); }
};
int Logged::next = 0;

// A record whose Assign never fails in its owner's eyes, even if it says so.
struct NeverFails {
    // The error is returned on purpose: if a caller passed it on, the test would see kCopyFailed
    // instead of KIV_OK.
    int Assign(const NeverFails&) { return kCopyFailed; }
};
}  // namespace

// This must come before anything uses the traits of NeverFails, since specialising after an
// implicit instantiation is ill-formed. KivBasCopyDoesNotFailTag is the tag that makes
// KivBasCopyOne ignore the result of Assign.
template <>
struct KivBasElementTraits<NeverFails>
    : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyDoesNotFailTag, KivBasCopyableOneByOneValueTag,
                        KivBasMoveableByCopyValueTag, KivBasConstructionDoesNotFailTag> {};

namespace {

// The comparison is for exact type identity, so a tag derived from the expected one would not
// match.
template <class T, class Copy, class Fail, class Range, class Move>
constexpr bool HasTags()
{
    using Tr = KivBasElementTraits<T>;
    return std::is_same_v<typename Tr::CopyTypeTag, Copy> && std::is_same_v<typename Tr::CopyFailureTag, Fail> &&
           std::is_same_v<typename Tr::RangeCopyTag, Range> && std::is_same_v<typename Tr::MoveTag, Move>;
}

static_assert(HasTags<char, KivBasAssignmentOperatorCopyTypeTag, KivBasCopyDoesNotFailTag,
                      KivBasMultiCopyableValueTag, KivBasMoveableByCopyValueTag>());
static_assert(HasTags<unsigned long long, KivBasAssignmentOperatorCopyTypeTag, KivBasCopyDoesNotFailTag,
                      KivBasMultiCopyableValueTag, KivBasMoveableByCopyValueTag>());
// A pointer is classed as a plain value whatever it points to, so the Assign method of Record
// plays no part here.
static_assert(HasTags<Record*, KivBasAssignmentOperatorCopyTypeTag, KivBasCopyDoesNotFailTag,
                      KivBasMultiCopyableValueTag, KivBasMoveableByCopyValueTag>());
// A class type without Assign still gets the can-fail tag and is copied one by one. Only the way
// of copying differs from Record.
static_assert(HasTags<Plain, KivBasAssignmentOperatorCopyTypeTag, KivBasCopyCanFailTag,
                      KivBasCopyableOneByOneValueTag, KivBasMoveableByCopyValueTag>());
static_assert(HasTags<Record, KivBasAssignMethodCopyTypeTag, KivBasCopyCanFailTag, KivBasCopyableOneByOneValueTag,
                      KivBasMoveableByCopyValueTag>());
static_assert(HasTags<Swappable, KivBasAssignMethodCopyTypeTag, KivBasCopyCanFailTag,
                      KivBasCopyableOneByOneValueTag, KivBasMoveableBySwapValueTag>());

TEST(KivBasElement, CopyOneReportsAssignResultOnlyWhenCopyCanFail)
{
    Record target;
    Record good{7};
    Record bad{-1};
    EXPECT_EQ(KivBasCopyOne(target, good), KIV_OK);
    EXPECT_EQ(target.value, 7);
    EXPECT_EQ(KivBasCopyOne(target, bad), kCopyFailed);

    NeverFails n1, n2;
    EXPECT_EQ(KivBasCopyOne(n1, n2), KIV_OK);

    Plain p{1, 2, 3};
    Plain q{};
    EXPECT_EQ(KivBasCopyOne(q, p), KIV_OK);
    EXPECT_EQ(q.c, 3u);
}

TEST(KivBasElement, OneByOneCopyStopsAtFirstFailure)
{
    // The copy runs from the front: 1 and 2 arrive, the third Assign fails, and the fourth element
    // is not tried. Nothing is rolled back, so a caller that gets an error has a partly changed
    // target.
    Record source[4] = {{1}, {2}, {-1}, {4}};
    Record target[4] = {{0}, {0}, {0}, {0}};
    EXPECT_EQ(KivBasCopyNotOverlapped(source, source + 4, target), kCopyFailed);
    EXPECT_EQ(target[0].value, 1);
    EXPECT_EQ(target[1].value, 2);
    EXPECT_EQ(target[2].value, 99);  // whatever the failed copy left
    EXPECT_EQ(target[3].value, 0);   // untouched

    // Upwards the copy runs from the last element, so the failure stops it earlier.
    Record target2[4] = {{0}, {0}, {0}, {0}};
    EXPECT_EQ(KivBasCopyOverlapped(source, source + 4, target2, KivBasCopyDirectionUp()), kCopyFailed);
    EXPECT_EQ(target2[0].value, 0);
    EXPECT_EQ(target2[1].value, 0);
    EXPECT_EQ(target2[2].value, 99);
    EXPECT_EQ(target2[3].value, 4);

    // With first equal to last no element is copied, so the result is success.
    EXPECT_EQ(KivBasCopyNotOverlapped(source, source, target), KIV_OK);
}

TEST(KivBasElement, OneByOneCopyOfRecordsCopiesAll)
{
    const Plain source[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    Plain target[3] = {};
    EXPECT_EQ(KivBasCopyNotOverlapped(source, source + 3, target), KIV_OK);
    EXPECT_EQ(target[2].a, 7u);
    EXPECT_EQ(target[2].c, 9u);
}

TEST(KivBasElement, OverlappingRecordCopiesKeepTheValues)
{
    // One-by-one copies in both directions within one array.
    Record up[5] = {{1}, {2}, {3}, {4}, {5}};
    // Copying from the back reads each element before it is overwritten: up[4] = 4, up[3] = 3,
    // up[2] = 2, up[1] = 1. From the front, the 1 would spread through the whole array.
    EXPECT_EQ(KivBasCopyOverlapped(up, up + 4, up + 1, KivBasCopyDirectionUp()), KIV_OK);
    const int expectedUp[5] = {1, 1, 2, 3, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(up[i].value, expectedUp[i]) << i;
    }
    Record down[5] = {{1}, {2}, {3}, {4}, {5}};
    // The mirror case: the target lies below the source, so the copy must start at the front.
    // down[4] is not a target and keeps its 5.
    EXPECT_EQ(KivBasCopyOverlapped(down + 1, down + 5, down, KivBasCopyDirectionDown()), KIV_OK);
    const int expectedDown[5] = {2, 3, 4, 5, 5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(down[i].value, expectedDown[i]) << i;
    }
}

TEST(KivBasElement, CopyChoosesTheDirection)
{
    struct Case {
        int sourceOffset, length, targetOffset;
        const char* expected;
    };
    // Offsets index into "abcdefghij". In the first row "abcde" lands on positions 1 to 5, giving
    // "a" + "abcde" + "ghij"; a copy in the wrong direction would give "aaaaaaghij".
    const Case cases[] = {
        {0, 5, 1, "aabcdeghij"},   // up by one within itself
        {1, 5, 0, "bcdeffghij"},   // down by one
        {0, 3, 6, "abcdefabcj"},   // disjoint
        {2, 3, 2, "abcdefghij"},   // onto itself
        {4, 0, 2, "abcdefghij"},   // empty range
    };
    for (const Case& c : cases) {
        char text[11] = "abcdefghij";
        EXPECT_EQ(KivBasCopy(text + c.sourceOffset, text + c.sourceOffset + c.length, text + c.targetOffset), KIV_OK);
        EXPECT_STREQ(text, c.expected) << c.sourceOffset << "/" << c.length << "/" << c.targetOffset;
    }
}

TEST(KivBasElement, OverlapDetection)
{
    const char text[8] = "abcdefg";
    const char* first = text + 2;
    const char* last = text + 5;
    // An upward overlap means the target lies in the half-open range from first to last. So last -
    // 1 counts and last does not, and an empty range overlaps nothing, not even at its own start.
    EXPECT_TRUE(detail::KivBasDetailIsOverlappedCopyUp(first, last, first));
    EXPECT_TRUE(detail::KivBasDetailIsOverlappedCopyUp(first, last, last - 1));
    EXPECT_FALSE(detail::KivBasDetailIsOverlappedCopyUp(first, last, last));
    EXPECT_FALSE(detail::KivBasDetailIsOverlappedCopyUp(first, last, first - 1));
    EXPECT_FALSE(detail::KivBasDetailIsOverlappedCopyUp(first, first, first));

    // A downward overlap means the target is at or below first and its end passes first. Two
    // elements from 1 to 0 end at 2 and overlap; three from 3 to 0 end exactly at 3 and do not.
    EXPECT_TRUE(detail::KivBasDetailIsOverlappedCopyDown(text + 1, text + 3, text));
    EXPECT_TRUE(detail::KivBasDetailIsOverlappedCopyDown(first, last, first));
    EXPECT_FALSE(detail::KivBasDetailIsOverlappedCopyDown(text + 3, text + 6, text));
    EXPECT_FALSE(detail::KivBasDetailIsOverlappedCopyDown(first, last, first + 1));
}

TEST(KivBasElement, MoveBySwapLeavesTheTargetsFormerValues)
{
    Swappable source[3] = {{1}, {2}, {3}};
    Swappable target[3] = {{7}, {8}, {9}};
    // Moving by swap hands the old target values back to the source, so the source afterwards
    // holds 7, 8, 9 and not copies of what was moved.
    KivBasMoveNotOverlapped(source, source + 3, target);
    EXPECT_EQ(target[0].value, 1);
    EXPECT_EQ(target[2].value, 3);
    EXPECT_EQ(source[0].value, 7);
    EXPECT_EQ(source[2].value, 9);
    EXPECT_EQ(target[1].swaps, 1);
}

TEST(KivBasElement, OverlappingMoveBySwapShiftsEveryElementOnce)
{
    // Opening a gap of 2 at the front of [1 2 3 4 0 0] and closing it again.
    Swappable a[6] = {{1}, {2}, {3}, {4}, {0}, {0}};
    // Swapping from the back exchanges indices 3 and 5, 2 and 4, 1 and 3, then 0 and 2. The two
    // zeros travel to the front while 1 to 4 keep their order.
    KivBasMoveOverlapped(a, a + 4, a + 2, KivBasCopyDirectionUp());
    const int opened[6] = {0, 0, 1, 2, 3, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(a[i].value, opened[i]) << i;
    }
    // Going down, the pairs are 2 and 0, 3 and 1, 4 and 2, 5 and 3, which undoes the steps above
    // in reverse.
    KivBasMoveOverlapped(a + 2, a + 6, a, KivBasCopyDirectionDown());
    const int closed[6] = {1, 2, 3, 4, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(a[i].value, closed[i]) << i;
    }
}

TEST(KivBasElement, MoveByCopyOfPlainValues)
{
    char text[9] = "abcdefgh";
    // A move by copy leaves the vacated places as they were, so the leading "ab" stays in front of
    // the moved "abcdef".
    KivBasMoveOverlapped(text, text + 6, text + 2, KivBasCopyDirectionUp());
    EXPECT_STREQ(text, "ababcdef");
    // Three characters at most are moved in, so the last zero remains as the terminator. The later
    // move of two leaves the third character, 'a', in place.
    char target[4] = {};
    KivBasMoveNotOverlapped(text, text + 3, target);
    EXPECT_STREQ(target, "aba");
    const char* constText = "xyz";
    KivBasMoveNotOverlapped(constText, constText + 2, target);
    EXPECT_STREQ(target, "xya");
}

TEST(KivBasElement, SwapByCopyAndBySwap)
{
    int a = 1, b = 2;
    KivSwap(a, b);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);

    Swappable s{1}, t{2};
    // The count of 1 shows that the Swap method did the work. An exchange through Assign would
    // leave it at 0, because Assign copies only the value.
    KivSwap(s, t);
    EXPECT_EQ(s.value, 2);
    EXPECT_EQ(s.swaps, 1);

    int x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
    // Only the first array has an end pointer; the second must hold at least as many elements.
    KivSwapArray(x, x + 3, y);
    EXPECT_EQ(x[0], 4);
    EXPECT_EQ(y[2], 3);
}

TEST(KivBasElement, ConstructInIndexOrderDestructLastFirst)
{
    g_log.clear();
    Logged::next = 0;
    // Raw aligned storage keeps the compiler from constructing or destroying elements itself,
    // which would add entries to the log.
    alignas(Logged) unsigned char raw[3 * sizeof(Logged)];
    Logged* p = reinterpret_cast<Logged*>(raw);
    KivBasConstruct(p, 3);
    KivBasDestruct(p, 3);
    const std::vector<std::pair<char, int>> expected = {{'c', 0}, {'c', 1}, {'c', 2}, {'d', 2}, {'d', 1}, {'d', 0}};
    EXPECT_EQ(g_log, expected);

    KivBasConstruct(static_cast<Logged*>(nullptr));  // ignored
    EXPECT_EQ(g_log.size(), 6u);
}

TEST(KivBasElement, RecordsWithoutConstructorStartZeroed)
{
    // The nonzero start proves that construction wrote the zeros.
    Plain slot{5, 6, 7};
    KivBasConstruct(&slot);
    EXPECT_EQ(slot.a, 0u);
    EXPECT_EQ(slot.b, 0u);
    EXPECT_EQ(slot.c, 0u);
}

TEST(KivBasElement, NumericHelpers)
{
    const char text[] = "abcdef";
    EXPECT_EQ(KivBasDistance(text, text + 4), 4);
    EXPECT_EQ(KivBasDistance(text + 4, text + 1), -3);

    // Two distinct objects with equal values show which one is returned on a tie: the second, for
    // both helpers. Comparing addresses works only because they return references.
    const int three = 3, otherThree = 3;
    EXPECT_EQ(&KivBasMin(three, otherThree), &otherThree);
    EXPECT_EQ(&KivBasMax(three, otherThree), &otherThree);
    EXPECT_EQ(KivBasMin(2u, 5u), 2u);
    EXPECT_EQ(KivBasMax(-2, 5), 5);

    // The result must come from ordering, not from a difference: 1u - 0xFFFFFFFFu wraps to 2 and
    // would look positive.
    EXPECT_EQ(KivBasCompareOne(1u, 0xFFFFFFFFu), -1);
    EXPECT_EQ(KivBasCompareOne(0xFFFFFFFFu, 1u), 1);
    EXPECT_EQ(KivBasCompareOne(7u, 7u), 0);
    const char* first = text;
    const char* second = text + 1;
    EXPECT_EQ(KivBasCompareOne(first, second), -1);
    EXPECT_EQ(KivBasCompareOne(second, first), 1);
    EXPECT_EQ(KivBasCompareOne(first, first), 0);
}

TEST(KivBasElement, EuclideanMod)
{
    struct Case {
        long long a, b, expected;
    };
    // The result lies from 0 up to, but not including, the absolute value of b: -7 = 3 * -3 + 2
    // gives 2. LLONG_MIN with -1 needs care because the built-in remainder overflows there, and
    // the absolute value of LLONG_MIN does not fit in a long long.
    const Case cases[] = {
        {-7, 3, 2}, {-7, -3, 2}, {7, -3, 1}, {7, 3, 1}, {-1, 5, 4}, {10, 5, 0}, {-10, 5, 0}, {0, 7, 0},
        {LLONG_MIN, -1, 0}, {LLONG_MIN, LLONG_MAX, LLONG_MAX - 1}, {LLONG_MIN, LLONG_MIN, 0},
        {-1, LLONG_MIN, LLONG_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KivBasEuclideanMod(c.a, c.b), c.expected) << c.a << " mod " << c.b;
    }
}

TEST(KivBasElement, ScopeGuardCallsOnceUnlessDismissed)
{
    int calls = 0;
    // The counter is captured by reference, so calls made by a guard's copy of the lambda still
    // reach it.
    auto count = [&calls] { ++calls; };
    {
        auto guard = KivMakeScopeGuard(count);
    }
    EXPECT_EQ(calls, 1);
    {
        auto guard = KivMakeScopeGuard(count);
        // The count stays at 1 from the first block, so leaving this scope adds no call.
        guard.Dismiss();
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace
