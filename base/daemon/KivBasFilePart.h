// A window [start, end) of another seekable stream shown as a stream of its
// own, and the form in which such a window arrives from another process
// (owning the rebuilt file under it).
#pragma once

#include "base/KivBasSeekableStream.h"
#include "base/KivBasStreamMapContext.h"

class KivBasFilePart : public KivBasSeekableStream {
public:
    // The window in underlying coordinates, translated from the underlying
    // stream's own mapping, which it holds and releases.
    class MapContext : public KivBasStreamMapContext::InternalContext {
    public:
        MapContext() = default;
        ~MapContext() override;
        int Unmap() override;

        KivBasStreamMapContext::InternalContext* inner = nullptr;
    };

    // The underlying stream is not owned. An end below start makes the window empty.
    KivBasFilePart(KivBasSeekableStream* underlying, long long start, long long end);
    ~KivBasFilePart() override = default;

    bool Initialized() const override { return m_underlying->Initialized(); }
    bool GetAsynchronousModeAllowed() const override { return m_underlying->GetAsynchronousModeAllowed(); }
    bool CanRead() const override { return m_underlying->CanRead(); }
    bool CanWrite() const override { return m_underlying->CanWrite(); }
    bool CanBeSentToOtherProcess() override { return m_underlying->CanBeSentToOtherProcess(); }
    // Kind word 3, the underlying stream's record, then start, end, effective
    // end, underlying size and window length as signed 64-bit values.
    int WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport) override;
    // Loads the five values. They came from another process: start and end
    // must satisfy 0 <= start <= end, and the sizes are fetched again from the
    // underlying stream instead of trusting the record.
    int ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport) override;

    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    // The window's length, fetched once: growing the underlying stream later
    // does not grow the window.
    int GetSize(long long& size) override;
    int Resize(long long size) override;
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(long long position, const unsigned char* buffer, unsigned int size,
              unsigned int* transferred = nullptr, KivBasAsyncStreamOperationContext* context = nullptr) override;
    int MapImpl(long long position, unsigned int size, KivBasStreamMapContext::InternalContext*& context,
                bool readOnly) override;

private:
    int Refresh();
    // Cuts a request at position of size bytes to the window; false when
    // nothing of it lies inside.
    int CheckPosition(long long position, unsigned int size, unsigned int* transferred, bool& done);

    KivBasSeekableStream* m_underlying;
    long long m_start;
    long long m_end;
    long long m_effectiveEnd = 0;
    long long m_underlyingSize = -1;
    long long m_windowLength = 0;
};

namespace detail {

// Owns the rebuilt underlying file and the part over it, and forwards every
// stream operation to the part. Usable only after ReadStateAndReconstruct.
class KivBasClonedFilePart : public KivBasSeekableStream {
public:
    KivBasClonedFilePart() = default;
    ~KivBasClonedFilePart() override;

    bool Initialized() const override { return m_part != nullptr && m_part->Initialized(); }
    bool GetAsynchronousModeAllowed() const override { return m_part->GetAsynchronousModeAllowed(); }
    // CanRead and CanWrite keep the stream base's answer (false), although
    // reads and writes work.
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_part->Read(buffer, size, transferred, context);
    }
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_part->Write(buffer, size, transferred, context);
    }
    bool CanBeSentToOtherProcess() override { return m_part->CanBeSentToOtherProcess(); }
    int WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport) override
    {
        return m_part->WriteIdAndState(target, transport);
    }
    // Rebuilds the file under the part (a file or a spool file only) and
    // then the part; the kind word 3 has been read by the caller.
    int ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport) override;
    int GetCurrentPosition(long long& position) override { return m_part->GetCurrentPosition(position); }
    int Seek(long long offset, SeekBase base) override { return m_part->Seek(offset, base); }
    int GetSize(long long& size) override { return m_part->GetSize(size); }
    int Resize(long long size) override { return m_part->Resize(size); }
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_part->Read(position, buffer, size, transferred, context);
    }
    int Write(long long position, const unsigned char* buffer, unsigned int size,
              unsigned int* transferred = nullptr, KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_part->Write(position, buffer, size, transferred, context);
    }
    int MapImpl(long long position, unsigned int size, KivBasStreamMapContext::InternalContext*& context,
                bool readOnly) override
    {
        return m_part->MapImpl(position, size, context, readOnly);
    }

private:
    void Release();

    KivBasSeekableStream* m_underlying = nullptr;
    KivBasFilePart* m_part = nullptr;
};

}  // namespace detail
