// Framing of pipe-protocol messages on the wire: one frame per message, a
// 10-byte header and the message bytes, then an optional descriptor block
// whose descriptors travel one per socket message. Headers are never encoded.
// A synchronous form over a blocking stream and an asynchronous sender and
// receiver that prepare the requests of a poll-loop connection.
#pragma once

#include "base/KivBasCommStream.h"
#include "base/server/KivBasCommMessageStorage.h"

class KivBasSrvRequest;

namespace detail {

// Limits and layout of a frame, shared by both forms.
struct KivBasCommFrame {
    // First header: further blocks (1 byte), block type (1 byte), size (8 bytes).
    static constexpr unsigned int HEADER_SIZE = 10;
    // Further block headers: type (1 byte), size or count (8 bytes).
    static constexpr unsigned int BLOCK_HEADER_SIZE = 9;
    static constexpr unsigned char BLOCK_DATA = 0;
    static constexpr unsigned char BLOCK_DESCRIPTORS = 1;
    // Largest message a receiver takes: a peer's size is checked against it
    // before anything is allocated.
    static constexpr unsigned int MAX_MESSAGE_SIZE = 64u * 1024 * 1024;
    // Most descriptors one message may bring; a flood ends the connection.
    static constexpr unsigned int MAX_DESCRIPTORS = 16;
    // A message up to this size without descriptors goes out with its header
    // in one write: one system call and one poll round fewer per message.
    static constexpr unsigned int JOINED_WRITE_LIMIT = 4096;
    // Message bytes are taken in steps of this size, or of what already
    // arrived when that is more: a size a peer announces makes this end hold
    // at most about twice what the peer really sent.
    static constexpr unsigned int RECEIVE_STEP = 64u * 1024;

    // The next step towards want message bytes when have arrived (want > have).
    static unsigned int NextReceiveStep(unsigned int have, unsigned int want);

    // A block's 8-byte size or count: KIV_E_VALUE_OVERFLOW when its upper half
    // is not 0.
    static int DecodeSize(const unsigned char* bytes, unsigned int& size);
    static void EncodeSize(unsigned char* bytes, unsigned long long size);
    // The first header of a frame of size message bytes.
    static void EncodeHeader(unsigned char* header, bool descriptors, unsigned int size);
};

class KivBasCommSyncMessageTransport {
public:
    // The frame header, the stored data, then the descriptor header and each
    // descriptor through the stream. The first failure is returned.
    static int SendMsg(KivBasCommStream& stream, KivBasCommMessageStorage& storage);
    // Clears the storage and reads one whole frame into it: data at read
    // position 0, received descriptors owned by the storage. The data is read
    // in receive steps, so a frame cut short costs no more than it brought.
    static int ReceiveMsg(KivBasCommStream& stream, KivBasCommMessageStorage& storage);
};

class KivBasCommAsyncMessageSender {
public:
    explicit KivBasCommAsyncMessageSender(KivBasCommMessageStorage& storage) : m_storage(storage) {}

    void SetUnframed(bool unframed) { m_unframed = unframed; }
    bool IsUnframed() const { return m_unframed; }
    void StartSending() { m_state = StateStart; }
    bool HaveDataToSend() const { return m_state != StateDone; }
    // Fills request with the next chunk to write; the caller schedules it.
    int SendChunk(KivBasSrvRequest& request);

private:
    enum State { StateStart = 0, StateHeaderSent = 1, StateDescriptors = 2, StateDone = 3 };

    // The frame header, joined with a small message.
    int StartFrame(KivBasSrvRequest& request);

    State m_state = StateDone;
    KivBasCommMessageStorage& m_storage;
    bool m_unframed = true;
    unsigned int m_descriptorsSent = 0;
    unsigned char m_header[KivBasCommFrame::HEADER_SIZE + KivBasCommFrame::JOINED_WRITE_LIMIT] = {};
};

class KivBasCommAsyncMessageReceiver {
public:
    explicit KivBasCommAsyncMessageReceiver(KivBasCommMessageStorage& storage) : m_storage(storage) {}

    void SetUnframed(bool unframed) { m_unframed = unframed; }
    bool IsUnframed() const { return m_unframed; }
    // Back to the first read; clears the storage.
    void StartReceiving();
    // Fills request with the next read. Unframed, after the keyword, it asks
    // for what the last parse of the storage ran short of (at least one byte),
    // in receive steps; beyond KivBasCommFrame::MAX_MESSAGE_SIZE it fails with
    // KIV_E_INVALID_DATA.
    int PrepareRead(KivBasSrvRequest& request);
    // Digests what the last request read: block headers are checked here
    // (KIV_E_MALFORMED_INPUT for an unknown block type, KIV_E_VALUE_OVERFLOW
    // and KIV_E_INVALID_DATA for sizes and counts beyond the limits).
    int ProcessChunk();
    // Unframed: the stored bytes may be parsed again, as they reach what the
    // last parse ran short of.
    bool IsMessageComplete() const { return m_unframed ? m_state == StateData : m_state == StateComplete; }

private:
    enum State {
        StateFirstHeader = 0,
        StateBlockHeader = 1,
        StateData = 2,
        StateDescriptors = 3,
        StateComplete = 4,
    };

    int ProcessBlockHeader(unsigned char type, const unsigned char* size);
    void EndOfBlock();

    State m_state = StateFirstHeader;
    KivBasCommMessageStorage& m_storage;
    bool m_unframed = true;
    unsigned char m_header[KivBasCommFrame::HEADER_SIZE] = {};
    unsigned int m_remaining = 0;
    // The bytes the read now prepared asks for (data reads).
    unsigned int m_step = 0;
    unsigned char m_furtherBlocks = 0;
    unsigned long long m_descriptor = 0;
};

}  // namespace detail
