// Character functions over UTF-8 and UTF-16 text, the case mapping of whole
// strings and the locale collation used for comparisons without regard to case.
#include "base/KivBasCharacter.h"

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasStringBase.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

namespace {

// As a length argument it means "up to the NUL", so MapString and the comparisons look for this
// value before they use a length as a real count.
constexpr unsigned KIV_ALL = 0xFFFFFFFFu;
// The longest sequence the UTF-8 decoder accepts; a longer prefix of the
// text cannot change the outcome for its first character.
constexpr unsigned KIV_MAX_UTF8_CHARACTER_SIZE = 4;
// Room for one character as UTF-16 (a pair) and its NUL unit.
constexpr unsigned KIV_CHARACTER_UNITS = 3;
// Room for one character in code page 0 and its NUL.
constexpr unsigned KIV_CHARACTER_BYTES = 6;
// The last Unicode code point and also the highest value a surrogate pair can express (0xDBFF,
// 0xDFFF).
constexpr unsigned KIV_MAX_CODE_POINT = 0x10FFFF;

// Carries a C library failure to the caller as a result code of error severity. It takes the errno
// value as an argument, so callers pass errno right after the failing call.
int ErrnoResult(int errnoValue) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, errnoValue); }

// Goes through unsigned char because plain char may be signed, in which case a byte such as 0xC3
// would be negative and pass a bare "< 0x80".
bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Case mapping of one wide character. Wide characters are Unicode code
// points, so the whole range goes through the wide mapping: the single-byte
// tables of a UTF-8 locale do not map U+0080-U+00FF.
wchar_t WideUpper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }
// Serves the lower-case mapping of strings and also KivSystemCollate, which folds both sides with
// it before a comparison without regard to case.
wchar_t WideLower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

// The text of a NUL-terminated multibyte string as wide characters; null
// with `result` set when it cannot be converted or stored.
std::unique_ptr<wchar_t[]> Widen(const char* text, size_t& count, int& result)
{
    // With a null target mbstowcs only measures: it returns the number of wide characters without
    // the NUL, or -1 for bytes that are invalid in the current LC_CTYPE locale.
    count = std::mbstowcs(nullptr, text, 0);
    if (count == static_cast<size_t>(-1)) {
        result = ErrnoResult(errno);
        return nullptr;
    }
    // The non-throwing new turns lack of memory into a result code, like the conversion errors
    // around it. The extra element holds the NUL.
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[count + 1]);
    if (!wide) {
        result = ErrnoResult(ENOMEM);
        return nullptr;
    }
    if (std::mbstowcs(wide.get(), text, count + 1) == static_cast<size_t>(-1)) {
        result = ErrnoResult(errno);
        return nullptr;
    }
    wide[count] = L'\0';
    result = KIV_OK;
    return wide;
}

// Widens the source, maps each wide character in place and narrows the outcome. One character maps
// to one character, so the count stays while the byte length may change: the two bytes of U+0131
// become the single byte "I". That is why a caller has to measure the output instead of reusing
// the source length.
template <wchar_t (*Map)(wchar_t)>
int MapZeroTerminated(char* target, unsigned targetLength, const char* source, unsigned* outLength)
{
    size_t count = 0;
    int result = KIV_OK;
    std::unique_ptr<wchar_t[]> wide = Widen(source, count, result);
    if (!wide) {
        return result;
    }
    for (size_t i = 0; i < count; ++i) {
        wide[i] = Map(wide[i]);
    }
    // A null target makes wcstombs only return the length needed, without the NUL. With a target,
    // running out of room is no error: it stops at the last whole character that fits, writes no
    // NUL, and `written` is the number of bytes stored.
    const size_t written = std::wcstombs(target, wide.get(), target != nullptr ? targetLength : 0);
    if (written == static_cast<size_t>(-1)) {
        return ErrnoResult(errno);
    }
    if (outLength != nullptr) {
        *outLength = static_cast<unsigned>(written);
    }
    return KIV_OK;
}

}  // namespace

