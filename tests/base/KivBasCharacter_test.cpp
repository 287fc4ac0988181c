// Character functions: code points and sizes of UTF-8 and UTF-16 text,
// storing code points, character classes, case mapping of strings and
// comparison without regard to case, in the daemons' locale (C.UTF-8).
#include "base/KivBasCharacter.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The fixture keeps no state between tests. It is there for the suite setup below, so tests that
// depend on the character type locale must use TEST_F with this class.
class KivBasCharacterTest : public ::testing::Test {
protected:
    // A process starts in the "C" locale, and LC_CTYPE decides how the C library decodes multibyte
    // text and maps case. setlocale returns null when the locale is not installed, so that shows
    // here and not as puzzling results in later tests.
    static void SetUpTestSuite() { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};

// For rows that fail, value and size hold the presets -1 and 99, so such a row demands that both
// outputs stay untouched.
struct ValueCase {
    const char* text;
    // Counted in bytes, where 0xFFFFFFFF means that the text ends at its NUL.
    unsigned available;
    int result;
    int value;
    unsigned size;
};

TEST_F(KivBasCharacterTest, ValueAndSizeOfUtf8)
{
    // The payload bits of a sequence are joined six at a time: E2 82 AC gives 0x2000 + 0x80 + 0x2C
    // = 0x20AC. C0 80 would give 0 but is an overlong form and is refused. An empty text is no
    // error: it yields value 0 with size 1, so a loop that advances by size needs its own end
    // check.
    const ValueCase cases[] = {
        {"A", 0xFFFFFFFFu, KIV_OK, 'A', 1},
        {"\xC3\xA9", 2, KIV_OK, 0xE9, 2},
        {"\xC3\xA9z", 0xFFFFFFFFu, KIV_OK, 0xE9, 2},
        {"\xE2\x82\xAC", 3, KIV_OK, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0xFFFFFFFFu, KIV_OK, 0x1F600, 4},
        {"\xF0\x9F\x98\x80", 100, KIV_OK, 0x1F600, 4},  // the count may run past the NUL
        {"\xC3", 0xFFFFFFFFu, KIV_E_MALFORMED_INPUT, -1, 99},
        {"\xC3", 1, KIV_E_MALFORMED_INPUT, -1, 99},
        {"\xC3\xA9", 1, KIV_E_MALFORMED_INPUT, -1, 99},
        {"\xC0\x80", 2, KIV_E_MALFORMED_INPUT, -1, 99},
        {"\xC3\0A", 3, KIV_E_MALFORMED_INPUT, -1, 99},  // a sequence cut by a NUL
        {"xyz", 0, KIV_OK, 0, 1},
        {"", 0xFFFFFFFFu, KIV_OK, 0, 1},
        {"\x80z", 2, KIV_OK, 0, 1},  // a stray continuation byte converts to nothing
        // A UTF-8 surrogate decodes to a lone UTF-16 unit, which is refused.
        {"\xED\xA0\x80", 3, KIV_E_INVALID_UTF16, -1, 99},
    };
    for (const auto& c : cases) {
        // Both presets are renewed for each row, so a result left by the row before cannot pass
        // for an untouched output.
        int value = -1;
        unsigned size = 99;
        EXPECT_EQ(KivGetCharacterValueAndSize(c.text, value, size, c.available), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(size, c.size) << c.text;
    }
    const char* text = "\xE2\x82\xAC!";
    const char* next = nullptr;
    ASSERT_EQ(KivGetNextCharacterPointer(text, next, 0xFFFFFFFFu), KIV_OK);
    EXPECT_EQ(next, text + 3);
    // The pointer still holds text + 3 from the successful call. Clearing it lets the last check
    // prove that a failure leaves it alone.
    next = nullptr;
    EXPECT_EQ(KivGetNextCharacterPointer("\xE2\x82", next, 2), KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(next, nullptr);
}

TEST_F(KivBasCharacterTest, ValueAndSizeOfUtf16)
{
    // The smallest surrogate pair: 0x10000 + (0xD800 - 0xD800) * 0x400 + (0xDC00 - 0xDC00) =
    // 0x10000.
    const unsigned short pair[] = {0xD800, 0xDC00};
    const unsigned short low[] = {0xDC00};
    const unsigned short broken[] = {0xD800, 0x0041};
    int value = -1;
    unsigned size = 0;
    EXPECT_EQ(KivGetCharacterValueAndSizeUtf16(pair, value, size, 2), KIV_OK);
    EXPECT_EQ(value, 0x10000);
    EXPECT_EQ(size, 2u);
    // A low surrogate on its own is accepted and returned as its own value, while a high one
    // without its partner fails. KIV_OK therefore does not prove that the value is a valid code
    // point.
    EXPECT_EQ(KivGetCharacterValueAndSizeUtf16(low, value, size, 1), KIV_OK);
    EXPECT_EQ(value, 0xDC00);
    EXPECT_EQ(size, 1u);
    // One pair of presets serves both failing calls: a high surrogate at the end of the count and
    // one followed by an ordinary unit. Neither may write its outputs.
    value = -1;
    size = 9;
    EXPECT_EQ(KivGetCharacterValueAndSizeUtf16(pair, value, size, 1), KIV_E_INVALID_UTF16);
    EXPECT_EQ(KivGetCharacterValueAndSizeUtf16(broken, value, size, 2), KIV_E_INVALID_UTF16);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(size, 9u);
}

TEST_F(KivBasCharacterTest, LengthInCharacters)
{
    unsigned count = 99;
    // The literal is split because a hex escape takes in every hex digit that follows, so "\xA9b"
    // would be read as a single escape.
    EXPECT_EQ(KivGetStringLengthInCharacters("a\xC3\xA9" "b", count, 0xFFFFFFFFu), KIV_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KivGetStringLengthInCharacters("a\xC3\xA9" "b", count, 4), KIV_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KivGetStringLengthInCharacters("a\0b", count, 3), KIV_OK);  // a counted NUL is a character
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KivGetStringLengthInCharacters("", count, 0xFFFFFFFFu), KIV_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KivGetStringLengthInCharacters("abc", count, 0), KIV_OK);
    EXPECT_EQ(count, 0u);
    // The failing character is counted and ends the count.
    EXPECT_EQ(KivGetStringLengthInCharacters("ab\xC3\xA9", count, 3), KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KivGetStringLengthInCharacters("a\xC0\x80zz", count, 0xFFFFFFFFu), KIV_E_MALFORMED_INPUT);
    // The 'a' counts as one and the refused C0 as the second. The two z behind the fault are not
    // reached.
    EXPECT_EQ(count, 2u);
}

TEST_F(KivBasCharacterTest, StoreCodePoints)
{
    unsigned short units[2] = {0, 0};
    unsigned size = 2;
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
    // give 0xDE00.
    EXPECT_EQ(KivStoreCharacterUtf16(units, size, 0x1F600), KIV_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    // The size is the capacity on entry and the units needed on return. The pair for 0x10000
    // starts with 0xD800, so finding 0xD83D still in units[0] shows that no half pair was stored.
    size = 1;
    EXPECT_EQ(KivStoreCharacterUtf16(units, size, 0x10000), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(units[0], 0xD83D);
    size = 0;
    // 0xFFFF is the last code point that fits one unit. With a null target and size 0 the call
    // succeeds and only reports the size.
    EXPECT_EQ(KivStoreCharacterUtf16(nullptr, size, 0xFFFF), KIV_OK);
    EXPECT_EQ(size, 1u);
    // The first value above the Unicode range, both ends of the surrogate range and a negative
    // number. Unlike a target that is too small, these leave the size as it was.
    for (int bad : {0x110000, 0xD800, 0xDFFF, -1}) {
        size = 7;
        EXPECT_EQ(KivStoreCharacterUtf16(units, size, bad), KIV_E_NOT_UTF16_ENCODABLE) << bad;
        EXPECT_EQ(size, 7u);
    }

    // The values sit on both sides of each step in the UTF-8 length: 0x7F/0x80, 0x7FF/0x800 and
    // 0xFFFF/0x10000.
    const struct {
        int value;
        unsigned size;
    } sizes[] = {{0, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
    for (const auto& c : sizes) {
        unsigned got = 0;
        EXPECT_EQ(KivGetCharacterSizeInElements(c.value, got), KIV_OK) << c.value;
        EXPECT_EQ(got, c.size) << c.value;
    }
    unsigned untouched = 5;
    EXPECT_EQ(KivGetCharacterSizeInElements(0xD800, untouched), KIV_E_NOT_UTF16_ENCODABLE);
    EXPECT_EQ(untouched, 5u);

    char bytes[3] = {'#', '#', '#'};
    size = 3;
    EXPECT_EQ(KivStoreCharacter(bytes, size, 0xE9), KIV_OK);
    EXPECT_EQ(size, 2u);
    // The third '#' has become a NUL, although the reported size of 2 leaves the terminator out.
    EXPECT_EQ(std::string(bytes, 3), std::string("\xC3\xA9\0", 3));
    size = 2;  // no room for the NUL behind the character
    EXPECT_EQ(KivStoreCharacter(bytes, size, 0x20AC), KIV_E_BUFFER_TOO_SMALL);
    // The size reported on failure is that of the character alone. A buffer that is to hold the
    // NUL as well needs one byte more, here 4.
    EXPECT_EQ(size, 3u);
    size = 0;
    EXPECT_EQ(KivStoreCharacter(bytes, size, 'a'), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(KivAppendCharacter(KivCodePageDefault, bytes, 3, 'a', nullptr), KIV_E_NOT_SUPPORTED);
}

TEST_F(KivBasCharacterTest, SurrogateTests)
{
    // High surrogates run from 0xD800 to 0xDBFF and low ones from 0xDC00 to 0xDFFF. The checks sit
    // on the edges of these ranges, and the last one shows that a pair counts only with the high
    // unit first.
    EXPECT_TRUE(KivIsUtf16SurrogateChar(0xD800));
    EXPECT_TRUE(KivIsUtf16SurrogateChar(0xDFFF));
    EXPECT_FALSE(KivIsUtf16SurrogateChar(0xE000));
    EXPECT_TRUE(KivIsUtf16HighSurrogateChar(0xDBFF));
    EXPECT_FALSE(KivIsUtf16HighSurrogateChar(0xDC00));
    EXPECT_TRUE(KivIsUtf16LowSurrogateChar(0xDC00));
    EXPECT_FALSE(KivIsUtf16LowSurrogateChar(0xD7FF));
    EXPECT_TRUE(KivIsUtf16SurrogatePairChar(0xD83D, 0xDE00));
    EXPECT_FALSE(KivIsUtf16SurrogatePairChar(0xDE00, 0xD83D));
}

TEST_F(KivBasCharacterTest, SingleByteClasses)
{
    // The form feed tells the two white space tests apart, so exchanging one function for the
    // other changes how text containing it is split.
    EXPECT_FALSE(KivIsASCIIWhiteSpaceChar('\f'));
    EXPECT_TRUE(KivIsWhiteSpaceChar('\f'));
    for (char c : {'\t', '\n', '\v', '\r', ' '}) {
        EXPECT_TRUE(KivIsASCIIWhiteSpaceChar(c)) << int(c);
    }
    EXPECT_TRUE(KivIsASCIIDigitChar('7'));
    EXPECT_FALSE(KivIsASCIIDigitChar('a'));
    EXPECT_TRUE(KivIsControlChar('\x1B'));
    EXPECT_TRUE(KivIsLetterChar('q'));
    EXPECT_TRUE(KivIsLetterOrDigitChar('5'));
    EXPECT_TRUE(KivIsDigitChar('5'));
    EXPECT_TRUE(KivIsLowerChar('q'));
    EXPECT_TRUE(KivIsUpperChar('Q'));
    EXPECT_TRUE(KivIsPunctuationChar('!'));
    EXPECT_TRUE(KivIsSymbolChar(' '));
    EXPECT_FALSE(KivIsSymbolChar('\n'));
    EXPECT_EQ(KivToUpperChar('a'), 'A');
    EXPECT_EQ(KivToLowerChar('Z'), 'z');
    EXPECT_EQ(KivToUpperChar('1'), '1');
    // Bytes of multibyte characters are in no class and keep their case.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        // The loop counts in int because a signed char cannot reach 0xFF. Where char is signed the
        // cast gives negative values, which the C library's class functions do not accept unless
        // they are first converted to unsigned char.
        const char c = static_cast<char>(byte);
        EXPECT_FALSE(KivIsControlChar(c) || KivIsLetterChar(c) || KivIsDigitChar(c) || KivIsLetterOrDigitChar(c) ||
                     KivIsLowerChar(c) || KivIsUpperChar(c) || KivIsPunctuationChar(c) || KivIsSymbolChar(c) ||
                     KivIsWhiteSpaceChar(c) || KivIsASCIIWhiteSpaceChar(c))
            << byte;
        EXPECT_EQ(KivToUpperChar(c), c);
        EXPECT_EQ(KivToLowerChar(c), c);
    }
}

// Converts into a heap block of exactly `capacity` bytes filled with '#'.
struct Mapped {
    int result;
    unsigned length;
    // Holds the whole capacity, not just length bytes, so a test can look at the terminator and at
    // '#' bytes that were not written.
    std::string bytes;
};

// Without counted the source length is passed as 0xFFFFFFFF and the text ends at its first NUL.
// With it, NULs inside the source belong to the text.
Mapped Map(bool upper, const std::string& source, unsigned capacity, bool counted)
{
    std::unique_ptr<char[]> target(new char[capacity == 0 ? 1 : capacity]);
    std::memset(target.get(), '#', capacity == 0 ? 1 : capacity);
    // An unlikely preset, so that a length of 0 in the result can only have been written by the
    // call.
    unsigned length = 12345;
    const unsigned sourceLength = counted ? static_cast<unsigned>(source.size()) : 0xFFFFFFFFu;
    const int result = upper ? KivUpperString(KivCodePageDefault, target.get(), capacity, source.c_str(), &length,
                                              sourceLength)
                             : KivLowerString(KivCodePageDefault, target.get(), capacity, source.c_str(), &length,
                                              sourceLength);
    return {result, length, std::string(target.get(), capacity)};
}

TEST_F(KivBasCharacterTest, CaseMappingOfNonAsciiText)
{
    // Each letter keeps its byte count when mapped, even the last one, where U+00FF (C3 BF)
    // becomes U+0178 (C5 B8). One room, the size of the upper text plus a NUL, therefore serves
    // both directions.
    const std::string mixed = "h\xC3\xA9llo W\xC3\xB6rld \xCE\xB1\xCE\x92 \xD1\x8F\xD0\x96 \xC3\xBF";
    const std::string upper = "H\xC3\x89LLO W\xC3\x96RLD \xCE\x91\xCE\x92 \xD0\xAF\xD0\x96 \xC5\xB8";
    const std::string lower = "h\xC3\xA9llo w\xC3\xB6rld \xCE\xB1\xCE\xB2 \xD1\x8F\xD0\xB6 \xC3\xBF";
    const unsigned room = static_cast<unsigned>(upper.size()) + 1;

    Mapped got = Map(true, mixed, room, false);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.bytes, upper + '\0');
    EXPECT_EQ(got.length, upper.size());
    got = Map(false, mixed, room, false);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.bytes.substr(0, lower.size()), lower);

    // The same through the counted form.
    got = Map(true, mixed, room, true);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.bytes, upper + '\0');
    EXPECT_EQ(got.length, upper.size());
}

TEST_F(KivBasCharacterTest, ZeroTerminatedOutputIsCutToTheTarget)
{
    // "aé" needs 3 bytes: with 2 the é does not fit and is left out whole.
    Mapped got = Map(true, "a\xC3\xA9", 2, false);
    EXPECT_EQ(got.result, KIV_OK);
    // The cut is still reported as KIV_OK, so a caller cannot tell from the result that text is
    // missing.
    EXPECT_EQ(got.length, 1u);
    EXPECT_EQ(got.bytes[0], 'A');
    got = Map(true, "ab", 2, false);  // fits exactly, no room for the NUL
    EXPECT_EQ(got.result, KIV_OK);
    // KIV_OK does not promise a terminator either: a text that fills the target ends without a
    // NUL.
    EXPECT_EQ(got.bytes, "AB");
}

TEST_F(KivBasCharacterTest, CountedSourceKeepsEmbeddedNuls)
{
    // The explicit 7 is needed because a string built from the literal alone would stop at the
    // first NUL. The trailing NUL is part of the source and is counted in the output length.
    const std::string source("ab\0c\xC3\xA9\0", 7);
    Mapped got = Map(true, source, 8, true);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.length, 7u);
    EXPECT_EQ(got.bytes.substr(0, 7), std::string("AB\0C\xC3\x89\0", 7));

    // An empty counted source writes nothing.
    got = Map(true, std::string(), 4, true);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.length, 0u);
    // Not even a terminator is stored, so the target must not be read as a string after an empty
    // counted source.
    EXPECT_EQ(got.bytes, "####");

    // A last segment that exactly fills the target needs no terminator.
    got = Map(false, std::string("A\0BC", 4), 4, true);
    EXPECT_EQ(got.result, KIV_OK);
    EXPECT_EQ(got.bytes, std::string("a\0bc", 4));
}

TEST_F(KivBasCharacterTest, CountedSourceStopsWhenTheRoomRunsOut)
{
    const std::string source("ab\0cd\0ef", 8);
    // Every capacity short of the whole output fails without writing past it
    // (the block is exactly the capacity, so the sanitizer sees any overrun).
    for (unsigned capacity = 0; capacity < 8; ++capacity) {
        const Mapped got = Map(true, source, capacity, true);
        // The counted form fails where the zero-terminated form cuts the text, and it reports
        // length 0 even when some output was written.
        EXPECT_EQ(got.result, KIV_E_BUFFER_TOO_SMALL) << capacity;
        EXPECT_EQ(got.length, 0u) << capacity;
    }
    // What fitted before the stop is written.
    const Mapped partial = Map(true, source, 4, true);
    // "ab" and its NUL take three of the four bytes. The next piece, "cd", does not fit in the one
    // left, and not even its first letter is stored there.
    EXPECT_EQ(partial.bytes, std::string("AB\0#", 4));
    const Mapped whole = Map(true, source, 8, true);
    EXPECT_EQ(whole.result, KIV_OK);
    EXPECT_EQ(whole.bytes, std::string("AB\0CD\0EF", 8));
}

TEST_F(KivBasCharacterTest, InvalidMultibyteTextGivesErrnoCode)
{
    // C3 opens a two-byte sequence, but '(' is not a continuation byte.
    const Mapped got = Map(true, "a\xC3(", 8, false);
    EXPECT_EQ(got.result, KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EILSEQ));
    // The first piece, "ok", is valid and the fault lies behind the NUL. The call as a whole still
    // fails with length 0.
    const Mapped counted = Map(true, std::string("ok\0\xFF", 4), 8, true);
    EXPECT_EQ(counted.result, KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EILSEQ));
    EXPECT_EQ(counted.length, 0u);
    unsigned length = 0;
    char target[4];
    // KivUpperString and KivLowerString accept the default code page, but these two refuse it when
    // called directly, so they cannot stand in for them.
    EXPECT_EQ(detail::KivUpperStringWithZeros(KivCodePageDefault, target, 4, "a", &length, 1), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(detail::KivLowerStringWithZeros(KivCodePageDefault, target, 4, "a", &length, 1), KIV_E_NOT_SUPPORTED);
}

