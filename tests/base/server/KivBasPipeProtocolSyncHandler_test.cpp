// The blocking client end of the pipe protocols against the independent
// python3 peer in another process: the Hello bytes, version fallback, the key
// exchange, XOR-encoded messages framed and unframed, descriptors, and what an
// out-of-step connection does.
#include <gtest/gtest.h>

#include "KivBasPipeTestSupport.h"
#include "base/KivBasStreamUnixSocket.h"
#include "support/KivTestLogger.h"

namespace {

using kivtest::BufferMessage;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::KivcomProtocol;
using kivtest::PeerProcess;
using kivtest::ScandProtocol;
using kivtest::SocketPair;
using kivtest::TestKeyword;

const std::string kPeer = KIV_PIPE_PROTOCOL_PY_PEER;

// A python server on the remote end of a socket pair; the local end is the
// client's stream.
struct PeerServer {
    // The stream is built from pair.local, so pair has to be declared before stream: members are
    // initialized in the order of their declaration, not of this list.
    PeerServer(const char* id, int maxVersion, bool encrypted, int firstFramed, int echoes)
        : stream(pair.local)
    {
        EXPECT_TRUE(pair.Ok());
        EXPECT_TRUE(peer.Start(kPeer, pair.remote,
                               {"server", id, std::to_string(maxVersion), encrypted ? "1" : "0",
                                std::to_string(firstFramed), std::to_string(echoes)}));
        // The peer process has inherited its own copy. With this one closed, the client's stream
        // sees the end of the connection as soon as the peer ends, instead of waiting on an end
        // held open here.
        pair.CloseRemote();
        pair.local = -1;  // the stream owns it
    }
    // Closing the stream first gives the peer the end of its input. Peer.Finish then reads the
    // peer's output until it is closed, which would not happen while the peer still waited for
    // messages.
    std::vector<std::string> Finish()
    {
        stream.Close();
        return peer.Finish();
    }

