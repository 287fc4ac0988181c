// The anti-spam stand-in's protocol end: the few messages it reads and writes,
// and the answers it queues; a connection sends one response at a time.
#include "platform/KivSpamStandInConnection.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/daemon/KivBasStreamToOtherProcess.h"
#include "platform/KivStandInDelay.h"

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

// A request the stand-in only reads: its id, and for a scan the mail's stream.
class SpamRequest : public KivAntiSpamPipeProtocol::Message {
public:
    explicit SpamRequest(unsigned short keyword) : KivAntiSpamPipeProtocol::Message(keyword) {}

    int StoreParameters(KivBasCommStream&, unsigned short) const override { return KIV_E_NOT_SUPPORTED; }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        int result = LoadDWordValue(stream, m_id);
        if (KIV_FAILED(result) || GetKeyword() != KIV_ANTISPAM_SCAN_STREAM_REQUEST)
            return result;
        NotingTransport transport(stream);
        KivBasSeekableStream* received = nullptr;
        result = KivBasReceiveStreamFromOtherProcess(received, stream, transport);
        m_mail.reset(received);
        m_descriptor = transport.Noted();
        return result;
    }

    unsigned int GetId() const { return m_id; }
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
    unsigned int m_id = 0;
    std::unique_ptr<KivBasSeekableStream> m_mail;
    std::string m_descriptor;
};

// A scan response (103) or a rule-version response (109).
class SpamResponse : public KivAntiSpamPipeProtocol::Message {
public:
    SpamResponse(unsigned short keyword, unsigned int id, int result)
        : KivAntiSpamPipeProtocol::Message(keyword), m_id(id), m_result(result)
    {
    }

    void SetScan(unsigned char score, bool phishing)
    {
        m_score = score;
        m_phishing = phishing;
    }
    void SetRules(const std::string& version, unsigned long long time)
    {
        m_version = version;
        m_time = time;
    }

    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        int result = StoreDWordValue(stream, m_id);
        if (KIV_SUCCEEDED(result))
            result = StoreErrorCodeValue(stream, m_result);
        if (GetKeyword() == KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE) {
            if (KIV_SUCCEEDED(result))
                result = StoreStringValue(stream, m_version.c_str());
            return KIV_FAILED(result) ? result : StoreTimeValue(stream, m_time);
        }
        // A failed scan carries no score.
        if (KIV_FAILED(result) || KIV_FAILED(m_result))
            return result;
        result = StoreByteValue(stream, m_score);
        return KIV_FAILED(result) ? result : StoreBoolValue(stream, m_phishing);
    }
    int LoadParameters(KivBasCommStream&, unsigned short) override { return KIV_E_NOT_SUPPORTED; }

private:
    unsigned int m_id;
    int m_result;
    unsigned char m_score = 0;
    bool m_phishing = false;
    std::string m_version;
    unsigned long long m_time = 0;
};

std::string Hex(int code)
{
    char text[sizeof("ffffffff")];
    std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned int>(code));
    return text;
}

}  // namespace

KivSpamStandInConnection::KivSpamStandInConnection(const KivSpamStandInContext& context)
    : KivAntiSpamPipeProtocol::CallbackConnectionHandlerBase(true, m_handshake),
      m_handshake(context.record),
      m_context(context)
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
    SpamRequest request(keyword);
    result = loader.LoadParameters(keyword, request);
    if (KIV_FAILED(result)) {
        m_context.record.Add("FAILED " + std::to_string(keyword) + " " + Hex(result));
        return result;
    }
    if (keyword == KIV_ANTISPAM_GET_RULE_VERSION_REQUEST) {
        m_context.record.Add("RULEVERSION " + std::to_string(request.GetId()));
        std::unique_ptr<SpamResponse> rules(
            new (std::nothrow) SpamResponse(KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE, request.GetId(), KIV_OK));
        if (!rules)
            return KIV_E_OUT_OF_MEMORY;
        rules->SetRules(m_context.settings.ruleVersion, m_context.settings.ruleTime);
        return Queue(std::move(rules));
    }
    m_context.record.Add("SCAN " + std::to_string(request.GetId()) + " " + request.GetDescriptor());
    std::string mail;
    result = request.ReadMail(mail);
    if (KIV_FAILED(result))
        return result;
    const KivSpamStandInAnswer answer = m_context.settings.Answer(mail);
    if (answer.silent) {
        m_context.record.Add("SILENT " + std::to_string(request.GetId()));
        // Nothing goes out, so the next request is not awaited after a send.
        return StartReceiving();
    }
    // Blocks this connection's loop: the stand-in serves one client, the TCP daemon.
    KivStandInDelay(answer.delayMs);
    std::unique_ptr<SpamResponse> scan(
        new (std::nothrow) SpamResponse(KIV_ANTISPAM_SCAN_RESPONSE, request.GetId(), answer.result));
    if (!scan)
        return KIV_E_OUT_OF_MEMORY;
    scan->SetScan(answer.score, answer.phishing);
    m_context.record.Add("ANSWERED " + std::to_string(request.GetId()) + " " + Hex(answer.result) + " " +
                         std::to_string(answer.score) + " " + (answer.phishing ? "1" : "0"));
    return Queue(std::move(scan));
}

int KivSpamStandInConnection::Queue(Queued response)
{
    m_responses.push_back(std::move(response));
    // A response already on its way sends the next when it is done.
    return m_responses.size() == 1 ? SendNext() : KIV_OK;
}

int KivSpamStandInConnection::SendNext()
{
    return m_responses.empty() ? KIV_OK : SendProtocolMessage(*m_responses.front());
}

int KivSpamStandInConnection::OnProtocolMessageSend()
{
    m_responses.pop_front();
    return SendNext();
}

int KivSpamStandInChannel::CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int)
{
    KivBasSmartPointer<KivSpamStandInConnection, KivBasSrvProtocolHandler> created;
    int result = created.Attach(new (std::nothrow) KivSpamStandInConnection(m_context));
    if (KIV_SUCCEEDED(result))
        result = created->InitializeProtocol(m_context.settings.highestVersion);
    if (KIV_SUCCEEDED(result))
        handler = created;
    return result;
}
