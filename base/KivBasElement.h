// Element primitives: how every container and string constructs, destroys,
// copies, moves and swaps its elements, chosen at compile time from the tags of
// the element type; plus the numeric helpers and the scope guard of the containers.
#pragma once

#include "base/KivBasResult.h"

#include <concepts>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

// Element tags: empty classes that only select an overload.
struct KivBasAssignmentOperatorCopyTypeTag {};
struct KivBasAssignMethodCopyTypeTag {};
struct KivBasCopyDoesNotFailTag {};
struct KivBasCopyCanFailTag {};
struct KivBasMultiCopyableValueTag {};
struct KivBasCopyableOneByOneValueTag {};
struct KivBasMoveableByCopyValueTag {};
struct KivBasMoveableBySwapValueTag {};
struct KivBasConstructionDoesNotFailTag {};
struct KivBasConstructionCanFailTag {};
struct KivBasForwardIteratorTag {};
struct KivBasRandomAccessIteratorTag : KivBasForwardIteratorTag {};
struct KivBasCopyDirectionUp {};    // target above source: last element first
struct KivBasCopyDirectionDown {};  // target below source: first element first

// One tag of each group; an element type's traits derive from it.
template <class CopyType, class CopyFailure, class RangeCopy, class Move, class Construction>
struct KivBasElementTags {
    using CopyTypeTag = CopyType;
    using CopyFailureTag = CopyFailure;
    using RangeCopyTag = RangeCopy;
    using MoveTag = Move;
    using ConstructionTag = Construction;
};

namespace detail {
template <class T>
concept KivBasHasAssignMethod = requires(T& target, const T& source) {
    { target.Assign(source) } -> std::convertible_to<int>;
};

template <class T>
concept KivBasHasSwapMethod = requires(T& a, T& b) { a.Swap(b); };

// Plain values (numbers, enumerations, pointers) are copied as blocks and never fail.
// Records copy one by one through their assignment operator, or through their
// Assign member when they have one; a record with a Swap member moves by swapping.
template <class T, bool Scalar = std::is_scalar_v<T>>
struct KivBasDefaultElementTags
    : KivBasElementTags<KivBasAssignmentOperatorCopyTypeTag, KivBasCopyDoesNotFailTag,
                        KivBasMultiCopyableValueTag, KivBasMoveableByCopyValueTag,
                        KivBasConstructionDoesNotFailTag> {};

template <class T>
struct KivBasDefaultElementTags<T, false>
    : KivBasElementTags<std::conditional_t<KivBasHasAssignMethod<T>, KivBasAssignMethodCopyTypeTag,
                                           KivBasAssignmentOperatorCopyTypeTag>,
                        KivBasCopyCanFailTag, KivBasCopyableOneByOneValueTag,
                        std::conditional_t<KivBasHasSwapMethod<T>, KivBasMoveableBySwapValueTag,
                                           KivBasMoveableByCopyValueTag>,
                        KivBasConstructionCanFailTag> {};
}  // namespace detail

// The tags of an element type. The owner of a type whose defaults do not fit
// specialises this, e.g. a smart pointer whose Assign never fails:
//   template <class T, class B> struct KivBasElementTraits<KivBasSmartPointer<T, B>>
//       : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyDoesNotFailTag, ...> {};
template <class T>
struct KivBasElementTraits : detail::KivBasDefaultElementTags<T> {};

// Iterator properties; element pointers are random access with a signed 32-bit distance.
template <class I>
struct KivBasIteratorTraits {
    using IteratorCategory = typename I::IteratorCategory;
    using DifferenceType = int;
};

template <class T>
struct KivBasIteratorTraits<T*> {
    using IteratorCategory = KivBasRandomAccessIteratorTag;
    using DifferenceType = int;
};

// Scope guard: calls its functor once when its scope ends unless dismissed.
template <class F>
class KivScopeGuardFun {
public:
    explicit KivScopeGuardFun(const F& functor) : m_dismissed(false), m_functor(functor) {}
    KivScopeGuardFun(const KivScopeGuardFun&) = delete;
    KivScopeGuardFun& operator=(const KivScopeGuardFun&) = delete;
    ~KivScopeGuardFun()
    {
        if (!m_dismissed) {
            m_functor();
        }
    }

    void Dismiss() { m_dismissed = true; }

private:
    bool m_dismissed;
    F m_functor;
};

