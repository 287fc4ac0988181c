// KivBasVector: the contiguous growable array under strings, byte buffers and
// poll arrays. Never throws: every growing operation returns a result code and a
// failure leaves the vector as it was. Storage comes only from the allocator A.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasElement.h"
#include "base/KivBasResult.h"

#include <type_traits>

namespace detail {
// Capacity for a request of count elements: exact, or a first block of at least
// 256 bytes plus one element, then 1.5 times the request, saturated at 32 bits.
template <class T>
inline unsigned int KivBasVectorNewCapacity(unsigned int count, bool exact)
{
    if (exact) {
        return count;
    }
    if (static_cast<unsigned long long>(count) * sizeof(T) <= 255) {
        return static_cast<unsigned int>(256 / sizeof(T) + 1);
    }
    const unsigned long long grown = static_cast<unsigned long long>(count) + count / 2;
    return grown > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(grown);
}
}  // namespace detail

template <class T, class A = KivBasAllocator<T>>
class KivBasVector {
public:
    using ValueType = T;
    using AllocatorType = A;

    KivBasVector() : m_allocator(), m_begin(nullptr), m_end(nullptr), m_capacityEnd(nullptr) {}
    KivBasVector(const KivBasVector&) = delete;
    KivBasVector& operator=(const KivBasVector&) = delete;

    ~KivBasVector()
    {
        if (m_begin != nullptr) {
            KivBasDestruct(m_begin, GetSize());
            m_allocator.Free(m_begin, GetCapacity());
        }
    }

    unsigned int GetSize() const { return static_cast<unsigned int>(m_end - m_begin); }
    unsigned int GetCapacity() const { return static_cast<unsigned int>(m_capacityEnd - m_begin); }
    bool IsEmpty() const { return m_end == m_begin; }

    T* Data() { return m_begin; }
    const T* Data() const { return m_begin; }
    T* Begin() { return m_begin; }
    const T* Begin() const { return m_begin; }
    T* End() { return m_end; }
    const T* End() const { return m_end; }
    T* Back() { return m_end - 1; }
    T& operator[](unsigned int index) { return m_begin[index]; }
    const T& operator[](unsigned int index) const { return m_begin[index]; }

    const A& GetAllocator() const { return m_allocator; }

    int Reserve(unsigned int count) { return ReserveInternal(count, true); }
    int Resize(unsigned int count) { return ResizeInternal(count, true); }

    // Grows the capacity to at least count (exactly count when exact); never shrinks.
    int ReserveInternal(unsigned int count, bool exact)
    {
        const unsigned int capacity = GetCapacity();
        if (capacity >= count) {
            return KIV_OK;
        }
        if (m_begin != nullptr && m_allocator.ExtendInPlace(m_begin, capacity, count)) {
            m_capacityEnd = m_begin + count;
            return KIV_OK;
        }
        const unsigned int newCapacity = detail::KivBasVectorNewCapacity<T>(count, exact);
        T* block = m_allocator.Allocate(newCapacity);
        if (block == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const unsigned int size = GetSize();
        {
            KivScopeGuardFun<RawMemoryAllocRollback> rollback{RawMemoryAllocRollback{block, this, newCapacity}};
            KivBasConstruct(block, size);
            rollback.Dismiss();
        }
        KivBasMoveNotOverlapped(m_begin, m_end, block);
        if (m_begin != nullptr) {
            KivBasDestruct(m_begin, size);
            m_allocator.Free(m_begin, capacity);
        }
        m_begin = block;
        m_end = block + size;
        m_capacityEnd = block + newCapacity;
        return KIV_OK;
    }

    // Sets the size to count: new elements are default-constructed, surplus ones destroyed.
    int ResizeInternal(unsigned int count, bool exact)
    {
        const int result = ReserveInternal(count, exact);
        if (KIV_FAILED(result)) {
            return result;
        }
        const unsigned int size = GetSize();
        if (count > size) {
            KivBasConstruct(m_end, count - size);
        } else {
            KivBasDestruct(m_begin + count, size - count);
        }
        m_end = m_begin + count;
        return KIV_OK;
    }

    // For plain elements: count more slots within the capacity, left for the
    // caller to fill; null, and nothing changed, when the capacity is too small.
    T* GrowWithinCapacity(size_t count)
    {
        static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                      "slots handed out unconstructed are for plain elements only");
        T* const slots = m_end;
        if (static_cast<size_t>(m_capacityEnd - slots) < count) {
            return nullptr;
        }
        m_end = slots + count;
        return slots;
    }

