// printf-style formatting into caller buffers and into growing strings. All
// formatting ends in vsnprintf through Kiv_vsnprintf_Wrapper, which first turns
// the 64-bit length modifier "I64" (%I64d, %08I64x) into the platform's "ll".
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "base/KivCodePage.h"

// The format attribute: gcc checks format and arguments of every caller.
// The check reads "I64" as glibc's "I" flag and a width of 64, so a literal
// format written with "I64" draws warnings; the code of this system writes the
// standard "ll" in literal formats, and the rewrite remains for formats that
// arrive at run time. Kiv_vsnprintf_Wrapper itself, whose purpose is to accept
// "I64", carries no attribute.
#define KIV_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))

namespace detail {

// Stack room of KivBasFormatV's first attempt, and its first heap capacity.
constexpr unsigned KIV_FORMAT_STACK_BUFFER = 512;
constexpr unsigned KIV_FORMAT_FIRST_HEAP_CAPACITY = 4096;

// The first "I64" that stands as the length modifier of a conversion, or null
// (length and replacement then stay as they were). On a match length is 3 and
// replacement "ll".
const char* FindElementToTranslate(const char* format, int& length, const char*& replacement);

// The result code for a vsnprintf-like function that returned -1: its errno
// (ENOMEM as the system's out-of-memory code).
int KivFormatErrorFromErrno(int errnoValue);

}  // namespace detail

// vsnprintf with "I64" rewritten to "ll": the length of the complete output
// (it may exceed size - 1), or -1 with errno set (ENOMEM when the rewritten
// format cannot be stored). The arguments are read once; the caller copies the
// va_list for another attempt.
int Kiv_vsnprintf_Wrapper(char* buffer, unsigned size, const char* format, va_list arguments);

// Wide formatting does not exist on this platform: 0, nothing written.
int Kiv_vsnwprintf_Wrapper(wchar_t* buffer, unsigned size, const wchar_t* format, va_list arguments);

// Formats into a caller buffer with the given vsnprintf-like function.
// targetLength 0: KIV_E_INVALID_ARG, nothing written. Output and NUL fit: 0
// and outLength = the output length. Otherwise (cut, or the function failed)
// target[0] = NUL, outLength = 0 and KIV_E_BUFFER_TOO_SMALL. The code page and
// the format length are not used: the format is read up to its NUL.
template <typename C, typename F>
int KivFormatStringVImpl(KivCodePage, C* target, unsigned targetLength, const F* format, unsigned* outLength,
                         unsigned, va_list arguments, int (*formattingFunction)(C*, unsigned, const F*, va_list))
{
    if (targetLength == 0)
        return KIV_E_INVALID_ARG;
    va_list attempt;
    va_copy(attempt, arguments);
    const int n = formattingFunction(target, targetLength, format, attempt);
    va_end(attempt);
    if (n >= 0 && static_cast<unsigned>(n) < targetLength) {
        if (outLength)
            *outLength = static_cast<unsigned>(n);
        return KIV_OK;
    }
    target[0] = 0;
    if (outLength)
        *outLength = 0;
    return KIV_E_BUFFER_TOO_SMALL;
}

int KivFormatStringV(KivCodePage codePage, char* target, unsigned targetLength, const char* format,
                     unsigned* outLength, unsigned formatLength, va_list arguments) KIV_PRINTF_FORMAT(4, 0);
// UTF-16 formatting is not supported: KIV_E_NOT_SUPPORTED.
int KivFormatStringV(KivCodePage codePage, unsigned short* target, unsigned targetLength,
                     const unsigned short* format, unsigned* outLength, unsigned formatLength, va_list arguments);

int KivFormatString(KivCodePage codePage, char* target, unsigned targetLength, const char* format,
                    unsigned* outLength, unsigned formatLength, ...) KIV_PRINTF_FORMAT(4, 7);

// The same as a template, for callers that name the element type.
template <typename C>
int KivFormatString(KivCodePage codePage, C* target, unsigned targetLength, const char* format,
                    unsigned* outLength, unsigned formatLength, ...) KIV_PRINTF_FORMAT(4, 7);

