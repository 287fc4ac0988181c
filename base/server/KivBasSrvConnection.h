// Connections of the poll loop: a non-blocking stream socket (TCP or
// Unix-domain) that carries out the requests of its protocol handler and hands
// each one back, finished or failed, through the handler's Schedule.
#pragma once

#include <sys/socket.h>

#include "base/KivBasList.h"
#include "base/KivBasSocketAddress.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasCommTransportOperations.h"
#include "base/server/KivBasSrvAggregatedEvent.h"
#include "base/server/KivBasSrvConnectionInterfaces.h"
#include "base/server/KivBasSrvEventManager.h"
#include "base/server/KivBasSrvRequest.h"

// The abstract connection: handler, loop, manager and the request queues.
class KivBasSrvConnection : public KivBasSrvEventHandler,
                            public KivBasTimerExpirationHandler,
                            public KivBasSrvAggregatedEventHandler {
public:
    KivBasSrvConnection() = default;
    KivBasSrvConnection(const KivBasSrvConnection&) = delete;
    KivBasSrvConnection& operator=(const KivBasSrvConnection&) = delete;
    ~KivBasSrvConnection() override = default;

    // On success the request comes back through Schedule exactly once.
    virtual int ScheduleRequest(KivBasSrvRequest* request) = 0;
    // Withdraws an event, timer or aggregated-event request without calling
    // the handler.
    virtual int UnscheduleRequest(KivBasSrvRequest* request) = 0;
    // Moves the connection to another manager at the end of the current event.
    virtual int ChangeConnectionManager(KivBasSrvConnectionManagerBase* manager) = 0;
    // Closes at the end of the current event; the first code is kept.
    virtual void Close(int code) = 0;
    // For managers only: closes now, and the connection may be destroyed
    // before this returns.
    virtual void CloseInstantly(int code) = 0;
    virtual bool IsDescriptorTransportAllowed() { return false; }
    virtual KivBasCommTransportOperations* TransportOperations() { return &m_transportOperations; }
    virtual int GetFd() { return -1; }

    void RegisterCallback(KivBasSrvProtocolHandlerBase* handler) { m_handler = handler; }
    KivBasSrvProtocolHandlerBase* GetCallback() const { return m_handler; }
    void SetEventManager(KivBasSrvEventManager* manager) { m_eventManager = manager; }
    KivBasSrvEventManager* GetEventManager() const { return m_eventManager; }
    // Stores the loop and registers with it: the loop then delivers Handle(null).
    int RegisterForEvents(KivBasSrvEventManager* manager);
    void SetConnectionManager(KivBasSrvConnectionManagerBase* manager) { m_connectionManager = manager; }
    KivBasSrvConnectionManagerBase* GetConnectionManager() const { return m_connectionManager; }
    void SetConnectionLimiter(KivBasSrvConnectionLimiterBase* limiter) { m_connectionLimiter = limiter; }
    KivBasSrvConnectionLimiterBase* GetConnectionLimiter() const { return m_connectionLimiter; }

    // Binds the event to the loop's aggregated-event manager and counts it.
    int InitializeAggregatedEvent(KivBasSrvAggregatedEvent* event);
    void DestroyAggregatedEvent(KivBasSrvAggregatedEvent* event);
    int GetAggregatedEventCount() const { return m_aggregatedEventCount; }

    bool IsClosing() const { return m_closing; }
    int GetCloseCode() const { return m_closeCode; }

protected:
    using RequestQueue = KivBasList<KivBasSrvRequest*>;

    KivBasSrvProtocolHandlerBase* m_handler = nullptr;
    KivBasSrvEventManager* m_eventManager = nullptr;
    KivBasSrvConnectionManagerBase* m_connectionManager = nullptr;
    RequestQueue m_readQueue;
    RequestQueue m_writeQueue;
    RequestQueue m_eventQueue;
    RequestQueue m_aggregatedQueue;
    RequestQueue m_timerQueue;
    KivBasSrvRequest* m_connectRequest = nullptr;
    bool m_closing = false;
    int m_closeCode = KIV_OK;
    KivBasSrvConnectionLimiterBase* m_connectionLimiter = nullptr;
    int m_aggregatedEventCount = 0;
    KivBasCommTransportOperations m_transportOperations;
};

// A connection on a socket descriptor: reads, writes, descriptor transfers,
// event waits, timers, aggregated events, and connecting with a timeout and
// optional retries.
class KivBasSrvSocketConnection : public KivBasSrvConnection {
public:
    // Room for descriptors that arrive with a plain data read; they are closed.
    static constexpr unsigned int STRAY_DESCRIPTOR_ROOM = 8;
    // A read takes up to this much more than its request asks for: the next
    // requests are served from it without a system call or a poll round.
    static constexpr unsigned int READ_AHEAD_SIZE = 16 * 1024;

    // descriptor: an accepted socket, or -1 for a connection that connects.
    KivBasSrvSocketConnection(int descriptor, bool descriptorTransportAllowed);
    // Closes the descriptor; queued requests are dropped without a call back.
    ~KivBasSrvSocketConnection() override;

    int SetRemoteAddress(const KivBasSocketAddress& address);
    const KivBasSocketAddress& GetRemoteAddress() const { return m_remoteAddress; }
    int SetNonBlocking(bool nonBlocking);
    // Sends small writes at once on a TCP socket of that domain: a request
    // written in two parts otherwise waits for the peer's delayed ACK.
    static void SendWithoutDelay(int descriptor, int domain);

