// Conversions between code pages into caller buffers that are always
// NUL-terminated, their sizing, and the functions that fill a string of code
// page 0 from UTF-8 or UTF-16 text.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "base/KivCodePage.h"

// Lengths of 0xFFFFFFFF mean up to the terminating NUL (NUL unit for UTF-16).
// Multibyte lengths count bytes, UTF-16 lengths count 16-bit units. Code-page
// arguments come target first, then source.
constexpr unsigned KIV_LENGTH_TO_NUL = 0xFFFFFFFFu;

// Bytes (without terminator) that converting the source produces; size is set
// only on success. An empty source gives 0 without looking at the code pages.
int KivGetMb2MbStringSize(unsigned& size, const char* source, KivCodePage targetCodePage,
                          KivCodePage sourceCodePage, unsigned sourceLength = KIV_LENGTH_TO_NUL);
// The same towards UTF-16, in units.
int KivGetMb2WStringSize(unsigned& units, const char* source, KivCodePage sourceCodePage,
                         unsigned sourceLength = KIV_LENGTH_TO_NUL);
// The same from UTF-16.
int KivGetW2MbStringSize(unsigned& size, const unsigned short* source, KivCodePage targetCodePage,
                         unsigned sourceUnits = KIV_LENGTH_TO_NUL);

// Converts into a buffer of targetLength bytes and NUL-terminates it.
// Equal code pages copy the bytes unchecked (also unsupported ones).
// KIV_E_BUFFER_TOO_SMALL leaves an empty text and reports the needed size in
// outLength; a malformed source keeps what was written, unterminated.
int KivConvertMb2MbString(char* target, unsigned targetLength, const char* source, KivCodePage targetCodePage,
                          KivCodePage sourceCodePage, unsigned* outLength = nullptr,
                          unsigned sourceLength = KIV_LENGTH_TO_NUL);
// Converts into a UTF-16 buffer of targetUnits units, NUL-terminated.
int KivConvertMb2WString(unsigned short* target, unsigned targetUnits, const char* source,
                         KivCodePage sourceCodePage, unsigned* outUnits = nullptr,
                         unsigned sourceLength = KIV_LENGTH_TO_NUL);
// Converts UTF-16 into a multibyte buffer, NUL-terminated.
int KivConvertW2MbString(char* target, unsigned targetLength, const unsigned short* source,
                         KivCodePage targetCodePage, unsigned* outLength = nullptr,
                         unsigned sourceUnits = KIV_LENGTH_TO_NUL);

// The same conversions done in two steps through UTF-16.
int KivGetMb2W2MbStringSize(unsigned& size, const char* source, KivCodePage targetCodePage,
                            KivCodePage sourceCodePage, unsigned sourceLength = KIV_LENGTH_TO_NUL);
int KivConvertMb2W2MbString(char* target, unsigned targetLength, const char* source,
                            KivCodePage targetCodePage, KivCodePage sourceCodePage,
                            unsigned* outLength = nullptr, unsigned sourceLength = KIV_LENGTH_TO_NUL);

// Fill a string of code page 0. The conversion is sized before the string is
// touched, so a source that sizing refuses leaves the string unchanged.
template <class A>
int KivBasConvertString(KivBasStringBase<char, KivCodePageDefault, A>& target, const char* source,
                        unsigned length = KIV_LENGTH_TO_NUL)
{
    if (length == KIV_LENGTH_TO_NUL) {
        length = KivGetStringSizeInElements(source);
    }
    unsigned size = 0;
    int result = KivGetMb2MbStringSize(size, source, KivCodePageDefault, KivCodePageDefault, length);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = target.ResizeElements(size);
    if (KIV_FAILED(result)) {
        return result;
    }
    return KivConvertMb2MbString(target.GetBuffer(0xFFFFFFFFu), size + 1, source, KivCodePageDefault,
                                 KivCodePageDefault, nullptr, length);
}

template <class A, class A2>
int KivBasConvertString(KivBasStringBase<char, KivCodePageDefault, A>& target,
                        const KivBasStringBase<char, KivCodePageDefault, A2>& source)
{
    return KivBasConvertString(target, source.GetValue(), source.GetSizeInElements());
}

template <class A>
int KivBasConvertString(KivBasStringBase<char, KivCodePageDefault, A>& target, const unsigned short* source,
                        unsigned units = KIV_LENGTH_TO_NUL)
{
    if (units == KIV_LENGTH_TO_NUL) {
        units = KivGetStringSizeInElements(source);
    }
    unsigned size = 0;
    int result = KivGetW2MbStringSize(size, source, KivCodePageDefault, units);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = target.ResizeElements(size);
    if (KIV_FAILED(result)) {
        return result;
    }
    return KivConvertW2MbString(target.GetBuffer(0xFFFFFFFFu), size + 1, source, KivCodePageDefault, nullptr,
                                units);
}

template <class A, class A2>
int KivBasConvertString(KivBasStringBase<char, KivCodePageDefault, A>& target,
                        const KivBasStringBase<unsigned short, KivCodePageDefault, A2>& source)
{
    return KivBasConvertString(target, source.GetValue(), source.GetSizeInElements());
}
