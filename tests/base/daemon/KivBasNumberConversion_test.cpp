// Number text: integers in any radix, doubles to text and back for narrow and
// UTF-16 text, checked against tables and against python3 where a value is
// involved.
#include "base/daemon/KivBasNumberConversion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "support/KivTestPython.h"

namespace {

// Negative as an int because the top bit is set, so a check for result >= 0 doesn't cover it,
// although a value is delivered with it.
constexpr int kOverflowWarning = static_cast<int>(0xA0010045u);

// Widens each char to one UTF-16 unit, which is right for ASCII only, and adds the NUL so that
// data() can be passed as terminated text.
std::vector<unsigned short> Wide(const std::string& text)
{
    std::vector<unsigned short> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

TEST(KivBasNumberConversion, IntegersToText)
{
    // LLONG_MIN has no positive counterpart in long long, so its magnitude can't be had by plain
    // negation. In radix 2 it is also the longest text: a minus sign and 64 digits, 66 characters
    // with the NUL, which KIV_INT64_TEXT_ROOM has to hold.
    const struct {
        long long value;
        int radix;
        const char* text;
    } cases[] = {
        {255, 16, "ff"}, {0, 10, "0"}, {-5, 10, "-5"}, {35, 36, "z"}, {-255, 16, "-ff"},
        {LLONG_MIN, 10, "-9223372036854775808"}, {LLONG_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
        {LLONG_MAX, 36, "1y2p0ij32e8e7"},
        // Radices that have no digits: 0 would divide by zero, 1 never end.
        {12, 0, ""}, {12, 1, ""}, {-12, 37, ""}, {12, -16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " radix " + std::to_string(c.radix));
        char buffer[KIV_INT64_TEXT_ROOM];
        // The function returns the buffer it was given, which lets the next test use the call
        // directly as a string.
        EXPECT_EQ(buffer, KivBasInt64ToText(c.value, buffer, c.radix));
        EXPECT_STREQ(c.text, buffer);
    }
    char buffer[KIV_INT64_TEXT_ROOM];
    EXPECT_STREQ(std::string(64, '1').c_str(), KivBasUInt64ToText(ULLONG_MAX, buffer, 2));
    EXPECT_STREQ("", KivBasUInt64ToText(ULLONG_MAX, buffer, 0));
    // Leading blanks are skipped and reading ends at the first character that isn't a digit,
    // without an error. Null counts as 0.
    EXPECT_EQ(-42, KivBasTextToInt64(" -42xyz"));
    EXPECT_EQ(0, KivBasTextToInt64(nullptr));
}

TEST(KivBasNumberConversion, IntegersAgreeWithPython)
{
    std::vector<std::string> inputs, ours;
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    for (int radix = 2; radix <= 36; ++radix) {
        for (int i = 0; i < 4; ++i) {
            // A fixed start and unsigned arithmetic, which wraps modulo 2^64 by definition, give
            // the same numbers on each run.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Shifts of 0, 15, 30 and 45 bits vary the length of the numbers, down to 19
            // significant bits with the sign, while negative values stay negative.
            const long long value = static_cast<long long>(state) >> (i * 15);
            char buffer[KIV_INT64_TEXT_ROOM];
            inputs.push_back(std::to_string(value) + " " + std::to_string(radix));
            ours.push_back(KivBasInt64ToText(value, buffer, radix));
        }
    }
    // The digit is written before the test for zero, so 0 prints as "0" here too. Python's
    // integers don't overflow, so abs also works for the smallest value.
    const auto lines = kivtest::RunPython(
        "import sys\n"
        "digits = '0123456789abcdefghijklmnopqrstuvwxyz'\n"
        "for line in sys.stdin:\n"
        "    v, r = map(int, line.split())\n"
        "    m, out = abs(v), ''\n"
        "    while True:\n"
        "        out = digits[m % r] + out\n"
        "        m //= r\n"
        "        if m == 0: break\n"
        "    print(('-' if v < 0 else '') + out)\n",
        inputs);
    EXPECT_EQ(ours, lines);
}

TEST(KivBasNumberConversion, DoublesToText)
{
    // Precision counts significant digits, not decimals: 3 turns 1.5 into "1.50e+00". 0 and 1 both
    // give one digit, and anything above 20 is cut to 20, so 31 and 21 print 1/3 alike. NaN loses
    // its sign, infinity keeps it.
    const struct {
        double value;
        unsigned precision;
        const char* text;
    } cases[] = {
        {1.5, 3, "1.50e+00"}, {123.0, 0, "1e+02"}, {123.0, 1, "1e+02"}, {-0.000123, 2, "-1.2e-04"},
        {NAN, 5, "nan"}, {-NAN, 31, "nan"}, {INFINITY, 3, "inf"}, {-INFINITY, 3, "-inf"},
        {1.0 / 3, 31, "3.3333333333333331483e-01"}, {1.0 / 3, 21, "3.3333333333333331483e-01"},
        {-1e300, 20, "-1.0000000000000000525e+300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char narrow[40];
        unsigned length = 0;
        ASSERT_EQ(KIV_OK, KivBasConvertNumber2String(KivCodePageDefault, narrow, sizeof narrow, c.value, c.precision,
                                                     &length));
        EXPECT_STREQ(c.text, narrow);
        EXPECT_EQ(std::strlen(c.text), length);
        unsigned short wide[40];
        // The room is counted in UTF-16 units, not in bytes, so sizeof would be wrong here.
        ASSERT_EQ(KIV_OK, KivBasConvertNumber2String(KivCodePageDefault, wide, 40, c.value, c.precision, nullptr));
        // One more unit than the text has characters, so the terminating NUL is compared as well.
        EXPECT_EQ(Wide(c.text), std::vector<unsigned short>(wide, wide + std::strlen(c.text) + 1));
    }
}

TEST(KivBasNumberConversion, DoubleTextMustFitWithItsNul)
{
    char buffer[16] = "untouched";
    unsigned length = 0;
    // "1.50e+00" takes 8 characters and the NUL.
    EXPECT_EQ(KIV_E_BUFFER_TOO_SMALL, KivBasConvertNumber2String(KivCodePageDefault, buffer, 8, 1.5, 3, &length));
    EXPECT_EQ(9u, length);
    EXPECT_STREQ("untouched", buffer);
    EXPECT_EQ(KIV_OK, KivBasConvertNumber2String(KivCodePageDefault, buffer, 9, 1.5, 3, &length));
    EXPECT_EQ(8u, length);
    EXPECT_STREQ("1.50e+00", buffer);
    unsigned short wide[4];
    // "nan" has three characters, so a room of 3 lacks just the unit for the NUL.
    EXPECT_EQ(KIV_E_BUFFER_TOO_SMALL, KivBasConvertNumber2String(KivCodePageDefault, wide, 3, NAN, 3, &length));
    EXPECT_EQ(4u, length);
}

TEST(KivBasNumberConversion, DoublesToTextAgreeWithPython)
{
    const double values[] = {0.0, -0.0, 1.0, 0.1, 2.5, 1e-300, 6.02214076e23, 1.7976931348623157e308, -7.25e-5};
    std::vector<std::string> inputs, ours;
    for (double value : values) {
        for (unsigned precision : {0u, 1u, 7u, 17u, 20u, 31u}) {
            char hex[64], text[40];
            // The %a form carries the double exactly, so Python starts from the same bits. A
            // decimal text could already be rounded.
            std::snprintf(hex, sizeof hex, "%a %u", value, precision);
            inputs.push_back(hex);
            ASSERT_EQ(KIV_OK, KivBasConvertNumber2String(KivCodePageDefault, text, sizeof text, value, precision));
            ours.push_back(text);
        }
    }
    // Repeats the precision rule: 0 means no decimals, otherwise one less than the precision, at
    // most 19.
    const auto lines = kivtest::RunPython(
        "import sys\n"
        "for line in sys.stdin:\n"
        "    v, p = line.split()\n"
        "    p = int(p)\n"
        "    print('%.*e' % (0 if p == 0 else min(p - 1, 19), float.fromhex(v)))\n",
        inputs);
    EXPECT_EQ(ours, lines);
}

// One text with its expected outcome, run by CheckParse through both the narrow and the UTF-16
// overload.
struct ParseCase {
    const char* text;
    int wordsAllowed;
    // Decides how leftover text is treated: with a stop pointer "12abc" fails and the stop points
    // at offset 2, without one it succeeds with 12.
    bool withStop;
    int result;
    double value;  // not checked for a failure
    int stopAt;    // -1: stop not set
};

void CheckParse(const ParseCase& c)
{
    SCOPED_TRACE(std::string(c.text) + (c.withStop ? " with stop" : "") + " words " + std::to_string(c.wordsAllowed));
    // A start value that no case expects, so a call that reports success without storing a result
    // is noticed.
    double narrowValue = -12345, wideValue = -12345;
    const char* narrowStop = nullptr;
    const auto wide = Wide(c.text);
    const unsigned short* wideStop = nullptr;
    // The largest length means that the text is read up to its NUL.
    EXPECT_EQ(c.result, KivBasConvertString2Number(KivCodePageDefault, narrowValue, c.text, 0xFFFFFFFFu,
                                                   c.withStop ? &narrowStop : nullptr, c.wordsAllowed));
    EXPECT_EQ(c.result, KivBasConvertString2Number(KivCodePageDefault, wideValue, wide.data(), 0xFFFFFFFFu,
                                                   c.withStop ? &wideStop : nullptr, c.wordsAllowed));
    // An overflow is reported as a negative code but still delivers a signed infinity, so its
    // value is checked too.
    if (c.result >= 0 || c.result == kOverflowWarning) {
        // NaN compares unequal even to itself, so EXPECT_EQ could never pass for it.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(narrowValue));
            EXPECT_TRUE(std::isnan(wideValue));
        } else {
            EXPECT_EQ(c.value, narrowValue);
            EXPECT_EQ(c.value, wideValue);
        }
    }
    if (c.stopAt >= 0) {
        EXPECT_EQ(c.text + c.stopAt, narrowStop);
        EXPECT_EQ(wide.data() + c.stopAt, wideStop);
    }
}

TEST(KivBasNumberConversion, TextToDouble)
{
    const double inf = INFINITY;
    // Comma and point both separate decimals. An exponent without digits is given back: "1ex"
    // stops at 1, "1e2x" at 3. The exponent 4294967297 is 2^32 + 1 and would turn into 1 if it
    // wrapped in 32 bits; it must overflow instead. Underflow is plain success with 0, and so is
    // empty text.
    const ParseCase cases[] = {
        {"12,5", 0, true, KIV_OK, 12.5, -1},
        {"12.5", 0, true, KIV_OK, 12.5, -1},
        {"-1e2", 0, true, KIV_OK, -100, -1},
        {"+.5", 0, true, KIV_OK, 0.5, -1},
        {"1e999", 0, true, kOverflowWarning, inf, -1},
        {"-1e999", 0, false, kOverflowWarning, -inf, -1},
        {"1e-999", 0, true, KIV_OK, 0, -1},
        {"1e4294967297", 0, true, kOverflowWarning, inf, -1},
        {"", 0, true, KIV_OK, 0, -1},
        {"1e", 0, true, KIV_OK, 1, -1},
        {"1e+", 0, true, KIV_OK, 1, -1},
        {"12abc", 0, true, KIV_E_INVALID_ARG, 0, 2},
        {"12abc", 0, false, KIV_OK, 12, -1},
        {"e5", 0, true, KIV_E_INVALID_ARG, 0, 0},
        {"e5", 0, false, KIV_E_INVALID_ARG, 0, -1},
        {"1ex", 0, true, KIV_E_INVALID_ARG, 0, 1},
        {"1ex", 0, false, KIV_OK, 1, -1},
        {"1e2x", 0, true, KIV_E_INVALID_ARG, 0, 3},
        {"1e2x", 0, false, KIV_OK, 100, -1},
        {"2.5x", 0, true, KIV_E_INVALID_ARG, 0, 3},
        {"INF", 1, true, KIV_OK, inf, -1},
        {"Inf", 1, true, KIV_OK, inf, -1},
        {"-Infinity", 1, true, KIV_OK, -inf, -1},
        {"nan", 1, true, KIV_OK, NAN, -1},
        {"-NaN", 1, true, KIV_OK, NAN, -1},
        {"infx", 1, true, KIV_E_INVALID_ARG, inf, 3},
        {"infx", 1, false, KIV_OK, inf, -1},
        {"INF", 0, true, KIV_E_INVALID_ARG, 0, 0},
        {"Infinity", 0, true, KIV_E_INVALID_ARG, 0, 0},
        {"in", 1, true, KIV_E_INVALID_ARG, 0, 0},
    };
    for (const ParseCase& c : cases)
        CheckParse(c);

    double value = 0;
    // A length of 2 ends the number in the middle of the text: only "12" of "12.5" is read, and
    // the rest isn't looked at.
    EXPECT_EQ(KIV_OK, KivBasConvertString2Number(KivCodePageDefault, value, "12.5", 2, nullptr, 0));
    EXPECT_EQ(12, value);
}

TEST(KivBasNumberConversion, TextToDoubleAgreesWithPython)
{
    const char* texts[] = {"3.14159", "6.02214076e23", "1.7976931348623157e308", "2.2250738585072014e-308",
                           "-0.000123456789", "123456789012345678901234567890", "9,75e-3", "0.1", "1e22"};
    std::vector<std::string> inputs;
    for (const char* text : texts)
        inputs.push_back(text);
    // Python's float takes only a point, hence the replacement. The hex form brings its result
    // back without a second rounding, and strtod reads that form below.
    const auto lines = kivtest::RunPython(
        "import sys\n"
        "for line in sys.stdin.read().split():\n"
        "    print(float(line.replace(',', '.')).hex())\n",
        inputs);
    // Fatal, because the loop indexes texts by the number of lines that came back.
    ASSERT_EQ(std::size(texts), lines.size());
    for (unsigned i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        double value = 0;
        const char* stop = nullptr;
        ASSERT_EQ(KIV_OK, KivBasConvertString2Number(KivCodePageDefault, value, texts[i], 0xFFFFFFFFu, &stop, 0));
        const double oracle = std::strtod(lines[i].c_str(), nullptr);
        // Digits accumulate by repeated scaling, not by correct rounding.
        EXPECT_NEAR(oracle, value, std::fabs(oracle) * 1e-15);
    }
}

TEST(KivBasNumberConversion, UnsignedFromUtf16)
{
    // Radix 0 picks 16 after a 0x prefix and 10 otherwise. "0x" alone reads its zero and stops at
    // the x. "zz" is 35 * 36 + 35 = 1295. 4294967297 wraps modulo 2^32 to 1 without an error, and
    // a minus sign isn't accepted.
    const struct {
        const char* text;
        int radix;
        int result;
        unsigned value;
        int stopAt;
    } cases[] = {
        {"0x1F", 0, KIV_OK, 31, -1},    {"0X1f", 16, KIV_OK, 31, -1},  {"0x", 0, KIV_E_INVALID_ARG, 0, 1},
        {"255", 0, KIV_OK, 255, -1},    {"zz", 36, KIV_OK, 1295, -1}, {"4294967297", 10, KIV_OK, 1, -1},
        {"-1", 10, KIV_E_INVALID_ARG, 0, 0}, {"12z", 10, KIV_E_INVALID_ARG, 12, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto wide = Wide(c.text);
        unsigned value = 77;
        const unsigned short* stop = nullptr;
        EXPECT_EQ(c.result, KivBasConvertString2Number(KivCodePageDefault, value, wide.data(), 0xFFFFFFFFu, c.radix,
                                                       &stop));
        // A failure after at least one digit still stores what was read, 12 for "12z". With a stop
        // at 0 no digit was read, and the value isn't checked.
        if (c.result == KIV_OK || c.stopAt > 0) {
            EXPECT_EQ(c.value, value);
        }
        if (c.stopAt >= 0) {
            EXPECT_EQ(wide.data() + c.stopAt, stop);
        }
    }
    unsigned value = 0;
    const auto wide = Wide("12z");
    // Without a stop pointer the trailing z is ignored, as it is for doubles.
    EXPECT_EQ(KIV_OK, KivBasConvertString2Number(KivCodePageDefault, value, wide.data(), 0xFFFFFFFFu, 10));
    EXPECT_EQ(12u, value);
}

}  // namespace