    // value must not be an element of this vector: the storage may move first.
    int PushBack(const T& value)
    {
        if constexpr (std::is_same_v<typename KivBasElementTraits<T>::CopyFailureTag, KivBasCopyDoesNotFailTag>) {
            // With room left and a copy that cannot fail, nothing needs undoing.
            if (m_end != m_capacityEnd) {
                KivBasConstruct(m_end);
                KivBasCopyOne(*m_end, value);
                ++m_end;
                return KIV_OK;
            }
        }
        const unsigned int size = GetSize();
        if (size == 0xFFFFFFFFu) {
            return KIV_E_OUT_OF_MEMORY;
        }
        int result = ResizeInternal(size + 1, false);
        if (KIV_FAILED(result)) {
            return result;
        }
        KivScopeGuardFun<ShrinkRollback> rollback{ShrinkRollback{this, size}};
        result = KivBasCopyOne(*(m_end - 1), value);
        if (KIV_FAILED(result)) {
            return result;
        }
        rollback.Dismiss();
        return KIV_OK;
    }

    int PopBack()
    {
        Remove(m_end - 1);
        return KIV_OK;
    }

    // Inserts a copy of [first, last) before position. On failure the vector holds
    // its old elements in the old order (the capacity may have grown). The source
    // must not lie inside this vector.
    template <class I>
    int Insert(T* position, I first, I last)
    {
        const int distance = KivBasDistance(first, last);
        if (distance <= 0) {
            return KIV_OK;
        }
        const unsigned int count = static_cast<unsigned int>(distance);
        const unsigned int index = static_cast<unsigned int>(position - m_begin);
        const unsigned int size = GetSize();
        if (count > 0xFFFFFFFFu - size) {
            return KIV_E_OUT_OF_MEMORY;
        }
        int result = ResizeInternal(size + count, false);
        if (KIV_FAILED(result)) {
            return result;
        }
        T* gap = m_begin + index;
        if (count < size - index) {
            KivBasMoveOverlapped(gap, m_begin + size, gap + count, KivBasCopyDirectionUp());
        } else {
            KivBasMoveNotOverlapped(gap, m_begin + size, gap + count);
        }
        KivScopeGuardFun<InsertRollback> rollback{InsertRollback{this, index, size, count}};
        result = KivBasCopyNotOverlapped(first, last, gap);
        if (KIV_FAILED(result)) {
            return result;
        }
        rollback.Dismiss();
        return KIV_OK;
    }

    // Erases [first, last); next receives first, which now addresses the element
    // after the range. Keeps the capacity.
    int Remove(T* first, T* last, T*& next)
    {
        next = first;
        if (first == last) {
            return KIV_OK;
        }
        const unsigned int removed = static_cast<unsigned int>(last - first);
        KivBasMoveOverlapped(last, m_end, first, KivBasCopyDirectionDown());
        ResizeInternal(GetSize() - removed, false);
        return KIV_OK;
    }

    int Remove(T* position, T*& next) { return Remove(position, position + 1, next); }

    int Remove(T* position)
    {
        T* next = nullptr;
        return Remove(position, position + 1, next);
    }

    int Remove(unsigned int index, unsigned int count)
    {
        if (count == 0) {
            return KIV_OK;
        }
        T* next = nullptr;
        return Remove(m_begin + index, m_begin + index + count, next);
    }

    // Replaces the contents by a copy of [first, last); a failure keeps the old contents.
    template <class I>
    int Assign(I first, I last)
    {
        return AssignImpl(first, last, KivBasForwardIteratorTag(),
                          typename KivBasElementTraits<T>::CopyFailureTag());
    }

