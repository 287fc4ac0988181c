// The asynchronous client transport against the python3 server on a real
// pipe: every kind of answer to the Hello, the version fallback, the paced
// reconnection after refused handshakes and lost connections, and sending a
// result and shutting down in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "KivTestRequestPeer.h"
#include "KivTestRequestProtocol.h"
#include "component/KivBasProtocolPersistentHandlerBase.h"
#include "support/KivTestClientChannel.h"

namespace {

using kivtest::CodeText;
using kivtest::Events;
using kivtest::RequestPeer;
using kivtest::RequestProtocol;

// Records the events of its transports; a connected one reads, so that it
// sees the server close, and waits for its wake-up. When woken it sends the result it was given, and
// once that is written it asks for the shutdown.
class RecordingOwner : public KivBasProtocolPersistentHandlerBase<RequestProtocol> {
public:
    explicit RecordingOwner(unsigned short version) { SetProtocolVersion(version); }

    int OnProtocolMessage(Transport&, Loader&) override { return KIV_E_UNKNOWN_KEYWORD; }
    int OnProtocolMessageSend(Transport& transport) override
    {
        events.Add("sent");
        transport.RequestShutdown();
        return KIV_OK;
    }
    int OnWokenUp(Transport& transport) override
    {
        events.Add("woken");
        return transport.SendResult(resultToSend);
    }
    int OnProtocolInitialized(Transport& transport) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_transport = &transport;
        }
        events.Add("initialized");
        const int result = transport.StartReceiving();
        return KIV_FAILED(result) ? result : transport.Suspend();
    }
    void BeforeHandlerDestruction(Transport&, int code) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_transport = nullptr;
        }
        events.Add("closed " + CodeText(code));
    }
    // From the test thread, while connected.
    void WakeUp()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ASSERT_NE(m_transport, nullptr);
        m_transport->WakeUp();
    }

    Events events;
    int resultToSend = KIV_OK;

private:
    std::mutex m_mutex;
    Transport* m_transport = nullptr;
};

class ClientTransportTest : public ::testing::Test {
protected:
    kivtest::InstallationFolder folder;
};

TEST_F(ClientTransportTest, TheAnswerToTheHelloDecidesTheConnection)
{
    struct Case {
        const char* answer;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"0100", "initialized"},
        {"020000000000", "initialized"},
        {"020005000000", "initialized"},
        // A first answer that is neither Success nor Result.
        {"0300", "closed e001018e"},
        {"02008c0101e0", "closed e001018c"},
        {"0200580001e0", "closed e0010058"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.answer);
        RequestPeer peer;
        RecordingOwner owner(1);
        kivtest::ClientChannel channel(owner, kivtest::kRequestPipe);
        ASSERT_EQ(channel.Start(), 0);
        peer.Command("accept");
        peer.Command(std::string("answer ") + item.answer);
        EXPECT_EQ(peer.Line(), "HELLO KIVRRTEST 1");
        ASSERT_TRUE(owner.events.WaitFor(1));
        EXPECT_EQ(owner.events.Texts().front(), item.outcome);
        channel.Stop();
    }
}

TEST_F(ClientTransportTest, ARefusedVersionIsOfferedOneLowerUntilOne)
{
    RequestPeer peer;
    RecordingOwner owner(3);
    kivtest::ClientChannel channel(owner, kivtest::kRequestPipe);
    ASSERT_EQ(channel.Start(), 0);
    peer.Command("accept");
    for (int version = 3; version >= 1; --version) {
        peer.Command("answer 02008d0101e0");
        EXPECT_EQ(peer.Line(), "HELLO KIVRRTEST " + std::to_string(version));
    }
    ASSERT_TRUE(owner.events.WaitFor(1));
    EXPECT_EQ(owner.events.Texts(), std::vector<std::string>{"closed e001018d"});
    channel.Stop();
}

