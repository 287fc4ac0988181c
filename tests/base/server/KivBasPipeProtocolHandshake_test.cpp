// The handshake handlers driven message by message, as the asynchronous
// handlers drive them: read sizes, version negotiation, refusals, keys of
// unequal length, and the keys both ends install.
#include <gtest/gtest.h>

#include "KivBasPipeTestSupport.h"

namespace {

using P = kivtest::KivcomProtocol;
using detail::KivBasCommMessageStorage;
using detail::KivBasCommXorEncodingLayer;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::StorageBytes;

// One end's storages, loader and serializer; Feed gives the handler bytes as
// they arrived and returns its result, the answer it stored in answer.
struct End {
    // Both storages are declared before the loader and the serializer, so they exist when these
    // are bound to them.
    End() : loader(in), serializer(out) {}
    // The input storage is emptied first, so bytes must hold the whole message so far and not just
    // the part that is new. Clearing the output and the reply flag keeps an earlier answer from
    // passing for this one.
    int Feed(P::HandshakeHandler& handler, const std::string& bytes)
    {
        in.Clear();
        EXPECT_EQ(in.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
        // The storage offers its buffer only as const. The cast writes into the space that
        // PrepareReceivedData has just made for exactly this many bytes.
        std::memcpy(const_cast<unsigned char*>(in.GetDataBuffer()), bytes.data(), bytes.size());
        out.Clear();
        reply = false;
        const int result = handler.ProcessIncomingMessage(loader, reply, serializer);
        answer = StorageBytes(out);
        return result;
    }

    KivBasCommMessageStorage in;
    KivBasCommMessageStorage out;
    P::KivBasCommMessageLoader loader;
    P::KivBasCommMessageSerializer serializer;
    bool reply = false;
    std::string answer;
};

std::string HelloBytes(const char* id, unsigned short version, KivBasPipeProtocolFlags flags = 0)
{
    P::HelloMessage hello;
    EXPECT_EQ(hello.Set(id, version, flags), 0);
    KivBasCommMessageStorage storage;
    EXPECT_EQ(hello.StoreMessage(storage, 0), 0);
    return StorageBytes(storage);
}

// A key message is a 10-byte head, made of the keyword and the length lowest byte first, followed
// by the key. For 256 the length bytes are 00 01 and the whole message has 266 bytes. Lengths
// above 65535 do not fit the two bytes written here.
std::string KeyBytes(unsigned short keyword, unsigned int length)
{
    return std::string(1, static_cast<char>(keyword)) + std::string(1, '\0') + std::string(1, static_cast<char>(length)) +
           std::string(1, static_cast<char>(length >> 8)) + std::string(6, '\0') + std::string(length, '\x5a');
}

// Sends a whole Hello to a server in its two reads.
int ServerHello(P::ServerHandshakeHandler& server, End& end, const std::string& hello)
{
    EXPECT_EQ(server.GetRequestedReadSize(), 10u);
    const int head = end.Feed(server, hello.substr(0, 10));
    // A Hello that is already answered from its head ends here, and the caller gets that result.
    // Otherwise the second read asks for just the rest: 16 bytes for KIVCOM, whose Hello has 26.
    if (head != KIV_E_MESSAGE_INCOMPLETE)
        return head;
    EXPECT_EQ(server.GetRequestedReadSize(), hello.size() - 10);
    return end.Feed(server, hello);
}

TEST(KivBasPipeProtocolHandshake, ServerAdoptsAnyVersionUpToItsOwnAndRefusesHigherOnes)
{
    struct Case {
        unsigned short version;
        KivBasPipeProtocolFlags flags;
        const char* answer;
        unsigned short agreed;
    };
    // The first case also carries flags, which do not lead to a refusal. In the last one the
    // server keeps its own version 4, as nothing was agreed.
    for (const Case& item : std::vector<Case>{{4, 5, "0100", 4}, {3, 0, "0100", 3}, {1, 0, "0100", 1},
                                              {0, 0, "0100", 0}, {5, 0, "02008d0101e0", 4}}) {
        SCOPED_TRACE(item.version);
        P::ServerHandshakeHandler server;
        server.SetProtocolVersion(4);
        End end;
        EXPECT_EQ(ServerHello(server, end, HelloBytes("KIVCOM", item.version, item.flags)), 0);
        EXPECT_TRUE(end.reply);
        EXPECT_EQ(Hex(end.answer), item.answer);
        EXPECT_EQ(server.GetProtocolVersion(), item.agreed);
        // The second hex digit tells the answers apart: "0100" is Success and "0200..." is a
        // refusal.
        const bool accepted = item.answer[1] == '1';
        EXPECT_EQ(server.IsProtocolVersionEstablished(), accepted);
        // After a refusal the server asks for the 10-byte head of a new Hello again, which is how
        // the same handler can serve another attempt.
        EXPECT_EQ(server.GetRequestedReadSize(), accepted ? 4u : 10u);
    }
}

TEST(KivBasPipeProtocolHandshake, ServerRefusalsAndBrokenExchanges)
{
    P::ServerHandshakeHandler server;
    server.SetProtocolVersion(4);
    End end;
    EXPECT_EQ(ServerHello(server, end, HelloBytes("KIVCOm", 4)), 0);
    EXPECT_EQ(Hex(end.answer), "02008c0101e0");
    EXPECT_EQ(ServerHello(server, end, HelloBytes("KIVCOM", 4)), 0);
    EXPECT_EQ(Hex(end.answer), "0100");
    EXPECT_EQ(end.Feed(server, KeyBytes(5, 256)), 0);
    EXPECT_EQ(end.answer.size(), 266u);
    // Only the head is compared, because the key bytes after it are the server's own.
    EXPECT_EQ(end.answer.substr(0, 10), KeyBytes(6, 256).substr(0, 10));
    EXPECT_FALSE(server.IsHandshakeFinished());
    // The last key must be as long as the first.
    EXPECT_EQ(end.Feed(server, KeyBytes(7, 255)), KIV_E_UNEXPECTED_MESSAGE);

    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    for (const Case& item : std::vector<Case>{{"key before the Hello", KeyBytes(5, 4), ""},
                                              {"K1K2 before XK1", HelloBytes("KIVCOM", 4), KeyBytes(7, 4)},
                                              {"Success to a server", Bytes("0100"), ""}}) {
        SCOPED_TRACE(item.name);
        P::ServerHandshakeHandler fresh;
        fresh.SetProtocolVersion(4);
        if (item.second.empty()) {
            // The ten extra zero bytes make the input long enough, so the refusal comes from the
            // keyword and not from a message that is too short.
            EXPECT_EQ(end.Feed(fresh, item.first + std::string(10, '\0')), KIV_E_UNEXPECTED_MESSAGE);
        } else {
            EXPECT_EQ(ServerHello(fresh, end, item.first), 0);
            EXPECT_EQ(end.Feed(fresh, item.second), KIV_E_UNEXPECTED_MESSAGE);
        }
    }
    P::ServerHandshakeHandler server2;
    // Only a client opens the handshake; a server has nothing to send before the Hello.
    EXPECT_EQ(server2.InitiateHandshake(end.serializer), KIV_E_NOT_SUPPORTED);
}

// An id longer than any of ours is answered as another protocol's from the
// Hello's first 10 bytes, and the server waits for a new Hello.
TEST(KivBasPipeProtocolHandshake, AnOverlongIdIsAnsweredBeforeItArrives)
{
    for (unsigned long long units : {65ull, 5000ull, 100000ull, 0xFFFFFFFFull}) {
        SCOPED_TRACE(units);
        P::ServerHandshakeHandler server;
        server.SetProtocolVersion(4);
        End end;
        std::string head = Bytes("0400");
        for (int i = 0; i < 8; ++i)
            head += static_cast<char>((units >> (8 * i)) & 0xFF);
        // Only the head is fed. The handler must give a complete answer instead of asking for the
        // id, whatever length up to 0xFFFFFFFF was announced.
        EXPECT_EQ(end.Feed(server, head), 0);
        EXPECT_TRUE(end.reply);
        EXPECT_EQ(Hex(end.answer), "02008c0101e0");
        EXPECT_FALSE(server.IsProtocolVersionEstablished());
        EXPECT_EQ(ServerHello(server, end, HelloBytes("KIVCOM", 4)), 0);
        EXPECT_EQ(Hex(end.answer), "0100");
    }
    P::ServerHandshakeHandler server;
    server.SetProtocolVersion(4);
    End end;
    // One unit above the limit is the shortest id refused for its length alone. ServerHello
    // returns after the head here and never feeds the id.
    const std::string longest = HelloBytes(std::string(detail::KivBasPipeHandshakeLimits::MAX_PROTOCOL_ID_UNITS + 1, 'K').c_str(), 4);
    EXPECT_EQ(ServerHello(server, end, longest), 0);
    EXPECT_EQ(Hex(end.answer), "02008c0101e0");
}

TEST(KivBasPipeProtocolHandshake, BothEndsAgreeOnCrossedKeys)
{
    P::ServerHandshakeHandler server;
    P::ClientHandshakeHandler client;
    server.SetProtocolVersion(4);
    client.SetProtocolVersion(4);
    End serverEnd, clientEnd;
    // From here each end is fed the other's last answer: Hello, Success, the client's first key
    // message, the server's key message and the client's closing one, with keywords 4, 1, 5, 6 and
    // 7.
    ASSERT_EQ(client.InitiateHandshake(clientEnd.serializer), 0);
    ASSERT_EQ(ServerHello(server, serverEnd, StorageBytes(clientEnd.out)), 0);
    EXPECT_EQ(client.GetRequestedReadSize(), 2u);
    ASSERT_EQ(clientEnd.Feed(client, serverEnd.answer), 0);
    EXPECT_TRUE(client.IsProtocolVersionEstablished());
    ASSERT_EQ(serverEnd.Feed(server, clientEnd.answer), 0);
    ASSERT_EQ(clientEnd.Feed(client, serverEnd.answer), 0);
    // The client is finished once its closing message is stored, one step before the server, which
    // has yet to receive it and sends no reply to it.
    EXPECT_TRUE(client.IsHandshakeFinished());
    EXPECT_EQ(clientEnd.answer.size(), 266u);
    ASSERT_EQ(serverEnd.Feed(server, clientEnd.answer), 0);
    EXPECT_FALSE(serverEnd.reply);
    EXPECT_TRUE(server.IsHandshakeFinished());

    KivBasSmartPointer<detail::KivBasCommTransportEncodingLayer> serverLayer, clientLayer;
    server.GetTransportEncodingLayer(serverLayer);
    client.GetTransportEncodingLayer(clientLayer);
    auto* s = static_cast<KivBasCommXorEncodingLayer*>(serverLayer.Get());
    auto* c = static_cast<KivBasCommXorEncodingLayer*>(clientLayer.Get());
    ASSERT_TRUE(s != nullptr && c != nullptr);
    EXPECT_EQ(c->GetWriteKey().GetSize(), 256u);
    // What one end writes with, the other must read with. The last check makes sure the two
    // directions do not share one key, which these comparisons alone would not notice.
    EXPECT_EQ(Hex(c->GetWriteKey().Data(), 256), Hex(s->GetReadKey().Data(), 256));
    EXPECT_EQ(Hex(s->GetWriteKey().Data(), 256), Hex(c->GetReadKey().Data(), 256));
    EXPECT_NE(Hex(s->GetWriteKey().Data(), 256), Hex(s->GetReadKey().Data(), 256));
}

TEST(KivBasPipeProtocolHandshake, ClientAnswersToItsHello)
{
    struct Case {
        const char* name;
        unsigned short version;
        std::string keyword;
        std::string rest;  // after the handler asked for the Result's code
        int expected;
        const char* stored;  // hex of the next message, or empty
    };
    // A refused version 4 makes the client store a new Hello, whose last four bytes now say 3. At
    // version 1 it gives up with KIV_E_PROTOCOL_VERSION and does not offer 0. A refused protocol
    // ends the attempt at once, since a lower version would not help.
    const std::vector<Case> cases = {
        {"success", 4, Bytes("0100"), "", 0, "05000001000000000000"},
        {"version refused", 4, Bytes("0200"), Bytes("0200 8d0101e0"), 0,
         "04000600000000000000" "4b004900560043004f004d00" "03000000"},
        {"version 1 refused", 1, Bytes("0200"), Bytes("0200 8d0101e0"), KIV_E_PROTOCOL_VERSION, ""},
        {"protocol refused", 4, Bytes("0200"), Bytes("0200 8c0101e0"), KIV_E_WRONG_PROTOCOL, ""},
        {"keyword 3", 4, Bytes("0300"), "", KIV_E_UNEXPECTED_MESSAGE, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        P::ClientHandshakeHandler client;
        client.SetProtocolVersion(item.version);
        End end;
        ASSERT_EQ(client.InitiateHandshake(end.serializer), 0);
        // The client first reads only the 2-byte keyword. Success is complete with that, while a
        // refusal needs 4 more bytes for its code, so the handler reports an incomplete message
        // and is fed again with all 6.
        int result = end.Feed(client, item.keyword);
        if (!item.rest.empty()) {
            ASSERT_EQ(result, KIV_E_MESSAGE_INCOMPLETE);
            EXPECT_EQ(client.GetRequestedReadSize(), 4u);
            result = end.Feed(client, item.rest);
        }
        EXPECT_EQ(result, item.expected);
        EXPECT_EQ(end.reply, item.stored[0] != '\0');
        // Only the given beginning is compared, because the key that follows the head differs from
        // run to run. Where no message is expected this line checks nothing, and the reply flag
        // above decides.
        EXPECT_EQ(Hex(end.answer).substr(0, strlen(item.stored)), item.stored);
    }
}

TEST(KivBasPipeProtocolHandshake, ClientRefusesAServerKeyOfAnotherLength)
{
    P::ClientHandshakeHandler client;
    client.SetProtocolVersion(4);
    End end;
    ASSERT_EQ(client.InitiateHandshake(end.serializer), 0);
    ASSERT_EQ(end.Feed(client, Bytes("0100")), 0);
    // The client's own key has 256 bytes, so a server key of 16 is refused. This mirrors the
    // server's check on the client's closing key.
    EXPECT_EQ(end.Feed(client, KeyBytes(6, 16)), KIV_E_UNEXPECTED_MESSAGE);
    EXPECT_FALSE(client.IsHandshakeFinished());
}

}  // namespace
