// Character-level operations on UTF-8 text of code page 0 and on UTF-16:
// code points and sizes, storing a code point, surrogate tests, single-byte
// classes, case mapping of strings and comparison without regard to case.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivCodePage.h"

#include <cstdint>

// A code point is an int; sizes count elements (bytes, or 16-bit units).
// An available count of 0xFFFFFFFF means up to the terminating NUL.

// First character of UTF-16 text: value and size in units. A high surrogate
// without a following low one fails with KIV_E_INVALID_UTF16; a low surrogate
// in first place is a character of its own.
int KivGetCharacterValueAndSizeUtf16(const unsigned short* text, int& value, unsigned& size, unsigned available);
// First character of UTF-8 text: value and size in bytes. A stray
// continuation byte is a character of value 0 and size 1; a malformed or cut
// sequence fails with KIV_E_MALFORMED_INPUT. The prefixes tried never reach
// past a NUL, so a sequence cut by a NUL fails as a cut sequence.
int KivGetCharacterValueAndSize(const char* text, int& value, unsigned& size, unsigned available);
int KivGetCharacterValue(const char* text, int& value, unsigned available);
int KivGetCharacterSizeInElements(const char* text, unsigned& size, unsigned available);
// next = text + size of the first character; set only on success.
int KivGetNextCharacterPointer(const char* text, const char*& next, unsigned available);
int KivGetNextCharacterPointer(char* text, char*& next, unsigned available);

// Counts characters by stepping with `nextCharacter`; a failing step ends the
// count (the failing character is counted) and its result is returned.
template <class T, class Next>
int KivGetStringLengthInCharactersImpl(const T* text, unsigned& count, unsigned available, Next nextCharacter)
{
    count = 0;
    int result = KIV_OK;
    if (available == 0xFFFFFFFFu) {
        while (*text != 0) {
            const T* next = text;
            result = nextCharacter(text, next, available);
            ++count;
            if (result != KIV_OK) {
                break;
            }
            text = next;
        }
        return result;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(text);
    if (available == 0 || start + static_cast<std::uintptr_t>(available) * sizeof(T) < start) {
        return result;
    }
    const T* end = text + available;
    while (text < end) {
        const T* next = text;
        result = nextCharacter(text, next, static_cast<unsigned>(end - text));
        ++count;
        if (result != KIV_OK) {
            break;
        }
        text = next;
    }
    return result;
}

int KivGetStringLengthInCharacters(const char* text, unsigned& count, unsigned available);

// Encodes one code point as UTF-16. size is the capacity in units on entry
// (ignored for a null target) and the units needed on return. Values above
// 0x10FFFF or in the surrogate range fail with KIV_E_NOT_UTF16_ENCODABLE.
int KivStoreCharacterUtf16(unsigned short* target, unsigned& size, int value);
// Encodes one code point in code page 0; size is the capacity on entry,
// including room for the NUL that follows, and the length without the NUL on
// return (the length needed on KIV_E_BUFFER_TOO_SMALL). A null target counts.
int KivStoreCharacter(char* target, unsigned& size, int value);
// The UTF-8 length of a code point; size is set only on success.
int KivGetCharacterSizeInElements(int value, unsigned& size);
// Not supported on this platform.
int KivAppendCharacter(KivCodePage codePage, char* target, unsigned targetLength, int value, unsigned* outLength);

constexpr bool KivIsUtf16SurrogateChar(unsigned short unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool KivIsUtf16HighSurrogateChar(unsigned short unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool KivIsUtf16LowSurrogateChar(unsigned short unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool KivIsUtf16SurrogatePairChar(unsigned short high, unsigned short low)
{
    return KivIsUtf16HighSurrogateChar(high) && KivIsUtf16LowSurrogateChar(low);
}

// Single-byte classes in the C library's current locale. Bytes 0x80-0xFF,
// parts of multibyte characters, belong to no class and map to themselves.
bool KivIsControlChar(char c);
bool KivIsLetterChar(char c);
bool KivIsDigitChar(char c);
bool KivIsLetterOrDigitChar(char c);
bool KivIsLowerChar(char c);
bool KivIsUpperChar(char c);
bool KivIsPunctuationChar(char c);
bool KivIsSymbolChar(char c);  // every printable character, the space included
bool KivIsWhiteSpaceChar(char c);
bool KivIsASCIIDigitChar(char c);
// TAB, LF, VT, CR and space; form feed is not white space here.
bool KivIsASCIIWhiteSpaceChar(char c);
char KivToLowerChar(char c);
char KivToUpperChar(char c);

// Case mapping of text in the multibyte encoding of the current locale (the
// code page is not used). A sourceLength of 0xFFFFFFFF takes one
// NUL-terminated text, whose output is cut to the target without an error,
// as wcstombs does. A counted source keeps its embedded NULs; when its output
// does not fit the target the operation stops with KIV_E_BUFFER_TOO_SMALL.
// mbstowcs and wcstombs failures give errno-derived codes.
int KivUpperString(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                   unsigned* outLength, unsigned sourceLength = 0xFFFFFFFFu);
int KivLowerString(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                   unsigned* outLength, unsigned sourceLength = 0xFFFFFFFFu);

namespace detail {
using KivStringSegmentFunction = int (*)(char* target, unsigned targetLength, const char* source,
                                         unsigned* outLength);
int KivUpperZeroTerminatedString(char* target, unsigned targetLength, const char* source, unsigned* outLength);
int KivLowerZeroTerminatedString(char* target, unsigned targetLength, const char* source, unsigned* outLength);
int KivOperateOnStringWithZeros(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                                unsigned* outLength, unsigned sourceLength, KivStringSegmentFunction segment);
// Not supported on this platform.
int KivUpperStringWithZeros(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                            unsigned* outLength, unsigned sourceLength);
int KivLowerStringWithZeros(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                            unsigned* outLength, unsigned sourceLength);
}  // namespace detail

using KivCollateFunction = int (*)(const char* a, const char* b, unsigned lengthA, unsigned lengthB,
                                   bool caseSensitive);

// Comparisons without regard to case: negative, 0 or positive. They never
// fail: any difficulty falls back to comparing bytes.
int KivCompareStringNoCase(KivCodePage codePage, const char* a, const char* b, unsigned lengthA = 0xFFFFFFFFu,
                           unsigned lengthB = 0xFFFFFFFFu);
int KivCompareSubStringNoCase(KivCodePage codePage, const char* a, const char* b, unsigned count,
                              unsigned lengthA = 0xFFFFFFFFu, unsigned lengthB = 0xFFFFFFFFu);
// Resolves lengths of 0xFFFFFFFF and calls the collation function.
int KivCompareStringImpl(const char* a, const char* b, unsigned lengthA, unsigned lengthB, bool caseSensitive,
                         KivCollateFunction collate);
// Collation of the current locale over the wide forms of both texts.
int KivSystemCollate(const char* a, const char* b, unsigned lengthA, unsigned lengthB, bool caseSensitive);
// Case-sensitive byte comparison: -1, 0 or 1.
int FallbackCompare(const char* a, const char* b, unsigned lengthA, unsigned lengthB);
