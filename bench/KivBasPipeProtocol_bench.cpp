// Pipe protocols between two processes: a request and reply of a 64-byte
// message, framed and XOR-encoded, from the blocking client to the poll-loop
// server handler, against a raw socket-pair round trip; and a 1 MiB message
// through the same path against a raw socket write and read.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KivBenchRatio.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasPipeProtocol.h"

namespace {

enum class Keyword : unsigned short { Request = 100, Reply = 101 };
inline const char* const kProtocolId = "KIVCOM";
using Protocol =
    KivBasPipeProtocol<kProtocolId, KIV_PIPE_PROTOCOL_TYPE_DEFAULT, KIV_PIPE_PROT_ENCRYPTION_XOR, Keyword, 4>;

// Also the limit up to which ServerHandler echoes a request, so the small benchmark gets its full
// message back and the large one does not.
constexpr unsigned int kSmall = 64;
constexpr unsigned int kLarge = 1u << 20;

// Keyword, then one buffer.
class Payload : public Protocol::Message {
public:
    explicit Payload(Keyword keyword) : Protocol::Message(static_cast<unsigned short>(keyword)) {}
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        return KivBasPersistent::StoreBufferValue(stream, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<unsigned int>(bytes.size()));
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        return KivBasPersistent::LoadBufferValue(stream, loaded);
    }
    // What StoreParameters sends. Loading does not touch it: received data goes to the separate
    // member below, so a message that was loaded must be read from there.
    std::string bytes;
    KivBasPersistent::LoadedBufferValue loaded;
};

// Answers a small request with its bytes and a large one with an empty reply.
class ServerHandler : public Protocol::ServerCallbackConnectionHandler {
public:
    // Takes the keyword from the loader first, since LoadParameters needs it, then loads the
    // request and answers on the same connection. A failure in either step is returned before a
    // reply is built.
    int OnProtocolMessage(Protocol::KivBasCommMessageLoader& loader) override
    {
        unsigned short keyword = 0;
        Payload request(Keyword::Request);
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_SUCCEEDED(result))
            result = loader.LoadParameters(keyword, request);
        if (KIV_FAILED(result))
            return result;
        Payload reply(Keyword::Reply);
        // 64 bytes are copied into the reply. For 1 MiB the reply's bytes stay empty, so the bulk
        // run measures a transfer in one direction and not an echo.
        if (request.loaded.GetSize() <= kSmall)
            reply.bytes.assign(reinterpret_cast<const char*>(request.loaded.GetData()), request.loaded.GetSize());
        return SendProtocolMessage(reply);
    }
    // Wakes Serve, which waits on this event before it stops the manager and ends the process.
    void BeforeHandlerDestruction(int) override { ended.Set(); }
    KivBasSrvSyncEvent ended;
};

// The server process: one loop, one connection on its end of the pair.
[[noreturn]] void Serve(int descriptor)
{
    KivBasSrvCommunicationInstance instance;
    KivBasConnectionManager manager;
    ServerHandler* handler = new ServerHandler;
    // The event has to exist before the client is registered, because the handler sets it when its
    // connection is over. With manual reset it stays set, so Serve does not miss an end that comes
    // before its wait.
    handler->ended.Create(KivBasSyncEvent::ManualReset, false);
    KivBasSmartPointer<KivBasSrvProtocolHandler> held;
    KivBasSmartPointer<KivBasSrvConnection> connection;
    // The steps run from left to right and the first failure ends the process with code 1. The
    // protocol is set up before the handler is handed over, and the manager runs before it is
    // given the connection.
    if (handler->InitializeProtocol(4, 0) < 0 || held.Attach(handler) < 0 ||
        connection.Attach(new KivBasSrvSocketConnection(descriptor, true)) < 0 || manager.Initialize(&instance) < 0 ||
        manager.Start() < 0 || manager.RegisterClient(connection, held) < 0)
        _exit(1);
    handler->ended.Wait(-1);
    manager.Stop();
    // _exit leaves out the exit handlers and the flushing of stdio buffers that the child
    // inherited from the benchmark process by fork.
    _exit(0);
}