    int Assign(const T* data, unsigned int count) { return Assign(data, data + count); }

    template <class A2>
    int Assign(const KivBasVector<T, A2>& other)
    {
        if (static_cast<const void*>(&other) == static_cast<const void*>(this)) {
            return KIV_OK;
        }
        return Assign(other.Begin(), other.End());
    }

    template <class I>
    int AssignImpl(I first, I last, KivBasForwardIteratorTag, KivBasCopyDoesNotFailTag)
    {
        const int distance = KivBasDistance(first, last);
        const int result = Resize(distance > 0 ? static_cast<unsigned int>(distance) : 0u);
        if (KIV_FAILED(result)) {
            return result;
        }
        KivBasCopyNotOverlapped(first, last, m_begin);
        return KIV_OK;
    }

    // Copies that can fail are made beside the old contents, which are dropped only
    // once every copy succeeded.
    template <class I>
    int AssignImpl(I first, I last, KivBasForwardIteratorTag, KivBasCopyCanFailTag)
    {
        const int distance = KivBasDistance(first, last);
        const unsigned int count = distance > 0 ? static_cast<unsigned int>(distance) : 0u;
        if (GetCapacity() - GetSize() < count) {
            KivBasVector temporary;
            int result = temporary.Reserve(count);
            if (KIV_FAILED(result)) {
                return result;
            }
            result = temporary.Insert(temporary.Begin(), first, last);
            if (KIV_FAILED(result)) {
                return result;
            }
            Swap(temporary);
            return KIV_OK;
        }
        const unsigned int oldSize = GetSize();
        const int result = Insert(m_end, first, last);
        if (KIV_FAILED(result)) {
            return result;
        }
        Remove(0u, oldSize);
        return KIV_OK;
    }

    // Exchanges the contents; never allocates. Inline-buffer contents are copied
    // into the other object's own buffer, heap blocks change owner.
    void Swap(KivBasVector& other)
    {
        if (&other == this) {
            return;
        }
        if constexpr (requires(A& a, T*& p) { a.SwapArrayOfPointers(p, p, p, p, p, p, a); }) {
            m_allocator.SwapArrayOfPointers(m_begin, m_end, m_capacityEnd, other.m_begin, other.m_end,
                                            other.m_capacityEnd, other.m_allocator);
            m_allocator.SwapInlineInUse(other.m_allocator, m_begin, other.m_begin);
        } else {
            T* begin = m_begin;
            T* end = m_end;
            T* capacityEnd = m_capacityEnd;
            m_begin = other.m_begin;
            m_end = other.m_end;
            m_capacityEnd = other.m_capacityEnd;
            other.m_begin = begin;
            other.m_end = end;
            other.m_capacityEnd = capacityEnd;
        }
    }

    // Destroys the elements; the storage stays.
    void Clear()
    {
        KivBasDestruct(m_begin, GetSize());
        m_end = m_begin;
    }

private:
    // Gives a new block back when filling it fails part way.
    struct RawMemoryAllocRollback {
        T* block;
        KivBasVector* vector;
        unsigned int capacity;
        void operator()() const { vector->m_allocator.Free(block, capacity); }
    };

    // Drops the element PushBack added when its copy fails.
    struct ShrinkRollback {
        KivBasVector* vector;
        unsigned int size;
        void operator()() const { vector->ResizeInternal(size, false); }
    };

    // Carries the displaced tail back into place after a failed insert copy and
    // drops the surplus elements.
    struct InsertRollback {
        KivBasVector* vector;
        unsigned int index;
        unsigned int oldSize;
        unsigned int count;
        void operator()() const
        {
            for (unsigned int i = index; i < oldSize; ++i) {
                KivSwap(vector->m_begin[i], vector->m_begin[i + count]);
            }
            vector->Resize(oldSize);
        }
    };

    A m_allocator;
    T* m_begin;
    T* m_end;
    T* m_capacityEnd;
};