// Reads one code point from at most `available` units. Empty input counts as a NUL character of
// size 1. A high surrogate without its low half fails, while a low surrogate standing alone is
// returned as its own value. `value` and `size` are written on success only.
int KivGetCharacterValueAndSizeUtf16(const unsigned short* text, int& value, unsigned& size, unsigned available)
{
    if (available == 0) {
        value = 0;
        size = 1;
        return KIV_OK;
    }
    const unsigned short first = text[0];
    if (!KivIsUtf16HighSurrogateChar(first)) {
        value = first;
        size = 1;
        return KIV_OK;
    }
    if (available < 2 || !KivIsUtf16LowSurrogateChar(text[1])) {
        return KIV_E_INVALID_UTF16;
    }
    // Each half carries 10 bits of the offset from 0x10000. For 0xD83D, 0xDE00 that is (0x3D <<
    // 10) | 0x200 = 0xF600, which gives 0x1F600.
    value = 0x10000 + (((first & 0x3FF) << 10) | (text[1] & 0x3FF));
    size = 2;
    return KIV_OK;
}

// Finds the size of the first character by converting ever longer prefixes until one is accepted.
// For the bytes C3 A9, the prefix of one byte fails and that of two gives 0xE9 with size 2. If
// none converts, the result of the longest prefix tried is returned and the outputs stay as they
// were.
int KivGetCharacterValueAndSize(const char* text, int& value, unsigned& size, unsigned available)
{
    if (available == 0 || text[0] == '\0') {
        value = 0;
        size = 1;
        return KIV_OK;
    }
    unsigned limit = 0;
    // Stops at the NUL as well as at `available`, so NUL-terminated text may come with a far too
    // large `available`. The test above guarantees a limit of at least 1.
    while (limit < KIV_MAX_UTF8_CHARACTER_SIZE && limit < available && text[limit] != '\0') {
        ++limit;
    }
    int result = KIV_E_MALFORMED_INPUT;
    for (unsigned n = 1; n <= limit; ++n) {
        unsigned short units[KIV_CHARACTER_UNITS];
        unsigned count = 0;
        result = KivConvertMb2WString(units, KIV_CHARACTER_UNITS, text, KivCodePageDefault, &count, n);
        if (KIV_FAILED(result)) {
            continue;
        }
        // A stray continuation byte converts to nothing: the NUL unit is read.
        int characterValue = 0;
        unsigned characterUnits = 0;
        result = KivGetCharacterValueAndSizeUtf16(units, characterValue, characterUnits, count == 0 ? 1 : count);
        if (KIV_FAILED(result)) {
            return result;
        }
        value = characterValue;
        size = n;
        return KIV_OK;
    }
    return result;
}

int KivGetCharacterValue(const char* text, int& value, unsigned available)
{
    unsigned size = 0;
    return KivGetCharacterValueAndSize(text, value, size, available);
}

// Decodes the character in full and drops its value, so malformed text fails here just as it does
// when the value is wanted.
int KivGetCharacterSizeInElements(const char* text, unsigned& size, unsigned available)
{
    int value = 0;
    return KivGetCharacterValueAndSize(text, value, size, available);
}

int KivGetNextCharacterPointer(const char* text, const char*& next, unsigned available)
{
    unsigned size = 0;
    const int result = KivGetCharacterSizeInElements(text, size, available);
    if (result == KIV_OK) {
        // The end of the text reads as a character of size 1, so at a NUL, or with nothing
        // available, `next` lands one past `text`. A loop must test for the end before it steps.
        next = text + size;
    }
    return result;
}

int KivGetNextCharacterPointer(char* text, char*& next, unsigned available)
{
    const char* constNext = nullptr;
    const int result = KivGetNextCharacterPointer(static_cast<const char*>(text), constNext, available);
    if (result == KIV_OK) {
        // Applies the distance to the writable pointer, which spares a const_cast on the result.
        next = text + (constNext - text);
    }
    return result;
}

int KivGetStringLengthInCharacters(const char* text, unsigned& count, unsigned available)
{
    return KivGetStringLengthInCharactersImpl(
        text, count, available, [](const char* at, const char*& next, unsigned remaining) {
            // The lambda settles on the const overload; the bare name would stand for two
            // functions.
            return KivGetNextCharacterPointer(at, next, remaining);
        });
}

