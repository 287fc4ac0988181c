// The asynchronous handlers of the pipe protocols on real loops and sockets:
// a server handler against the python3 peer (every version, refused Hellos,
// hostile frames) and against the blocking client in another process, and a
// client handler that connects, handshakes, sleeps until woken and stops.
#include <gtest/gtest.h>

#include <sys/un.h>

#include <memory>

#include "KivBasPipeTestSupport.h"
#include "KivBasSrvConnectionTestSupport.h"
#include "support/KivTestLogger.h"

namespace {

using kivtest::BufferMessage;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::PeerProcess;
using kivtest::TestKeyword;
using P = kivtest::KivcomProtocol;

const std::string kPeer = KIV_PIPE_PROTOCOL_PY_PEER;
const char* const kPipe = "kiv-pipe-test";

// What the handlers of a test saw, from the loop thread.
struct Observed {
    // The code is stored before the signal is given, so a test that has waited for n closes finds
    // at least n codes. The lock is released first, so the woken thread does not run straight into
    // a held mutex.
    void Closed(int code)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            closeCodes.push_back(code);
        }
        closed.Notify();
    }
    void Answer(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            answers.push_back(text);
        }
        answered.Notify();
    }
    // Returns a copy made under the lock, because the loop thread may append while the test is
    // still comparing.
    std::vector<int> CloseCodes()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return closeCodes;
    }
    std::vector<std::string> Answers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return answers;
    }

    std::mutex mutex;
    std::vector<int> closeCodes;
    std::vector<std::string> answers;
    kivtest::Signal closed;
    kivtest::Signal answered;
    kivtest::Signal initialized;
};

// Answers each Echo with the payload reversed, followed by the contents of
// the descriptors that came with it, which it sends back.
class EchoServerHandler : public P::ServerCallbackConnectionHandler {
public:
    explicit EchoServerHandler(Observed& observed) : m_observed(observed) {}

    // When set, the connection moves to this manager once the handshake is over.
    KivBasSrvConnectionManagerBase* moveTo = nullptr;
    bool acceptMove = false;

    int OnProtocolInitialized() override
    {
        // The move is requested as the last step of the handshake, and its result becomes the
        // result of this callback.
        return moveTo != nullptr ? ChangeConnectionManager(moveTo) : KIV_OK;
    }
    int OnConnectionManagerChanged() override
    {
        // The base class answer refuses the move. The test of moved connections sees that refusal
        // as the close code KIV_E_NOT_SUPPORTED.
        return acceptMove ? KIV_OK : P::ServerCallbackConnectionHandler::OnConnectionManagerChanged();
    }

    int OnProtocolMessage(P::KivBasCommMessageLoader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        if (keyword != static_cast<unsigned short>(TestKeyword::Echo))
            return KIV_E_UNEXPECTED_MESSAGE;
        BufferMessage<P> request;
        // The number of descriptors that came with the message is known only to the storage, so it
        // is handed to the request before the parameters are loaded.
        request.expectedDescriptors = loader.GetStorage().GetDescriptorCount();
        result = loader.LoadParameters(keyword, request);
        if (KIV_FAILED(result))
            return result;
        BufferMessage<P> reply(TestKeyword::EchoReply);
        reply.payload.assign(request.payload.rbegin(), request.payload.rend());
        for (int descriptor : request.descriptors) {
            // One byte is kept back so that the zeroed array stays terminated. Reading at offset 0
            // matters because the sender wrote the file through the same open file and left its
            // position at the end.
            char content[16] = {};
            if (pread(descriptor, content, sizeof(content) - 1, 0) > 0)
                reply.payload += std::string("|") + content;
        }
        reply.descriptors = request.descriptors;
        result = SendProtocolMessage(reply);
        // The reply names the same descriptors, so they can be closed only after the send. They
        // are closed whether or not the send succeeded, otherwise each request would leave some
        // open in the server.
        for (int descriptor : request.descriptors)
            close(descriptor);
        return result;
    }
    void BeforeHandlerDestruction(int code) override { m_observed.Closed(code); }

private:
    Observed& m_observed;
};

