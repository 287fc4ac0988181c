// kivspamd's end of one work-channel connection: it hands scan requests to
// the scanner, answers rule-version requests at once and sends each scan's
// response from the connection's poll loop once a worker thread reports it.
#pragma once

#include "aspam/daemon/KivAntiSpamScanner.h"
#include "base/KivBasList.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "tcpd/frontends/protocols/KivAntiSpamMessage.h"

namespace detail {

// What one request asks for, as it was loaded: the bytes of a scan buffer or
// the mail file of a scan stream with the request's id.
struct KivAntiSpamLoadedRequest {
    unsigned short keyword = 0;
    unsigned int requestId = 0;
    KivBasVector<unsigned char> buffer;
    KivBasSmartPointer<KivBasSeekableStream> stream;
};

// Loads the message the loader stands at: a scan-buffer, scan-stream or
// rule-version request; KIV_E_UNKNOWN_KEYWORD for any other keyword.
int KivAntiSpamLoadRequest(KivAntiSpamPipeProtocol::KivBasCommMessageLoader& loader,
                           KivAntiSpamLoadedRequest& request);

}  // namespace detail

class KivAntiSpamRequestHandler : public KivAntiSpamPipeProtocol::ServerCallbackConnectionHandler,
                                  public KivAntiSpamScanner::Callback {
public:
    // A shared reference to a handler.
    using Self = KivBasSmartPointer<KivBasSrvProtocolHandler>;
    using Item = KivAntiSpamScanner::RequestItemPointer;

    // The highest protocol version the daemon accepts.
    static constexpr unsigned short PROTOCOL_VERSION = 4;
    // What a mail's scan looks at: its leading bytes.
    static constexpr unsigned int SCANNED_SIZE = 100000;
    // The result a client gets at once for a scan the full queue refused.
    static constexpr int QUEUE_FULL_RESULT = KIV_E_OUT_OF_MEMORY;

    // The bytes of a scan-buffer request, taken over from the message.
    class BufferScanRequest : public KivAntiSpamScanner::RequestItem {
    public:
        BufferScanRequest(unsigned int requestId, KivAntiSpamRequestHandler* handler, const Self& self)
            : KivAntiSpamScanner::RequestItem(requestId, handler), m_handler(self)
        {
        }
        KivBasVector<unsigned char>& GetBuffer() { return m_data; }
        int GetData(const void*& data, unsigned long& size) override;

    private:
        Self m_handler;
        KivBasVector<unsigned char> m_data;
    };

    // The mail file of a scan-stream request; its leading bytes are read on
    // the worker thread that scores it.
    class StreamScanRequest : public KivAntiSpamScanner::RequestItem {
    public:
        StreamScanRequest(unsigned int requestId, KivAntiSpamRequestHandler* handler, const Self& self,
                          const KivBasSmartPointer<KivBasSeekableStream>& stream)
            : KivAntiSpamScanner::RequestItem(requestId, handler), m_handler(self), m_stream(stream)
        {
        }
        int GetData(const void*& data, unsigned long& size) override;

    private:
        Self m_handler;
        KivBasSmartPointer<KivBasSeekableStream> m_stream;
        KivBasMemoryStream m_copy;
    };

    explicit KivAntiSpamRequestHandler(KivAntiSpamScanner* scanner) : m_scanner(scanner) {}
    ~KivAntiSpamRequestHandler() override;

    // Creates the mutex and the protocol side, and keeps the handler's own
    // reference so that queued items can hold it.
    int Initialize(const Self& self);

    int OnProtocolMessage(Loader& loader) override;
    int OnProtocolMessageSend() override;
    int OnProtocolInitialized() override;
    int OnWokenUp() override;
    void BeforeHandlerDestruction(int code) override;

    // A worker thread's result: queued, sent from the poll loop.
    void OnScanFinished(int result, unsigned int requestId, unsigned char score, bool phishing) override;

private:
    int PushScan(const Item& item, unsigned int requestId);
    int AnswerRuleVersion(unsigned int requestId);
    // Under the mutex; takes the message, deleting it when it cannot be queued.
    void Queue(KivAntiSpamPipeProtocol::Message* response);
    void QueueScanResponse(int result, unsigned int requestId, unsigned char score, bool phishing);
    int SendNext();

    KivAntiSpamScanner* m_scanner;
    Self m_self;
    KivBasSyncMutex m_mutex;
    KivBasList<KivAntiSpamPipeProtocol::Message*> m_responses;
    bool m_closing = false;
    bool m_wakeUpPending = false;
};