// Reduces a result to -1, 0 or 1, so the tests do not depend on its magnitude: 5 gives 1 - 0 and
// -7 gives 0 - 1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST_F(KivBasCharacterTest, CompareWithoutCase)
{
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"H\xC3\x89LLO", "h\xC3\xA9llo", 0},
        {"\xD0\xAF\xD0\x96", "\xD1\x8F\xD0\xB6", 0},
        {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3", 0},
        {"Mail", "MAIL", 0},
        {"abc", "ABD", -1},
        {"abd", "ABC", 1},
        {"ab", "ABC", -1},
        {"", "", 0},
        {"\xC3\xA9", "E", 1},
        // Invalid UTF-8 falls back to comparing bytes, with case.
        {"\xFF" "a", "\xFF" "a", 0},
        {"\xFF" "A", "\xFF" "a", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(KivCompareStringNoCase(KivCodePageDefault, c.a, c.b)), c.sign) << c.a << " / " << c.b;
        // Swapping the texts must flip the sign, which a sort relies on.
        EXPECT_EQ(Sign(KivCompareStringNoCase(KivCodePageDefault, c.b, c.a)), -c.sign) << c.b << " / " << c.a;
    }
    // Counted lengths cut the texts.
    EXPECT_EQ(KivCompareStringNoCase(KivCodePageDefault, "ABCxyz", "abcQ", 3, 3), 0);
    EXPECT_EQ(KivCompareSubStringNoCase(KivCodePageDefault, "HelloX", "hELLOy", 5), 0);
    // "Hell" ends before the limit of 5 is reached, and the shorter text sorts first.
    EXPECT_LT(KivCompareSubStringNoCase(KivCodePageDefault, "Hell", "hELLOy", 5), 0);
    // The limit counts bytes: the common part is 2 + 1 + 2 = 5 bytes long. A limit of five
    // characters would take in the '!' and make the texts differ.
    EXPECT_EQ(KivCompareSubStringNoCase(KivCodePageDefault, "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89!", 5, 5, 6), 0);
    // Case counts when the collation is asked to respect it.
    EXPECT_NE(KivSystemCollate("Mail", "mail", 4, 4, true), 0);
}