// Connects, handshakes and waits; when woken it sends one Echo, and the
// answer ends the conversation in order.
class EchoClientHandler : public P::ClientCallbackConnectionHandler {
public:
    explicit EchoClientHandler(Observed& observed) : m_observed(observed) {}

    int OnProtocolInitialized() override
    {
        m_observed.initialized.Notify();
        return KIV_OK;
    }
    int OnWokenUp() override
    {
        BufferMessage<P> request;
        if (GetProtocolVersion() < 4) {
            // Unframed: a message with a descriptor cannot go.
            request.descriptors = {0};
            // The refusal must not harm the connection: the same request, emptied of its
            // descriptor, is sent right afterwards as a plain ping. Against a version 2 server the
            // answers are therefore "descriptor refused" and then "gnip".
            const int refused = SendProtocolMessage(request);
            m_observed.Answer(refused == KIV_E_NOT_SUPPORTED ? "descriptor refused" : "descriptor sent");
            request.descriptors.clear();
        }
        request.payload = "ping";
        return SendProtocolMessage(request);
    }
    int OnProtocolMessage(P::KivBasCommMessageLoader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        BufferMessage<P> reply(TestKeyword::EchoReply);
        if (KIV_SUCCEEDED(result))
            result = loader.LoadParameters(keyword, reply);
        if (KIV_FAILED(result))
            return result;
        m_observed.Answer(reply.payload);
        // Stopping from this side gives the close code 0, unlike the KIV_E_CONNECTION_CLOSED that
        // a handler gets when its peer leaves.
        RequestStop();
        return KIV_OK;
    }
    void BeforeHandlerDestruction(int code) override { m_observed.Closed(code); }

private:
    Observed& m_observed;
};

class CallbackHandlerTest : public ::testing::Test {
protected:
    // An ASSERT that fails in this helper leaves only the helper, so the calling test carries on.
    // The handlers keep the logger and moveTo pointers, so both must outlive the server's run.
    void StartServer(unsigned short version, KivBasLoggerBase* logger = nullptr,
                     KivBasSrvConnectionManagerBase* moveTo = nullptr, bool acceptMove = false)
    {
        server = std::make_unique<kivtest::TestServer>(
            kivtest::ProtocolHandlers(version, [this, logger, moveTo, acceptMove] {
                // The allocation does not throw, so a failure reaches the server as a null
                // handler, and the setters have to be skipped for it. The handlers made here all
                // report to the one Observed of the fixture.
                EchoServerHandler* made = new (std::nothrow) EchoServerHandler(observed);
                if (made != nullptr) {
                    made->SetLogger(logger);
                    made->moveTo = moveTo;
                    made->acceptMove = acceptMove;
                }
                return made;
            }));
        ASSERT_EQ(kivtest::ServePipe(*server, instance, listener, kPipe), 0);
    }
    void TearDown() override
    {
        // Tests that start several servers reset the pointer after each one, so it may be null by
        // now.
        if (server)
            server->Stop();
    }
    // A python client on a fresh connection to the server.
    void StartPeer(PeerProcess& peer, const std::vector<std::string>& arguments)
    {
        kivtest::Client client;
        ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath(kPipe)));
        ASSERT_TRUE(peer.Start(kPeer, client.fd, arguments));
    }

    kivtest::InstallationFolder folder;
    Observed observed;
    KivBasSrvCommunicationInstance instance;
    KivBasSrvPipeListener listener;
    // Declared last and so destroyed first, before the listener, the instance and the Observed
    // that the handlers refer to.
    std::unique_ptr<kivtest::TestServer> server;
};

