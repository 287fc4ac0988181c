// Frames of the pipe protocols: synchronous send and receive over a blocking
// stream, and the state machines of the asynchronous sender and receiver.
#include "base/server/KivBasCommMessageTransport.h"


#include <cstring>

#include "base/server/KivBasSrvRequest.h"

namespace detail {

// Puts messages on the wire as a 10-byte header with a data block and, when there are descriptors,
// a second block for them, and takes such frames apart again under fixed limits. The synchronous
// pair handles a whole frame in one call. The asynchronous sender and receiver go one request at a
// time: SendChunk and PrepareRead fill a request for the caller to schedule, and ProcessChunk
// digests a finished read before the next PrepareRead. They work on a message storage the caller
// supplies, and both also have an unframed mode that moves bare message bytes.
int KivBasCommFrame::DecodeSize(const unsigned char* bytes, unsigned int& size)
{
    unsigned long long value = 0;
    // The least significant byte comes first, whatever the byte order of the machine: 00 10
    // followed by six zero bytes gives 0x1000, that is 4096.
    for (unsigned int i = 0; i < 8; ++i)
        value |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
    // Checked on the 64-bit value, because after the cast below a size of 2^32 + 5 would pass as
    // 5.
    if ((value >> 32) != 0)
        return KIV_E_VALUE_OVERFLOW;
    size = static_cast<unsigned int>(value);
    return KIV_OK;
}

void KivBasCommFrame::EncodeSize(unsigned char* bytes, unsigned long long size)
{
    for (unsigned int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(size >> (8 * i));
}

void KivBasCommFrame::EncodeHeader(unsigned char* header, bool descriptors, unsigned int size)
{
    header[0] = descriptors ? 1 : 0;
    header[1] = BLOCK_DATA;
    EncodeSize(header + 2, size);
}

unsigned int KivBasCommFrame::NextReceiveStep(unsigned int have, unsigned int want)
{
    // From 64 KiB on, each step doubles what is there: for want = 300 KiB the steps are 64, 64,
    // 128 and 44 KiB. The unsigned difference want - have would wrap if want were below have.
    const unsigned int step = have > RECEIVE_STEP ? have : RECEIVE_STEP;
    return want - have < step ? want - have : step;
}

// ---- synchronous framing

int KivBasCommSyncMessageTransport::SendMsg(KivBasCommStream& stream, KivBasCommMessageStorage& storage)
{
    const unsigned int size = storage.GetDataSize();
    const unsigned int descriptors = storage.GetDescriptorCount();
    unsigned char header[KivBasCommFrame::HEADER_SIZE + KivBasCommFrame::JOINED_WRITE_LIMIT];
    KivBasCommFrame::EncodeHeader(header, descriptors != 0, size);
    int result;
    if (size <= KivBasCommFrame::JOINED_WRITE_LIMIT) {
        // An empty message still sends its header, so the receiver gets a frame. The copy is left
        // out because memcpy must not be given a null source even for 0 bytes.
        if (size != 0)
            std::memcpy(header + KivBasCommFrame::HEADER_SIZE, storage.GetDataBuffer(), size);
        result = stream.Write(header, KivBasCommFrame::HEADER_SIZE + size);
    } else {
        result = stream.Write(header, KivBasCommFrame::HEADER_SIZE);
        if (KIV_SUCCEEDED(result))
            result = stream.Write(storage.GetDataBuffer(), size);
    }
    if (KIV_FAILED(result) || descriptors == 0)
        return KIV_FAILED(result) ? result : KIV_OK;
    unsigned char block[KivBasCommFrame::BLOCK_HEADER_SIZE];
    block[0] = KivBasCommFrame::BLOCK_DESCRIPTORS;
    KivBasCommFrame::EncodeSize(block + 1, descriptors);
    result = stream.Write(block, sizeof(block));
    // The receiver has already been told the count, so a failure in this loop leaves a broken
    // frame on the stream.
    for (unsigned int i = 0; i < descriptors && KIV_SUCCEEDED(result); ++i)
        result = stream.WriteDescriptor(storage.GetNextDescriptorForSend(), nullptr);
    return KIV_FAILED(result) ? result : KIV_OK;
}

int KivBasCommSyncMessageTransport::ReceiveMsg(KivBasCommStream& stream, KivBasCommMessageStorage& storage)
{
    storage.Clear();
    unsigned char header[KivBasCommFrame::HEADER_SIZE];
    int result = stream.Read(header, KivBasCommFrame::HEADER_SIZE);
    if (KIV_FAILED(result))
        return result;
    unsigned int further = header[0];
    unsigned char type = header[1];
    // Stays on header + 2 for the whole frame; the end of the loop copies the size of each later
    // block there.
    const unsigned char* sizeBytes = header + 2;
    unsigned int descriptors = 0;
    for (;;) {
        unsigned int size = 0;
        result = KivBasCommFrame::DecodeSize(sizeBytes, size);
        if (KIV_FAILED(result))
            return result;
        if (type == KivBasCommFrame::BLOCK_DATA) {
            if (size > KivBasCommFrame::MAX_MESSAGE_SIZE)
                return KIV_E_INVALID_DATA;
            // Starting from 0 bytes makes the loop count this block alone, and lets a later data
            // block replace an earlier one.
            result = storage.PrepareReceivedData(0);
            while (KIV_SUCCEEDED(result) && storage.GetDataSize() < size) {
                const unsigned int step = KivBasCommFrame::NextReceiveStep(storage.GetDataSize(), size);
                unsigned char* target = nullptr;
                result = storage.GrowReceivedData(step, target);
                if (KIV_SUCCEEDED(result))
                    result = stream.Read(target, step);
            }
            if (KIV_FAILED(result))
                return result;
        } else if (type == KivBasCommFrame::BLOCK_DESCRIPTORS) {
            // The limit holds for the whole frame: with 10 descriptors taken, a block of 7 is
            // refused because 7 > 16 - 10. The subtraction cannot wrap, as this check keeps the
            // sum at 16 or less.
            if (size > KivBasCommFrame::MAX_DESCRIPTORS - descriptors)
                return KIV_E_INVALID_DATA;
            descriptors += size;
            for (unsigned int i = 0; i < size; ++i) {
                unsigned long long descriptor = 0;
                result = stream.ReadDescriptor(descriptor, nullptr);
                if (KIV_SUCCEEDED(result))
                    result = storage.PutReceivedDescriptor(descriptor);
                if (KIV_FAILED(result))
                    return result;
            }
        } else {
            return KIV_E_MALFORMED_INPUT;
        }
        // further counts the blocks after the current one, so a frame that announces 1 goes
        // through the loop twice.
        if (further == 0)
            return KIV_OK;
        --further;
        unsigned char block[KivBasCommFrame::BLOCK_HEADER_SIZE];
        result = stream.Read(block, sizeof(block));
        if (KIV_FAILED(result))
            return result;
        type = block[0];
        std::memcpy(header + 2, block + 1, 8);
    }
}

// ---- asynchronous sender

int KivBasCommAsyncMessageSender::StartFrame(KivBasSrvRequest& request)
{
    const unsigned int size = m_storage.GetDataSize();
    const bool descriptors = m_storage.GetDescriptorCount() != 0;
    KivBasCommFrame::EncodeHeader(m_header, descriptors, size);
    // Descriptors rule out the joined write: the StateHeaderSent step writes the message together
    // with the descriptor block header and would send the data a second time.
    if (!descriptors && size <= KivBasCommFrame::JOINED_WRITE_LIMIT) {
        if (size != 0)
            std::memcpy(m_header + KivBasCommFrame::HEADER_SIZE, m_storage.GetDataBuffer(), size);
        // The state names the chunk to prepare next, not what is already written; StateDone means
        // that no chunk follows this one.
        m_state = StateDone;
        return request.CreateWriteRequest(m_header, KivBasCommFrame::HEADER_SIZE + size, false);
    }
    m_state = StateHeaderSent;
    return request.CreateWriteRequest(m_header, KivBasCommFrame::HEADER_SIZE, false);
}

int KivBasCommAsyncMessageSender::SendChunk(KivBasSrvRequest& request)
{
    // A framed message of 100 bytes with 2 descriptors takes four calls: the 10-byte header, then
    // 100 + 9 bytes of message and descriptor block header, then one descriptor in each of the
    // last two.
    switch (m_state) {
    case StateStart:
        if (m_unframed) {
            m_state = StateDone;
            return request.CreateWriteRequest(m_storage.GetDataBuffer(), m_storage.GetDataSize(), false);
        }
        return StartFrame(request);
    case StateHeaderSent: {
        const unsigned int descriptors = m_storage.GetDescriptorCount();
        if (descriptors != 0) {
            unsigned char block[KivBasCommFrame::BLOCK_HEADER_SIZE];
            block[0] = KivBasCommFrame::BLOCK_DESCRIPTORS;
            KivBasCommFrame::EncodeSize(block + 1, descriptors);
            // Appended behind the message so that both leave in one write. The size in the frame
            // header was taken before this and counts the message alone.
            const int result = m_storage.AppendPlain(block, sizeof(block));
            if (KIV_FAILED(result))
                return result;
            m_descriptorsSent = 0;
            m_state = StateDescriptors;
        } else {
            m_state = StateDone;
        }
        return request.CreateWriteRequest(m_storage.GetDataBuffer(), m_storage.GetDataSize(), false);
    }
    case StateDescriptors: {
        const int result = request.CreateWriteDescriptorRequest(m_storage.GetNextDescriptorForSend());
        if (++m_descriptorsSent >= m_storage.GetDescriptorCount())
            m_state = StateDone;
        return result;
    }
    // The request stays unfilled here, so a caller has to ask HaveDataToSend first.
    case StateDone:
        break;
    }
    return KIV_OK;
}

// ---- asynchronous receiver

void KivBasCommAsyncMessageReceiver::StartReceiving()
{
    m_state = StateFirstHeader;
    m_storage.Clear();
}

int KivBasCommAsyncMessageReceiver::PrepareRead(KivBasSrvRequest& request)
{
    if (m_unframed) {
        unsigned char* target = nullptr;
        int result;
        if (m_state == StateFirstHeader) {
            // The keyword first; then what the parses find missing.
            result = m_storage.PrepareReceivedData(2);
            target = const_cast<unsigned char*>(m_storage.GetDataBuffer());
            if (KIV_SUCCEEDED(result))
                return request.CreateReadRequest(target, 2, false);
            return result;
        }
        const unsigned int have = m_storage.GetDataSize();
        // With 2 bytes there and 10 needed, want is 10. If the need is already met, want is 3, so
        // that a read brings at least one byte. The sum is 64 bits wide and cannot wrap.
        const unsigned long long want = m_storage.GetNeededSize() > have ? m_storage.GetNeededSize() : have + 1ull;
        if (want > KivBasCommFrame::MAX_MESSAGE_SIZE)
            return KIV_E_INVALID_DATA;
        // For want = 200000 and 2 bytes there, the steps are 65536, 65538 and 68924. ProcessChunk
        // reports the message as not complete in between, so no parse runs before the last step.
        m_step = KivBasCommFrame::NextReceiveStep(have, static_cast<unsigned int>(want));
        result = m_storage.GrowReceivedData(m_step, target);
        if (KIV_FAILED(result))
            return result;
        return request.CreateReadRequest(target, m_step, false);
    }
    switch (m_state) {
    case StateFirstHeader:
        m_storage.Clear();
        return request.CreateReadRequest(m_header, KivBasCommFrame::HEADER_SIZE, false);
    case StateBlockHeader:
        return request.CreateReadRequest(m_header, KivBasCommFrame::BLOCK_HEADER_SIZE, false);
    case StateData: {
        const unsigned int have = m_storage.GetDataSize();
        // have + m_remaining is the full block size at each step, since the block began at 0 bytes
        // and ProcessChunk took the earlier steps off m_remaining. ProcessBlockHeader has limited
        // that size, so the sum cannot overflow.
        m_step = KivBasCommFrame::NextReceiveStep(have, have + m_remaining);
        unsigned char* target = nullptr;
        const int result = m_storage.GrowReceivedData(m_step, target);
        if (KIV_FAILED(result))
            return result;
        return request.CreateReadRequest(target, m_step, false);
    }
    case StateDescriptors:
        // Counted when the read is prepared, so that ProcessChunk finds 0 once the last descriptor
        // has arrived. One PrepareRead must therefore go with one ProcessChunk.
        --m_remaining;
        return request.CreateReadDescriptorRequest(&m_descriptor);
    case StateComplete:
        break;
    }
    return KIV_OK;
}

int KivBasCommAsyncMessageReceiver::ProcessChunk()
{
    // Unframed, StateData and StateBlockHeader only mean that there are enough bytes for a parse
    // or not; no block is being read.
    if (m_unframed) {
        // Parsing again before the bytes the last parse missed are there
        // would only fail again.
        m_state = m_storage.GetDataSize() >= m_storage.GetNeededSize() ? StateData : StateBlockHeader;
        return KIV_OK;
    }
    switch (m_state) {
    case StateFirstHeader:
        m_furtherBlocks = m_header[0];
        return ProcessBlockHeader(m_header[1], m_header + 2);
    case StateBlockHeader:
        // A later block header has no count of further blocks, so its type stands at index 0
        // instead of 1.
        return ProcessBlockHeader(m_header[0], m_header + 1);
    case StateData:
        m_remaining -= m_step;
        if (m_remaining == 0)
            EndOfBlock();
        return KIV_OK;
    case StateDescriptors: {
        const int result = m_storage.PutReceivedDescriptor(m_descriptor);
        if (KIV_FAILED(result))
            return result;
        if (m_remaining == 0)
            EndOfBlock();
        return KIV_OK;
    }
    case StateComplete:
        break;
    }
    return KIV_OK;
}

int KivBasCommAsyncMessageReceiver::ProcessBlockHeader(unsigned char type, const unsigned char* sizeBytes)
{
    unsigned int size = 0;
    const int result = KivBasCommFrame::DecodeSize(sizeBytes, size);
    if (KIV_FAILED(result))
        return result;
    // An empty block needs no read. Going on would ask for 0 bytes, or for descriptors let
    // PrepareRead take m_remaining below 0, where it wraps.
    if (size == 0) {
        EndOfBlock();
        return KIV_OK;
    }
    if (type == KivBasCommFrame::BLOCK_DATA) {
        if (size > KivBasCommFrame::MAX_MESSAGE_SIZE)
            return KIV_E_INVALID_DATA;
        // A later data block replaces an earlier one.
        const int prepared = m_storage.PrepareReceivedData(0);
        if (KIV_FAILED(prepared))
            return prepared;
        m_state = StateData;
    } else if (type == KivBasCommFrame::BLOCK_DESCRIPTORS) {
        // The storage was cleared at the start of the frame, so its count is that of the earlier
        // blocks of this frame.
        if (size > KivBasCommFrame::MAX_DESCRIPTORS - m_storage.GetDescriptorCount())
            return KIV_E_INVALID_DATA;
        m_state = StateDescriptors;
    } else {
        return KIV_E_MALFORMED_INPUT;
    }
    // Bytes for a data block, descriptors for a descriptor block.
    m_remaining = size;
    return KIV_OK;
}

void KivBasCommAsyncMessageReceiver::EndOfBlock()
{
    // A frame whose first byte is 1 passes here twice: after the data it goes on to
    // StateBlockHeader with 0 blocks left, after the descriptors to StateComplete.
    if (m_furtherBlocks == 0) {
        m_state = StateComplete;
        return;
    }
    --m_furtherBlocks;
    m_state = StateBlockHeader;
}

}  // namespace detail
