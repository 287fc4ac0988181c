// KivBasVector: growth sequences, the inline buffer and its transitions, Swap of
// inline against heap storage, insert/remove/assign, and the all-or-nothing
// behaviour under a failure at each allocation of a multi-step operation.
#include "base/KivBasVector.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A string-like element: owns heap text, copies through Assign (KIV_E_OUT_OF_MEMORY when
// its copy gets no memory) and moves by swapping.
class Text {
public:
    // The null pointer stands for a text that was never set. Str reads it as an empty string and
    // Assign copies it through Clear, so a default element needs no allocation.
    Text() = default;
    // A constructor has no result to return, so a failed allocation shows only as a null m_data
    // and an empty Str. Tests that inject failures therefore build their texts before arming one.
    explicit Text(const char* text) { (void)Set(text); }
    // With copying deleted, the vector can duplicate an element only through Assign and relocate
    // it only by swapping. A member-wise copy would leave two owners of m_data, and both
    // destructors would delete it.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { delete[] m_data; }

    int Set(const char* text)
    {
        // The copy is complete before the old text is deleted. A failed allocation thus leaves the
        // element unchanged, and assigning a Text to itself reads a source that is still alive.
        // The nothrow form reports exhaustion as null, which becomes the result code; plain new
        // would throw through the vector instead.
        char* copy = new (std::nothrow) char[std::strlen(text) + 1];
        if (copy == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        std::strcpy(copy, text);
        delete[] m_data;
        m_data = copy;
        return KIV_OK;
    }
    // A null source must not reach Set, because strlen needs a real string.
    int Assign(const Text& other) { return other.m_data == nullptr ? Clear() : Set(other.m_data); }
    void Swap(Text& other) { std::swap(m_data, other.m_data); }
    std::string Str() const { return m_data == nullptr ? std::string() : std::string(m_data); }

private:
    // Returns a result although it cannot fail, so that Assign can pick either branch in one
    // expression.
    int Clear()
    {
        delete[] m_data;
        m_data = nullptr;
        return KIV_OK;
    }
    char* m_data = nullptr;
};

// A record of three 32-bit fields copied by its assignment operator.
struct Entry {
    unsigned int type, mask, id;
};

// A record whose copy fails for the value -1.
struct Fragile {
    int value = 0;
    int Assign(const Fragile& other)
    {
        // The check comes before the write, so a refused copy leaves the target's value as it was.
        if (other.value == -1) {
            return KIV_E_INVALID_DATA;
        }
        value = other.value;
        return KIV_OK;
    }
};

using CharVector = KivBasVector<char, KivBasAllocator<char>>;
using InlineVector = KivBasVector<char, KivBasBufAllocator<char, 16u, KivBasProcessHeapAllocator<char>>>;
using BigInlineVector = KivBasVector<char, KivBasBufAllocator<char, 1024u, KivBasProcessHeapAllocator<char>>>;
using TextVector = KivBasVector<Text>;

template <class V>
std::string Chars(const V& v)
{
    return std::string(v.Begin(), v.End());
}

// Stores the characters without their terminator, so a fresh vector ends with a capacity of
// exactly the text's length. ASSERT_EQ leaves only this helper; the calling test runs on after a
// failure here.
template <class V>
void SetChars(V& v, const char* text)
{
    ASSERT_EQ(v.Assign(text, text + std::strlen(text)), KIV_OK);
}

std::vector<std::string> Texts(const TextVector& v)
{
    std::vector<std::string> out;
    for (const Text* p = v.Begin(); p != v.End(); ++p) {
        out.push_back(p->Str());
    }
    return out;
}

// Fills through PushBack, so a vector without storage gets the first amortised block of 33
// elements rather than an exact fit. Each text costs two allocations beside the storage: the local
// Text and the element copied from it.
void SetTexts(TextVector& v, std::initializer_list<const char*> texts)
{
    v.Clear();
    for (const char* t : texts) {
        Text text(t);
        ASSERT_EQ(v.PushBack(text), KIV_OK);
    }
}

// The null check comes first because a vector without storage is neither inline nor on the heap.
bool IsInline(const InlineVector& v)
{
    return v.Data() != nullptr && v.GetAllocator().IsInlineBlock(v.Data());
}

// The capacities that PushBack passes through up to count elements.
template <class T>
std::vector<unsigned int> PushBackCapacities(unsigned int count)
{
    KivBasVector<T> v;
    std::vector<unsigned int> capacities;
    // A capacity is recorded only when it differs from the last one. For char the list gains an
    // entry at elements 1, 258, 388 and 583, which are the pushes that find the storage full.
    for (unsigned int i = 0; i < count; ++i) {
        EXPECT_EQ(v.PushBack(T{}), KIV_OK);
        if (capacities.empty() || capacities.back() != v.GetCapacity()) {
            capacities.push_back(v.GetCapacity());
        }
    }
    return capacities;
}

TEST(KivBasVector, FreshVectorOwnsNothing)
{
    CharVector v;
    EXPECT_EQ(v.GetSize(), 0u);
    EXPECT_EQ(v.GetCapacity(), 0u);
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(v.Data(), nullptr);
    // A request for zero elements has to be a success that leaves the storage pointer null, not a
    // zero-sized block.
    EXPECT_EQ(KivTestCountAllocations([&] {
                  EXPECT_EQ(v.Reserve(0), KIV_OK);
                  EXPECT_EQ(v.Resize(0), KIV_OK);
              }),
              0u);
    EXPECT_EQ(v.Data(), nullptr);
}

// The first amortised block holds 256 / sizeof(T) + 1 elements: 257 for one byte, 33 for eight,
// and 256 / 12 + 1 = 22 for Entry. After that a full vector needs capacity + 1 elements and gets
// one and a half times that, rounded down: 258 * 3 / 2 = 387, 388 * 3 / 2 = 582, 583 * 3 / 2 =
// 874.
TEST(KivBasVector, GrowthSequences)
{
    EXPECT_EQ(PushBackCapacities<char>(600), (std::vector<unsigned int>{257, 387, 582, 874}));
    EXPECT_EQ(PushBackCapacities<unsigned short>(200), (std::vector<unsigned int>{129, 195, 294}));
    EXPECT_EQ(PushBackCapacities<unsigned int>(100), (std::vector<unsigned int>{65, 99, 150}));
    EXPECT_EQ(PushBackCapacities<unsigned long long>(60), (std::vector<unsigned int>{33, 51, 78}));
    EXPECT_EQ(PushBackCapacities<Entry>(60), (std::vector<unsigned int>{22, 34, 52, 79}));
}

TEST(KivBasVector, ExactRequestsAndShrinking)
{
    CharVector v;
    // Resize and Reserve ask for exactly what they are given, and neither gives storage back: the
    // smaller size and the smaller reservation both leave the capacity at 10.
    EXPECT_EQ(v.Resize(10), KIV_OK);
    EXPECT_EQ(v.GetCapacity(), 10u);
    EXPECT_EQ(v.Resize(4), KIV_OK);
    EXPECT_EQ(v.GetSize(), 4u);
    EXPECT_EQ(v.GetCapacity(), 10u);
    EXPECT_EQ(v.Reserve(2), KIV_OK);
    EXPECT_EQ(v.GetCapacity(), 10u);
    EXPECT_EQ(v.ReserveInternal(11, false), KIV_OK);  // 11 bytes < 256: first grown block
    EXPECT_EQ(v.GetCapacity(), 257u);
    // 300 is past the small first block, so the amortised rule applies to the request itself: 300
    // * 3 / 2 = 450.
    EXPECT_EQ(v.ReserveInternal(300, false), KIV_OK);
    EXPECT_EQ(v.GetCapacity(), 450u);
}

TEST(KivBasVector, GrowthKeepsTheElements)
{
    TextVector v;
    SetTexts(v, {"one", "two", "three"});
    const Text* before = v.Begin();
    // The pushes left room for 33 elements, so 1000 forces a new block. The old pointer is only
    // compared afterwards, never read through.
    ASSERT_EQ(v.Reserve(1000), KIV_OK);
    EXPECT_NE(v.Begin(), before);
    EXPECT_EQ(Texts(v), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(KivBasVector, InlineBufferTransitions)
{
    InlineVector v;
    const unsigned int allocations = KivTestCountAllocations([&] {
        // An inline capacity is the amount requested, not the 16 the buffer could hold. That is
        // why the later request for 16 still counts as growth, though the data stays where it is.
        EXPECT_EQ(v.Reserve(10), KIV_OK);
        EXPECT_TRUE(IsInline(v));
        EXPECT_EQ(v.GetCapacity(), 10u);
        SetChars(v, "0123456789");
        char* inlineData = v.Data();
        EXPECT_EQ(v.Reserve(16), KIV_OK);  // grows in place
        EXPECT_EQ(v.Data(), inlineData);
        EXPECT_EQ(v.GetCapacity(), 16u);
        EXPECT_EQ(v.ReserveInternal(12, false), KIV_OK);
        EXPECT_EQ(v.GetCapacity(), 16u);
    });
    EXPECT_EQ(allocations, 0u);

    // One element more than the buffer holds moves the vector to the heap with an exact capacity.
    // The characters must be carried over, and the buffer must be marked free so that it can be
    // used again.
    EXPECT_EQ(v.Reserve(17), KIV_OK);
    EXPECT_FALSE(IsInline(v));
    EXPECT_EQ(v.GetCapacity(), 17u);
    EXPECT_FALSE(v.GetAllocator().IsInlineInUse());
    EXPECT_EQ(Chars(v), "0123456789");
}

TEST(KivBasVector, InlineVectorGrowsInPlaceOnAmortisedRequests)
{
    // A 3-character text with its terminator sits inline with capacity 4; one
    // more element by an amortised request grows the inline capacity to 5.
    InlineVector v;
    // The length of 4 includes the terminator, so End() - 1 points at it. Inserting there pushes
    // the terminator back, and the data can still be compared as a C string.
    ASSERT_EQ(v.Assign("abc", 4), KIV_OK);
    EXPECT_TRUE(IsInline(v));
    EXPECT_EQ(v.GetCapacity(), 4u);
    const char x = 'x';
    EXPECT_EQ(KivTestCountAllocations([&] { EXPECT_EQ(v.Insert(v.End() - 1, &x, &x + 1), KIV_OK); }), 0u);
    EXPECT_TRUE(IsInline(v));
    EXPECT_EQ(v.GetCapacity(), 5u);
    EXPECT_STREQ(v.Data(), "abcx");
}

TEST(KivBasVector, FirstPushBackOnInlineVectors)
{
    // The first PushBack asks for the amortised 257 elements, not for one. That exceeds a
    // 16-character buffer and goes to the heap, while the 1024-character buffer takes it without
    // an allocation.
    InlineVector small;
    EXPECT_EQ(small.PushBack('a'), KIV_OK);
    EXPECT_FALSE(IsInline(small));
    EXPECT_EQ(small.GetCapacity(), 257u);

    BigInlineVector big;
    EXPECT_EQ(KivTestCountAllocations([&] { EXPECT_EQ(big.PushBack('a'), KIV_OK); }), 0u);
    EXPECT_TRUE(big.GetAllocator().IsInlineBlock(big.Data()));
    EXPECT_EQ(big.GetCapacity(), 257u);
}

TEST(KivBasVector, InsertAtEveryPosition)
{
    struct Case {
        unsigned int index;
        const char* inserted;
        const char* expected;
    };
    // The indexes cover the front, the middle and the end, where no tail has to move, and the last
    // case inserts nothing.
    const Case cases[] = {
        {0, "xy", "xyabcde"}, {1, "xy", "axybcde"}, {3, "xy", "abcxyde"}, {5, "xy", "abcdexy"},
        {1, "wxyz", "awxyzbcde"},  // gap wider than the tail after it
        {2, "", "abcde"},
    };
    for (const Case& c : cases) {
        CharVector chars;
        SetChars(chars, "abcde");
        // The vector is exactly full with 5 characters, so inserting any text has to reallocate,
        // and the position, given as a pointer into the old block, must carry over to the new one.
        // The text vector below has room for 33 elements and takes the other route, opening the
        // gap in place.
        EXPECT_EQ(chars.Insert(chars.Begin() + c.index, c.inserted, c.inserted + std::strlen(c.inserted)), KIV_OK);
        EXPECT_EQ(Chars(chars), c.expected);

        // The same through swapping elements.
        TextVector texts;
        SetTexts(texts, {"a", "b", "c", "d", "e"});
        std::vector<std::string> expected;
        for (const char* p = c.expected; *p != '\0'; ++p) {
            expected.push_back(std::string(1, *p));
        }
        TextVector inserted;
        for (const char* p = c.inserted; *p != '\0'; ++p) {
            const char one[2] = {*p, '\0'};
            Text t(one);
            ASSERT_EQ(inserted.PushBack(t), KIV_OK);
        }
        EXPECT_EQ(texts.Insert(texts.Begin() + c.index, inserted.Begin(), inserted.End()), KIV_OK);
        EXPECT_EQ(Texts(texts), expected) << c.expected;
    }
}

TEST(KivBasVector, InsertOfEmptyRangeAllocatesNothing)
{
    CharVector v;
    const char* text = "abc";
    EXPECT_EQ(KivTestCountAllocations([&] { EXPECT_EQ(v.Insert(v.Begin(), text, text), KIV_OK); }), 0u);
    EXPECT_EQ(v.Data(), nullptr);
}

TEST(KivBasVector, InsertWithFailingCopyRestoresTheVector)
{
    // The first source element copies and the second is refused, so Insert fails with its gap half
    // filled. It has to drop the 8 and close the gap again, wherever the gap was opened. Room for
    // 65 elements is already there, so the failure comes from the copy and not from growth.
    for (unsigned int index = 0; index <= 3; ++index) {
        KivBasVector<Fragile> v;
        for (int value : {1, 2, 3}) {
            ASSERT_EQ(v.PushBack(Fragile{value}), KIV_OK);
        }
        const Fragile source[2] = {{8}, {-1}};
        EXPECT_EQ(v.Insert(v.Begin() + index, source, source + 2), KIV_E_INVALID_DATA);
        ASSERT_EQ(v.GetSize(), 3u);
        EXPECT_EQ(v[0].value, 1);
        EXPECT_EQ(v[1].value, 2);
        EXPECT_EQ(v[2].value, 3);
        EXPECT_GE(v.GetCapacity(), 5u);
    }
}

TEST(KivBasVector, InsertFailingAtEachAllocation)
{
    const std::vector<std::string> original = {"a", "b", "c", "d"};
    for (unsigned int index : {0u, 1u, 4u}) {
        TextVector source;
        SetTexts(source, {"x", "y", "z"});
        const unsigned int failures = KivTestForEachAllocationFailure([&](unsigned int i) {
            TextVector v;
            SetTexts(v, {"a", "b", "c", "d"});
            // The source and the vector are filled before the failure is armed, so only
            // allocations made by Insert can be hit. The flag returned at the end tells a run that
            // was hit from one that finished.
            KivTestAllocFailure failure(i);
            const int result = v.Insert(v.Begin() + index, source.Begin(), source.End());
            if (failure.Fired()) {
                EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY) << i;
                EXPECT_EQ(Texts(v), original) << i;
            } else {
                EXPECT_EQ(result, KIV_OK);
                std::vector<std::string> expected = original;
                expected.insert(expected.begin() + index, {"x", "y", "z"});
                EXPECT_EQ(Texts(v), expected);
            }
            return failure.Fired();
        });
        EXPECT_EQ(failures, 3u);  // nothing to grow: one allocation per copied text
    }
}

TEST(KivBasVector, PushBackFailures)
{
    // The storage cannot grow: nothing changes.
    CharVector chars;
    {
        // The first allocation of a push into a fresh vector is its storage, so the element copy
        // is never reached.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(chars.PushBack('a'), KIV_E_OUT_OF_MEMORY);
    }
    EXPECT_EQ(chars.GetCapacity(), 0u);
    EXPECT_EQ(chars.Data(), nullptr);

    // The storage grew but the copy failed: the size goes back, the capacity stays.
    TextVector texts;
    SetTexts(texts, {"kept"});
    // Clear keeps the block, so the next push needs no storage and its first allocation is the
    // element's own text.
    texts.Clear();
    Text value("value");
    {
        KivTestAllocFailure failure(1);
        EXPECT_EQ(texts.PushBack(value), KIV_E_OUT_OF_MEMORY);
    }
    EXPECT_EQ(texts.GetSize(), 0u);
    {
        TextVector grown;
        // In a fresh vector the storage is allocation 1 and the copied text allocation 2. Failing
        // the second leaves the new block of 256 / 8 + 1 = 33 pointers in place with no element in
        // it.
        KivTestAllocFailure failure(2);
        EXPECT_EQ(grown.PushBack(value), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
        EXPECT_EQ(grown.GetSize(), 0u);
        EXPECT_EQ(grown.GetCapacity(), 33u);
    }
}

TEST(KivBasVector, Remove)
{
    struct Case {
        unsigned int index, count;
        const char* expected;
    };
    // Covers the front, the middle, the last element, the whole vector and an empty removal. The
    // capacity stays at 6 in each, since Remove gives no storage back.
    const Case cases[] = {
        {0, 1, "bcdef"}, {2, 2, "abef"}, {5, 1, "abcde"}, {0, 6, ""}, {3, 0, "abcdef"},
    };
    for (const Case& c : cases) {
        CharVector v;
        SetChars(v, "abcdef");
        EXPECT_EQ(v.Remove(c.index, c.count), KIV_OK);
        EXPECT_EQ(Chars(v), c.expected);
        EXPECT_EQ(v.GetCapacity(), 6u);
    }

    TextVector texts;
    SetTexts(texts, {"a", "b", "c", "d"});
    Text* next = nullptr;
    // The range is half-open, so "b" and "c" go and next points at "d", which has moved into their
    // place. When the last element is removed there is no successor, and next equals End().
    EXPECT_EQ(texts.Remove(texts.Begin() + 1, texts.Begin() + 3, next), KIV_OK);
    EXPECT_EQ(next, texts.Begin() + 1);
    EXPECT_EQ(Texts(texts), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(texts.Remove(texts.Back(), next), KIV_OK);
    EXPECT_EQ(next, texts.End());
    EXPECT_EQ(texts.PopBack(), KIV_OK);
    EXPECT_TRUE(texts.IsEmpty());
}

TEST(KivBasVector, AssignOfPlainValuesIsExact)
{
    CharVector v;
    SetChars(v, "hello");
    EXPECT_EQ(v.GetCapacity(), 5u);
    // Assigning a vector to itself must not clear the source before it is read.
    EXPECT_EQ(v.Assign(v), KIV_OK);
    EXPECT_EQ(Chars(v), "hello");

    CharVector other;
    SetChars(other, "xy");
    EXPECT_EQ(v.Assign(other), KIV_OK);
    EXPECT_EQ(Chars(v), "xy");
    EXPECT_EQ(v.GetCapacity(), 5u);

    // 13 characters do not fit the capacity of 5, so Assign needs a new block; when it gets none,
    // the old text must still be there.
    KivTestAllocFailure failure(1);
    EXPECT_EQ(v.Assign("a longer text", 13), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(Chars(v), "xy");
}

TEST(KivBasVector, AssignFailingAtEachAllocationKeepsTheOldContents)
{
    // Without spare room the copy is built in a new vector; with room it is
    // appended behind the old elements. Both keep the old contents on failure.
    for (unsigned int spare : {0u, 10u}) {
        TextVector old, source;
        SetTexts(old, {"old1", "old2"});
        SetTexts(source, {"p", "q", "r"});
        const unsigned int failures = KivTestForEachAllocationFailure([&](unsigned int i) {
            TextVector v;
            // Assign gives an exact capacity of 2, where SetTexts would have left room for 33 and
            // the case without spare room would never run. With spare = 10 the capacity is 12,
            // enough for the two old and three new elements side by side.
            EXPECT_EQ(v.Assign(old), KIV_OK);
            EXPECT_EQ(v.GetCapacity(), 2u);
            EXPECT_EQ(v.Reserve(v.GetSize() + spare), KIV_OK);
            KivTestAllocFailure failure(i);
            const int result = v.Assign(source);
            if (failure.Fired()) {
                EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY);
                EXPECT_EQ(Texts(v), (std::vector<std::string>{"old1", "old2"}));
            } else {
                EXPECT_EQ(result, KIV_OK);
                EXPECT_EQ(Texts(v), (std::vector<std::string>{"p", "q", "r"}));
            }
            return failure.Fired();
        });
        EXPECT_EQ(failures, spare == 0 ? 4u : 3u);  // the new block, then one per text
    }
}

TEST(KivBasVector, HugeRequestsFailLikeAnExhaustedHeap)
{
    CharVector v;
    SetChars(v, "keep");
    // The limits are probed from several sides. 0xAAAAAAAA * 3 / 2 is 0xFFFFFFFF, the largest
    // 32-bit value, and for 4-byte elements 0x20000000 of them make 0x80000000 bytes, the same
    // byte count as the first request.
    EXPECT_EQ(v.Reserve(0x80000000u), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(v.Resize(0xFFFFFFFFu), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(v.ReserveInternal(0xAAAAAAAAu, false), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(Chars(v), "keep");
    EXPECT_EQ(v.GetCapacity(), 4u);

    KivBasVector<unsigned int> words;
    EXPECT_EQ(words.Resize(0x20000000u), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(words.Data(), nullptr);
}

TEST(KivBasVector, InlineVectorFailingToLeaveTheBuffer)
{
    InlineVector v;
    SetChars(v, "abc");
    ASSERT_TRUE(IsInline(v));
    KivTestAllocFailure failure(1);
    // The buffer may be given up only once the heap block exists, so a failed move leaves the
    // inline state, contents and capacity as they were.
    EXPECT_EQ(v.Reserve(17), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(IsInline(v));
    EXPECT_TRUE(v.GetAllocator().IsInlineInUse());
    EXPECT_EQ(Chars(v), "abc");
    EXPECT_EQ(v.GetCapacity(), 3u);
}

TEST(KivBasVector, SwapInlineAgainstHeap)
{
    const std::string longText(300, 'h');
    InlineVector small, large;
    SetChars(small, "abc");
    SetChars(large, longText.c_str());
    const char* heapBlock = large.Data();

    // The heap block can change hands by pointer, but inline characters live inside their vector
    // object and have to be copied into the other one's buffer. Neither needs memory, so Swap
    // cannot fail and returns no result.
    const unsigned int allocations = KivTestCountAllocations([&] { small.Swap(large); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(small.Data(), heapBlock);
    EXPECT_EQ(Chars(small), longText);
    EXPECT_FALSE(small.GetAllocator().IsInlineInUse());
    EXPECT_TRUE(IsInline(large));
    EXPECT_EQ(Chars(large), "abc");
    EXPECT_EQ(large.GetCapacity(), 3u);

    large.Swap(small);  // and back, from the other side
    EXPECT_EQ(large.Data(), heapBlock);
    EXPECT_TRUE(IsInline(small));
    EXPECT_EQ(Chars(small), "abc");

    // The receiver's buffer is usable afterwards and the giver's is free again.
    ASSERT_EQ(small.Reserve(16), KIV_OK);
    EXPECT_TRUE(IsInline(small));
}

TEST(KivBasVector, SwapInlineAgainstInlineAndEmpty)
{
    InlineVector a, b, empty;
    SetChars(a, "ab");
    SetChars(b, "vwxyz");
    // The capacity of 9 differs from both sizes, which shows that each inline capacity travels
    // with its contents.
    ASSERT_EQ(b.Reserve(9), KIV_OK);
    a.Swap(b);
    EXPECT_EQ(Chars(a), "vwxyz");
    EXPECT_EQ(a.GetCapacity(), 9u);
    EXPECT_EQ(Chars(b), "ab");
    EXPECT_EQ(b.GetCapacity(), 2u);
    EXPECT_TRUE(IsInline(a));
    EXPECT_TRUE(IsInline(b));

    // The empty side has no storage to give, so a must end with a null pointer and a free buffer
    // rather than an inline block of size zero.
    a.Swap(empty);
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(Chars(empty), "vwxyz");
    EXPECT_TRUE(IsInline(empty));
    EXPECT_FALSE(a.GetAllocator().IsInlineInUse());

    a.Swap(a);
    EXPECT_EQ(a.Data(), nullptr);
}

TEST(KivBasVector, SwapOfHeapVectorsExchangesBlocks)
{
    TextVector a, b;
    SetTexts(a, {"a1", "a2"});
    SetTexts(b, {"b1"});
    // Equal block addresses after the swap prove that the elements were not copied or moved one by
    // one.
    const Text* aBlock = a.Begin();
    a.Swap(b);
    EXPECT_EQ(b.Begin(), aBlock);
    EXPECT_EQ(Texts(a), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(Texts(b), (std::vector<std::string>{"a1", "a2"}));
}

TEST(KivBasVector, ClearKeepsTheStorage)
{
    TextVector v;
    SetTexts(v, {"x", "y"});
    const Text* block = v.Begin();
    const unsigned int capacity = v.GetCapacity();
    v.Clear();
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(v.Begin(), block);
    EXPECT_EQ(v.GetCapacity(), capacity);
    EXPECT_EQ(KivTestCountAllocations([&] { SetTexts(v, {"z"}); }), 2u);  // the text and its copy
}

}  // namespace

namespace {

// Random mixes of every growing and shrinking operation, checked against
// std::vector after each step; plain values inline and on the heap, and
// swapping elements. Every fourth step also fails one of the first allocations
// of the operation: it must then report KIV_E_OUT_OF_MEMORY and change nothing.
template <class V, class Make, class Read>
unsigned int RunAgainstModel(unsigned int seed, Make make, Read read)
{
    unsigned int failures = 0;
    // A fixed seed repeats the same sequence on one C library, so a reported step can be reached
    // again.
    std::srand(seed);
    V v, other;
    std::vector<std::string> model, otherModel;
    for (int step = 0; step < 2000; ++step) {
        // Operations 0 and 1 both push, which favours growth. An operation whose extra condition
        // does not hold does nothing, and the checks below then expect success and unchanged
        // contents.
        const int op = std::rand() % 9;
        const unsigned int size = v.GetSize();
        // Inputs are made before the failure is armed.
        V source;
        std::vector<std::string> values;
        const int count = op <= 2 ? (op == 2 ? std::rand() % 20 : 1) : 0;
        for (int i = 0; i < count; ++i) {
            auto value = make(std::rand() % 26);
            EXPECT_EQ(source.PushBack(value), KIV_OK);
            values.push_back(read(value));
        }
        // The index may equal size, which is a valid insertion point, and removed stays within the
        // tail. With size 5 and index 2 it is 0 to 3; with index 5 it is 0.
        const unsigned int index = static_cast<unsigned int>(std::rand()) % (size + 1);
        const unsigned int removed = size == 0 ? 0 : static_cast<unsigned int>(std::rand()) % (size - index + 1);
        // The step is applied to a copy, and the model takes it over only on success. After a
        // fired failure the vector is thus compared with the state before the step.
        std::vector<std::string> expected = model;
        int result = KIV_OK;

        const unsigned int capacity = v.GetCapacity();
        // Zero arms nothing. Otherwise one of the allocations 1 to 4 is due to fail, and an
        // operation that makes fewer of them finishes normally.
        KivTestFailAllocationAt(std::rand() % 4 == 0 ? 1 + std::rand() % 4 : 0);
        if (op <= 1) {
            result = v.PushBack(source[0]);
            expected.push_back(values[0]);
        } else if (op == 2) {
            result = v.Insert(v.Begin() + index, source.Begin(), source.End());
            expected.insert(expected.begin() + index, values.begin(), values.end());
        } else if (op == 3 && size > 0) {
            result = v.Remove(index, removed);
            expected.erase(expected.begin() + index, expected.begin() + index + removed);
        } else if (op == 4) {
            v.Swap(other);
            // otherModel changes here at once, without waiting for the outcome. This holds only
            // because Swap makes no allocation that could fail.
            std::swap(expected, otherModel);
        } else if (op == 5 && std::rand() % 4 == 0) {
            result = v.Assign(other);
            expected = otherModel;
        } else if (op == 6 && std::rand() % 8 == 0) {
            v.Clear();
            expected.clear();
        } else if (op == 7 && size > 0) {
            result = v.PopBack();
            expected.pop_back();
        } else if (op == 8) {
            // Exact growth: allocates (or grows inline in place) and leaves no spare room.
            result = v.Reserve(capacity + 1 + static_cast<unsigned int>(std::rand()) % 10);
        }
        // The flag is read before disarming, and disarming comes before the checks so that they
        // run without an armed failure.
        const bool fired = KivTestAllocationFailureFired();
        KivTestFailAllocationAt(0);

        if (fired) {
            EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY) << "step " << step;
            // A failed step may leave a larger block behind, as when storage grew and an element
            // copy then failed, but it may not shrink one.
            EXPECT_GE(v.GetCapacity(), capacity);
            ++failures;
        } else {
            EXPECT_EQ(result, KIV_OK) << "step " << step;
            model = expected;
        }
        EXPECT_LE(v.GetSize(), v.GetCapacity());
        std::vector<std::string> actual;
        for (unsigned int i = 0; i < v.GetSize(); ++i) {
            actual.push_back(read(v[i]));
        }
        if (actual != model) {
            ADD_FAILURE() << "contents differ after step " << step << " (operation " << op << ")";
            // Stops at the first difference, since the later steps would only report the same one
            // again.
            return failures;
        }
    }
    return failures;
}

TEST(KivBasVector, RandomOperationsMatchAModel)
{
    const auto makeChar = [](int n) { return static_cast<char>('a' + n); };
    const auto readChar = [](char c) { return std::string(1, c); };
    unsigned int charFailures = 0;
    for (unsigned int seed : {1u, 2u, 3u}) {
        charFailures += RunAgainstModel<CharVector>(seed, makeChar, readChar);
        charFailures += RunAgainstModel<InlineVector>(seed, makeChar, readChar);
    }
    // A lower bound on fired failures keeps the test from passing without having entered the
    // failure paths. For texts it is higher, because each element copy allocates too.
    EXPECT_GT(charFailures, 20u);

    struct TextMaker {
        Text operator()(int n) const
        {
            const char text[3] = {static_cast<char>('a' + n), static_cast<char>('A' + n), '\0'};
            // Text can be neither copied nor moved, so returning it relies on C++17 building the
            // result directly in the caller's variable.
            return Text(text);
        }
    };
    const auto readText = [](const Text& t) { return t.Str(); };
    unsigned int textFailures = 0;
    for (unsigned int seed : {4u, 5u}) {
        textFailures += RunAgainstModel<TextVector>(seed, TextMaker(), readText);
    }
    EXPECT_GT(textFailures, 100u);
}

}  // namespace
