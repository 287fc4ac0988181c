// The C-level header-text helpers: transfer-encoding fields, comments, tokens
// and quoting, fields found, cut out and replaced in a block, header blocks
// read from a stream, and encoded words checked against python3's email.header.
#include "mime/HeaderText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mime/Encoding.h"
#include "support/KivTestPython.h"

namespace {

// Takes a C-allocated text; empty with a marker when null.
std::string Take(char* text)
{
    // A std::string must not be built from a null pointer. The marker also keeps a null result
    // apart from an empty one, which the tests below tell apart.
    if (text == nullptr) {
        return "<null>";
    }
    std::string copy = text;
    std::free(text);
    return copy;
}

// The block is writable and comes from malloc, because the edit functions change it in place or
// through its address. The caller releases it with free.
char* Block(const std::string& text)
{
    char* block = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

TEST(HeaderText, TransferEncodingFields)
{
    // The value is read past comments, quotes, a doubled colon and an encoded word, without regard
    // to case, and ends at a semicolon. An unknown encoding, an empty value and a field of another
    // name all give 0.
    const std::pair<const char*, int> cases[] = {
        {"Content-Transfer-Encoding: (note) Base64", kEncodingBase64},
        {"content-transfer-encoding:quoted-printable", kEncodingQuotedPrintable},
        {"Content-Transfer-Encoding: x-uuencode", kEncodingUuencode},
        {"Content-Transfer-Encoding: uue", kEncodingUuencode},
        {"Content-Transfer-Encoding : 7BIT", kEncoding7bit},
        {"Content-Transfer-Encoding:: 8bit ; x", kEncoding8bit},
        {"Content-Transfer-Encoding: \"binary\"", kEncodingBinary},
        {"Content-Transfer-Encoding: =?us-ascii?Q?base64?=", kEncodingBase64},
        {"Content-Transfer-Encoding: gzip", 0},
        {"Content-Transfer-Encoding:", 0},
        {"Content-Transfer-Encoding: ;", 0},
        {"Content-Type: text/plain", 0},
    };
    for (const auto& [field, code] : cases) {
        EXPECT_EQ(ParseTransferEncodingField(field), code) << field;
    }
    EXPECT_EQ(Take(MakeTransferEncodingField(kEncodingQuotedPrintable)),
              "Content-Transfer-Encoding: quoted-printable");
    // Parsing takes "x-uuencode" and "uue", while the field that is made spells it "x-uue". An
    // encoding with no field text, such as BinHex, gives null.
    EXPECT_EQ(Take(MakeTransferEncodingField(kEncodingUuencode)), "Content-Transfer-Encoding: x-uue");
    EXPECT_EQ(Take(MakeTransferEncodingField(kEncodingBinHex)), "<null>");
    // Unfolding here removes just the line break and keeps the tab behind it, so the two lines
    // become "base64\tx". The line end of the field itself is dropped as well.
    EXPECT_EQ(Take(GetTransferEncodingField("A: 1\r\ncontent-transfer-encoding: base64\r\n\tx\r\nB: 2\r\n")),
              "content-transfer-encoding: base64\tx");
}

TEST(HeaderText, TokensCommentsAndQuoting)
{
    // The nested comment raises the depth to two and closes it again. The escaped parenthesis and
    // the one in quotes do not count, so the one after c ends the comment.
    EXPECT_STREQ(SkipSpaceAndComments(" \t(a (nested) \\) \")\" c) x"), "x");
    // A comment that is never closed runs to the terminator; the result is an empty text, not
    // null.
    EXPECT_STREQ(SkipSpaceAndComments("(open"), "");

    // Each call moves p past the token it returns. Comments are skipped, a quoted string loses its
    // quotes and backslashes, an encoded word stays whole and undecoded, and x ends at the
    // semicolon.
    const char* p = " token1 (c) \"quoted \\\" str\" =?utf-8?B?w6k=?= x;y";
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
        tokens.push_back(Take(ReadHeaderToken(&p)));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"token1", "quoted \" str", "=?utf-8?B?w6k=?=", "x"}));
    // A special character is an empty token and stays where it is.
    EXPECT_EQ(Take(ReadHeaderToken(&p)), "");
    // Since p does not move past a special character, a reading loop has to step over it itself or
    // it would get the same empty token again.
    EXPECT_STREQ(p, ";y");
    const char* end = "  (c) ";
    // Null means that only blanks and comments were left, unlike the empty token for a special
    // character.
    EXPECT_EQ(Take(ReadHeaderToken(&end)), "<null>");

    const std::pair<const char*, const char*> quoted[] = {
        {"a b", "\"a b\""}, {"plain", "plain"}, {"a\"b;c", "\"a\\\"b;c\""}, {"", ""}};
    for (const auto& [text, expected] : quoted) {
        char out[64];
        char* end = QuoteIfNeeded(out, text);
        EXPECT_STREQ(out, expected);
        // The length computed in advance must match what is written, as callers can size their
        // buffer by it. The five characters of a"b;c become eight: two quotes and one backslash
        // are added.
        EXPECT_EQ(static_cast<size_t>(end - out), QuotedLength(text));
    }
}

