// The relay client's queue, its connection's life and the report of each
// relayed mail to the daemon.
#include "tcpd/KivTcpDaemonMailSender.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvConnection.h"
#include "tcpd/KivTcpDaemonSmtpClient.h"

#include <chrono>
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
    if (KIV_SUCCEEDED(result) && !reporterWake.Initialized())
        result = reporterWake.Create(KivBasSyncEvent::AutoReset, false);
    if (KIV_SUCCEEDED(result) && !settledEvent.Initialized())
        result = settledEvent.Create(KivBasSyncEvent::AutoReset, false);
    if (KIV_SUCCEEDED(result))
        result = connectionManager.Initialize(communication);
    if (KIV_SUCCEEDED(result))
        instance = communication;
    return result;
}

int KivTcpDaemon::TcpdMailSender::Start()
{
    {
        const SenderGuard guard(mutex, SenderGuard::MustAcquire);
        reporterStopping = false;
    }
    int result = reporter.StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr, KivBasThread::ThreadFlagDefault);
    if (KIV_SUCCEEDED(result))
        result = connectionManager.Start();
    if (KIV_FAILED(result)) {
        StopReporter();
        return result;
    }
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    started = true;
    taking = true;
    reachable = false;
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
    // Every outcome is reported before Stop returns.
    StopReporter();
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    stopping = false;
    started = false;
    return result;
}

int KivTcpDaemon::TcpdMailSender::QueueMail(unsigned int id, const MailPointer& record)
{
    SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (!guard.Held() || !taking || (currentHandler == nullptr && !reachable)) {
        const bool stopped = guard.Held() && !taking;
        guard.Unlock();
        owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                       stopped ? "Shutting down: the mail is not relayed." : "Client SMTP connection is offline");
        return stopped ? KIV_E_TCPD_RELAY_STOPPING : KIV_I_INITIALIZED_OFFLINE;
    }
    QueueEntry entry;
    entry.Key = id;
    entry.Value = record;
    const int result = queue.PushBack(entry);
    if (KIV_FAILED(result))
        return result;
    // While the connection is made again its handler looks at the queue
    // once it has greeted the server.
    if (!busy && currentHandler != nullptr) {
        currentHandler->WakeUp();
        busy = true;
    }
    return KIV_OK;
}

void KivTcpDaemon::TcpdMailSender::StopTaking()
{
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    taking = false;
    // The entries stay: the handler passes over them, or drops the one in
    // hand before the end of its data.
    for (auto entry = queue.Begin(); entry != queue.End(); ++entry) {
        std::atomic<int>& relayState = entry->Value->relayState;
        // The handler may move it meanwhile (a lost connection puts a mail
        // whose end of data is out back): a failed exchange looks again.
        int state = relayState.load();
        bool settled = false;
        while (!settled) {
            if (state == RELAY_PENDING) {
                settled = relayState.compare_exchange_strong(state, RELAY_WITHDRAWN);
                if (settled)
                    MailRelayed(entry->Key, KIV_E_TCPD_RELAY_STOPPING);
            } else if (state == RELAY_DATA_ENDED) {
                // No later connection may send it again while its session
                // waits: without a reply it fails.
                settled = relayState.compare_exchange_strong(state, RELAY_LAST_ATTEMPT);
            } else {
                settled = true;
            }
        }
    }
}

bool KivTcpDaemon::TcpdMailSender::RepliesSettled()
{
    if (!outcomes.IsEmpty())
        return false;
    for (auto entry = queue.Begin(); entry != queue.End(); ++entry) {
        const int state = entry->Value->relayState.load();
        if (state == RELAY_DATA_ENDED || state == RELAY_LAST_ATTEMPT)
            return false;
    }
    return true;
}

bool KivTcpDaemon::TcpdMailSender::WaitForReplies(int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        {
            const SenderGuard guard(mutex, SenderGuard::MustAcquire);
            if (!started || RepliesSettled())
                return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        const int waited = settledEvent.InternalWait(static_cast<int>(left));
        if (KIV_FAILED(waited) && waited != KIV_W_TIMEOUT) {
            owner->LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, waited);
            return false;
        }
    }
}

