// The one order and the searches of the system's strings, on plain element
// ranges: elements compare as unsigned numbers, without case folding or
// collation. KivBasStringBase's Compare, Find and FindRight are built on these.
#pragma once

#include <cstring>
#include <type_traits>

// Given as a text length: up to the first zero element. Given as a count to
// erase or as the last position of a backward search: to the end. Returned by
// a search: nothing found.
constexpr unsigned int KIV_STRING_NPOS = 0xFFFFFFFFu;

namespace detail {

// -1, 0 or 1: a against b by the first differing element, taken unsigned; when
// one is a prefix of the other, the shorter sorts first. A null text is only
// allowed with a length of 0.
template <class T>
int KivBasCompareElements(const T* a, unsigned int la, const T* b, unsigned int lb)
{
    using U = std::make_unsigned_t<T>;
    const unsigned int n = la < lb ? la : lb;
    if constexpr (sizeof(T) == 1) {
        // memcmp compares as unsigned char, which is the order wanted.
        const int r = n != 0 ? std::memcmp(a, b, n) : 0;
        if (r != 0) {
            return r < 0 ? -1 : 1;
        }
    } else {
        for (unsigned int i = 0; i < n; ++i) {
            const U x = static_cast<U>(a[i]);
            const U y = static_cast<U>(b[i]);
            if (x != y) {
                return x < y ? -1 : 1;
            }
        }
    }
    if (la == lb) {
        return 0;
    }
    return la < lb ? -1 : 1;
}

// True when the m elements at text equal those of needle.
template <class T>
bool KivBasElementsMatch(const T* text, const T* needle, unsigned int m)
{
    for (unsigned int i = 0; i < m; ++i) {
        if (text[i] != needle[i]) {
            return false;
        }
    }
    return true;
}

// First position at or after start that holds c, in a text of length len.
template <class T>
unsigned int KivBasFindElement(const T* text, unsigned int len, T c, unsigned int start)
{
    if constexpr (sizeof(T) == 1) {
        if (start >= len) {
            return KIV_STRING_NPOS;
        }
        const void* found = std::memchr(text + start, static_cast<unsigned char>(c), len - start);
        return found != nullptr ? static_cast<unsigned int>(static_cast<const T*>(found) - text) : KIV_STRING_NPOS;
    }
    for (unsigned int p = start; p < len; ++p) {
        if (text[p] == c) {
            return p;
        }
    }
    return KIV_STRING_NPOS;
}

// First position at or after start where the m elements of needle occur. An
// empty needle is found at start itself, even beyond the end of the text.
template <class T>
unsigned int KivBasFindElements(const T* text, unsigned int len, const T* needle, unsigned int m,
                                unsigned int start)
{
    if (len < m) {
        return KIV_STRING_NPOS;
    }
    if (m == 0) {
        return start;
    }
    if (start >= len) {
        return KIV_STRING_NPOS;
    }
    if constexpr (sizeof(T) == 1) {
        const void* found = memmem(text + start, len - start, needle, m);
        return found != nullptr ? static_cast<unsigned int>(static_cast<const T*>(found) - text) : KIV_STRING_NPOS;
    }
    // Wider units: each candidate is a hit of the first unit, found by the
    // single-unit search, then checked whole.
    for (unsigned int p = start; p <= len - m; ++p) {
        p = KivBasFindElement(text, len - m + 1, needle[0], p);
        if (p == KIV_STRING_NPOS) {
            break;
        }
        if (KivBasElementsMatch(text + p, needle, m)) {
            return p;
        }
    }
    return KIV_STRING_NPOS;
}

// Last position of the m elements of needle that lies wholly within the first
// last + 1 elements of the text (the whole text for KIV_STRING_NPOS). An
// empty needle is found at the end of that window.
template <class T>
unsigned int KivBasFindRightElements(const T* text, unsigned int len, const T* needle, unsigned int m,
                                     unsigned int last)
{
    if (last != KIV_STRING_NPOS && last + 1 < len) {
        len = last + 1;
    }
    if (m > len) {
        return KIV_STRING_NPOS;
    }
    for (unsigned int p = len - m + 1; p-- > 0;) {
        if (KivBasElementsMatch(text + p, needle, m)) {
            return p;
        }
    }
    return KIV_STRING_NPOS;
}

}  // namespace detail
