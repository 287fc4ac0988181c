// A peer's bytes as the blocking stream of a pipe-protocol connection, for
// the fuzz targets that read frames, handshakes and messages from it.
#pragma once

#include "base/KivBasCommStream.h"

#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv_fuzz {

// The peer's bytes as a blocking stream that ends: a read past the end fails
// whole, as a socket read that meets the peer's close. Descriptors are
// new descriptors of /dev/null; writes are kept.
class WireStream : public KivBasCommStream {
public:
    WireStream(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    int Read(unsigned char* buffer, unsigned int length, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* = nullptr) override
    {
        if (transferred != nullptr)
            *transferred = 0;
        if (length > m_size - m_position)
            return KIV_E_END_OF_STREAM;
        std::memcpy(buffer, m_data + m_position, length);
        m_position += length;
        if (transferred != nullptr)
            *transferred = length;
        return KIV_OK;
    }
    int Write(const unsigned char* data, unsigned int length, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* = nullptr) override
    {
        m_written.insert(m_written.end(), data, data + length);
        if (transferred != nullptr)
            *transferred = length;
        return KIV_OK;
    }
    int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext*) override
    {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            std::abort();
        descriptor = static_cast<unsigned long long>(fd);
        return KIV_OK;
    }
    bool IsDescriptorTransportAllowed() override { return true; }
    size_t Position() const { return m_position; }
    // Everything written to the peer.
    const std::vector<unsigned char>& Written() const { return m_written; }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_position = 0;
    std::vector<unsigned char> m_written;
};

}  // namespace kiv_fuzz