TEST_F(KivBasCharacterTest, FallbackCompare)
{
    EXPECT_EQ(FallbackCompare("ab", "abc", 2, 3), -1);
    // The first differing byte decides before the lengths do, so the shorter "b" is still the
    // greater.
    EXPECT_EQ(FallbackCompare("b", "abc", 1, 3), 1);
    EXPECT_EQ(FallbackCompare("abc", "abc", 3, 3), 0);
    // As unsigned bytes 0x80 is 128 and 'a' is 97. As signed ones 0x80 would be -128 and sort
    // first.
    EXPECT_EQ(FallbackCompare("\x80", "a", 1, 1), 1);  // bytes compare unsigned
    EXPECT_EQ(FallbackCompare("A", "a", 1, 1), -1);
}

TEST_F(KivBasCharacterTest, OutOfMemory)
{
    // Case mapping reports the code made from ENOMEM, at every allocation.
    const std::string source("ab\0cd", 5);
    KivTestForEachAllocationFailure([&](unsigned i) {
        char target[8];
        unsigned length = 9;
        // Created right before the call under test, so that it acts on the allocations of that
        // call.
        KivTestAllocFailure failure(i);
        const int result = KivUpperString(KivCodePageDefault, target, sizeof target, source.data(), &length, 5);
        // Once the call gets through without a failed allocation, the other branch checks the full
        // output instead.
        if (failure.Fired()) {
            EXPECT_EQ(result, KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM));
        } else {
            EXPECT_EQ(result, KIV_OK);
            EXPECT_EQ(std::string(target, 5), std::string("AB\0CD", 5));
        }
        return failure.Fired();
    });
    // A comparison that cannot allocate falls back to comparing bytes.
    KivTestForEachAllocationFailure([&](unsigned i) {
        KivTestAllocFailure failure(i);
        const int result = KivCompareStringNoCase(KivCodePageDefault, "Abc", "abc");
        // The texts are chosen so that the two ways disagree: without case they are equal, while
        // by bytes 'A' (0x41) sorts before 'a' (0x61). The caller gets an ordinary result and no
        // sign of the failed allocation.
        EXPECT_EQ(Sign(result), failure.Fired() ? -1 : 0);
        return failure.Fired();
    });
}

}  // namespace
