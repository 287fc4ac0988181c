// Pipe-protocol framing on bytes from an untrusted peer. The synchronous
// transport and the asynchronous receiver read one frame from the same bytes
// and must agree on whether it is whole, on its message bytes, its
// descriptors and the bytes it took. The message bytes are then read as a
// store message three more ways: unframed by the asynchronous receiver, which
// reads what each parse ran short of, and by the synchronous handler both
// unframed and in a frame. All must agree with one load of the bytes: a
// message that loads from its first k bytes is read unframed after exactly k
// bytes, in a frame only when k is all. The one difference: a message that
// needs more bytes than any message may hold is incomplete to the one load,
// and the asynchronous receiver refuses it at once.
#include "base/server/KivBasCommMessageStorage.h"
#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocolSyncHandler.h"
#include "base/server/KivBasSrvRequest.h"
#include "fuzz/KivFuzzStoreMessages.h"
#include "fuzz/KivFuzzWireStream.h"

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using detail::KivBasCommFrame;
using detail::KivBasCommMessageStorage;
using Bytes = std::vector<unsigned char>;
using kiv_fuzz::WireStream;

// A request never asks for more reads than a frame of the most descriptors has
// blocks, and an unframed message never more reads than it has bytes.
constexpr unsigned int MAX_FRAMED_READS = 4 * 256 + 2 * KivBasCommFrame::MAX_DESCRIPTORS + 8;

struct Frame {
    int result = KIV_OK;
    size_t taken = 0;
    Bytes data;
    unsigned int descriptors = 0;
};

Bytes DataOf(const KivBasCommMessageStorage& storage)
{
    const unsigned char* data = storage.GetDataBuffer();
    return data == nullptr ? Bytes() : Bytes(data, data + storage.GetDataSize());
}

Frame ReadSync(const unsigned char* data, size_t size)
{
    WireStream stream(data, size);
    KivBasCommMessageStorage storage;
    storage.SetDescriptorTransportAllowed(true);
    Frame frame;
    frame.result = detail::KivBasCommSyncMessageTransport::ReceiveMsg(stream, storage);
    frame.taken = stream.Position();
    frame.data = DataOf(storage);
    frame.descriptors = storage.GetDescriptorCount();
    return frame;
}

// Fills each read request the receiver prepares from the bytes, as the poll
// loop would; a read the bytes cannot satisfy ends the frame early.
Frame ReadAsync(const unsigned char* data, size_t size)
{
    KivBasCommMessageStorage storage;
    storage.SetDescriptorTransportAllowed(true);
    detail::KivBasCommAsyncMessageReceiver receiver(storage);
    receiver.SetUnframed(false);
    receiver.StartReceiving();
    Frame frame;
    for (unsigned int reads = 0;; ++reads) {
        if (reads > MAX_FRAMED_READS)
            std::abort();
        KivBasSrvRequest request;
        frame.result = receiver.PrepareRead(request);
        if (KIV_FAILED(frame.result))
            break;
        if (request.GetType() == KivBasSrvRequest::RequestReadDescriptor) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                std::abort();
            *request.GetDescriptorSlot() = static_cast<unsigned long long>(fd);
        } else if (request.GetType() == KivBasSrvRequest::RequestRead) {
            if (request.GetLength() > size - frame.taken) {
                frame.result = KIV_E_END_OF_STREAM;
                break;
            }
            if (request.GetLength() != 0)
                std::memcpy(request.GetBuffer(), data + frame.taken, request.GetLength());
            frame.taken += request.GetLength();
        } else {
            std::abort();
        }
        frame.result = receiver.ProcessChunk();
        if (KIV_FAILED(frame.result) || receiver.IsMessageComplete())
            break;
    }
    frame.data = DataOf(storage);
    frame.descriptors = storage.GetDescriptorCount();
    return frame;
}

// One store message loaded from the bytes: its result, the bytes it took and
// the bytes it stores.
struct Loaded {
    int result = KIV_OK;
    size_t taken = 0;
    Bytes stored;
};

// The framed version, and the last one before it that travels bare.
constexpr unsigned short FRAMED_VERSION = KivBasCommPipeProtocol::FIRST_FRAMED_VERSION;
constexpr unsigned short BARE_VERSION = FRAMED_VERSION - 1;

Loaded LoadFrom(KivBasCommMessageStorage& storage, unsigned short version)
{
    KivBasCommPipeProtocol::KivBasCommMessageLoader loader(storage);
    loader.SetProtocolVersion(version);
    Loaded loaded;
    unsigned short keyword = 0;
    loaded.result = loader.LoadStoredKeyword(keyword);
    if (KIV_FAILED(loaded.result))
        return loaded;
    auto message = kiv_fuzz::MakeStoreMessage(keyword, version);
    if (!message) {
        loaded.result = KIV_E_UNKNOWN_KEYWORD;
        return loaded;
    }
    loaded.result = loader.LoadParameters(keyword, *message);
    if (KIV_FAILED(loaded.result))
        return loaded;
    KivBasCommMessageStorage out;
    if (message->StoreMessage(out, version) < 0)
        std::abort();
    loaded.stored = DataOf(out);
    return loaded;
}

// The bytes a message took are those the load left unread: a message whose
// sub-item maps repeat a name stores shorter than it came.
Loaded LoadOnce(const Bytes& message, unsigned short version)
{
    KivBasCommMessageStorage storage;
    if (!message.empty()) {
        if (storage.PrepareReceivedData(static_cast<unsigned int>(message.size())) < 0)
            std::abort();
        std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), message.data(), message.size());
    }
    Loaded loaded = LoadFrom(storage, version);
    unsigned long long remaining = 0;
    if (!storage.GetRemainingLength(remaining) || remaining > message.size())
        std::abort();
    loaded.taken = message.size() - remaining;
    return loaded;
}