template <typename C>
int KivFormatString(KivCodePage codePage, C* target, unsigned targetLength, const char* format,
                    unsigned* outLength, unsigned formatLength, ...)
{
    va_list arguments;
    va_start(arguments, formatLength);
    const int r = KivFormatStringV(codePage, target, targetLength, format, outLength, formatLength, arguments);
    va_end(arguments);
    return r;
}

// Replaces target's text with the formatted text; target changes only on
// success. Short output is formatted on the stack; longer output is formatted
// once more into a buffer sized from the length vsnprintf reported (4096
// bytes, doubled until it fits). A vsnprintf failure (-1) is returned as its
// errno code instead of being taken for lack of room.
template <KivCodePage CP, typename A>
int KivBasFormatV(KivBasStringBase<char, CP, A>& target, const char* format, unsigned formatLength,
                  va_list arguments) KIV_PRINTF_FORMAT(2, 0);

template <KivCodePage CP, typename A>
int KivBasFormatV(KivBasStringBase<char, CP, A>& target, const char* format, unsigned, va_list arguments)
{
    char stackBuffer[detail::KIV_FORMAT_STACK_BUFFER];
    va_list attempt;
    va_copy(attempt, arguments);
    errno = 0;
    int n = Kiv_vsnprintf_Wrapper(stackBuffer, sizeof stackBuffer, format, attempt);
    va_end(attempt);
    if (n < 0)
        return detail::KivFormatErrorFromErrno(errno);
    if (static_cast<unsigned>(n) < sizeof stackBuffer)
        return target.Assign(stackBuffer, static_cast<unsigned>(n));

    unsigned capacity = detail::KIV_FORMAT_FIRST_HEAP_CAPACITY;
    for (;;) {
        // n + 1 is at most 2^31, which a doubling of 4096 reaches exactly.
        while (capacity < static_cast<unsigned>(n) + 1)
            capacity *= 2;
        KivBasStringBase<char, CP, A> formatted;
        char* buffer = formatted.GetBuffer(capacity);
        if (buffer == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        va_copy(attempt, arguments);
        errno = 0;
        n = Kiv_vsnprintf_Wrapper(buffer, capacity, format, attempt);
        va_end(attempt);
        if (n < 0)
            return detail::KivFormatErrorFromErrno(errno);
        if (static_cast<unsigned>(n) < capacity) {
            const int r = formatted.ResizeElements(static_cast<unsigned>(n));
            if (r < 0)
                return r;
            target.Swap(formatted);
            return KIV_OK;
        }
        // The output grew between the attempts: size again from the new length.
    }
}

template <KivCodePage CP, typename A>
int KivBasFormat(KivBasStringBase<char, CP, A>& target, const char* format, unsigned formatLength, ...)
    KIV_PRINTF_FORMAT(2, 4);

template <KivCodePage CP, typename A>
int KivBasFormat(KivBasStringBase<char, CP, A>& target, const char* format, unsigned formatLength, ...)
{
    va_list arguments;
    va_start(arguments, formatLength);
    const int r = KivBasFormatV(target, format, formatLength, arguments);
    va_end(arguments);
    return r;
}

// Formats into a new string and appends it; a formatting failure leaves
// target unchanged, otherwise the result of Append.
template <KivCodePage CP, typename A>
int KivBasAppendFormat(KivBasStringBase<char, CP, A>& target, const char* format, unsigned formatLength, ...)
    KIV_PRINTF_FORMAT(2, 4);

template <KivCodePage CP, typename A>
int KivBasAppendFormat(KivBasStringBase<char, CP, A>& target, const char* format, unsigned formatLength, ...)
{
    KivBasStringBase<char, CP, A> formatted;
    va_list arguments;
    va_start(arguments, formatLength);
    const int r = KivBasFormatV(formatted, format, formatLength, arguments);
    va_end(arguments);
    if (r < 0)
        return r;
    return target.Append(formatted);
}