TEST(HeaderText, FieldsInABlock)
{
    const std::string block = "From: a\r\nSubject: one\r\n two\r\nTo: b\r\n";
    const char* end = nullptr;
    const char* at = FindHeaderLine(block.c_str(), "subject:", &end);
    ASSERT_NE(at, nullptr);
    // "From: a" and its line end take nine characters, so the Subject field starts at offset 9.
    EXPECT_EQ(at - block.c_str(), 9);
    // The end pointer stands on a line feed, not behind it.
    EXPECT_EQ(*end, '\n');
    EXPECT_EQ(Take(GetHeaderField(block.c_str(), "Subject")), "Subject: one two");
    EXPECT_EQ(FindHeaderLine(block.c_str(), "Cc", &end), nullptr);

    char* cut = Block(block);
    // The field comes back as a text of its own, unfolded, while the block closes up in place and
    // stays with the caller.
    EXPECT_EQ(Take(ExtractHeaderField(cut, "subject")), "Subject: one two");
    EXPECT_STREQ(cut, "From: a\r\nTo: b\r\n");
    std::free(cut);

    char* replaced = Block(block);
    // The address of the block is passed because the edit may move it to other memory. After the
    // call only the updated pointer is valid, and that one is freed.
    ReplaceHeaderField(&replaced, "To", "To: c\r\n");
    EXPECT_STREQ(replaced, "From: a\r\nSubject: one\r\n two\r\nTo: c\r\n");
    ReplaceHeaderField(&replaced, "X-New", "X-New: 1\r\n");
    EXPECT_STREQ(replaced, "From: a\r\nSubject: one\r\n two\r\nTo: c\r\nX-New: 1\r\n");
    std::free(replaced);

    // Cutting the last field keeps the blank line that ends the header.
    char* withBody = Block("A: 1\r\nB: 2\r\n\r\nbody\r\n");
    // A null replacement cuts the field out. The result is null only when there was no such field,
    // as with Z below.
    char* where = ReplaceHeaderField(&withBody, "B", nullptr);
    ASSERT_NE(where, nullptr);
    EXPECT_STREQ(withBody, "A: 1\r\n\r\nbody\r\n");
    EXPECT_EQ(ReplaceHeaderField(&withBody, "Z", nullptr), nullptr);
    std::free(withBody);
}

TEST(HeaderText, ReadHeaderLines)
{
    // Line ends are made regular while reading: "\r\r\n" becomes "\r\n" and a lone CR becomes
    // "\n". A line with nothing but blanks ends the header like an empty one, but a tab with text
    // behind it is a continuation line. The end of the stream ends the header too.
    const std::pair<std::string, std::string> cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nbody", "A: 1\r\nB: 2\r\n"},
        {"A: 1\r\r\nB: 2\rC: 3\n\nbody", "A: 1\r\nB: 2\nC: 3\n"},
        {"A: 1\n\t\nbody", "A: 1\n"},
        {"A: 1\n\tcontinued\n\n", "A: 1\n\tcontinued\n"},
        {"A: 1", "A: 1"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::istringstream in(input);
        EXPECT_EQ(Take(ReadHeaderLines(in)), expected) << testing::PrintToString(input);
    }
    std::istringstream rest("A: 1\n\nbody");
    // Reading must take the blank line and nothing more, so that the next read starts at the body.
    Take(ReadHeaderLines(rest));
    std::string body;
    std::getline(rest, body);
    EXPECT_EQ(body, "body");
    std::istringstream failed("A: 1\n\n");
    // A stream that has already failed gives null, while an empty stream gives an empty text.
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(Take(ReadHeaderLines(failed)), "<null>");

    // Twice the limit without any line end: the result is cut at the limit instead of growing with
    // the input.
    std::istringstream huge(std::string(kMaxHeaderLinesSize * 2, 'a'));
    EXPECT_EQ(Take(ReadHeaderLines(huge)).size(), kMaxHeaderLinesSize);
}

// Encoded words decoded here and by python3's email.header.decode_header.
TEST(HeaderText, EncodedWordsAgreeWithPython)
{
    const std::vector<std::string> words = {"=?utf-8?B?w6l0w6k=?=", "=?ISO-8859-1?Q?caf=E9_au_lait?=",
                                            "=?us-ascii?q?a_b=3Dc?=", "=?utf-8?b?SGVsbG8gV29ybGQ=?="};
    // The pattern with one pair fails unless python finds exactly one decoded piece in the line.
    const char* script =
        "import sys, email.header\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    (data, charset), = email.header.decode_header(line)\n"
        "    print(charset + ' ' + data.hex())\n";
    const std::vector<std::string> oracle = kivtest::RunPython(script, words);
    ASSERT_EQ(oracle.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        EncodedWord* word = DecodeEncodedWord(words[i].c_str());
        ASSERT_NE(word, nullptr) << words[i];
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (const char* p = word->text; *p != '\0'; ++p) {
            // The cast keeps bytes above 127 from being negative in the shift. The byte E9 gives
            // the digits e and 9, the order that python's hex() uses.
            hex += digits[static_cast<unsigned char>(*p) >> 4];
            hex += digits[static_cast<unsigned char>(*p) & 15];
        }
        std::string charset = word->charset;
        // Python reports the charset in lower case, so ours is lowered before the comparison.
        for (char& c : charset) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(charset + " " + hex, oracle[i]) << words[i];
        // The search starts behind the opening "=?", so it finds the question mark that ends the
        // charset. In "=?utf-8?B?" that is index 7 and the encoding letter is at 8. Kind 1 stands
        // for B and 2 for Q, in either case.
        EXPECT_EQ(word->kind, words[i][words[i].find('?', 2) + 1] == 'B' || words[i][words[i].find('?', 2) + 1] == 'b' ? 1 : 2);
        FreeEncodedWord(word);
    }
    for (const char* bad : {"=?utf-8?X?abc?=", "=?utf-8?B?abc", "plain", "=?utf-8?B?" "?=", "=?nocharset"}) {
        EXPECT_EQ(DecodeEncodedWord(bad), nullptr) << bad;
    }
}

}  // namespace
