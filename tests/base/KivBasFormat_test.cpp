// Formatting: the "I64" rewrite against the C library's own "ll" output,
// caller-buffer sizing, growth into the heap, and vsnprintf failures.
#include "base/KivBasFormat.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

using String = KivBasStringBase<char>;

// Formats through the non-checked entry point, as a format known only at run
// time does; the compiler's printf check does not know "I64".
int FormatRuntime(String& target, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Callers pass a terminated format, so 0xFFFFFFFF stands in place of a measured length.
    const int r = KivBasFormatV(target, format, 0xFFFFFFFFu, arguments);
    va_end(arguments);
    return r;
}

int FormatBufferRuntime(char* target, unsigned targetLength, unsigned* outLength, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int r = KivFormatStringV(KivCodePageDefault, target, targetLength, format, outLength, 0xFFFFFFFFu,
                                   arguments);
    va_end(arguments);
    return r;
}

struct FindCase {
    const char* format;
    // Counted from the start of the format to the 'I' of "I64": in "%08I64x" that is 3.
    int offset;  // -1: none
};

TEST(KivBasFormat, FindElementToTranslate)
{
    // The rows without a match show what must stay as it is. "%%" is a literal percent sign, so
    // the text after it is no conversion; in "%5%I64d" the second percent sign already ends the
    // conversion; "%hI64d" has a size prefix before the "I64". The last row shows that the search
    // goes on past other conversions.
    const FindCase cases[] = {
        {"%I64d", 1},
        {"%08I64x", 3},
        {"%.3I64u", 3},
        {"%-*.*I64d", 5},
        {"% I64d", 2},
        {"%#I64x", 2},
        {"abc %d %I64u", 8},
        {"%%I64d", -1},
        {"I64", -1},
        {"x I64 %d", -1},
        {"%hI64d", -1},
        {"%Id", -1},
        {"%lld", -1},
        {"%5%I64d", -1},
        {"%I6", -1},
        {"%", -1},
        {"", -1},
        {"%s %I64d", 4},
    };
    for (const auto& c : cases) {
        // The start values show that both outputs are left alone when nothing is found.
        int length = 99;
        const char* replacement = "unchanged";
        const char* found = detail::FindElementToTranslate(c.format, length, replacement);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.format;
            EXPECT_EQ(length, 99) << c.format;
            EXPECT_STREQ(replacement, "unchanged");
        } else {
            // The result points into the caller's format, so addresses are compared, not text.
            EXPECT_EQ(found, c.format + c.offset) << c.format;
            EXPECT_EQ(length, 3);
            EXPECT_STREQ(replacement, "ll");
        }
    }
}

struct RewriteCase {
    const char* i64Format;
    const char* llFormat;  // what the C library is given for the same output
    long long value;
};

TEST(KivBasFormat, I64MatchesLongLongFormatting)
{
    // The smallest value is written as a subtraction because its magnitude does not fit in a long
    // long literal. With "u" the value -1 prints as 18446744073709551615. In the last row the
    // plain words "I64 text" must survive the rewrite.
    const RewriteCase cases[] = {
        {"%I64d", "%lld", 1LL << 40},
        {"%08I64x", "%08llx", 255},
        {"%.3I64u", "%.3llu", 5},
        {"%I64d", "%lld", -9223372036854775807LL - 1},
        {"%I64u", "%llu", -1},
        {"[%-20I64d]", "[%-20lld]", -42},
        {"%#I64X I64 text", "%#llX I64 text", 0xABCDEF012345LL},
    };
    for (const auto& c : cases) {
        char expected[128];
        std::snprintf(expected, sizeof expected, c.llFormat, c.value);
        String s;
        ASSERT_EQ(FormatRuntime(s, c.i64Format, c.value), KIV_OK) << c.i64Format;
        EXPECT_STREQ(s.GetValue(), expected) << c.i64Format;

        char buffer[128];
        unsigned outLength = 0;
        ASSERT_EQ(FormatBufferRuntime(buffer, sizeof buffer, &outLength, c.i64Format, c.value), KIV_OK);
        EXPECT_STREQ(buffer, expected);
        EXPECT_EQ(outLength, std::strlen(expected));
    }
}

TEST(KivBasFormat, I64ExamplesAndPercent)
{
    String s;
    ASSERT_EQ(FormatRuntime(s, "%I64d", 1LL << 40), KIV_OK);
    EXPECT_STREQ(s.GetValue(), "1099511627776");
    ASSERT_EQ(FormatRuntime(s, "%08I64x", 255LL), KIV_OK);
    EXPECT_STREQ(s.GetValue(), "000000ff");
    ASSERT_EQ(FormatRuntime(s, "%%I64d"), KIV_OK);
    EXPECT_STREQ(s.GetValue(), "%I64d");
    // Two rewritten conversions around an int: every argument is read at its place.
    ASSERT_EQ(FormatRuntime(s, "%I64d/%d/%I64x", 1LL << 33, 7, 0x1FFFFFFFFLL), KIV_OK);
    EXPECT_STREQ(s.GetValue(), "8589934592/7/1ffffffff");
}

