// The socket connection of the poll loop: request queues per direction with
// one shared poll event each, connect attempts with timeout and retries, the
// reaction to poll errors, closing and the hand-over to another manager.
#include "base/server/KivBasSrvConnection.h"

#include "base/KivBasPlatform.h"
#include "base/KivBasUnixFdTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {
// These values leave the connection open: the transfer reports Pending and its request keeps its
// place in the queue. Other errno values lead to Close.
bool IsRetryableErrno(int value) { return value == EINTR || value == EAGAIN || value == EWOULDBLOCK; }

int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// True when a descriptor-transfer result only means "not ready yet".
bool IsRetryableCode(int result)
{
    // A result that was not built from an errno fails the first test and so counts as a hard
    // error.
    int value = 0;
    return KIV_GET_ERRNO_FROM_KIV_ERROR_CODE(value, result) && IsRetryableErrno(value);
}

// Closes every descriptor a control part carries; returns how many there were.
unsigned int CloseCarriedDescriptors(msghdr& message)
{
    unsigned int count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        // A length below CMSG_LEN(0) has to be skipped here, because the unsigned subtraction that
        // follows would wrap to a huge count.
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0))
            continue;
        // With a four-byte int, a header of length CMSG_LEN(8) leaves 8 payload bytes, which makes
        // two descriptors.
        const size_t carried = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < carried; ++i) {
            int descriptor;
            // Copied bytewise, since the control data need not be aligned for an int.
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            ::close(descriptor);
            ++count;
        }
    }
    // A cut control part still carried at least one descriptor.
    if ((message.msg_flags & MSG_CTRUNC) != 0 && count == 0)
        count = 1;
    return count;
}
}  // namespace

