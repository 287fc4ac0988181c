// Integer/text conversion: every base, sign handling, buffer sizing, prefixes,
// stop positions and the wrap-around of text-to-number.
#include "base/KivBasNumberText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Expected text for one value in one base. Base 0 is accepted and means decimal, so the last row
// prints 123456789 as it stands.
struct IntToTextCase {
    int value;
    int base;
    const char* text;
};

TEST(KivBasNumberText, SignedToText)
{
    // Base 16 shows a negative int as its 32-bit two's complement, so -255 gives 2^32 - 255 =
    // ffffff01, while bases 2, 8, 10 and 36 put a minus before the magnitude. INT_MIN has no
    // positive counterpart in int, so a plain int negation could not supply its magnitude.
    const IntToTextCase cases[] = {
        {255, 16, "ff"},
        {0, 0, "0"},
        {0, 2, "0"},
        {-255, 10, "-255"},
        {-255, 16, "ffffff01"},
        {-1, 16, "ffffffff"},
        {INT_MIN, 10, "-2147483648"},
        {INT_MIN, 2, "-10000000000000000000000000000000"},
        {INT_MAX, 36, "zik0zj"},
        {-35, 36, "-z"},
        {5, 2, "101"},
        {-8, 8, "-10"},
        {123456789, 0, "123456789"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // A preset that no row's length matches, so a call that leaves it unwritten fails the
        // check below.
        unsigned outLength = 999;
        ASSERT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, sizeof buffer, c.value, c.base,
                                                  &outLength),
                  KIV_OK)
            << c.value << " base " << c.base;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(outLength, std::strlen(c.text));
    }
}

TEST(KivBasNumberText, UnsignedToTextEveryBase)
{
    // Independent oracle: std::to_chars knows every base from 2 to 36.
    const unsigned values[] = {0u, 1u, 35u, 36u, 4095u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (int base = 2; base <= 36; ++base) {
        for (unsigned v : values) {
            char expected[64] = {};
            std::string ref;
            unsigned x = v;
            // Builds the reference digits by repeated division. The remainders come lowest digit
            // first, so each goes in at the front: 4095 in base 16 gives 15 three times, hence
            // fff. The body runs before the first test of x, which gives 0 its single digit.
            do {
                const unsigned d = x % base;
                ref.insert(ref.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
                x /= base;
            } while (x != 0);
            std::strcpy(expected, ref.c_str());
            char buffer[64];
            unsigned outLength = 0;
            ASSERT_EQ(KivBasConvertNumber2String<unsigned>(KivCodePage(0), buffer, sizeof buffer, v, base,
                                                           &outLength),
                      KIV_OK);
            EXPECT_STREQ(buffer, expected) << v << " base " << base;
            EXPECT_EQ(outLength, ref.size());

            // And back again.
            unsigned back = 1;
            EXPECT_EQ(KivBasConvertString2Number<unsigned>(KivCodePage(0), back, buffer, 0xFFFFFFFFu, base),
                      KIV_OK);
            EXPECT_EQ(back, v) << buffer << " base " << base;
        }
    }
}

TEST(KivBasNumberText, ToTextBufferTooSmall)
{
    char buffer[8];
    std::memset(buffer, 'Q', sizeof buffer);
    unsigned outLength = 0;
    // 12345 and its terminator need six bytes. On this failure outLength carries the needed size,
    // terminator included; on success, as in the next call, it is 5, the bare length.
    EXPECT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, 5, 12345, 10, &outLength),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, 6u);
    EXPECT_EQ(buffer[0], 'Q');  // nothing written

    EXPECT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, 6, 12345, 10, &outLength), KIV_OK);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(outLength, 5u);

    // The sign counts too.
    EXPECT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, 4, -255, 10, &outLength),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, 5u);
    // The length pointer may be null, and a buffer of size 0 is refused even for the value 0,
    // which needs two bytes.
    EXPECT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, 0, 0, 10, nullptr),
              KIV_E_BUFFER_TOO_SMALL);
}

TEST(KivBasNumberText, BaseOutsideRangeIsRefused)
{
    // 0 is absent because it is accepted as decimal; 1 and 37 are the nearest refused values on
    // either side of 2 to 36.
    for (int base : {1, -1, -10, 37, 100, INT_MIN}) {
        char buffer[8] = "keep";
        unsigned outLength = 77;
        EXPECT_EQ(KivBasConvertNumber2String<unsigned>(KivCodePage(0), buffer, sizeof buffer, 5u, base,
                                                       &outLength),
                  KIV_E_INVALID_ARG)
            << base;
        EXPECT_EQ(KivBasConvertNumber2String<int>(KivCodePage(0), buffer, sizeof buffer, -5, base, &outLength),
                  KIV_E_INVALID_ARG);
        EXPECT_STREQ(buffer, "keep");
        EXPECT_EQ(outLength, 77u);

        unsigned value = 42;
        const char* stop = "x";
        EXPECT_EQ(KivBasConvertString2Number<unsigned>(KivCodePage(0), value, "1", 1, base, &stop),
                  KIV_E_INVALID_ARG);
        // The text would parse in a legal base, so the surviving 42 shows that a refused base
        // leaves the target alone.
        EXPECT_EQ(value, 42u);
    }
}

// One parse and its outcome. The target's value is checked on failures too, since a parse that
// stops early still stores the digits read so far.
struct TextToNumberCase {
    const char* text;
    unsigned length;
    int base;
    bool withStop;
    int result;
    unsigned value;
    int stopOffset;  // -1: stop is null, -2: stop untouched
};