// The asynchronous receiver unframed: the keyword, then what each parse of
// the message ran short of. A message that needs more than any message may
// hold is refused before it is read.
Loaded ReadUnframedAsync(const Bytes& message)
{
    KivBasCommMessageStorage storage;
    detail::KivBasCommAsyncMessageReceiver receiver(storage);
    receiver.SetUnframed(true);
    receiver.StartReceiving();
    size_t taken = 0;
    for (;;) {
        KivBasSrvRequest request;
        const int prepared = receiver.PrepareRead(request);
        if (prepared == KIV_E_INVALID_DATA && storage.GetNeededSize() > KivBasCommFrame::MAX_MESSAGE_SIZE)
            return Loaded{prepared, taken, {}};
        if (prepared < 0 || request.GetType() != KivBasSrvRequest::RequestRead)
            std::abort();
        if (request.GetLength() > message.size() - taken)
            return Loaded{KIV_E_MESSAGE_INCOMPLETE, taken, {}};
        std::memcpy(request.GetBuffer(), message.data() + taken, request.GetLength());
        taken += request.GetLength();
        if (receiver.ProcessChunk() < 0 || !receiver.IsMessageComplete())
            std::abort();
        storage.ResetPositions();
        Loaded loaded = LoadFrom(storage, BARE_VERSION);
        loaded.taken = taken;
        if (loaded.result != KIV_E_MESSAGE_INCOMPLETE)
            return loaded;
    }
}

// The synchronous handler at a version of its choice, as after a handshake.
class SyncHandler : public detail::KivBasPipeConnectionHandlerBase<KivBasCommPipeProtocol> {
public:
    SyncHandler(KivBasCommStream& stream, unsigned short version) : KivBasPipeConnectionHandlerBase(stream)
    {
        m_version = version;
    }
};

Loaded ReadSyncHandler(const Bytes& wire, unsigned short version)
{
    WireStream stream(wire.data(), wire.size());
    SyncHandler handler(stream, version);
    Loaded loaded;
    unsigned short keyword = 0;
    const size_t at = KivBasCommPipeProtocol::IsFramed(version) ? KivBasCommFrame::HEADER_SIZE : 0;
    if (wire.size() >= at + 2)
        keyword = static_cast<unsigned short>(wire[at] | wire[at + 1] << 8);
    auto message = kiv_fuzz::MakeStoreMessage(keyword, version);
    if (!message) {
        loaded.result = KIV_E_UNKNOWN_KEYWORD;
        return loaded;
    }
    message->SetKeyword(keyword);
    loaded.result = handler.ReceiveMessage(keyword, *message);
    loaded.taken = stream.Position();
    if (KIV_SUCCEEDED(loaded.result)) {
        KivBasCommMessageStorage out;
        if (message->StoreMessage(out, version) < 0)
            std::abort();
        loaded.stored = DataOf(out);
    }
    return loaded;
}

bool Loads(const Loaded& loaded) { return KIV_SUCCEEDED(loaded.result); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Frame sync = ReadSync(data, size);
    const Frame async = ReadAsync(data, size);
    // The asynchronous receiver passes over an empty block of any type, where
    // the synchronous one refuses an unknown type and lets an empty data
    // block replace the data: the one known difference of the two.
    const bool emptyUnknownBlock = sync.result == KIV_E_MALFORMED_INPUT && KIV_SUCCEEDED(async.result);
    if (KIV_SUCCEEDED(sync.result) != KIV_SUCCEEDED(async.result) && !emptyUnknownBlock)
        std::abort();
    if (KIV_SUCCEEDED(sync.result) && (sync.taken != async.taken || sync.descriptors != async.descriptors ||
                                       (sync.data != async.data && !sync.data.empty())))
        std::abort();

    // The frame's message, or the bytes as they came when they make none.
    const Bytes message = KIV_SUCCEEDED(sync.result) ? sync.data : Bytes(data, data + size);
    if (message.size() > KivBasCommFrame::JOINED_WRITE_LIMIT)
        return 0;
    const Loaded once = LoadOnce(message, BARE_VERSION);
    const Loaded unframed = ReadUnframedAsync(message);
    const bool refusedAtOnce = once.result == KIV_E_MESSAGE_INCOMPLETE && unframed.result == KIV_E_INVALID_DATA;
    if (Loads(once) != Loads(unframed) || (!Loads(once) && once.result != unframed.result && !refusedAtOnce))
        std::abort();
    if (Loads(once) && (unframed.taken != once.taken || unframed.stored != once.stored))
        std::abort();

    // The synchronous handler below the framed version reads the bare bytes;
    // at it, the message in a frame of its own and nothing after.
    const Loaded bare = ReadSyncHandler(message, BARE_VERSION);
    if (Loads(bare) != Loads(once) || (Loads(once) && (bare.taken != once.taken || bare.stored != once.stored)))
        std::abort();
    Bytes framed(KivBasCommFrame::HEADER_SIZE);
    KivBasCommFrame::EncodeHeader(framed.data(), false, static_cast<unsigned int>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    const Loaded inFrame = ReadSyncHandler(framed, FRAMED_VERSION);
    const Loaded framedOnce = LoadOnce(message, FRAMED_VERSION);
    const bool whole = Loads(framedOnce) && framedOnce.taken == message.size();
    if (Loads(inFrame) != whole || (whole && inFrame.stored != framedOnce.stored))
        std::abort();
    return 0;
}
