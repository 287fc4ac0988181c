// The owned byte buffers of the scan-daemon messages' names, paths and data.
#include "tcpd/frontends/protocols/KivScandMessage.h"

#include <cstring>
#include <new>

namespace {

// Bytes a load allocates ahead of the data that has really arrived.
constexpr unsigned int LOAD_CHUNK_SIZE = 4096;

}  // namespace

namespace detail {

// The new copy is complete before Attach frees the old bytes, so data may even point into this
// buffer. Size 0 empties the buffer without reading data, so data may then be null. Three bytes
// "abc" take four bytes of memory, but GetSize reports 3 and only those three go on the wire.
int KivScandBuffer::Assign(const void* data, unsigned int size)
{
    if (size == 0) {
        Clear();
        return KIV_OK;
    }
    unsigned char* copy = new (std::nothrow) unsigned char[size + 1];
    if (copy == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    std::memcpy(copy, data, size);
    copy[size] = 0;
    Attach(copy, size);
    return KIV_OK;
}

// Two NULs are written: the first belongs to the counted bytes and travels with them, the second
// is the hidden one. "abc" with length 3 allocates 5 bytes and gives size 4. An empty text
// therefore has size 1, unlike Assign with size 0, which leaves no bytes at all.
int KivScandBuffer::AssignText(const char* text, unsigned int length)
{
    unsigned char* copy = new (std::nothrow) unsigned char[length + 2];
    if (copy == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    if (length != 0)
        std::memcpy(copy, text, length);
    copy[length] = 0;
    copy[length + 1] = 0;
    Attach(copy, length + 1);
    return KIV_OK;
}

void KivScandBuffer::Attach(unsigned char* data, unsigned int size)
{
    Clear();
    m_data = data;
    // A null pointer gives an empty buffer whatever size says, so GetData and GetSize always agree
    // about emptiness.
    m_size = data != nullptr ? size : 0;
}

unsigned char* KivScandBuffer::Detach(unsigned int& size)
{
    // The members are reset so that the destructor does not free bytes which now belong to the
    // caller. An empty buffer yields null and size 0.
    unsigned char* data = m_data;
    size = m_size;
    m_data = nullptr;
    m_size = 0;
    return data;
}

void KivScandBuffer::Clear()
{
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
}

// Exchanges pointers only and cannot fail, which is why the loaders use it as their last step,
// after everything that can go wrong.
void KivScandBuffer::Swap(KivScandBuffer& other)
{
    unsigned char* data = m_data;
    const unsigned int size = m_size;
    m_data = other.m_data;
    m_size = other.m_size;
    other.m_data = data;
    other.m_size = size;
}

int KivScandBuffer::Store(KivBasStream& stream) const
{
    int result = KivBasPersistent::StoreSizeValue(stream, m_size);
    if (KIV_SUCCEEDED(result) && m_size != 0)
        result = KivBasPersistent::StoreByteArray(stream, m_data, m_size);
    return result;
}

int KivScandBuffer::Load(KivBasStream& stream, unsigned int maximum, LastByte last)
{
    unsigned int size = 0;
    int result = KivBasPersistent::LoadBoundedSizeValue(stream, size, maximum, 1);
    if (KIV_FAILED(result))
        return result;
    // Read chunk by chunk: an unframed message is parsed again with every
    // byte that arrives, and a size from the peer is only a claim.
    unsigned char* data = nullptr;
    unsigned int capacity = 0;
    unsigned int loaded = 0;
    while (loaded < size) {
        const unsigned int chunk = size - loaded < LOAD_CHUNK_SIZE ? size - loaded : LOAD_CHUNK_SIZE;
        // Capacity doubles but never exceeds the announced size, and it always covers the next
        // chunk. For a size of 10000 the allocations hold 4096, then 8192, then 10000 bytes, each
        // plus one for the hidden NUL.
        if (loaded + chunk > capacity) {
            unsigned int grown = capacity * 2 < size ? capacity * 2 : size;
            if (grown < loaded + chunk)
                grown = loaded + chunk;
            unsigned char* larger = new (std::nothrow) unsigned char[grown + 1];
            if (larger == nullptr) {
                delete[] data;
                return KIV_E_OUT_OF_MEMORY;
            }
            if (loaded != 0)
                std::memcpy(larger, data, loaded);
            delete[] data;
            data = larger;
            capacity = grown;
        }
        result = KivBasPersistent::LoadByteArray(stream, data + loaded, chunk);
        if (KIV_FAILED(result)) {
            delete[] data;
            return result;
        }
        loaded += chunk;
    }
    if (size != 0) {
        // Overwrites the last counted byte and keeps the size: "abcde" sent without a NUL becomes
        // "abcd" with size 5. A name that already ends with its NUL is unchanged.
        if (last == TerminateText)
            data[size - 1] = 0;
        data[size] = 0;
    }
    Attach(data, size);
    return KIV_OK;
}

}  // namespace detail