    int ScheduleRequest(KivBasSrvRequest* request) override;
    int UnscheduleRequest(KivBasSrvRequest* request) override;
    int ChangeConnectionManager(KivBasSrvConnectionManagerBase* manager) override;
    void Close(int code) override;
    void CloseInstantly(int code) override;
    bool IsDescriptorTransportAllowed() override { return m_descriptorTransportAllowed; }
    int GetFd() override { return m_descriptor; }

    int Handle(KivBasSrvEvent* event) override;
    int OnTimerExpired(void* cookie) override;
    int HandleAggregatedEvent(KivBasSrvAggregatedEvent* event) override;

private:
    enum class Progress { Pending, Done };

    // A new poll event of this connection, added to the loop.
    int AddPollEvent(int descriptor, KivBasSrvEvent::EventTypes type, KivBasSrvEvent*& event);
    // Queues a read or write request, sharing the direction's one poll event.
    int ScheduleTransfer(KivBasSrvRequest* request, RequestQueue& queue, KivBasSrvEvent::EventTypes type,
                         bool& registered);
    int ScheduleEventRequest(KivBasSrvRequest* request);
    int ScheduleTimerRequest(KivBasSrvRequest* request);
    int ScheduleAggregatedRequest(KivBasSrvRequest* request);
    int ScheduleConnect(KivBasSrvRequest* request);

    // Serves the first request of a direction; true when this event was its.
    bool ServeTransfer(KivBasSrvEvent* event, RequestQueue& queue, bool& registered);
    // Carries out the first request; true when it was handed back.
    bool ServeFront(KivBasSrvEvent* event, RequestQueue& queue, bool& registered);
    // Hands back the reads that the bytes read ahead satisfy.
    void ServeReadAhead();
    Progress ReadData(KivBasSrvRequest* request);
    // Takes the bytes read ahead for request, up to a descriptor's message.
    void TakeReadAhead(KivBasSrvRequest* request);
    // A descriptor that came with bytes read ahead, taken with its message.
    Progress ReadDescriptorAhead(KivBasSrvRequest* request);
    // Reads into the request's rest and the read-ahead room behind it.
    Progress ReadIntoRequestAndAhead(KivBasSrvRequest* request);
    // One recvmsg without waiting; false when nothing came (the connection is
    // closed if the socket failed).
    bool Receive(msghdr& message, size_t& received);
    void DropReadAhead();
    Progress WriteData(KivBasSrvRequest* request);
    Progress TransferDescriptor(KivBasSrvRequest* request);
    bool ServeEventRequest(KivBasSrvEvent* event);
    void HandleConnectReady();
    void HandlePollError(KivBasSrvEvent* event);
    void OnConnectTimer(KivBasSrvRequest* request);

    int CreateConnection();
    int InitiateConnectAttempt(KivBasSrvRequest* request);
    int GetConnectResult();
    void CloseSocket();

    // Takes the request off the pending state and gives it to the handler.
    void HandBack(KivBasSrvRequest* request, int result);
    void RemovePollEvent(KivBasSrvRequest* request);
    static bool TakeOut(RequestQueue& queue, KivBasSrvRequest* request);
    void DrainQueue(RequestQueue& queue, bool aggregated);
    void FinishEventHandling();
    void PerformHandOver();

    KivBasSocketAddress m_remoteAddress;
    int m_descriptor;
    bool m_socketErrorSeen = false;
    bool m_managerChangePending = false;
    KivBasSrvConnectionManagerBase* m_newConnectionManager = nullptr;
    bool m_readEventRegistered = false;
    bool m_writeEventRegistered = false;
    bool m_descriptorTransportAllowed;
    // Set once CloseInstantly has begun: no request is taken any more.
    bool m_closedInstantly = false;
    // Bytes read but not yet asked for: [m_aheadStart, m_aheadEnd) of the room.
    unsigned char* m_readAhead = nullptr;
    unsigned int m_aheadStart = 0;
    unsigned int m_aheadEnd = 0;
    // A descriptor that arrived with the last read ahead. The kernel ends a
    // read with the message that carries one: its two bytes are the last two
    // read, or, when the read filled the room, possibly only the last one.
    int m_aheadDescriptor = -1;
    bool m_aheadFilled = false;
};

// A socket connection to a named pipe of the product: the Unix-domain socket
// of that name in the run folder.
class KivBasSrvPipeConnection : public KivBasSrvSocketConnection {
public:
    explicit KivBasSrvPipeConnection(int descriptor) : KivBasSrvSocketConnection(descriptor, true) {}

    // Stores the name and the socket path; connects only on a connect request.
    // A name that is not one safe path component fails with KIV_E_INVALID_ITEM_PATH.
    int Open(const char* pipeName);
    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }

private:
    KivBasStringBase<char> m_pipeName;
};

// Pipe names become file names in the run folder: one path component of
// [A-Za-z0-9._-], never "." or "..", of at most this many characters.
constexpr unsigned int KIV_SRV_PIPE_NAME_MAX = 64;
bool KivBasSrvIsValidPipeName(const char* pipeName);
// The socket address of a pipe name: run folder, '/', name. Fails with
// KIV_E_INVALID_ITEM_PATH for an unsafe name before anything is touched,
// KIV_E_BUFFER_TOO_SMALL for a path too long for a Unix-domain address.
int KivBasSrvMakePipeAddress(const char* pipeName, KivBasSocketAddress& address);
