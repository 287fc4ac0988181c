// The relay client's queue, its connection's life and the report of each
// relayed mail to the daemon.
#include "tcpd/KivTcpDaemonMailSender.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvConnection.h"
#include "tcpd/KivTcpDaemonSmtpClient.h"

#include <new>

namespace {
using SenderGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

void KivTcpDaemon::MailSenderDelete::operator()(TcpdSmtpMailSender* sender) const { delete sender; }

KivTcpDaemon::TcpdMailSender::TcpdMailSender(KivTcpDaemon* daemon) : owner(daemon) {}

KivTcpDaemon::TcpdMailSender::~TcpdMailSender() { Stop(); }

int KivTcpDaemon::TcpdMailSender::Initialize(KivBasSrvCommunicationInstance* communication)
{
    int result = mutex.Initialized() ? KIV_OK : mutex.Create(false);
    if (KIV_SUCCEEDED(result))
        result = connectionManager.Initialize(communication);
    if (KIV_SUCCEEDED(result))
        instance = communication;
    return result;
}

int KivTcpDaemon::TcpdMailSender::Start()
{
    const int result = connectionManager.Start();
    if (KIV_FAILED(result))
        return result;
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    started = true;
    if (!stopping)
        Connect(false);
    return KIV_OK;
}

int KivTcpDaemon::TcpdMailSender::Stop()
{
    if (!started)
        return KIV_OK;
    {
        const SenderGuard guard(mutex, SenderGuard::MustAcquire);
        stopping = true;
    }
    // Without the lock: the closing handler reports on the loop thread, and
    // finds the client stopping.
    const int result = connectionManager.Stop();
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    stopping = false;
    started = false;
    return result;
}

int KivTcpDaemon::TcpdMailSender::QueueMail(unsigned int id, const MailPointer& record)
{
    const Trace trace(owner->typedLogger, "QueueMail", __LINE__);
    SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (!guard.Held() || currentHandler == nullptr) {
        guard.Unlock();
        owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Client SMTP connection is offline");
        return KIV_I_INITIALIZED_OFFLINE;
    }
    QueueEntry entry;
    entry.Key = id;
    entry.Value = record;
    const int result = queue.PushBack(entry);
    if (KIV_FAILED(result))
        return result;
    if (!busy) {
        currentHandler->WakeUp();
        busy = true;
    }
    return KIV_OK;
}

int KivTcpDaemon::TcpdMailSender::GetNextMail(MailPointer& record)
{
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (queue.IsEmpty()) {
        busy = false;
        return KIV_I_TCPD_QUEUE_EMPTY;
    }
    record = queue.Front().Value;
    busy = true;
    return KIV_OK;
}

void KivTcpDaemon::TcpdMailSender::FinishCurrentMail(int result)
{
    // The record may go with the queue's reference: after the lock.
    MailPointer leaving;
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (queue.IsEmpty())
        return;
    leaving = queue.Front().Value;
    MailRelayed(queue.Front().Key, result);
    queue.PopFront();
}

void KivTcpDaemon::TcpdMailSender::Connect(bool delayed)
{
    KivBasSmartPointer<KivBasSrvConnection> connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    int result = CreateConnection(connection, handler, delayed);
    if (KIV_SUCCEEDED(result))
        result = connectionManager.RegisterClient(connection, handler);
    if (KIV_FAILED(result)) {
        // Until the next start every mail finds the client offline.
        owner->LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        return;
    }
    busy = true;
}

void KivTcpDaemon::TcpdMailSender::HandlerConnected(TcpdMailSenderHandler* handler)
{
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    currentHandler = handler;
    busy = false;
    OnHandlerConnected();
}

void KivTcpDaemon::TcpdMailSender::HandlerClosed(TcpdMailSenderHandler* handler, bool delayed)
{
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (currentHandler != nullptr && currentHandler == handler) {
        busy = false;
        currentHandler = nullptr;
        OnHandlerClosed();
    }
    if (!stopping)
        Connect(delayed);
}

KivTcpDaemon::TcpdSmtpMailSender::~TcpdSmtpMailSender()
{
    // Before this part goes: a handler that still runs reports through it.
    Stop();
}

void KivTcpDaemon::TcpdSmtpMailSender::MailRelayed(unsigned int id, int result) { owner->FinishRelayedMail(id, result); }

int KivTcpDaemon::TcpdSmtpMailSender::CreateConnection(KivBasSmartPointer<KivBasSrvConnection>& connection,
                                                       KivBasSmartPointer<KivBasSrvProtocolHandler>& handler,
                                                       bool delayed)
{
    auto* socket = new (std::nothrow) KivBasSrvSocketConnection(-1, false);
    if (socket == nullptr || KIV_FAILED(connection.Attach(socket)))
        return KIV_E_OUT_OF_MEMORY;
    int result = socket->SetRemoteAddress(address);
    if (KIV_FAILED(result))
        return result;
    auto* created = new (std::nothrow) SmtpClientHandler(this, delayed ? GetReconnectDelay() : 0);
    if (created == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    result = created->Create();
    if (KIV_FAILED(result)) {
        delete created;
        return result;
    }
    result = handler.Attach(created);
    return KIV_FAILED(result) ? KIV_E_OUT_OF_MEMORY : KIV_OK;
}
