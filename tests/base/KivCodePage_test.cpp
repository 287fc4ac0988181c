// The encoding converters: exact byte cases, failure codes, buffers that are
// too small, and agreement with python3's codecs over generated text.
#include "base/KivCodePage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/KivTestPython.h"

namespace {

using Bytes = std::string;

Bytes Hex(const std::string& hex)
{
    Bytes out;
    // Takes two digits at a time, and an unpaired last digit is ignored. std::stoi throws on text
    // that does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xe9 gives the digit indexes 14 and 9;
    // a signed char would give a negative index.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Bytes Units(std::initializer_list<unsigned short> units)
{
    Bytes out(units.size() * 2, '\0');
    size_t i = 0;
    for (unsigned short u : units) {
        // Copies each unit in the machine's own byte order, the order in which the tests expect
        // the converters to read and write UTF-16.
        std::memcpy(&out[i], &u, 2);
        i += 2;
    }
    return out;
}

// length is kept apart from output because a call may report a length without producing bytes, as
// counting does, or may leave it unset.
struct Converted {
    int result;
    unsigned length;
    Bytes output;
};

// Converts into a heap block of exactly `capacity` bytes, so that a write past
// it is caught by the address sanitizer.
Converted Convert(const Bytes& source, KivCodePage from, KivCodePage to, unsigned capacity = 4096)
{
    // A capacity of zero is still passed on as zero; the single byte only gives the call a real
    // address.
    std::unique_ptr<char[]> target(new char[capacity == 0 ? 1 : capacity]);
    // A marker that is larger than the capacities used here. If the call never stores a length,
    // the check below skips the copy, output stays empty, and the block is not read past its end.
    unsigned length = 0xDEADu;
    const int result = detail::KivEncConvConvert(source.data(), target.get(), static_cast<unsigned>(source.size()),
                                                 capacity, from, to, &length);
    Converted c{result, length, {}};
    if (length <= capacity) {
        c.output.assign(target.get(), length);
    }
    return c;
}

Converted Count(const Bytes& source, KivCodePage from, KivCodePage to)
{
    unsigned length = 0xDEADu;
    // The counting function takes the target page before the source page, the reverse of the
    // converting one. Swapping the two compiles without complaint, as both have the same type.
    const int result =
        detail::KivEncConvGetSize(source.data(), static_cast<unsigned>(source.size()), to, from, &length);
    return Converted{result, length, {}};
}

// For a failing case, output is the part converted before the bad input, so these cases also fix
// how much a failure leaves behind.
struct ExactCase {
    const char* name;
    Bytes source;
    KivCodePage from;
    KivCodePage to;
    int result;
    Bytes output;
};

TEST(KivCodePage, ExactCases)
{
    // Two of the cases worked through. The bytes f4 90 80 80 decode to 0x110000; less 0x10000 that
    // is 0x100000, whose upper part 0x400 is masked to ten bits and becomes 0, which gives D800
    // DC00. In UTF-7, 0x00E9 is 16 bits, padded with two zero bits to three base64 digits, 0, 14
    // and 36, or "AOk"; the shift characters around it make "+AOk-".
    const ExactCase cases[] = {
        {"utf8 e-acute to latin1", Hex("c3a9"), KivCodePageUtf8, KivCodePageLatin1, KIV_OK, Hex("e9")},
        {"euro to latin1 is ?", Hex("e282ac"), KivCodePageUtf8, KivCodePageLatin1, KIV_OK, "?"},
        {"supplementary to latin1 is ?", Hex("f09f9880"), KivCodePageUtf8, KivCodePageLatin1, KIV_OK, "?"},
        {"overlong nul", Hex("c080"), KivCodePageUtf8, KivCodePageUtf16, KIV_E_MALFORMED_INPUT, ""},
        {"overlong 3 bytes", Hex("e08080"), KivCodePageUtf8, KivCodePageUtf16, KIV_E_MALFORMED_INPUT, ""},
        {"overlong 4 bytes", Hex("f08080"), KivCodePageUtf8, KivCodePageUtf16, KIV_E_MALFORMED_INPUT, ""},
        {"truncated keeps prefix", "ab" + Hex("e282"), KivCodePageUtf8, KivCodePageLatin1,
         KIV_E_MALFORMED_INPUT, "ab"},
        {"bad continuation", Hex("c341"), KivCodePageUtf8, KivCodePageLatin1, KIV_E_MALFORMED_INPUT, ""},
        {"five-bit lead", "x" + Hex("f8808080"), KivCodePageUtf8, KivCodePageLatin1, KIV_E_MALFORMED_INPUT, "x"},
        {"stray continuation skipped", "a" + Hex("80") + "b", KivCodePageUtf8, KivCodePageLatin1, KIV_OK, "ab"},
        {"lone continuation gives nothing", Hex("80"), KivCodePageUtf8, KivCodePageUtf16, KIV_OK, ""},
        // Surrogate values and values beyond U+10FFFF pass the UTF-8 decoder.
        {"utf8 surrogate kept", Hex("eda080"), KivCodePageUtf8, KivCodePageUtf16, KIV_OK, Units({0xD800})},
        {"above 10FFFF masked", Hex("f4908080"), KivCodePageUtf8, KivCodePageUtf16, KIV_OK,
         Units({0xD800, 0xDC00})},
        {"above 10FFFF to utf8", Hex("f4908080"), KivCodePageUtf8, KivCodePageDefault, KIV_OK, Hex("f4908080")},
        {"latin1 to utf7", Hex("412be9"), KivCodePageLatin1, KivCodePageUtf7, KIV_OK, "A+-+AOk-"},
        {"emoji to utf16", Hex("f09f9880"), KivCodePageUtf8, KivCodePageUtf16, KIV_OK, Units({0xD83D, 0xDE00})},
        {"emoji to utf7", Hex("f09f9880"), KivCodePageUtf8, KivCodePageUtf7, KIV_OK, "+2D3eAA-"},
        {"plus inside a shift", Hex("e92b"), KivCodePageLatin1, KivCodePageUtf7, KIV_OK, "+AOk-+-"},
        {"optional direct set in base64", "a!b", KivCodePageLatin1, KivCodePageUtf7, KIV_OK, "a+ACE-b"},
        {"utf7 direct controls", Bytes("\0\t\n\r x'()?", 11), KivCodePageLatin1, KivCodePageUtf7, KIV_OK,
         Bytes("\0\t\n\r x'()?", 11)},
        {"utf7 form feed in base64", "\f", KivCodePageLatin1, KivCodePageUtf7, KIV_OK, "+AAw-"},
        {"utf7 abc", "+AGEAYgBj-", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, "abc"},
        {"utf7 plus minus", "+-", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, "+"},
        {"utf7 plus at end", "a+", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, "a"},
        {"utf7 plus bang", "+!", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, "!"},
        {"utf7 shift ended by direct", "+AOk.", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, Hex("c3a9") + "."},
        {"utf7 high surrogate closed", "+2D0-", KivCodePageUtf7, KivCodePageUtf16, KIV_E_MALFORMED_INPUT, ""},
        {"utf7 high surrogate at end", "x+2D3e", KivCodePageUtf7, KivCodePageUtf16, KIV_E_MALFORMED_INPUT,
         Units({'x'})},
        {"utf7 high surrogate then letter", "+2DQAQQ-", KivCodePageUtf7, KivCodePageUtf16, KIV_E_MALFORMED_INPUT,
         ""},
        {"utf7 lone low surrogate", "+3AA-", KivCodePageUtf7, KivCodePageUtf16, KIV_OK, Units({0xDC00})},
        {"utf7 cjk", "+ZeVnLIqe-", KivCodePageUtf7, KivCodePageUtf16, KIV_OK, Units({0x65E5, 0x672C, 0x8A9E})},
        {"utf7 pair", "+2D3eAA-", KivCodePageUtf7, KivCodePageUtf8, KIV_OK, Hex("f09f9880")},
        {"utf7 high bytes are latin1", Hex("e9"), KivCodePageUtf7, KivCodePageUtf8, KIV_OK, Hex("c3a9")},
        {"utf16 odd length", Hex("414200"), KivCodePageUtf16, KivCodePageUtf8, KIV_E_MALFORMED_INPUT, ""},
        {"utf16 lone low", Units({'a', 0xDC00}), KivCodePageUtf16, KivCodePageUtf8, KIV_E_MALFORMED_INPUT, "a"},
        {"utf16 low then low", Units({'a', 0xDC00, 0xDC01, 'b'}), KivCodePageUtf16, KivCodePageUtf8,
         KIV_E_MALFORMED_INPUT, "a"},
        {"utf16 high then letter", Units({0xD800, 'A'}), KivCodePageUtf16, KivCodePageUtf8,
         KIV_E_MALFORMED_INPUT, ""},
        {"utf16 high at end", Units({'a', 0xD83D}), KivCodePageUtf16, KivCodePageUtf8, KIV_E_MALFORMED_INPUT,
         "a"},
        {"utf16 pair", Units({0xD800, 0xDC00}), KivCodePageUtf16, KivCodePageUtf8, KIV_OK, Hex("f0908080")},
        {"default is utf8", Hex("c3a9"), KivCodePageDefault, KivCodePageLatin1, KIV_OK, Hex("e9")},
        // The diagonal copies without looking.
        {"utf8 to default copies", Hex("c080ff"), KivCodePageUtf8, KivCodePageDefault, KIV_OK, Hex("c080ff")},
        {"utf16 diagonal copies odd", Hex("414200"), KivCodePageUtf16, KivCodePageUtf16, KIV_OK, Hex("414200")},
    };
    for (const auto& c : cases) {
        const Converted got = Convert(c.source, c.from, c.to);
        EXPECT_EQ(got.result, c.result) << c.name;
        // Compared as hex so that a failure message stays readable for control bytes and UTF-16.
        EXPECT_EQ(ToHex(got.output), ToHex(c.output)) << c.name;
        EXPECT_EQ(got.length, c.output.size()) << c.name;
        // Counting applies the same checks and counts the same bytes.
        const Converted counted = Count(c.source, c.from, c.to);
        EXPECT_EQ(counted.result, c.result) << c.name << " (counting)";
        EXPECT_EQ(counted.length, c.output.size()) << c.name << " (counting)";
    }
}

TEST(KivCodePage, UnsupportedCodePages)
{
    const KivCodePage unsupported[] = {static_cast<KivCodePage>(2), static_cast<KivCodePage>(3),
                                       static_cast<KivCodePage>(7), static_cast<KivCodePage>(-1)};
    for (KivCodePage cp : unsupported) {
        EXPECT_EQ(Convert("abc", cp, KivCodePageUtf8).result, KIV_E_NOT_SUPPORTED);
        EXPECT_EQ(Convert("abc", KivCodePageUtf8, cp).result, KIV_E_NOT_SUPPORTED);
        // The same unsupported page on both sides has to be refused as well, although equal pages
        // are otherwise copied without a look at the bytes.
        EXPECT_EQ(Convert("abc", cp, cp).result, KIV_E_NOT_SUPPORTED);
        EXPECT_EQ(Count("abc", cp, KivCodePageLatin1).result, KIV_E_NOT_SUPPORTED);
    }
    // The table is a square stored row by row. Index i runs along row 0, i * count down column 0,
    // and i * count + i along the diagonal. Class 0 has no converter in either direction, so the
    // diagonal entry is checked for the direct copy only from 1 on.
    for (int i = 0; i < detail::KIV_ENC_CLASS_COUNT; ++i) {
        EXPECT_EQ(detail::encTable[i], nullptr);
        EXPECT_EQ(detail::encTable[i * detail::KIV_ENC_CLASS_COUNT], nullptr);
        if (i != 0) {
            EXPECT_EQ(detail::encTable[i * detail::KIV_ENC_CLASS_COUNT + i], &detail::KivEncConvDirectCopy);
        }
    }
}

TEST(KivCodePage, Utf7TooSmallKeepsWhatFits)
{
    // The full output is the 8 bytes "A+-+AOk-". UTF-7 is written digit by digit, so the cut at 6
    // falls inside the base64 run, and the result is not a complete UTF-7 text.
    const Converted got = Convert(Hex("412be9"), KivCodePageLatin1, KivCodePageUtf7, 6);
    EXPECT_EQ(got.result, KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(got.length, 6u);
    EXPECT_EQ(got.output, "A+-+AO");

    // The "-" behind a plus sign is the only part written on its own.
    const Converted plus = Convert("+", KivCodePageLatin1, KivCodePageUtf7, 1);
    EXPECT_EQ(plus.result, KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(plus.output, "+");
}

TEST(KivCodePage, DirectCopyTooSmallWritesNothing)
{
    char target[2] = {'x', 'y'};
    // The value 77 shows that a refused copy leaves even the length untouched, unlike the
    // converters, which report how much they wrote.
    unsigned length = 77;
    EXPECT_EQ(detail::KivEncConvDirectCopy("abc", 3, target, 2, &length), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(target[0], 'x');
    // A null target with capacity 0 asks for the size: the call succeeds and stores the 3 bytes
    // needed.
    EXPECT_EQ(detail::KivEncConvDirectCopy("abc", 3, nullptr, 0, &length), KIV_OK);
    EXPECT_EQ(length, 3u);
}

// Every capacity below the full size writes a prefix of the full output that
// ends on a character boundary, never more than the capacity, and reports it.
void ExpectPrefixesForEveryCapacity(const Bytes& source, KivCodePage from, KivCodePage to)
{
    const Converted full = Convert(source, from, to);
    ASSERT_EQ(full.result, KIV_OK);
    unsigned previous = 0;
    for (unsigned capacity = 0; capacity < full.output.size(); ++capacity) {
        const Converted part = Convert(source, from, to, capacity);
        ASSERT_EQ(part.result, KIV_E_BUFFER_TOO_SMALL) << "capacity " << capacity;
        ASSERT_LE(part.length, capacity);
        // More room must never yield less output, so the lengths may only stay equal or rise from
        // one capacity to the next. They stay equal while the next character does not fit yet.
        ASSERT_GE(part.length, previous);
        EXPECT_EQ(part.output, full.output.substr(0, part.length)) << "capacity " << capacity;
        previous = part.length;
    }
    // A capacity of exactly the full size has to succeed, so no spare byte is demanded.
    EXPECT_EQ(Convert(source, from, to, static_cast<unsigned>(full.output.size())).result, KIV_OK);
}

TEST(KivCodePage, TooSmallTargetsForEveryPair)
{
    // Holds characters of one, two, three and four UTF-8 bytes, plus "+" and "!", which UTF-7
    // treats specially.
    const Bytes utf8 = "a+" + Hex("c3a9e282acf09f9880") + "!z";
    const KivCodePage pages[] = {KivCodePageUtf7, KivCodePageUtf8, KivCodePageUtf16, KivCodePageLatin1};
    for (KivCodePage to : pages) {
        // Equal pages are left out here and below because the direct copy writes nothing and
        // reports no length when the target is too small, so the prefix rule does not apply to it.
        if (to != KivCodePageUtf8) {
            ExpectPrefixesForEveryCapacity(utf8, KivCodePageUtf8, to);
        }
    }
    const Converted utf16 = Convert(utf8, KivCodePageUtf8, KivCodePageUtf16);
    const Converted utf7 = Convert(utf8, KivCodePageUtf8, KivCodePageUtf7);
    for (KivCodePage to : pages) {
        if (to != KivCodePageUtf16) {
            ExpectPrefixesForEveryCapacity(utf16.output, KivCodePageUtf16, to);
        }
        if (to != KivCodePageUtf7) {
            ExpectPrefixesForEveryCapacity(utf7.output, KivCodePageUtf7, to);
        }
    }
    // A surrogate pair in UTF-16 is written whole or not at all.
    const Converted pair = Convert(Hex("f09f9880"), KivCodePageUtf8, KivCodePageUtf16, 3);
    EXPECT_EQ(pair.result, KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(pair.length, 0u);
}

// ---- Agreement with python3's codecs over generated text ----

const char kOracle[] = R"PY(
import sys
utf16 = 'utf-16-le' if sys.byteorder == 'little' else 'utf-16-be'
def text(field):
    return ''.join(chr(int(x, 16)) for x in field.split())
for line in sys.stdin:
    fields = line.rstrip('\n').split('|')
    t = text(fields[0])
    if mode == 'encode':
        print('|'.join(b.hex() for b in (t.encode('latin-1', 'replace'), t.encode('utf-8'),
                                          t.encode(utf16), t.encode('utf-7'))))
    else:
        got = bytes.fromhex(fields[1]).decode(fields[2])
        print('ok' if got == t else 'mismatch ' + ascii(got))
)PY";

class OracleTest : public ::testing::Test {
protected:
    // Runs the oracle in the given mode over the given lines and returns its
    // output lines.
    std::vector<std::string> RunOracle(const std::string& mode, const std::vector<std::string>& lines)
    {
        // The mode is put in front of the script as a Python assignment, since standard input is
        // taken up by the lines to process.
        const std::vector<std::string> out = kivtest::RunPython("mode = '" + mode + "'\n" + kOracle, lines);
        // A wrong line count is recorded but does not stop the test, so a caller that indexes the
        // result by its own input has to check the size itself.
        EXPECT_EQ(out.size(), lines.size());
        return out;
    }
};

std::vector<std::vector<unsigned>> GenerateTexts()
{
    // The fixed seed repeats the texts with one standard library. Another library may map the
    // distribution differently, which does no harm, since the expected bytes are computed from the
    // same texts in the same run.
    std::mt19937 random(20261217);
    auto pick = [&](unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>(low, high)(random);
    };
    const char specials[] = "+-+/=!\"#$%&*;<>@[]^_`{|}~\\ \t\r\n";
    std::vector<std::vector<unsigned>> texts;
    // The empty text is added explicitly, so it is tested whatever the random lengths turn out to
    // be.
    texts.push_back({});
    for (int i = 0; i < 400; ++i) {
        std::vector<unsigned> text;
        // Every fourth text is limited to cases 0 to 3, which stay at or below 0xFF. A mixed text
        // would seldom qualify as a Latin-1 source.
        const bool latin1Only = i % 4 == 0;
        const unsigned length = pick(0, 40);
        for (unsigned k = 0; k < length; ++k) {
            unsigned cp = 0;
            switch (pick(0, latin1Only ? 3 : 6)) {
            case 0:
                // sizeof counts the terminating null, so the last usable index is sizeof - 2.
                cp = static_cast<unsigned char>(specials[pick(0, sizeof specials - 2)]);
                break;
            case 1:
                cp = pick(0, 0x7F);
                break;
            case 2:
                cp = pick(0x41, 0x5A);
                break;
            case 3:
                cp = pick(0x80, 0xFF);
                break;
            case 4:
                // This range and the next leave out 0xD800 to 0xDFFF, because Python's strict
                // codecs refuse to encode lone surrogates.
                cp = pick(0x100, 0xD7FF);
                break;
            case 5:
                cp = pick(0xE000, 0xFFFF);
                break;
            default:
                cp = pick(0x10000, 0x10FFFF);
                break;
            }
            text.push_back(cp);
        }
        texts.push_back(text);
    }
    return texts;
}

std::string CodePointsField(const std::vector<unsigned>& text)
{
    std::ostringstream out;
    out << std::hex;
    for (unsigned cp : text) {
        // Python's split() drops the trailing space, and an empty text gives an empty field. No
        // "|" occurs here, so the decode lines can use it as their separator.
        out << cp << ' ';
    }
    return out.str();
}

TEST_F(OracleTest, ConvertersAgreeWithPythonCodecs)
{
    const auto texts = GenerateTexts();
    std::vector<std::string> lines;
    for (const auto& text : texts) {
        lines.push_back(CodePointsField(text));
    }
    const auto encoded = RunOracle("encode", lines);
    // encoded is indexed by text number below, so a short answer has to stop the test here.
    ASSERT_EQ(encoded.size(), texts.size());

    std::vector<std::string> utf7Checks;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<Bytes> forms;
        std::stringstream fields(encoded[i]);
        for (std::string field; std::getline(fields, field, '|');) {
            forms.push_back(Hex(field));
        }
        // The empty text comes back as "|||", from which getline yields three fields, as nothing
        // follows the last separator. Padding to four makes the missing UTF-7 form an empty string
        // and keeps forms[3] valid.
        forms.resize(4);
        const Bytes& latin1 = forms[0];
        const Bytes& utf8 = forms[1];
        const Bytes& utf16 = forms[2];
        const Bytes& pythonUtf7 = forms[3];
        // Computed from the text itself, since an unrestricted text can happen to fit as well.
        // When it does not fit, the Latin-1 form has "?" in place of characters, so it serves as
        // an expected result but not as a source.
        bool latin1Only = true;
        for (unsigned cp : texts[i]) {
            latin1Only = latin1Only && cp < 256;
        }

        struct Source {
            const Bytes* bytes;
            KivCodePage page;
        };
        // The UTF-8 bytes go in twice, the second time under the default page. That entry is not
        // skipped for the UTF-8 target, so the copy between the two names for UTF-8 is exercised
        // too.
        std::vector<Source> sources = {{&utf8, KivCodePageUtf8}, {&utf16, KivCodePageUtf16},
                                       {&pythonUtf7, KivCodePageUtf7}, {&utf8, KivCodePageDefault}};
        if (latin1Only) {
            sources.push_back({&latin1, KivCodePageLatin1});
        }
        const struct {
            const Bytes* expected;
            KivCodePage page;
        } targets[] = {{&latin1, KivCodePageLatin1}, {&utf8, KivCodePageUtf8}, {&utf16, KivCodePageUtf16}};

        for (const auto& source : sources) {
            for (const auto& target : targets) {
                if (source.page == target.page) {
                    continue;
                }
                // 1024 bytes are ample: a text has at most 40 characters, and the longest form, a
                // shifted surrogate pair in UTF-7, takes 8 bytes for each, 320 in all.
                const Converted got = Convert(*source.bytes, source.page, target.page, 1024);
                ASSERT_EQ(got.result, KIV_OK) << "case " << i << " " << source.page << "->" << target.page;
                EXPECT_EQ(ToHex(got.output), ToHex(*target.expected))
                    << "case " << i << " " << source.page << "->" << target.page;
                EXPECT_EQ(Count(*source.bytes, source.page, target.page).length, target.expected->size());
            }
            // UTF-7 allows several spellings of one text, for instance "!" written directly or as
            // "+ACE-". The encoder's output is therefore not compared with Python's bytes but
            // judged by what it decodes to.
            if (source.page != KivCodePageUtf7) {
                const Converted utf7 = Convert(*source.bytes, source.page, KivCodePageUtf7, 1024);
                ASSERT_EQ(utf7.result, KIV_OK);
                EXPECT_EQ(Count(*source.bytes, source.page, KivCodePageUtf7).length, utf7.output.size());
                // The three fields are the original code points, the bytes to decode and the name
                // of the codec. They are collected so that one Python run can check all of them
                // after the loop.
                utf7Checks.push_back(lines[i] + "|" + ToHex(utf7.output) + "|utf-7");
                // Our own decoder reads back what our encoder wrote.
                EXPECT_EQ(ToHex(Convert(utf7.output, KivCodePageUtf7, KivCodePageUtf8, 1024).output), ToHex(utf8));
            }
        }
    }

    // python3 decodes every UTF-7 text that the encoder wrote to the original.
    const auto verdicts = RunOracle("decode", utf7Checks);
    for (size_t i = 0; i < verdicts.size(); ++i) {
        EXPECT_EQ(verdicts[i], "ok") << utf7Checks[i];
    }
}

}  // namespace