// The name becomes the last component of a socket path, so a slash is outside the permitted set
// and the two directory names are refused. Null and empty names fail, while a length of exactly
// KIV_SRV_PIPE_NAME_MAX still passes.
bool KivBasSrvIsValidPipeName(const char* pipeName)
{
    if (pipeName == nullptr)
        return false;
    const size_t length = std::strlen(pipeName);
    if (length == 0 || length > KIV_SRV_PIPE_NAME_MAX)
        return false;
    if (std::strcmp(pipeName, ".") == 0 || std::strcmp(pipeName, "..") == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = pipeName[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// Puts the checked name behind the runtime folder and a slash. The address is built in a local and
// assigned last, so the caller's object keeps its old value on every error return.
int KivBasSrvMakePipeAddress(const char* pipeName, KivBasSocketAddress& address)
{
    if (!KivBasSrvIsValidPipeName(pipeName))
        return KIV_E_INVALID_ITEM_PATH;
    KivBasStringBase<char> path;
    int result = KivBasPlatform::GetSpecialFolder(KivBasPlatform::FOLDER_RUNTIME_FILES, path);
    if (result < 0)
        return result;
    result = path.Append("/");
    if (result >= 0)
        result = path.Append(pipeName);
    if (result < 0)
        return result;
    KivBasSocketAddress made;
    result = made.SetUnixSocketAddress(path.GetValue());
    if (result < 0)
        return result;
    address = made;
    return KIV_OK;
}

// The manager is stored before registration and stays stored even if that fails. The scheduling
// methods use m_eventManager without a null check, so this call has to come before the first
// request.
int KivBasSrvConnection::RegisterForEvents(KivBasSrvEventManager* manager)
{
    m_eventManager = manager;
    return manager->RegisterEventHandler(this);
}

// The count rises only on success, whereas DestroyAggregatedEvent lowers it unconditionally. Pair
// that call with a successful initialization, or the count drifts.
int KivBasSrvConnection::InitializeAggregatedEvent(KivBasSrvAggregatedEvent* event)
{
    const int result = event->SetManager(&m_eventManager->GetAggregatedEventManager());
    if (result >= 0)
        ++m_aggregatedEventCount;
    return result;
}

void KivBasSrvConnection::DestroyAggregatedEvent(KivBasSrvAggregatedEvent* event)
{
    event->ResetManager();
    --m_aggregatedEventCount;
}

// The connection takes ownership of the descriptor and closes it in CloseSocket. The value -1
// stands for having no socket yet, as before a connect request.
KivBasSrvSocketConnection::KivBasSrvSocketConnection(int descriptor, bool descriptorTransportAllowed)
    : m_descriptor(descriptor), m_descriptorTransportAllowed(descriptorTransportAllowed)
{
}

// Unlike CloseInstantly, this releases what the requests hold without handing them back, so the
// handler hears nothing about them. The requests themselves are not deleted, just marked as no
// longer scheduled.
KivBasSrvSocketConnection::~KivBasSrvSocketConnection()
{
    // Nothing queued may keep a timer, a poll event or a listener that
    // points back at this object.
    RequestQueue* queues[] = {&m_readQueue, &m_writeQueue, &m_eventQueue, &m_aggregatedQueue, &m_timerQueue};
    for (RequestQueue* queue : queues) {
        while (!queue->IsEmpty()) {
            KivBasSrvRequest* request = queue->Front();
            queue->PopFront();
            request->DestroyTimer();
            RemovePollEvent(request);
            if (queue == &m_aggregatedQueue && m_eventManager != nullptr)
                m_eventManager->GetAggregatedEventManager().RemoveAggregatedEvent(request->GetAggregatedEvent(), this);
            request->SetScheduled(false);
        }
    }
    if (m_connectRequest != nullptr) {
        m_connectRequest->DestroyTimer();
        RemovePollEvent(m_connectRequest);
        m_connectRequest->SetScheduled(false);
        m_connectRequest = nullptr;
    }
    CloseSocket();
}

int KivBasSrvSocketConnection::SetRemoteAddress(const KivBasSocketAddress& address)
{
    m_remoteAddress = address;
    return KIV_OK;
}

// Reads the current flags first so that the other status flags survive, and skips the second
// system call when the mode is already as wanted.
int KivBasSrvSocketConnection::SetNonBlocking(bool nonBlocking)
{
    const int flags = fcntl(m_descriptor, F_GETFL);
    if (flags == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(m_descriptor, F_SETFL, wanted) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    return KIV_OK;
}

// On success the caller owns the event and must both remove it from the manager and delete it, as
// RemovePollEvent does. On failure nothing stays registered and the out parameter is null.
int KivBasSrvSocketConnection::AddPollEvent(int descriptor, KivBasSrvEvent::EventTypes type, KivBasSrvEvent*& event)
{
    event = new (std::nothrow) KivBasSrvEvent(descriptor);
    if (event == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    event->CreateEvent(type, this);
    const int result = m_eventManager->AddEvent(event);
    if (result < 0) {
        delete event;
        event = nullptr;
    }
    return result;
}

// Dispatches by type and marks the request as scheduled only after its queue, timer and poll event
// are in place. The helpers undo their partial work on failure, so a refused request is in no
// queue and can be disposed of by the caller.
int KivBasSrvSocketConnection::ScheduleRequest(KivBasSrvRequest* request)
{
    // A handler that answers a request handed back by the close with a new
    // one would keep the close from ever finishing.
    if (m_closedInstantly)
        return KIV_E_CONNECTION_CLOSED;
    int result;
    switch (request->GetType()) {
    case KivBasSrvRequest::RequestRead:
    case KivBasSrvRequest::RequestReadDescriptor:
        result = ScheduleTransfer(request, m_readQueue, KivBasSrvEvent::EventRead, m_readEventRegistered);
        break;
    case KivBasSrvRequest::RequestWrite:
    case KivBasSrvRequest::RequestWriteDescriptor:
        result = ScheduleTransfer(request, m_writeQueue, KivBasSrvEvent::EventWrite, m_writeEventRegistered);
        break;
    case KivBasSrvRequest::RequestConnect:
        result = ScheduleConnect(request);
        break;
    case KivBasSrvRequest::RequestEvent:
        result = ScheduleEventRequest(request);
        break;
    case KivBasSrvRequest::RequestTimer:
        result = ScheduleTimerRequest(request);
        break;
    case KivBasSrvRequest::RequestAggregatedEvent:
        result = ScheduleAggregatedRequest(request);
        break;
    default:
        return KIV_E_INVALID_ARG;
    }
    if (result < 0)
        return result;
    request->SetScheduled(true);
    return KIV_OK;
}

// Each direction has one poll event, carried by the request at the front of its queue. With three
// writes scheduled, the first registers the event and the other two are merely appended;
// ServeFront passes the event on as requests finish.
int KivBasSrvSocketConnection::ScheduleTransfer(KivBasSrvRequest* request, RequestQueue& queue,
                                                KivBasSrvEvent::EventTypes type, bool& registered)
{
    // The flag, not an empty queue, decides. While ServeFront hands back the last request the
    // queue is empty but the event still exists, and a second one must not be registered.
    if (registered)
        return queue.PushBack(request);
    KivBasSrvEvent* event;
    int result = AddPollEvent(m_descriptor, type, event);
    if (result < 0)
        return result;
    // The request gets the event and the flag is set only after the push succeeded; otherwise the
    // event would remain registered with no request to carry it.
    result = queue.PushBack(request);
    if (result < 0) {
        m_eventManager->RemoveEvent(event);
        delete event;
        return result;
    }
    request->SetPollEvent(event);
    registered = true;
    return KIV_OK;
}

// Polls the read end of the request's own sync event, so these requests do not share a poll event
// and may finish in any order. The timer is set up first and taken down again if the poll event or
// the queue entry fails.
int KivBasSrvSocketConnection::ScheduleEventRequest(KivBasSrvRequest* request)
{
    if (request->GetSyncEvent() == nullptr)
        return KIV_E_INVALID_ARG;
    int result = request->constructTimer(m_eventManager, this);
    if (result < 0)
        return result;
    KivBasSrvEvent* event;
    result = AddPollEvent(request->GetSyncEvent()->GetReadDescriptor(), KivBasSrvEvent::EventRead, event);
    if (result >= 0) {
        result = m_eventQueue.PushBack(request);
        if (result < 0) {
            m_eventManager->RemoveEvent(event);
            delete event;
        }
    }
    if (result < 0) {
        request->DestroyTimer();
        return result;
    }
    request->SetPollEvent(event);
    return KIV_OK;
}

// Queued before the timer is made, because OnTimerExpired accepts an expiry only for a request it
// finds in m_timerQueue.
int KivBasSrvSocketConnection::ScheduleTimerRequest(KivBasSrvRequest* request)
{
    int result = m_timerQueue.PushBack(request);
    if (result < 0)
        return result;
    result = request->constructTimer(m_eventManager, this);
    if (result < 0)
        TakeOut(m_timerQueue, request);
    return result;
}

// Timer, queue entry and listener are set up in that order and undone in reverse. PopBack is
// enough to take the request out, as it was the last one pushed.
int KivBasSrvSocketConnection::ScheduleAggregatedRequest(KivBasSrvRequest* request)
{
    if (request->GetAggregatedEvent() == nullptr)
        return KIV_E_INVALID_ARG;
    int result = request->constructTimer(m_eventManager, this);
    if (result < 0)
        return result;
    result = m_aggregatedQueue.PushBack(request);
    if (result >= 0) {
        result = m_eventManager->GetAggregatedEventManager().AddAggregatedEvent(request->GetAggregatedEvent(), this);
        if (result < 0)
            m_aggregatedQueue.PopBack();
    }
    if (result < 0)
        request->DestroyTimer();
    return result;
}

// Accepts one connect request at a time. If the first attempt fails at once and the request allows
// retries, that still counts as scheduled: the request then waits on its timer without a poll
// event, which is how OnConnectTimer tells a wait from a running attempt.
int KivBasSrvSocketConnection::ScheduleConnect(KivBasSrvRequest* request)
{
    if (m_connectRequest != nullptr)
        return KIV_E_INVALID_ARG;
    int result = request->ScheduleConnectTimeout(m_eventManager, this);
    if (result < 0)
        return result;
    result = InitiateConnectAttempt(request);
    if (result < 0) {
        // The time-out timer belongs to the attempt that just failed and has to go before the same
        // request gets its timer for the wait.
        request->DestroyTimer();
        if (!request->GetRetry())
            return result;
        result = request->ScheduleWaitBetweenConnects(m_eventManager, this);
        if (result < 0)
            return result;
    }
    m_connectRequest = request;
    return KIV_OK;
}

// Withdraws a request without handing it back, so the handler gets no call for it. Reads, writes
// and connects are refused; a read or write at the front may be carrying the poll event its whole
// direction depends on.
int KivBasSrvSocketConnection::UnscheduleRequest(KivBasSrvRequest* request)
{
    RequestQueue* queue;
    switch (request->GetType()) {
    case KivBasSrvRequest::RequestEvent:
        queue = &m_eventQueue;
        break;
    case KivBasSrvRequest::RequestTimer:
        queue = &m_timerQueue;
        break;
    case KivBasSrvRequest::RequestAggregatedEvent:
        queue = &m_aggregatedQueue;
        break;
    default:
        return KIV_E_NOT_SUPPORTED;
    }
    // Membership is checked before anything is released, so a request that is not waiting in the
    // queue keeps its timer and poll event.
    if (queue->Find(request) == queue->End())
        return KIV_E_NOT_ACTIVE;
    request->DestroyTimer();
    RemovePollEvent(request);
    if (queue == &m_aggregatedQueue)
        m_eventManager->GetAggregatedEventManager().RemoveAggregatedEvent(request->GetAggregatedEvent(), this);
    TakeOut(*queue, request);
    request->SetScheduled(false);
    return KIV_OK;
}

// Merely records the wish; FinishEventHandling performs the move once the current event has been
// dealt with. The pending flag outlives the stored pointer and is cleared when Handle gets a null
// event and tells the handler.
int KivBasSrvSocketConnection::ChangeConnectionManager(KivBasSrvConnectionManagerBase* manager)
{
    m_newConnectionManager = manager;
    m_managerChangePending = true;
    return KIV_OK;
}

// Shuts the socket at once but leaves the requests queued, so methods further up the call stack
// can still finish with them. FinishEventHandling completes the job through CloseInstantly. The
// first code given is the one kept; later calls change nothing.
void KivBasSrvSocketConnection::Close(int code)
{
    if (m_closing)
        return;
    CloseSocket();
    m_closeCode = code;
    m_closing = true;
}

// The final teardown, in a fixed order: socket, poll events, requests, handler, limiter and last
// the manager. The requests come back with KIV_E_CONNECTION_CLOSED, while the handler receives the
// stored close code in BeforeDestruction.
void KivBasSrvSocketConnection::CloseInstantly(int code)
{
    if (m_closedInstantly)
        return;
    // Set before any handler call, since a handler may react to a returned request by scheduling
    // or closing again. Both calls then return at the top.
    m_closedInstantly = true;
    // A forced close without an earlier Close tells the handler why.
    if (!m_closing) {
        m_closeCode = code;
        m_closing = true;
    }
    CloseSocket();
    if (m_eventManager != nullptr)
        m_eventManager->UnregisterEventHandler(this);
    // Those poll events are gone; no request may keep pointing at one.
    if (!m_readQueue.IsEmpty())
        m_readQueue.Front()->SetPollEvent(nullptr);
    if (!m_writeQueue.IsEmpty())
        m_writeQueue.Front()->SetPollEvent(nullptr);
    m_readEventRegistered = false;
    m_writeEventRegistered = false;

    DrainQueue(m_readQueue, false);
    DrainQueue(m_writeQueue, false);
    DrainQueue(m_eventQueue, false);
    DrainQueue(m_aggregatedQueue, true);
    DrainQueue(m_timerQueue, false);
    if (m_connectRequest != nullptr) {
        KivBasSrvRequest* request = m_connectRequest;
        request->DestroyTimer();
        request->SetPollEvent(nullptr);
        m_connectRequest = nullptr;
        HandBack(request, KIV_E_CONNECTION_CLOSED);
    }
    if (m_handler != nullptr)
        m_handler->BeforeDestruction(m_closeCode);
    if (m_connectionLimiter != nullptr)
        m_connectionLimiter->ReleaseConnection();
    // The manager normally drops the last reference here: nothing of this
    // object may be touched afterwards.
    if (m_connectionManager != nullptr)
        m_connectionManager->ConnectionShuttingDown(this);
}

// Poll event pointers are only cleared here, not passed to RemovePollEvent, which would delete
// events that are already gone. A request leaves the queue before it is handed back, so the
// handler does not find it there.
void KivBasSrvSocketConnection::DrainQueue(RequestQueue& queue, bool aggregated)
{
    while (!queue.IsEmpty()) {
        KivBasSrvRequest* request = queue.Front();
        queue.PopFront();
        request->DestroyTimer();
        request->SetPollEvent(nullptr);
        if (aggregated)
            m_eventManager->GetAggregatedEventManager().RemoveAggregatedEvent(request->GetAggregatedEvent(), this);
        HandBack(request, KIV_E_CONNECTION_CLOSED);
    }
}

// Entry point for poll events. A null event is a plain wake-up: it either reports a completed
// manager change to the handler or calls the handler's Schedule without a request.
int KivBasSrvSocketConnection::Handle(KivBasSrvEvent* event)
{
    if (event == nullptr) {
        if (m_managerChangePending) {
            m_managerChangePending = false;
            if (m_handler != nullptr)
                m_handler->ConnectionManagerChanged();
        } else if (m_handler != nullptr) {
            m_handler->Schedule(nullptr);
        }
        FinishEventHandling();
        return KIV_OK;
    }
    const unsigned int flags = event->GetPollErrorFlags();
    // A finished connect attempt reports its outcome through the socket's
    // pending error, which the connect result reads itself.
    const bool connectOutcome =
        event->GetType() == KivBasSrvEvent::EventConnect && (flags & KivBasSrvEvent::POLL_ERROR_INVALID) == 0;
    const bool errorOnly = (flags & (KivBasSrvEvent::POLL_ERROR_INVALID | KivBasSrvEvent::POLL_ERROR_ERROR)) != 0;
    if (errorOnly && !connectOutcome) {
        HandlePollError(event);
    } else {
        // A normal event in between resets the mark, so HandlePollError closes only after two
        // error events in a row.
        m_socketErrorSeen = false;
        switch (event->GetType()) {
        case KivBasSrvEvent::EventRead:
            // Sync events are polled for reading too. An event that does not belong to the front
            // of the read queue is therefore looked up among the event requests.
            if (!ServeTransfer(event, m_readQueue, m_readEventRegistered))
                ServeEventRequest(event);
            break;
        case KivBasSrvEvent::EventWrite:
            ServeTransfer(event, m_writeQueue, m_writeEventRegistered);
            break;
        case KivBasSrvEvent::EventConnect:
            // The pointer comparison drops an event that belongs to an earlier attempt or to a
            // request that has ended.
            if (m_connectRequest != nullptr && m_connectRequest->GetPollEvent() == event)
                HandleConnectReady();
            break;
        default:
            break;
        }
    }
    // Must stay the last use of the object, because finishing may close the connection and release
    // its last reference. The event may also have been deleted by now.
    FinishEventHandling();
    return KIV_OK;
}

// An invalid descriptor closes at once. For other errors the first event just reads the pending
// error, and a second one without a normal event between them closes the connection with EFAULT.
void KivBasSrvSocketConnection::HandlePollError(KivBasSrvEvent* event)
{
    const unsigned int flags = event->GetPollErrorFlags();
    if ((flags & KivBasSrvEvent::POLL_ERROR_INVALID) != 0) {
        Close(ErrnoCode(EBADF));
        return;
    }
    if (m_socketErrorSeen) {
        Close(ErrnoCode(EFAULT));
        return;
    }
    // Fetching the pending error clears it; the next poll decides.
    m_socketErrorSeen = true;
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(event->GetDescriptor(), SOL_SOCKET, SO_ERROR, &pending, &length) == -1)
        Close(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR));
}

// The return value says whether the event belonged to this queue, not whether the request
// finished. A partly served request also yields true.
bool KivBasSrvSocketConnection::ServeTransfer(KivBasSrvEvent* event, RequestQueue& queue, bool& registered)
{
    if (queue.IsEmpty() || queue.Front()->GetPollEvent() != event)
        return false;
    ServeFront(event, queue, registered);
    return true;
}

// Returns true when the front request was completed and handed back, which lets ServeReadAhead go
// on with the next. A pending request stays at the front and keeps the poll event.
bool KivBasSrvSocketConnection::ServeFront(KivBasSrvEvent* event, RequestQueue& queue, bool& registered)
{
    KivBasSrvRequest* request = queue.Front();
    Progress progress;
    switch (request->GetType()) {
    case KivBasSrvRequest::RequestRead:
        progress = ReadData(request);
        break;
    case KivBasSrvRequest::RequestWrite:
        progress = WriteData(request);
        break;
    default:
        progress = TransferDescriptor(request);
        break;
    }
    if (progress == Progress::Pending)
        return false;
    // The request is detached and popped before the hand-back, as the handler may queue new
    // requests or reuse this one straight away.
    request->DestroyTimer();
    request->SetPollEvent(nullptr);
    queue.PopFront();
    HandBack(request, KIV_OK);
    // The handler may have queued more; the next one takes the same event.
    if (!queue.IsEmpty() && registered) {
        queue.Front()->SetPollEvent(event);
    } else if (registered) {
        m_eventManager->RemoveEvent(event);
        delete event;
        registered = false;
    }
    return true;
}

// Serves queued reads from memory. If a read of a 4-byte header also brought in 96 bytes of body,
// the handler's following 96-byte request would otherwise wait for a poll event that may not come.
// The conditions are tested again on each round, because a handler may close the connection or
// change its manager.
void KivBasSrvSocketConnection::ServeReadAhead()
{
    // No poll event comes for bytes that were read already.
    while (!m_closing && !m_managerChangePending && m_readEventRegistered && !m_readQueue.IsEmpty() &&
           m_aheadStart != m_aheadEnd) {
        KivBasSrvRequest* front = m_readQueue.Front();
        if (front->GetType() != KivBasSrvRequest::RequestRead &&
            front->GetType() != KivBasSrvRequest::RequestReadDescriptor)
            return;
        if (!ServeFront(front->GetPollEvent(), m_readQueue, m_readEventRegistered))
            return;
    }
}

// Uses held bytes first and goes to the socket only for the remainder. After a Close the result is
// Pending, not Done, so the request stays queued and the teardown returns it as closed.
KivBasSrvSocketConnection::Progress KivBasSrvSocketConnection::ReadData(KivBasSrvRequest* request)
{
    TakeReadAhead(request);
    if (request->IsSatisfied())
        return Progress::Done;
    if (m_aheadDescriptor >= 0) {
        // The data asked for runs into a descriptor's message.
        Close(KIV_E_MALFORMED_INPUT);
        return Progress::Pending;
    }
    return ReadIntoRequestAndAhead(request);
}

// Copies held bytes into the request but stops in front of a descriptor's message, whose bytes are
// not payload. With bytes 10 to 30 held and a two-byte message at the end, the limit is 28 and at
// most 18 bytes are copied.
void KivBasSrvSocketConnection::TakeReadAhead(KivBasSrvRequest* request)
{
    if (m_aheadStart == m_aheadEnd || request->IsSatisfied())
        return;
    unsigned int limit = m_aheadEnd;
    // After a read that filled its room, just one byte at the end is reserved for the message,
    // since the second may still be in the socket.
    if (m_aheadDescriptor >= 0)
        limit -= m_aheadFilled ? 1 : KivBasUnixFdTransport::DATA_SIZE;
    if (limit <= m_aheadStart)
        return;
    const unsigned int done = request->GetPartialOperationCount();
    unsigned int count = request->GetLength() - done;
    if (count > limit - m_aheadStart)
        count = limit - m_aheadStart;
    std::memcpy(request->GetBuffer() + done, m_readAhead + m_aheadStart, count);
    m_aheadStart += count;
    if (m_aheadStart == m_aheadEnd)
        m_aheadStart = m_aheadEnd = 0;
    request->SetTransferred(done + count);
}

// Reads with two buffers in one call: the request's remainder first, then the read-ahead room. If
// 4 bytes are wanted and 100 arrive, 4 go to the request and 96 are held. ReadData calls this only
// with an empty read-ahead, so overwriting the room loses nothing.
KivBasSrvSocketConnection::Progress KivBasSrvSocketConnection::ReadIntoRequestAndAhead(KivBasSrvRequest* request)
{
    if (m_readAhead == nullptr)
        m_readAhead = new (std::nothrow) unsigned char[READ_AHEAD_SIZE];
    // Without the room the read takes only what the request asks for.
    const size_t room = m_readAhead != nullptr ? READ_AHEAD_SIZE : 0;
    const unsigned int done = request->GetPartialOperationCount();
    const size_t wanted = request->GetLength() - done;
    iovec parts[2] = {{request->GetBuffer() + done, wanted}, {m_readAhead, room}};
    // Room for several descriptors although one is expected, so that surplus ones are received and
    // can be closed. The alignment is what the CMSG macros need to read headers in this array.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(STRAY_DESCRIPTOR_ROOM * sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = room != 0 ? 2 : 1;
    if (m_descriptorTransportAllowed) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    size_t received = 0;
    if (!Receive(message, received))
        return Progress::Pending;
    size_t taken = received < wanted ? received : wanted;
    if (m_descriptorTransportAllowed && message.msg_controllen != 0) {
        // The kernel ends a read with the message that carries a descriptor.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        // Exactly one control header with exactly one uncut descriptor is accepted; other control
        // data ends the connection.
        const bool single = (message.msg_flags & MSG_CTRUNC) == 0 && header != nullptr &&
                            header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                            header->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&message, header) == nullptr;
        // A full read may have cut the message after its first byte, so one byte is counted.
        // ReadDescriptorAhead later tells from the number of held bytes whether the second must
        // still be fetched.
        const bool filled = received == wanted + room;
        const size_t messageBytes = filled ? 1 : KivBasUnixFdTransport::DATA_SIZE;
        // The last condition covers a message that starts inside the request's buffer when there
        // is no read-ahead memory to move it to. The received descriptors are closed here because
        // nothing owns them yet.
        if (!single || received < messageBytes || (received - messageBytes < taken && room == 0)) {
            CloseCarriedDescriptors(message);
            Close(KIV_E_MALFORMED_INPUT);
            return Progress::Pending;
        }
        const size_t messageStart = received - messageBytes;
        // Say 10 bytes are wanted, 11 arrive and the message has two: it starts at 9, so one byte
        // moves. The held byte shifts to index 1, byte 9 goes to index 0, and the request keeps 9
        // bytes. Still unsatisfied, it makes the next ReadData call close the connection.
        if (messageStart < taken) {
            // The request stops in front of the descriptor's message, which
            // moves ahead of the byte (at most one) read behind it.
            const size_t moved = taken - messageStart;
            std::memmove(m_readAhead + moved, m_readAhead, received - taken);
            std::memcpy(m_readAhead, request->GetBuffer() + done + messageStart, moved);
            taken = messageStart;
        }
        // From here the connection owns the descriptor, until ReadDescriptorAhead passes it on or
        // DropReadAhead closes it.
        std::memcpy(&m_aheadDescriptor, CMSG_DATA(header), sizeof(int));
        m_aheadFilled = filled;
    } else if (received == 0) {
        // No bytes and no control data mean that the peer has ended the stream. Close also frees
        // the read-ahead buffer, so the method has to leave before the lines that set its bounds.
        Close(KIV_E_CONNECTION_CLOSED);
        return Progress::Pending;
    }
    m_aheadStart = 0;
    m_aheadEnd = static_cast<unsigned int>(received - taken);
    request->SetTransferred(done + static_cast<unsigned int>(taken));
    return request->IsSatisfied() ? Progress::Done : Progress::Pending;
}

// False covers both nothing to read yet and a hard error; in the second case the connection is
// already closing. Callers can answer Pending either way. MSG_DONTWAIT keeps the call from
// blocking even on a socket in blocking mode.
bool KivBasSrvSocketConnection::Receive(msghdr& message, size_t& received)
{
    ssize_t count;
    do
        count = recvmsg(m_descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (count == -1 && errno == EINTR);
    if (count < 0) {
        if (!IsRetryableErrno(errno))
            Close(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR));
        return false;
    }
    received = static_cast<size_t>(count);
    return true;
}

// Completes a descriptor request from what an earlier data read brought along. Held bytes without
// a descriptor, or payload still in front of its message, mean that the two sides disagree about
// the stream, and the connection is closed.
KivBasSrvSocketConnection::Progress KivBasSrvSocketConnection::ReadDescriptorAhead(KivBasSrvRequest* request)
{
    const unsigned int held = m_aheadEnd - m_aheadStart;
    // The descriptor's message must start where the descriptor is awaited:
    // both its bytes held, or its first after a read that filled the room.
    if (m_aheadDescriptor < 0 || !(held == KivBasUnixFdTransport::DATA_SIZE || (m_aheadFilled && held == 1))) {
        Close(KIV_E_END_OF_STREAM);
        return Progress::Pending;
    }
    if (held == 1) {
        // Its second byte is still in the socket, and must come alone.
        unsigned char rest = 0;
        iovec part{&rest, 1};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(STRAY_DESCRIPTOR_ROOM * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        size_t count = 0;
        // If the second byte has not arrived, the held byte and descriptor stay as they are and
        // the next read event repeats this step.
        if (!Receive(message, count))
            return Progress::Pending;
        if (CloseCarriedDescriptors(message) != 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
            Close(KIV_E_MALFORMED_INPUT);
            return Progress::Pending;
        }
        if (count == 0) {
            Close(KIV_E_CONNECTION_CLOSED);
            return Progress::Pending;
        }
    }
    // Without a slot nobody would own the descriptor, so it is closed. The member is then reset to
    // -1, otherwise DropReadAhead would close a descriptor that now belongs to the receiver.
    if (request->GetDescriptorSlot() != nullptr)
        *request->GetDescriptorSlot() = static_cast<unsigned long long>(static_cast<long long>(m_aheadDescriptor));
    else
        ::close(m_aheadDescriptor);
    m_aheadDescriptor = -1;
    m_aheadStart = m_aheadEnd = 0;
    return Progress::Done;
}

// Runs on every CloseSocket, including the one before a new connect attempt, so bytes from one
// socket cannot be delivered as data of the next. The buffer is allocated again by the next data
// read.
void KivBasSrvSocketConnection::DropReadAhead()
{
    if (m_aheadDescriptor >= 0)
        ::close(m_aheadDescriptor);
    m_aheadDescriptor = -1;
    delete[] m_readAhead;
    m_readAhead = nullptr;
    m_aheadStart = m_aheadEnd = 0;
}

// Sends from where the last call stopped: if 60 of 100 bytes went out, the request stays pending
// and the next write event sends from offset 60.
KivBasSrvSocketConnection::Progress KivBasSrvSocketConnection::WriteData(KivBasSrvRequest* request)
{
    if (request->IsSatisfied())
        return Progress::Done;
    const unsigned char* source = request->GetBuffer() + request->GetPartialOperationCount();
    const size_t wanted = request->GetLength() - request->GetPartialOperationCount();
    ssize_t count;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the process
    // would receive SIGPIPE.
    do
        count = send(m_descriptor, source, wanted, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (count == -1 && errno == EINTR);
    if (count < 0) {
        if (!IsRetryableErrno(errno))
            Close(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR));
        return Progress::Pending;
    }
    request->SetTransferred(request->GetPartialOperationCount() + static_cast<unsigned int>(count));
    return request->IsSatisfied() ? Progress::Done : Progress::Pending;
}

KivBasSrvSocketConnection::Progress KivBasSrvSocketConnection::TransferDescriptor(KivBasSrvRequest* request)
{
    int result;
    if (request->GetType() == KivBasSrvRequest::RequestReadDescriptor) {
        // Held bytes come before anything still in the socket, so reading the socket directly here
        // would break the order of the stream.
        if (m_aheadStart != m_aheadEnd || m_aheadDescriptor >= 0)
            return ReadDescriptorAhead(request);
        unsigned long long received = KivBasSrvRequest::NO_DESCRIPTOR;
        result = KivBasUnixFdTransport::ReadDescriptor(m_descriptor, received);
        if (result >= 0) {
            if (request->GetDescriptorSlot() != nullptr)
                *request->GetDescriptorSlot() = received;
            else
                ::close(static_cast<int>(received));
        }
    } else {
        result = KivBasUnixFdTransport::WriteDescriptor(m_descriptor, request->GetDescriptorValue());
    }
    if (result >= 0)
        return Progress::Done;
    if (!IsRetryableCode(result))
        Close(result);
    return Progress::Pending;
}

// Finds the request by its poll event. The loop is left right after the removal, so the iterator
// is not used again, and the event passed in has been deleted when this returns true.
bool KivBasSrvSocketConnection::ServeEventRequest(KivBasSrvEvent* event)
{
    for (RequestQueue::Iterator it = m_eventQueue.Begin(); it != m_eventQueue.End(); ++it) {
        KivBasSrvRequest* request = *it;
        if (request->GetPollEvent() != event)
            continue;
        request->DestroyTimer();
        m_eventQueue.Remove(it);
        RemovePollEvent(request);
        HandBack(request, KIV_OK);
        return true;
    }
    return false;
}

// Judges the finished attempt. The poll event is removed before a new wait is scheduled, because
// OnConnectTimer would otherwise take the end of the wait for a time-out of the attempt.
void KivBasSrvSocketConnection::HandleConnectReady()
{
    KivBasSrvRequest* request = m_connectRequest;
    request->DestroyTimer();
    RemovePollEvent(request);
    int result = GetConnectResult();
    if (result < 0 && request->GetRetry()) {
        const int waiting = request->ScheduleWaitBetweenConnects(m_eventManager, this);
        if (waiting >= 0)
            return;
        // The deadline has passed: the request ends with the time-out.
        result = waiting;
    }
    m_connectRequest = nullptr;
    HandBack(request, result);
}

// The cookie is the request itself. An expiry counts only if the request is still waiting;
// otherwise it is ignored. For event and aggregated requests it means a time-out, while for a
// timer request it is the successful outcome.
int KivBasSrvSocketConnection::OnTimerExpired(void* cookie)
{
    KivBasSrvRequest* request = static_cast<KivBasSrvRequest*>(cookie);
    request->DestroyTimer();
    switch (request->GetType()) {
    case KivBasSrvRequest::RequestConnect:
        if (request == m_connectRequest)
            OnConnectTimer(request);
        break;
    case KivBasSrvRequest::RequestEvent:
        if (TakeOut(m_eventQueue, request)) {
            RemovePollEvent(request);
            HandBack(request, KIV_W_TIMEOUT);
        }
        break;
    case KivBasSrvRequest::RequestTimer:
        if (TakeOut(m_timerQueue, request))
            HandBack(request, KIV_OK);
        break;
    case KivBasSrvRequest::RequestAggregatedEvent:
        if (TakeOut(m_aggregatedQueue, request)) {
            m_eventManager->GetAggregatedEventManager().RemoveAggregatedEvent(request->GetAggregatedEvent(), this);
            HandBack(request, KIV_W_TIMEOUT);
        }
        break;
    default:
        break;
    }
    FinishEventHandling();
    return KIV_OK;
}

// A null poll event means the request was waiting between attempts, so a new one starts. An
// attempt that runs into its time-out ends the request even when retries are allowed; those apply
// to attempts that fail earlier.
void KivBasSrvSocketConnection::OnConnectTimer(KivBasSrvRequest* request)
{
    int result;
    if (request->GetPollEvent() != nullptr) {
        // The attempt outlived the time-out.
        RemovePollEvent(request);
        result = KIV_W_TIMEOUT;
    } else {
        // The wait between attempts is over.
        result = InitiateConnectAttempt(request);
        if (result < 0) {
            result = request->ScheduleWaitBetweenConnects(m_eventManager, this);
            if (result >= 0)
                return;
        } else {
            result = request->ScheduleConnectTimeout(m_eventManager, this);
            if (result >= 0)
                return;
            // Without a time-out timer the new attempt is not left running: its poll event goes
            // and the request is handed back with the error.
            RemovePollEvent(request);
        }
    }
    m_connectRequest = nullptr;
    HandBack(request, result);
}

// Completes the first request waiting for this event and then stops, as the removal uses up the
// iterator. Further requests for the same event stay queued.
int KivBasSrvSocketConnection::HandleAggregatedEvent(KivBasSrvAggregatedEvent* event)
{
    for (RequestQueue::Iterator it = m_aggregatedQueue.Begin(); it != m_aggregatedQueue.End(); ++it) {
        KivBasSrvRequest* request = *it;
        if (request->GetAggregatedEvent() != event)
            continue;
        m_eventManager->GetAggregatedEventManager().RemoveAggregatedEvent(event, this);
        m_aggregatedQueue.Remove(it);
        request->DestroyTimer();
        HandBack(request, KIV_OK);
        break;
    }
    FinishEventHandling();
    return KIV_OK;
}

// Turns off the delay TCP applies to small segments. Other domains, such as Unix sockets, have no
// such option and are left alone.
void KivBasSrvSocketConnection::SendWithoutDelay(int descriptor, int domain)
{
    if (domain != AF_INET && domain != AF_INET6)
        return;
    // Only a speed-up: a socket that refuses it still works.
    const int on = 1;
    static_cast<void>(setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)));
}

// Every attempt gets a fresh socket, with the previous one closed first. The socket is
// non-blocking from the start, so connect cannot hold up the poll loop. After a failed connect the
// descriptor stays in m_descriptor until the next CloseSocket.
int KivBasSrvSocketConnection::CreateConnection()
{
    CloseSocket();
    m_descriptor = socket(m_remoteAddress.GetDomain(), m_remoteAddress.GetNativeType() | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          m_remoteAddress.GetNativeProtocol());
    if (m_descriptor == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    SendWithoutDelay(m_descriptor, m_remoteAddress.GetDomain());
    int result;
    do
        result = connect(m_descriptor, m_remoteAddress.GetSockaddr(), m_remoteAddress.GetSocklen());
    while (result == -1 && errno == EINTR);
    // EINPROGRESS is a TCP attempt under way. A Unix-domain connect is done
    // at once; its EAGAIN (a full backlog) is a failed attempt to retry.
    if (result == -1 && errno != EINPROGRESS)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    return KIV_OK;
}

// Even a connect that succeeded immediately gets a poll event, so its result also reaches the
// handler through HandleConnectReady and not from within ScheduleRequest.
int KivBasSrvSocketConnection::InitiateConnectAttempt(KivBasSrvRequest* request)
{
    int result = CreateConnection();
    if (result < 0)
        return result;
    KivBasSrvEvent* event;
    result = AddPollEvent(m_descriptor, KivBasSrvEvent::EventConnect, event);
    if (result < 0)
        return result;
    request->SetPollEvent(event);
    return KIV_OK;
}

// A clear pending error alone does not prove a connection, so getpeername is asked as well; it
// fails on a socket that has no peer.
int KivBasSrvSocketConnection::GetConnectResult()
{
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    if (pending != 0)
        return ErrnoCode(pending);
    sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    if (getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    return KIV_OK;
}

// May be called repeatedly: Close and CloseInstantly both do so, and the -1 stops a second close
// of a number the system may have reused.
void KivBasSrvSocketConnection::CloseSocket()
{
    DropReadAhead();
    if (m_descriptor == -1)
        return;
    ::close(m_descriptor);
    m_descriptor = -1;
}

// Callers first release the request's timer and poll event and take it out of its queue, and do
// not touch it afterwards. Result and state are set before the handler runs, so it may schedule
// the same request again.
void KivBasSrvSocketConnection::HandBack(KivBasSrvRequest* request, int result)
{
    request->SetResult(result);
    request->SetScheduled(false);
    if (m_handler != nullptr)
        m_handler->Schedule(request);
}

// Deletes the event as well as unregistering it. Requests without one are accepted, which covers
// transfers behind the front of their queue and connects waiting to retry.
void KivBasSrvSocketConnection::RemovePollEvent(KivBasSrvRequest* request)
{
    KivBasSrvEvent* event = request->GetPollEvent();
    if (event == nullptr)
        return;
    if (m_eventManager != nullptr)
        m_eventManager->RemoveEvent(event);
    delete event;
    request->SetPollEvent(nullptr);
}

bool KivBasSrvSocketConnection::TakeOut(RequestQueue& queue, KivBasSrvRequest* request)
{
    RequestQueue::Iterator it = queue.Find(request);
    if (it == queue.End())
        return false;
    queue.Remove(it);
    return true;
}

// The common last step of Handle, OnTimerExpired and HandleAggregatedEvent. Serving held bytes can
// itself cause a close, so m_closing is tested again afterwards. With a hand-over due, held bytes
// are kept until the handler has learned of its new manager.
void KivBasSrvSocketConnection::FinishEventHandling()
{
    if (!m_closing && m_newConnectionManager == nullptr)
        ServeReadAhead();
    if (m_closing) {
        CloseInstantly(m_closeCode);
        return;
    }
    if (m_newConnectionManager != nullptr)
        PerformHandOver();
}

// Moves connection and handler from the old manager to the new one. The two local references keep
// both alive between leaving the first and being accepted by the second.
void KivBasSrvSocketConnection::PerformHandOver()
{
    KivBasSrvConnectionManagerBase* target = m_newConnectionManager;
    m_newConnectionManager = nullptr;
    KivBasSmartPointer<KivBasSrvConnection> connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    if (m_connectionManager != nullptr)
        m_connectionManager->ConnectionUnregisteringFromManager(this, connection, handler);
    int result = KIV_E_NOT_REGISTERED;
    if (!connection.IsEmpty() && !handler.IsEmpty())
        result = target->RegisterClient(connection, handler);
    if (result < 0) {
        // The old manager has already let go of the connection, so CloseInstantly must not report
        // the shutdown to it.
        m_connectionManager = nullptr;
        m_managerChangePending = false;
        CloseInstantly(result);
    }
    // After a refused hand-over the two locals are the last references: the
    // connection ends with them.
}

// Prepares the address but opens no socket; that happens when a connect request is scheduled. The
// name is validated while the address is built, before it is stored.
int KivBasSrvPipeConnection::Open(const char* pipeName)
{
    KivBasSocketAddress address;
    int result = KivBasSrvMakePipeAddress(pipeName, address);
    if (result < 0)
        return result;
    result = m_pipeName.Assign(pipeName);
    if (result < 0)
        return result;
    return SetRemoteAddress(address);
}
