// The string template: empty-string invariants, where the text is stored
// (inside the object or on the heap) and with which capacity, all-or-nothing
// behaviour under failing allocations, and the editing members.
#include "base/KivBasStringBase.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Str = KivBasStringBase<char>;
using WStr = KivBasStringBase<unsigned short>;
using BigStr = KivBasStringBase<char, KivCodePageDefault,
                                KivBasBufAllocator<char, 1024u, KivBasProcessHeapAllocator<char>>>;

// None means that the writable Begin() is null. A cleared string counts as None even while it
// still holds a heap block for later use.
enum class Storage { None, Inline, Heap };

const char* StorageName(Storage s)
{
    return s == Storage::None ? "none" : s == Storage::Inline ? "inline" : "heap";
}

// Takes a non-const string on purpose: the const Begin() returns EMPTY_STRING where the writable
// one returns null. A pointer within the object's own bytes means inline storage, any other
// non-null pointer the heap.
template <class S>
Storage StorageOf(S& s)
{
    const char* p = reinterpret_cast<const char*>(s.Begin());
    if (p == nullptr) {
        return Storage::None;
    }
    const char* self = reinterpret_cast<const char*>(&s);
    return (p >= self && p < self + sizeof(S)) ? Storage::Inline : Storage::Heap;
}

