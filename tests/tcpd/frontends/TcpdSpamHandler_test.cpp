// The anti-spam client against a python3 anti-spam daemon: it offers
// "KIVASPAM" version 1, sends the mail's descriptor (not its bytes) and the
// rule-version request as the daemon expects them, turns each answer into the
// right call on the core (a failed scan never as a score), an answer ending
// its request, traced below ERROR, and refuses what a client never receives,
// which ends the connection and resets the core's flag; the next connection
// comes back.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sys/stat.h>

#include "TcpdTestReceiver.h"
#include "server/KivBasPipeTestSupport.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestLogger.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"
#include "tcpd/frontends/KivTcpdSpamRequest.h"
#include "tcpd/frontends/TcpdSpamHandler.h"

namespace {

const char* const kPipe = "kiv-spam-handler-test";
// Generous: a connection comes up in well under a second.
constexpr int kConnectWaitMs = 30000;

using SpamHandler = TcpdSpamHandler;

int SendScanStream(SpamHandler& handler, unsigned int id, const std::string& path)
{
    KivTcpdSpamRequest* request = new KivTcpdSpamRequest;
    SpamHandler::MessagePointer message;
    if (message.Attach(request) != 0)
        return -1;
    const int result = request->OpenMail(id, path.c_str());
    return result != 0 ? result : handler.SendRequest(message, id);
}

int SendRuleVersion(SpamHandler& handler, unsigned int id)
{
    KivAntiSpamGetRuleVersionRequest* request = new KivAntiSpamGetRuleVersionRequest;
    SpamHandler::MessagePointer message;
    if (message.Attach(request) != 0)
        return -1;
    request->SetRequestId(id);
    return handler.SendRequest(message, id);
}

bool LoggedRefusal(const kivtest::TestLogger& logger)
{
    for (const kivtest::LogRecord& record : logger.Records())
        if (record.level == KIV_LOG_LEVEL_ERROR && record.plainText.find("e0010122") != std::string::npos)
            return true;
    return false;
}

class TcpdSpamHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.ready);
        ASSERT_EQ(handler.Initialize(&logger), 0);
        ASSERT_EQ(channel.Start(), 0);
    }
    void TearDown() override { channel.Stop(); }

    // The daemon would accept up to 4: the client still agrees on its 1.
    void Connect(unsigned int calls)
    {
        EXPECT_EQ(peer.Run("accept"), "HELLO 1");
        EXPECT_EQ(peer.program.ReadLine(), "AGREED 1");
        ASSERT_EQ(handler.WaitForConnection(kConnectWaitMs), 0);
        ASSERT_TRUE(receiver.calls.WaitFor(calls));
        EXPECT_EQ(receiver.calls.Texts().back(), "spam connected");
    }

    kivtest::InstallationFolder folder;
    kivtest::CheckerPeer peer{kPipe, "KIVASPAM", 4};
    kivtest::RecordingReceiver receiver;
    kivtest::TestLogger logger;
    SpamHandler handler{&receiver};
    kivtest::ClientChannel channel{handler, kPipe};
};

TEST_F(TcpdSpamHandlerTest, RequestsTravelAndAnswersReachTheCore)
{
    kivtest::TempFolder mails;
    ASSERT_TRUE(mails.Ok());
    const std::string path = mails / "mail";
    std::ofstream(path) << "Subject: x\r\n\r\nhi\r\n";
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);

    EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
    Connect(1);
    ASSERT_EQ(SendScanStream(handler, 11, path), 0);
    ASSERT_EQ(SendScanStream(handler, 12, path), 0);
    ASSERT_EQ(SendScanStream(handler, 13, path), 0);
    ASSERT_EQ(SendRuleVersion(handler, 14), 0);
    ASSERT_EQ(SendRuleVersion(handler, 15), 0);
    // The daemon reads the very mail file through the descriptor.
    const std::string got = "GOT " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
                            kivtest::Hex(std::string("Subject: x\r\n\r\nhi\r\n"));
    EXPECT_EQ(peer.Run("expect-scan-stream 11"), got);
    EXPECT_EQ(peer.Run("expect-scan-stream 12"), got);
    EXPECT_EQ(peer.Run("expect-scan-stream 13"), got);
    EXPECT_EQ(peer.Run("expect-rule-version 14"), "GOT");
    EXPECT_EQ(peer.Run("expect-rule-version 15"), "GOT");

    for (const char* answer : {"send-103 11 0 10 1", "send-103 12 e0010001 0 0", "send-103 99 0 3 0",
                               "send-109 14 e0010054 133480000000000000 rules 2.1"})
        EXPECT_EQ(peer.Run(answer), "SENT") << answer;
    // A scan-buffer request is nothing a client receives: the connection ends.
    EXPECT_EQ(peer.Run("send-raw 650001000000" "0000000000000000"), "SENT");
    EXPECT_EQ(peer.Run("eof"), "EOF");
    // 11, 12 and 14 were answered: only 13 and 15 fail, and the core hears
    // of each failed request.
    ASSERT_TRUE(receiver.calls.WaitFor(10));
    EXPECT_EQ(receiver.calls.Texts(),
              (std::vector<std::string>{"spam connected", "spam result 11 10 1", "spam failure 12 e0010001",
                                        "spam result 99 3 0", "spam version 14 rules 2.1 133480000000000000",
                                        "spam down", "spam down", "spam failed 13", "spam down", "spam failed 15"}));
    EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
    EXPECT_TRUE(LoggedRefusal(logger));
    // The answers are traced below ERROR, as the scan channel's are: only
    // the refusal alerts.
    for (const kivtest::LogRecord& record : logger.Records()) {
        if (record.level >= KIV_LOG_LEVEL_ERROR) {
            EXPECT_NE(record.plainText.find("e0010122"), std::string::npos) << record.plainText;
        }
    }
}

// A frame that announces more than the daemon sends before it goes: the
// connection ends, and the mail that waited hears of it instead of waiting.
TEST_F(TcpdSpamHandlerTest, AFrameCutShortEndsTheConnectionAndFailsTheWaitingMail)
{
    kivtest::TempFolder mails;
    ASSERT_TRUE(mails.Ok());
    const std::string path = mails / "mail";
    std::ofstream(path) << "Subject: x\r\n\r\nhi\r\n";
    Connect(1);
    ASSERT_EQ(SendScanStream(handler, 21, path), 0);
    EXPECT_EQ(peer.Run("expect-scan-stream 21").rfind("GOT ", 0), 0u);
    // A data frame of 12 bytes (a 103's size) of which only the first 3 come.
    EXPECT_EQ(peer.Run("send-bytes 00000c00000000000000" "670015"), "SENT");
    EXPECT_EQ(peer.Run("close"), "CLOSED");
    ASSERT_TRUE(receiver.calls.WaitForText("spam failed 21"));
    const std::vector<std::string> calls = receiver.calls.Texts();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "spam down"), calls.end());
    for (const std::string& call : calls)
        EXPECT_EQ(call.rfind("spam result", 0), std::string::npos) << call;
    EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
}

TEST_F(TcpdSpamHandlerTest, AHandshakeKeywordEndsTheConnectionAndTheNextComesBack)
{
    Connect(1);
    EXPECT_EQ(peer.Run("send-raw 6300"), "SENT");
    EXPECT_EQ(peer.Run("eof"), "EOF");
    ASSERT_TRUE(receiver.calls.WaitFor(2));
    EXPECT_EQ(receiver.calls.Texts().back(), "spam down");
    EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
    EXPECT_TRUE(LoggedRefusal(logger));
    Connect(3);
}

}  // namespace
