// Change notifications to one client notification pipe: queueing from any
// thread, the connection and server-name exchange on the event thread.
#include "base/comm/server/KivBasCommNotificationPipeForwarder.h"

#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>

using Server = KivBasCommAssociativeMemoryPipeConnectionServer;
using Forwarder = KivBasCommNotificationPipeForwarder;
using Handler = KivBasCommNotificationPipeHandler;

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

}  // namespace

// A null callback is allowed. Fail then treats a failed connection as a reconnection, with nobody
// to tell.
Forwarder::KivBasCommNotificationPipeForwarder(KivBasCommNotificationPipeConnectorCallback* callback) : m_callback(callback) {}

Forwarder::~KivBasCommNotificationPipeForwarder() = default;

// The server is kept as a plain pointer and must outlive the forwarder's connections. The
// forwarder's reference to itself is set last, so a failed Initialize leaves no cycle for Close to
// break.
int Forwarder::Initialize(const char* pipeName, const char* serverName, Server* server,
                          const KivBasSmartPointer<NotificationPipeForwarder, ForwarderBase>& self)
{
    m_server = server;
    int r = m_pipeName.Assign(pipeName);
    if (r >= 0)
        r = m_serverName.Assign(serverName);
    if (r >= 0)
        r = m_mutex.Create(false);
    if (r >= 0)
        m_self = self;
    return r;
}

int Forwarder::Connect()
{
    KivBasSmartPointer<ForwarderBase> self;
    {
        Guard lock(m_mutex, Guard::MustAcquire);
        // The copy keeps the forwarder alive through the rest of this method even if Close drops
        // m_self meanwhile. It is empty after Close, which is how a late Connect is refused.
        self = m_self;
    }
    if (self.IsEmpty())
        return KIV_E_NOT_ACTIVE;
    KivBasSmartPointer<KivBasSrvPipeConnection, KivBasSrvConnection> connection;
    int r = connection.Attach(new (std::nothrow) KivBasSrvPipeConnection(-1));
    if (r >= 0)
        r = connection->Open(m_pipeName.GetValue());
    KivBasSmartPointer<KivBasCommNotificationPipeHandler, KivBasSrvProtocolHandler> handler;
    if (r >= 0)
        r = handler.Attach(new (std::nothrow) KivBasCommNotificationPipeHandler(this, self));
    if (r >= 0)
        r = handler->Initialize(m_pipeName.GetValue());
    if (r < 0)
        return r;
    {
        Guard lock(m_mutex, Guard::MustAcquire);
        // Set before registering, since the event thread may run the handler before RegisterClient
        // returns and ForwardMessage needs it for WakeUp.
        m_handler = handler.Get();
    }
    KivBasSmartPointer<KivBasSrvConnection> asConnection = connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> asHandler = handler;
    r = m_server->GetConnectionManager().RegisterClient(asConnection, asHandler);
    if (r < 0) {
        Guard lock(m_mutex, Guard::MustAcquire);
        // The handler may already have cleared this, or another Connect replaced it, so only the
        // own entry is removed. The local reference still holds the handler, so its address cannot
        // have been reused.
        if (m_handler == handler.Get())
            m_handler = nullptr;
    }
    return r;
}

// Queues the message and then acts on the state: closed drops it, connecting or connected wakes
// the handler, disconnected starts a new connection.
void Forwarder::ForwardMessage(const KivBasCommNotificationMessagePointer& message)
{
    Guard lock(m_mutex, Guard::MustAcquire);
    if (m_state == StateClosed)
        return;
    // With 1024 messages waiting, the next one empties the queue and is dropped itself. The flag
    // makes SendNextNotification end the connection.
    if (m_queue.GetCount() >= MAX_QUEUED_MESSAGES) {
        // The client does not keep up: end its connection rather than hold
        // every later change for it.
        m_queue.Clear();
        m_overflowed = true;
        if (m_handler != nullptr)
            m_handler->WakeUp();
        return;
    }
    if (m_queue.PushBack(message) < 0)
        return;
    if (m_state != StateDisconnected) {
        if (m_handler != nullptr)
            m_handler->WakeUp();
        return;
    }
    // The confirmed connection was lost: this change connects afresh; the
    // queued message goes once the new connection is confirmed.
    m_state = StateConnecting;
    // Connect takes this mutex itself. Since the state already says connecting, a change arriving
    // in the gap is queued and does not start a second connection.
    lock.Unlock();
    if (Connect() < 0) {
        lock.Relock();
        // Close may have run while the lock was free, and its final state must stand. Otherwise
        // the message stays queued and the next change tries again.
        if (m_state == StateConnecting)
            m_state = StateDisconnected;
    }
}

