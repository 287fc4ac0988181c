// Numbers to text and back beyond the base runtime's integer conversions:
// 64-bit integers in any radix, doubles in exponent notation and their
// parsing, for narrow and UTF-16 text.
#pragma once

#include "base/KivCodePage.h"

// Room that the integer-to-text functions need: 64 digits, sign and NUL.
constexpr unsigned KIV_INT64_TEXT_ROOM = 66;

// Writes value's digits in radix 2 to 36 (lower-case letters above 9) and a
// NUL; returns buffer. A radix outside 2 to 36 writes the empty text.
char* KivBasUInt64ToText(unsigned long long value, char* buffer, int radix);
// The same with "-" before the magnitude of a negative value.
char* KivBasInt64ToText(long long value, char* buffer, int radix);
// The C library's atoll; a null text gives 0.
long long KivBasTextToInt64(const char* text);

// Digits shown after the point for a precision (significant digits): p - 1
// up to 20, 0 for 0, and never more than 19.
unsigned KivBasDoublePrecisionDigits(unsigned precision);

// Writes value in exponent notation with the digits after the point that
// precision gives ("%.Ne"); NaN is "nan", infinities "inf" and "-inf". When
// the text and its NUL fit: 0 and outLength = its length. Otherwise nothing is
// written, outLength = the room needed with the NUL, and
// KIV_E_BUFFER_TOO_SMALL. The code page is not used.
int KivBasConvertNumber2String(KivCodePage codePage, char* buffer, unsigned bufferLength, double value,
                               unsigned precision, unsigned* outLength = nullptr);
int KivBasConvertNumber2String(KivCodePage codePage, unsigned short* buffer, unsigned bufferLength,
                               double value, unsigned precision, unsigned* outLength = nullptr);

// Parses a double: an optional sign, digits, "," or "." and fraction digits,
// "e" or "E" and a decimal exponent; with wordsAllowed 1 also the words inf,
// infinity and nan in any case. length 0xFFFFFFFF reads up to the NUL. With
// stop given, a character that does not belong gives KIV_E_INVALID_ARG and
// stop points at it; without stop the number read so far is the result. A
// result of infinity from digits gives the warning 0xA0010045 with the value
// stored. The code page is not used.
int KivBasConvertString2Number(KivCodePage codePage, double& value, const char* text, unsigned length,
                               const char** stop, int wordsAllowed);
int KivBasConvertString2Number(KivCodePage codePage, double& value, const unsigned short* text, unsigned length,
                               const unsigned short** stop, int wordsAllowed);
// Unsigned 32-bit from UTF-16 text, as the base runtime's narrow form: radix 0
// is 10, or 16 after a "0x" prefix; the value wraps; "-" is refused.
int KivBasConvertString2Number(KivCodePage codePage, unsigned& value, const unsigned short* text, unsigned length,
                               int radix, const unsigned short** stop = nullptr);
