// The line servers' request parsing: keyword matching and argument splitting
// of both parsers as one table, the parser's states, the address check of the
// SMTP envelope lines, and the reply table's rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"
#include "tcpd/frontends/TcpdResult.h"

namespace {

// Runs rows of request text through the line parsers and compares the status, type and arguments
// that come back, then does the same for envelope lines and the reply they earn. A row names its
// parser, its exact bytes and the expected outcome, and the parameterized body builds fresh
// parsers for it, so rows share no state and their order doesn't matter. Plain tests cover what a
// row can't express: the order of calls on one parser, and walks over the keyword and reply tables
// by index.
struct ParseCase {
    const char* name;
    // True picks KivRequestParser, false SmtpRequestParser; the two treat single quotes
    // differently.
    bool scanPort;
    std::string request;
    // What SetRequest must return. The type and arguments that follow are compared only when this
    // is KIV_OK.
    int result;
    int type;
    std::vector<std::string> arguments;
};

std::string Describe(const ParseCase& c) { return c.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// otherwise a failing row is printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// A literal with its NULs.
template <size_t N>
std::string Literal(const char (&text)[N])
{
    // N counts the literal's closing NUL, so it is dropped: "HE\0LO x\r\n" has N = 10 and gives 9
    // bytes. Building from the pointer alone would stop after "HE".
    return std::string(text, N - 1);
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesTypeAndArguments)
{
    const ParseCase& c = GetParam();
    KivRequestParser scanPort;
    SmtpRequestParser smtp;
    // The cast gives both arms the base type as an lvalue. The two parser classes have no common
    // type otherwise, and the reference binds to the chosen object without a copy.
    TcpdRequestParser& parser = c.scanPort ? static_cast<TcpdRequestParser&>(scanPort) : smtp;
    ASSERT_EQ(parser.SetRequest(c.request.data(), static_cast<unsigned int>(c.request.size())), c.result);
    // A refused request leaves the parser without a type to ask for, so the test ends here.
    if (c.result != KIV_OK) {
        int type = 0;
        EXPECT_EQ(parser.GetRequestType(type), KIV_E_TCPD_WRONG_STATE);
        return;
    }
    // Types count up from 0, so a value left untouched can't pass for a match.
    int type = -1;
    ASSERT_EQ(parser.GetRequestType(type), KIV_OK);
    EXPECT_EQ(type, c.type);
    std::vector<std::string> arguments;
    const int count = parser.GetArgumentCount();
    // Rules out a negative status before the count serves as the loop bound and as an unsigned
    // index.
    ASSERT_GE(count, 0);
    for (int i = 0; i < count; ++i) {
        KivBasStringBase<char> argument;
        ASSERT_EQ(parser.GetArgument(argument, static_cast<unsigned int>(i)), KIV_OK);
        arguments.emplace_back(argument.GetValue(), argument.GetSizeInElements());
    }
    EXPECT_EQ(arguments, c.arguments);
    KivBasStringBase<char> past;
    // The index one past the last argument is a failure, not a wrong state. For a row without
    // arguments this asks for index 0.
    EXPECT_EQ(parser.GetArgument(past, static_cast<unsigned int>(count)), KIV_E_TCPD_FAILURE);
}

// Several rows pin which keyword wins and where words end. "spamver" counts only with its line end
// directly behind it, so "spamverx" falls back to "spam" and leaves "verx" as an argument. A
// closing quote ends its argument, so "a"b gives a and b. An escaped quote inside quotes keeps its
// backslash in the result, while outside quotes it fails the request. A word is stored once
// something ends it: "HELO a b" without a line end yields just "a".
const ParseCase kParseCases[] = {
    {"QuitInAnyCase", true, "QuIt\r\n", KIV_OK, TCPD_REQUEST_QUIT, {}},
    {"QuitWithTextAfterItsLineEnd", true, "quit\r\nmore\r\n", KIV_OK, TCPD_REQUEST_QUIT, {"more"}},
    {"QuitWithABlankBeforeTheLineEnd", true, "quit \r\n", KIV_E_TCPD_NO_KEYWORD, TCPD_REQUEST_NONE, {}},
    {"SpamWithAnArgument", true, "spam x\r\n", KIV_OK, TCPD_REQUEST_SPAM, {"x"}},
    {"SpamverExactly", true, "spamver\r\n", KIV_OK, TCPD_REQUEST_SPAMVER, {}},
    {"SpamverWithALetterMore", true, "spamverx\r\n", KIV_OK, TCPD_REQUEST_SPAM, {"verx"}},
    {"LearnspamBeforeSpam", true, "learnspam a\r\n", KIV_OK, TCPD_REQUEST_LEARNSPAM, {"a"}},
    {"LearnhamBeforeHam", true, "LEARNHAM\r\n", KIV_OK, TCPD_REQUEST_LEARNHAM, {}},
    {"MailboxIsMailWithBox", true, "mailbox\r\n", KIV_OK, TCPD_REQUEST_MAIL, {"box"}},
    {"LowerCaseMailFromOnTheScanPort", true, "mail from:<a@b>\r\n", KIV_OK, TCPD_REQUEST_MAIL_FROM, {"<a@b>"}},
    {"ScanOnePath", true, "scan /tmp/a\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"/tmp/a"}},
    {"CapitalScan", true, "SCAN /a /b\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"/a", "/b"}},
    {"DoubleQuotedPathWithABlank", true, "scan \"/tmp/a b\"\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"/tmp/a b"}},
    {"SingleQuotesGroupOnTheScanPort", true, "scan '/tmp/a b'\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"/tmp/a b"}},
    {"SingleQuotesAreWordCharactersOnSmtp", false, "HELO 'a b'\r\n", KIV_OK, TCPD_REQUEST_HELO, {"'a", "b'"}},
    {"UnclosedDoubleQuote", true, "scan \"/tmp/a\r\n", KIV_E_TCPD_FAILURE, TCPD_REQUEST_SCAN, {}},
    {"QuoteInsideAWord", true, "scan ab\"c\"\r\n", KIV_E_TCPD_FAILURE, TCPD_REQUEST_SCAN, {}},
    {"SingleQuoteInsideAWordOnTheScanPort", true, "scan ab'c\r\n", KIV_E_TCPD_FAILURE, TCPD_REQUEST_SCAN, {}},
    {"EscapedQuoteStaysInQuotes", true, "scan \"a\\\"b\"\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"a\\\"b"}},
    {"BackslashQuoteInAWordFails", true, "scan a\\\"b\r\n", KIV_E_TCPD_FAILURE, TCPD_REQUEST_SCAN, {}},
    {"EscapedOpeningQuoteStartsAWord", true, "scan \\\"a\r\n", KIV_E_TCPD_FAILURE, TCPD_REQUEST_SCAN, {}},
    {"TwoQuotesGiveAnEmptyArgument", true, "scan \"\"\r\n", KIV_OK, TCPD_REQUEST_SCAN, {""}},
    {"WordGluedToAClosingQuote", true, "scan \"a\"b\r\n", KIV_OK, TCPD_REQUEST_SCAN, {"a", "b"}},
    {"HeloWithoutArgument", false, "HELO\r\n", KIV_OK, TCPD_REQUEST_HELO, {}},
    {"HeloAmongBlanks", false, "HELO    example.org   \r\n", KIV_OK, TCPD_REQUEST_HELO, {"example.org"}},
    {"HeloGluedToMoreLetters", false, "HELOX\r\n", KIV_OK, TCPD_REQUEST_HELO, {"X"}},
    {"AnOpenWordAtTheEndIsNotStored", false, "HELO a b", KIV_OK, TCPD_REQUEST_HELO, {"a"}},
    {"HighBytesAreWordCharacters", false, "EHLO \xc3\xa4x\r\n", KIV_OK, TCPD_REQUEST_EHLO, {"\xc3\xa4x"}},
    {"TabsAndControlsSeparate", false, "HELO\ta\x01" "b\r\n", KIV_OK, TCPD_REQUEST_HELO, {"a", "b"}},
    {"DataNeedsItsLineEnd", false, "DATA \r\n", KIV_E_TCPD_NO_KEYWORD, TCPD_REQUEST_NONE, {}},
    {"ResetBeforeRset", false, "reset\r\n", KIV_OK, TCPD_REQUEST_RESET, {}},
    {"NothingMatches", false, "VRFY x\r\n", KIV_E_TCPD_NO_KEYWORD, TCPD_REQUEST_NONE, {}},
    {"NulInsideTheKeyword", false, Literal("HE\0LO x\r\n"), KIV_E_TCPD_NO_KEYWORD, TCPD_REQUEST_NONE, {}},
    {"ShorterThanAnyKeyword", false, "ha", KIV_E_TCPD_NO_KEYWORD, TCPD_REQUEST_NONE, {}},
};

// The row name becomes the last part of the test name, so it must be unique in the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(TcpdRequestParser, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return Describe(info.param); });

TEST(TcpdRequestParser, ParsesOnceAndAnswersNothingBeforeASuccessfulParse)
{
    SmtpRequestParser parser;
    int type = 0;
    KivBasStringBase<char> argument;
    EXPECT_EQ(parser.GetRequestType(type), KIV_E_TCPD_WRONG_STATE);
    EXPECT_EQ(parser.GetArgumentCount(), KIV_E_TCPD_WRONG_STATE);
    EXPECT_EQ(parser.GetArgument(argument, 0), KIV_E_TCPD_WRONG_STATE);
    const char* request = "NOOP\r\n";
    ASSERT_EQ(parser.SetRequest(request, 6), KIV_OK);
    // A parser takes one request; even the same bytes are refused afterwards, and the checks below
    // show that the first result survives the refusal.
    EXPECT_EQ(parser.SetRequest(request, 6), KIV_E_TCPD_WRONG_STATE);
    ASSERT_EQ(parser.GetRequestType(type), KIV_OK);
    EXPECT_EQ(type, TCPD_REQUEST_NOOP);
}

TEST(TcpdRequestParser, EveryKeywordIsFoundAsItsOwnType)
{
    // Relies on the types being numbered from 0 without gaps, with TCPD_REQUEST_NONE as the end
    // mark. A keyword that begins with a shorter one, as "spamver" does with "spam", must still
    // come back as its own type.
    for (int type = 0; type < TCPD_REQUEST_NONE; ++type) {
        const TcpdKeyword& keyword = TcpdGetKeyword(type);
        SCOPED_TRACE(keyword.text);
        EXPECT_EQ(keyword.length, std::strlen(keyword.text));
        // Words without their own line end get one, so the request is whole.
        std::string request = keyword.text;
        // back() needs a non-empty string, so a keyword's text may not be empty.
        if (request.back() != '\n')
            request += "\r\n";
        // Built anew in the loop because SetRequest succeeds once per parser.
        KivRequestParser parser;
        ASSERT_EQ(parser.SetRequest(request.data(), static_cast<unsigned int>(request.size())), KIV_OK);
        int found = -1;
        ASSERT_EQ(parser.GetRequestType(found), KIV_OK);
        EXPECT_EQ(found, type);
    }
}

struct AddressCase {
    const char* name;
    std::string line;
    // Lets "<>" pass when the line end follows directly; with a parameter behind it, the line is
    // still a bad address.
    bool nullPathAllowed;
    int reply;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class AddressLine : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressLine, GivesItsReply)
{
    const AddressCase& c = GetParam();
    EXPECT_EQ(TcpdCheckAddressLine(c.line.data(), static_cast<unsigned int>(c.line.size()), c.nullPathAllowed),
              c.reply);
}

// The rows keep two refusals apart. Garbage means the closing bracket isn't followed by exactly CR
// LF, as with " SIZE=10", a bare line feed or "x\n". A bad address means missing or empty
// brackets, an @ touching a bracket, or a stray CR, LF or NUL, the NUL even behind the bracket.
// LineFeedInside packs two envelope lines into one whose last bracket is properly followed by CR
// LF, so the inner line feed is what gets it refused.
const AddressCase kAddressCases[] = {
    {"LocalPartAtDomain", "MAIL FROM:<user@example.org>\r\n", false, TCPD_REPLY_OK},
    {"BlankBeforeTheBracket", "MAIL FROM: <user@example.org>\r\n", false, TCPD_REPLY_OK},
    {"EmptyBrackets", "RCPT TO:<>\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"NullSenderWhereAllowed", "MAIL FROM:<>\r\n", true, TCPD_REPLY_OK},
    {"NullSenderWithAParameter", "MAIL FROM:<> SIZE=10\r\n", true, TCPD_REPLY_BAD_ADDRESS},
    {"AtAfterTheOpeningBracket", "MAIL FROM:<@example.org>\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"AtBeforeTheClosingBracket", "MAIL FROM:<user@>\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"NoBrackets", "MAIL FROM:user@example.org\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"NoClosingBracket", "MAIL FROM:<user@example.org\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"ParameterAfterTheAddress", "MAIL FROM:<user@example.org> SIZE=10\r\n", false, TCPD_REPLY_GARBAGE},
    {"BareLineFeedEnd", "MAIL FROM:<user@example.org>\n", false, TCPD_REPLY_GARBAGE},
    {"OtherTwoBytesAfterTheBracket", "MAIL FROM:<user@example.org>x\n", false, TCPD_REPLY_GARBAGE},
    {"BareLocalPart", "RCPT TO:<postmaster>\r\n", false, TCPD_REPLY_OK},
    {"ClosingBeforeOpening", "RCPT TO:>a<\r\n", false, TCPD_REPLY_GARBAGE},
    {"CarriageReturnInside", "MAIL FROM:<a\rb@example.org>\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"LineFeedInside", "RCPT TO:<a@example.org>\nRCPT TO:<b@example.org>\r\n", false, TCPD_REPLY_BAD_ADDRESS},
    {"NulInside", Literal("MAIL FROM:<a\0b@example.org>\r\n"), false, TCPD_REPLY_BAD_ADDRESS},
    {"NulAfterTheAddress", Literal("MAIL FROM:<a@example.org>\0\r\n"), false, TCPD_REPLY_BAD_ADDRESS},
};

INSTANTIATE_TEST_SUITE_P(TcpdCheckAddressLine, AddressLine, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpdReplies, EveryRowIsOneLineOfItsLengthAndAStrayIdGetsTheLocalError)
{
    for (int id = 0; id < TCPD_REPLY_COUNT; ++id) {
        const TcpdReply& reply = TcpdGetReply(id);
        const std::string text = reply.text;
        SCOPED_TRACE(text);
        // The length counts the CR LF but not the closing NUL.
        EXPECT_EQ(reply.length, text.size());
        // Three digits, a blank and CR LF make 6. Stopping here keeps text[3] in range and size()
        // - 2 from wrapping.
        ASSERT_GE(text.size(), 6u);
        // find gives the first CR LF, so equality proves both that the text ends with it and that
        // no earlier one splits the reply.
        EXPECT_EQ(text.find("\r\n"), text.size() - 2);
        // In SMTP a hyphen in place of this blank would announce a further reply line.
        EXPECT_TRUE(text[0] >= '2' && text[0] <= '5' && text[3] == ' ');
    }
    // Stray ids are tried on both sides of the table: one past the end, and below zero.
    EXPECT_STREQ(TcpdGetReply(TCPD_REPLY_COUNT).text, "451 requested action aborted: local error in processing\r\n");
    EXPECT_STREQ(TcpdGetReply(-1).text, TcpdGetReply(TCPD_REPLY_LOCAL_ERROR).text);
}

}  // namespace
