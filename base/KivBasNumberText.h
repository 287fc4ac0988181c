// Integers to text and back in caller buffers, in bases 2 to 36, without the
// C library's locale. Exception texts, GUID parsing and the time parser rely on
// these two template families.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/KivCodePage.h"
#include "base/KivBasResult.h"

namespace detail {

// 0 stands for 10; everything else outside 2..36 is refused, since base 1 would
// never reach zero and larger bases have no digits.
constexpr int KIV_NUMBER_BASE_DEFAULT = 10;
constexpr int KIV_NUMBER_BASE_MIN = 2;
constexpr int KIV_NUMBER_BASE_MAX = 36;
// Room for the digits of a 64-bit value in base 2.
constexpr unsigned KIV_NUMBER_MAX_DIGITS = 64;

inline bool KivBasResolveNumberBase(int& base)
{
    if (base == 0)
        base = KIV_NUMBER_BASE_DEFAULT;
    return base >= KIV_NUMBER_BASE_MIN && base <= KIV_NUMBER_BASE_MAX;
}

// Writes value in the base, "-" first for a negative signed value (except in
// base 16, which shows the bit pattern), NUL-terminated. A buffer too small
// for digits, sign and NUL gets nothing; outLength then tells the size needed.
template <typename T, bool Signed, typename C>
int KivBasConvertNumber2StringTemplate(C* buffer, unsigned bufferLength, T value, int base,
                                       unsigned* outLength)
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    if (!KivBasResolveNumberBase(base))
        return KIV_E_INVALID_ARG;

    bool negative = false;
    std::uint64_t magnitude;
    if constexpr (Signed) {
        using U = std::make_unsigned_t<T>;
        if (base == 16 || value >= 0) {
            magnitude = static_cast<U>(value);
        } else {
            negative = true;
            // Negated in 64 bits so that the most negative value stays exact.
            magnitude = 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        }
    } else {
        magnitude = static_cast<std::uint64_t>(value);
    }

    C digits[KIV_NUMBER_MAX_DIGITS];
    unsigned count = 0;
    do {
        const unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(base));
        digits[count++] = static_cast<C>(d <= 9 ? '0' + d : 'a' + (d - 10));
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);

    const unsigned length = count + (negative ? 1u : 0u);
    if (length >= bufferLength) {
        if (outLength)
            *outLength = length + 1;
        return KIV_E_BUFFER_TOO_SMALL;
    }
    C* p = buffer;
    if (negative)
        *p++ = static_cast<C>('-');
    while (count > 0)
        *p++ = digits[--count];
    *p = 0;
    if (outLength)
        *outLength = length;
    return KIV_OK;
}

// Reads an unsigned number. No white space or "+" is taken and "-" is refused;
// "0x"/"0X" is skipped for base 0 or 16 when the text has at least 3
// characters. Overflow wraps in the width of T. With a stop pointer a
// character that is not a digit of the base is an error (stop points at it);
// without one the number read so far is the result.
template <typename T, bool Signed, typename C>
int KivBasConvertString2NumberTemplate(T& value, const C* text, unsigned length, int base,
                                       const C** stop)
{
    static_assert(std::is_integral_v<T> && !Signed);
    const bool detectPrefix = base == 0 || base == 16;
    if (!KivBasResolveNumberBase(base))
        return KIV_E_INVALID_ARG;

    if (length == 0xFFFFFFFFu) {
        length = 0;
        while (text[length] != 0)
            ++length;
    }
    if (length == 0) {
        value = 0;
        return KIV_OK;
    }
    if (text[0] == static_cast<C>('-')) {
        if (stop)
            *stop = text;
        return KIV_E_INVALID_ARG;
    }
    unsigned pos = 0;
    if (detectPrefix && length >= 3 && text[0] == static_cast<C>('0') &&
        (text[1] == static_cast<C>('x') || text[1] == static_cast<C>('X'))) {
        base = 16;
        pos = 2;
    }
    if (stop)
        *stop = nullptr;

    // Unsigned arithmetic, so that the wrap on overflow is defined.
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned number = 0;
    for (; pos < length; ++pos) {
        const auto c = static_cast<std::make_unsigned_t<C>>(text[pos]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            digit = KIV_NUMBER_BASE_MAX;  // invalid in every base
        if (digit >= static_cast<unsigned>(base)) {
            value = static_cast<T>(number);
            if (stop) {
                *stop = text + pos;
                return KIV_E_INVALID_ARG;
            }
            return KIV_OK;
        }
        number = static_cast<Unsigned>(number * static_cast<Unsigned>(base) + static_cast<Unsigned>(digit));
    }
    value = static_cast<T>(number);
    return KIV_OK;
}

}  // namespace detail

template <typename T>
int KivBasConvertNumber2StringMb(KivCodePage, char* buffer, unsigned bufferLength, T value, int base,
                                 unsigned* outLength)
{
    return detail::KivBasConvertNumber2StringTemplate<T, std::is_signed_v<T>, char>(
        buffer, bufferLength, value, base, outLength);
}

// The code page is accepted for symmetry with the other text functions; digits
// are ASCII in every supported multibyte encoding.
template <typename T>
int KivBasConvertNumber2String(KivCodePage codePage, char* buffer, unsigned bufferLength, T value,
                               int base, unsigned* outLength)
{
    return KivBasConvertNumber2StringMb<T>(codePage, buffer, bufferLength, value, base, outLength);
}

template <typename T>
int KivBasConvertString2Number(KivCodePage, T& value, const char* text, unsigned length, int base,
                               const char** stop = nullptr)
{
    return detail::KivBasConvertString2NumberTemplate<T, false, char>(value, text, length, base, stop);
}
