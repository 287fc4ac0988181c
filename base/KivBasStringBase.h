// KivBasStringBase: the system's string, a growable array of elements (text
// bytes or UTF-16 units) that ends in one zero element, keeps short texts inside
// the object and reports every failure as a result code instead of throwing.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStringCompare.h"
#include "base/KivBasVector.h"
#include "base/KivCodePage.h"

#include <cstring>
#include <type_traits>

// Number of elements before the first zero element; text must not be null.
template <class T>
unsigned int KivGetStringSizeInElements(const T* text)
{
    const T* p = text;
    while (*p != T(0)) {
        ++p;
    }
    return static_cast<unsigned int>(p - text);
}

// Trim predicate: a character is among the set when it equals one of its
// count characters exactly.
template <class T>
struct KivBasIsAmongCharsPred {
    KivBasIsAmongCharsPred(const T* chars, unsigned int count) : m_chars(chars), m_count(count) {}

    bool operator()(T c) const
    {
        for (unsigned int i = 0; i < m_count; ++i) {
            if (m_chars[i] == c) {
                return true;
            }
        }
        return false;
    }

    const T* m_chars;
    unsigned int m_count;
};

// The five ASCII white-space characters that trimming removes by default; form
// feed is deliberately not among them.
template <class T>
struct KivBasIsAsciiWhiteSpacePred : KivBasIsAmongCharsPred<T> {
    static constexpr T KivBasIsAsciiWhiteSpacePredArray[5] = {T(0x20), T(0x09), T(0x0A), T(0x0D), T(0x0B)};

    KivBasIsAsciiWhiteSpacePred() : KivBasIsAmongCharsPred<T>(KivBasIsAsciiWhiteSpacePredArray, 5) {}
};

// Positions, counts and lengths are unsigned 32-bit element counts. A length of
// KIV_STRING_NPOS given with a text means up to its first zero element.
// Members that can fail return 0 or KIV_E_OUT_OF_MEMORY and leave the string
// unchanged on failure (an append or insert on an empty vector may keep the
// terminator it stored first, which still reads as empty). Texts and ranges passed in must not lie inside the
// string's own storage, except a whole string assigned or appended to itself.
// The vector underneath is either empty (no terminator stored) or holds the
// text followed by exactly one zero element; both forms of empty read alike.
// The code page names the elements' encoding for conversion and formatting;
// no member here looks at it.
template <class T, KivCodePage CP = KivCodePageDefault,
          class A = KivBasBufAllocator<T, 16u, KivBasProcessHeapAllocator<T>>>
class KivBasStringBase {
    static_assert(std::is_same_v<T, char> || std::is_same_v<T, unsigned short>,
                  "strings hold text bytes or UTF-16 units");

    // Range members take element pointers, const or not; a pointer and a length
    // go to the text overloads.
    template <class P>
    static constexpr bool IsTextPointer = std::is_pointer_v<P> && std::is_convertible_v<P, const T*>;

public:
    // Read-only zero element that an empty string hands out as its text.
    static constexpr T EMPTY_STRING[1] = {T(0)};

    KivBasStringBase() = default;
    ~KivBasStringBase() = default;

    // Copies can fail, so they are made with Assign only.
    KivBasStringBase(const KivBasStringBase&) = delete;
    KivBasStringBase& operator=(const KivBasStringBase&) = delete;

    // ---- read access: never fails, never allocates

    const T* GetValue() const { return m_vector.IsEmpty() ? EMPTY_STRING : m_vector.Begin(); }
    unsigned int GetSizeInElements() const { return m_vector.IsEmpty() ? 0 : m_vector.GetSize() - 1; }
    bool IsEmpty() const { return GetSizeInElements() == 0; }

    const T* ConstBegin() const { return GetValue(); }
    const T* Begin() const { return ConstBegin(); }
    const T* ConstEnd() const { return m_vector.IsEmpty() ? EMPTY_STRING : m_vector.End() - 1; }
    const T* End() const { return ConstEnd(); }

    // Writable pointers; both null while no terminator is stored.
    T* Begin() { return m_vector.IsEmpty() ? nullptr : m_vector.Begin(); }
    T* End() { return m_vector.IsEmpty() ? nullptr : m_vector.End() - 1; }

    // No position check: pos may reach the terminator, no further. An empty
    // string hands out EMPTY_STRING, which must not be written.
    const T& ConstElement(unsigned int pos) const { return m_vector.IsEmpty() ? EMPTY_STRING[0] : m_vector[pos]; }
    const T& Element(unsigned int pos) const { return ConstElement(pos); }
    const T& operator[](unsigned int pos) const { return ConstElement(pos); }
    T& Element(unsigned int pos) { return m_vector.IsEmpty() ? const_cast<T&>(EMPTY_STRING[0]) : m_vector[pos]; }
    T& operator[](unsigned int pos) { return Element(pos); }