TEST_F(ClientTransportTest, AConnectionThatEndsInItsHandshakeReachesTheOwnerAndIsReplaced)
{
    RequestPeer peer;
    RecordingOwner owner(1);
    kivtest::ClientChannel channel(owner, kivtest::kRequestPipe);
    ASSERT_EQ(channel.Start(), 0);
    peer.Command("accept");
    EXPECT_EQ(peer.Run("answer", "HELLO").back(), "HELLO KIVRRTEST 1");
    peer.Command("close");
    EXPECT_EQ(peer.Line(), "CLOSED");
    ASSERT_TRUE(owner.events.WaitFor(1));
    EXPECT_EQ(owner.events.Texts().front(), "closed " + CodeText(KIV_E_CONNECTION_CLOSED));
    // The next transport connects after its pause and handshakes as usual.
    peer.AcceptAndAgree();
    ASSERT_TRUE(owner.events.WaitFor(2));
    EXPECT_EQ(owner.events.Texts().back(), "initialized");
    EXPECT_EQ(channel.Transports(), 2u);
    channel.Stop();
}

// Against a server that refuses every client the attempts slow down, doubling
// from the first pause; a finished handshake starts the doubling afresh. Only
// lower bounds (halved, for the peer's own delay in seeing a close) and one
// generous upper bound are checked: the pause after the reset is the first,
// where without it it would be the cap.
TEST_F(ClientTransportTest, AttemptsArePacedAndAFinishedHandshakeResetsThePace)
{
    using BackOff = KivBasCommReplacementBackOff;
    RequestPeer peer;
    RecordingOwner owner(1);
    kivtest::ClientChannel channel(owner, kivtest::kRequestPipe);
    ASSERT_EQ(channel.Start(), 0);
    const auto pauses = [&peer](const std::string& command) {
        std::vector<int> values;
        std::istringstream line(peer.Run(command, "PAUSES").back().substr(6));
        int value = 0;
        while (line >> value)
            values.push_back(value);
        return values;
    };
    const std::vector<int> refused = pauses("refuse 6 e001018c");
    ASSERT_EQ(refused.size(), 5u);
    int expected = BackOff::FIRST_PAUSE_MS;
    for (int pause : refused) {
        EXPECT_GE(pause, expected / 2);
        expected = std::min(expected * 2, BackOff::MAX_PAUSE_MS);
    }
    peer.AcceptAndAgree();
    peer.Command("close");
    EXPECT_EQ(peer.Line(), "CLOSED");
    const std::vector<int> afterReset = pauses("refuse 2 e001018c");
    ASSERT_EQ(afterReset.size(), 2u);
    EXPECT_GE(afterReset[0], BackOff::FIRST_PAUSE_MS / 2);
    EXPECT_LT(afterReset[0], BackOff::MAX_PAUSE_MS / 2);
    EXPECT_GE(afterReset[1], BackOff::FIRST_PAUSE_MS);
    channel.Stop();
}

TEST_F(ClientTransportTest, AWokenClientSendsItsResultAndShutsDownInOrder)
{
    struct Case {
        int code;
        const char* bytes;
    };
    for (const Case& item : std::vector<Case>{{KIV_OK, "0100"}, {KIV_E_ACCESS_DENIED, "0200580001e0"}}) {
        SCOPED_TRACE(item.bytes);
        RequestPeer peer;
        RecordingOwner owner(1);
        owner.resultToSend = item.code;
        kivtest::ClientChannel channel(owner, kivtest::kRequestPipe);
        ASSERT_EQ(channel.Start(), 0);
        peer.AcceptAndAgree();
        ASSERT_TRUE(owner.events.WaitFor(1));
        owner.WakeUp();
        peer.Command("eof");
        EXPECT_EQ(peer.Line(), std::string("EOF ") + item.bytes);
        ASSERT_TRUE(owner.events.WaitFor(4));
        EXPECT_EQ(owner.events.Texts(), (std::vector<std::string>{"initialized", "woken", "sent", "closed 00000000"}));
        channel.Stop();
    }
}

}  // namespace
