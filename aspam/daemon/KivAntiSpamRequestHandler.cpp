// The work channel's request handler: requests in, items to the scanner,
// responses queued under the handler's mutex and sent one at a time from the
// connection's poll loop.
#include "aspam/daemon/KivAntiSpamRequestHandler.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"
#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"

#include <new>

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

}  // namespace

// Hands out the item's own storage without copying, so the pointer holds only while the item lives
// and its vector is left alone.
int KivAntiSpamRequestHandler::BufferScanRequest::GetData(const void*& data, unsigned long& size)
{
    // An empty vector still hands out a valid pointer.
    static const unsigned char nothing = 0;
    data = m_data.GetSize() == 0 ? &nothing : m_data.Data();
    size = m_data.GetSize();
    return KIV_OK;
}

// Reads the start of the mail into m_copy, which belongs to the item and keeps the returned
// pointer valid. Blocking on the file here holds up one worker, not the connection's poll loop.
int KivAntiSpamRequestHandler::StreamScanRequest::GetData(const void*& data, unsigned long& size)
{
    long long length = 0;
    int result = m_stream->GetSize(length);
    if (KIV_FAILED(result))
        return result;
    // The comparison is made in 64 bits before the cast, so a very long file is not cut to a small
    // number. A mail of 3000 bytes gives 3000, one of 250000 gives 100000.
    const unsigned int wanted = length < SCANNED_SIZE ? static_cast<unsigned int>(length) : SCANNED_SIZE;
    result = m_copy.Create(wanted);
    unsigned int held = 0;
    // A read may return less than asked for, so each one continues at offset held. With 3000
    // wanted and 1000 read first, the next call asks for 2000 at offset 1000. An empty mail skips
    // the loop.
    while (KIV_SUCCEEDED(result) && held < wanted) {
        unsigned int got = 0;
        result = m_stream->Read(held, m_copy.GetBuffer() + held, wanted - held, &got);
        // A successful read of nothing, as when the file got shorter after GetSize, would repeat
        // forever. It becomes an error, so the mail is reported as failed and not scored on part
        // of its bytes.
        if (KIV_SUCCEEDED(result) && got == 0)
            result = KIV_E_END_OF_STREAM;
        held += got;
    }
    if (KIV_FAILED(result))
        return result;
    data = m_copy.GetBuffer();
    size = held;
    return KIV_OK;
}

// The list holds plain pointers that it owns. BeforeHandlerDestruction normally empties it; this
// covers a handler destroyed without that call.
KivAntiSpamRequestHandler::~KivAntiSpamRequestHandler()
{
    for (auto it = m_responses.Begin(); it != m_responses.End(); ++it)
        delete *it;
}

int KivAntiSpamRequestHandler::Initialize(const Self& self)
{
    int result = m_mutex.Create(false);
    if (KIV_SUCCEEDED(result))
        result = InitializeProtocol(PROTOCOL_VERSION, KivBasPipeProtocolFlags{});
    // The handler now holds a reference to itself, which BeforeHandlerDestruction has to drop.
    // Taking it last means that a failed Initialize leaves no such cycle.
    if (KIV_SUCCEEDED(result))
        result = m_self.Assign(self);
    return result;
}

int detail::KivAntiSpamLoadRequest(KivAntiSpamPipeProtocol::KivBasCommMessageLoader& loader,
                                   KivAntiSpamLoadedRequest& request)
{
    int result = loader.LoadStoredKeyword(request.keyword);
    if (KIV_FAILED(result))
        return result;
    switch (request.keyword) {
    case KIV_ANTISPAM_SCAN_BUFFER_REQUEST: {
        KivAntiSpamScanBufferRequest message;
        result = loader.LoadParameters(request.keyword, message);
        request.requestId = message.GetRequestId();
        // The swap moves the mail's bytes out of the short-lived message without copying them. It
        // happens before the result is looked at, so the caller must ignore the request on
        // failure.
        request.buffer.Swap(message.GetBuffer());
        return result;
    }
    case KIV_ANTISPAM_SCAN_STREAM_REQUEST: {
        KivAntiSpamScanStreamRequest message;
        result = loader.LoadParameters(request.keyword, message);
        request.requestId = message.GetRequestId();
        request.stream = message.GetStream();
        return result;
    }
    case KIV_ANTISPAM_GET_RULE_VERSION_REQUEST: {
        KivAntiSpamGetRuleVersionRequest message;
        result = loader.LoadParameters(request.keyword, message);
        request.requestId = message.GetRequestId();
        return result;
    }
    default:
        // Handshake keywords and the daemon's own responses included.
        return KIV_E_UNKNOWN_KEYWORD;
    }
}

