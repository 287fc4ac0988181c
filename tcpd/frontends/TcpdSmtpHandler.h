// One SMTP proxy session: the dialogue with a client mail server, the mail
// data spooled to a file, the file handed to the daemon core, and the final
// reply once the core reports the mail's result. Runs on the SMTP server's
// poll loop; only SignalMailFinished comes from the core's threads.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/server/KivBasSrvRequest.h"
#include "base/server/KivBasSrvSyncEvent.h"
#include "tcpd/frontends/TcpdLineSession.h"
#include "tcpd/frontends/TcpdSmtpEnvelope.h"

#include <atomic>

class ITcpdLineServerOwner;
class KivBasLoggerBase;

class TcpdSmtpHandler : public TcpdLineSession {
public:
    enum SmtpState : int {
        SMTP_INIT = 0,
        SMTP_HELO = 1,
        SMTP_MAIL = 2,
        SMTP_RCPT = 3,
        SMTP_DATA = 4,
        SMTP_COMPLETE = 5,
    };

    // The longest command outside the mail data, CR LF included.
    static constexpr unsigned int MAX_COMMAND_LENGTH = 512;
    // A read that sees no byte for this long ends the session, so idle
    // clients cannot fill the connection limit.
    static constexpr int READ_IDLE_TIME_MS = 300 * 1000;

    using Envelope = TcpdSmtpEnvelope;

    // The owner is not owned and outlives the session.
    explicit TcpdSmtpHandler(ITcpdLineServerOwner* owner);
    ~TcpdSmtpHandler() override = default;

    // Once, before the first Schedule: loggers, greeting, finished event.
    int Initialize();
    // Milliseconds to wait for a mail's final result, or WAIT_FOREVER.
    void SetWaitTime(int milliseconds) { m_waitTime = milliseconds; }
    // Milliseconds a read may stay idle (tests shorten it); WAIT_FOREVER
    // switches the limit off.
    void SetReadIdleTime(int milliseconds) { m_readIdleTime = milliseconds; }
    // The pointer that owns this session: handed to the core with each mail,
    // released in BeforeDestruction.
    void SetSelfReference(const KivBasSmartPointer<KivBasSrvProtocolHandler>& self) { m_self = self; }

    void BeforeDestruction(int code) override;
    // The server stops: a mail's final reply that the core has given, or
    // that is being written, goes out, and then the session closes; any
    // other session is closed by the server at once.
    bool FinishBeforeStop() override;

    // Copies the accepted "MAIL FROM:" line and the accepted "RCPT TO:" lines;
    // a copy that fails leaves that part shorter.
    void GetEnvelope(KivBasStringBase<char>& sender, KivBasVector<KivBasStringBase<char>>& recipients);
    // Stores the mail's result and wakes the session; any thread.
    void SignalMailFinished(int result);

protected:
    std::atomic<int> m_mailResult{0};
    // Set by the core when the mail's result is known; the poll loop waits on it.
    KivBasSrvSyncEvent m_wakeUp;

private:
    void OnConnected() override;
    void OnRequestFailed(int status) override;
    void OnRequestDone(KivBasSrvRequest* request) override;
    void OnReplySent();
    void OnRequestReceived();
    void OnMailFinished();
    // Handles the pending command lines, or the mail data, until a reply is
    // written, a wait starts or more bytes are needed (then it reads).
    void Continue();
    void HandleLine(const KivBasStringBase<char>& line, bool tooLong);
    void HandleCommand(const KivBasStringBase<char>& line, int type);
    void HandleData(const char* data, unsigned int length);
    void SubmitMail();
    void SetSender(const KivBasStringBase<char>& line);
    void AddRecipient(const KivBasStringBase<char>& line);
    // Drops the transaction; with removeMails the core forgets this session's
    // pending mails as well.
    void ClearEnvelope(bool removeMails);
    void RemovePendingMails();

    void SendReply(int replyId) { TcpdLineSession::SendReply(replyId, m_writeRequest); }

    ITcpdLineServerOwner* m_owner;
    int m_state = SMTP_INIT;
    KivBasSrvRequest m_resultRequest;
    int m_waitTime = WAIT_FOREVER;
    Envelope m_envelope;
    KivBasLoggerBase* m_typedLogger = nullptr;
    KivBasSmartPointer<KivBasSrvProtocolHandler> m_self;
    // The server stops: the session closes once its final reply is out.
    bool m_lastReply = false;
};
