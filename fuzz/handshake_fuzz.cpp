// The pipe-protocol handshake ("KIVCOM", version 4, XOR keys) against an
// untrusted peer; the first byte picks the end. The server side is driven as
// the asynchronous handler drives it: 10 bytes of Hello head, then the
// 2 * idLength + 4 bytes the head names, which must be exactly the rest of the
// Hello, then the key messages framed or bare by the agreed version. The
// client side runs the synchronous exchange and the asynchronous client
// handler on the peer's answers. Every answer either end stores is one of the
// exchange's own messages, and no read it asks for exceeds the Hello limit.
#include "base/comm/KivBasCommPipeProtocol.h"
#include "base/server/KivBasCommMessageStorage.h"
#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocolSyncHandler.h"
#include "base/server/KivBasSrvRequest.h"
#include "fuzz/KivFuzzWireStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using Protocol = KivBasCommPipeProtocol;
using detail::KivBasCommMessageStorage;
using Limits = detail::KivBasPipeHandshakeLimits;

constexpr unsigned short OWN_VERSION = KIV_COMM_PROTOCOL_VERSION;
constexpr unsigned int HELLO_HEAD = Protocol::ServerHandshakeHandler::HELLO_HEAD_SIZE;
// The id's UTF-16 units, then version and flags.
constexpr unsigned int MAX_HELLO_REST = 2 * Limits::MAX_PROTOCOL_ID_UNITS + 4;
// A peer that keeps being refused gets no more turns than this.
constexpr unsigned int MAX_STEPS = 64;