// A server process on the other end of a socket pair; the client's end.
struct Peer {
    // The function passed in must not return: the child would otherwise leave this constructor and
    // go on running the benchmark as a second copy of the parent. Serve and RawServe both end in
    // _exit.
    explicit Peer(void (*serve)(int))
    {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        pid = fork();
        if (pid == 0) {
            // Each process closes the end it does not use. If the child kept the client's end
            // open, it would hold its own peer alive and would not see end of file when the parent
            // closes.
            close(ends[0]);
            serve(ends[1]);
        }
        close(ends[1]);
        descriptor = ends[0];
    }
    // Blocks until the child has exited, and RawServe exits only on end of file or an error. The
    // client's descriptor therefore has to be closed before a Peer is destroyed.
    ~Peer() { waitpid(pid, nullptr, 0); }
    pid_t pid;
    int descriptor;
};

void Exchange(benchmark::State& state, unsigned int size)
{
    Peer peer(Serve);
    KivBasStreamUnixSocket stream(peer.descriptor);
    Protocol::ClientConnectionHandler client(stream);
    // Takes the same arguments as the server's InitializeProtocol and has to succeed before the
    // first message is sent.
    if (client.InitializeProtocol(4, 0) < 0) {
        state.SkipWithError("handshake failed");
        return;
    }
    Payload request(Keyword::Request);
    request.bytes.assign(size, 'm');
    Payload reply(Keyword::Reply);
    for (auto _ : state) {
        if (client.SendMessage(request) < 0 ||
            client.ReceiveMessage(static_cast<unsigned short>(Keyword::Reply), reply) < 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    // Counts the request's bytes only, for the small exchange too, although its reply carries 64
    // bytes as well. RawExchange counts the same way, so the two rates compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    stream.Close();
}

// The raw peer: reads size bytes, answers with replySize bytes, until closed.
template <unsigned int Size, unsigned int ReplySize>
[[noreturn]] void RawServe(int descriptor)
{
    // The reply is written from the same buffer, so ReplySize must not be larger than Size. The
    // instances used are 64 with 64 and 1 MiB with 1.
    std::string buffer(Size, '\0');
    for (;;) {
        unsigned int got = 0;
        // A stream socket may deliver a message in parts, above all one of 1 MiB, so reading goes
        // on until all Size bytes are there. A result of 0 means the client has closed, which is
        // the normal end.
        while (got < Size) {
            const ssize_t n = read(descriptor, buffer.data() + got, Size - got);
            if (n <= 0)
                _exit(0);
            got += static_cast<unsigned int>(n);
        }
        if (write(descriptor, buffer.data(), ReplySize) != static_cast<ssize_t>(ReplySize))
            _exit(1);
    }
}

template <unsigned int Size, unsigned int ReplySize>
void RawExchange(benchmark::State& state)
{
    Peer peer(RawServe<Size, ReplySize>);
    std::string buffer(Size, 'm');
    for (auto _ : state) {
        if (write(peer.descriptor, buffer.data(), Size) != static_cast<ssize_t>(Size)) {
            state.SkipWithError("write failed");
            break;
        }
        unsigned int got = 0;
        while (got < ReplySize) {
            const ssize_t n = read(peer.descriptor, buffer.data() + got, ReplySize - got);
            if (n <= 0)
                break;
            got += static_cast<unsigned int>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Size);
    // Gives the raw server its end of file. It comes before the destructor of peer, which waits
    // for that process.
    close(peer.descriptor);
}

void RoundTripKiv(benchmark::State& state) { Exchange(state, kSmall); }
void BulkKiv(benchmark::State& state) { Exchange(state, kLarge); }

const bool registered = [] {
    kivbench::Pair("pipe_protocol_round_trip_64B", RoundTripKiv, "raw_socketpair", RawExchange<kSmall, kSmall>);
    // The raw server's single byte plays the part of the empty reply: it tells the client that the
    // whole message has arrived before the next one is sent.
    kivbench::Pair("pipe_protocol_transfer_1MiB", BulkKiv, "raw_socket", RawExchange<kLarge, 1>);
    return true;
}();

}  // namespace
