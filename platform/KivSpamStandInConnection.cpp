// The anti-spam stand-in's protocol end: the scan-stream request read through a
// transport that notes the descriptor, and the answers it queues; a
// connection sends one response at a time.
#include "platform/KivSpamStandInConnection.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/daemon/KivBasStreamToOtherProcess.h"
#include "platform/KivStandInDelay.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"
#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"

namespace {

// Hands descriptors through and notes the device and inode of the one that
// arrives, so that tests can tell which file the mail came from.
class NotingTransport : public KivBasDescriptorTransport {
public:
    explicit NotingTransport(KivBasDescriptorTransport& inner) : m_inner(inner) {}

    int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext* context) override
    {
        const int result = m_inner.ReadDescriptor(descriptor, context);
        struct stat status;
        if (KIV_SUCCEEDED(result) && fstat(static_cast<int>(descriptor), &status) == 0)
            m_noted = std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
        return result;
    }
    int WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext* context) override
    {
        return m_inner.WriteDescriptor(descriptor, context);
    }
    bool IsDescriptorTransportAllowed() override { return m_inner.IsDescriptorTransportAllowed(); }

    // "<device> <inode>", or "none".
    const std::string& Noted() const { return m_noted; }

private:
    KivBasDescriptorTransport& m_inner;
    std::string m_noted = "none";
};

// A scan-stream request as the stand-in reads it: loaded like the protocol's
// own, but through a transport that notes which file the descriptor opens.
class SpamRequest : public KivAntiSpamMessage {
public:
    SpamRequest() : KivAntiSpamMessage(KIV_ANTISPAM_SCAN_STREAM_REQUEST) {}

    int StoreParameters(KivBasCommStream&, unsigned short) const override { return KIV_E_NOT_SUPPORTED; }
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override
    {
        int result = KivAntiSpamMessage::LoadParameters(stream, version);
        if (KIV_FAILED(result))
            return result;
        NotingTransport transport(stream);
        KivBasSeekableStream* received = nullptr;
        result = KivBasReceiveStreamFromOtherProcess(received, stream, transport);
        m_mail.reset(received);
        m_descriptor = transport.Noted();
        return result;
    }

    const std::string& GetDescriptor() const { return m_descriptor; }
    // The leading bytes of the mail that a scan looks at.
    int ReadMail(std::string& mail) const
    {
        long long size = 0;
        int result = m_mail->GetSize(size);
        if (KIV_FAILED(result))
            return result;
        mail.resize(size < KivSpamStandInSettings::SCORED_SIZE ? static_cast<size_t>(size)
                                                               : KivSpamStandInSettings::SCORED_SIZE);
        unsigned int held = 0;
        while (KIV_SUCCEEDED(result) && held < mail.size()) {
            unsigned int got = 0;
            result = m_mail->Read(held, reinterpret_cast<unsigned char*>(&mail[held]),
                                  static_cast<unsigned int>(mail.size()) - held, &got);
            if (KIV_SUCCEEDED(result) && got == 0)
                result = KIV_E_END_OF_STREAM;
            held += got;
        }
        return result;
    }

private:
    std::unique_ptr<KivBasSeekableStream> m_mail;
    std::string m_descriptor;
};

std::string Hex(int code)
{
    char text[sizeof("ffffffff")];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned int>(code));
    return text;
}

}  // namespace

KivSpamStandInConnection::KivSpamStandInConnection(const KivSpamStandInContext& context)
    : KivStandInConnection<KivAntiSpamPipeProtocol>(context.record), m_context(context)
{
}

int KivSpamStandInConnection::OnProtocolMessage(Loader& loader)
{
    unsigned short keyword = 0;
    int result = loader.LoadStoredKeyword(keyword);
    if (KIV_FAILED(result))
        return result;
    if (keyword != KIV_ANTISPAM_SCAN_STREAM_REQUEST && keyword != KIV_ANTISPAM_GET_RULE_VERSION_REQUEST) {
        // Handshake keywords, responses and buffers, which no client here sends.
        m_context.record.Add("REFUSED " + std::to_string(keyword));
        return KIV_E_UNKNOWN_KEYWORD;
    }
    if (keyword == KIV_ANTISPAM_GET_RULE_VERSION_REQUEST) {
        KivAntiSpamGetRuleVersionRequest request;
        result = Load(loader, keyword, request);
        if (KIV_FAILED(result))
            return result;
        m_context.record.Add("RULEVERSION " + std::to_string(request.GetRequestId()));
        std::unique_ptr<KivAntiSpamGetRuleVersionResponse> rules(new (std::nothrow) KivAntiSpamGetRuleVersionResponse);
        if (!rules)
            return KIV_E_OUT_OF_MEMORY;
        rules->SetRequestId(request.GetRequestId());
        rules->SetReloadTime(m_context.settings.ruleTime);
        result = rules->SetVersion(m_context.settings.ruleVersion.c_str());
        return KIV_FAILED(result) ? result : Queue(std::move(rules));
    }
    SpamRequest request;
    result = Load(loader, keyword, request);
    if (KIV_FAILED(result))
        return result;
    const unsigned int id = request.GetRequestId();
    m_context.record.Add("SCAN " + std::to_string(id) + " " + request.GetDescriptor());
    std::string mail;
    result = request.ReadMail(mail);
    if (KIV_FAILED(result))
        return result;
    const KivSpamStandInAnswer answer = m_context.settings.Answer(mail);
    if (answer.silent) {
        m_context.record.Add("SILENT " + std::to_string(id));
        // Nothing goes out, so the next request is not awaited after a send.
        return StartReceiving();
    }
    // Blocks this connection's loop: the stand-in serves one client, the TCP daemon.
    KivStandInDelay(answer.delayMs);
    std::unique_ptr<KivAntiSpamScanResponse> scan(new (std::nothrow) KivAntiSpamScanResponse);
    if (!scan)
        return KIV_E_OUT_OF_MEMORY;
    scan->SetRequestId(id);
    scan->SetResult(answer.result);
    scan->SetScore(answer.score);
    scan->SetPhishing(answer.phishing);
    m_context.record.Add("ANSWERED " + std::to_string(id) + " " + Hex(answer.result) + " " +
                         std::to_string(answer.score) + " " + (answer.phishing ? "1" : "0"));
    return Queue(std::move(scan));
}

int KivSpamStandInConnection::Load(Loader& loader, unsigned short keyword, KivAntiSpamMessage& request)
{
    const int result = loader.LoadParameters(keyword, request);
    if (KIV_FAILED(result))
        m_context.record.Add("FAILED " + std::to_string(keyword) + " " + Hex(result));
    return result;
}
