// The string order and the searches: tables of edge cases, and a seeded
// cross-check against std::string_view, whose char traits also order bytes as
// unsigned values.
#include "base/KivBasStringBase.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using Str = KivBasStringBase<char>;
using WStr = KivBasStringBase<unsigned short>;
constexpr unsigned int NPOS = KIV_STRING_NPOS;

// A string holding the given text (strings cannot be copied, so tests build
// them in place).
struct Make : Str {
    // The text goes in as a pointer range, so zero bytes inside it are kept instead of ending it.
    // A failed Assign is reported with EXPECT because the ASSERT macros return from the function,
    // which a constructor does not allow.
    explicit Make(std::string_view t) { EXPECT_EQ(Assign(t.data(), t.data() + t.size()), 0); }
};

TEST(KivBasStringCompare, CompareOrdersByUnsignedElementsThenLength)
{
    struct Case {
        std::string a, b;
        int expected;
    };
    // Rows with bytes above 0x7F fail if elements are compared as signed: 0xE9 is 233 and sorts
    // after "z" (122), but as a signed char it would be -23 and sort before it. Rows with a zero
    // byte state their length, since a plain literal would stop at the zero.
    const Case cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {"", "a", -1},
        {"Z", "a", -1},
        {"\xE9t\xE9", "z", 1},
        {"\x7F", "\x80", -1},
        {"\xFF", "\x01", 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
        {std::string("a\0", 2), "a", 1},
        {"same", "same", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
        Make a(c.a), b(c.b);
        EXPECT_EQ(a.Compare(b), c.expected);
        EXPECT_EQ(a.Compare(c.b.data(), static_cast<unsigned int>(c.b.size())), c.expected);
        EXPECT_EQ(a.Less(b), c.expected < 0);
        EXPECT_EQ(a < b, c.expected < 0);
        EXPECT_EQ(a.Equal(b), c.expected == 0);
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ(a != b, c.expected != 0);
        // Swapping the operands must give the exact negative, so Compare has to yield exactly -1,
        // 0 or 1, not a byte difference.
        EXPECT_EQ(b.Compare(a), -c.expected);
    }
}

TEST(KivBasStringCompare, CompareWithText)
{
    Make ab("ab");
    EXPECT_EQ(ab.Compare("abc", 2), 0);
    EXPECT_EQ(ab.Compare("abc"), -1);
    // The largest length acts like no length at all: the text ends at its terminator, so "ab" is
    // still a proper prefix of "abc".
    EXPECT_EQ(ab.Compare("abc", 0xFFFFFFFFu), -1);
    EXPECT_EQ(ab.Compare("aa"), 1);
    EXPECT_EQ(ab.Compare(nullptr, 0), 1);
    EXPECT_TRUE(ab.Equal("abx", 2));
    EXPECT_TRUE(ab == "ab");
    EXPECT_FALSE(ab == "abc");

    Str fresh;
    EXPECT_EQ(fresh.Compare(nullptr, 0), 0);
    EXPECT_EQ(fresh.Compare(""), 0);
    EXPECT_TRUE(fresh == "");
}

TEST(KivBasStringCompare, EmptyFormsCompareEqual)
{
    // A string can be empty because it was never assigned, was resized to zero or was cleared
    // after holding text; the comparisons must treat all three as one value.
    Str fresh;
    Str terminated;
    ASSERT_EQ(terminated.ResizeElements(0), 0);
    Make cleared("x");
    cleared.Clear();
    EXPECT_TRUE(fresh.Equal(terminated));
    EXPECT_TRUE(terminated.Equal(cleared));
    EXPECT_EQ(fresh.Compare(terminated), 0);
    EXPECT_FALSE(fresh.Less(terminated));
    EXPECT_FALSE(terminated.Less(fresh));
}

TEST(KivBasStringCompare, StringsWithOtherAllocatorsMix)
{
    using BigStr = KivBasStringBase<char, KivCodePageDefault,
                                    KivBasBufAllocator<char, 1024u, KivBasProcessHeapAllocator<char>>>;
    BigStr big;
    ASSERT_EQ(big.Assign("hello"), 0);
    Make small("hello");
    EXPECT_TRUE(small == big);
    EXPECT_EQ(small.Compare(big), 0);
    Make lo("lo");
    EXPECT_EQ(big.Find(lo), 3u);
    ASSERT_EQ(small.Assign(big), 0);
    ASSERT_EQ(big.Append(small), 0);
    EXPECT_STREQ(big.GetValue(), "hellohello");
}

TEST(KivBasStringCompare, Utf16UnitsCompareUnsigned)
{
    WStr a, b;
    // As signed 16-bit values 0x8000 would be -32768, below 0x7FFF, and the order of a and b would
    // flip.
    const unsigned short x[] = {0x0041, 0x8000};
    const unsigned short y[] = {0x0041, 0x7FFF};
    ASSERT_EQ(a.Assign(x, x + 2), 0);
    ASSERT_EQ(b.Assign(y, y + 2), 0);
    EXPECT_EQ(a.Compare(b), 1);
    EXPECT_TRUE(b.Less(a));
    EXPECT_EQ(a.Find(static_cast<unsigned short>(0x8000)), 1u);
    EXPECT_EQ(a.FindRight(static_cast<unsigned short>(0x0041)), 0u);
}

TEST(KivBasStringCompare, FindElement)
{
    struct Case {
        const char* text;
        char c;
        unsigned int start;
        unsigned int expected;
    };
    // The start is inclusive: 'l' from 3 is found at 3, from 4 it is not. A start at or past the
    // end gives NPOS.
    const Case cases[] = {
        {"hello", 'l', 0, 2}, {"hello", 'l', 3, 3},   {"hello", 'l', 4, NPOS}, {"hello", 'l', 9, NPOS},
        {"hello", 'h', 0, 0}, {"hello", 'o', 4, 4},   {"hello", 'o', 5, NPOS}, {"", 'x', 0, NPOS},
        {"hello", 'z', 0, NPOS}, {"hello", 'l', NPOS, NPOS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " '" + c.c + "' from " + std::to_string(c.start));
        EXPECT_EQ(Make(c.text).Find(c.c, c.start), c.expected);
    }
    // The terminator is not part of the text.
    EXPECT_EQ(Make("hello").Find('\0'), NPOS);
    // The search covers the counted length, so a zero stored inside the text is found, unlike the
    // terminator.
    EXPECT_EQ(Make(std::string_view("a\0b", 3)).Find('\0'), 1u);
    EXPECT_EQ(Str().Find('\0'), NPOS);
}

TEST(KivBasStringCompare, FindNeedle)
{
    struct Case {
        const char* text;
        const char* needle;
        unsigned int start;
        unsigned int expected;
    };
    // An empty needle matches wherever the search starts, even past the end: start 9 in "hello"
    // gives 9. In "aaab" the try at 0 fails on its third element, and the next must begin at 1,
    // not after the matched part, to find "aab".
    const Case cases[] = {
        {"hello", "lo", 0, 3},     {"hello", "hello!", 0, NPOS}, {"hello", "", 9, 9},
        {"", "x", 0, NPOS},        {"", "", 0, 0},               {"", "", 7, 7},
        {"hello", "hello", 0, 0},  {"hello", "hello", 1, NPOS},  {"hello", "l", 3, 3},
        {"hello", "lo", 4, NPOS},  {"hello", "ll", 5, NPOS},     {"aaab", "aab", 0, 1},
        {"abab", "ab", 1, 2},      {"hello", "xyz", 0, NPOS},    {"hello", "lo", NPOS, NPOS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " '" + c.needle + "' from " + std::to_string(c.start));
        EXPECT_EQ(Make(c.text).Find(Make(c.needle), c.start), c.expected);
        EXPECT_EQ(Make(c.text).Find(c.needle, c.start), c.expected);
    }
}

TEST(KivBasStringCompare, FindRight)
{
    struct ElementCase {
        const char* text;
        char c;
        unsigned int last;
        unsigned int expected;
    };
    // The last position is included: 'l' up to 2 gives 2, up to 1 gives nothing. A value past the
    // end, such as 100, is cut to the final element.
    const ElementCase elementCases[] = {
        {"hello", 'l', NPOS, 3}, {"hello", 'l', 2, 2},   {"hello", 'l', 1, NPOS}, {"hello", 'h', 0, 0},
        {"hello", 'o', 100, 4},  {"", 'x', NPOS, NPOS},  {"", 'x', 0, NPOS},      {"hello", 'z', NPOS, NPOS},
    };
    for (const auto& c : elementCases) {
        SCOPED_TRACE(std::string(c.text) + " '" + c.c + "' up to " + std::to_string(c.last));
        EXPECT_EQ(Make(c.text).FindRight(c.c, c.last), c.expected);
    }

    struct NeedleCase {
        const char* text;
        const char* needle;
        unsigned int last;
        // Number of needle elements used; NPOS takes the needle up to its terminator, while 2
        // turns "lox" into "lo", found at 3.
        unsigned int length;
        unsigned int expected;
    };
    // A match must lie within the first last + 1 elements. With last 2, "abab" is cut to "aba" and
    // "ab" is found at 0; an empty needle matches at the end of the cut, so "hello" gives 3.
    const NeedleCase needleCases[] = {
        {"hello", "ll", 3, NPOS, 2},
        {"hello", "ll", 2, NPOS, NPOS},  // the occurrence at 2 reaches position 3
        {"hello", "ll", NPOS, NPOS, 2},
        {"hello", "", NPOS, NPOS, 5},
        {"hello", "", 2, NPOS, 3},
        {"hello", "lox", NPOS, 2, 3},
        {"hello", "hello", NPOS, NPOS, 0},
        {"hello", "hello", 3, NPOS, NPOS},
        {"hello", "hello!", NPOS, NPOS, NPOS},
        {"abab", "ab", NPOS, NPOS, 2},
        {"abab", "ab", 2, NPOS, 0},
        {"", "", NPOS, NPOS, 0},
        {"", "a", NPOS, NPOS, NPOS},
        {"a/b/c", "/", NPOS, NPOS, 3},
    };
    for (const auto& c : needleCases) {
        SCOPED_TRACE(std::string(c.text) + " '" + c.needle + "' up to " + std::to_string(c.last));
        EXPECT_EQ(Make(c.text).FindRight(c.needle, c.last, c.length), c.expected);
    }
}

// Random texts over a small alphabet, so that matches, prefixes and bytes
// above 0x7F are frequent; checked against string_view.
TEST(KivBasStringCompare, AgreesWithStringViewOnRandomTexts)
{
    // The fixed seed replays the same cases on each run, so the traced case number identifies a
    // failure. Adding or moving a draw changes the cases after it.
    std::mt19937 rng(20261217);
    // A list of characters, not a string literal, so sizeof is exactly 5 with no added terminator.
    const char alphabet[] = {'a', 'b', '\0', '\x80', '\xFF'};
    auto randomText = [&](unsigned int maxLength) {
        std::string t(rng() % (maxLength + 1), ' ');
        for (char& c : t) {
            c = alphabet[rng() % sizeof(alphabet)];
        }
        return t;
    };
    // string_view promises only the sign of its compare result, so it is reduced to -1, 0 or 1
    // before the check.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    auto toNpos = [](size_t p) { return p == std::string_view::npos ? NPOS : static_cast<unsigned int>(p); };

    for (int i = 0; i < 3000; ++i) {
        const std::string a = randomText(8), b = randomText(3);
        const std::string_view va(a), vb(b);
        SCOPED_TRACE("case " + std::to_string(i));
        const Make sa(a), sb(b);
        EXPECT_EQ(sa.Compare(sb), sign(va.compare(vb)));

        const unsigned int start = rng() % 11;
        // Empty needles are skipped because the two differ there: for five elements and start 9,
        // Find gives 9 but string_view gives npos.
        if (!b.empty()) {
            EXPECT_EQ(sa.Find(sb, start), toNpos(va.find(vb, start)));
            EXPECT_EQ(sa.Find(b.data(), start, static_cast<unsigned int>(b.size())), toNpos(va.find(vb, start)));
        }
        EXPECT_EQ(sa.Find(b.empty() ? 'a' : b[0], start), toNpos(va.find(b.empty() ? 'a' : b[0], start)));

        const unsigned int last = (rng() % 4 == 0) ? NPOS : rng() % 11;
        // rfind limits where a match begins, FindRight where it ends, so the view is first cut to
        // last + 1 elements. For "hello", "ll" and last 2, the cut "hel" has no match, though
        // rfind("ll", 2) on the whole text would give 2.
        const std::string_view window = va.substr(0, last == NPOS ? va.size() : std::min<size_t>(va.size(), last + 1));
        EXPECT_EQ(sa.FindRight(b.data(), last, static_cast<unsigned int>(b.size())), toNpos(window.rfind(vb)));
        if (!b.empty()) {
            EXPECT_EQ(sa.FindRight(b[0], last), toNpos(window.rfind(b[0])));
        }
    }
}

// UTF-16 texts take the searches' path for wider units: the same cross-check
// against std::u16string_view, with units above 0x7FFF and zero units.
TEST(KivBasStringCompare, Utf16SearchesAgreeWithU16StringView)
{
    std::mt19937 rng(1217);
    const char16_t alphabet[] = {u'a', u'b', 0, 0x8000, 0xFFFF};
    auto randomText = [&](unsigned int maxLength) {
        std::u16string t(rng() % (maxLength + 1), u' ');
        for (char16_t& c : t) {
            c = alphabet[rng() % (sizeof(alphabet) / sizeof(alphabet[0]))];
        }
        return t;
    };
    auto toNpos = [](size_t p) { return p == std::u16string_view::npos ? NPOS : static_cast<unsigned int>(p); };
    // The parameter is a reference so that the pointer leads into the caller's string; a copy
    // would be gone on return.
    auto units = [](const std::u16string& t) { return reinterpret_cast<const unsigned short*>(t.data()); };

    for (int i = 0; i < 3000; ++i) {
        const std::u16string a = randomText(12), b = randomText(3);
        SCOPED_TRACE("case " + std::to_string(i));
        WStr sa, sb;
        ASSERT_EQ(sa.Assign(units(a), units(a) + a.size()), 0);
        ASSERT_EQ(sb.Assign(units(b), units(b) + b.size()), 0);
        // Texts have at most 12 units, so starts of 13 and 14 lie past the end of any of them.
        const unsigned int start = rng() % 15;
        const std::u16string_view va(a), vb(b);
        if (!b.empty()) {
            EXPECT_EQ(sa.Find(sb, start), toNpos(va.find(vb, start)));
            EXPECT_EQ(sa.Find(static_cast<unsigned short>(b[0]), start), toNpos(va.find(b[0], start)));
        }
    }
}

}  // namespace
