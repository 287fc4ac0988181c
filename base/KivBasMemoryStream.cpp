// The memory stream: positional transfer, geometric growth and in-place
// mapping of its buffer.
#include "base/KivBasMemoryStream.h"

#include <cstring>
#include <new>

namespace {
constexpr long long kPositionLimit = 1LL << 32;  // positions must fit 32 bits
}

KivBasMemoryStream::~KivBasMemoryStream()
{
    Close();
}

// Succeeds without allocating when an owned buffer is large enough. A connected buffer is dropped
// in favour of a new owned one, whatever its capacity.
int KivBasMemoryStream::Create(unsigned int size)
{
    if (m_ownsBuffer && m_capacity >= size) {
        // The kept buffer is empty again, and so is the position: a write at
        // the old position would leave stale bytes of the earlier content in
        // front of the new ones.
        m_length = 0;
        m_position = 0;
        return KIV_OK;
    }
    // Allocated before the old buffer is released, so running out of memory leaves the stream as
    // it was. Size 0 still allocates one byte, though the recorded capacity stays 0.
    unsigned char* buffer = new (std::nothrow) unsigned char[size == 0 ? 1 : size];
    if (buffer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    UseBuffer(buffer, 0, size, true);
    return KIV_OK;
}

void KivBasMemoryStream::AttachBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity)
{
    UseBuffer(buffer, length, capacity, true);
}

void KivBasMemoryStream::ConnectToBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity)
{
    UseBuffer(buffer, length, capacity, false);
}

void KivBasMemoryStream::UseBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity, bool owned)
{
    // Must come before the assignments, because Close clears all the fields set below and resets
    // the position. The new buffer must not be the one already owned, which is freed here.
    Close();
    m_ownsBuffer = owned;
    m_buffer = buffer;
    m_length = length;
    m_capacity = capacity;
}

unsigned char* KivBasMemoryStream::DetachBuffer()
{
    unsigned char* buffer = m_buffer;
    m_buffer = nullptr;
    m_length = 0;
    m_capacity = 0;
    // Back to the state of a newly constructed stream, so a later Reserve allocates a buffer of
    // its own.
    m_ownsBuffer = true;
    return buffer;
}

void KivBasMemoryStream::Close()
{
    if (m_ownsBuffer)
        delete[] m_buffer;
    m_buffer = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_position = 0;
    // With no buffer and no ownership, Reserve can still allocate, since it refuses just a
    // non-null buffer that is not owned. A second Close deletes nothing.
    m_ownsBuffer = false;
}

// Grows by doubling, so a run of small writes does not reallocate each time. On failure the
// buffer, length and capacity are unchanged; on success earlier pointers into an owned buffer are
// invalid.
int KivBasMemoryStream::Reserve(unsigned int capacity)
{
    if (capacity <= m_capacity)
        return KIV_OK;
    if (!m_ownsBuffer && m_buffer != nullptr)
        return KIV_E_STREAM_NOT_OWNED;
    if (capacity > MAX_CAPACITY)
        return KIV_E_OUT_OF_MEMORY;
    // Computed in 64 bits: a capacity of 1500 with 5000 requested goes 3000, then 6000.
    unsigned long long newCapacity = m_capacity < MIN_GROWTH_CAPACITY ? MIN_GROWTH_CAPACITY : m_capacity;
    while (newCapacity < capacity)
        newCapacity *= 2;
    unsigned char* buffer = new (std::nothrow) unsigned char[newCapacity];
    if (buffer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    if (m_length != 0)
        std::memcpy(buffer, m_buffer, m_length);
    if (m_ownsBuffer)
        delete[] m_buffer;
    m_buffer = buffer;
    // The cast loses nothing: the last doubling started below the request, which is at most 2^31,
    // so the result is below 2^32.
    m_capacity = static_cast<unsigned int>(newCapacity);
    m_ownsBuffer = true;
    return KIV_OK;
}

int KivBasMemoryStream::GetSize(long long& size)
{
    size = m_length;
    return KIV_OK;
}

int KivBasMemoryStream::Resize(long long size)
{
    if (size < 0 || size >= kPositionLimit)
        return KIV_E_BEYOND_STREAM;
    const int result = Reserve(static_cast<unsigned int>(size));
    if (KIV_FAILED(result))
        return result;
    m_length = static_cast<unsigned int>(size);
    // Shrinking pulls the position back to the new end; growing leaves it alone.
    if (m_position > size)
        m_position = size;
    return KIV_OK;
}

int KivBasMemoryStream::Read(long long position, unsigned char* buffer, unsigned int size,
                             unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    if (size == 0) {
        if (transferred)
            *transferred = 0;
        return KIV_OK;
    }
    if (position < 0 || position >= kPositionLimit || position > m_length)
        return KIV_E_END_OF_STREAM;
    const unsigned int remaining = m_length - static_cast<unsigned int>(position);
    if (remaining >= size) {
        std::memcpy(buffer, m_buffer + position, size);
        if (transferred)
            *transferred = size;
        return KIV_OK;
    }
    // A short read needs transferred to report its size; without it nothing is copied. With length
    // 10, position 8 and size 5, two bytes are copied and KIV_I_END_OF_STREAM is returned.
    if (remaining == 0 || transferred == nullptr)
        return KIV_E_END_OF_STREAM;
    std::memcpy(buffer, m_buffer + position, remaining);
    *transferred = remaining;
    return KIV_I_END_OF_STREAM;
}

int KivBasMemoryStream::Write(long long position, const unsigned char* buffer, unsigned int size,
                              unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    // Checked apart so that a huge position cannot wrap the sum.
    if (position < 0 || position >= kPositionLimit ||
        static_cast<unsigned long long>(position) + size >= static_cast<unsigned long long>(kPositionLimit))
        return KIV_E_END_OF_STREAM;
    const unsigned int end = static_cast<unsigned int>(position) + size;
    // A connected buffer passes while end fits its capacity; past that the write fails before any
    // byte is copied.
    const int result = Reserve(end);
    if (KIV_FAILED(result))
        return result;
    if (size != 0)
        std::memcpy(m_buffer + position, buffer, size);
    if (transferred)
        *transferred = size;
    // Overwriting earlier bytes never shortens the stream.
    if (end > m_length)
        m_length = end;
    return KIV_OK;
}

int KivBasMemoryStream::MapImpl(long long position, unsigned int size,
                                KivBasStreamMapContext::InternalContext*& context, bool readOnly)
{
    // Position equal to the length is refused too, so an empty stream cannot be mapped.
    if (position < 0 || position >= m_length)
        return KIV_E_END_OF_STREAM;
    MapContext* mapped = new (std::nothrow) MapContext;
    if (mapped == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    const unsigned int rest = m_length - static_cast<unsigned int>(position);
    mapped->data = m_buffer;
    mapped->position = position;
    mapped->dataPosition = 0;
    mapped->dataSize = m_length;
    // Size 0 asks for everything left. With length 100 and position 30, sizes 0 and 90 both give
    // 70, and size 20 gives 20.
    mapped->available = (size == 0 || size > rest) ? rest : size;
    mapped->atEnd = true;
    mapped->readOnly = readOnly;
    context = mapped;
    return KIV_OK;
}
