// The requests to the anti-spam daemon: score a buffer (101) or a stream whose
// descriptor travels beside the message (102), and ask for the rules'
// version (108).
#pragma once

#include "base/KivBasSeekableStream.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasVector.h"
#include "tcpd/frontends/protocols/KivAntiSpamMessage.h"

// The data as a size and its bytes. The sender's bytes are not owned; what a
// load receives is kept in a vector the receiver may swap out.
class KivAntiSpamScanBufferRequest : public KivAntiSpamMessage {
public:
    KivAntiSpamScanBufferRequest() : KivAntiSpamMessage(KIV_ANTISPAM_SCAN_BUFFER_REQUEST) {}

    // Keeps the pointer: data must outlive the sending.
    void SetBuffer(const unsigned char* data, unsigned int length)
    {
        m_data = data;
        m_length = length;
    }
    KivBasVector<unsigned char>& GetBuffer() { return m_received; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // At most KivAntiSpamLimits::MAX_DATA_SIZE bytes; memory grows with the
    // bytes that really arrive. A failure leaves the received data as it was.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    const unsigned char* m_data = nullptr;
    unsigned int m_length = 0;
    KivBasVector<unsigned char> m_received;
};

// Nothing of the mail travels in the message: the stream's kind and state
// go, its open descriptor passes through the connection's descriptor
// transport, and the receiver reads the mail from it.
class KivAntiSpamScanStreamRequest : public KivAntiSpamMessage {
public:
    KivAntiSpamScanStreamRequest() : KivAntiSpamMessage(KIV_ANTISPAM_SCAN_STREAM_REQUEST) {}

    // Keeps the pointer, not owned; the length is not transmitted.
    void SetStream(KivBasSeekableStream* stream, unsigned int length)
    {
        m_stream = stream;
        m_length = length;
    }
    // The stream a load rebuilt; null before.
    const KivBasSmartPointer<KivBasSeekableStream>& GetStream() const { return m_received; }

    // KIV_E_INVALID_ARG without a stream.
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasSeekableStream* m_stream = nullptr;
    unsigned int m_length = 0;
    KivBasSmartPointer<KivBasSeekableStream> m_received;
};

class KivAntiSpamGetRuleVersionRequest : public KivAntiSpamMessage {
public:
    KivAntiSpamGetRuleVersionRequest() : KivAntiSpamMessage(KIV_ANTISPAM_GET_RULE_VERSION_REQUEST) {}
};
