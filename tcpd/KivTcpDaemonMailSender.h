// The relay client's queue and connection: finished SMTP mails wait here in
// order for the one connection to the next mail server, which is made again
// after a delay whenever it ends. Each outcome goes back to the daemon.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSocketAddress.h"
#include "base/KivBasVector.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasThread.h"
#include "base/server/KivBasConnectionManager.h"
#include "tcpd/KivTcpDaemon.h"

// GetNextMail: no mail is queued.
constexpr int KIV_I_TCPD_QUEUE_EMPTY = detail::KivOwn(0x60019311u);
// A mail's file or command line could not be prepared for the relay.
constexpr int KIV_E_TCPD_RELAY_PREPARE = detail::KivOwn(0xE0019302u);
// The next mail server refused the mail.
constexpr int KIV_E_TCPD_RELAY_REFUSED = detail::KivOwn(0xE0019306u);
// The next mail server's reply to the end of a mail's data did not come:
// the connection ended, or the wait for it ran out.
constexpr int KIV_E_TCPD_RELAY_UNCONFIRMED = detail::KivOwn(0xE0019307u);
// The relay takes no more mails: the daemon is stopping.
constexpr int KIV_E_TCPD_RELAY_STOPPING = detail::KivOwn(0xE001930Du);

// The side of a relay connection's handler that the queue wakes.
class KivTcpDaemon::TcpdMailSenderHandler {
public:
    virtual ~TcpdMailSenderHandler() = default;
    // Any thread: a mail was queued while the handler had none in hand.
    virtual void WakeUp() = 0;
};

// The queue, its lock and the life of the connection. The lock is taken
// before mailPoolMutex: MailRelayed runs under it, except for the outcomes
// of FinishCurrentMail: those a thread of the client's own reports in order
// (answering the session and dropping the record and its files), so that the
// connection goes on with the next mail meanwhile.
class KivTcpDaemon::TcpdMailSender {
public:
    // The wait before a connection that follows a lost one.
    static constexpr int RECONNECT_DELAY_MS = 1000;
    // The first connect time-out; it doubles after each failed delayed
    // attempt while it is at most MAX_DOUBLED_CONNECT_TIMEOUT_MS.
    static constexpr int FIRST_CONNECT_TIMEOUT_MS = 500;
    static constexpr int MAX_DOUBLED_CONNECT_TIMEOUT_MS = 31999;
    // How long the relay waits for the reply to the end of a mail's data:
    // what RFC 5321 (4.5.3.2.6) gives a client.
    static constexpr int FINAL_REPLY_TIMEOUT_MS = 10 * 60 * 1000;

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

    // Any thread: KIV_I_INITIALIZED_OFFLINE (the mail not taken) while the
    // next server cannot be reached (no connection was ever made, or the last
    // attempt failed), KIV_E_TCPD_RELAY_STOPPING after StopTaking; else the
    // mail waits in the queue, also while a lost connection is made again.
    int QueueMail(unsigned int id, const MailPointer& record);
    // Any thread, at the start of the daemon's stop: no mail is taken any
    // more, and each queued one whose data has not ended is withdrawn and
    // reported KIV_E_TCPD_RELAY_STOPPING. The one whose end of data is out
    // is decided by the next server's reply: without one it fails, and is
    // never sent again.
    void StopTaking();
    // After StopTaking, any thread but the loop's: waits at most
    // milliseconds until the mail whose end of data went out has the next
    // server's reply (or its connection ended) and every outcome is reported
    // to its session; false when the time ran out first.
    bool WaitForReplies(int milliseconds);

    // For the connection's handler, on the loop thread. The first queued mail
    // stays queued until FinishCurrentMail; withdrawn ones are passed over;
    // KIV_I_TCPD_QUEUE_EMPTY when none.
    int GetNextMail(MailPointer& record);
    // Takes the first queued mail out of the queue; its outcome is reported
    // soon after on the reporting thread (unless it was withdrawn).
    void FinishCurrentMail(int result);
    void HandlerConnected(TcpdMailSenderHandler* handler);
    void HandlerClosed(TcpdMailSenderHandler* handler, bool delayed);

    KivTcpDaemon* GetOwner() const { return owner; }
    // Shorter in tests; set before Start.
    void SetReconnectDelay(int milliseconds) { reconnectDelayMs = milliseconds; }
    int GetReconnectDelay() const { return reconnectDelayMs; }
    // Shorter in tests; set before Start.
    void SetFinalReplyTimeout(int milliseconds) { finalReplyTimeoutMs = milliseconds; }
    int GetFinalReplyTimeout() const { return finalReplyTimeoutMs; }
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
    struct Outcome {
        unsigned int id = 0;
        int result = 0;
        MailPointer record;
    };
    // Reports the finished mails' outcomes; it ends when woken while
    // reporterStopping is set.
    class Reporter : public KivBasThread {
    public:
        Reporter(TcpdMailSender* sender, KivBasSyncEvent* wake) : KivBasThread(wake), m_sender(sender) {}
        int ThreadProcedure() override;

    private:
        TcpdMailSender* m_sender;
    };

    // Reports and drops the outcomes waiting; without the lock.
    void ReportOutcomes();
    // Under mutex: no queued mail's end of data is out and every outcome
    // is reported.
    bool RepliesSettled();
    // A mail left the queue or its outcome was reported: wakes the stop's
    // wait.
    void NoteSettled();
    // Ends the reporting thread once it reported what waits.
    void StopReporter();

    // Under mutex.
    void Connect(bool delayed);
    // Under mutex: every queued mail not withdrawn yet is withdrawn and
    // reported with result; the queue is emptied into leaving. Only while no
    // handler has a mail in hand.
    void FailQueue(int result, KivBasVector<MailPointer>& leaving);

    KivBasSrvCommunicationInstance* instance = nullptr;
    KivBasList<QueueEntry> queue;
    // Finished mails not yet reported, under mutex.
    KivBasList<Outcome> outcomes;
    KivBasSyncEvent reporterWake;
    bool reporterStopping = false;
    // Set whenever a mail leaves the queue or an outcome is reported: the
    // stop's wait looks again.
    KivBasSyncEvent settledEvent;
    Reporter reporter{this, &reporterWake};
    KivBasSyncMutex mutex;
    bool started = false;
    TcpdMailSenderHandler* currentHandler = nullptr;
    // A connection is being made or the handler has a mail in hand: a new
    // mail does not wake it.
    bool busy = false;
    bool stopping = false;
    // A connection was made and no attempt has failed since: mails wait
    // while it is made again.
    bool reachable = false;
    // StopTaking was called.
    bool taking = true;
    KivBasConnectionManager connectionManager;
    int reconnectDelayMs = RECONNECT_DELAY_MS;
    int finalReplyTimeoutMs = FINAL_REPLY_TIMEOUT_MS;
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