void Forwarder::Close()
{
    // Declared before the guard so that it is destroyed after it; the mutex is a member of the
    // object this reference may free.
    KivBasSmartPointer<ForwarderBase> self;
    Guard lock(m_mutex, Guard::MustAcquire);
    if (m_state != StateClosed) {
        m_state = StateClosed;
        m_queue.Clear();
        if (m_handler != nullptr)
            m_handler->WakeUp();
    }
    // Dropped after the lock: it may be the last reference.
    self = m_self;
    // Done even when Fail has already set the closed state, because Fail leaves m_self in place
    // and the forwarder would keep itself alive.
    m_self = KivBasSmartPointer<ForwarderBase>();
    lock.Unlock();
}

void Forwarder::DetachConnectorCallback()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    // Confirm and Fail call the callback under this mutex, so once this returns the callback is
    // not used again and may be destroyed.
    m_callback = nullptr;
}

void Forwarder::AddWatcherReference()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    ++m_registrations;
}

bool Forwarder::ReleaseWatcherReference()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    // Keeps a surplus release from wrapping the count to 4294967295. From 2, the first release
    // returns false, the second true and a third false.
    if (m_registrations == 0)
        return false;
    return --m_registrations == 0;
}

bool Forwarder::HasWatcherReferences()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    return m_registrations > 0;
}

int Forwarder::GetState()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    return m_state;
}

// The plain pointer gives access to the forwarder's members, while `keepAlive` is what keeps it
// valid until BeforeHandlerDestruction.
Handler::KivBasCommNotificationPipeHandler(
    NotificationPipeForwarder* forwarder,
    const KivBasSmartPointer<detail::KivBasCommInternalNotificationMessageForwarderBase>& keepAlive)
    : m_forwarder(forwarder), m_keepAlive(keepAlive)
{
}

Handler::~KivBasCommNotificationPipeHandler() = default;

int Handler::Initialize(const char* pipeName)
{
    const int r = m_pipeName.Assign(pipeName);
    return r < 0 ? r : InitializeProtocol(PROTOCOL_VERSION, KivBasPipeProtocolFlags());
}

void Handler::Confirm()
{
    NotificationPipeForwarder& forwarder = *m_forwarder;
    // Close can run during the handshake; the connection is then ended and the callback is not
    // told of a success.
    if (forwarder.m_state != NotificationPipeForwarder::StateConnecting) {
        RequestStop();
        return;
    }
    forwarder.m_state = NotificationPipeForwarder::StateConnected;
    // Changes queued while connecting leave once the handler waits.
    if (forwarder.m_queue.GetCount() > 0)
        WakeUp();
    if (forwarder.m_callback != nullptr) {
        forwarder.m_callback->OnNotificationPipeConnected(KIV_OK);
        // Cleared so that the result is told once. It also marks later connections as
        // reconnections for Fail.
        forwarder.m_callback = nullptr;
    }
}

int Handler::OnProtocolInitialized()
{
    Guard lock(m_forwarder->m_mutex, Guard::MustAcquire);
    // Versions 3 and 4 send the server's name and confirm on the answer. Older ones have no such
    // exchange and are confirmed at once.
    if (GetProtocolVersion() >= SERVER_NAME_VERSION) {
        KivBasCommNotPipeProtServerNameMessageCommand command;
        int r = command.SetParameters(m_forwarder->m_serverName.GetValue());
        if (r >= 0)
            r = SendProtocolMessage(command);
        if (r >= 0)
            m_awaitingServerName = true;
        return r;
    }
    Confirm();
    return KIV_OK;
}