TEST(KivBasFormat, CallerBufferSizing)
{
    char buffer[8];
    unsigned outLength = 99;
    std::memcpy(buffer, "XXXXXXX", 8);
    // "abcde" needs 6 elements with its terminator, so 5 are too few. The result is an empty
    // string and length 0, not a cut-off text.
    EXPECT_EQ(KivFormatString(KivCodePageDefault, buffer, 5, "%s", &outLength, 0, "abcde"), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(outLength, 0u);

    EXPECT_EQ(KivFormatString(KivCodePageDefault, buffer, 6, "%s", &outLength, 0, "abcde"), KIV_OK);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(outLength, 5u);

    // The length output is optional and may be null.
    EXPECT_EQ(KivFormatString<char>(KivCodePageDefault, buffer, 6, "%d", nullptr, 0, 12345), KIV_OK);
    EXPECT_STREQ(buffer, "12345");

    std::memcpy(buffer, "XXXXXXX", 8);
    outLength = 99;
    // With length 0 there is no room even for a terminator, so the call is refused and both
    // outputs keep their values.
    EXPECT_EQ(KivFormatString(KivCodePageDefault, buffer, 0, "%d", &outLength, 0, 1), KIV_E_INVALID_ARG);
    EXPECT_EQ(buffer[0], 'X');
    EXPECT_EQ(outLength, 99u);
}

TEST(KivBasFormat, WideFormattingIsNotProvided)
{
    unsigned short target[8] = {1, 2, 3};
    const unsigned short format[] = {'%', 'd', 0};
    // No va_start fills this list, so the calls below must return without reading an argument.
    va_list none{};
    EXPECT_EQ(KivFormatStringV(KivCodePageUtf16, target, 8, format, nullptr, 2, none), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(target[0], 1);
    wchar_t wide[4] = {L'a', 0};
    EXPECT_EQ(Kiv_vsnwprintf_Wrapper(wide, 4, L"%d", none), 0);
    EXPECT_EQ(wide[0], L'a');
}

TEST(KivBasFormat, StringGrowsPastTheStackBuffer)
{
    // Around the stack buffer's edge and far beyond the first heap capacity.
    for (unsigned length : {0u, 15u, 16u, 511u, 512u, 600u, 4095u, 4096u, 10000u, 70000u}) {
        const std::string fill(length, 'z');
        String s;
        ASSERT_EQ(KivBasFormat(s, "%s", 0, fill.c_str()), KIV_OK) << length;
        EXPECT_EQ(s.GetSizeInElements(), length);
        EXPECT_EQ(std::string(s.GetValue()), fill);
    }
}

TEST(KivBasFormat, EveryAttemptReadsTheArgumentsFromTheStart)
{
    const std::string a(5000, 'a');
    const std::string b(6000, 'b');
    String s;
    // The text is far too long for the first attempt. A va_list cannot be read again once it has
    // been used, so a retry on the same list would print wrong arguments.
    ASSERT_EQ(KivBasFormat(s, "%s|%d|%s|%lld", 0, a.c_str(), 42, b.c_str(), 1LL << 50), KIV_OK);
    EXPECT_EQ(std::string(s.GetValue()), a + "|42|" + b + "|" + std::to_string(1LL << 50));
}

TEST(KivBasFormat, AppendFormat)
{
    String s;
    ASSERT_EQ(s.Assign("ab", 0xFFFFFFFFu), KIV_OK);
    ASSERT_EQ(KivBasAppendFormat(s, "%d", 0, 7), KIV_OK);
    EXPECT_STREQ(s.GetValue(), "ab7");
    const std::string big(3000, 'q');
    // The second append outgrows the stack buffer, so both ways of building the text are joined to
    // an existing value.
    ASSERT_EQ(KivBasAppendFormat(s, "-%s", 0, big.c_str()), KIV_OK);
    EXPECT_EQ(std::string(s.GetValue()), "ab7-" + big);
}

// A wide character that the "C" locale cannot encode makes vsnprintf fail
// with EILSEQ; that failure is reported, not taken for lack of room.
TEST(KivBasFormat, VsnprintfFailureIsItsErrnoCode)
{
    const int eilseq = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EILSEQ);
    const std::string big(3000, 'q');
    String s;
    ASSERT_EQ(s.Assign("keep", 0xFFFFFFFFu), KIV_OK);
    EXPECT_EQ(KivBasFormat(s, "%lc", 0, static_cast<wint_t>(0x100)), eilseq);
    EXPECT_STREQ(s.GetValue(), "keep");
    // The long string already exceeds the stack buffer, but the encoding failure must be reported
    // instead of starting a retry with more room.
    EXPECT_EQ(KivBasFormat(s, "%s%lc", 0, big.c_str(), static_cast<wint_t>(0x100)), eilseq);
    EXPECT_STREQ(s.GetValue(), "keep");
    EXPECT_EQ(KivBasAppendFormat(s, "%lc", 0, static_cast<wint_t>(0x100)), eilseq);
    EXPECT_STREQ(s.GetValue(), "keep");

    // A caller buffer reports the failure as "too small", as callers expect.
    char buffer[16] = "x";
    EXPECT_EQ(KivFormatString(KivCodePageDefault, buffer, sizeof buffer, "%lc", nullptr, 0,
                              static_cast<wint_t>(0x100)),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(KivBasFormat, LongOutputIsSizedFromTheReportedLength)
{
    // One heap block per output, whatever its length: no doubling attempts.
    for (unsigned length : {600u, 10000u, 100000u}) {
        const std::string fill(length, 'k');
        String s;
        // The fill text and the target are made outside the counted call, so the one allocation is
        // the output block. The ASSERT inside returns from the lambda alone.
        EXPECT_EQ(KivTestCountAllocations([&] { ASSERT_EQ(KivBasFormat(s, "%s", 0, fill.c_str()), KIV_OK); }), 1u)
            << length;
        EXPECT_EQ(s.GetSizeInElements(), length);
    }
}

TEST(KivBasFormat, AllocationFailureLeavesTargetUnchanged)
{
    const std::string fill(5000, 'w');
    // A format long enough that its rewritten copy needs the heap, too.
    const char* format = "%I64d and then the long text: %s";
    // Each run makes another allocation fail, chosen by i. Returning Fired ends the series at the
    // first run that gets through without a failure, and that run checks the full output.
    const unsigned runs = KivTestForEachAllocationFailure([&](unsigned i) {
        String s;
        // The old value is set before the failure is armed, so its own allocations are not
        // counted.
        EXPECT_EQ(s.Assign("before", 0xFFFFFFFFu), KIV_OK);
        KivTestAllocFailure failure(i);
        const int r = FormatRuntime(s, format, 5LL, fill.c_str());
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY) << i;
            EXPECT_STREQ(s.GetValue(), "before") << i;
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(std::string(s.GetValue()), "5 and then the long text: " + fill);
        }
        return failure.Fired();
    });
    // The stack attempt's format copy, the heap buffer, the heap attempt's format copy.
    EXPECT_EQ(runs, 3u);

    // Appending: the formatted text is built apart, then appended.
    KivTestForEachAllocationFailure([&](unsigned i) {
        String s;
        EXPECT_EQ(s.Assign("ab", 0xFFFFFFFFu), KIV_OK);
        KivTestAllocFailure failure(i);
        // A failure at any step must leave "ab" whole, with no part of the new text attached.
        const int r = KivBasAppendFormat(s, "%s", 0, fill.c_str());
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY) << i;
            EXPECT_STREQ(s.GetValue(), "ab") << i;
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(std::string(s.GetValue()), "ab" + fill);
        }
        return failure.Fired();
    });
}

TEST(KivBasFormat, CallerBufferReportsFormatCopyFailureAsTooSmall)
{
    char buffer[64] = "x";
    // The first allocation fails, which is the copy of the format made for the "I64" rewrite. The
    // short output itself would fit in the buffer.
    KivTestAllocFailure failure(1);
    EXPECT_EQ(FormatBufferRuntime(buffer, sizeof buffer, nullptr, "a rather long format %I64d", 1LL),
              KIV_E_BUFFER_TOO_SMALL);
    EXPECT_TRUE(failure.Fired());
    // The old "x" is gone: an error leaves an empty string that can still be read.
    EXPECT_EQ(buffer[0], '\0');
}

TEST(KivBasFormat, ErrnoMapping)
{
    EXPECT_EQ(detail::KivFormatErrorFromErrno(ENOMEM), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(detail::KivFormatErrorFromErrno(EOVERFLOW), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EOVERFLOW));
    // An errno of 0 would give a code without a cause, so EINVAL takes its place and the result is
    // still an error.
    EXPECT_EQ(detail::KivFormatErrorFromErrno(0), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EINVAL));
}

}  // namespace
