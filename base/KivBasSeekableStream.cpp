// Sequential transfer, seeking and the copy-in mapping of seekable streams.
#include "base/KivBasSeekableStream.h"

#include <new>

// Runs the read that takes a position at m_position and advances only on success: from 100, a
// request for 50 bytes that reports 20 ends at 120. Without a transferred pointer the position
// moves by the full size. A failure leaves it where it was.
int KivBasSeekableStream::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                               KivBasAsyncStreamOperationContext* context)
{
    const int result = Read(m_position, buffer, size, transferred, context);
    if (KIV_SUCCEEDED(result))
        m_position += transferred ? *transferred : size;
    return result;
}

int KivBasSeekableStream::Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred,
                                KivBasAsyncStreamOperationContext* context)
{
    const int result = Write(m_position, buffer, size, transferred, context);
    if (KIV_SUCCEEDED(result))
        m_position += transferred ? *transferred : size;
    return result;
}

int KivBasSeekableStream::GetCurrentPosition(long long& position)
{
    position = m_position;
    return KIV_OK;
}

// Standing exactly at the end gives true and a length of 0. A position past the end, which Seek
// allows, gives false and leaves length unwritten.
bool KivBasSeekableStream::GetRemainingLength(unsigned long long& length)
{
    long long size = 0;
    long long position = 0;
    if (KIV_FAILED(GetSize(size)) || KIV_FAILED(GetCurrentPosition(position)) || position < 0 || size < position)
        return false;
    length = static_cast<unsigned long long>(size - position);
    return true;
}

// With a size of 100, an offset of -30 from the end leads to 70, and -101 fails with
// KIV_E_SEEK_BEFORE_START. Every failure leaves the position unchanged.
int KivBasSeekableStream::Seek(long long offset, SeekBase base)
{
    long long origin;
    switch (base) {
    case SEEK_FROM_START:
        origin = 0;
        break;
    case SEEK_FROM_CURRENT:
        origin = m_position;
        break;
    case SEEK_FROM_END: {
        const int result = GetSize(origin);
        if (KIV_FAILED(result))
            return result;
        break;
    }
    default:
        return KIV_E_INVALID_ARG;
    }
    long long target;
    // Signed overflow is undefined in C++, so the sum is checked while it is formed rather than
    // afterwards.
    if (__builtin_add_overflow(origin, offset, &target))
        return offset < 0 ? KIV_E_SEEK_BEFORE_START : KIV_E_INVALID_ARG;
    if (target < 0)
        return KIV_E_SEEK_BEFORE_START;
    m_position = target;
    return KIV_OK;
}

// Releases the copy without writing it back; changes reach the stream only through Flush(), called
// before this.
KivBasDefaultMappingStream::DefaultMapContext::~DefaultMapContext()
{
    Unmap();
}

int KivBasDefaultMappingStream::DefaultMapContext::Flush()
{
    if (readOnly || data == nullptr)
        return KIV_OK;
    return m_stream->Write(dataPosition, data, dataSize);
}

int KivBasDefaultMappingStream::DefaultMapContext::Unmap()
{
    delete[] data;
    // Makes a repeated Unmap() harmless and turns a later Flush() into a no-op.
    data = nullptr;
    return KIV_OK;
}

int KivBasDefaultMappingStream::MapImpl(long long position, unsigned int size,
                                        KivBasStreamMapContext::InternalContext*& context, bool readOnly)
{
    long long streamSize = 0;
    int result = GetSize(streamSize);
    if (KIV_FAILED(result))
        return result;

    // A window that reaches past the end is cut: position 90 and size 50 in a stream of 100 bytes
    // give 10. A size of 0 asks for as many bytes as the stream holds, which must fit an unsigned
    // int.
    unsigned int windowSize;
    if (size != 0) {
        if (position < 0 || position >= streamSize)
            return KIV_E_END_OF_STREAM;
        windowSize = (streamSize - position < size) ? static_cast<unsigned int>(streamSize - position) : size;
    } else {
        if (streamSize <= 0)
            return KIV_E_END_OF_STREAM;
        if (streamSize > 0xFFFFFFFELL)
            return KIV_E_BEYOND_STREAM;
        windowSize = static_cast<unsigned int>(streamSize);
    }

    unsigned char* buffer = new (std::nothrow) unsigned char[windowSize];
    if (buffer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    unsigned int got = 0;
    result = Read(position, buffer, windowSize, &got);
    if (KIV_FAILED(result)) {
        delete[] buffer;
        return result;
    }
    // Until the context takes over the buffer below, each failing path has to free it here.
    DefaultMapContext* mapped = new (std::nothrow) DefaultMapContext(this);
    if (mapped == nullptr) {
        delete[] buffer;
        return KIV_E_OUT_OF_MEMORY;
    }
    // Plain KIV_OK counts as a full window; another success code, such as KIV_I_END_OF_STREAM,
    // keeps the count the read reported.
    if (result == KIV_OK)
        got = windowSize;
    mapped->data = buffer;
    mapped->position = position;
    mapped->dataPosition = position;
    mapped->dataSize = windowSize;
    mapped->available = got;
    mapped->atEnd = position + got >= streamSize || result == KIV_I_END_OF_STREAM;
    mapped->readOnly = readOnly;
    context = mapped;
    return KIV_OK;
}
