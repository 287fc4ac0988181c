// The storage of one pipe-protocol message: its bytes (encoded when the
// connection has an encoding layer) and the open descriptors that travel with
// it. Handlers store a message into it before sending and load one from it.
#pragma once

#include "base/KivBasMemoryStream.h"
#include "base/KivBasVector.h"
#include "base/KivBasCommStream.h"
#include "base/server/KivBasCommEncodingLayer.h"

namespace detail {

// Every read that runs past the stored bytes fails with KIV_E_END_OF_STREAM,
// also with a transferred count (never a partial read), so that a receiver of
// unframed traffic can tell "not complete yet" from a malformed message; the
// storage keeps how far such a read or count reached (GetNeededSize).
class KivBasCommMessageStorage : public KivBasCommStream {
public:
    KivBasCommMessageStorage() = default;
    ~KivBasCommMessageStorage() override { Clear(); }

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }

    // Decoded message bytes. With an encoding layer, received bytes are
    // decoded in place when a read first reaches them and stay decoded, so a
    // message parsed again passes no byte through the layer twice.
    int Read(unsigned char* buffer, unsigned int length, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Appends the bytes, encoded by the layer when one is set.
    int Write(const unsigned char* data, unsigned int length, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Hands out the next received descriptor, which the caller then owns;
    // KIV_E_END_OF_STREAM when none is left.
    int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext* context) override;
    // Keeps a close-on-exec duplicate to send; the caller keeps its own.
    int WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext* context) override;
    bool IsDescriptorTransportAllowed() override { return m_descriptorTransportAllowed; }
    // The stored bytes after the read position: a count a peer announces is
    // checked against them before anything is allocated for it.
    bool GetRemainingLength(unsigned long long& length) override;
    // A count that needs more than is stored: KIV_E_END_OF_STREAM, as for a
    // read past the end, and the bytes it needs count into GetNeededSize.
    int ReportShortLength(unsigned long long needed) override;
    // The most bytes from position 0 that a read or a count ran short of
    // since the last Clear (0 when none did): an unframed message cannot
    // parse before that many bytes arrived.
    unsigned long long GetNeededSize() const { return m_needed; }
    void SetDescriptorTransportAllowed(bool allowed) { m_descriptorTransportAllowed = allowed; }

    // A descriptor that arrived from the peer; the storage owns it until it is
    // handed out. When it cannot be kept it is closed and the failure returned.
    int PutReceivedDescriptor(unsigned long long descriptor);
    unsigned int GetDescriptorCount() const { return m_descriptors.GetSize(); }
    // The descriptor at the send index, which then advances.
    unsigned long long GetNextDescriptorForSend();

    // Makes room for size bytes that arrive from the peer, from position 0 of
    // the data, and marks the data as received (see Clear).
    int PrepareReceivedData(unsigned int size);
    // Grows received data by extra bytes at its end; added points at them.
    int GrowReceivedData(unsigned int extra, unsigned char*& added);
    // Appends bytes that no encoding layer may touch (a block header).
    int AppendPlain(const unsigned char* data, unsigned int length);

    // True when every stored byte was read and every received descriptor was
    // handed out.
    bool WasAllDataRead() const;
    // Starts the next parse from the message's first byte. Bytes already
    // decoded are kept, so that no byte passes the layer twice.
    void ResetPositions();
    // Empties the storage and closes every descriptor not handed out. Received
    // bytes that no load has decoded are decoded and dropped first, so that the
    // layer's position stays where the sender's is.
    void Clear();
    // Clear for a stored message that is not sent after all (its store failed
    // or it was refused): the layer takes back the coding of its bytes, so
    // the next message is encoded where the peer expects it.
    void DropUnsent();

    // Bytes held now were not coded by it and are never decoded by it.
    void SetTransportEncodingLayer(KivBasCommTransportEncodingLayer* layer)
    {
        m_layer = layer;
        m_received = false;
    }
    KivBasCommTransportEncodingLayer* GetTransportEncodingLayer() const { return m_layer; }
    void SetCompatibilityMode(bool bufferedDecoding) { m_bufferedDecoding = bufferedDecoding; }

    const unsigned char* GetDataBuffer() const { return m_data.GetBuffer(); }
    unsigned int GetDataSize() const { return m_data.GetLength(); }

private:
    long long DataPosition() const;

    KivBasMemoryStream m_data;
    KivBasVector<unsigned long long> m_descriptors;
    bool m_bufferedDecoding = true;
    KivBasCommTransportEncodingLayer* m_layer = nullptr;
    unsigned int m_readIndex = 0;
    unsigned int m_sendIndex = 0;
    // Received bytes before this offset are decoded.
    unsigned int m_decodedEnd = 0;
    // Bytes the layer encoded since the last Clear.
    unsigned int m_encoded = 0;
    unsigned long long m_needed = 0;
    bool m_descriptorTransportAllowed = false;
    bool m_received = false;
};

}  // namespace detail