template <class F>
KivScopeGuardFun<F> KivMakeScopeGuard(const F& functor)
{
    return KivScopeGuardFun<F>(functor);
}

namespace detail {
// Marks work that must not fail; it does nothing when called.
struct KivBasDetailsUnhandledExceptionFunctor {
    void operator()() const {}
};

template <class T>
inline std::uintptr_t KivBasDetailAddress(const T* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}
}  // namespace detail

// ---- construction and destruction ----

namespace detail {
template <class T, class Tag>
inline void KivBasDetailConstruct(T* p, Tag)
{
    // Plain values stay as they are (no zero fill); records are value-initialised,
    // so a record without a constructor of its own starts zeroed.
    if constexpr (!std::is_scalar_v<T>) {
        if (p != nullptr) {
            ::new (static_cast<void*>(p)) T();
        }
    }
}
}  // namespace detail

template <class T>
inline void KivBasConstruct(T* p)
{
    detail::KivBasDetailConstruct(p, typename KivBasElementTraits<T>::ConstructionTag());
}

template <class T>
inline void KivBasConstruct(T* p, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) {
        detail::KivBasDetailConstruct(p + i, typename KivBasElementTraits<T>::ConstructionTag());
    }
}

template <class T>
inline void KivBasDestruct(T* p)
{
    p->~T();
}

template <class T>
inline void KivBasDestruct(T* p, unsigned int count)
{
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (unsigned int i = count; i > 0; --i) {
            p[i - 1].~T();
        }
    } else {
        (void)p;
        (void)count;
    }
}

// ---- copying ----

namespace detail {
template <class T>
inline int KivBasDetailCopyOne(T& target, const T& source, KivBasCopyCanFailTag,
                               KivBasAssignmentOperatorCopyTypeTag)
{
    target = source;
    return KIV_OK;
}

template <class T>
inline int KivBasDetailCopyOne(T& target, const T& source, KivBasCopyCanFailTag,
                               KivBasAssignMethodCopyTypeTag)
{
    return target.Assign(source);
}

template <class T, class CopyType>
inline int KivBasDetailCopyOne(T& target, const T& source, KivBasCopyDoesNotFailTag, CopyType copyType)
{
    KivScopeGuardFun<KivBasDetailsUnhandledExceptionFunctor> marker{KivBasDetailsUnhandledExceptionFunctor()};
    (void)KivBasDetailCopyOne(target, source, KivBasCopyCanFailTag(), copyType);
    return KIV_OK;
}
}  // namespace detail

template <class T>
inline int KivBasCopyOne(T& target, const T& source)
{
    using Traits = KivBasElementTraits<T>;
    return detail::KivBasDetailCopyOne(target, source, typename Traits::CopyFailureTag(),
                                       typename Traits::CopyTypeTag());
}

namespace detail {
template <class T>
inline int KivBasDetailCopyNotOverlapped(const T* first, const T* last, T* target, KivBasMultiCopyableValueTag)
{
    static_assert(std::is_trivially_copyable_v<T>, "block copies need trivially copyable elements");
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count != 0) {
        std::memcpy(static_cast<void*>(target), static_cast<const void*>(first), count * sizeof(T));
    }
    return KIV_OK;
}

template <class T>
inline int KivBasDetailCopyNotOverlapped(const T* first, const T* last, T* target, KivBasCopyableOneByOneValueTag)
{
    int result = KIV_OK;
    for (; first != last; ++first, ++target) {
        result = KivBasCopyOne(*target, *first);
        if (KIV_FAILED(result)) {
            break;
        }
    }
    return result;
}

template <class T>
inline int KivBasDetailCopyOverlapped(const T* first, const T* last, T* target, KivBasCopyDirectionDown,
                                      KivBasMultiCopyableValueTag)
{
    static_assert(std::is_trivially_copyable_v<T>, "block moves need trivially copyable elements");
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count != 0) {
        std::memmove(static_cast<void*>(target), static_cast<const void*>(first), count * sizeof(T));
    }
    return KIV_OK;
}

template <class T>
inline int KivBasDetailCopyOverlapped(const T* first, const T* last, T* target, KivBasCopyDirectionUp,
                                      KivBasMultiCopyableValueTag tag)
{
    return KivBasDetailCopyOverlapped(first, last, target, KivBasCopyDirectionDown(), tag);
}