TEST_F(CallbackHandlerTest, ServerAnswersThePythonClientAtEveryVersion)
{
    struct Case {
        unsigned short serverVersion;
        std::vector<std::string> handshake;
    };
    // The client offers 4 and goes down by one after each refusal. A version 2 server therefore
    // refuses 4 and 3 before both agree on 2.
    const std::vector<Case> cases = {
        {4, {"AGREED 4"}},
        {2, {"REFUSED 4 e001018d", "REFUSED 3 e001018d", "AGREED 2"}},
    };
    unsigned int ended = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.serverVersion);
        kivtest::TestLogger logger;
        StartServer(item.serverVersion, &logger);
        PeerProcess peer;
        StartPeer(peer, {"client", "KIVCOM", "4", "3", Hex("hello, world")});
        const std::vector<std::string> lines = peer.Finish();
        EXPECT_EQ(peer.exitStatus, 0);
        std::vector<std::string> expected = item.handshake;
        for (int i = 0; i < 3; ++i)
            expected.push_back("REPLY 101 " + Hex("dlrow ,olleh") + " 0");
        expected.push_back("DONE");
        EXPECT_EQ(lines, expected);
        // Observed lives through the whole loop, so the number of closes adds up: the first server
        // is awaited with 1 and the second with 2.
        ASSERT_TRUE(observed.closed.WaitFor(++ended));
        EXPECT_EQ(observed.CloseCodes().back(), KIV_E_CONNECTION_CLOSED);
        // The records are read after Stop, when the server's handlers have finished logging.
        ASSERT_EQ(server->Stop(), 0);
        std::string texts;
        for (const kivtest::LogRecord& record : logger.Records()) {
            EXPECT_EQ(record.line, 16);
            texts += record.plainText + "\n";
        }
        EXPECT_NE(texts.find("Server initiating handshake procedure"), std::string::npos);
        EXPECT_NE(texts.find("Handshake finished; entering normal working mode"), std::string::npos);
        // A failed request is expected even after a good conversation, because the peer's leaving
        // ends it with KIV_E_CONNECTION_CLOSED.
        EXPECT_NE(texts.find("Request failed with error"), std::string::npos);
        // The logger belongs to this turn of the loop and the handlers were given its address, so
        // the server is released before the logger goes away.
        server.reset();
    }
}

TEST_F(CallbackHandlerTest, ARefusedHelloLeavesTheServerWaitingForAnother)
{
    StartServer(4);
    kivtest::Client client;
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath(kPipe)));
    // Builds a Hello by hand: the keyword, the id length in 8 bytes, the id with two bytes per
    // character, then the version in 4 bytes. KIVCOM gives 2 + 8 + 12 + 4 = 26 bytes. Length and
    // version are written as one byte each, so both must stay below 256.
    const auto hello = [](const char* id, int version) {
        std::string bytes = Bytes("0400") + std::string(1, static_cast<char>(strlen(id))) + std::string(7, '\0');
        for (const char* c = id; *c; ++c)
            bytes += std::string(1, *c) + std::string(1, '\0');
        return bytes + std::string(1, static_cast<char>(version)) + std::string(3, '\0');
    };
    struct Case {
        const char* id;
        int version;
        const char* answer;
    };
    // A Hello whose id is longer than any of ours is answered from its first
    // 10 bytes; the id never follows here, and the next Hello is read.
    for (unsigned long long units : {65ull, 5000ull, 100000ull}) {
        SCOPED_TRACE(units);
        std::string head = Bytes("0400");
        // The length goes out lowest byte first: 5000 is 0x1388 and is sent as 88 13 followed by
        // six zero bytes.
        for (int i = 0; i < 8; ++i)
            head += static_cast<char>((units >> (8 * i)) & 0xFF);
        ASSERT_TRUE(client.Send(head));
        EXPECT_EQ(Hex(client.Receive(6)), "02008c0101e0");
    }
    // All these Hellos use one connection, so the accepted one has to come last: after it the
    // server no longer waits for a Hello. The id must match in case and in full length. A wrong id
    // is answered with the code 0xe001018c and a version that is too high with 0xe001018d, lowest
    // byte first.
    for (const Case& item : std::vector<Case>{{"KIVNOT", 4, "02008c0101e0"},
                                              {"kivcom", 4, "02008c0101e0"},
                                              {"KIVCO", 4, "02008c0101e0"},
                                              {"KIVCOMM", 4, "02008c0101e0"},
                                              {"KIVCOM", 5, "02008d0101e0"},
                                              {"KIVCOM", 4, "0100"}}) {
        SCOPED_TRACE(std::string(item.id) + " " + std::to_string(item.version));
        ASSERT_TRUE(client.Send(hello(item.id, item.version)));
        // Two hex digits make a byte, so a refusal of 12 digits is read as 6 bytes and "0100" as
        // 2.
        EXPECT_EQ(Hex(client.Receive(strlen(item.answer) / 2)), item.answer);
    }
    // A refusal is an answer and not an error of the connection, so no handler may have been
    // closed by now.
    EXPECT_EQ(observed.CloseCodes().size(), 0u);
}