// `size` is the capacity in units on entry and the units needed on return, also when the target is
// too small. A null target only asks for the size, and then the capacity is not looked at.
int KivStoreCharacterUtf16(unsigned short* target, unsigned& size, int value)
{
    const unsigned codePoint = static_cast<unsigned>(value);
    // The cast to unsigned turns a negative value into a huge one, so the upper bound rejects it
    // too. Surrogate values are refused because they are halves of a pair, not characters.
    if (codePoint > KIV_MAX_CODE_POINT || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return KIV_E_NOT_UTF16_ENCODABLE;
    }
    const unsigned needed = codePoint < 0x10000 ? 1 : 2;
    if (target != nullptr) {
        if (size < needed) {
            size = needed;
            return KIV_E_BUFFER_TOO_SMALL;
        }
        if (needed == 1) {
            target[0] = static_cast<unsigned short>(codePoint);
        } else {
            target[0] = static_cast<unsigned short>(0xD800 + ((codePoint - 0x10000) >> 10));
            // The low 10 bits need no subtraction, since 0x10000 has none of them set. 0x1F600
            // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            target[1] = static_cast<unsigned short>(0xDC00 + (codePoint & 0x3FF));
        }
    }
    size = needed;
    return KIV_OK;
}

// Encodes the value as UTF-16 first and converts those units to bytes, so whatever
// KivStoreCharacterUtf16 refuses is refused here with the same code and `size` untouched.
int KivStoreCharacter(char* target, unsigned& size, int value)
{
    unsigned short units[KIV_CHARACTER_UNITS];
    unsigned count = KIV_CHARACTER_UNITS;
    int result = KivStoreCharacterUtf16(units, count, value);
    if (KIV_FAILED(result)) {
        return result;
    }
    char scratch[KIV_CHARACTER_BYTES];
    unsigned length = 0;
    // A null target is a question for the size only: the character is converted into the scratch
    // buffer and `size` is not read as a capacity.
    result = target != nullptr ? KivConvertW2MbString(target, size, units, KivCodePageDefault, &length, count)
                               : KivConvertW2MbString(scratch, sizeof scratch, units, KivCodePageDefault, &length,
                                                      count);
    if (result == KIV_E_BUFFER_TOO_SMALL) {
        // Replaces `length` with the full size, so the caller learns how much room to provide.
        // `result` still says the buffer was too small.
        KivGetW2MbStringSize(length, units, KivCodePageDefault, count);
    } else if (KIV_FAILED(result)) {
        return result;
    }
    size = length;
    return result;
}

int KivGetCharacterSizeInElements(int value, unsigned& size)
{
    unsigned needed = 0;
    const int result = KivStoreCharacter(nullptr, needed, value);
    if (KIV_SUCCEEDED(result)) {
        // `size` keeps its former value when the code point cannot be encoded.
        size = needed;
    }
    return result;
}

int KivAppendCharacter(KivCodePage, char*, unsigned, int, unsigned*) { return KIV_E_NOT_SUPPORTED; }

// The ASCII test comes first in this group because the <cctype> functions are undefined for
// negative values other than EOF, which a signed char above 0x7F would be. Bytes of a multibyte
// character therefore belong to no class.
bool KivIsControlChar(char c) { return IsAscii(c) && std::iscntrl(c) != 0; }
bool KivIsLetterChar(char c) { return IsAscii(c) && std::isalpha(c) != 0; }
bool KivIsDigitChar(char c) { return IsAscii(c) && std::isdigit(c) != 0; }
bool KivIsLetterOrDigitChar(char c) { return IsAscii(c) && std::isalnum(c) != 0; }
bool KivIsLowerChar(char c) { return IsAscii(c) && std::islower(c) != 0; }
bool KivIsUpperChar(char c) { return IsAscii(c) && std::isupper(c) != 0; }
bool KivIsPunctuationChar(char c) { return IsAscii(c) && std::ispunct(c) != 0; }
// Uses isprint, so letters, digits and the space count as well.
bool KivIsSymbolChar(char c) { return IsAscii(c) && std::isprint(c) != 0; }
bool KivIsWhiteSpaceChar(char c) { return IsAscii(c) && std::isspace(c) != 0; }
bool KivIsASCIIDigitChar(char c) { return c >= '0' && c <= '9'; }
// Leaves out the form feed, which KivIsWhiteSpaceChar accepts.
bool KivIsASCIIWhiteSpaceChar(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; }
// A byte of a multibyte character comes back unchanged, so mapping UTF-8 text byte by byte cannot
// damage it.
char KivToLowerChar(char c) { return IsAscii(c) ? static_cast<char>(std::tolower(c)) : c; }
char KivToUpperChar(char c) { return IsAscii(c) ? static_cast<char>(std::toupper(c)) : c; }

