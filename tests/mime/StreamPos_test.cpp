// Stream positions, the line-end rules and the header-block reader, on bytes
// in memory and on the hand-made mails of data/, whose root header fields are
// checked against python3's email package.
#include "mime/StreamPos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "mime/HeaderField.h"
#include "support/KivTestPython.h"

namespace {

// The stream takes the string's full length, so an embedded NUL byte reaches the reader instead of
// ending the data early; the "nul dropped" case below relies on this.
std::istringstream Stream(const std::string& bytes)
{
    return std::istringstream(bytes, std::ios::in | std::ios::binary);
}

TEST(StreamPos, SkipLineEndTable)
{
    // One line end is LF, CR LF, CR CR LF or a lone CR. At most two CRs join a following LF: in
    // "\r\r\r\nx" the first CR is a line end by itself, so the offset is 1 and "\r\r\n" is left as
    // the next one. Data that does not start with a line end gives 0.
    const std::pair<std::string, std::streamoff> cases[] = {
        {"\nx", 1},   {"\r\nx", 2}, {"\r\r\nx", 3}, {"\r\r\r\nx", 1}, {"\rx", 1},
        {"\r\rx", 1}, {"x\n", 0},   {"", 0},        {"\r", 1},        {"\r\n", 2},
    };
    for (const auto& [bytes, offset] : cases) {
        std::istringstream in = Stream(bytes);
        StreamPosIter p(in, 0);
        const StreamPosIter end = StreamPosIter::EndOf(in);
        // SkipLineEnd moves p itself and also returns the new position, so both are checked
        // against the same offset.
        const StreamPosIter moved = SkipLineEnd(p, end);
        EXPECT_EQ(p.Offset(), offset) << testing::PrintToString(bytes);
        EXPECT_EQ(moved.Offset(), offset);
        // Current gives the byte at the position, or -1 once nothing is left, as after "\r\n" with
        // offset 2 of 2. The table holds only ASCII bytes, so no expected byte can be mistaken for
        // that -1.
        EXPECT_EQ(p.Current(), offset < static_cast<std::streamoff>(bytes.size()) ? bytes[offset] : -1);
    }
}

TEST(StreamPos, BackOverLineEndTable)
{
    struct Case {
        std::string bytes;
        int position;
        int lower;
        std::streamoff expected;
    };
    // Stepping back takes one LF with at most one CR before it, or a lone CR. It is not the mirror
    // of SkipLineEnd: from offset 4 of "a\r\r\n" it stops at 2 and leaves the first CR. The lower
    // bound wins over a complete line end, so "\r\n" with lower 1 gives up only the LF.
    const Case cases[] = {
        {"ab\r\n", 4, 0, 2}, {"ab\n", 3, 0, 2},  {"ab\r", 3, 0, 2}, {"a\r\r\n", 4, 0, 2},
        {"ab", 2, 0, 2},     {"\r\n", 2, 1, 1},  {"\n", 1, 0, 0},   {"x", 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::istringstream in = Stream(c.bytes);
        StreamPosIter p(in, c.position);
        BackOverLineEnd(StreamPosIter(in, c.lower), p);
        EXPECT_EQ(p.Offset(), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(StreamPos, AdvanceStopsAtTheEnd)
{
    std::istringstream in = Stream("ab");
    StreamPosIter p(in, 0);
    p.Refresh();
    EXPECT_EQ(p.Current(), 'a');
    p.Advance();
    EXPECT_EQ(p.Current(), 'b');
    p.Advance();
    EXPECT_EQ(p.Current(), -1);
    EXPECT_EQ(p, StreamPosIter::EndOf(in));
    // Advancing at the end is a no-op, both for a position that walked there and for one made by
    // EndOf.
    p.Advance();
    EXPECT_EQ(p.Offset(), 2);
    StreamPosIter end = StreamPosIter::EndOf(in);
    end.Advance();
    EXPECT_EQ(end.Offset(), 2);
    EXPECT_EQ(p.Plus(-2).Current(), 'a');
    // Offset 2 minus 3 lies before the data; such a position reads as -1, just like the end,
    // rather than wrapping or failing.
    EXPECT_EQ(p.Plus(-3).Current(), -1);
}

struct BlockCase {
    const char* name;
    std::string bytes;
    // Tells a missing text from an empty one: "blank line first" has a text of no bytes, "no blank
    // line" has a null pointer. The text member is compared only when this is true.
    bool hasText;
    std::string text;
    std::streamoff bodyStart;  // -1: the end of the data
};

void CheckBlock(const BlockCase& c, const DelimiterList& delimiters)
{
    SCOPED_TRACE(c.name);
    std::istringstream in = Stream(c.bytes);
    StreamPosIter s(in, 0);
    const StreamPosIter end = StreamPosIter::EndOf(in);
    const HeaderBlock block = ReadHeaderBlock(s, end, delimiters);
    // The assertion must come before the dereference below. It leaves only this function, so the
    // caller's loop still runs the remaining cases.
    ASSERT_EQ(block.headerText != nullptr, c.hasText);
    if (c.hasText) {
        EXPECT_EQ(*block.headerText, c.text);
    }
    EXPECT_EQ(block.bodyStart.Offset(), c.bodyStart < 0 ? end.Offset() : c.bodyStart);
}

TEST(HeaderBlock, ReadTable)
{
    // With a blank line found, bodyStart is the last byte of that line's end, not the first body
    // byte: in "crlf" the fields fill offsets 0 to 11, the blank line is 12 and 13, and the result
    // is 13. The text always ends its lines with CR LF, whatever the input used. Blanks are
    // removed from a field name, but continuation lines, lines without a colon and lines starting
    // with "From" and a blank keep theirs.
    const BlockCase cases[] = {
        {"crlf", "A: 1\r\nB: 2\r\n\r\nbody", true, "A: 1\r\nB: 2\r\n", 13},
        {"lf only", "A: 1\nB: 2\n\nbody", true, "A: 1\r\nB: 2\r\n", 10},
        {"crlf then cr cr lf", "A: 1\r\n\r\r\nbody", true, "A: 1\r\n", 8},
        {"cr cr cr lf is two line ends", "A: 1\r\r\r\nbody", true, "A: 1\r\n", 7},
        {"cr only", "A: 1\rB: 2\r\rbody", true, "A: 1\r\nB: 2\r\n", 10},
        {"blanks-only line ends the block", "A: 1\r\n \t \r\nbody", true, "A: 1\r\n", 10},
        {"blank before colon", "Subject : x\r\n\r\n", true, "Subject: x\r\n", 14},
        {"blank inside a name", "X Y\t: z\r\n\r\n", true, "XY: z\r\n", 10},
        {"mailbox From line kept", "From a@b Thu Dec 17 06:00:00 2026\r\nfrom  x : y\r\n\r\n", true,
         "From a@b Thu Dec 17 06:00:00 2026\r\nfrom  x : y\r\n", 49},
        {"continuation kept", "A: 1\r\n\t2 : 3\r\n\r\n", true, "A: 1\r\n\t2 : 3\r\n", 15},
        {"line without colon kept", "Junk line\r\nA: 1\r\n\r\n", true, "Junk line\r\nA: 1\r\n", 18},
        {"nul dropped", std::string("Sub\0ject: a\0b\r\n\r\n", 17), true, "Subject: ab\r\n", 16},
        {"leading line end stepped over", "\r\nA: 1\r\n\r\nx", true, "A: 1\r\n", 9},
        {"no blank line", "A: 1\r\nB: 2", false, "", -1},
        {"headers only with final line end", "A: 1\r\n", false, "", -1},
        {"empty data", "", false, "", -1},
        {"blank line is the last line", "A: 1\r\n\r\n", true, "A: 1\r\n", 7},
        {"blank line first", "\r\n\r\nbody", true, "", 3},
    };
    for (const BlockCase& c : cases) {
        CheckBlock(c, {});
    }
}

// Bytes 128 to 255 stay in header lines: raw UTF-8 subjects and names survive,
// and a line of only such bytes is a header line, not the blank line that
// would turn the fields after it into body.
TEST(HeaderBlock, EightBitBytesAreKept)
{
    // High bytes are dropped only from a name in front of a colon, where blanks go too, so
    // "N\xe9me : v" becomes "Nme: v". In a value, or in a line without a colon, they stay.
    const BlockCase cases[] = {
        {"utf-8 subject", "Subject: \xc3\xa9t\xc3\xa9\r\n\r\nx", true, "Subject: \xc3\xa9t\xc3\xa9\r\n", 17},
        {"line of 8-bit bytes", "A: 1\r\n\xe9\xe9\r\nB: 2\r\n\r\nx", true, "A: 1\r\n\xe9\xe9\r\nB: 2\r\n", 17},
        {"8-bit name bytes go with blanks", "N\xe9me : v\r\n\r\n", true, "Nme: v\r\n", 11},
    };
    for (const BlockCase& c : cases) {
        CheckBlock(c, {});
    }
}

TEST(HeaderBlock, DelimiterLineRestartsTheBlock)
{
    // The entries are written with bare LF, yet they match lines ending in CR LF as well. A match
    // throws away the fields gathered so far: in "separating line" the text is only "C: 3", and
    // bodyStart 18 still counts from the start of the data.
    const DelimiterList delimiters = {"\n--outer--\n", "\n--outer\n", "\n--b--\n", "\n--b\n"};
    const BlockCase cases[] = {
        {"separating line", "A: 1\r\n--b\r\nC: 3\r\n\r\nx", true, "C: 3\r\n", 18},
        {"closing line", "A: 1\n--b--\nC: 3\n\nx", true, "C: 3\r\n", 16},
        {"outer level", "A: 1\r\n--outer\r\nC: 3\r\n\r\nx", true, "C: 3\r\n", 22},
        {"blank after boundary is no delimiter", "A: 1\r\n--b \r\n\r\nx", true, "A: 1\r\n--b \r\n", 13},
        {"boundary on every line", "--b\r\n--b\r\n--b\r\n--b\r\n", false, "", -1},
    };
    for (const BlockCase& c : cases) {
        CheckBlock(c, delimiters);
    }
}

TEST(HeaderBlock, LimitsEndTheBlockBeforeTheOffendingLine)
{
    const std::string longLine(kMaxHeaderLineLength + 10, 'a');
    // When a limit ends the block, bodyStart is the first byte of the line that was too much, here
    // 6, so that line becomes body. The text is non-null even without a blank line, and empty if
    // the first line already breaks the limit.
    CheckBlock({"long line", "A: 1\r\n" + longLine + "\r\n\r\n", true, "A: 1\r\n", 6}, {});
    CheckBlock({"long first line", longLine, true, "", 0}, {});

    std::string many;
    for (size_t i = 0; i < kMaxHeaderLines + 5; ++i) {
        many += "X: 1\r\n";
    }
    std::string expected;
    for (size_t i = 0; i < kMaxHeaderLines; ++i) {
        expected += "X: 1\r\n";
    }
    CheckBlock({"many fields", many + "\r\nbody", true, expected,
                static_cast<std::streamoff>(expected.size())},
               {});

    // Each line is 3 + (kMaxHeaderLineLength - 10) + 2 bytes, 5 below the line limit, so the line
    // length cannot be what ends the block.
    const std::string wide(kMaxHeaderLineLength - 10, 'w');
    std::string big;
    size_t lines = 0;
    while (big.size() <= kMaxHeaderBlockSize) {
        big += "W: " + wide + "\r\n";
        ++lines;
    }
    std::istringstream in = Stream(big + "\r\n");
    StreamPosIter s(in, 0);
    const HeaderBlock block = ReadHeaderBlock(s, StreamPosIter::EndOf(in), {});
    ASSERT_NE(block.headerText, nullptr);
    EXPECT_LE(block.headerText->size(), kMaxHeaderBlockSize);
    EXPECT_LT(block.headerText->size(), big.size());
    // The input already has CR LF ends and clean names, so the text is a plain copy and its size
    // equals the bytes consumed.
    EXPECT_EQ(block.bodyStart.Offset(), static_cast<std::streamoff>(block.headerText->size()));
}

// The root header block of each hand-made mail, read from its file, against
// python3's email package: the same field names, and for each name the same
// last value once unfolded (runs of blanks compared as one space, as in
// HeaderField_test).
TEST(HeaderBlock, CorpusAgreesWithPythonEmail)
{
    const std::vector<std::string> files = {"plain-crlf.eml", "plain-lf.eml", "nested-multipart.eml",
                                            "rfc822-in-multipart.eml", "delivery-status.eml"};
    // Each path is one input line, and [:-1] drops the empty piece after the last newline. Each
    // mail gives one output line of name=value fields joined by "|"; a corpus header containing
    // "|" would therefore be split wrongly below.
    const char* script =
        "import sys, re, email, email.policy\n"
        "for path in sys.stdin.read().split('\\n')[:-1]:\n"
        "    m = email.message_from_binary_file(open(path, 'rb'), policy=email.policy.compat32)\n"
        "    out = []\n"
        "    for k in dict.fromkeys(m.keys()):\n"
        "        v = m.get_all(k)[-1]\n"
        "        out.append(k + '=' + re.sub('[ \\t\\r\\n]+', ' ', v).strip())\n"
        "    print('|'.join(out))\n";
    const std::vector<std::string> paths = kivtest::MailPaths(files);
    const std::vector<std::string> oracle = kivtest::RunPython(script, paths);
    ASSERT_EQ(oracle.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        std::ifstream in(paths[i], std::ios::binary);
        ASSERT_TRUE(in.good());
        StreamPosIter s(in, 0);
        const HeaderBlock block = ReadHeaderBlock(s, StreamPosIter::EndOf(in), {});
        ASSERT_NE(block.headerText, nullptr);
        std::stringstream fields(oracle[i]);
        std::string field;
        size_t count = 0;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            const std::string name = field.substr(0, eq);
            const size_t at = SeekLastHeaderField(*block.headerText, name);
            // An index at or past the text's size counts as not found, and must be ruled out
            // before the value is looked up there.
            ASSERT_LT(at, block.headerText->size()) << name;
            const HeaderValueRange range = HeaderFieldValue(*block.headerText, at);
            const std::string ours =
                UnfoldValue(block.headerText->data() + range.first, block.headerText->data() + range.last);
            EXPECT_EQ(ours, field.substr(eq + 1)) << name;
            ++count;
        }
        // Without this minimum, an empty oracle line would skip the loop and the mail would pass
        // unchecked.
        EXPECT_GT(count, 2u);
    }
}

}  // namespace
