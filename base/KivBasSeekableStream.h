// A stream with a position: sequential reads and writes go through the
// positional operations at the current position, and windows of it can be
// mapped into memory.
#pragma once

#include "base/KivBasStream.h"
#include "base/KivBasStreamMapContext.h"

class KivBasSeekableStream : public KivBasStream {
public:
    // A fixed underlying type: a base that callers pass from outside this set
    // is a value the seeks refuse, not undefined behaviour.
    enum SeekBase : int { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

    using KivBasStream::Read;
    using KivBasStream::Write;

    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;

    virtual int GetCurrentPosition(long long& position);
    // The size less the position, from GetSize and GetCurrentPosition.
    bool GetRemainingLength(unsigned long long& length) override;
    virtual int Seek(long long offset, SeekBase base);
    virtual int GetSize(long long& size) = 0;
    virtual int Resize(long long size) = 0;
    virtual int Read(long long position, unsigned char* buffer, unsigned int size,
                     unsigned int* transferred = nullptr,
                     KivBasAsyncStreamOperationContext* context = nullptr) = 0;
    virtual int Write(long long position, const unsigned char* buffer, unsigned int size,
                      unsigned int* transferred = nullptr,
                      KivBasAsyncStreamOperationContext* context = nullptr) = 0;
    virtual int MapImpl(long long position, unsigned int size,
                        KivBasStreamMapContext::InternalContext*& context, bool readOnly) = 0;

protected:
    long long m_position = 0;
};

// Maps windows by copying them in through the positional Read and back out
// through the positional Write; for streams that have no memory of their own.
class KivBasDefaultMappingStream : public KivBasSeekableStream {
public:
    class DefaultMapContext : public KivBasStreamMapContext::InternalContext {
    public:
        explicit DefaultMapContext(KivBasDefaultMappingStream* stream) : m_stream(stream) {}
        ~DefaultMapContext() override;
        int Flush() override;
        int Unmap() override;
        virtual bool CanRead() const { return m_stream->CanRead(); }
        virtual bool CanWrite() const { return m_stream->CanWrite(); }

    private:
        KivBasDefaultMappingStream* m_stream;
    };

    int MapImpl(long long position, unsigned int size, KivBasStreamMapContext::InternalContext*& context,
                bool readOnly) override;
};
