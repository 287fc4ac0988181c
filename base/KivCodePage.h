// Code pages of the system's strings and the converters between the four
// encodings it knows (Latin-1, UTF-7, UTF-8, UTF-16 in native byte order).
// Every stored or transmitted string passes through these converters.
#pragma once

#include "base/KivBasResult.h"

// The encoding of a string's elements. char text in memory is always code
// page 0, which is UTF-8 on this platform; other values are refused with
// KIV_E_NOT_SUPPORTED by every conversion.
enum KivCodePage : int {
    KivCodePageDefault = 0,
    KivCodePageLatin1 = 1,
    KivCodePageUtf7 = 4,
    KivCodePageUtf8 = 5,
    KivCodePageUtf16 = 6,
};

namespace detail {

// Encoding classes: the row and column of the converter table. Class 0 stands
// for every code page that this platform does not support.
constexpr int KIV_ENC_CLASS_NONE = 0;
constexpr int KIV_ENC_CLASS_LATIN1 = 1;
constexpr int KIV_ENC_CLASS_UTF7 = 2;
constexpr int KIV_ENC_CLASS_UTF8 = 3;
constexpr int KIV_ENC_CLASS_UTF16 = 4;
constexpr int KIV_ENC_CLASS_COUNT = 5;

constexpr int KivCodePageClass(KivCodePage codePage)
{
    switch (codePage) {
    case KivCodePageLatin1:
        return KIV_ENC_CLASS_LATIN1;
    case KivCodePageUtf7:
        return KIV_ENC_CLASS_UTF7;
    case KivCodePageDefault:
    case KivCodePageUtf8:
        return KIV_ENC_CLASS_UTF8;
    case KivCodePageUtf16:
        return KIV_ENC_CLASS_UTF16;
    }
    return KIV_ENC_CLASS_NONE;
}

// The contract of every converter: source and its length in bytes (also for
// UTF-16), target and its capacity in bytes, optional output length.
// A null target counts the output instead of writing it (capacity ignored).
// No terminator is written. Returns 0, KIV_E_BUFFER_TOO_SMALL when the next
// character does not fit, or KIV_E_MALFORMED_INPUT for a malformed source; the
// characters before the stop are written, and outLength receives the bytes
// written or counted up to that point in every case.
using KivEncConvFunction = int (*)(const char* source, unsigned sourceLength, char* target,
                                   unsigned targetCapacity, unsigned* outLength);

// Byte-order tag of the generic converter: units in the machine's own order.
struct KivEndNative {
};

// The converter of a decoder/encoder pair; one instance per table cell.
template <class Decoder, class Encoder, class SourceEnd, class TargetEnd>
struct KivConverter {
    static int Convert(const char* source, unsigned sourceLength, char* target, unsigned targetCapacity,
                       unsigned* outLength);
};

// The diagonal of the table: copies without validating. A target smaller than
// the source fails with KIV_E_BUFFER_TOO_SMALL before anything is written and
// leaves outLength untouched.
int KivEncConvDirectCopy(const char* source, unsigned sourceLength, char* target, unsigned targetCapacity,
                         unsigned* outLength);

// 5 x 5 converters, index = source class * 5 + target class; row and column 0
// are null.
extern const KivEncConvFunction encTable[KIV_ENC_CLASS_COUNT * KIV_ENC_CLASS_COUNT];

// The converter lookup, counting form: the bytes that converting the source
// would produce. KIV_E_NOT_SUPPORTED for an unsupported code page.
int KivEncConvGetSize(const char* source, unsigned sourceLength, KivCodePage targetCodePage,
                      KivCodePage sourceCodePage, unsigned* outLength);

// The converter lookup, converting form.
int KivEncConvConvert(const char* source, char* target, unsigned sourceLength, unsigned targetCapacity,
                      KivCodePage sourceCodePage, KivCodePage targetCodePage, unsigned* outLength);

}  // namespace detail
