// The message storage of the pipe protocols: stored bytes, buffered decoding
// through the encoding layer, and descriptors owned until handed out.
#include "base/server/KivBasCommMessageStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace detail {

namespace {

// Positions of a memory stream fit 32 bits.
constexpr unsigned long long MEMORY_STREAM_END = 1ull << 32;

// Descriptors are kept as 64-bit values; the low 32 bits carry the int that close() takes, so a
// stored 7 closes descriptor 7. The result of close() is ignored.
void CloseDescriptor(unsigned long long descriptor)
{
    close(static_cast<int>(descriptor & 0xFFFFFFFFu));
}

}  // namespace

long long KivBasCommMessageStorage::DataPosition() const
{
    long long position = 0;
    const_cast<KivBasMemoryStream&>(m_data).GetCurrentPosition(position);
    return position;
}

int KivBasCommMessageStorage::Read(unsigned char* buffer, unsigned int length, unsigned int* transferred,
                                   KivBasAsyncStreamOperationContext*)
{
    if (transferred != nullptr)
        *transferred = 0;
    if (length == 0)
        return KIV_OK;
    // Without buffered decoding the layer pulls the bytes out of m_data itself and may deliver
    // them in pieces, so the loop runs until length bytes are decoded.
    if (m_layer != nullptr && !m_bufferedDecoding) {
        unsigned int done = 0;
        while (done < length) {
            unsigned int got = 0;
            const int result = m_layer->Read(buffer + done, length - done, m_data, &got);
            if (KIV_FAILED(result))
                return result;
            // The pieces already read have moved the position, so only the missing part is
            // reported: with 6 of 10 bytes read from position 0, needed is 4 and the recorded end
            // is still 10.
            if (got == 0)
                return ReportShortLength(length - done);
            done += got;
        }
    } else {
        const long long position = DataPosition();
        // A short read is refused here before a byte is decoded or the position moves, so the same
        // read can be repeated once more data has arrived. At position 4 with 10 bytes stored, a
        // read of 8 fails and records 12 as the needed size.
        if (position + length > m_data.GetLength())
            return ReportShortLength(length);
        const unsigned int start = static_cast<unsigned int>(position);
        const unsigned int end = start + length;
        // With m_decodedEnd at 10, a read of 8 from position 6 copies 4 plain bytes, then decodes
        // and copies bytes 10 to 13 and moves m_decodedEnd to 14. The test on start keeps the
        // subtraction below from wrapping.
        if (m_layer != nullptr && m_received && end > m_decodedEnd && start <= m_decodedEnd) {
            // The bytes decoded before, then the rest decoded and copied out
            // in one pass.
            const unsigned int decoded = m_decodedEnd - start;
            if (decoded != 0)
                std::memcpy(buffer, m_data.GetBuffer() + start, decoded);
            m_layer->DecodeAndCopy(m_data.GetBuffer() + m_decodedEnd, buffer + decoded, end - m_decodedEnd);
            m_decodedEnd = end;
            // The bytes were taken straight from the buffer, which leaves the stream position
            // behind, so it is moved by hand.
            const int result = m_data.Seek(static_cast<long long>(end), KivBasSeekableStream::SEEK_FROM_START);
            if (KIV_FAILED(result))
                return result;
        } else {
            // Undecoded bytes get here only when the read starts beyond m_decodedEnd. The gap is
            // decoded too, because the layer's coding depends on order: with m_decodedEnd at 4, a
            // read of bytes 8 to 11 decodes 4 to 11.
            if (m_layer != nullptr && m_received && end > m_decodedEnd) {
                m_layer->DecodeInPlace(m_data.GetBuffer() + m_decodedEnd, end - m_decodedEnd);
                m_decodedEnd = end;
            }
            // Without a count the memory stream moves everything or fails.
            const int result = m_data.Read(buffer, length);
            if (KIV_FAILED(result))
                return result;
        }
    }
    if (transferred != nullptr)
        *transferred = length;
    return KIV_OK;
}

bool KivBasCommMessageStorage::GetRemainingLength(unsigned long long& length)
{
    const long long position = DataPosition();
    length = position < m_data.GetLength() ? static_cast<unsigned long long>(m_data.GetLength() - position) : 0;
    return true;
}

int KivBasCommMessageStorage::ReportShortLength(unsigned long long needed)
{
    // The distance is turned into an offset from the first byte, and only the largest one is kept,
    // so a later, smaller shortage does not lower it.
    const unsigned long long end = static_cast<unsigned long long>(DataPosition()) + needed;
    if (end > m_needed)
        m_needed = end;
    return KIV_E_END_OF_STREAM;
}