TEST_F(CallbackHandlerTest, HostileInputEndsTheConnectionWithACodeAndLeaksNoDescriptor)
{
    StartServer(4);
    struct Case {
        const char* name;
        int code;
    };
    const std::vector<Case> cases = {
        {"huge-frame", KIV_E_INVALID_DATA},
        {"upper-half", KIV_E_VALUE_OVERFLOW},
        {"unknown-block", KIV_E_MALFORMED_INPUT},
        {"descriptor-flood", KIV_E_INVALID_DATA},
        {"other-keyword", KIV_E_UNEXPECTED_MESSAGE},
        // A frame that ends inside its message is broken, not "more to come".
        {"cut-message", KIV_E_END_OF_STREAM},
        {"truncated", KIV_E_CONNECTION_CLOSED},
    };
    unsigned int ended = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Taken before the peer is started, so that its pipes and the connection's socket have to
        // be gone again for the counts to match.
        const int before = kivtest::OpenDescriptorCount();
        PeerProcess peer;
        StartPeer(peer, {"hostile", item.name});
        EXPECT_EQ(peer.Finish(), std::vector<std::string>{"CLOSED"});
        ASSERT_TRUE(observed.closed.WaitFor(++ended));
        EXPECT_EQ(observed.CloseCodes().back(), item.code);
        // The close is signalled before the handler is destroyed, so some descriptors may still be
        // open at this moment. The count is given time to settle instead of being compared at
        // once.
        EXPECT_EQ(kivtest::OpenDescriptorCountOnceSettled(before), before);
    }
}

TEST_F(CallbackHandlerTest, AConnectionMovedToAnotherManagerGoesOnOnlyWhenTheHandlerAcceptsTheMove)
{
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        KivBasSrvCommunicationInstance otherInstance;
        KivBasConnectionManager other;
        ASSERT_EQ(other.Initialize(&otherInstance), 0);
        // The target manager has to be running before the server starts, since a handler moves its
        // connection as soon as the handshake is over.
        ASSERT_EQ(other.Start(), 0);
        StartServer(4, nullptr, &other, accept);
        PeerProcess peer;
        StartPeer(peer, {"client", "KIVCOM", "4", "1", Hex("moved")});
        const std::vector<std::string> lines = peer.Finish();
        // Both turns share one Observed, so the second connection's close is the second one
        // counted.
        ASSERT_TRUE(observed.closed.WaitFor(accept ? 1 : 2));
        if (accept) {
            EXPECT_EQ(lines, (std::vector<std::string>{"AGREED 4", "REPLY 101 " + Hex("devom") + " 0", "DONE"}));
            EXPECT_EQ(observed.CloseCodes().back(), KIV_E_CONNECTION_CLOSED);
        } else {
            // The handshake ends before the move is tried, so the peer has agreed on a version in
            // both turns. What it prints after a refused move is left open.
            EXPECT_EQ(lines.front(), "AGREED 4");
            EXPECT_EQ(observed.CloseCodes().back(), KIV_E_NOT_SUPPORTED);
        }
        EXPECT_EQ(other.Stop(), 0);
        ASSERT_EQ(server->Stop(), 0);
        server.reset();
    }
}