// Accepts one message, the answer to the server name. Anything before or after it is an error that
// ends in a returned code.
int Handler::OnProtocolMessage(Loader& loader)
{
    if (!m_awaitingServerName)
        return KIV_E_UNEXPECTED_MESSAGE;
    unsigned short keyword = 0;
    int r = loader.LoadStoredKeyword(keyword);
    if (r < 0)
        return r;
    if (keyword < FIRST_NOTIFICATION_KEYWORD)
        return KIV_E_UNKNOWN_KEYWORD;
    Guard lock(m_forwarder->m_mutex, Guard::MustAcquire);
    NotificationPipeForwarder& forwarder = *m_forwarder;
    if (keyword != KIV_COMM_NOT_SERVER_NAME_RESPONSE) {
        // Fail moves the state away from connecting, so BeforeHandlerDestruction does not report
        // the same failure a second time.
        if (forwarder.m_state == NotificationPipeForwarder::StateConnecting)
            Fail(KIV_E_UNEXPECTED_MESSAGE);
        m_awaitingServerName = false;
        return KIV_E_UNEXPECTED_MESSAGE;
    }
    KivBasCommNotPipeProtServerNameMessageResponse response;
    r = loader.LoadParameters(keyword, response);
    if (r < 0)
        return r;
    // The code inside the answer is not looked at: any answer confirms.
    Confirm();
    m_awaitingServerName = false;
    return KIV_OK;
}

int Handler::OnProtocolMessageSend()
{
    Guard lock(m_forwarder->m_mutex, Guard::MustAcquire);
    // Holds notifications back until the name has been answered; Confirm wakes the handler if some
    // are queued by then.
    if (m_awaitingServerName)
        return KIV_OK;
    return SendNextNotification();
}

int Handler::OnWokenUp()
{
    Guard lock(m_forwarder->m_mutex, Guard::MustAcquire);
    return SendNextNotification();
}

int Handler::SendNextNotification()
{
    NotificationPipeForwarder& forwarder = *m_forwarder;
    // Checked before the queue so that a stop wins over waiting messages. The overflow flag is
    // reset because it belongs to this connection and would otherwise end the next one too.
    if (forwarder.m_state == NotificationPipeForwarder::StateClosed || forwarder.m_overflowed) {
        forwarder.m_overflowed = false;
        RequestStop();
        return KIV_OK;
    }
    if (forwarder.m_queue.GetCount() == 0)
        return Suspend();
    // Copied before the pop, which drops the queue's reference and could free the message. It is
    // not put back if sending fails.
    KivBasCommNotificationMessagePointer message = forwarder.m_queue.Front();
    forwarder.m_queue.PopFront();
    return SendProtocolMessage(*message);
}

void Handler::Fail(int code)
{
    NotificationPipeForwarder& forwarder = *m_forwarder;
    if (forwarder.m_callback == nullptr) {
        // A reconnection: the next change tries again.
        forwarder.m_state = NotificationPipeForwarder::StateDisconnected;
        return;
    }
    // The first connection of the pipe: the waiting client hears why. Other
    // clients may have registered on the forwarder meanwhile; for them it
    // stays, to connect again on the next change.
    if (forwarder.m_registrations == 0) {
        // Nobody watches through this forwarder, so it closes for good and later messages are
        // ignored.
        forwarder.m_state = NotificationPipeForwarder::StateClosed;
        forwarder.m_queue.Clear();
    } else {
        forwarder.m_state = NotificationPipeForwarder::StateDisconnected;
    }
    forwarder.m_callback->OnNotificationPipeConnected(code);
    forwarder.m_callback = nullptr;
}

void Handler::BeforeHandlerDestruction(int code)
{
    {
        // The inner block releases the mutex before the last statement lets go of the forwarder
        // that contains it.
        Guard lock(m_forwarder->m_mutex, Guard::MustAcquire);
        NotificationPipeForwarder& forwarder = *m_forwarder;
        // A newer connection may have put its own handler here, which must stay.
        if (forwarder.m_handler == this)
            forwarder.m_handler = nullptr;
        switch (forwarder.m_state) {
        case NotificationPipeForwarder::StateConnecting:
            // An orderly end has code 0, which the waiting client would take for success, so it is
            // told KIV_E_CONNECTION_CLOSED instead.
            Fail(code < 0 ? code : KIV_E_CONNECTION_CLOSED);
            break;
        case NotificationPipeForwarder::StateConnected:
            // The queue is kept: messages not yet sent go out on the connection that the next
            // change makes.
            forwarder.m_state = NotificationPipeForwarder::StateDisconnected;
            break;
        default:
            break;
        }
    }
    // The forwarder may go with this reference; it is not touched afterwards.
    m_keepAlive = KivBasSmartPointer<detail::KivBasCommInternalNotificationMessageForwarderBase>();
}