// The peer's bytes, taken in the pieces the handler asks for.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Take(unsigned char* target, size_t length)
    {
        if (length > m_size - m_position)
            return false;
        if (length != 0)
            std::memcpy(target, m_data + m_position, length);
        m_position += length;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

bool Fill(KivBasCommMessageStorage& storage, unsigned int size, Input& input)
{
    if (storage.PrepareReceivedData(size) < 0)
        std::abort();
    return input.Take(const_cast<unsigned char*>(storage.GetDataBuffer()), size);
}

bool Grow(KivBasCommMessageStorage& storage, unsigned int size, Input& input)
{
    unsigned char* added = nullptr;
    if (storage.GrowReceivedData(size, added) < 0)
        std::abort();
    return input.Take(added, size);
}

unsigned short KeywordOf(const KivBasCommMessageStorage& storage)
{
    if (storage.GetDataSize() < 2)
        std::abort();
    const unsigned char* data = storage.GetDataBuffer();
    return static_cast<unsigned short>(data[0] | data[1] << 8);
}

// After the version is agreed: one message framed (from the framed version on)
// or bare, one byte at a time while the handler finds it incomplete. Returns
// the handler's result, or 1 when the peer's bytes ran out.
template <class Handshake>
int ReadAgreed(Handshake& handshake, KivBasCommMessageStorage& read, typename Protocol::KivBasCommMessageLoader& loader,
               bool& reply, typename Protocol::KivBasCommMessageSerializer& serializer, Input& input)
{
    const bool framed = Protocol::IsFramed(handshake.GetProtocolVersion());
    detail::KivBasCommAsyncMessageReceiver receiver(read);
    receiver.SetUnframed(!framed);
    receiver.StartReceiving();
    for (;;) {
        KivBasSrvRequest request;
        int result = receiver.PrepareRead(request);
        if (KIV_FAILED(result))
            return result;
        if (request.GetType() != KivBasSrvRequest::RequestRead)
            return KIV_E_NOT_SUPPORTED;  // no descriptor comes during a handshake
        if (!input.Take(request.GetBuffer(), request.GetLength()))
            return 1;
        result = receiver.ProcessChunk();
        if (KIV_FAILED(result))
            return result;
        if (!receiver.IsMessageComplete())
            continue;
        read.ResetPositions();
        result = handshake.ProcessIncomingMessage(loader, reply, serializer);
        if (result != KIV_E_MESSAGE_INCOMPLETE || framed)
            return result;
    }
}

void Server(Input& input)
{
    Protocol::ServerHandshakeHandler handshake;
    handshake.SetProtocolVersion(OWN_VERSION);
    KivBasCommMessageStorage read;
    KivBasCommMessageStorage write;
    Protocol::KivBasCommMessageLoader loader(read);
    Protocol::KivBasCommMessageSerializer serializer(write);
    unsigned int keyBytes = 0;
    for (unsigned int step = 0; step < MAX_STEPS && !handshake.IsHandshakeFinished(); ++step) {
        bool reply = false;
        write.Clear();
        int result;
        if (!handshake.IsProtocolVersionEstablished()) {
            read.Clear();
            if (handshake.GetRequestedReadSize() != HELLO_HEAD || !Fill(read, HELLO_HEAD, input))
                return;
            result = handshake.ProcessIncomingMessage(loader, reply, serializer);
            if (result != KIV_E_MESSAGE_INCOMPLETE)
                return;
            const unsigned int rest = handshake.GetRequestedReadSize();
            if (rest > MAX_HELLO_REST || rest < 4)
                std::abort();
            if (!Grow(read, rest, input))
                return;
            read.ResetPositions();
            result = handshake.ProcessIncomingMessage(loader, reply, serializer);
            if (KIV_FAILED(result))
                return;
            // The head's length named exactly the Hello's bytes.
            if (!read.WasAllDataRead() || !reply)
                std::abort();
            // Success (keyword 1) or a Result (keyword 2 and a refusing code).
            const unsigned short answer = KeywordOf(write);
            const bool agreed = handshake.IsProtocolVersionEstablished();
            if (agreed != (answer == detail::KIV_PIPE_KEYWORD_SUCCESS) ||
                (answer == detail::KIV_PIPE_KEYWORD_SUCCESS && write.GetDataSize() != 2) ||
                (answer == detail::KIV_PIPE_KEYWORD_RESULT && write.GetDataSize() != 6) ||
                handshake.GetProtocolVersion() > OWN_VERSION)
                std::abort();
            if (agreed) {
                loader.SetProtocolVersion(handshake.GetProtocolVersion());
                serializer.SetProtocolVersion(handshake.GetProtocolVersion());
            }
            continue;
        }
        result = ReadAgreed(handshake, read, loader, reply, serializer, input);
        if (result != KIV_OK)
            return;
        if (reply) {
            // The server's half of the key: as long as the client's.
            Protocol::SendXK1K2Message xk1k2;
            unsigned short keyword = 0;
            Protocol::KivBasCommMessageLoader answer(write);
            answer.SetProtocolVersion(handshake.GetProtocolVersion());
            if (answer.LoadStoredKeyword(keyword) < 0 || keyword != detail::KIV_PIPE_KEYWORD_SEND_XK1K2 ||
                answer.LoadParameters(keyword, xk1k2) < 0 || !write.WasAllDataRead())
                std::abort();
            keyBytes = xk1k2.GetKey().GetSize();
            if (keyBytes > Limits::MAX_KEY_SIZE)
                std::abort();
        }
    }
    Protocol::ServerHandshakeHandler::LayerPointer layer;
    if (handshake.IsHandshakeFinished() && (handshake.GetTransportEncodingLayer(layer) < 0 || layer.IsEmpty()))
        std::abort();
}

void AsyncClient(Input& input)
{
    Protocol::ClientHandshakeHandler handshake;
    handshake.SetProtocolVersion(OWN_VERSION);
    KivBasCommMessageStorage read;
    KivBasCommMessageStorage write;
    Protocol::KivBasCommMessageLoader loader(read);
    Protocol::KivBasCommMessageSerializer serializer(write);
    if (handshake.InitiateHandshake(serializer) < 0 || KeywordOf(write) != detail::KIV_PIPE_KEYWORD_HELLO)
        std::abort();
    unsigned short offered = OWN_VERSION;
    for (unsigned int step = 0; step < MAX_STEPS && !handshake.IsHandshakeFinished(); ++step) {
        bool reply = false;
        int result;
        if (!handshake.IsProtocolVersionEstablished()) {
            read.Clear();
            if (!Fill(read, handshake.GetRequestedReadSize(), input))
                return;
            write.Clear();
            result = handshake.ProcessIncomingMessage(loader, reply, serializer);
            if (result == KIV_E_MESSAGE_INCOMPLETE) {
                const unsigned int more = handshake.GetRequestedReadSize();
                if (more > MAX_HELLO_REST || !Grow(read, more, input))
                    return;
                read.ResetPositions();
                result = handshake.ProcessIncomingMessage(loader, reply, serializer);
            }
            if (KIV_FAILED(result))
                return;
            if (!reply)
                std::abort();
            // Another Hello one version lower, or the first key message.
            const unsigned short next = KeywordOf(write);
            if (next == detail::KIV_PIPE_KEYWORD_HELLO) {
                if (handshake.GetProtocolVersion() != --offered || offered == 0)
                    std::abort();
            } else if (next != detail::KIV_PIPE_KEYWORD_SEND_XK1 || !handshake.IsProtocolVersionEstablished()) {
                std::abort();
            } else {
                loader.SetProtocolVersion(handshake.GetProtocolVersion());
                serializer.SetProtocolVersion(handshake.GetProtocolVersion());
            }
            continue;
        }
        write.Clear();
        result = ReadAgreed(handshake, read, loader, reply, serializer, input);
        if (result != KIV_OK)
            return;
        if (!handshake.IsHandshakeFinished() || !reply || KeywordOf(write) != detail::KIV_PIPE_KEYWORD_SEND_K1K2)
            std::abort();
    }
}

void SyncClient(const uint8_t* data, size_t size)
{
    kiv_fuzz::WireStream stream(data, size);
    Protocol::ClientConnectionHandler handler(stream);
    const int result = handler.InitializeProtocol(OWN_VERSION, 0);
    // The first Hello offers the own version under the protocol's id.
    static const unsigned char hello[] = {4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 'K', 0, 'I', 0, 'V', 0,
                                          'C', 0, 'O', 0, 'M', 0, OWN_VERSION, 0, 0, 0};
    const auto& written = stream.Written();
    if (written.size() < sizeof hello || std::memcmp(written.data(), hello, sizeof hello) != 0)
        std::abort();
    if (KIV_SUCCEEDED(result) &&
        (handler.GetProtocolVersion() == 0 || handler.GetProtocolVersion() > OWN_VERSION))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned char side = data[0] % 3;
    ++data;
    --size;
    Input input(data, size);
    if (side == 0)
        Server(input);
    else if (side == 1)
        AsyncClient(input);
    else
        SyncClient(data, size);
    return 0;
}
