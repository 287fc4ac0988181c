// The anti-spam client's connection half against a python3 anti-spam daemon:
// it offers "KIVASPAM" version 1, tells the core when it is connected, and
// until its messages exist refuses whatever it is sent, which ends the
// connection and resets the core's flag; the next connection comes back.
#include <gtest/gtest.h>

#include "TcpdTestReceiver.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestLogger.h"
#include "tcpd/frontends/TcpdSpamHandler.h"

namespace {

const char* const kPipe = "kiv-spam-handler-test";
// Generous: a connection comes up in well under a second.
constexpr int kConnectWaitMs = 30000;

TEST(TcpdSpamHandler, EveryMessageIsRefusedAndTheConnectionComesBack)
{
    kivtest::InstallationFolder folder;
    // The daemon would accept up to 4: the client still agrees on its 1.
    kivtest::CheckerPeer peer(kPipe, "KIVASPAM", 4);
    ASSERT_TRUE(peer.ready);
    kivtest::RecordingReceiver receiver;
    kivtest::TestLogger logger;
    TcpdSpamHandler handler(&receiver);
    ASSERT_EQ(handler.Initialize(&logger), 0);
    EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
    kivtest::ClientChannel channel(handler, kPipe);
    ASSERT_EQ(channel.Start(), 0);

    struct Case {
        const char* what;
        const char* bytes;
    };
    const Case cases[] = {
        // A scan response: id 5, result 0, score 10, no phishing.
        {"103", "67000500000000000000" "0a00"},
        {"a handshake keyword", "3200"},
    };
    unsigned int calls = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_EQ(peer.Run("accept"), "HELLO 1");
        EXPECT_EQ(peer.program.ReadLine(), "AGREED 1");
        ASSERT_EQ(handler.WaitForConnection(kConnectWaitMs), 0);
        ASSERT_TRUE(receiver.calls.WaitFor(++calls));
        EXPECT_EQ(receiver.calls.Texts().back(), "spam connected");

        logger.Clear();
        EXPECT_EQ(peer.Run(std::string("send-raw ") + item.bytes), "SENT");
        EXPECT_EQ(peer.Run("eof"), "EOF");
        ASSERT_TRUE(receiver.calls.WaitFor(++calls));
        EXPECT_EQ(receiver.calls.Texts().back(), "spam down");
        EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
        bool refused = false;
        for (const kivtest::LogRecord& record : logger.Records())
            refused |= record.level == KIV_LOG_LEVEL_ERROR && record.plainText.find("e0010122") != std::string::npos;
        EXPECT_TRUE(refused);
    }
    channel.Stop();
}

}  // namespace