// Copies by length, not up to the terminator, so embedded zeros show up in comparisons.
std::string Text(const Str& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

// ResizeElements with the next allocation made to fail: succeeds only when
// the length fits the capacity the string already has.
int ResizeWithoutAllocating(Str& s, unsigned int n)
{
    // The injector lives until the function returns, so it covers the resize and nothing after it.
    KivTestAllocFailure fail(1);
    return s.ResizeElements(n);
}

// Capacity of a heap string in elements: the largest length that still fits
// without an allocation tells it. Changes the string's contents.
unsigned int HeapCapacity(Str& s)
{
    // Binary search that keeps these two conditions true. For a block of 17 elements, length 16
    // fits and 17 does not, so lo ends at 16 and the result is 16 + 1, counting the terminator.
    unsigned int lo = 0;         // ResizeElements(lo) fits
    unsigned int hi = 1u << 24;  // ResizeElements(hi) does not
    // If not even a lone terminator fits without an allocation, there is no storage to measure.
    if (ResizeWithoutAllocating(s, 0) != 0) {
        return 0;
    }
    while (hi - lo > 1) {
        const unsigned int mid = lo + (hi - lo) / 2;
        if (ResizeWithoutAllocating(s, mid) == 0) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo + 1;
}

// Repeats the 26 letters from first on: Chars(3) is "abc", and Chars(28) ends in "zab". A shifted
// or lost character therefore changes the text.
std::string Chars(unsigned int n, char first = 'a')
{
    std::string t;
    for (unsigned int i = 0; i < n; ++i) {
        t.push_back(static_cast<char>(first + i % 26));
    }
    return t;
}

// Runs the steps in order up to the first non-zero result, which it returns.
template <class... F>
int Steps(F... steps)
{
    // The comma fold runs from left to right. Once r is non-zero the remaining steps are not
    // called, so a failed preparation is reported instead of being hidden by a later success.
    int r = 0;
    ((r = (r != 0 ? r : steps())), ...);
    return r;
}

// ---- the empty string

TEST(KivBasStringBase, FreshStringReadsAsEmptyText)
{
    Str s;
    const Str& cs = s;
    // Const access to a fresh string yields the shared empty text, so readers need no null check.
    // The writable Begin() and End() yield null, because there is nothing the caller may write to.
    EXPECT_EQ(cs.GetValue(), Str::EMPTY_STRING);
    EXPECT_EQ(Str::EMPTY_STRING[0], '\0');
    EXPECT_EQ(cs.GetSizeInElements(), 0u);
    EXPECT_TRUE(cs.IsEmpty());
    EXPECT_EQ(s.Begin(), nullptr);
    EXPECT_EQ(s.End(), nullptr);
    EXPECT_EQ(cs.ConstBegin(), Str::EMPTY_STRING);
    EXPECT_EQ(cs.ConstEnd(), Str::EMPTY_STRING);
    EXPECT_EQ(cs.Begin(), Str::EMPTY_STRING);
    EXPECT_EQ(cs.End(), Str::EMPTY_STRING);
    // With no storage the index is ignored: any of these positions reads the shared terminator,
    // and Element(3) even returns its address instead of one three places further on.
    EXPECT_EQ(cs[5], '\0');
    EXPECT_EQ(s[5], '\0');
    EXPECT_EQ(&s.Element(3), Str::EMPTY_STRING);
}

TEST(KivBasStringBase, EmptyStringWithAndWithoutTerminatorAreAlike)
{
    // Two ways to become empty: Clear drops the text without leaving a terminator, while
    // ResizeElements(0) keeps storage in use that holds just the terminator.
    Str cleared;
    ASSERT_EQ(cleared.Assign("hello"), 0);
    cleared.Clear();
    Str terminated;
    ASSERT_EQ(terminated.Assign("hello"), 0);
    ASSERT_EQ(terminated.ResizeElements(0), 0);

    // Through the reading members both must look the same, so callers need not know how a string
    // became empty.
    for (Str* s : {&cleared, &terminated}) {
        EXPECT_STREQ(s->GetValue(), "");
        EXPECT_EQ(s->GetSizeInElements(), 0u);
        EXPECT_TRUE(s->IsEmpty());
        EXPECT_EQ(static_cast<const Str*>(s)->ConstEnd() - static_cast<const Str*>(s)->ConstBegin(), 0);
    }
    // Only the writable pointers tell them apart.
    EXPECT_EQ(cleared.Begin(), nullptr);
    EXPECT_EQ(cleared.GetValue(), Str::EMPTY_STRING);
    ASSERT_NE(terminated.Begin(), nullptr);
    EXPECT_EQ(terminated.Begin(), terminated.End());
    EXPECT_EQ(*terminated.End(), '\0');
}

TEST(KivBasStringBase, SizeInElementsStopsAtFirstZero)
{
    EXPECT_EQ(KivGetStringSizeInElements("hello"), 5u);
    EXPECT_EQ(KivGetStringSizeInElements(""), 0u);
    // The literal holds five characters and a terminator, but counting ends at the zero in the
    // middle.
    EXPECT_EQ(KivGetStringSizeInElements("ab\0cd"), 2u);
    // Units are counted, not characters: the lone surrogate 0xD800 and the value 0xFFFF count as
    // one each, which gives 3.
    const unsigned short wide[] = {0x48, 0xD800, 0xFFFF, 0};
    EXPECT_EQ(KivGetStringSizeInElements(wide), 3u);
}

// ---- where the text lives and how large the storage is

struct StorageCase {
    const char* name;
    std::function<int(Str&)> op;
    std::string text;
    Storage storage;
    unsigned int heapCapacity;  // checked for heap storage, 0 otherwise
};

// The table shows two ways to ask for room. Assign and appending another string request exactly
// text plus terminator. Appending a character or a range requests spare room: fewer than 256
// needed elements give 257, and from 256 on half is added, so 256 gives 384 and 301 gives 301 +
// 150 = 451. A request that fits the storage in use allocates nothing.
TEST(KivBasStringBase, StorageTransitionsAndCapacities)
{
    const std::string c13 = Chars(13), c16 = Chars(16), c20 = Chars(20);
    const std::string c238 = Chars(238), c239 = Chars(239), c254 = Chars(254), c300 = Chars(300);
    // The text is captured by value, because the returned function runs after temporaries such as
    // Chars(15) are gone.
    auto assign = [](const std::string& t) { return [t](Str& s) { return s.Assign(t.c_str()); }; };
    // Passes two pointers and so takes the growing path, unlike an append of a string object,
    // which asks for the exact size.
    auto appendRange = [](const std::string& t) {
        return [t](Str& s) { return s.Append(t.data(), t.data() + t.size()); };
    };

    // A fresh string goes to the heap on its first appended character, since 257 elements exceed
    // the 16 inside the object. After "abc" was assigned, the inline buffer is in use, and one
    // more character fits there.
    const StorageCase cases[] = {
        {"fresh", [](Str&) { return 0; }, "", Storage::None, 0},
        {"3 chars assigned stay inside", assign("abc"), "abc", Storage::Inline, 0},
        {"15 chars assigned stay inside", assign(Chars(15)), Chars(15), Storage::Inline, 0},
        {"16 chars assigned go to an exact heap block", assign(c16), c16, Storage::Heap, 17},
        {"first append of a char takes 257", [](Str& s) { return s.Append('x'); }, "x", Storage::Heap, 257},
        {"first append of an empty range takes 257", appendRange(""), "", Storage::Heap, 257},
        {"append of 254 fits the first block", appendRange(c254), c254, Storage::Heap, 257},
        {"append of 300 grows by half", appendRange(c300), c300, Storage::Heap, 451},
        {"inline text grows in place by a char",
         [](Str& s) { return Steps([&] { return s.Assign("abc"); }, [&] { return s.Append('x'); }); }, "abcx", Storage::Inline, 0},
        {"inline text grows in place to 16 by an exact append",
         [&](Str& s) {
             // 2 + 13 characters and the terminator make 16 elements, which just fill the inline
             // buffer.
             Str other;
             return Steps([&] { return s.Assign("ab"); }, [&] { return other.Assign(c13.c_str()); },
                          [&] { return s.Append(other); });
         },
         "ab" + c13, Storage::Inline, 0},
        {"inline text moves to an exact heap block at 17",
         [&](Str& s) {
             // One character more than in the case before: 3 + 13 + 1 = 17 elements no longer fit
             // inside, and the heap block is exactly that large.
             Str other;
             return Steps([&] { return s.Assign("abc"); }, [&] { return other.Assign(c13.c_str()); },
                          [&] { return s.Append(other); });
         },
         "abc" + c13, Storage::Heap, 17},
        {"255 needed elements give 257",
         [&](Str& s) { return Steps([&] { return s.Assign(c16.c_str()); }, [&] { return appendRange(c238)(s); }); }, c16 + c238, Storage::Heap, 257},
        {"256 needed elements give 384",
         [&](Str& s) { return Steps([&] { return s.Assign(c16.c_str()); }, [&] { return appendRange(c239)(s); }); }, c16 + c239, Storage::Heap, 384},
        {"a heap text never moves back inside",
         [&](Str& s) { return Steps([&] { return s.Assign(c20.c_str()); }, [&] { return s.Assign("ab"); }); }, "ab", Storage::Heap, 21},
        {"clear keeps the capacity", [&](Str& s) { return Steps([&] { return s.Assign(c20.c_str()); }, [&] { return s.Clear(), 0; }); }, "",
         Storage::None, 21},
        {"trim of a fresh string stores a terminator inside", [](Str& s) { return s.TrimRight(); }, "",
         Storage::Inline, 0},
        {"erase keeps the capacity", [&](Str& s) { return Steps([&] { return s.Assign(c20.c_str()); }, [&] { return s.Erase(2, 100); }); }, "ab",
         Storage::Heap, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Str s;
        ASSERT_EQ(c.op(s), 0);
        EXPECT_EQ(Text(s), c.text);
        EXPECT_STREQ(StorageName(StorageOf(s)), StorageName(c.storage));
        // Comes last because measuring the capacity overwrites the text. The cleared string is
        // measured too: its storage reads as None, yet its 21 elements are still there.
        if (c.heapCapacity != 0) {
            EXPECT_EQ(HeapCapacity(s), c.heapCapacity);
        }
    }
}

TEST(KivBasStringBase, InlineGrowthAllocatesNothing)
{
    Str s;
    const unsigned int allocations = KivTestCountAllocations([&] {
        // An assertion that fails here leaves just the lambda, so the text check below is still
        // needed.
        ASSERT_EQ(s.Assign("abc"), 0);
        // 'd' to 'o' are 12 characters; with "abc" that makes 15, and the terminator fills element
        // 16.
        for (char c = 'd'; c <= 'o'; ++c) {  // up to 15 chars and the terminator
            ASSERT_EQ(s.Append(c), 0);
        }
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(Text(s), "abcdefghijklmno");
    EXPECT_EQ(StorageOf(s), Storage::Inline);
    // The 16th character needs 17 elements and thus the heap. Fired() confirms that an allocation
    // was tried, so the error does not come from some other check.
    KivTestAllocFailure fail(1);
    EXPECT_EQ(s.Append('p'), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(fail.Fired());
    EXPECT_EQ(Text(s), "abcdefghijklmno");
}

// With 1024 elements inside the object, the first growing request of 257 fits there, whereas the
// ordinary string goes to the heap. 1023 characters and the terminator fill the buffer exactly,
// and the next character forces the move.
TEST(KivBasStringBase, LargeInlineBufferKeepsFirstAmortisedBlockInside)
{
    BigStr s;
    ASSERT_EQ(s.Append('x'), 0);
    EXPECT_EQ(StorageOf(s), Storage::Inline);
    const std::string t = Chars(1023);
    ASSERT_EQ(s.Assign(t.c_str()), 0);
    EXPECT_EQ(StorageOf(s), Storage::Inline);
    ASSERT_EQ(s.Append('y'), 0);
    EXPECT_EQ(StorageOf(s), Storage::Heap);
    EXPECT_EQ(std::string(s.GetValue()), t + "y");
    s.Clear();
    EXPECT_STREQ(s.GetValue(), "");
}

// ---- swapping

TEST(KivBasStringBase, SwapExchangesContentsAndStorage)
{
    const std::string heapText = Chars(300);
    struct Start {
        const char* name;
        std::function<int(Str&)> make;
        std::string text;
        Storage storage;
        // Needed next to storage, because a cleared heap string reads as None but still owns its
        // block. That block decides where the next text goes.
        bool ownsHeapBlock;
    };
    const Start starts[] = {
        {"fresh", [](Str&) { return 0; }, "", Storage::None, false},
        {"inline short", [](Str& s) { return s.Assign("ab"); }, "ab", Storage::Inline, false},
        {"inline long", [](Str& s) { return s.Assign("abcdefghij"); }, "abcdefghij", Storage::Inline, false},
        {"heap", [&](Str& s) { return s.Assign(heapText.c_str()); }, heapText, Storage::Heap, true},
        {"cleared inline", [](Str& s) { return Steps([&] { return s.Assign("abc"); }, [&] { return s.Clear(), 0; }); },
         "", Storage::None, false},
        {"cleared heap",
         [&](Str& s) { return Steps([&] { return s.Assign(heapText.c_str()); }, [&] { return s.Clear(), 0; }); }, "",
         Storage::None, true},
    };
    // Each kind of start meets each kind, itself included: 6 x 6 = 36 pairs, in both orders.
    for (const auto& a : starts) {
        for (const auto& b : starts) {
            SCOPED_TRACE(std::string(a.name) + " with " + b.name);
            Str x, y;
            ASSERT_EQ(a.make(x), 0);
            ASSERT_EQ(b.make(y), 0);
            // Swapping must not allocate, even when one text is inline and the other on the heap;
            // a swap therefore cannot run out of memory.
            EXPECT_EQ(KivTestCountAllocations([&] { x.Swap(y); }), 0u);
            EXPECT_EQ(Text(x), b.text);
            EXPECT_EQ(Text(y), a.text);
            EXPECT_EQ(StorageOf(x), b.storage);
            EXPECT_EQ(StorageOf(y), a.storage);
            // Both strings stay usable: a heap block moved over is kept and
            // freed properly, an inline buffer not in use can be taken again.
            ASSERT_EQ(x.Append("-x"), 0);
            EXPECT_EQ(Text(x), b.text + "-x");
            // After the swap y has the storage that a made. "short" needs 6 elements, which fit
            // the inline buffer, but a heap block taken over from a is used again in preference to
            // it.
            ASSERT_EQ(y.Assign("short"), 0);
            EXPECT_EQ(Text(y), "short");
            EXPECT_EQ(StorageOf(y), a.ownsHeapBlock ? Storage::Heap : Storage::Inline);
        }
    }
}

// ---- every allocation failure is reported, and changes nothing

struct Snapshot {
    std::string text;
    Storage storage;
    const char* begin;

    // The braces fill the fields by position, so their order here must match the declaration.
    static Snapshot Of(Str& s) { return {Text(s), StorageOf(s), s.Begin()}; }
};

// One operation to be run under failing allocations. It returns 0 or an error code, as the string
// members do.
struct FailureOp {
    const char* name;
    std::function<int(Str&)> op;
    bool mayStoreTerminator;  // an append or insert on an empty vector may keep it
};

TEST(KivBasStringBase, EveryFailedAllocationLeavesTheStringUnchanged)
{
    // Upper-case letters differ from the lower-case start texts, so a partly written result would
    // be noticed.
    const std::string c10 = Chars(10, 'A'), c40 = Chars(40, 'A'), c300 = Chars(300, 'A');
    Str other40, other300, source;
    // The sources are filled before any failure is armed, so the failures hit the operation under
    // test alone.
    ASSERT_EQ(other40.Assign(c40.c_str()), 0);
    ASSERT_EQ(other300.Assign(c300.c_str()), 0);
    ASSERT_EQ(source.Assign(c300.c_str()), 0);

    // Not each pair allocates: assigning 10 characters to a fresh string stays inside the object,
    // so its first round already succeeds. GetBuffer reports failure as a null pointer, which its
    // row turns into the common error code. The replace starts at 0 on an empty string, where
    // position 1 would lie beyond the end.
    const FailureOp ops[] = {
        {"assign 40", [&](Str& s) { return s.Assign(c40.c_str()); }, false},
        {"assign 10", [&](Str& s) { return s.Assign(c10.c_str()); }, false},
        {"assign other", [&](Str& s) { return s.Assign(other300); }, false},
        {"append char", [](Str& s) { return s.Append('z'); }, true},
        {"append range 300", [&](Str& s) { return s.Append(c300.data(), c300.data() + 300); }, true},
        {"append text 40", [&](Str& s) { return s.Append(c40.c_str()); }, true},
        {"append other", [&](Str& s) { return s.Append(other300); }, false},
        {"append self", [](Str& s) { return s.Append(s); }, false},
        {"insert 300", [&](Str& s) { return s.Insert(s.GetSizeInElements() / 2, other300); }, true},
        {"replace by 300", [&](Str& s) { return s.Replace(s.IsEmpty() ? 0 : 1, 2, other300); }, false},
        {"resize 100", [](Str& s) { return s.ResizeElements(100); }, false},
        {"buffer 100", [](Str& s) { return s.GetBuffer(100) ? 0 : KIV_E_OUT_OF_MEMORY; }, false},
        {"reserve 1000", [](Str& s) { return s.Reserve(1000); }, false},
        {"substring of 30", [&](Str& s) { return source.GetSubString(s, 5, 30); }, false},
        {"substring to end", [&](Str& s) { return source.GetSubStringToEnd(s, 1); }, false},
    };
    struct Start {
        const char* name;
        std::function<int(Str&)> make;
    };
    // These cover a null Begin() with and without earlier use, text inside the object, and a
    // 33-character text that needs the heap.
    const Start starts[] = {
        {"fresh", [](Str&) { return 0; }},
        {"cleared", [](Str& s) { return Steps([&] { return s.Assign("abc"); }, [&] { return s.Clear(), 0; }); }},
        {"inline", [](Str& s) { return s.Assign("hello"); }},
        {"heap", [](Str& s) { return s.Assign("a string that is kept on the heap"); }},
    };

    for (const auto& start : starts) {
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(op.name) + " on " + start.name);
            // Fail the first allocation, then the second, ... until the
            // operation needs no more than the ones before.
            for (unsigned int failAt = 1;; ++failAt) {
                // A guard against looping forever if an operation kept allocating; the operations
                // here must finish with fewer than nine allocations made before the last round.
                ASSERT_LT(failAt, 10u);
                // Each round starts from a new string, so that storage won in an earlier round
                // cannot spare an allocation.
                Str s;
                ASSERT_EQ(start.make(s), 0);
                const Snapshot before = Snapshot::Of(s);
                int r;
                bool fired;
                {
                    // The inner block ends the injection before the checks, so the later append of
                    // "!" can allocate. Fired() is read while the injector still exists.
                    KivTestAllocFailure fail(failAt);
                    r = op.op(s);
                    fired = fail.Fired();
                }
                // No failure was reached, so the operation needed fewer than failAt allocations
                // and has to succeed. An operation with one allocation fails in round 1 and ends
                // the loop in round 2.
                if (!fired) {
                    EXPECT_EQ(r, 0);
                    break;
                }
                SCOPED_TRACE("allocation " + std::to_string(failAt) + " failed");
                EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
                const Snapshot after = Snapshot::Of(s);
                EXPECT_EQ(after.text, before.text);
                // The one permitted change: a string with a null Begin() may have stored its
                // terminator before the allocation failed. It has storage now but must still read
                // as empty.
                if (op.mayStoreTerminator && before.begin == nullptr && after.begin != nullptr) {
                    EXPECT_EQ(after.text, "");
                } else {
                    EXPECT_EQ(after.storage, before.storage);
                    EXPECT_EQ(after.begin, before.begin);
                }
                // The string stays usable.
                ASSERT_EQ(s.Append("!"), 0);
                EXPECT_EQ(Text(s), before.text + "!");
            }
        }
    }
}

TEST(KivBasStringBase, OverlongRequestsAreReportedAsOutOfMemory)
{
    Str s;
    ASSERT_EQ(s.Assign("abc"), 0);
    // 0xFFFFFFFF is reserved for measuring the text again, so 0xFFFFFFFE is the largest ordinary
    // length. Such requests must end in an error and leave "abc" alone, not wrap round to a small
    // size when the terminator or growth is added.
    EXPECT_EQ(s.ResizeElements(0xFFFFFFFEu), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(s.Reserve(0xFFFFFFFFu), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(s.GetBuffer(0xFFFFFFFEu), nullptr);
    EXPECT_EQ(Text(s), "abc");
}

// ---- assignment and appending

TEST(KivBasStringBase, AssignForms)
{
    Str s;
    // The count 0xFFFFFFFF means up to the terminator.
    ASSERT_EQ(s.Assign("abc", 0xFFFFFFFFu), 0);
    EXPECT_EQ(Text(s), "abc");
    EXPECT_EQ(s.GetSizeInElements(), 3u);
    EXPECT_EQ(s.Begin()[3], '\0');

    // A null text empties the string whatever the count says; the 7 must not lead to a read.
    EXPECT_EQ(s.Assign(nullptr, 7), 0);
    EXPECT_EQ(s.Begin(), nullptr);

    ASSERT_EQ(s.Assign("abcdef", 2), 0);
    EXPECT_STREQ(s.GetValue(), "ab");

    const char* t = "xyz";
    // An empty range empties the string without storing a terminator, so Begin() is null.
    // Appending an empty range to a fresh string does store one.
    ASSERT_EQ(s.Assign(t, t), 0);
    EXPECT_EQ(s.Begin(), nullptr);

    Str other;
    ASSERT_EQ(other.Assign("copy me"), 0);
    ASSERT_EQ(s.Assign(other), 0);
    EXPECT_EQ(Text(s), "copy me");
    EXPECT_EQ(Text(other), "copy me");
    // Different addresses show that the text was copied, not shared.
    EXPECT_NE(s.GetValue(), other.GetValue());

    // Source and destination are the same object here, so the text must not be dropped before it
    // is copied.
    ASSERT_EQ(s.Assign(s), 0);
    EXPECT_EQ(Text(s), "copy me");

    Str empty;
    ASSERT_EQ(s.Assign(empty), 0);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KivBasStringBase, EmbeddedZeroCountsUntilLengthIsReread)
{
    Str s;
    // An explicit count takes the zero along as an ordinary character, so the length is 5.
    ASSERT_EQ(s.Assign("ab\0cd", 5), 0);
    EXPECT_EQ(s.GetSizeInElements(), 5u);
    EXPECT_EQ(Text(s), std::string("ab\0cd", 5));
    // 0xFFFFFFFF asks the string to measure itself: the first zero is at index 2, so "cd" is cut
    // off.
    ASSERT_EQ(s.ResizeElements(0xFFFFFFFFu), 0);
    EXPECT_EQ(Text(s), "ab");
}

TEST(KivBasStringBase, AppendForms)
{
    Str s;
    ASSERT_EQ(s.Append("ab"), 0);
    ASSERT_EQ(s.Append('c'), 0);
    // The count limits the source, so just "de" is added.
    ASSERT_EQ(s.Append("defgh", 2), 0);
    char mutableText[] = "fg";
    ASSERT_EQ(s.Append(mutableText, mutableText + 2), 0);
    Str other;
    ASSERT_EQ(other.Assign("XY"), 0);
    ASSERT_EQ(s.Append(other), 0);
    EXPECT_EQ(Text(s), "abcdefgXY");

    Str self;
    ASSERT_EQ(self.Assign("ab"), 0);
    // The text read is also the text that grows; the amount to copy must be the old length 2, or
    // the copy would run into its own output.
    ASSERT_EQ(self.Append(self), 0);
    EXPECT_EQ(Text(self), "abab");

    // Self-append that has to move the text to a larger block first.
    const std::string big = Chars(200);
    // The assigned block holds exactly 201 elements and the doubled text needs 401, so the source
    // characters have to stay readable until they are in the new block.
    ASSERT_EQ(self.Assign(big.c_str()), 0);
    ASSERT_EQ(self.Append(self), 0);
    EXPECT_EQ(Text(self), big + big);

    Str fresh, emptyOther;
    // The result must read as an empty text whether or not a terminator was stored.
    ASSERT_EQ(fresh.Append(emptyOther), 0);
    EXPECT_STREQ(fresh.GetValue(), "");
}

TEST(KivBasStringBase, InsertAndReplace)
{
    struct Case {
        const char* start;
        unsigned int pos;
        const char* inserted;
        const char* expected;
    };
    // Valid positions run from 0 to the length itself; 5 in "hello" inserts at the end. Empty text
    // on either side is allowed.
    const Case inserts[] = {
        {"hello", 0, "<", "<hello"},
        {"hello", 2, "--", "he--llo"},
        {"hello", 5, ">", "hello>"},
        {"", 0, "abc", "abc"},
        {"hello", 3, "", "hello"},
    };
    for (const auto& c : inserts) {
        SCOPED_TRACE(std::string(c.start) + " at " + std::to_string(c.pos));
        Str s, other;
        ASSERT_EQ(s.Assign(c.start), 0);
        ASSERT_EQ(other.Assign(c.inserted), 0);
        ASSERT_EQ(s.Insert(c.pos, other), 0);
        EXPECT_EQ(Text(s), c.expected);
        // The overload that takes a plain text pointer has to give the same result as the one that
        // takes a string.
        Str t;
        ASSERT_EQ(t.Assign(c.start), 0);
        ASSERT_EQ(t.Insert(c.pos, c.inserted), 0);
        EXPECT_EQ(Text(t), c.expected);
    }

    struct ReplaceCase {
        const char* start;
        unsigned int pos, count;
        const char* by;
        const char* expected;
    };
    // The count is cut to what is left: from position 3 of "hello" at most 2 characters go, which
    // gives "hel" + "p!". At position 5 nothing is left to remove, so the replacement is appended.
    const ReplaceCase replaces[] = {
        {"hello", 1, 2, "XYZ", "hXYZlo"},
        {"hello", 0, 5, "", ""},
        {"hello", 3, 0xFFFFFFFFu, "p!", "help!"},
        {"hello", 4, 100, "", "hell"},
        {"hello", 5, 1, "!", "hello!"},
        {"", 0, 3, "new", "new"},
    };
    for (const auto& c : replaces) {
        SCOPED_TRACE(std::string(c.start) + " replace at " + std::to_string(c.pos));
        Str s, by;
        ASSERT_EQ(s.Assign(c.start), 0);
        ASSERT_EQ(by.Assign(c.by), 0);
        ASSERT_EQ(s.Replace(c.pos, c.count, by), 0);
        EXPECT_EQ(Text(s), c.expected);
    }
}

// ---- erasing, sizing, the buffer protocol

TEST(KivBasStringBase, Erase)
{
    struct Case {
        unsigned int pos, count;
        const char* expected;
    };
    // Counts are cut to the rest of the text, and a position at or behind the end removes nothing
    // and still returns 0. For example, {1, 3} takes "ell" out of "hello" and leaves "ho".
    const Case cases[] = {
        {1, 0xFFFFFFFFu, "h"}, {3, 100, "hel"}, {9, 1, "hello"}, {0, 0, "hello"},
        {0, 5, ""},            {1, 3, "ho"},    {5, 0xFFFFFFFFu, "hello"}, {0, 0xFFFFFFFFu, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.count));
        Str s;
        ASSERT_EQ(s.Assign("hello"), 0);
        ASSERT_EQ(s.Erase(c.pos, c.count), 0);
        EXPECT_EQ(Text(s), c.expected);
        // Erasing has to move the terminator along with the end of the text.
        EXPECT_EQ(*s.End(), '\0');
    }
    Str empty;
    // A string without storage stays that way; erasing does not store a terminator.
    EXPECT_EQ(empty.Erase(0, 0xFFFFFFFFu), 0);
    EXPECT_EQ(empty.Begin(), nullptr);
}

TEST(KivBasStringBase, ResizeAndBufferProtocol)
{
    Str s;
    ASSERT_EQ(s.Assign("hello"), 0);
    ASSERT_EQ(s.ResizeElements(2), 0);
    EXPECT_EQ(Text(s), "he");

    // The length becomes 10 at once and the old text "he" is kept. The characters between it and
    // the terminator at index 10 are for the caller to fill.
    char* buffer = s.GetBuffer(10);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(s.GetSizeInElements(), 10u);
    EXPECT_EQ(buffer[10], '\0');
    EXPECT_EQ(std::string(buffer, 2), "he");
    buffer[0] = 'a';
    buffer[1] = 'b';
    buffer[2] = 'c';
    buffer[3] = '\0';
    // Has to follow the writing, as the string still counts 10 characters. Measuring finds the
    // zero at index 3 and sets the length to 3.
    ASSERT_EQ(s.ResizeElements(0xFFFFFFFFu), 0);
    EXPECT_EQ(Text(s), "abc");

    // With 0xFFFFFFFF the buffer keeps the present text and its length.
    buffer = s.GetBuffer(0xFFFFFFFFu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(s.GetSizeInElements(), 3u);

    Str fresh;
    // A fresh string has no text to measure, so it takes its inline buffer and stores a
    // terminator; the caller gets a writable pointer, not null.
    buffer = fresh.GetBuffer(0xFFFFFFFFu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(*buffer, '\0');
    EXPECT_EQ(StorageOf(fresh), Storage::Inline);
}

// ---- trimming and substrings

TEST(KivBasStringBase, Trim)
{
    struct Case {
        const char* name;
        std::string start;
        std::function<int(Str&)> trim;
        std::string expected;
    };
    auto right = [](Str& s) { return s.TrimRight(); };
    auto left = [](Str& s) { return s.TrimLeft(); };
    auto both = [](Str& s) { return s.Trim(); };
    // Without arguments a trim removes space, tab, carriage return, line feed and vertical tab,
    // but not form feed. With arguments, the text is a set of characters whose order does not
    // matter, and the count says how many belong to it; an empty set removes nothing.
    const Case cases[] = {
        {"right: the five white spaces", "ab \t\r\n\v", right, "ab"},
        {"right: form feed stays", "ab\f", right, "ab\f"},
        {"right: only white space", " \t ", right, ""},
        {"right: inner space stays", " a b ", right, " a b"},
        {"right: one given char", "/a/b//", [](Str& s) { return s.TrimRight("/", 1); }, "/a/b"},
        {"right: count 0 removes nothing", "ab  ", [](Str& s) { return s.TrimRight(" ", 0); }, "ab  "},
        {"right: a set of chars", "path.,;", [](Str& s) { return s.TrimRight(";.,", 3); }, "path"},
        {"left", " \v\tab ", left, "ab "},
        {"left: nothing to skip", "ab ", left, "ab "},
        {"left: only white space", "  ", left, ""},
        {"left: form feed stays", "\fab", left, "\fab"},
        {"both", "\r\n ab c \n", both, "ab c"},
        {"both with a predicate", "xxabxx",
         [](Str& s) { return s.Trim(KivBasIsAmongCharsPred<char>("x", 1)); }, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Str s;
        ASSERT_EQ(s.Assign(c.start.c_str()), 0);
        ASSERT_EQ(c.trim(s), 0);
        EXPECT_EQ(Text(s), c.expected);
    }

    Str fresh;
    ASSERT_EQ(fresh.TrimLeft(), 0);
    EXPECT_EQ(fresh.Begin(), nullptr);  // nothing to do on an empty string
    ASSERT_EQ(fresh.TrimRight(), 0);
    EXPECT_NE(fresh.Begin(), nullptr);  // the length is always set
}

TEST(KivBasStringBase, SubStrings)
{
    struct Case {
        unsigned int pos, count;
        const char* expected;
    };
    // The count is cut at the end, so {4, 9} gives just "o". A start at or behind the end gives an
    // empty result, not an error.
    const Case cases[] = {
        {2, 0xFFFFFFFFu, "llo"}, {7, 1, ""}, {0, 0, ""}, {1, 3, "ell"}, {0, 5, "hello"}, {4, 9, "o"}, {5, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.count));
        Str s, dest;
        ASSERT_EQ(s.Assign("hello"), 0);
        // The old contents must be gone afterwards, also when the cut is empty.
        ASSERT_EQ(dest.Assign("old"), 0);
        ASSERT_EQ(s.GetSubString(dest, c.pos, c.count), 0);
        EXPECT_EQ(Text(dest), c.expected);
        EXPECT_EQ(Text(s), "hello");

        // The same cut in place.
        EXPECT_EQ(KivTestCountAllocations([&] { ASSERT_EQ(s.GetSubString(s, c.pos, c.count), 0); }), 0u);
        EXPECT_EQ(Text(s), c.expected);
    }

    Str s, dest;
    ASSERT_EQ(s.Assign("hello"), 0);
    ASSERT_EQ(s.GetSubStringToEnd(dest, 1), 0);
    EXPECT_EQ(Text(dest), "ello");
    // A start equal to the length clears the destination, so Begin() is null instead of pointing
    // to a terminator.
    ASSERT_EQ(s.GetSubStringToEnd(dest, 5), 0);
    EXPECT_EQ(dest.Begin(), nullptr);
    Str empty;
    ASSERT_EQ(empty.GetSubString(dest, 0, 3), 0);
    EXPECT_TRUE(dest.IsEmpty());
}

// ---- strings as elements of a vector

TEST(KivBasStringBase, VectorOfStringsMovesBySwapAndRollsBackFailedCopies)
{
    using Vec = KivBasVector<Str, KivBasAllocator<Str>>;
    // 40 characters do not fit inside the object. This matters below: a heap block keeps its
    // address when its owner is moved, inline text does not.
    const std::string longText = Chars(40);
    Str value;
    ASSERT_EQ(value.Assign(longText.c_str()), 0);

    Vec v;
    ASSERT_EQ(v.PushBack(value), 0);
    // Taken before the vector grows; copying the strings during growth would give the first one a
    // block at another address.
    const char* firstBlock = v[0].Begin();
    for (unsigned int i = 1; i < 100; ++i) {  // several regrowths of the vector
        ASSERT_EQ(v.PushBack(value), 0);
    }
    // Growth swapped the strings over: the first one still owns its block.
    EXPECT_EQ(v[0].Begin(), firstBlock);
    EXPECT_EQ(Text(v[99]), longText);

    // The string copy fails after the vector made room: the vector shrinks back.
    Vec w;
    // The first allocation is the vector's room and the second the 40-character copy, so the
    // failure comes when the vector has already grown.
    KivTestAllocFailure copyFails(2);
    EXPECT_EQ(w.PushBack(value), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(copyFails.Fired());
    EXPECT_EQ(w.GetSize(), 0u);

    // A failed copy in an insert leaves the old elements in place.
    Str a, b, c;
    ASSERT_EQ(a.Assign("a"), 0);
    ASSERT_EQ(b.Assign(longText.c_str()), 0);
    ASSERT_EQ(c.Assign("c"), 0);
    Vec x;
    ASSERT_EQ(x.PushBack(a), 0);
    ASSERT_EQ(x.PushBack(c), 0);
    Str inserted[2];
    // "x" is copied into its object without an allocation, then the long text fails. The insert
    // thus breaks off halfway, with one new element already made, and has to close the gap between
    // "a" and "c" again.
    ASSERT_EQ(inserted[0].Assign("x"), 0);
    ASSERT_EQ(inserted[1].Assign(longText.c_str()), 0);
    KivTestAllocFailure secondCopyFails(1);  // room is there; the 40-char copy allocates
    EXPECT_EQ(x.Insert(x.Begin() + 1, inserted, inserted + 2), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(secondCopyFails.Fired());
    ASSERT_EQ(x.GetSize(), 2u);
    EXPECT_EQ(Text(x[0]), "a");
    EXPECT_EQ(Text(x[1]), "c");
}

// ---- the UTF-16 instance

TEST(KivBasStringBase, Utf16Instance)
{
    // The shared empty text is a single 16-bit unit, so a terminator here takes two bytes.
    static_assert(sizeof(WStr::EMPTY_STRING) == 2);
    WStr s;
    EXPECT_EQ(s.GetValue(), WStr::EMPTY_STRING);
    EXPECT_EQ(s.GetSizeInElements(), 0u);

    // The units hold a surrogate pair at index 2 and 3 and a zero at index 4, with one more unit
    // behind it.
    const unsigned short units[] = {0x0048, 0x00E9, 0xD83D, 0xDE00, 0x0000, 0x0041};
    unsigned short* buffer = s.GetBuffer(6);
    ASSERT_NE(buffer, nullptr);
    for (unsigned int i = 0; i < 6; ++i) {
        buffer[i] = units[i];
    }
    EXPECT_EQ(buffer[6], 0);
    EXPECT_EQ(s.GetSizeInElements(), 6u);
    // Measuring ends at the zero at index 4. The pair counts as two units, so the length is 4 and
    // not 3.
    ASSERT_EQ(s.ResizeElements(0xFFFFFFFFu), 0);
    EXPECT_EQ(s.GetSizeInElements(), 4u);
    EXPECT_EQ(s.GetValue()[3], 0xDE00);
    EXPECT_EQ(s.GetValue()[4], 0);

    // 16 units (with terminator) are an exact request that stays inside.
    ASSERT_NE(s.GetBuffer(15), nullptr);
    EXPECT_EQ(StorageOf(s), Storage::Inline);
    ASSERT_NE(s.GetBuffer(16), nullptr);
    EXPECT_EQ(StorageOf(s), Storage::Heap);
}

}  // namespace