    // ---- assignment, clearing, swapping

    template <class P>
        requires IsTextPointer<P>
    int Assign(P first, P last)
    {
        const T* f = first;
        const unsigned int n = static_cast<unsigned int>(static_cast<const T*>(last) - f);
        if (n == 0) {
            Clear();
            return KIV_OK;
        }
        if (n == KIV_STRING_NPOS) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const int r = m_vector.Resize(n + 1);
        if (KIV_FAILED(r)) {
            return r;
        }
        // Plain elements: the block copy cannot fail.
        (void)KivBasCopyNotOverlapped(f, f + n, m_vector.Begin());
        m_vector[n] = T(0);
        return KIV_OK;
    }

    // A null text clears the string, whatever the length.
    int Assign(const T* text, unsigned int length = KIV_STRING_NPOS)
    {
        if (text == nullptr) {
            Clear();
            return KIV_OK;
        }
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(text);
        }
        return Assign(text, text + length);
    }

    template <class A2>
    int Assign(const KivBasStringBase<T, CP, A2>& other)
    {
        if (IsSameObject(other)) {
            return KIV_OK;
        }
        return Assign(other.GetValue(), other.GetValue() + other.GetSizeInElements());
    }

    // Drops the text and the terminator; the capacity stays.
    void Clear() { m_vector.Clear(); }

    // Exchanges the contents, also of texts kept inside the objects; cannot fail.
    void Swap(KivBasStringBase& other) { m_vector.Swap(other.m_vector); }

    // ---- appending, inserting, replacing

    template <class P>
        requires IsTextPointer<P>
    int Append(P first, P last)
    {
        const T* from = static_cast<const T*>(first);
        const T* to = static_cast<const T*>(last);
        if (from < to && !m_vector.IsEmpty()) {
            // Room enough: the text goes over the terminator in one copy (it
            // cannot overlap the free room) and the terminator follows it. The
            // vector's fields are read once, before the text's bytes are stored.
            const size_t count = static_cast<size_t>(to - from);
            T* const slots = m_vector.GrowWithinCapacity(count);
            if (slots != nullptr) {
                T* const terminator = slots - 1;
                std::memcpy(terminator, from, count * sizeof(T));
                terminator[count] = T(0);
                return KIV_OK;
            }
        }
        const int r = StoreTerminatorIfEmpty();
        if (KIV_FAILED(r)) {
            return r;
        }
        return m_vector.Insert(m_vector.End() - 1, static_cast<const T*>(first), static_cast<const T*>(last));
    }

    int Append(const T* text, unsigned int length = KIV_STRING_NPOS)
    {
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(text);
        }
        return Append(text, text + length);
    }

    int Append(T c) { return Append(&c, &c + 1); }

    // One exact request up front, then other's text is located: so appending a
    // string to itself doubles it.
    template <class A2>
    int Append(const KivBasStringBase<T, CP, A2>& other)
    {
        const unsigned long long need =
            static_cast<unsigned long long>(GetSizeInElements()) + other.GetSizeInElements() + 1;
        if (need > KIV_STRING_NPOS) {
            return KIV_E_OUT_OF_MEMORY;
        }
        int r = m_vector.Reserve(static_cast<unsigned int>(need));
        if (KIV_FAILED(r)) {
            return r;
        }
        r = StoreTerminatorIfEmpty();
        if (KIV_FAILED(r)) {
            return r;
        }
        return m_vector.Insert(m_vector.End() - 1, other.ConstBegin(), other.ConstEnd());
    }

    // pos must not exceed the length.
    template <class P>
        requires IsTextPointer<P>
    int Insert(unsigned int pos, P first, P last)
    {
        const int r = StoreTerminatorIfEmpty();
        if (KIV_FAILED(r)) {
            return r;
        }
        return m_vector.Insert(m_vector.Begin() + pos, static_cast<const T*>(first), static_cast<const T*>(last));
    }

    int Insert(unsigned int pos, const T* text, unsigned int length = KIV_STRING_NPOS)
    {
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(text);
        }
        return Insert(pos, text, text + length);
    }

    template <class A2>
    int Insert(unsigned int pos, const KivBasStringBase<T, CP, A2>& other)
    {
        return Insert(pos, other.GetValue(), other.GetValue() + other.GetSizeInElements());
    }

    // Replaces count characters at pos (pos must not exceed the length) by
    // other's text. The room the insert needs is requested before anything is
    // erased, so a failure leaves the string as it was.
    template <class A2>
    int Replace(unsigned int pos, unsigned int count, const KivBasStringBase<T, CP, A2>& other)
    {
        const unsigned int len = GetSizeInElements();
        const unsigned int kept = count < len - pos ? len - count : pos;
        const unsigned long long need = static_cast<unsigned long long>(kept) + 1 + other.GetSizeInElements();
        if (need > KIV_STRING_NPOS) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const int r = m_vector.ReserveInternal(static_cast<unsigned int>(need), false);
        if (KIV_FAILED(r)) {
            return r;
        }
        (void)Erase(pos, count);
        return Insert(pos, other);
    }

    // ---- erasing, sizing, the buffer

    // pos is clamped to the length; KIV_STRING_NPOS as count cuts at pos.
    int Erase(unsigned int pos, unsigned int count)
    {
        const unsigned int len = GetSizeInElements();
        if (len == 0) {
            return KIV_OK;
        }
        if (pos > len) {
            pos = len;
        }
        if (count == KIV_STRING_NPOS) {
            return ResizeElements(pos);
        }
        const unsigned int n = count < len - pos ? count : len - pos;
        if (n != 0) {
            m_vector.Remove(pos, n);
        }
        return KIV_OK;
    }

    // KIV_STRING_NPOS re-reads the length up to the first zero element, which
    // ends the buffer protocol after a caller wrote into GetBuffer. Characters
    // added by growing have no defined value.
    int ResizeElements(unsigned int n)
    {
        if (n == KIV_STRING_NPOS) {
            n = KivGetStringSizeInElements(GetValue());
        }
        if (n == KIV_STRING_NPOS - 1) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const int r = m_vector.Resize(n + 1);
        if (KIV_FAILED(r)) {
            return r;
        }
        m_vector[n] = T(0);
        return KIV_OK;
    }

    // Room for n characters and the terminator at n (KIV_STRING_NPOS: the
    // current length); null when the storage cannot be obtained.
    T* GetBuffer(unsigned int n)
    {
        if (n == KIV_STRING_NPOS) {
            n = GetSizeInElements();
        }
        if (KIV_FAILED(ResizeElements(n))) {
            return nullptr;
        }
        return m_vector.Begin();
    }

    // Capacity for n characters and the terminator.
    int Reserve(unsigned int n)
    {
        if (n == KIV_STRING_NPOS) {
            return KIV_E_OUT_OF_MEMORY;
        }
        return m_vector.Reserve(n + 1);
    }

    // ---- trimming, substrings

    // Always sets the length, so a string without storage gets a terminator.
    template <class Pred>
    int TrimRight(const Pred& pred)
    {
        unsigned int len = GetSizeInElements();
        while (len > 0 && pred(m_vector[len - 1])) {
            --len;
        }
        return ResizeElements(len);
    }

    int TrimRight() { return TrimRight(KivBasIsAsciiWhiteSpacePred<T>()); }

    // count is the number of characters in the set; 0 removes nothing.
    int TrimRight(const T* chars, unsigned int count) { return TrimRight(KivBasIsAmongCharsPred<T>(chars, count)); }

    template <class Pred>
    int TrimLeft(const Pred& pred)
    {
        const unsigned int len = GetSizeInElements();
        unsigned int skip = 0;
        while (skip < len && pred(m_vector[skip])) {
            ++skip;
        }
        if (skip == 0) {
            return KIV_OK;
        }
        for (unsigned int i = skip; i < len; ++i) {
            m_vector[i - skip] = m_vector[i];
        }
        return ResizeElements(len - skip);
    }

    int TrimLeft() { return TrimLeft(KivBasIsAsciiWhiteSpacePred<T>()); }

    template <class Pred>
    int Trim(const Pred& pred)
    {
        const int r = TrimLeft(pred);
        if (KIV_FAILED(r)) {
            return r;
        }
        return TrimRight(pred);
    }

    int Trim() { return Trim(KivBasIsAsciiWhiteSpacePred<T>()); }

    // pos is clamped to the length; at most count characters. When dest is this
    // string the cut happens in place and cannot fail.
    template <class A2>
    int GetSubString(KivBasStringBase<T, CP, A2>& dest, unsigned int pos, unsigned int count) const
    {
        const unsigned int len = GetSizeInElements();
        if (pos > len) {
            pos = len;
        }
        const unsigned int n = count < len - pos ? count : len - pos;
        if (IsSameObject(dest)) {
            dest.Erase(pos + n, len - pos - n);
            dest.Erase(0, pos);
            return KIV_OK;
        }
        return dest.Assign(GetValue() + pos, GetValue() + pos + n);
    }

    template <class A2>
    int GetSubStringToEnd(KivBasStringBase<T, CP, A2>& dest, unsigned int pos) const
    {
        const unsigned int len = GetSizeInElements();
        if (pos < len) {
            return GetSubString(dest, pos, len - pos);
        }
        dest.Clear();
        return KIV_OK;
    }

    // ---- comparison: -1, 0 or 1 by elements taken unsigned, then by length

    template <class A2>
    int Compare(const KivBasStringBase<T, CP, A2>& other) const
    {
        return Compare(other.GetValue(), other.GetSizeInElements());
    }

    // A null text is allowed with a length of 0.
    int Compare(const T* text, unsigned int length = KIV_STRING_NPOS) const
    {
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(text);
        }
        return detail::KivBasCompareElements(GetValue(), GetSizeInElements(), text, length);
    }

    template <class A2>
    bool Less(const KivBasStringBase<T, CP, A2>& other) const
    {
        return Compare(other) < 0;
    }

    template <class A2>
    bool Equal(const KivBasStringBase<T, CP, A2>& other) const
    {
        return Compare(other) == 0;
    }

    bool Equal(const T* text, unsigned int length = KIV_STRING_NPOS) const { return Compare(text, length) == 0; }

    template <class A2>
    bool operator<(const KivBasStringBase<T, CP, A2>& other) const
    {
        return Less(other);
    }

    template <class A2>
    bool operator==(const KivBasStringBase<T, CP, A2>& other) const
    {
        return Equal(other);
    }

    template <class A2>
    bool operator!=(const KivBasStringBase<T, CP, A2>& other) const
    {
        return !Equal(other);
    }

    bool operator==(const T* text) const { return Equal(text, KIV_STRING_NPOS); }

    // ---- search: positions from 0, KIV_STRING_NPOS when nothing is found

    unsigned int Find(T c, unsigned int start = 0) const
    {
        return detail::KivBasFindElement(GetValue(), GetSizeInElements(), c, start);
    }

    template <class A2>
    unsigned int Find(const KivBasStringBase<T, CP, A2>& needle, unsigned int start = 0) const
    {
        return detail::KivBasFindElements(GetValue(), GetSizeInElements(), needle.GetValue(),
                                          needle.GetSizeInElements(), start);
    }

    // needle of length elements (KIV_STRING_NPOS: up to its first zero).
    unsigned int Find(const T* needle, unsigned int start = 0, unsigned int length = KIV_STRING_NPOS) const
    {
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(needle);
        }
        return detail::KivBasFindElements(GetValue(), GetSizeInElements(), needle, length, start);
    }

    // Last position at or before last (KIV_STRING_NPOS: the whole string).
    unsigned int FindRight(T c, unsigned int last = KIV_STRING_NPOS) const
    {
        return detail::KivBasFindRightElements(GetValue(), GetSizeInElements(), &c, 1, last);
    }

    // The occurrence found must end at or before last.
    unsigned int FindRight(const T* needle, unsigned int last = KIV_STRING_NPOS,
                           unsigned int length = KIV_STRING_NPOS) const
    {
        if (length == KIV_STRING_NPOS) {
            length = KivGetStringSizeInElements(needle);
        }
        return detail::KivBasFindRightElements(GetValue(), GetSizeInElements(), needle, length, last);
    }

