// Reads, writes and mappings cut to a window of another stream, and the
// window's record for another process.
#include "base/daemon/KivBasFilePart.h"

#include "base/KivBasPersistent.h"
#include "base/daemon/KivBasStreamToOtherProcess.h"

#include <new>

namespace {
// A mapping of the whole window must fit the 32-bit size of a mapped view.
constexpr long long MAX_WHOLE_WINDOW_MAP = 0xFFFFFFFFLL;
}  // namespace

// A destructor cannot return a result, so a caller that must know whether the flush succeeded
// calls Unmap first. The call made here then finds inner null and does nothing.
KivBasFilePart::MapContext::~MapContext()
{
    Unmap();
}

int KivBasFilePart::MapContext::Unmap()
{
    if (inner == nullptr)
        return KIV_OK;
    // Flushing comes first so that a failure is reported while the view still exists. On failure
    // inner is kept, and the call can be repeated.
    int result = inner->Flush();
    if (KIV_SUCCEEDED(result))
        result = inner->Unmap();
    if (KIV_FAILED(result))
        return result;
    delete inner;
    inner = nullptr;
    return KIV_OK;
}

// An end before the start gives an empty window at the start: 100 and 40 become 100 to 100.
KivBasFilePart::KivBasFilePart(KivBasSeekableStream* underlying, long long start, long long end)
    : m_underlying(underlying), m_start(start), m_end(end < start ? start : end)
{
}

// Measures the underlying stream once; -1 marks a size not yet asked for. Later growth or
// shrinking of the stream is not noticed. A window from 100 to 500 over a stream of 300 bytes gets
// the effective end 300 and the length 200.
int KivBasFilePart::Refresh()
{
    if (m_underlyingSize != -1)
        return KIV_OK;
    long long size = 0;
    const int result = m_underlying->GetSize(size);
    if (KIV_FAILED(result))
        return result;
    m_underlyingSize = size;
    m_effectiveEnd = m_end < size ? m_end : size;
    m_windowLength = m_effectiveEnd - m_start;
    return KIV_OK;
}

int KivBasFilePart::GetSize(long long& size)
{
    const int result = Refresh();
    if (KIV_FAILED(result))
        return result;
    size = m_windowLength;
    return KIV_OK;
}

int KivBasFilePart::Resize(long long)
{
    return KIV_E_NOT_SUPPORTED;
}

// Shared entry check of Read and Write. When done is true the caller returns the result as it is,
// even if it is KIV_OK. When done is false, position lies inside the window and at least one byte
// follows it. A size of zero succeeds at any position that is not negative, without measuring the
// stream.
int KivBasFilePart::CheckPosition(long long position, unsigned int size, unsigned int* transferred, bool& done)
{
    done = true;
    if (position < 0)
        return KIV_E_INVALID_ARG;
    if (size == 0) {
        if (transferred != nullptr)
            *transferred = 0;
        return KIV_OK;
    }
    const int result = Refresh();
    if (KIV_FAILED(result))
        return result;
    // This also covers a window that starts beyond the stream's end: its length is negative, so no
    // position is inside it.
    if (position >= m_windowLength) {
        if (transferred != nullptr)
            *transferred = 0;
        return KIV_E_END_OF_STREAM;
    }
    done = false;
    return KIV_OK;
}

int KivBasFilePart::Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred,
                         KivBasAsyncStreamOperationContext* context)
{
    bool done = false;
    const int checked = CheckPosition(position, size, transferred, done);
    if (done)
        return checked;
    // The sum is formed in 64 bits. In a window of 200 bytes that starts at 100, a read of 100
    // bytes at position 150 is cut to 50 and goes to position 250 of the underlying stream.
    const bool cut = position + size > m_windowLength;
    if (cut)
        size = static_cast<unsigned int>(m_windowLength - position);
    const int result = m_underlying->Read(m_start + position, buffer, size, transferred, context);
    // Only a plain KIV_OK is replaced; errors and other codes of the underlying stream reach the
    // caller unchanged.
    return result == KIV_OK && cut ? KIV_I_END_OF_STREAM : result;
}

int KivBasFilePart::Write(long long position, const unsigned char* buffer, unsigned int size,
                          unsigned int* transferred, KivBasAsyncStreamOperationContext* context)
{
    bool done = false;
    const int checked = CheckPosition(position, size, transferred, done);
    if (done)
        return checked;
    // Shortening the write keeps the bytes behind the window untouched. Unlike in Read, no special
    // result marks the cut, so a caller has to look at the count.
    if (position + size > m_windowLength)
        size = static_cast<unsigned int>(m_windowLength - position);
    return m_underlying->Write(m_start + position, buffer, size, transferred, context);
}