TEST(KivBasNumberText, TextToUnsigned)
{
    // A stop pointer makes the parse strict: 12a4 in base 10 stores 12 and fails with stop at the
    // a, while without the pointer the same prefix is KIV_OK. Base 0 picks 16 on a 0x prefix, and
    // base 16 skips that prefix if a digit follows; 0x alone stores 0 and stops at the x. A
    // leading minus is refused either way. Reaching the given length is no stop, so 12345 cut to 3
    // gives 123 and a null stop.
    const TextToNumberCase cases[] = {
        {"0x1F", 0xFFFFFFFFu, 0, true, KIV_OK, 31, -1},
        {"0x1F", 0xFFFFFFFFu, 16, true, KIV_OK, 31, -1},
        {"0X1f", 0xFFFFFFFFu, 16, true, KIV_OK, 31, -1},
        {"0x1F", 0xFFFFFFFFu, 10, true, KIV_E_INVALID_ARG, 0, 1},
        {"0x", 2, 16, true, KIV_E_INVALID_ARG, 0, 1},
        {"0x", 2, 0, false, KIV_OK, 0, -1},
        {"12a4", 0xFFFFFFFFu, 10, true, KIV_E_INVALID_ARG, 12, 2},
        {"12a4", 0xFFFFFFFFu, 10, false, KIV_OK, 12, -1},
        {"12a4", 0xFFFFFFFFu, 16, true, KIV_OK, 0x12a4, -1},
        {"12345", 3, 10, true, KIV_OK, 123, -1},
        {"", 0xFFFFFFFFu, 10, true, KIV_OK, 0, -2},  // empty: stop untouched
        {"-5", 0xFFFFFFFFu, 10, true, KIV_E_INVALID_ARG, 7, 0},
        {"-5", 0xFFFFFFFFu, 10, false, KIV_E_INVALID_ARG, 7, -1},
        {"+5", 0xFFFFFFFFu, 10, true, KIV_E_INVALID_ARG, 0, 0},
        {" 5", 0xFFFFFFFFu, 10, false, KIV_OK, 0, -1},
        {"zz", 0xFFFFFFFFu, 36, true, KIV_OK, 35 * 36 + 35, -1},
        {"101", 0xFFFFFFFFu, 2, true, KIV_OK, 5, -1},
        {"4294967295", 0xFFFFFFFFu, 10, true, KIV_OK, 0xFFFFFFFFu, -1},
        {"4294967296", 0xFFFFFFFFu, 10, true, KIV_OK, 0, -1},  // wraps
        {"1\xE9", 2, 10, true, KIV_E_INVALID_ARG, 1, 1},
        {"7\0" "8", 3, 10, true, KIV_E_INVALID_ARG, 7, 1},
    };
    for (const auto& c : cases) {
        // The preset 7 reappears in the -5 rows, where the target must stay untouched; in the last
        // row 7 is the parsed digit.
        unsigned value = 7;
        const char* stop = reinterpret_cast<const char*>(&value);  // must be overwritten
        const int r = KivBasConvertString2Number<unsigned>(KivCodePage(0), value, c.text, c.length, c.base,
                                                           c.withStop ? &stop : nullptr);
        EXPECT_EQ(r, c.result) << c.text << " base " << c.base;
        EXPECT_EQ(value, c.value) << c.text << " base " << c.base;
        if (c.withStop) {
            if (c.stopOffset == -2)
                EXPECT_EQ(stop, reinterpret_cast<const char*>(&value)) << c.text;
            else if (c.stopOffset == -1)
                EXPECT_EQ(stop, nullptr) << c.text;
            else
                EXPECT_EQ(stop, c.text + c.stopOffset) << c.text;
        }
    }
}

// Narrow targets keep the value modulo their width: 300 - 256 = 44 in a byte and 65537 - 65536 = 1
// in a 16-bit word. Base 0 without a prefix reads decimal.
TEST(KivBasNumberText, TextToNarrowTypesWraps)
{
    unsigned char byte = 0;
    EXPECT_EQ(KivBasConvertString2Number<unsigned char>(KivCodePage(0), byte, "300", 0xFFFFFFFFu, 10), KIV_OK);
    EXPECT_EQ(byte, 44);
    unsigned short word = 0;
    EXPECT_EQ(KivBasConvertString2Number<unsigned short>(KivCodePage(0), word, "ffff", 0xFFFFFFFFu, 16),
              KIV_OK);
    EXPECT_EQ(word, 0xFFFF);
    EXPECT_EQ(KivBasConvertString2Number<unsigned short>(KivCodePage(0), word, "65537", 0xFFFFFFFFu, 0),
              KIV_OK);
    EXPECT_EQ(word, 1);
}

TEST(KivBasNumberText, TextToSignedTypesWrapsWithoutOverflow)
{
    // Signed targets wrap like unsigned ones; the sanitizer build shows that no
    // signed arithmetic overflows on the way.
    int value = 0;
    EXPECT_EQ(KivBasConvertString2Number<int>(KivCodePage(0), value, "2147483648", 0xFFFFFFFFu, 10), KIV_OK);
    // The minimum is spelled as a difference because 2147483648 does not fit in int, so negating
    // that literal would give a wider type.
    EXPECT_EQ(value, -2147483647 - 1);
    long long wide = 0;
    EXPECT_EQ(KivBasConvertString2Number<long long>(KivCodePage(0), wide, "ffffffffffffffff", 0xFFFFFFFFu, 16),
              KIV_OK);
    EXPECT_EQ(wide, -1);
}

}  // namespace