private:
    template <class S>
    bool IsSameObject(const S& other) const
    {
        return static_cast<const void*>(&other) == static_cast<const void*>(this);
    }

    // Appends and inserts work before the terminator, so an empty vector gets
    // one first (an amortised request of 1).
    int StoreTerminatorIfEmpty()
    {
        if (!m_vector.IsEmpty()) {
            return KIV_OK;
        }
        const T zero = T(0);
        return m_vector.PushBack(zero);
    }

    KivBasVector<T, A> m_vector;
};

// Strings copy through Assign, which can fail, move by swapping their storage,
// and start empty without any chance of failure.
template <class T, KivCodePage CP, class A>
struct KivBasElementTraits<KivBasStringBase<T, CP, A>>
    : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyCanFailTag, KivBasCopyableOneByOneValueTag,
                        KivBasMoveableBySwapValueTag, KivBasConstructionDoesNotFailTag> {};

template <class T>
struct KivBasCompare;

// Ordered containers of strings compare each pair once, three-way, in the
// strings' own order.
template <class T, KivCodePage CP, class A>
struct KivBasCompare<KivBasStringBase<T, CP, A>> {
    static int Compare(const KivBasStringBase<T, CP, A>& a, const KivBasStringBase<T, CP, A>& b)
    {
        return a.Compare(b);
    }
};