void KivTcpDaemon::TcpdMailSender::FailQueue(int result, KivBasVector<MailPointer>& leaving)
{
    while (!queue.IsEmpty()) {
        int state = RELAY_PENDING;
        if (queue.Front().Value->relayState.compare_exchange_strong(state, RELAY_WITHDRAWN))
            MailRelayed(queue.Front().Key, result);
        // Without room the record goes under the lock: only its files and
        // its session's reference go with it.
        static_cast<void>(leaving.PushBack(queue.Front().Value));
        queue.PopFront();
    }
}

int KivTcpDaemon::TcpdMailSender::GetNextMail(MailPointer& record)
{
    // The withdrawn records may go with the queue's references: after the lock.
    KivBasVector<MailPointer> passed;
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    while (!queue.IsEmpty() && queue.Front().Value->relayState.load() == RELAY_WITHDRAWN) {
        if (KIV_FAILED(passed.PushBack(queue.Front().Value)))
            break;
        queue.PopFront();
    }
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
    SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (queue.IsEmpty())
        return;
    leaving = queue.Front().Value;
    const unsigned int id = queue.Front().Key;
    queue.PopFront();
    // A withdrawn mail's session was answered, or is gone.
    if (leaving->relayState.load() == RELAY_WITHDRAWN) {
        NoteSettled();
        return;
    }
    Outcome outcome;
    outcome.id = id;
    outcome.result = result;
    outcome.record = leaving;
    if (KIV_SUCCEEDED(outcomes.PushBack(outcome))) {
        guard.Unlock();
        if (KIV_SUCCEEDED(reporterWake.Set()))
            return;
        // Not woken: reported here, with the ones before it.
        ReportOutcomes();
        return;
    }
    // Without room the outcome is reported here.
    MailRelayed(id, result);
    NoteSettled();
}

void KivTcpDaemon::TcpdMailSender::ReportOutcomes()
{
    for (;;) {
        Outcome outcome;
        {
            const SenderGuard guard(mutex, SenderGuard::MustAcquire);
            if (outcomes.IsEmpty())
                return;
            outcome.id = outcomes.Front().id;
            outcome.result = outcomes.Front().result;
            outcome.record = outcomes.Front().record;
            outcomes.PopFront();
            // Under the lock, in order: the mail's session hears before any
            // later mail's.
            MailRelayed(outcome.id, outcome.result);
        }
        NoteSettled();
        // The record and its files go here, without the lock.
    }
}

void KivTcpDaemon::TcpdMailSender::NoteSettled()
{
    const int result = settledEvent.Set();
    // The stop's wait then looks again only when its time is up.
    if (KIV_FAILED(result))
        owner->LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

int KivTcpDaemon::TcpdMailSender::Reporter::ThreadProcedure()
{
    for (;;) {
        const int waited = m_stopEvent->InternalWait(-1);
        m_sender->ReportOutcomes();
        const SenderGuard guard(m_sender->mutex, SenderGuard::MustAcquire);
        if (m_sender->reporterStopping || KIV_FAILED(waited))
            return waited;
    }
}

void KivTcpDaemon::TcpdMailSender::StopReporter()
{
    {
        const SenderGuard guard(mutex, SenderGuard::MustAcquire);
        reporterStopping = true;
    }
    const int stopped = reporter.StopThread(-1);
    if (KIV_FAILED(stopped))
        owner->LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, stopped);
    // What came after its last look.
    ReportOutcomes();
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
    reachable = true;
    OnHandlerConnected();
}

void KivTcpDaemon::TcpdMailSender::HandlerClosed(TcpdMailSenderHandler* handler, bool delayed)
{
    // The failed mails' records go after the lock.
    KivBasVector<MailPointer> leaving;
    const SenderGuard guard(mutex, SenderGuard::MustAcquire);
    if (currentHandler != nullptr && currentHandler == handler) {
        busy = false;
        currentHandler = nullptr;
        OnHandlerClosed();
    } else if (currentHandler == nullptr) {
        // The attempt to connect failed: the server cannot be reached, and
        // the mails that waited for it are answered now.
        reachable = false;
        FailQueue(KIV_I_INITIALIZED_OFFLINE, leaving);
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
