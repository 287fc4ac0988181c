// The message storage of the pipe protocols: stored bytes, buffered decoding
// through the encoding layer, and descriptors owned until handed out.
#include "base/server/KivBasCommMessageStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace detail {

namespace {

void CloseDescriptor(unsigned long long descriptor)
{
    close(static_cast<int>(descriptor & 0xFFFFFFFFu));
}

}  // namespace

int KivBasCommMessageStorage::Read(unsigned char* buffer, unsigned int length, unsigned int* transferred,
                                   KivBasAsyncStreamOperationContext*)
{
    if (transferred != nullptr)
        *transferred = 0;
    if (length == 0)
        return KIV_OK;
    if (m_layer == nullptr) {
        // Without a count the memory stream moves everything or fails.
        const int result = m_data.Read(buffer, length);
        if (KIV_FAILED(result))
            return result;
    } else if (!m_bufferedDecoding) {
        unsigned int done = 0;
        while (done < length) {
            unsigned int got = 0;
            const int result = m_layer->Read(buffer + done, length - done, m_data, &got);
            if (KIV_FAILED(result))
                return result;
            if (got == 0)
                return KIV_E_END_OF_STREAM;
            done += got;
        }
    } else {
        const unsigned int have = m_decoded.GetSize() - m_decodedPosition;
        if (have < length) {
            const int result = DecodeMore(length - have);
            if (KIV_FAILED(result))
                return result;
        }
        std::memcpy(buffer, m_decoded.Data() + m_decodedPosition, length);
        m_decodedPosition += length;
    }
    if (transferred != nullptr)
        *transferred = length;
    return KIV_OK;
}

int KivBasCommMessageStorage::DecodeMore(unsigned int count)
{
    const unsigned int old = m_decoded.GetSize();
    if (old + count < old)
        return KIV_E_END_OF_STREAM;
    int result = m_decoded.Resize(old + count);
    if (KIV_FAILED(result))
        return result;
    unsigned int filled = 0;
    while (filled < count) {
        unsigned int got = 0;
        result = m_layer->Read(m_decoded.Data() + old + filled, count - filled, m_data, &got);
        if (KIV_FAILED(result) || got == 0) {
            // Keep exactly the bytes decoded so far; shrinking cannot fail.
            m_decoded.Resize(old + filled);
            return KIV_FAILED(result) ? result : KIV_E_END_OF_STREAM;
        }
        filled += got;
    }
    return KIV_OK;
}

int KivBasCommMessageStorage::Write(const unsigned char* data, unsigned int length, unsigned int* transferred,
                                    KivBasAsyncStreamOperationContext*)
{
    if (transferred != nullptr)
        *transferred = 0;
    const int result = m_layer != nullptr ? m_layer->Write(data, length, m_data) : m_data.Write(data, length);
    if (KIV_FAILED(result))
        return result;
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
    return KIV_OK;
}

int KivBasCommMessageStorage::GrowReceivedData(unsigned int extra, unsigned char*& added)
{
    const unsigned int old = m_data.GetLength();
    if (old + extra < old)
        return KIV_E_VALUE_OVERFLOW;
    const int result = m_data.Resize(static_cast<long long>(old) + extra);
    if (KIV_FAILED(result))
        return result;
    m_received = true;
    added = m_data.GetBuffer() + old;
    return KIV_OK;
}

bool KivBasCommMessageStorage::WasAllDataRead() const
{
    long long position = 0;
    const_cast<KivBasMemoryStream&>(m_data).GetCurrentPosition(position);
    return position == static_cast<long long>(m_data.GetLength()) && m_decodedPosition == m_decoded.GetSize() &&
           m_readIndex == m_descriptors.GetSize();
}

void KivBasCommMessageStorage::ResetPositions()
{
    m_readIndex = 0;
    m_decodedPosition = 0;
    if (m_layer == nullptr || !m_bufferedDecoding)
        m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
}

void KivBasCommMessageStorage::Clear()
{
    if (m_received && m_layer != nullptr) {
        unsigned char scratch[DROP_CHUNK];
        unsigned int got = 0;
        do {
            got = 0;
            if (KIV_FAILED(m_layer->Read(scratch, sizeof(scratch), m_data, &got)))
                break;
        } while (got != 0);
    }
    m_received = false;
    m_data.Resize(0);
    m_data.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    for (unsigned int i = m_readIndex; i < m_descriptors.GetSize(); ++i)
        CloseDescriptor(m_descriptors[i]);
    m_descriptors.Clear();
    m_readIndex = 0;
    m_sendIndex = 0;
    if (m_bufferedDecoding) {
        m_decoded.Clear();
        m_decodedPosition = 0;
    }
}

}  // namespace detail
