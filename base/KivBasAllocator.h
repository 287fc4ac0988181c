// Allocators of the containers: where a block of elements comes from and where
// it goes back. Every request uses the non-throwing global operators, so an
// exhausted heap shows as a null block (the container reports KIV_E_OUT_OF_MEMORY).
#pragma once

#include "base/KivBasElement.h"

#include <cstddef>
#include <new>
#include <type_traits>

// Largest block one request may take. The product's 32-bit address space never
// supplied more, and the containers compute sizes in 32 bits; a larger request
// fails like an exhausted heap instead of relying on overcommit.
constexpr unsigned long long KIV_MAX_BLOCK_SIZE_IN_BYTES = 0x7FFFFFFFull;

namespace detail {
template <class T>
inline T* KivBasAllocateArray(unsigned int count)
{
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned elements need another allocator");
    const unsigned long long bytes = static_cast<unsigned long long>(count) * sizeof(T);
    if (bytes > KIV_MAX_BLOCK_SIZE_IN_BYTES) {
        return nullptr;
    }
    return static_cast<T*>(::operator new[](static_cast<std::size_t>(bytes), std::nothrow));
}
}  // namespace detail

// Blocks of raw element slots from the non-throwing array operator new; the
// allocator neither constructs nor destroys elements.
template <class T>
class KivBasAllocator {
public:
    T* Allocate(unsigned int count) { return detail::KivBasAllocateArray<T>(count); }

    // block must come from Allocate; null is harmless.
    void Free(T* block, unsigned int /*capacity*/ = 0) { ::operator delete[](static_cast<void*>(block)); }

    // Heap blocks never grow in place.
    bool ExtendInPlace(T* /*block*/, unsigned int /*oldCapacity*/, unsigned int /*newCapacity*/) { return false; }
};

// The process heap is the heap of the global allocation operators on this platform.
template <class T>
class KivBasProcessHeapAllocator : public KivBasAllocator<T> {};

// Single objects (owned by auto pointers and allocating smart pointers) from the
// non-throwing scalar operator new. Allocate gives raw memory for one U (T by
// default); Free gives it back without running a destructor.
template <class T>
class KivBasCppAllocator {
public:
    template <class U = T>
    U* Allocate()
    {
        static_assert(alignof(U) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned objects need another allocator");
        return static_cast<U*>(::operator new(sizeof(U), std::nothrow));
    }

    template <class U>
    void Free(U* object)
    {
        ::operator delete(const_cast<void*>(static_cast<const void*>(object)));
    }
};

// Keeps up to N elements inside the owning object and takes larger blocks from H.
// The inline buffer is lent to one block at a time and only for requests of at
// most N elements. Restricted to element types whose construction and destruction
// do nothing (the characters of strings), so free inline slots need no bookkeeping.
template <class T, unsigned int N, class H = KivBasProcessHeapAllocator<T>>
class KivBasBufAllocator {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T> &&
                      std::is_trivially_copyable_v<T>,
                  "the buffer allocator holds plain elements only");
    static_assert(N > 0, "an inline buffer holds at least one element");

public:
    KivBasBufAllocator() : m_inlineInUse(false) {}
    KivBasBufAllocator(const KivBasBufAllocator&) = delete;
    KivBasBufAllocator& operator=(const KivBasBufAllocator&) = delete;

    T* Allocate(unsigned int count)
    {
        if (m_inlineInUse || count > N) {
            return m_heap.Allocate(count);
        }
        m_inlineInUse = true;
        return m_inlineBuffer;
    }

    void Free(T* block, unsigned int capacity)
    {
        if (block == m_inlineBuffer) {
            m_inlineInUse = false;
        } else {
            m_heap.Free(block, capacity);
        }
    }

    // The inline block grows or shrinks in place up to N elements.
    bool ExtendInPlace(T* block, unsigned int /*oldCapacity*/, unsigned int newCapacity)
    {
        return block == m_inlineBuffer && newCapacity <= N;
    }

    bool IsInlineBlock(const T* block) const { return block == m_inlineBuffer; }
    bool IsInlineInUse() const { return m_inlineInUse; }