TEST_F(CallbackHandlerTest, TheBlockingClientInAnotherProcessPassesTwoDescriptors)
{
    StartServer(4);
    PeerProcess client;
    // The client program ignores its first argument and opens the pipe by the name in the second,
    // so no connected socket is passed to it.
    ASSERT_TRUE(client.Start(KIV_PIPE_PROTOCOL_CLIENT, -1, {kPipe}));
    // The payload comes back reversed, followed by the file contents the server read through the
    // descriptors. The last two words are what the client read through the descriptors it got
    // back, so both directions are covered.
    EXPECT_EQ(client.Finish(),
              (std::vector<std::string>{"HANDSHAKE 00000000 4", "REPLY 00000000 srotpircsed owt|one|two one two"}));
    EXPECT_EQ(client.exitStatus, 0);
}

TEST_F(CallbackHandlerTest, ClientHandlerHandshakesSleepsUntilWokenAndStopsInOrder)
{
    for (int serverVersion : {4, 2}) {
        SCOPED_TRACE(serverVersion);
        // The test is the listener: it hands the accepted end to the python server.
        const std::string path = kivtest::PipePath(kPipe);
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy adds no terminator. The zeroed address supplies it, as long as the path is
        // shorter than sun_path.
        path.copy(address.sun_path, path.size());
        // Binding fails with EADDRINUSE when the name already exists, for example after a run that
        // broke off or in the second turn of this loop.
        unlink(path.c_str());
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listening, 1), 0);

        KivBasConnectionManager manager;
        // No server is started in this test, so the fixture's instance is free to serve the
        // client's manager.
        ASSERT_EQ(manager.Initialize(&instance), 0);
        ASSERT_EQ(manager.Start(), 0);
        Observed seen;
        KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
        EchoClientHandler* client = new EchoClientHandler(seen);
        ASSERT_EQ(client->InitializeProtocol(4, 0), 0);
        ASSERT_EQ(handler.Attach(client), 0);
        KivBasSmartPointer<KivBasSrvConnection> connection;
        KivBasSrvPipeConnection* pipe = new KivBasSrvPipeConnection(-1);
        ASSERT_EQ(connection.Attach(pipe), 0);
        // A listening Unix socket queues incoming connections, so the client can connect and be
        // registered before the same thread reaches accept4.
        ASSERT_EQ(pipe->Open(kPipe), 0);
        ASSERT_EQ(manager.RegisterClient(connection, handler), 0);

        const int accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        PeerProcess peer;
        ASSERT_TRUE(peer.Start(kPeer, accepted, {"server", "KIVCOM", std::to_string(serverVersion), "1", "4", "1"}));
        // The child process has its own copy of this end. If the test kept one too, the child's
        // exit would not be seen by the client handler.
        close(accepted);
        ASSERT_TRUE(seen.initialized.WaitFor());
        // The finished handshake sends nothing by itself: the handler sleeps, and the first answer
        // can come only after WakeUp.
        EXPECT_EQ(seen.Answers().size(), 0u);
        EXPECT_EQ(client->WakeUp(), 0);
        ASSERT_TRUE(seen.closed.WaitFor());
        const std::vector<std::string> answers =
            serverVersion < 4 ? std::vector<std::string>{"descriptor refused", "gnip"} : std::vector<std::string>{"gnip"};
        EXPECT_EQ(seen.Answers(), answers);
        // Exactly one close with code 0 shows that RequestStop ended the conversation and not the
        // peer.
        EXPECT_EQ(seen.CloseCodes(), std::vector<int>{0});
        const std::vector<std::string> lines = peer.Finish();
        EXPECT_EQ(peer.exitStatus, 0);
        EXPECT_EQ(lines.back(), "DONE");
        // The raw client and pipe pointers must not be used after these two lines, which give up
        // the references that kept their objects alive for the test.
        handler = KivBasSmartPointer<KivBasSrvProtocolHandler>();
        connection = KivBasSmartPointer<KivBasSrvConnection>();
        EXPECT_EQ(manager.Stop(), 0);
        close(listening);
        unlink(path.c_str());
    }
}

}  // namespace
