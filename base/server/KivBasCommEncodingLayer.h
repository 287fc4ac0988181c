// The transport encoding of pipe-protocol message bytes: an abstract layer
// between a message storage and its bytes, and the XOR layer that masks them
// with the two keys agreed in the handshake, from one position for both ways.
#pragma once

#include "base/KivBasXorStream.h"

#include <cstring>

// target[i] ^= source[i] for every i below length; the handshake combines keys
// with it.
void KivMemXor(unsigned char* target, const unsigned char* source, unsigned int length);

namespace detail {

class KivBasCommTransportEncodingLayer {
public:
    KivBasCommTransportEncodingLayer() = default;
    KivBasCommTransportEncodingLayer(const KivBasCommTransportEncodingLayer&) = delete;
    KivBasCommTransportEncodingLayer& operator=(const KivBasCommTransportEncodingLayer&) = delete;
    virtual ~KivBasCommTransportEncodingLayer() = default;

    // Reads up to length bytes from source, decodes them into buffer and sets
    // count to the number read; the source's result is returned.
    virtual int Read(unsigned char* buffer, unsigned int length, KivBasStream& source, unsigned int* count) = 0;
    // Encodes the bytes and writes them all to target.
    virtual int Write(const unsigned char* data, unsigned int length, KivBasStream& target) = 0;
    // The same coding of bytes that a storage already holds, in place and in
    // order, as if they had just been written or read.
    virtual void EncodeInPlace(unsigned char* data, unsigned int length) = 0;
    virtual void DecodeInPlace(unsigned char* data, unsigned int length) = 0;
    // EncodeInPlace of a copy of data made at target, in one pass over the
    // bytes where the layer can (a message's bytes are stored this way).
    virtual void EncodeCopy(unsigned char* target, const unsigned char* data, unsigned int length)
    {
        std::memcpy(target, data, length);
        EncodeInPlace(target, length);
    }
    // DecodeInPlace of data, with the decoded bytes copied to target as well,
    // in one pass where the layer can (a load reads them so).
    virtual void DecodeAndCopy(unsigned char* data, unsigned char* target, unsigned int length)
    {
        DecodeInPlace(data, length);
        std::memcpy(target, data, length);
    }
    // The last length bytes encoded will not be sent after all: the coding
    // goes back to where it was before them.
    virtual void UnwindEncoding(unsigned int length) = 0;
};

// Byte p of the traffic (counted over both directions since the last key was
// set) is combined with key byte p mod L of the direction's key. The two ends
// stay in step only while every byte one side encodes is decoded by the other
// in the same order, which is why the protocols strictly alternate.
class KivBasCommXorEncodingLayer : public KivBasCommTransportEncodingLayer {
public:
    KivBasCommXorEncodingLayer() { m_xor.enabled = true; }

    // Copy the key in and restart the position at 0; KIV_E_OUT_OF_MEMORY when
    // the copy cannot be had (the old key stays).
    int SetReadKey(const unsigned char* key, unsigned int length) { return m_xor.SetReadKey(key, length); }
    int SetWriteKey(const unsigned char* key, unsigned int length) { return m_xor.SetWriteKey(key, length); }

    int Read(unsigned char* buffer, unsigned int length, KivBasStream& source, unsigned int* count) override;
    int Write(const unsigned char* data, unsigned int length, KivBasStream& target) override;
    void EncodeInPlace(unsigned char* data, unsigned int length) override { Mask(data, length, m_xor.writeKey); }
    void EncodeCopy(unsigned char* target, const unsigned char* data, unsigned int length) override
    {
        m_xor.MaskCopy(target, data, length, m_xor.writeKey, m_xor.phase);
        m_xor.phase += length;
    }
    void DecodeAndCopy(unsigned char* data, unsigned char* target, unsigned int length) override
    {
        m_xor.MaskAndCopy(data, target, length, m_xor.readKey, m_xor.phase);
        m_xor.phase += length;
    }
    void DecodeInPlace(unsigned char* data, unsigned int length) override { Mask(data, length, m_xor.readKey); }
    void UnwindEncoding(unsigned int length) override { m_xor.phase -= length; }

    long long GetPosition() const { return m_xor.phase; }
    const KivBasVector<unsigned char>& GetReadKey() const { return m_xor.readKey; }
    const KivBasVector<unsigned char>& GetWriteKey() const { return m_xor.writeKey; }

private:
    // The masked stream, with its masking of a buffer reachable.
    class Masker : public KivBasXorStream {
    public:
        using KivBasXorStreamImpl::Mask;
        using KivBasXorStreamImpl::MaskAndCopy;
        using KivBasXorStreamImpl::MaskCopy;
    };

    void Mask(unsigned char* data, unsigned int length, const KivBasVector<unsigned char>& key)
    {
        m_xor.Mask(data, length, key, m_xor.phase);
        m_xor.phase += length;
    }

    Masker m_xor;
};

}  // namespace detail
