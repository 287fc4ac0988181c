// A growable stream in memory. It owns its buffer, or is connected to a
// caller's buffer that it never grows or releases.
#pragma once

#include "base/KivBasSeekableStream.h"

class KivBasMemoryStream : public KivBasSeekableStream {
public:
    // Smallest capacity an owned buffer grows to; growth doubles from here.
    static constexpr unsigned int MIN_GROWTH_CAPACITY = 1024;
    // Largest capacity an owned buffer may have.
    static constexpr unsigned long long MAX_CAPACITY = 1ULL << 31;

    // Maps the stream's own buffer in place; valid until the buffer changes.
    class MapContext : public KivBasStreamMapContext::InternalContext {
    public:
        int Unmap() override { return KIV_OK; }
    };

    KivBasMemoryStream() = default;
    ~KivBasMemoryStream() override;

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }

    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(long long position, const unsigned char* buffer, unsigned int size,
              unsigned int* transferred = nullptr, KivBasAsyncStreamOperationContext* context = nullptr) override;
    int GetSize(long long& size) override;
    int Resize(long long size) override;
    int MapImpl(long long position, unsigned int size, KivBasStreamMapContext::InternalContext*& context,
                bool readOnly) override;

    // Empties the stream and moves to its start, keeping an owned buffer of at
    // least size bytes.
    int Create(unsigned int size);
    // Takes ownership of a buffer allocated with array new.
    void AttachBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity);
    // Uses a caller's buffer without owning it; it is never grown or released.
    void ConnectToBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity);
    // Hands the buffer to the caller, who releases it with array delete.
    unsigned char* DetachBuffer();
    void Close();
    int Reserve(unsigned int capacity);

    unsigned char* GetBuffer() const { return m_buffer; }
    unsigned int GetLength() const { return m_length; }
    unsigned int GetCapacity() const { return m_capacity; }

private:
    // Releases the current buffer and takes this one, from position 0.
    void UseBuffer(unsigned char* buffer, unsigned int length, unsigned int capacity, bool owned);

    bool m_ownsBuffer = true;
    unsigned char* m_buffer = nullptr;
    unsigned int m_length = 0;
    unsigned int m_capacity = 0;
};