int KivBasFilePart::MapImpl(long long position, unsigned int size,
                            KivBasStreamMapContext::InternalContext*& context, bool readOnly)
{
    long long windowLength = 0;
    int result = GetSize(windowLength);
    if (KIV_FAILED(result))
        return result;
    if (position < 0)
        return KIV_E_INVALID_ARG;
    long long wanted = size;
    // Size zero asks for everything from position to the window's end. The limit ensures that this
    // length fits the 32-bit size passed on below.
    if (size == 0) {
        if (windowLength >= MAX_WHOLE_WINDOW_MAP)
            return KIV_E_INVALID_ARG;
        wanted = windowLength - position;
    }
    if (wanted > windowLength - position)
        wanted = windowLength - position;
    if (wanted < 0)
        wanted = 0;
    if (position >= windowLength)
        return KIV_E_END_OF_STREAM;

    // The outer context owns the inner one, so deleting it on the error path below also unmaps a
    // view that was already made.
    MapContext* outer = new (std::nothrow) MapContext;
    if (outer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    const unsigned int requested = static_cast<unsigned int>(wanted);
    result = m_underlying->MapImpl(m_start + position, requested, outer->inner, readOnly);
    // A view without usable bytes is given back and reported as the end of the stream, unless
    // giving it back fails; then that error is returned.
    if (KIV_SUCCEEDED(result) && outer->inner != nullptr && outer->inner->available == 0) {
        result = outer->Unmap();
        if (KIV_SUCCEEDED(result))
            result = KIV_E_END_OF_STREAM;
    }
    if (KIV_FAILED(result) || outer->inner == nullptr) {
        delete outer;
        return KIV_FAILED(result) ? result : KIV_E_FAILED;
    }
    const KivBasStreamMapContext::InternalContext& inner = *outer->inner;
    if (inner.available < requested)
        result = KIV_I_END_OF_STREAM;

    // The inner view in window coordinates: bytes before the window's start
    // and beyond its end are cut off.
    const long long innerEnd = inner.dataPosition + inner.dataSize;
    // The inner view may start before the requested position and reach past the window. Take a
    // window from 100 to 300 and a request at position 50, for which the inner view covers 0 to
    // 4096 with its position at 150. Then 100 bytes are cut in front and 3796 behind, leaving 200;
    // the outer position is 50 and its data starts at 0.
    const long long windowEnd = m_start + windowLength;
    const long long frontCut = inner.dataPosition < m_start ? m_start - inner.dataPosition : 0;
    const long long backCut = innerEnd > windowEnd ? innerEnd - windowEnd : 0;
    const long long length = inner.dataSize - frontCut - backCut;
    outer->data = inner.data + frontCut;
    outer->dataSize = length > 0 ? static_cast<unsigned int>(length) : 0;
    outer->position = inner.position - m_start;
    outer->dataPosition = frontCut > 0 || inner.dataPosition <= m_start ? 0 : inner.dataPosition - m_start;
    // The comparison uses the window's nominal end. Where the stream stops before it, the inner
    // view's own flag reports the end.
    outer->atEnd = innerEnd >= m_end || inner.atEnd;
    outer->readOnly = readOnly;
    // This counts the bytes of the view that lie before the requested position and are therefore
    // not available to the caller. With 200 bytes of data and position 50, 150 remain, limited
    // further by what was asked for and what the inner view offers.
    const long long beyond = outer->position - outer->dataPosition;
    if (beyond > outer->dataSize) {
        outer->available = 0;
    } else {
        unsigned int available = static_cast<unsigned int>(outer->dataSize - beyond);
        const unsigned int limit = inner.available < requested ? inner.available : requested;
        if (limit != 0 && available > limit)
            available = limit;
        outer->available = available;
    }
    context = outer;
    return result;
}

int KivBasFilePart::WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport)
{
    // The order is the record's format: the kind, the underlying stream's own record, then the
    // five values as ReadStateAndReconstruct loads them. After a failure nothing more is written.
    int result = KivBasPersistent::StoreWordValue(target, KivBasStreamKindFilePart);
    if (KIV_SUCCEEDED(result))
        result = m_underlying->WriteIdAndState(target, transport);
    const long long values[] = {m_start, m_end, m_effectiveEnd, m_underlyingSize, m_windowLength};
    for (long long value : values) {
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::StoreFileSizeValue(target, value);
    }
    return result;
}

int KivBasFilePart::ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport&)
{
    // All five values must be read although the last three are measured anew below; otherwise
    // whatever follows in source would be read from the wrong place.
    long long* const values[] = {&m_start, &m_end, &m_effectiveEnd, &m_underlyingSize, &m_windowLength};
    for (long long* value : values) {
        const int result = KivBasPersistent::LoadFileSizeValue(source, *value);
        if (KIV_FAILED(result))
            return result;
    }
    // The record bypasses the constructor and its correction of the end, so the bounds are checked
    // here.
    if (m_start < 0 || m_end < m_start)
        return KIV_E_INVALID_DATA;
    // A window beyond the real file would map pages past its end (SIGBUS on
    // access): the sizes are the file's own.
    m_underlyingSize = -1;
    // Refresh measures only while m_underlyingSize is -1; if it fails, these zeros leave an empty
    // window instead of the received sizes.
    m_effectiveEnd = 0;
    m_windowLength = 0;
    return Refresh();
}

namespace detail {

KivBasClonedFilePart::~KivBasClonedFilePart()
{
    Release();
}

// The pointers are reset so that a repeated call, such as the destructor's after a failed
// reconstruction, deletes nothing twice.
void KivBasClonedFilePart::Release()
{
    delete m_underlying;
    m_underlying = nullptr;
    delete m_part;
    m_part = nullptr;
}

int KivBasClonedFilePart::ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport)
{
    // An earlier pair is dropped first, so the object can be reconstructed more than once.
    Release();
    int result = KivBasReceiveFileFromOtherProcess(m_underlying, source, transport);
    if (KIV_FAILED(result))
        return result;
    // The empty window is only a start value; the part's own ReadStateAndReconstruct replaces it.
    // The file has to be received before this, because its record comes first and the part needs
    // it to measure the size.
    m_part = new (std::nothrow) KivBasFilePart(m_underlying, 0, 0);
    if (m_part == nullptr) {
        Release();
        return KIV_E_OUT_OF_MEMORY;
    }
    result = m_part->ReadStateAndReconstruct(source, transport);
    if (KIV_FAILED(result)) {
        Release();
        return result;
    }
    return KIV_OK;
}

}  // namespace detail
