// Conversions into caller buffers, their sizing, the two-step path through
// UTF-16 and the functions that fill strings.
#include "base/KivBasCodePageConversion.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using String = KivBasStringBase<char>;
using WString = KivBasStringBase<unsigned short>;

// A heap block of exactly the requested size (the sanitizer sees any write
// past it), filled with a canary byte.
struct Buffer {
    // A size of 0 still allocates one byte, so a test can pass 0 as the capacity and then read
    // bytes[0] to see that nothing was stored.
    explicit Buffer(unsigned size) : bytes(new char[size == 0 ? 1 : size]), size(size)
    {
        // The canary differs from NUL, which separates a target that was emptied from one that was
        // never touched.
        std::memset(bytes.get(), '#', size == 0 ? 1 : size);
    }
    // Copies by count and so keeps NULs. The length is not checked against the block and must not
    // exceed it.
    std::string Text(unsigned length) const { return std::string(bytes.get(), length); }
    std::unique_ptr<char[]> bytes;
    // Declared after bytes and so initialised after it. The allocation reads the constructor's
    // parameter of the same name, not this member.
    unsigned size;
};

TEST(KivBasCodePageConversion, Mb2MbUtf7TargetSizes)
{
    // In UTF-7 'A' stays, '+' becomes "+-" and 0xE9 becomes "+AOk-", which makes 1 + 2 + 5 = 8
    // bytes without the terminator.
    const char latin1[] = "A+\xE9";
    Buffer small(7);
    unsigned length = 0;
    EXPECT_EQ(KivConvertMb2MbString(small.bytes.get(), 7, latin1, KivCodePageUtf7, KivCodePageLatin1, &length),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes[0], '\0');
    // The length needed leaves out the NUL, so the next attempt must offer 8 + 1 = 9 bytes.
    EXPECT_EQ(length, 8u);

    Buffer fits(9);
    EXPECT_EQ(KivConvertMb2MbString(fits.bytes.get(), 9, latin1, KivCodePageUtf7, KivCodePageLatin1, &length),
              KIV_OK);
    EXPECT_EQ(fits.Text(9), std::string("A+-+AOk-\0", 9));
    EXPECT_EQ(length, 8u);

    // No room at all: nothing written, the needed size reported.
    Buffer none(0);
    // Reset because the successful call already left 8 here, which would hide a call that reports
    // nothing.
    length = 0;
    EXPECT_EQ(KivConvertMb2MbString(none.bytes.get(), 0, latin1, KivCodePageUtf7, KivCodePageLatin1, &length),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(none.bytes[0], '#');
    EXPECT_EQ(length, 8u);
}

TEST(KivBasCodePageConversion, Mb2MbCodePageRules)
{
    unsigned size = 99;
    // Default to UTF-8 runs the table's diagonal copy: nothing is validated.
    EXPECT_EQ(KivGetMb2MbStringSize(size, "\xC0\x80", KivCodePageUtf8, KivCodePageDefault), KIV_OK);
    EXPECT_EQ(size, 2u);
    Buffer copy(3);
    EXPECT_EQ(KivConvertMb2MbString(copy.bytes.get(), 3, "\xC0\x80", KivCodePageUtf8, KivCodePageDefault), KIV_OK);
    EXPECT_EQ(copy.Text(3), std::string("\xC0\x80\0", 3));

    // Equal values copy even a code page that no lookup supports.
    const auto cp2 = static_cast<KivCodePage>(2);
    size = 99;
    // Sizing looks the code page up even when both are equal, while the conversion below copies
    // without a lookup. Asking for the size first therefore fails where converting directly works.
    EXPECT_EQ(KivGetMb2MbStringSize(size, "abc", cp2, cp2), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(size, 99u);
    Buffer same(4);
    unsigned length = 0;
    EXPECT_EQ(KivConvertMb2MbString(same.bytes.get(), 4, "abc", cp2, cp2, &length), KIV_OK);
    EXPECT_EQ(same.Text(4), std::string("abc\0", 4));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(KivConvertMb2MbString(same.bytes.get(), 4, "abc", cp2, KivCodePageUtf8), KIV_E_NOT_SUPPORTED);

    // Equal code pages: too small empties the target and reports the length.
    Buffer tight(3);
    length = 0;
    EXPECT_EQ(KivConvertMb2MbString(tight.bytes.get(), 3, "abc", KivCodePageUtf8, KivCodePageUtf8, &length),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(tight.bytes[0], '\0');
    EXPECT_EQ(length, 3u);
    length = 7;
    // With equal code pages a capacity of 0 is an invalid argument and the length stays unset.
    // Between different code pages it counts as too small and the needed length is reported.
    EXPECT_EQ(KivConvertMb2MbString(tight.bytes.get(), 0, "abc", KivCodePageUtf8, KivCodePageUtf8, &length),
              KIV_E_INVALID_ARG);
    EXPECT_EQ(length, 7u);

    // Overlapping ranges are copied in the right direction.
    char text[] = "xabcdef";
    // The six letters move down by one byte inside the same array, and the capacity of 7 leaves
    // room for the NUL behind them.
    EXPECT_EQ(KivConvertMb2MbString(text, 7, text + 1, KivCodePageDefault, KivCodePageDefault, nullptr, 6), KIV_OK);
    EXPECT_STREQ(text, "abcdef");
}

TEST(KivBasCodePageConversion, Mb2MbEmptyAndMalformed)
{
    Buffer target(4);
    unsigned length = 9;
    EXPECT_EQ(KivConvertMb2MbString(target.bytes.get(), 4, "", KivCodePageUtf7, KivCodePageUtf8, &length), KIV_OK);
    EXPECT_EQ(target.bytes[0], '\0');
    EXPECT_EQ(length, 0u);
    // An empty source still needs room for the terminator.
    Buffer none(0);
    EXPECT_EQ(KivConvertMb2MbString(none.bytes.get(), 0, "", KivCodePageUtf7, KivCodePageUtf8, &length),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(none.bytes[0], '#');

    // A malformed source keeps the output before the fault, unterminated.
    Buffer out(8);
    // Unlike a target that is too small, this one is not emptied, so after a malformed source it
    // must not be read as a string.
    EXPECT_EQ(KivConvertMb2MbString(out.bytes.get(), 8, "ab\xC0\x80", KivCodePageLatin1, KivCodePageUtf8),
              KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(out.Text(3), "ab#");
    unsigned size = 5;
    EXPECT_EQ(KivGetMb2MbStringSize(size, "ab\xC0\x80", KivCodePageLatin1, KivCodePageUtf8), KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(size, 5u);
}

TEST(KivBasCodePageConversion, Mb2W)
{
    unsigned units = 0;
    EXPECT_EQ(KivGetMb2WStringSize(units, "a\xF0\x9F\x98\x80", KivCodePageUtf8), KIV_OK);
    EXPECT_EQ(units, 3u);

    // The sevens make the final 0 in the comparison prove that a terminator was stored.
    unsigned short target[4] = {7, 7, 7, 7};
    unsigned outUnits = 0;
    EXPECT_EQ(KivConvertMb2WString(target, 4, "a\xF0\x9F\x98\x80", KivCodePageUtf8, &outUnits), KIV_OK);
    EXPECT_EQ(outUnits, 3u);
    const unsigned short expected[] = {'a', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(std::memcmp(target, expected, sizeof expected), 0);

    // One unit has room for nothing but the terminator: nothing is written.
    unsigned short one[1] = {7};
    outUnits = 42;
    EXPECT_EQ(KivConvertMb2WString(one, 1, "a", KivCodePageUtf8, &outUnits), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(one[0], 7);
    // The count is written for some targets that are too small but not for this one, so a caller
    // cannot rely on it after every such failure.
    EXPECT_EQ(outUnits, 42u);

    // The pair does not fit behind 'a': empty target, needed units reported.
    unsigned short three[3] = {7, 7, 7};
    // 'a', the pair and the terminator need 4 units. The 3 reported leaves the terminator out.
    EXPECT_EQ(KivConvertMb2WString(three, 3, "a\xF0\x9F\x98\x80", KivCodePageUtf8, &outUnits),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(three[0], 0);
    EXPECT_EQ(outUnits, 3u);
}

TEST(KivBasCodePageConversion, W2Mb)
{
    const unsigned short emoji[] = {0xD83D, 0xDE00, 0};
    unsigned size = 0;
    EXPECT_EQ(KivGetW2MbStringSize(size, emoji, KivCodePageDefault), KIV_OK);
    EXPECT_EQ(size, 4u);
    Buffer target(5);
    unsigned length = 0;
    EXPECT_EQ(KivConvertW2MbString(target.bytes.get(), 5, emoji, KivCodePageDefault, &length), KIV_OK);
    EXPECT_EQ(target.Text(5), std::string("\xF0\x9F\x98\x80\0", 5));
    EXPECT_EQ(length, 4u);

    Buffer small(4);
    EXPECT_EQ(KivConvertW2MbString(small.bytes.get(), 4, emoji, KivCodePageUtf7, &length), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes[0], '\0');
    // The two units hold 32 bits, which take six base64 digits, plus the opening '+' and the
    // closing '-'.
    EXPECT_EQ(length, 8u);  // +2D3eAA-
    length = 11;
    EXPECT_EQ(KivConvertW2MbString(small.bytes.get(), 0, emoji, KivCodePageDefault, &length),
              KIV_E_BUFFER_TOO_SMALL);
    // With no room at all the length is not reported here, although KivConvertMb2MbString does
    // report it between different code pages.
    EXPECT_EQ(length, 11u);

    // This array has no terminator, so the calls must pass its length of 2.
    const unsigned short lone[] = {'x', 0xDC00};
    EXPECT_EQ(KivGetW2MbStringSize(size, lone, KivCodePageDefault, 2), KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(KivConvertW2MbString(target.bytes.get(), 5, lone, KivCodePageLatin1, &length, 2),
              KIV_E_MALFORMED_INPUT);
}

TEST(KivBasCodePageConversion, TwoStepPathMatchesDirectConversion)
{
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    // Covers the empty text, both sides of 256 and a text long enough to make the two-step path
    // allocate.
    for (unsigned length : {0u, 5u, 255u, 256u, 257u, 1000u}) {
        std::string latin1;
        for (unsigned i = 0; i < length; ++i) {
            // Zero is left out of the range, so the texts hold no NUL. The distribution works in
            // int because char is not a type it allows.
            latin1.push_back(static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random)));
        }
        for (KivCodePage to : {KivCodePageUtf7, KivCodePageUtf8, KivCodePageLatin1}) {
            unsigned direct = 0;
            unsigned twoStep = 0;
            // Fatal on failure, because both buffers below take their size from this result.
            ASSERT_EQ(KivGetMb2MbStringSize(direct, latin1.data(), to, KivCodePageLatin1, length), KIV_OK);
            ASSERT_EQ(KivGetMb2W2MbStringSize(twoStep, latin1.data(), to, KivCodePageLatin1, length), KIV_OK);
            EXPECT_EQ(direct, twoStep);
            Buffer a(direct + 1);
            Buffer b(direct + 1);
            unsigned lengthA = 0;
            unsigned lengthB = 0;
            ASSERT_EQ(KivConvertMb2MbString(a.bytes.get(), a.size, latin1.data(), to, KivCodePageLatin1, &lengthA,
                                            length),
                      KIV_OK);
            ASSERT_EQ(KivConvertMb2W2MbString(b.bytes.get(), b.size, latin1.data(), to, KivCodePageLatin1,
                                              &lengthB, length),
                      KIV_OK);
            EXPECT_EQ(a.Text(a.size), b.Text(b.size));
            EXPECT_EQ(lengthA, lengthB);
        }
    }
    unsigned size = 0;
    EXPECT_EQ(KivGetMb2W2MbStringSize(size, "\xE2\x82", KivCodePageLatin1, KivCodePageUtf8),
              KIV_E_MALFORMED_INPUT);
}

TEST(KivBasCodePageConversion, FillStrings)
{
    String target;
    ASSERT_EQ(KivBasConvertString(target, "h\xC3\xA9llo"), KIV_OK);
    EXPECT_STREQ(target.GetValue(), "h\xC3\xA9llo");

    // Text in code page 0 is copied as it is, embedded NULs included.
    ASSERT_EQ(KivBasConvertString(target, "a\0\xC0", 3), KIV_OK);
    EXPECT_EQ(target.GetSizeInElements(), 3u);
    // Compares four bytes: the three copied ones and the terminator that the string keeps behind
    // its counted size.
    EXPECT_EQ(std::memcmp(target.GetValue(), "a\0\xC0", 4), 0);

    String source;
    ASSERT_EQ(source.Assign("a longer text than sixteen bytes", 0xFFFFFFFFu), KIV_OK);
    ASSERT_EQ(KivBasConvertString(target, source), KIV_OK);
    EXPECT_STREQ(target.GetValue(), "a longer text than sixteen bytes");

    const unsigned short units[] = {'x', 0xD83D, 0xDE00, 0xE9, 0};
    ASSERT_EQ(KivBasConvertString(target, units), KIV_OK);
    EXPECT_STREQ(target.GetValue(), "x\xF0\x9F\x98\x80\xC3\xA9");

    WString wide;
    // Takes 'x' and the pair but not the 0xE9 behind them, so the length must not fall between the
    // halves of a pair.
    ASSERT_EQ(wide.Assign(units, 3), KIV_OK);
    ASSERT_EQ(KivBasConvertString(target, wide), KIV_OK);
    EXPECT_STREQ(target.GetValue(), "x\xF0\x9F\x98\x80");
}

TEST(KivBasCodePageConversion, RefusedSourceLeavesStringUnchanged)
{
    String target;
    ASSERT_EQ(KivBasConvertString(target, "keep"), KIV_OK);
    const unsigned short bad[] = {0xD800, 0x0041, 0};
    EXPECT_EQ(KivBasConvertString(target, bad), KIV_E_MALFORMED_INPUT);
    EXPECT_STREQ(target.GetValue(), "keep");

    // An empty source is not a refused one: it replaces the old text with an empty string.
    ASSERT_EQ(KivBasConvertString(target, ""), KIV_OK);
    EXPECT_STREQ(target.GetValue(), "");
    EXPECT_EQ(target.GetSizeInElements(), 0u);
}

TEST(KivBasCodePageConversion, OutOfMemory)
{
    String target;
    ASSERT_EQ(KivBasConvertString(target, "keep"), KIV_OK);
    const std::string longText(100, 'x');
    {
        // The inner scope ends the injected failure before the string is examined. The source text
        // is built beforehand, so its own allocation is not the one that fails.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(KivBasConvertString(target, longText.c_str()), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_STREQ(target.GetValue(), "keep");

    // The two-step path allocates once its stack buffer is too small.
    const std::string latin1(300, '\xE9');
    unsigned size = 0;
    KivTestAllocFailure failure(1);
    EXPECT_EQ(KivGetMb2W2MbStringSize(size, latin1.c_str(), KivCodePageUtf8, KivCodePageLatin1),
              KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(failure.Fired());
}

}  // namespace