    SocketPair pair;
    KivBasStreamUnixSocket stream;
    PeerProcess peer;
};

// Keeps the order of the lines, on which the check of the offered versions relies.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// Sends one Echo and awaits its EchoReply, and returns the first failing code. The answer is left
// alone if the send fails; after a failed receive it is whatever the reply had loaded, possibly
// nothing.
template <class Protocol>
int Echo(typename Protocol::ClientConnectionHandler& client, const std::string& payload, std::string& answer,
         std::vector<int> descriptors = {})
{
    BufferMessage<Protocol> request;
    request.payload = payload;
    request.descriptors = descriptors;
    int result = client.SendMessage(request);
    if (KIV_FAILED(result))
        return result;
    BufferMessage<Protocol> reply(TestKeyword::EchoReply);
    // Set before the receive, because LoadParameters reads exactly this many descriptors after the
    // buffer. The reply is expected to bring back as many as were sent.
    reply.expectedDescriptors = static_cast<unsigned int>(descriptors.size());
    result = client.ReceiveMessage(static_cast<unsigned short>(TestKeyword::EchoReply), reply);
    answer = reply.payload;
    // The received descriptors belong to this process now. They are closed even when the receive
    // failed after taking some of them.
    for (int descriptor : reply.descriptors)
        close(descriptor);
    return result;
}

TEST(KivBasPipeProtocolSyncHandler, HandshakeAndEncodedEchoesAtEveryAgreedVersion)
{
    struct Case {
        int serverVersion;
        const char* hellos;  // versions the client offered
        const char* mode;
    };
    // The client starts at 4 and goes down by one after each refusal, so a server limited to 2
    // sees the offers 4, 3 and 2. Framing starts at 4, which leaves the two lower versions
    // unframed.
    for (const Case& item : std::vector<Case>{{4, "4", "4 framed"}, {3, "43", "3 unframed"}, {2, "432", "2 unframed"}}) {
        SCOPED_TRACE(item.mode);
        PeerServer server("KIVCOM", item.serverVersion, true, 4, 2);
        KivcomProtocol::ClientConnectionHandler client(server.stream);
        ASSERT_EQ(client.InitializeProtocol(4, 0), 0);
        EXPECT_EQ(client.GetProtocolVersion(), item.serverVersion);
        std::string answer;
        EXPECT_EQ(Echo<KivcomProtocol>(client, "abc", answer), 0);
        EXPECT_EQ(answer, "cba");
        // 301 bytes are more than the 256-byte key, so the encoding has to run on past the key's
        // end. The lone "!" moves from the end to the front and shows that the whole text was
        // reversed.
        EXPECT_EQ(Echo<KivcomProtocol>(client, std::string(300, 'z') + "!", answer), 0);
        EXPECT_EQ(answer, "!" + std::string(300, 'z'));
        const std::vector<std::string> lines = server.Finish();
        EXPECT_EQ(server.peer.exitStatus, 0);
        const std::vector<std::string> hellos = Starting(lines, "HELLO ");
        std::string offered;
        // "HELLO KIVCOM " has 6 + 6 + 1 = 13 characters, so the character at index 13 is the
        // version. This works for one-digit versions and six-letter ids.
        for (const std::string& line : hellos)
            offered += line.substr(13, 1);
        EXPECT_EQ(offered, item.hellos);
        ASSERT_FALSE(hellos.empty());
        EXPECT_EQ(hellos[0], "HELLO KIVCOM 4 0 04000600000000000000" "4b004900560043004f004d00" "04000000");
        EXPECT_EQ(Starting(lines, "AGREED ").front(), std::string("AGREED ") + item.mode);
        // The line ends with a blank because no descriptor contents follow the payload.
        EXPECT_EQ(Starting(lines, "ECHO ").front(), "ECHO " + Hex("abc") + " ");
    }
}

TEST(KivBasPipeProtocolSyncHandler, AMessageCarriesTwoDescriptorsBothWays)
{
    PeerServer server("KIVCOM", 4, true, 4, 1);
    KivcomProtocol::ClientConnectionHandler client(server.stream);
    ASSERT_EQ(client.InitializeProtocol(4, 0), 0);
    int files[2];
    const char* contents[2] = {"first file", "second file"};
    for (int i = 0; i < 2; ++i) {
        char path[] = "/tmp/kivfdXXXXXX";
        // Created close-on-exec and unlinked at once: the file lives only through its descriptor,
        // and nothing stays in /tmp whatever the test's outcome.
        files[i] = mkostemp(path, O_CLOEXEC);
        ASSERT_GE(files[i], 0);
        unlink(path);
        ASSERT_EQ(write(files[i], contents[i], strlen(contents[i])), static_cast<ssize_t>(strlen(contents[i])));
    }
    // Taken once the connection and both files are open, so only what the exchange itself leaves
    // behind can change it. The count includes the folder's own entries and descriptor, but
    // equally in both calls.
    const int before = kivtest::OpenDescriptorCount();
    std::string answer;
    EXPECT_EQ(Echo<KivcomProtocol>(client, "fd", answer, {files[0], files[1]}), 0);
    EXPECT_EQ(answer, "df");
    EXPECT_EQ(kivtest::OpenDescriptorCount(), before) << "duplicates sent and descriptors received are closed";
    const std::vector<std::string> lines = server.Finish();
    // The peer reports what it read through the descriptors, which proves that they refer to the
    // same files and arrive in the order sent.
    EXPECT_EQ(Starting(lines, "ECHO ").front(), "ECHO " + Hex("fd") + " first file,second file");
    close(files[0]);
    close(files[1]);
}

TEST(KivBasPipeProtocolSyncHandler, AnUnencryptedProtocolFramedFromVersionOneExchangesNoKeys)
{
    // Version 1 is both the highest the server takes and the first that is framed, so even the
    // lowest version uses frames.
    PeerServer server("SCAND", 1, false, 1, 1);
    ScandProtocol::ClientConnectionHandler client(server.stream);
    ASSERT_EQ(client.InitializeProtocol(1, 0), 0);
    std::string answer;
    EXPECT_EQ(Echo<ScandProtocol>(client, "xyz", answer), 0);
    EXPECT_EQ(answer, "zyx");
    const std::vector<std::string> lines = server.Finish();
    EXPECT_TRUE(Starting(lines, "KEYS ").empty());
    EXPECT_EQ(Starting(lines, "AGREED ").front(), "AGREED 1 framed");
}

// A scripted server end written byte by byte by the test.
struct RawServer {
    // The stream owns the local end from here on. Setting it to -1 keeps the pair's destructor
    // from closing that number a second time.
    RawServer() : stream(pair.local) { pair.local = -1; }
    // The bytes wait in the socket's buffer until the client reads them. This lets a test write
    // the answers before the client has asked, with one thread playing both ends.
    void Send(const std::string& bytes) const
    {
        ASSERT_EQ(write(pair.remote, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    SocketPair pair;
    KivBasStreamUnixSocket stream;
};

TEST(KivBasPipeProtocolSyncHandler, HandshakeAnswersThatEndTheExchange)
{
    struct Case {
        const char* name;
        unsigned short version;
        std::string answers;
        int expected;
        unsigned int hellos;
    };
    // Only KIV_E_PROTOCOL_VERSION makes the client offer a lower version. Starting at 2, the first
    // refusal leads to a Hello for 1 and the second ends the exchange, since nothing lower is
    // left. Any other code or keyword ends it after one Hello. Codes are little-endian: 8d0101e0
    // is 0xe001018d.
    const std::vector<Case> cases = {
        {"wrong protocol", 4, Bytes("0200 8c0101e0"), KIV_E_WRONG_PROTOCOL, 1},
        {"version 1 refused", 1, Bytes("0200 8d0101e0"), KIV_E_PROTOCOL_VERSION, 1},
        {"refused down to 1", 2, Bytes("0200 8d0101e0 0200 8d0101e0"), KIV_E_PROTOCOL_VERSION, 2},
        {"other negative code", 4, Bytes("0200 010000e0"), static_cast<int>(0xE0000001u), 1},
        {"keyword 3", 4, Bytes("0300"), KIV_E_UNEXPECTED_MESSAGE, 1},
        {"keyword 5", 4, Bytes("0500 0000000000000000"), KIV_E_UNEXPECTED_MESSAGE, 1},
        {"closed before answering", 4, "", KIV_E_END_OF_STREAM, 1},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        RawServer server;
        server.Send(item.answers);
        // Ends only the server's sending direction. A client that reads past the answers gets the
        // end of the stream instead of blocking, while its Hellos can still be read from this end.
        shutdown(server.pair.remote, SHUT_WR);
        KivcomProtocol::ClientConnectionHandler client(server.stream);
        EXPECT_EQ(client.InitializeProtocol(item.version, 0), item.expected);
        // ReadAll reads until the other end is closed, so the client's end has to go first.
        server.stream.Close();
        const std::string sent = SocketPair::ReadAll(server.pair.remote);
        // A Hello with a six-letter id has 2 + 8 + 12 + 2 + 2 = 26 bytes; two offers make 52.
        EXPECT_EQ(sent.size(), 26u * item.hellos);
        // A failed exchange leaves the connection of no further use.
        KivcomProtocol::SuccessMessage success;
        // The stream is closed by now, yet the code is still that of the failed handshake: the
        // handler keeps its first failure and returns it for later calls.
        EXPECT_EQ(client.SendMessage(success), item.expected);
    }
}

// The frame's size of 14 covers the keyword (2), the key length (8) and the 4 key bytes. The
// message is well formed, so only the length of its key can be the reason for the refusal.
TEST(KivBasPipeProtocolSyncHandler, KeyExchangeRefusesAKeyOfAnotherLength)
{
    RawServer server;
    // Success, then a framed XK1K2 with a 4-byte key against the client's 256.
    server.Send(Bytes("0100") + Bytes("0000 0e00000000000000") + Bytes("0600 0400000000000000 01020304"));
    KivcomProtocol::ClientConnectionHandler client(server.stream);
    EXPECT_EQ(client.InitializeProtocol(4, 0), KIV_E_UNEXPECTED_MESSAGE);
}

TEST(KivBasPipeProtocolSyncHandler, BeforeTheHandshakeMessagesAreBareAndLogged)
{
    RawServer server;
    KivcomProtocol::ClientConnectionHandler client(server.stream);
    kivtest::TestLogger logger;
    client.SetLogger(&logger);
    KivcomProtocol::ResultMessage result(KIV_E_WRONG_PROTOCOL);
    ASSERT_EQ(client.SendMessage(result), 0);
    char bytes[6];
    // Six bytes are the keyword and the code with nothing before them, so no frame was written.
    ASSERT_EQ(read(server.pair.remote, bytes, 6), 6);
    EXPECT_EQ(Hex(std::string(bytes, 6)), "02008c0101e0");
    ASSERT_EQ(logger.Records().size(), 1u);
    EXPECT_NE(logger.Records()[0].plainText.find("Sending message: Result 0xe001018c"), std::string::npos);
}

TEST(KivBasPipeProtocolSyncHandler, FramedAnswersThatDoNotFit)
{
    // Against the python server at version 4 no frame can be forged, so the
    // raw server plays an unencrypted protocol framed from version 1.
    struct Case {
        const char* name;
        std::string frame;
        int expected;
    };
    // Keyword 6500 is 101, the awaited EchoReply. In the first case the size 12 covers 2 + 8 + 1
    // bytes and one left over; in the second, 11 bytes hold one byte of a buffer announced as 2.
    // The upper-half size is 2^32, whose low half is 0, while the huge one fits 32 bits and is
    // refused for its value. The flood announces 0x11, or 17, descriptors.
    const std::vector<Case> cases = {
        {"one byte more", Bytes("0000 0c00000000000000 6500 0100000000000000 41 ff"), KIV_E_PARAMETERS_NOT_READ},
        {"cut parameters", Bytes("0000 0b00000000000000 6500 0200000000000000 41"), KIV_E_PARAMETERS_NOT_READ},
        {"other keyword", Bytes("0000 0200000000000000 0600"), KIV_E_UNEXPECTED_MESSAGE},
        {"unknown block", Bytes("0100 0200000000000000 6500 070100000000000000"), KIV_E_MALFORMED_INPUT},
        {"empty unknown block", Bytes("0100 0200000000000000 6500 070000000000000000"), KIV_E_MALFORMED_INPUT},
        {"size upper half", Bytes("0000 0000000001000000"), KIV_E_VALUE_OVERFLOW},
        {"huge size", Bytes("0000 ffffff7f00000000"), KIV_E_INVALID_DATA},
        {"descriptor flood", Bytes("0100 0200000000000000 6500 011100000000000000"), KIV_E_INVALID_DATA},
        {"truncated", Bytes("0000 6400000000000000 6500"), KIV_E_END_OF_STREAM},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        RawServer server;
        // The Success has to be there before InitializeProtocol awaits it. The frame under test
        // follows only after the handshake.
        server.Send(Bytes("0100"));
        ScandProtocol::ClientConnectionHandler client(server.stream);
        ASSERT_EQ(client.InitializeProtocol(1, 0), 0);
        server.Send(item.frame);
        // Without this the truncated frame, which announces 100 bytes and brings 2, would leave
        // the client waiting for the rest.
        shutdown(server.pair.remote, SHUT_WR);
        BufferMessage<ScandProtocol> reply(TestKeyword::EchoReply);
        EXPECT_EQ(client.ReceiveMessage(static_cast<unsigned short>(TestKeyword::EchoReply), reply), item.expected);
    }
}

// An answer with another keyword than the one awaited is refused unread. A
// frame is then dropped whole (through the XOR layer, so both ends stay in
// step); unframed, its bytes are left in the socket and the connection is out
// of step for good.
TEST(KivBasPipeProtocolSyncHandler, AfterAWrongKeywordOnlyAFramedConnectionGoesOn)
{
    // Framing starts at 4, so 4 runs the test with frames and 3 without.
    for (int serverVersion : {4, 3}) {
        SCOPED_TRACE(serverVersion);
        PeerServer server("KIVCOM", serverVersion, true, 4, 2);
        KivcomProtocol::ClientConnectionHandler client(server.stream);
        ASSERT_EQ(client.InitializeProtocol(4, 0), 0);
        BufferMessage<KivcomProtocol> request;
        request.payload = "first";
        ASSERT_EQ(client.SendMessage(request), 0);
        BufferMessage<KivcomProtocol> other(TestKeyword::EchoReply);
        // The peer answers with 101, so awaiting 102 is sure to refuse the reply to "first".
        EXPECT_EQ(client.ReceiveMessage(102, other), KIV_E_UNEXPECTED_MESSAGE);
        std::string answer;
        const int again = Echo<KivcomProtocol>(client, "second", answer);
        // A value that no message sets, to show that the failing ReceiveResult below does not
        // write to it.
        int code = 5;
        if (serverVersion == 4) {
            EXPECT_EQ(again, 0);
            EXPECT_EQ(answer, "dnoces");
        } else {
            EXPECT_EQ(again, KIV_E_UNEXPECTED_MESSAGE);
            EXPECT_EQ(client.ReceiveResult(code), KIV_E_UNEXPECTED_MESSAGE);
            EXPECT_EQ(code, 5);
        }
        server.Finish();
    }
}

// A message that cannot go (its store fails part-way, or it would carry a
// descriptor unframed) leaves the encoding where the peer expects the next.
TEST(KivBasPipeProtocolSyncHandler, AMessageThatCannotGoLeavesTheConnectionInStep)
{
    struct Case {
        int serverVersion;
        int descriptor;
        int expected;
    };
    // At version 4 the buffer is stored first and then descriptor -1 fails with EBADF, so the
    // store breaks off half-way. At version 3 descriptor 0 is a valid number, but an unframed
    // message cannot carry any.
    for (const Case& item : std::vector<Case>{{4, -1, KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBADF)},
                                              {3, 0, KIV_E_NOT_SUPPORTED}}) {
        SCOPED_TRACE(item.serverVersion);
        // The server answers a single echo. Were any part of the refused message to reach it, the
        // echo below would not come back as "txen".
        PeerServer server("KIVCOM", item.serverVersion, true, 4, 1);
        KivcomProtocol::ClientConnectionHandler client(server.stream);
        ASSERT_EQ(client.InitializeProtocol(4, 0), 0);
        BufferMessage<KivcomProtocol> refused;
        refused.payload = "never sent";
        refused.descriptors = {item.descriptor};
        EXPECT_EQ(client.SendMessage(refused), item.expected);
        std::string answer;
        EXPECT_EQ(Echo<KivcomProtocol>(client, "next", answer), 0);
        EXPECT_EQ(answer, "txen");
        server.Finish();
        EXPECT_EQ(server.peer.exitStatus, 0);
    }
}

TEST(KivBasPipeProtocolSyncHandler, ReceiveResultLeavesTheCodeForAnotherKeyword)
{
    RawServer server;
    server.Send(Bytes("0100") + Bytes("0000 0200000000000000 0500") + Bytes("0000 0600000000000000 0200 8d0101e0"));
    ScandProtocol::ClientConnectionHandler client(server.stream);
    ASSERT_EQ(client.InitializeProtocol(1, 0), 0);
    // Preset by the caller: a return of 0 says only that a message was received, and the code
    // changes only when that message is a Result.
    int code = 77;
    EXPECT_EQ(client.ReceiveResult(code), 0);
    EXPECT_EQ(code, 77);
    // The frame with keyword 5 was taken off the connection whole, so the next call finds the
    // Result behind it.
    EXPECT_EQ(client.ReceiveResult(code), 0);
    EXPECT_EQ(code, KIV_E_PROTOCOL_VERSION);
}

}  // namespace
