// The end of SMTP mail data and its dot handling: each case gives the same
// mail and the same following commands however the data is cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcpd/frontends/TcpdSmtpDataFilter.h"

namespace {

struct DataCase {
    const char* name;
    std::string data;
    // The mail as spooled, whether the data ended, and the bytes after it.
    std::string mail;
    bool ended;
    std::string after;
};

void PrintTo(const DataCase& c, std::ostream* out) { *out << c.name; }

struct Filtered {
    std::string mail;
    bool ended = false;
    std::string after;
};

// Filters data in reads cut at the given positions.
Filtered FilterInReads(const std::string& data, const std::vector<size_t>& cuts)
{
    TcpdSmtpDataFilter filter;
    Filtered result;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (const size_t end : ends) {
        if (end < start || result.ended)
            continue;
        const std::string read = data.substr(start, end - start);
        std::vector<char> out(read.size() + TcpdSmtpDataFilter::MAX_HELD_BYTES);
        unsigned int consumed = 0;
        unsigned int written = 0;
        result.ended = filter.Filter(read.data(), static_cast<unsigned int>(read.size()), out.data(), consumed,
                                     written);
        EXPECT_LE(written, out.size());
        result.mail.append(out.data(), written);
        if (result.ended)
            result.after = data.substr(start + consumed);
        else
            EXPECT_EQ(consumed, read.size());
        start = end;
    }
    return result;
}

class DataEnd : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataEnd, IsFoundWhereverTheReadsAreCut)
{
    const DataCase& c = GetParam();
    const auto check = [&c](const Filtered& got) {
        EXPECT_EQ(got.mail, c.mail);
        EXPECT_EQ(got.ended, c.ended);
        EXPECT_EQ(got.after, c.after);
    };
    {
        SCOPED_TRACE("one read");
        check(FilterInReads(c.data, {}));
    }
    for (size_t cut = 0; cut <= c.data.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        check(FilterInReads(c.data, {cut}));
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.data.size(); ++cut)
        everyByte.push_back(cut);
    SCOPED_TRACE("byte by byte");
    check(FilterInReads(c.data, everyByte));
}

const DataCase kDataCases[] = {
    {"PlainMail", "Subject: x\r\n\r\nbody\r\n.\r\n", "Subject: x\r\n\r\nbody\r\n", true, ""},
    {"CommandsAfterTheEnd", "a\r\n.\r\nQUIT\r\n", "a\r\n", true, "QUIT\r\n"},
    {"EmptyMail", ".\r\nNOOP\r\n", "", true, "NOOP\r\n"},
    {"NoEndYet", "a\r\nb\r\n", "a\r\nb\r\n", false, ""},
    {"DotStuffedLines", "..x\r\n..\r\n.y\r\n.\r\n", ".x\r\n.\r\ny\r\n", true, ""},
    {"DotLineAfterBareLineFeedIsNoEnd", "a\n.\r\nMAIL FROM:<x@y>\r\n", "a\n\r\nMAIL FROM:<x@y>\r\n", false, ""},
    {"DotWithBareLineFeedIsNoEnd", "a\r\n.\nRCPT TO:<x@y>\r\n", "a\r\n\nRCPT TO:<x@y>\r\n", false, ""},
    {"DotCarriageReturnAndMore", "a\r\n.\rb\r\n.\r\n", "a\r\n\rb\r\n", true, ""},
    {"DotCarriageReturnTwice", "a\r\n.\r\r\n.\r\n", "a\r\n\r\r\n", true, ""},
    {"SmuggledEndAfterBareLineFeedThenTheRealOne", "a\n.\n\r\n.\r\nQUIT\r\n", "a\n\n\r\n", true, "QUIT\r\n"},
    // A "." line bounded by a bare CR loses its dot, as one after a bare LF:
    // the next server may read either as the end of data.
    {"DotBetweenBareCarriageReturnAndCrLf", "a\r.\r\n.\r\n", "a\r\r\n", true, ""},
    {"SmuggledEndBetweenBareCarriageReturns",
     "before\r.\rMAIL FROM:<evil@example.com>\r\nRCPT TO:<victim@example.com>\r\nDATA\r\n...\r\nafter\r\n.\r\n",
     "before\r\rMAIL FROM:<evil@example.com>\r\nRCPT TO:<victim@example.com>\r\nDATA\r\n..\r\nafter\r\n", true, ""},
    {"DotBetweenBareCarriageReturnAndBareLineFeed", "a\r.\n.b\r\n.\r\n", "a\r\nb\r\n", true, ""},
    {"DotAfterStuffedCarriageReturnLine", "a\r\n.\r.\r\n.\r\n", "a\r\n\r\r\n", true, ""},
    {"DotLinesInARowOfBareCarriageReturns", "\r.\r.\r.\r\n.\r\n", "\r\r\r\r\n", true, ""},
    // Dots after a bare CR that end no line stay: no server reads them as an end.
    {"DotAfterBareCarriageReturnInALine", "a\r.b\r\n.\r\n", "a\r.b\r\n", true, ""},
    {"TwoDotsAfterBareCarriageReturn", "a\r..\r\n.\r\n", "a\r..\r\n", true, ""},
    {"DotInsideALine", "a.b\r\n.\r\n", "a.b\r\n", true, ""},
};

INSTANTIATE_TEST_SUITE_P(TcpdSmtpDataFilter, DataEnd, ::testing::ValuesIn(kDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpdSmtpDataFilter, ResetStartsANewMailAtALineStart)
{
    TcpdSmtpDataFilter filter;
    char out[8];
    unsigned int consumed = 0;
    unsigned int written = 0;
    EXPECT_FALSE(filter.Filter("abc", 3, out, consumed, written));
    filter.Reset();
    EXPECT_TRUE(filter.Filter(".\r\n", 3, out, consumed, written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(consumed, 3u);
}

}  // namespace
