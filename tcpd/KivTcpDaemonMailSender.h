// The relay client's queue and connection: finished SMTP mails wait here in
// order for the one connection to the next mail server, which is made again
// after a delay whenever it ends. Each outcome goes back to the daemon.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSocketAddress.h"
#include "base/KivBasSyncMutex.h"
#include "base/server/KivBasConnectionManager.h"
#include "tcpd/KivTcpDaemon.h"

// GetNextMail: no mail is queued.
constexpr int KIV_I_TCPD_QUEUE_EMPTY = detail::KivOwn(0x60019311u);
// A mail's file or command line could not be prepared for the relay.
constexpr int KIV_E_TCPD_RELAY_PREPARE = detail::KivOwn(0xE0019302u);
// The next mail server refused the mail.
constexpr int KIV_E_TCPD_RELAY_REFUSED = detail::KivOwn(0xE0019306u);

// The side of a relay connection's handler that the queue wakes.
class KivTcpDaemon::TcpdMailSenderHandler {
public:
    virtual ~TcpdMailSenderHandler() = default;
    // Any thread: a mail was queued while the handler had none in hand.
    virtual void WakeUp() = 0;
};

// The queue, its lock and the life of the connection. The lock is taken
// before mailPoolMutex: MailRelayed runs under it.
class KivTcpDaemon::TcpdMailSender {
public:
    // The wait before a connection that follows a lost one.
    static constexpr int RECONNECT_DELAY_MS = 1000;
    // The first connect time-out; it doubles after each failed delayed
    // attempt while it is at most MAX_DOUBLED_CONNECT_TIMEOUT_MS.
    static constexpr int FIRST_CONNECT_TIMEOUT_MS = 500;
    static constexpr int MAX_DOUBLED_CONNECT_TIMEOUT_MS = 31999;

    explicit TcpdMailSender(KivTcpDaemon* owner);
    TcpdMailSender(const TcpdMailSender&) = delete;
    TcpdMailSender& operator=(const TcpdMailSender&) = delete;
    // Stops; mails still queued are neither relayed nor reported.
    virtual ~TcpdMailSender();

    int Initialize(KivBasSrvCommunicationInstance* instance);
    // Starts the connection manager and makes the first connection at once.
    int Start();
    // Closes the connection and makes no new one; never on the loop thread.
    int Stop();

    // Any thread: KIV_I_INITIALIZED_OFFLINE (the mail not taken) while no
    // connection is up, else the mail waits in the queue.
    int QueueMail(unsigned int id, const MailPointer& record);

    // For the connection's handler, on the loop thread. The first queued mail
    // stays queued until FinishCurrentMail; KIV_I_TCPD_QUEUE_EMPTY when none.
    int GetNextMail(MailPointer& record);
    // Reports the first queued mail's outcome and takes it out of the queue.
    void FinishCurrentMail(int result);
    void HandlerConnected(TcpdMailSenderHandler* handler);
    void HandlerClosed(TcpdMailSenderHandler* handler, bool delayed);

    KivTcpDaemon* GetOwner() const { return owner; }
    // Shorter in tests; set before Start.
    void SetReconnectDelay(int milliseconds) { reconnectDelayMs = milliseconds; }
    int GetReconnectDelay() const { return reconnectDelayMs; }
    // Loop thread only: the time-out of the next connect attempt.
    int& ConnectTimeout() { return connectTimeoutMs; }

protected:
    virtual void MailRelayed(unsigned int id, int result) = 0;
    virtual void OnHandlerConnected() {}
    virtual void OnHandlerClosed() {}
    // A new connection with its handler; delayed when it follows a lost one.
    virtual int CreateConnection(KivBasSmartPointer<KivBasSrvConnection>& connection,
                                 KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, bool delayed) = 0;

    KivTcpDaemon* owner;

private:
    using QueueEntry = KivBasPair<unsigned int, MailPointer>;

    // Under mutex.
    void Connect(bool delayed);

    KivBasSrvCommunicationInstance* instance = nullptr;
    KivBasList<QueueEntry> queue;
    KivBasSyncMutex mutex;
    bool started = false;
    TcpdMailSenderHandler* currentHandler = nullptr;
    // A connection is being made or the handler has a mail in hand: a new
    // mail does not wake it.
    bool busy = false;
    bool stopping = false;
    KivBasConnectionManager connectionManager;
    int reconnectDelayMs = RECONNECT_DELAY_MS;
    int connectTimeoutMs = FIRST_CONNECT_TIMEOUT_MS;
};

// The relay client over SMTP to the configured next server.
class KivTcpDaemon::TcpdSmtpMailSender : public KivTcpDaemon::TcpdMailSender {
public:
    explicit TcpdSmtpMailSender(KivTcpDaemon* owner) : TcpdMailSender(owner) {}
    ~TcpdSmtpMailSender() override;

    void SetAddress(const KivBasSocketAddress& next) { address = next; }

protected:
    // Answers the SMTP session and releases the mail.
    void MailRelayed(unsigned int id, int result) override;
    int CreateConnection(KivBasSmartPointer<KivBasSrvConnection>& connection,
                         KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, bool delayed) override;

private:
    KivBasSocketAddress address;
};