    // Exchanges the storage of two containers: side a is this allocator's, side b
    // other's. Heap blocks change owner by their pointers; inline elements are
    // copied into the receiving object's own buffer. Never allocates.
    void SwapArrayOfPointers(T*& aBegin, T*& aEnd, T*& aCapacityEnd, T*& bBegin, T*& bEnd, T*& bCapacityEnd,
                             KivBasBufAllocator& other)
    {
        const bool aHeap = aBegin != nullptr && aBegin != m_inlineBuffer;
        const bool bHeap = bBegin != nullptr && bBegin != other.m_inlineBuffer;
        if (aHeap && bHeap) {
            SwapTriple(aBegin, aEnd, aCapacityEnd, bBegin, bEnd, bCapacityEnd);
        } else if (aHeap) {
            other.SwapArrayOfPointers(bBegin, bEnd, bCapacityEnd, aBegin, aEnd, aCapacityEnd, *this);
        } else if (bHeap) {
            if (aBegin == nullptr) {
                SwapTriple(aBegin, aEnd, aCapacityEnd, bBegin, bEnd, bCapacityEnd);
                return;
            }
            // a's elements move into b's inline buffer, then a takes b's heap block.
            T* heapBegin = bBegin;
            T* heapEnd = bEnd;
            T* heapCapacityEnd = bCapacityEnd;
            bBegin = bEnd = bCapacityEnd = nullptr;
            SwapInline(aBegin, aEnd, aCapacityEnd, bBegin, bEnd, bCapacityEnd, other);
            SwapTriple(aBegin, aEnd, aCapacityEnd, heapBegin, heapEnd, heapCapacityEnd);
        } else {
            SwapInline(aBegin, aEnd, aCapacityEnd, bBegin, bEnd, bCapacityEnd, other);
        }
    }

    // Completes a container swap after SwapArrayOfPointers: each side's flag says
    // whether it now holds its own buffer. A side that ended without storage thus
    // gets its buffer back instead of keeping it marked as lent.
    void SwapInlineInUse(KivBasBufAllocator& other, const T* begin, const T* otherBegin)
    {
        m_inlineInUse = begin != nullptr && begin == m_inlineBuffer;
        other.m_inlineInUse = otherBegin != nullptr && otherBegin == other.m_inlineBuffer;
    }

private:
    static void SwapTriple(T*& aBegin, T*& aEnd, T*& aCapacityEnd, T*& bBegin, T*& bEnd, T*& bCapacityEnd)
    {
        T* begin = aBegin;
        T* end = aEnd;
        T* capacityEnd = aCapacityEnd;
        aBegin = bBegin;
        aEnd = bEnd;
        aCapacityEnd = bCapacityEnd;
        bBegin = begin;
        bEnd = end;
        bCapacityEnd = capacityEnd;
    }

    // Both sides null or inline. The longer side's elements move into the other
    // buffer; each side ends with the other's size and capacity, or with no
    // storage at all when it receives no elements.
    void SwapInline(T*& aBegin, T*& aEnd, T*& aCapacityEnd, T*& bBegin, T*& bEnd, T*& bCapacityEnd,
                    KivBasBufAllocator& other)
    {
        if (aBegin == nullptr && bBegin == nullptr) {
            return;
        }
        const unsigned int aSize = static_cast<unsigned int>(aEnd - aBegin);
        const unsigned int bSize = static_cast<unsigned int>(bEnd - bBegin);
        if (aSize > bSize) {
            other.SwapInline(bBegin, bEnd, bCapacityEnd, aBegin, aEnd, aCapacityEnd, *this);
            return;
        }
        const unsigned int aCapacity = static_cast<unsigned int>(aCapacityEnd - aBegin);
        const unsigned int bCapacity = static_cast<unsigned int>(bCapacityEnd - bBegin);
        KivSwapArray(other.m_inlineBuffer, other.m_inlineBuffer + aSize, m_inlineBuffer);
        KivBasCopyNotOverlapped(static_cast<const T*>(other.m_inlineBuffer + aSize),
                                static_cast<const T*>(other.m_inlineBuffer + bSize), m_inlineBuffer + aSize);
        if (bSize == 0) {
            aBegin = aEnd = aCapacityEnd = nullptr;
        } else {
            aBegin = m_inlineBuffer;
            aEnd = aBegin + bSize;
            aCapacityEnd = aBegin + bCapacity;
        }
        if (aSize == 0) {
            bBegin = bEnd = bCapacityEnd = nullptr;
        } else {
            bBegin = other.m_inlineBuffer;
            bEnd = bBegin + aSize;
            bCapacityEnd = bBegin + aCapacity;
        }
    }

    [[no_unique_address]] H m_heap;
    T m_inlineBuffer[N];
    bool m_inlineInUse;
};
