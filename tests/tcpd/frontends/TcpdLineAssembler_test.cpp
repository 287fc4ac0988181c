// Command lines gathered across reads: every way of cutting the same bytes
// into reads gives the same lines, a line at the limit passes and one byte
// more is dropped to its end and reported, and what follows a line can be
// taken raw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcpd/frontends/TcpdLineAssembler.h"

namespace {

struct Line {
    std::string text;
    bool tooLong;
    bool operator==(const Line& other) const { return text == other.text && tooLong == other.tooLong; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Line.
void PrintTo(const Line& line, std::ostream* out) { *out << (line.tooLong ? "too long" : line.text); }

struct AssemblyCase {
    const char* name;
    // Counts the line's ending too: with 512, 510 characters and CR LF just fit.
    unsigned int maxLineLength;
    std::string bytes;
    std::vector<Line> lines;
    // What stays pending after the last whole line.
    std::string rest;
};

void PrintTo(const AssemblyCase& c, std::ostream* out) { *out << c.name; }

// Feeds bytes in reads of readSize, taking every whole line after each read.
std::vector<Line> Assemble(TcpdLineAssembler& assembler, const std::string& bytes, size_t readSize)
{
    std::vector<Line> lines;
    for (size_t at = 0; at < bytes.size(); at += readSize) {
        const std::string read = bytes.substr(at, readSize);
        EXPECT_EQ(assembler.Append(read.data(), static_cast<unsigned int>(read.size())), KIV_OK);
        // One read can end several lines, so NextLine is asked until it has none left; a partial
        // line then waits in the assembler for the next read.
        for (;;) {
            KivBasStringBase<char> line;
            bool tooLong = false;
            const int result = assembler.NextLine(line, tooLong);
            if (result == KIV_I_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(result, KIV_OK);
            // EXPECT_EQ doesn't leave the function, so an error that NextLine kept returning would
            // loop here forever without this break.
            if (result != KIV_OK)
                break;
            // Built from pointer and size, because a line may hold NUL bytes, at which a plain C
            // string would end.
            lines.push_back({std::string(line.GetValue(), line.GetSizeInElements()), tooLong});
        }
    }
    return lines;
}

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, GivesTheSameLinesHoweverTheReadsFall)
{
    const AssemblyCase& c = GetParam();
    // From one byte at a time up to everything in a single read, so a CR LF is met both split
    // between two reads and whole within one.
    for (size_t readSize = 1; readSize <= c.bytes.size(); ++readSize) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        TcpdLineAssembler assembler(c.maxLineLength);
        EXPECT_EQ(Assemble(assembler, c.bytes, readSize), c.lines);
        KivBasStringBase<char> rest;
        ASSERT_EQ(assembler.TakePending(rest), KIV_OK);
        // A partial line that went past the limit is dropped, not kept.
        if (c.rest.size() < c.maxLineLength) {
            EXPECT_EQ(std::string(rest.GetValue(), rest.GetSizeInElements()), c.rest);
        }
        EXPECT_FALSE(assembler.HasPending());
    }
}

// Two bytes short of 512, which leaves room for CR LF. It stands before the table because the
// table's strings are built from it, and static initialisation runs in the order of definition.
const std::string k510(510, 'a');

// Some limits are small so that short text passes them: "123456789\n" is 10 bytes against 8, and
// two such lines must give two reports, not one.
const AssemblyCase kAssemblyCases[] = {
    {"OneLine", 512, "HELO x\r\n", {{"HELO x\r\n", false}}, ""},
    {"SeveralLinesAndAPartialOne", 512, "NOOP\r\nRSET\r\nMAIL", {{"NOOP\r\n", false}, {"RSET\r\n", false}}, "MAIL"},
    {"BareLineFeedEndsALine", 512, "a\nb\r\n", {{"a\n", false}, {"b\r\n", false}}, ""},
    {"CarriageReturnAloneDoesNot", 512, "a\rb\r\n", {{"a\rb\r\n", false}}, ""},
    {"LineOfExactlyTheLimit", 512, k510 + "\r\n", {{k510 + "\r\n", false}}, ""},
    {"OneByteOverTheLimitThenALine", 512, k510 + "b\r\nNOOP\r\n", {{"", true}, {"NOOP\r\n", false}}, ""},
    {"FarOverTheLimit", 16, std::string(100, 'x') + "\nNOOP\r\n", {{"", true}, {"NOOP\r\n", false}}, ""},
    {"TwoLongLinesInARow", 8, "123456789\n123456789\nok\n", {{"", true}, {"", true}, {"ok\n", false}}, ""},
    {"EmptyLines", 512, "\n\r\n", {{"\n", false}, {"\r\n", false}}, ""},
    {"NulsAreKept", 512, std::string("a\0b\n", 4), {{std::string("a\0b\n", 4), false}}, ""},
};

// The case names become part of the test names, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(TcpdLineAssembler, Assembly, ::testing::ValuesIn(kAssemblyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpdLineAssembler, ALineOfManyReadsIsDroppedAndReportedOnceAtItsEnd)
{
    constexpr unsigned int kLimit = 512;
    TcpdLineAssembler assembler(kLimit);
    const std::string read(4096, 'x');
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(assembler.Append(read.data(), static_cast<unsigned int>(read.size())), KIV_OK);
        KivBasStringBase<char> line;
        bool tooLong = false;
        // 64 reads of 4096 bytes bring 262144 against a limit of 512, yet nothing is reported
        // while the line feed is still to come.
        ASSERT_EQ(assembler.NextLine(line, tooLong), KIV_I_NO_MORE_ITEMS);
    }
    ASSERT_EQ(assembler.Append("\nNOOP\r\n", 7), KIV_OK);
    KivBasStringBase<char> line;
    bool tooLong = false;
    ASSERT_EQ(assembler.NextLine(line, tooLong), KIV_OK);
    EXPECT_TRUE(tooLong);
    // Same variables as before: the call has to clear the flag that the long line left set.
    ASSERT_EQ(assembler.NextLine(line, tooLong), KIV_OK);
    EXPECT_FALSE(tooLong);
    EXPECT_STREQ(line.GetValue(), "NOOP\r\n");
}

// A too-long line's first bytes stay to tell its command, whether it ended
// in the read that went past the limit or many reads later.
TEST(TcpdLineAssembler, KeepsTheHeadOfATooLongLine)
{
    constexpr unsigned int kLimit = 2 * TcpdLineAssembler::TOO_LONG_HEAD_LENGTH;
    const std::string head = "RCPT TO:<" + std::string(TcpdLineAssembler::TOO_LONG_HEAD_LENGTH, 'r');
    // With H for the head length the line has 9 + H + 100 + 3 bytes, so it exceeds the limit of 2H
    // only while H is below 112; a larger head needs a longer tail here.
    const std::string line = head + std::string(100, 'r') + ">\r\n";
    for (const size_t readSize : {size_t{1}, size_t{5}, line.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        TcpdLineAssembler assembler(kLimit);
        EXPECT_EQ(Assemble(assembler, line + "NOOP\r\n", readSize),
                  (std::vector<Line>{{"", true}, {"NOOP\r\n", false}}));
        // Read only after NOOP was taken too: a good line that follows must not wipe the head.
        const KivBasStringBase<char>& kept = assembler.GetTooLongHead();
        EXPECT_EQ(std::string(kept.GetValue(), kept.GetSizeInElements()),
                  head.substr(0, TcpdLineAssembler::TOO_LONG_HEAD_LENGTH));
    }
}

TEST(TcpdLineAssembler, TakesWhatFollowsALineRaw)
{
    TcpdLineAssembler assembler(512);
    const std::string bytes = "DATA\r\nSubject: x\r\n\r\nbody";
    ASSERT_EQ(assembler.Append(bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
    KivBasStringBase<char> line;
    bool tooLong = true;
    ASSERT_EQ(assembler.NextLine(line, tooLong), KIV_OK);
    EXPECT_STREQ(line.GetValue(), "DATA\r\n");
    KivBasStringBase<char> rest;
    // The data has line ends of its own, and TakePending must hand it over uncut.
    ASSERT_EQ(assembler.TakePending(rest), KIV_OK);
    EXPECT_STREQ(rest.GetValue(), "Subject: x\r\n\r\nbody");
    EXPECT_FALSE(assembler.HasPending());
}

}  // namespace