template <class T>
inline int KivBasDetailCopyOverlapped(const T* first, const T* last, T* target, KivBasCopyDirectionDown,
                                      KivBasCopyableOneByOneValueTag tag)
{
    return KivBasDetailCopyNotOverlapped(first, last, target, tag);
}

template <class T>
inline int KivBasDetailCopyOverlapped(const T* first, const T* last, T* target, KivBasCopyDirectionUp,
                                      KivBasCopyableOneByOneValueTag)
{
    int result = KIV_OK;
    for (std::size_t i = static_cast<std::size_t>(last - first); i > 0; --i) {
        result = KivBasCopyOne(target[i - 1], first[i - 1]);
        if (KIV_FAILED(result)) {
            break;
        }
    }
    return result;
}

template <class T>
inline bool KivBasDetailIsOverlappedCopyUp(const T* first, const T* last, const T* target)
{
    return KivBasDetailAddress(first) <= KivBasDetailAddress(target) &&
           KivBasDetailAddress(target) < KivBasDetailAddress(last);
}

template <class T>
inline bool KivBasDetailIsOverlappedCopyDown(const T* first, const T* last, const T* target)
{
    const std::uintptr_t targetEnd = KivBasDetailAddress(target) + (KivBasDetailAddress(last) - KivBasDetailAddress(first));
    return KivBasDetailAddress(target) <= KivBasDetailAddress(first) && KivBasDetailAddress(first) < targetEnd;
}
}  // namespace detail

// Copies [first, last) to target; the ranges must not overlap. One-by-one copies
// stop at the first failure and return it, leaving earlier targets copied.
template <class T>
inline int KivBasCopyNotOverlapped(const T* first, const T* last, T* target)
{
    return detail::KivBasDetailCopyNotOverlapped(first, last, target,
                                                 typename KivBasElementTraits<T>::RangeCopyTag());
}

template <class T, class Direction>
inline int KivBasCopyOverlapped(const T* first, const T* last, T* target, Direction direction)
{
    return detail::KivBasDetailCopyOverlapped(first, last, target, direction,
                                              typename KivBasElementTraits<T>::RangeCopyTag());
}

// Copies [first, last) to target, picking the direction when the ranges overlap.
template <class T>
inline int KivBasCopy(const T* first, const T* last, T* target)
{
    const bool up = detail::KivBasDetailIsOverlappedCopyUp(first, last, static_cast<const T*>(target));
    const bool down = detail::KivBasDetailIsOverlappedCopyDown(first, last, static_cast<const T*>(target));
    if (up) {
        return KivBasCopyOverlapped(first, last, target, KivBasCopyDirectionUp());
    }
    if (down) {
        return KivBasCopyOverlapped(first, last, target, KivBasCopyDirectionDown());
    }
    return KivBasCopyNotOverlapped(first, last, target);
}

// ---- swapping and moving ----

namespace detail {
template <class T>
inline void KivBasDetailSwap(T& a, T& b, KivBasMoveableByCopyValueTag)
{
    KivScopeGuardFun<KivBasDetailsUnhandledExceptionFunctor> marker{KivBasDetailsUnhandledExceptionFunctor()};
    T temporary(a);
    a = b;
    b = temporary;
}

template <class T>
inline void KivBasDetailSwap(T& a, T& b, KivBasMoveableBySwapValueTag)
{
    a.Swap(b);
}
}  // namespace detail

template <class T>
inline void KivSwap(T& a, T& b)
{
    detail::KivBasDetailSwap(a, b, typename KivBasElementTraits<T>::MoveTag());
}

// Swaps [first, last) element by element with the range at target, first element first.
template <class T>
inline void KivSwapArray(T* first, T* last, T* target)
{
    for (; first != last; ++first, ++target) {
        KivSwap(*first, *target);
    }
}

