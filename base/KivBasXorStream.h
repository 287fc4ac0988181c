// Masking of pipe-protocol streams: bytes are combined by exclusive-or with a
// key agreed at run time, from a phase that both ends advance in step. This
// is the protocol's own obfuscation scheme, not a cipher.
#pragma once

#include "base/KivBasSeekableStream.h"
#include "base/KivBasVector.h"

#include <cstring>

// Keys and phase of one masked stream.
class KivBasXorStreamImpl {
public:
    // Writes are masked through one scratch buffer of this size.
    static constexpr unsigned int WRITE_CHUNK_SIZE = 16384;

    // Both keys become copies of key; the phase restarts at 0.
    int SetKey(const unsigned char* key, unsigned int length);
    int SetReadKey(const unsigned char* key, unsigned int length);
    int SetWriteKey(const unsigned char* key, unsigned int length);

    long long phase = 0;
    KivBasVector<unsigned char> readKey;
    KivBasVector<unsigned char> writeKey;
    bool enabled = false;

protected:
    // Replaces one key by a copy of key; the phase restarts at 0.
    int ReplaceKey(KivBasVector<unsigned char>& target, const unsigned char* key, unsigned int length);
    // Masks buffer chunk by chunk through one scratch buffer, from startPhase
    // on, and hands each chunk to write(chunk, length, written). total counts
    // what was written, also when a later chunk fails; a chunk of which
    // nothing was taken ends the loop.
    template <class WriteChunk>
    int WriteChunks(const unsigned char* buffer, unsigned int size, long long startPhase, unsigned int& total,
                    WriteChunk write) const
    {
        unsigned char scratch[WRITE_CHUNK_SIZE];
        int result = KIV_OK;
        total = 0;
        while (total < size) {
            const unsigned int chunk = size - total < WRITE_CHUNK_SIZE ? size - total : WRITE_CHUNK_SIZE;
            MaskCopy(scratch, buffer + total, chunk, writeKey, startPhase + total);
            unsigned int written = 0;
            result = write(scratch, chunk, written);
            if (KIV_FAILED(result))
                return result;
            total += written;
            if (written == 0)
                break;
        }
        return result;
    }

    // Masks (or unmasks) size bytes in place with key, starting at the phase.
    void Mask(unsigned char* data, unsigned int size, const KivBasVector<unsigned char>& key,
              long long startPhase) const;
    // As Mask, from source into target in the same pass (target may equal source).
    void MaskCopy(unsigned char* target, const unsigned char* source, unsigned int size,
                  const KivBasVector<unsigned char>& key, long long startPhase) const;
    // As Mask of data in place, with the result also copied to copy in the
    // same pass (copy must not overlap data).
    void MaskAndCopy(unsigned char* data, unsigned char* copy, unsigned int size,
                     const KivBasVector<unsigned char>& key, long long startPhase) const;

private:
    // MaskCopy, and with a copy (not null) the result written there as well.
    void MaskInto(unsigned char* target, unsigned char* copy, const unsigned char* source, unsigned int size,
                  const KivBasVector<unsigned char>& key, long long startPhase) const;
};

// Masks a plain stream; reads and writes advance one common phase.
class KivBasXorStream : public KivBasStream, public KivBasXorStreamImpl {
public:
    bool Initialized() const override { return target != nullptr; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return target != nullptr && target->CanRead(); }
    bool CanWrite() const override { return target != nullptr && target->CanWrite(); }
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;

    KivBasStream* target = nullptr;  // carries the masked bytes; not owned
};

// Masks a seekable stream so that any position can be read or written: the
// key index follows the position plus a fixed phase.
class KivBasSeekableXorStream : public KivBasDefaultMappingStream, public KivBasXorStreamImpl {
public:
    bool Initialized() const override { return target != nullptr; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return target != nullptr && target->CanRead(); }
    bool CanWrite() const override { return target != nullptr && target->CanWrite(); }

    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(long long position, const unsigned char* buffer, unsigned int size,
              unsigned int* transferred = nullptr, KivBasAsyncStreamOperationContext* context = nullptr) override;
    int GetCurrentPosition(long long& position) override;
    int Seek(long long offset, SeekBase base) override;
    int GetSize(long long& size) override;
    int Resize(long long size) override;

    // The key phase of the position that offset and base name, as Seek reads them.
    int GetPhaseAtPosition(long long& phase, long long offset, SeekBase base);

    KivBasSeekableStream* target = nullptr;  // carries the masked bytes; not owned

private:
    // Fails without a target; for a sequential transfer, position becomes the
    // target's current position.
    int Locate(long long& position, bool sequential);
    // Reads size bytes at position (sequential: at the target's current
    // position, moving it) and unmasks them.
    int ReadUnmasked(long long position, bool sequential, unsigned char* buffer, unsigned int size,
                     unsigned int* transferred);
    // Masks and writes size bytes at position (sequential: at the target's
    // current position, moving it), in chunks.
    int WriteMasked(long long position, bool sequential, const unsigned char* buffer, unsigned int size,
                    unsigned int* transferred);
};