namespace detail {

int KivUpperZeroTerminatedString(char* target, unsigned targetLength, const char* source, unsigned* outLength)
{
    return MapZeroTerminated<WideUpper>(target, targetLength, source, outLength);
}

int KivLowerZeroTerminatedString(char* target, unsigned targetLength, const char* source, unsigned* outLength)
{
    return MapZeroTerminated<WideLower>(target, targetLength, source, outLength);
}

// Runs the segment function on each NUL-separated segment of a counted source
// and places the outputs, with the NULs between them, one after another.
// Each segment is sized first: once an output (with its separating NUL) no
// longer fits, the operation stops with KIV_E_BUFFER_TOO_SMALL.
int KivOperateOnStringWithZeros(KivCodePage, char* target, unsigned targetLength, const char* source,
                                unsigned* outLength, unsigned sourceLength, KivStringSegmentFunction segment)
{
    // Cleared up front, so that after a failure the caller reads 0 and not the length of a partial
    // output.
    if (outLength != nullptr) {
        *outLength = 0;
    }
    const char* at = source;
    const char* const end = source + sourceLength;
    unsigned remaining = targetLength;
    unsigned total = 0;
    int result = KIV_OK;
    std::unique_ptr<char[]> last;
    while (at < end) {
        const char* text = at;
        const char* nul = static_cast<const char*>(std::memchr(at, 0, static_cast<size_t>(end - at)));
        const bool endedAtNul = nul != nullptr;
        if (endedAtNul) {
            at = nul + 1;
        } else {
            const size_t length = static_cast<size_t>(end - at);
            // The segment function reads up to a NUL, and the tail of a counted source need not
            // have one, so it works on a terminated copy. `last` lives outside the loop body's
            // branch to keep `text` valid for both calls below.
            last.reset(new (std::nothrow) char[length + 1]);
            if (!last) {
                return ErrnoResult(ENOMEM);
            }
            std::memcpy(last.get(), at, length);
            last[length] = '\0';
            text = last.get();
            at = end;
        }
        const unsigned separator = endedAtNul ? 1 : 0;
        if (target != nullptr) {
            unsigned needed = 0;
            // The sizing call is needed because a mapping into a short target would succeed with
            // cut-off output.
            result = segment(nullptr, 0, text, &needed);
            if (KIV_FAILED(result)) {
                return result;
            }
            // Two comparisons instead of a sum or a bare difference, so nothing wraps. "ab\0c"
            // with length 4 into 4 bytes: 2 + 1 fit and leave 1, then "c" takes the last byte
            // without a NUL. With 3 bytes the second segment is refused.
            if (needed > remaining || remaining - needed < separator) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
        }
        unsigned produced = 0;
        // The separating NUL is not written by the loop: the check above left a byte for it, and
        // wcstombs stores its terminator there. After the last segment a NUL is stored only if
        // room is left, and it is not counted.
        result = segment(target != nullptr ? target + (targetLength - remaining) : nullptr, remaining, text,
                         &produced);
        if (KIV_FAILED(result)) {
            return result;
        }
        if (target != nullptr) {
            remaining -= produced + separator;
        }
        total += produced + separator;
    }
    if (outLength != nullptr) {
        *outLength = total;
    }
    return result;
}

int KivUpperStringWithZeros(KivCodePage, char*, unsigned, const char*, unsigned*, unsigned)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivLowerStringWithZeros(KivCodePage, char*, unsigned, const char*, unsigned*, unsigned)
{
    return KIV_E_NOT_SUPPORTED;
}

}  // namespace detail

namespace {

// A string up to its NUL (KIV_ALL) is mapped at once; a counted one, which may
// hold NULs, one NUL-separated segment at a time.
int MapString(KivCodePage codePage, char* target, unsigned targetLength, const char* source, unsigned* outLength,
              unsigned sourceLength, detail::KivStringSegmentFunction segment)
{
    if (sourceLength == KIV_ALL) {
        return segment(target, targetLength, source, outLength);
    }
    return detail::KivOperateOnStringWithZeros(codePage, target, targetLength, source, outLength, sourceLength,
                                               segment);
}

}  // namespace

int KivUpperString(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                   unsigned* outLength, unsigned sourceLength)
{
    return MapString(codePage, target, targetLength, source, outLength, sourceLength,
                     detail::KivUpperZeroTerminatedString);
}

int KivLowerString(KivCodePage codePage, char* target, unsigned targetLength, const char* source,
                   unsigned* outLength, unsigned sourceLength)
{
    return MapString(codePage, target, targetLength, source, outLength, sourceLength,
                     detail::KivLowerZeroTerminatedString);
}