// Receiving starts again as soon as the request is passed on, not when its scan ends. Several
// scans of one connection can therefore be under way and finish in another order; the request id
// matches each response to its request.
int KivAntiSpamRequestHandler::OnProtocolMessage(Loader& loader)
{
    detail::KivAntiSpamLoadedRequest request;
    int result = detail::KivAntiSpamLoadRequest(loader, request);
    if (KIV_FAILED(result))
        return result;
    Item item;
    if (request.keyword == KIV_ANTISPAM_GET_RULE_VERSION_REQUEST) {
        result = AnswerRuleVersion(request.requestId);
    } else if (request.keyword == KIV_ANTISPAM_SCAN_BUFFER_REQUEST) {
        // this is the plain callback pointer, while m_self gives the item a counted reference.
        // That reference keeps the handler alive until the item is gone, even if the connection
        // closes first.
        BufferScanRequest* scan = new (std::nothrow) BufferScanRequest(request.requestId, this, m_self);
        if (scan == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        scan->GetBuffer().Swap(request.buffer);
        result = item.Attach(scan);
    } else {
        StreamScanRequest* scan = new (std::nothrow) StreamScanRequest(request.requestId, this, m_self, request.stream);
        if (scan == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        result = item.Attach(scan);
    }
    // The item stays empty for a rule-version request, whose response AnswerRuleVersion has
    // already queued.
    if (KIV_SUCCEEDED(result) && !item.IsEmpty())
        result = PushScan(item, request.requestId);
    return KIV_FAILED(result) ? result : StartReceiving();
}

// Only a full queue is turned into a response. Any other failure goes back through
// OnProtocolMessage, which then returns it without starting to receive again.
int KivAntiSpamRequestHandler::PushScan(const Item& item, unsigned int requestId)
{
    const int result = m_scanner->Push(item);
    if (result != KIV_E_SYNC_POOL_QUEUE_FULL)
        return result;
    // A client that sends faster than mails are scored learns it per mail
    // and keeps its connection.
    Guard lock(m_mutex, Guard::MustAcquire);
    QueueScanResponse(QUEUE_FULL_RESULT, requestId, 0, false);
    return KIV_OK;
}

int KivAntiSpamRequestHandler::AnswerRuleVersion(unsigned int requestId)
{
    KivBasStringBase<char> version;
    unsigned long long time = 0;
    // GetVersion is the call that fails when the scanner has stopped; GetRuleVersion would report
    // success with the 1970 time. The response is built outside the mutex, which is taken just to
    // queue it.
    int result = m_scanner->GetVersion(version);
    if (KIV_SUCCEEDED(result))
        result = m_scanner->GetRuleVersion(time);
    if (KIV_FAILED(result))
        return result;
    KivAntiSpamGetRuleVersionResponse* response = new (std::nothrow) KivAntiSpamGetRuleVersionResponse;
    if (response == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    response->SetRequestId(requestId);
    response->SetResult(KIV_OK);
    response->SetReloadTime(time);
    result = response->SetVersion(version.GetValue());
    if (KIV_FAILED(result)) {
        delete response;
        return result;
    }
    Guard lock(m_mutex, Guard::MustAcquire);
    Queue(response);
    return KIV_OK;
}

// Runs on a scanner thread, so it only queues. Sending is left to SendNext in the poll loop, and
// the mutex keeps the two apart.
void KivAntiSpamRequestHandler::OnScanFinished(int result, unsigned int requestId, unsigned char score, bool phishing)
{
    Guard lock(m_mutex, Guard::MustAcquire);
    QueueScanResponse(result, requestId, score, phishing);
}

void KivAntiSpamRequestHandler::QueueScanResponse(int result, unsigned int requestId, unsigned char score,
                                                  bool phishing)
{
    // Avoids building a response that nobody will receive. Queue tests the flag again because
    // AnswerRuleVersion calls it directly.
    if (m_closing)
        return;
    KivAntiSpamScanResponse* response = new (std::nothrow) KivAntiSpamScanResponse;
    if (response == nullptr)
        return;
    response->SetRequestId(requestId);
    response->SetResult(result);
    response->SetScore(score);
    response->SetPhishing(phishing);
    Queue(response);
}

void KivAntiSpamRequestHandler::Queue(KivAntiSpamPipeProtocol::Message* response)
{
    if (m_closing || KIV_FAILED(m_responses.PushBack(response))) {
        delete response;
        return;
    }
    // One wake-up serves a whole run of responses. While the flag is set, SendNext has yet to find
    // the list empty, so it will reach this response without another call.
    if (!m_wakeUpPending) {
        m_wakeUpPending = true;
        WakeUp();
    }
}

// Sends the oldest response; each finished send calls it again. With three queued, OnWokenUp sends
// the first, OnProtocolMessageSend the other two, and the fourth call finds the list empty and
// suspends.
int KivAntiSpamRequestHandler::SendNext()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    if (m_responses.IsEmpty()) {
        // Cleared under the same lock as the test for an empty list. A worker that queues right
        // afterwards sees false and wakes the loop; otherwise its response could lie there unsent.
        m_wakeUpPending = false;
        return Suspend();
    }
    auto oldest = m_responses.Begin();
    // On failure the message stays in the list, which still owns it and frees it when the handler
    // closes.
    const int result = SendProtocolMessage(**oldest);
    if (KIV_FAILED(result))
        return result;
    // The message went into the write storage whole; it is no longer needed.
    delete *oldest;
    m_responses.PopFront();
    return KIV_OK;
}

int KivAntiSpamRequestHandler::OnWokenUp()
{
    return SendNext();
}

int KivAntiSpamRequestHandler::OnProtocolMessageSend()
{
    return SendNext();
}

int KivAntiSpamRequestHandler::OnProtocolInitialized()
{
    // Requests can come in from now on, while the sending side rests until Queue wakes it for the
    // first response.
    const int result = StartReceiving();
    return KIV_FAILED(result) ? result : Suspend();
}

void KivAntiSpamRequestHandler::BeforeHandlerDestruction(int)
{
    {
        // m_closing is set under the mutex, so a scan that finishes later finds it and its
        // response is dropped. The block ends before m_self is released, since that may destroy
        // the handler together with this mutex.
        Guard lock(m_mutex, Guard::MustAcquire);
        m_closing = true;
        while (!m_responses.IsEmpty()) {
            auto oldest = m_responses.Begin();
            delete *oldest;
            m_responses.PopFront();
        }
    }
    // Last: the reference may be the one that keeps this handler alive.
    m_self = Self();
}
