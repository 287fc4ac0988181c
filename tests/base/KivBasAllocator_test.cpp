// Allocators: heap blocks and their limit, single objects, the inline buffer of
// the buffer allocator and the storage exchange of two buffer-allocator sides.
#include "base/KivBasAllocator.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using Buf16 = KivBasBufAllocator<char, 16u, KivBasProcessHeapAllocator<char>>;

// Allocation reports failure by a null return, so a request over the limit is checked without any
// exception. The refused requests use element sizes of 4, 1 and 8 bytes, since the limit counts
// bytes, not elements.
TEST(KivBasAllocator, HeapBlocksAndTheirLimit)
{
    KivBasAllocator<unsigned int> allocator;
    unsigned int* block = allocator.Allocate(100);
    ASSERT_NE(block, nullptr);
    block[99] = 1;
    allocator.Free(block, 100);
    allocator.Free(nullptr, 0);

    // 0x20000000 four-byte elements are 2 GiB: one byte beyond the limit.
    EXPECT_EQ(allocator.Allocate(0x20000000u), nullptr);
    EXPECT_EQ(KivBasAllocator<char>().Allocate(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(KivBasProcessHeapAllocator<unsigned long long>().Allocate(0x10000000u), nullptr);
}

TEST(KivBasAllocator, ExhaustedHeapGivesNull)
{
    KivBasAllocator<char> allocator;
    // The argument counts allocations on this thread from here on: 1 fails the next one.
    KivTestAllocFailure failure(1);
    EXPECT_EQ(allocator.Allocate(10), nullptr);
    EXPECT_TRUE(failure.Fired());
}

TEST(KivTestAllocFailure, OneFailurePerArmingAndPerThread)
{
    KivBasAllocator<char> allocator;
    KivTestAllocFailure failure(2);
    // Were this allocation counted, it would use up the first of the two, and the main thread's
    // first request would fail instead of its second.
    std::thread other([] {
        KivBasAllocator<char> own;
        char* block = own.Allocate(8);
        EXPECT_NE(block, nullptr);
        own.Free(block);
    });
    other.join();
    EXPECT_FALSE(failure.Fired());

    char* first = allocator.Allocate(8);
    EXPECT_NE(first, nullptr);
    // Second request on the arming thread: this is the one that fails. The third succeeds again
    // because one arming yields a single failure.
    EXPECT_EQ(allocator.Allocate(8), nullptr);
    EXPECT_TRUE(failure.Fired());
    char* third = allocator.Allocate(8);
    EXPECT_NE(third, nullptr);
    allocator.Free(first);
    allocator.Free(third);
}

TEST(KivBasAllocator, CppAllocatorSingleObjects)
{
    struct Block {
        long long value;
        int count;
    };
    KivBasCppAllocator<long long> allocator;
    long long* value = allocator.Allocate();
    ASSERT_NE(value, nullptr);
    *value = 5;
    allocator.Free(value);

    Block* block = allocator.Allocate<Block>();
    ASSERT_NE(block, nullptr);
    allocator.Free(block);

    KivTestAllocFailure failure(1);
    EXPECT_EQ(allocator.Allocate(), nullptr);
}

TEST(KivBasBufAllocator, InlineBufferForOneSmallBlockAtATime)
{
    for (unsigned int n = 1; n <= 16; ++n) {
        Buf16 allocator;
        char* block = allocator.Allocate(n);
        EXPECT_TRUE(allocator.IsInlineBlock(block)) << n;
        EXPECT_TRUE(allocator.IsInlineInUse());
        allocator.Free(block, n);
        EXPECT_FALSE(allocator.IsInlineInUse());
    }

    Buf16 allocator;
    // One element more than the buffer holds goes to the heap and leaves the inline flag clear, so
    // the next small request can still be served inline.
    char* heap = allocator.Allocate(17);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(allocator.IsInlineBlock(heap));
    EXPECT_FALSE(allocator.IsInlineInUse());

    char* inlineBlock = allocator.Allocate(4);
    EXPECT_TRUE(allocator.IsInlineBlock(inlineBlock));
    char* second = allocator.Allocate(1);  // inline buffer taken: the heap
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(allocator.IsInlineBlock(second));

    allocator.Free(inlineBlock, 4);
    // Freeing the inline block cleared the flag, so a small request lands in the buffer again
    // although two heap blocks are still live.
    EXPECT_TRUE(allocator.IsInlineBlock(allocator.Allocate(2)));
    allocator.Free(second, 1);
    allocator.Free(heap, 17);
}

TEST(KivBasBufAllocator, InlinePathCannotFail)
{
    Buf16 allocator;
    KivTestAllocFailure failure(1);
    // All 16 elements fit inline, so the armed failure stays pending; the request for 17 is the
    // first to reach the heap and consumes it.
    char* block = allocator.Allocate(16);
    EXPECT_TRUE(allocator.IsInlineBlock(block));
    EXPECT_FALSE(failure.Fired());
    EXPECT_EQ(allocator.Allocate(17), nullptr);
    EXPECT_TRUE(failure.Fired());
}

TEST(KivBasBufAllocator, ExtendInPlaceOnlyWithinTheInlineBuffer)
{
    Buf16 allocator;
    char* block = allocator.Allocate(4);
    EXPECT_TRUE(allocator.ExtendInPlace(block, 4, 16));
    EXPECT_FALSE(allocator.ExtendInPlace(block, 4, 17));
    char* heap = allocator.Allocate(20);
    EXPECT_FALSE(allocator.ExtendInPlace(heap, 20, 21));
    allocator.Free(heap, 20);
    // Freed with 16, the size after the successful extension, not with the 4 first requested.
    allocator.Free(block, 16);
}

// One side of a storage exchange: an allocator with the three pointers of its container.
struct Side {
    // An inline block lies inside this member, so begin can point into the Side itself and cannot
    // simply be handed to another Side.
    Buf16 allocator;
    char* begin = nullptr;
    char* end = nullptr;
    char* capacityEnd = nullptr;

    // Fills the side with text, inline when it fits the requested capacity.
    void Fill(const char* text, unsigned int capacity)
    {
        // Call this on a side without a block, since begin is overwritten. The text must fit,
        // strlen(text) <= capacity, and its terminator is not copied. "vwxyz" with capacity 16
        // gives end = begin + 5 and capacityEnd = begin + 16.
        begin = allocator.Allocate(capacity);
        const unsigned int size = static_cast<unsigned int>(std::strlen(text));
        std::memcpy(begin, text, size);
        end = begin + size;
        capacityEnd = begin + capacity;
    }
    void SwapWith(Side& other)
    {
        allocator.SwapArrayOfPointers(begin, end, capacityEnd, other.begin, other.end, other.capacityEnd,
                                      other.allocator);
        // Runs second, because it takes the begin pointers as the exchange left them.
        allocator.SwapInlineInUse(other.allocator, begin, other.begin);
    }
    std::string Text() const { return std::string(begin, end); }
    unsigned int Capacity() const { return static_cast<unsigned int>(capacityEnd - begin); }
    bool IsInline() const { return begin != nullptr && allocator.IsInlineBlock(begin); }
    // Frees with the capacity that travelled with the block, through the allocator that holds it
    // after the swaps; a null side has nothing to free.
    ~Side()
    {
        if (begin != nullptr) {
            allocator.Free(begin, Capacity());
        }
    }
};

TEST(KivBasBufAllocator, SwapInlineAgainstHeap)
{
    const std::string longText(300, 'x');
    for (bool inlineFirst : {true, false}) {
        Side a, b;
        // The names follow what each side holds before the swap. The call always starts from a, so
        // flipping the flag tests the inline storage both as caller and as argument.
        Side& small = inlineFirst ? a : b;
        Side& large = inlineFirst ? b : a;
        small.Fill("abc", 10);
        large.Fill(longText.c_str(), 400);
        char* heapBlock = large.begin;

        a.SwapWith(b);

        // The heap block changes hands by pointer, while "abc" has to be copied into the other
        // side's own buffer and takes its capacity of 10 along.
        EXPECT_EQ(small.begin, heapBlock);
        EXPECT_EQ(small.Text(), longText);
        EXPECT_EQ(small.Capacity(), 400u);
        EXPECT_FALSE(small.allocator.IsInlineInUse());
        EXPECT_TRUE(large.IsInline());
        EXPECT_EQ(large.Text(), "abc");
        EXPECT_EQ(large.Capacity(), 10u);
        EXPECT_TRUE(large.allocator.IsInlineInUse());
    }
}

// Capacities 100 and 50 both exceed the 16 inline elements, so only pointers are exchanged and
// each block keeps its address.
TEST(KivBasBufAllocator, SwapHeapAgainstHeapExchangesPointers)
{
    Side a, b;
    a.Fill("first heap block", 100);
    b.Fill("second", 50);
    char* aBlock = a.begin;
    char* bBlock = b.begin;
    a.SwapWith(b);
    EXPECT_EQ(a.begin, bBlock);
    EXPECT_EQ(b.begin, aBlock);
    EXPECT_EQ(a.Text(), "second");
    EXPECT_EQ(a.Capacity(), 50u);
    EXPECT_EQ(b.Capacity(), 100u);
}

TEST(KivBasBufAllocator, SwapInlineAgainstInline)
{
    struct Case {
        const char* aText;
        unsigned int aCapacity;
        const char* bText;
        unsigned int bCapacity;
    };
    // Unequal lengths in both directions, equal lengths, and an empty first side. Neither block
    // can move, so the texts are exchanged between the two buffers.
    const Case cases[] = {
        {"ab", 3, "vwxyz", 16},
        {"vwxyz", 16, "ab", 3},
        {"abc", 4, "xyz", 8},
        {"", 5, "xyz", 8},
    };
    for (const Case& c : cases) {
        Side a, b;
        a.Fill(c.aText, c.aCapacity);
        b.Fill(c.bText, c.bCapacity);
        a.SwapWith(b);
        EXPECT_TRUE(a.IsInline());
        EXPECT_EQ(a.Text(), c.bText);
        EXPECT_EQ(a.Capacity(), c.bCapacity);
        if (*c.aText == '\0') {
            // A side that receives no elements gives up its capacity and its buffer.
            EXPECT_EQ(b.begin, nullptr);
            EXPECT_EQ(b.capacityEnd, nullptr);
            EXPECT_FALSE(b.allocator.IsInlineInUse());
        } else {
            EXPECT_TRUE(b.IsInline());
            EXPECT_EQ(b.Text(), c.aText);
            EXPECT_EQ(b.Capacity(), c.aCapacity);
        }
    }
}

TEST(KivBasBufAllocator, SwapWithNullSides)
{
    {
        // Empty inline side against a null side: both end null, both buffers free.
        Side a, b;
        a.Fill("", 10);
        a.SwapWith(b);
        EXPECT_EQ(a.begin, nullptr);
        EXPECT_EQ(b.begin, nullptr);
        EXPECT_FALSE(a.allocator.IsInlineInUse());
        EXPECT_FALSE(b.allocator.IsInlineInUse());
        char* block = b.allocator.Allocate(3);
        EXPECT_TRUE(b.allocator.IsInlineBlock(block));
        b.allocator.Free(block, 3);
    }
    {
        Side a, b;
        b.Fill("hello", 6);
        a.SwapWith(b);
        EXPECT_TRUE(a.IsInline());
        EXPECT_EQ(a.Text(), "hello");
        EXPECT_EQ(a.Capacity(), 6u);
        EXPECT_EQ(b.begin, nullptr);
        EXPECT_FALSE(b.allocator.IsInlineInUse());
    }
    {
        Side a, b;
        b.Fill("on the heap", 40);
        char* heapBlock = b.begin;
        a.SwapWith(b);
        EXPECT_EQ(a.begin, heapBlock);
        EXPECT_EQ(b.begin, nullptr);
        b.SwapWith(a);
        EXPECT_EQ(b.begin, heapBlock);
        EXPECT_EQ(a.begin, nullptr);
    }
    {
        // An empty inline side against a heap side: the heap side ends null.
        Side a, b;
        a.Fill("", 10);
        b.Fill("the heap block", 30);
        char* heapBlock = b.begin;
        // b has elements to give but receives none, so it ends null instead of taking over the
        // empty capacity of 10.
        b.SwapWith(a);
        EXPECT_EQ(a.begin, heapBlock);
        EXPECT_EQ(b.begin, nullptr);
        EXPECT_FALSE(a.allocator.IsInlineInUse());
        EXPECT_FALSE(b.allocator.IsInlineInUse());
    }
}

}  // namespace
