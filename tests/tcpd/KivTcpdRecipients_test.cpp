// Excluded recipients and the bounce line: which envelope lines keep a dropped
// or bounced mail (whole addresses only, the domain in any case, an empty
// address never), and the exact line that sends a mail to a bounce address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcpd/KivTcpdRecipients.h"

namespace {

void Fill(KivTcpdTextList& list, const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        KivBasStringBase<char> item;
        EXPECT_EQ(item.Assign(text.data(), static_cast<unsigned int>(text.size())), 0);
        EXPECT_EQ(list.PushBack(item), 0);
    }
}

std::vector<std::string> Texts(const KivTcpdTextList& list)
{
    std::vector<std::string> texts;
    for (unsigned int i = 0; i < list.GetSize(); ++i)
        texts.emplace_back(list[i].GetValue(), list[i].GetSizeInElements());
    return texts;
}

TEST(KivTcpdRecipients, OnlyAWholeExcludedAddressKeepsTheMail)
{
    KivTcpdTextList excluded;
    Fill(excluded, {"Boss@Example.org", "postmaster", "", "a@b@Host.NET"});
    struct Case {
        const char* address;
        bool kept;
    };
    const Case cases[] = {
        {"Boss@Example.org", true},
        {"Boss@EXAMPLE.ORG", true},   // the domain in any case
        {"boss@example.org", false},  // the local part as written
        {"oss@Example.org", false},   // a part of an entry
        {"Boss@Example.org.evil", false},
        {"Boss@Example", false},
        {"Boss", false},
        {"postmaster", true},         // an entry without a domain, whole
        {"Postmaster", false},
        {"a@b@host.net", true},       // the domain follows the last '@'
        {"A@b@host.net", false},
        {"", false},                  // an empty address, despite the empty entry
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.address);
        EXPECT_EQ(KivTcpdIsExcludedAddress(item.address, static_cast<unsigned int>(std::string(item.address).size()),
                                           excluded),
                  item.kept);
    }
    EXPECT_FALSE(KivTcpdIsExcludedAddress("Boss@Example.org", 16, KivTcpdTextList()));
}

TEST(KivTcpdRecipients, TheAddressOfALineLiesBetweenItsBrackets)
{
    struct Case {
        const char* line;
        const char* address;
    };
    const Case cases[] = {
        {"RCPT TO: <a@b.c>\r\n", "a@b.c"},
        {"RCPT TO:<a@b.c> NOTIFY=NEVER\r\n", "a@b.c"},
        {"RCPT TO: <<a@b.c>>\r\n", "<a@b.c>"},
        {"RCPT TO: <>\r\n", ""},
        {"a@b.c", "a@b.c"},
        {"RCPT TO: <a@b.c\r\n", "a@b.c\r\n"},
        {"> a <", ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line);
        KivBasStringBase<char> line;
        ASSERT_EQ(line.Assign(item.line), 0);
        KivBasStringBase<char> address;
        ASSERT_EQ(KivTcpdRecipientAddress(line, address), 0);
        EXPECT_STREQ(address.GetValue(), item.address);
    }
}

TEST(KivTcpdRecipients, ExcludedLinesStayUnchangedAndTheBounceLineFollows)
{
    KivTcpdTextList excluded;
    Fill(excluded, {"keep@example.org"});
    KivTcpdTextList recipients;
    Fill(recipients, {"RCPT TO: <one@example.org>\r\n", "RCPT TO: <keep@EXAMPLE.org>\r\n",
                        "RCPT TO: <>\r\n", "RCPT TO: <eep@example.org>\r\n"});
    ASSERT_EQ(KivTcpdKeepExcludedRecipients(recipients, excluded), 0);
    EXPECT_EQ(Texts(recipients), (std::vector<std::string>{"RCPT TO: <keep@EXAMPLE.org>\r\n"}));

    KivBasStringBase<char> bounce;
    ASSERT_EQ(bounce.Assign("virus@example.org"), 0);
    KivBasStringBase<char> line;
    ASSERT_EQ(KivTcpdAddBounceRecipient(recipients, bounce, line), 0);
    EXPECT_EQ(Texts(recipients), (std::vector<std::string>{"RCPT TO: <keep@EXAMPLE.org>\r\n",
                                                           "RCPT TO: <virus@example.org>\r\n"}));
    // No bounce address configured: the brackets stay empty.
    KivTcpdTextList none;
    ASSERT_EQ(KivTcpdAddBounceRecipient(none, KivBasStringBase<char>(), line), 0);
    EXPECT_EQ(Texts(none), (std::vector<std::string>{"RCPT TO: <>\r\n"}));
}

}  // namespace