namespace detail {
template <class T>
inline void KivBasDetailMoveNotOverlapped(const T* first, const T* last, T* target, KivBasMoveableByCopyValueTag)
{
    KivScopeGuardFun<KivBasDetailsUnhandledExceptionFunctor> marker{KivBasDetailsUnhandledExceptionFunctor()};
    (void)KivBasCopyNotOverlapped(first, last, target);
}

template <class T>
inline void KivBasDetailMoveNotOverlapped(T* first, T* last, T* target, KivBasMoveableBySwapValueTag)
{
    KivSwapArray(first, last, target);
}

template <class T, class Direction>
inline void KivBasDetailMoveOverlapped(const T* first, const T* last, T* target, Direction direction,
                                       KivBasMoveableByCopyValueTag)
{
    KivScopeGuardFun<KivBasDetailsUnhandledExceptionFunctor> marker{KivBasDetailsUnhandledExceptionFunctor()};
    (void)KivBasCopyOverlapped(first, last, target, direction);
}

// Swapping types moved within one block (a vector of strings opening or closing a
// gap): the swaps run in the copy direction, so every element lands exactly once.
template <class T>
inline void KivBasDetailMoveOverlapped(T* first, T* last, T* target, KivBasCopyDirectionDown,
                                       KivBasMoveableBySwapValueTag)
{
    KivSwapArray(first, last, target);
}

template <class T>
inline void KivBasDetailMoveOverlapped(T* first, T* last, T* target, KivBasCopyDirectionUp,
                                       KivBasMoveableBySwapValueTag)
{
    for (std::size_t i = static_cast<std::size_t>(last - first); i > 0; --i) {
        KivSwap(first[i - 1], target[i - 1]);
    }
}
}  // namespace detail

// Moves [first, last) to target; a move cannot fail. Swapping types need
// constructed targets and leave the targets' former values in the source.
template <class T>
inline void KivBasMoveNotOverlapped(T* first, T* last, T* target)
{
    detail::KivBasDetailMoveNotOverlapped(first, last, target, typename KivBasElementTraits<T>::MoveTag());
}

template <class T, class Direction>
inline void KivBasMoveOverlapped(T* first, T* last, T* target, Direction direction)
{
    detail::KivBasDetailMoveOverlapped(first, last, target, direction, typename KivBasElementTraits<T>::MoveTag());
}

// Const sources: only types that move by copying can be moved from them.
template <class T>
inline void KivBasMoveNotOverlapped(const T* first, const T* last, T* target)
{
    static_assert(std::is_same_v<typename KivBasElementTraits<T>::MoveTag, KivBasMoveableByCopyValueTag>,
                  "a swapping move needs a writable source");
    detail::KivBasDetailMoveNotOverlapped(first, last, target, KivBasMoveableByCopyValueTag());
}

template <class T, class Direction>
inline void KivBasMoveOverlapped(const T* first, const T* last, T* target, Direction direction)
{
    static_assert(std::is_same_v<typename KivBasElementTraits<T>::MoveTag, KivBasMoveableByCopyValueTag>,
                  "a swapping move needs a writable source");
    detail::KivBasDetailMoveOverlapped(first, last, target, direction, KivBasMoveableByCopyValueTag());
}

// ---- numeric helpers ----

namespace detail {
template <class I>
inline typename KivBasIteratorTraits<I>::DifferenceType KivBasDistance(I first, I last, KivBasRandomAccessIteratorTag)
{
    return static_cast<typename KivBasIteratorTraits<I>::DifferenceType>(last - first);
}

template <class I>
inline typename KivBasIteratorTraits<I>::DifferenceType KivBasDistance(I first, I last, KivBasForwardIteratorTag)
{
    typename KivBasIteratorTraits<I>::DifferenceType count = 0;
    for (; first != last; ++first) {
        ++count;
    }
    return count;
}
}  // namespace detail

template <class I>
inline typename KivBasIteratorTraits<I>::DifferenceType KivBasDistance(I first, I last)
{
    return detail::KivBasDistance(first, last, typename KivBasIteratorTraits<I>::IteratorCategory());
}

// On equality both return the second argument.
template <class T>
inline const T& KivBasMin(const T& a, const T& b)
{
    return a < b ? a : b;
}

template <class T>
inline const T& KivBasMax(const T& a, const T& b)
{
    return b < a ? a : b;
}

// -1, 0 or 1 by the element's own order; pointers compare by address.
template <class T>
inline int KivBasCompareOne(const T& a, const T& b)
{
    if constexpr (std::is_pointer_v<T>) {
        const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
        const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    } else {
        return a < b ? -1 : (b < a ? 1 : 0);
    }
}

// Remainder in [0, |divisor|) for every sign of both; divisor must not be 0.
inline long long KivBasEuclideanMod(long long dividend, long long divisor)
{
    // The one quotient that does not fit (minimum / -1) would trap; its remainder is 0.
    if (divisor == -1) {
        return 0;
    }
    const long long r = dividend % divisor;
    if (r >= 0) {
        return r;
    }
    return divisor > 0 ? r + divisor : r - divisor;
}
