// Numbers to text and back beyond the base runtime's integer conversions:
// 64-bit integers in any radix, doubles in exponent notation and their
// parsing, for narrow and UTF-16 text.
#pragma once

#include "base/KivCodePage.h"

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