int KivCompareStringNoCase(KivCodePage, const char* a, const char* b, unsigned lengthA, unsigned lengthB)
{
    return KivCompareStringImpl(a, b, lengthA, lengthB, false, KivSystemCollate);
}

// Compares at most `count` bytes of each side. A cut inside a multibyte character makes the
// widening fail, and KivSystemCollate then compares bytes.
int KivCompareSubStringNoCase(KivCodePage codePage, const char* a, const char* b, unsigned count,
                              unsigned lengthA, unsigned lengthB)
{
    // KIV_ALL is resolved before clipping; otherwise "ab" with a `count` of 5 would be given
    // length 5 and be read past its NUL.
    if (lengthA == KIV_ALL) {
        lengthA = KivGetStringSizeInElements(a);
    }
    if (lengthB == KIV_ALL) {
        lengthB = KivGetStringSizeInElements(b);
    }
    return KivCompareStringNoCase(codePage, a, b, lengthA < count ? lengthA : count,
                                  lengthB < count ? lengthB : count);
}

// Replaces KIV_ALL by real lengths before the call, so a collate function never has to know that
// value.
int KivCompareStringImpl(const char* a, const char* b, unsigned lengthA, unsigned lengthB, bool caseSensitive,
                         KivCollateFunction collate)
{
    if (lengthA == KIV_ALL) {
        lengthA = KivGetStringSizeInElements(a);
    }
    if (lengthB == KIV_ALL) {
        lengthB = KivGetStringSizeInElements(b);
    }
    return collate(a, b, lengthA, lengthB, caseSensitive);
}

namespace {

// Gives counted text the NUL that mbstowcs depends on; null when memory runs out, which the caller
// must test.
std::unique_ptr<char[]> TerminatedCopy(const char* text, unsigned length)
{
    std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (copy) {
        std::memcpy(copy.get(), text, length);
        copy[length] = '\0';
    }
    return copy;
}

}  // namespace

// Orders by the locale's collation on wide copies. If memory, a conversion or the collation itself
// fails, it still has to return an order, so it falls back to comparing the original bytes, where
// `caseSensitive` plays no part. Only the sign of the result has meaning.
int KivSystemCollate(const char* a, const char* b, unsigned lengthA, unsigned lengthB, bool caseSensitive)
{
    const std::unique_ptr<char[]> copyA = TerminatedCopy(a, lengthA);
    const std::unique_ptr<char[]> copyB = TerminatedCopy(b, lengthB);
    if (!copyA || !copyB) {
        return FallbackCompare(a, b, lengthA, lengthB);
    }
    size_t countA = 0;
    size_t countB = 0;
    int result = KIV_OK;
    const std::unique_ptr<wchar_t[]> wideA = Widen(copyA.get(), countA, result);
    const std::unique_ptr<wchar_t[]> wideB = wideA ? Widen(copyB.get(), countB, result) : nullptr;
    if (!wideA || !wideB) {
        return FallbackCompare(a, b, lengthA, lengthB);
    }
    if (!caseSensitive) {
        for (size_t i = 0; i < countA; ++i) {
            wideA[i] = WideLower(wideA[i]);
        }
        for (size_t i = 0; i < countB; ++i) {
            wideB[i] = WideLower(wideB[i]);
        }
    }
    // wcscoll has no return value for errors and reports them through errno alone, so a value left
    // by an earlier call has to be cleared first.
    errno = 0;
    const int order = std::wcscoll(wideA.get(), wideB.get());
    if (errno != 0) {
        return FallbackCompare(a, b, lengthA, lengthB);
    }
    return order;
}

// Needs neither memory nor a locale, so it cannot fail. At the first differing byte the smaller
// one orders first; when one text is the beginning of the other, the shorter does: "ab" against
// "abc" gives -1.
int FallbackCompare(const char* a, const char* b, unsigned lengthA, unsigned lengthB)
{
    const unsigned common = lengthA < lengthB ? lengthA : lengthB;
    for (unsigned i = 0; i < common; ++i) {
        // Compared as unsigned, bytes from 0x80 up order after ASCII whether or not char is
        // signed, which for valid UTF-8 is code point order.
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (lengthA == lengthB) {
        return 0;
    }
    return lengthA > lengthB ? 1 : -1;
}