int KivBasCommMessageStorage::Write(const unsigned char* data, unsigned int length, unsigned int* transferred,
                                    KivBasAsyncStreamOperationContext*)
{
    if (transferred != nullptr)
        *transferred = 0;
    const unsigned int old = m_data.GetLength();
    if (m_layer == nullptr) {
        const int result = m_data.Write(static_cast<long long>(old), data, length);
        if (KIV_FAILED(result))
            return result;
    } else {
        // Encoded on the way in: one pass over the bytes, not a copy and a
        // pass. The memory stream's own write refuses the same end.
        if (static_cast<unsigned long long>(old) + length >= MEMORY_STREAM_END)
            return KIV_E_END_OF_STREAM;
        // Room is made before anything is encoded, so a failed resize leaves the layer's position
        // and m_encoded as they were.
        const int result = m_data.Resize(static_cast<long long>(old) + length);
        if (KIV_FAILED(result))
            return result;
        if (length != 0)
            m_layer->EncodeCopy(m_data.GetBuffer() + old, data, length);
        m_encoded += length;
    }
    // The position is now at the end; reading the stored bytes back needs ResetPositions first.
    m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_END);
    if (transferred != nullptr)
        *transferred = length;
    return KIV_OK;
}

int KivBasCommMessageStorage::AppendPlain(const unsigned char* data, unsigned int length)
{
    const int result = m_data.Write(static_cast<long long>(m_data.GetLength()), data, length);
    return KIV_FAILED(result) ? result : KIV_OK;
}

int KivBasCommMessageStorage::ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext*)
{
    if (m_readIndex >= m_descriptors.GetSize())
        return KIV_E_END_OF_STREAM;
    // Advancing the index passes ownership: Clear closes only descriptors from m_readIndex on.
    descriptor = m_descriptors[m_readIndex++];
    return KIV_OK;
}

int KivBasCommMessageStorage::WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext*)
{
    const int duplicate = fcntl(static_cast<int>(descriptor & 0xFFFFFFFFu), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, errno);
    const unsigned long long value = static_cast<unsigned long long>(static_cast<long long>(duplicate));
    const int result = m_descriptors.PushBack(value);
    if (KIV_FAILED(result)) {
        // The duplicate is in no list yet, so it would leak if it were not closed here.
        CloseDescriptor(value);
        return result;
    }
    return KIV_OK;
}

int KivBasCommMessageStorage::PutReceivedDescriptor(unsigned long long descriptor)
{
    const int result = m_descriptors.PushBack(descriptor);
    if (KIV_FAILED(result))
        CloseDescriptor(descriptor);
    return result;
}

unsigned long long KivBasCommMessageStorage::GetNextDescriptorForSend()
{
    // All bits set means that no descriptor is left to send. A returned one still belongs to the
    // storage.
    if (m_sendIndex >= m_descriptors.GetSize())
        return ~0ull;
    return m_descriptors[m_sendIndex++];
}

int KivBasCommMessageStorage::PrepareReceivedData(unsigned int size)
{
    int result = m_data.Resize(size);
    if (KIV_SUCCEEDED(result))
        result = m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    if (KIV_FAILED(result))
        return result;
    m_received = true;
    m_decodedEnd = 0;
    return KIV_OK;
}

int KivBasCommMessageStorage::GrowReceivedData(unsigned int extra, unsigned char*& added)
{
    const unsigned int old = m_data.GetLength();
    // Unsigned addition wraps on overflow: 4294967290 plus 10 gives 4, which is below old.
    if (old + extra < old)
        return KIV_E_VALUE_OVERFLOW;
    const int result = m_data.Resize(static_cast<long long>(old) + extra);
    if (KIV_FAILED(result))
        return result;
    // m_decodedEnd stays, so earlier bytes remain decoded and only the new tail is still to be
    // decoded.
    m_received = true;
    // Taken after the resize, which may move the buffer.
    added = m_data.GetBuffer() + old;
    return KIV_OK;
}

bool KivBasCommMessageStorage::WasAllDataRead() const
{
    return DataPosition() == static_cast<long long>(m_data.GetLength()) && m_readIndex == m_descriptors.GetSize();
}

void KivBasCommMessageStorage::ResetPositions()
{
    m_readIndex = 0;
    m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
}

void KivBasCommMessageStorage::Clear()
{
    // This must come before the data is resized to 0. If 20 bytes arrived and 12 were decoded, the
    // other 8 pass through the layer now; without buffered decoding the read position marks where
    // decoding stopped.
    if (m_received && m_layer != nullptr) {
        if (m_bufferedDecoding) {
            if (m_data.GetLength() > m_decodedEnd)
                m_layer->DecodeInPlace(m_data.GetBuffer() + m_decodedEnd, m_data.GetLength() - m_decodedEnd);
        } else {
            const long long position = DataPosition();
            if (position < m_data.GetLength())
                m_layer->DecodeInPlace(m_data.GetBuffer() + position,
                                       m_data.GetLength() - static_cast<unsigned int>(position));
        }
    }
    m_received = false;
    m_decodedEnd = 0;
    m_encoded = 0;
    m_needed = 0;
    m_data.Resize(0);
    m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    for (unsigned int i = m_readIndex; i < m_descriptors.GetSize(); ++i)
        CloseDescriptor(m_descriptors[i]);
    m_descriptors.Clear();
    m_readIndex = 0;
    m_sendIndex = 0;
}

void KivBasCommMessageStorage::DropUnsent()
{
    // The unwinding comes before Clear, which zeroes m_encoded. Bytes added by AppendPlain are not
    // in that count, so they do not shift the layer.
    if (m_layer != nullptr && m_encoded != 0)
        m_layer->UnwindEncoding(m_encoded);
    m_encoded = 0;
    Clear();
}

}  // namespace detail
