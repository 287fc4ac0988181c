// The SMTP proxy session: greeting, command lines one at a time, the mail
// data to the spool, the mail to the daemon core, and the final reply.
#include "tcpd/frontends/TcpdSmtpHandler.h"

#include "base/KivBasFsFileSystem.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/daemon/KivBasLogLevel.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLogRecord.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"
#include "tcpd/frontends/TcpdResult.h"


namespace detail {
namespace {

constexpr const char* LOG_SOURCE = "KIV8.TCPD.SMTP";
// What the daemon core appends to a mail's input file for its output file.
constexpr char OUTPUT_SUFFIX[] = ".out";
// The commands the proxy answers; the scan port's keywords are unknown here.
bool IsSmtpCommand(int type) { return type <= TCPD_REQUEST_RESET || type == TCPD_REQUEST_QUIT; }

}  // namespace
}  // namespace detail

TcpdSmtpHandler::TcpdSmtpHandler(ITcpdLineServerOwner* owner) : TcpdLineSession(MAX_COMMAND_LENGTH), m_owner(owner)
{
    m_readIdleTime = READ_IDLE_TIME_MS;
}

int TcpdSmtpHandler::Initialize()
{
    if (m_owner != nullptr) {
        m_typedLogger = m_owner->GetTypedLogger();
        m_log = {m_owner->GetTextLogger(), detail::LOG_SOURCE};
        KivBasStringBase<char> greeting;
        const int result =
            TcpdBuildGreeting(*m_owner, "SMTP", greeting, m_log, "Assigning welcome message failed. Error code: 0x%x.");
        if (KIV_FAILED(result))
            return result;
        // The greeting waits in the session's buffer until OnConnected sends it; later the same
        // buffer takes the received bytes.
        const int assigned = m_buffer.Assign(greeting.GetValue(), greeting.GetSizeInElements());
        if (KIV_FAILED(assigned)) {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Assigning welcome message failed. Error code: 0x%x.",
                static_cast<unsigned int>(assigned));
            return assigned;
        }
    }
    // Manual reset keeps the event set until SubmitMail resets it. A result signalled before the
    // wait is scheduled is therefore not lost, and FinishBeforeStop can test the event without
    // using it up.
    return m_wakeUp.Create(KivBasSyncEvent::ManualReset, false);
}

void TcpdSmtpHandler::GetEnvelope(KivBasStringBase<char>& sender, KivBasVector<KivBasStringBase<char>>& recipients)
{
    m_envelope.CopyLines(sender, recipients);
}

void TcpdSmtpHandler::SignalMailFinished(int result)
{
    // The result is stored before the event is set, because OnMailFinished reads it once the event
    // has ended the wait. The other way round it could still find KIV_E_TCPD_NO_RESULT.
    m_mailResult = result;
    const int set = m_wakeUp.Set();
    if (KIV_FAILED(set))
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Signalling mail result failed. Error code: 0x%x",
            static_cast<unsigned int>(set));
}

void TcpdSmtpHandler::OnRequestFailed(int status)
{
    KIV_SRV_LOG(m_typedLogger, detail::LOG_SOURCE, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(status));
}

void TcpdSmtpHandler::OnRequestDone(KivBasSrvRequest* request)
{
    // This request serves twice for each mail, first as the wait for the result and then as the
    // write of the final reply; OnMailFinished tells the two apart by the request's type.
    if (request == &m_resultRequest) {
        OnMailFinished();
    } else if (request == &m_readRequest) {
        OnRequestReceived();
    } else if (request == &m_writeRequest) {
        OnReplySent();
    } else if (request == &m_idleTimer) {
        Log(KIV_LOG_LEVEL_INFO, __LINE__, "SMTP connection idle too long. Closing.");
        Close();
    } else {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "SMTP server communication error.");
        Close();
    }
}

void TcpdSmtpHandler::BeforeDestruction(int)
{
    // The mails go first: RemovePendingMails names this session to the owner by m_self and does
    // nothing once that is empty.
    RemovePendingMails();
    m_self = KivBasSmartPointer<KivBasSrvProtocolHandler>();
}

bool TcpdSmtpHandler::FinishBeforeStop()
{
    // A wait whose event is set completes on the loop's next round, and its
    // reply follows; nothing else is answered any more.
    m_lastReply = m_resultRequest.IsScheduled() &&
                  (m_resultRequest.GetType() != KivBasSrvRequest::RequestEvent || m_wakeUp.Wait(0) == KIV_OK);
    // True in two cases: the final reply is already being written, or the mail's result is there
    // and its reply is about to follow. A wait whose event is not set gives false, as does a
    // session between commands. OnMailFinished reads the same flag to close after that reply
    // instead of taking the next command.
    return m_lastReply;
}

void TcpdSmtpHandler::OnConnected()
{
    Log(KIV_LOG_LEVEL_INFO, __LINE__, "New SMTP connection established. Switching state to SMTP_INIT.");
    if (m_owner != nullptr)
        m_receiveSize = m_owner->GetReceiveSize();
    // A read needs room for at least one byte.
    if (m_receiveSize <= 0)
        m_receiveSize = static_cast<int>(MAX_COMMAND_LENGTH);
    m_state = SMTP_INIT;
    // No command is read yet: the end of this write leads through OnReplySent to Continue, which
    // takes the first line or schedules the first read.
    SendText(m_buffer.Begin(), m_buffer.GetSize(), m_writeRequest);
}

// Commands that arrived together are answered one by one: each finished reply takes the next
// buffered line, and a new read is scheduled only when no whole line is left.
void TcpdSmtpHandler::OnReplySent() { Continue(); }

void TcpdSmtpHandler::OnRequestReceived()
{
    StopIdleTimer();
    const unsigned int received = m_readRequest.GetPartialOperationCount();
    Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Data received. state: %d, length: %d", m_state, static_cast<int>(received));
    // Mail data goes from the read buffer straight to the envelope, without the line buffer and
    // its length limit; only command bytes pass through TakeRead.
    if (m_state == SMTP_DATA) {
        HandleData(m_buffer.Begin(), received);
        return;
    }
    if (TakeRead())
        Continue();
}

void TcpdSmtpHandler::Continue()
{
    if (m_state == SMTP_DATA) {
        // The client may have sent mail data in the same read as the DATA command. With "DATA" CR
        // LF "Subject: x" in one read, the bytes from "Subject" on are still in the line buffer
        // when the reply is out, and they must reach the spool before any newly read ones.
        KivBasStringBase<char> pending;
        const int result = m_lines.TakePending(pending);
        if (KIV_FAILED(result)) {
            FailBuffer(result);
        } else if (pending.IsEmpty()) {
            ScheduleRead();
        } else {
            HandleData(pending.GetValue(), pending.GetSizeInElements());
        }
        return;
    }
    KivBasStringBase<char> line;
    bool tooLong = false;
    const int result = NextLine(line, tooLong);
    if (result == KIV_I_NO_MORE_ITEMS)
        ScheduleRead();
    else if (KIV_SUCCEEDED(result))
        HandleLine(line, tooLong);
}

void TcpdSmtpHandler::HandleLine(const KivBasStringBase<char>& line, bool tooLong)
{
    if (tooLong) {
        // Parsed before its length counts: only a known command is too long.
        const KivBasStringBase<char>& head = m_lines.GetTooLongHead();
        if (!detail::IsSmtpCommand(TcpdMatchKeyword(head.GetValue(), head.GetSizeInElements()))) {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Unrecognized request longer than %u bytes. Response code 500",
                MAX_COMMAND_LENGTH);
            SendReply(TCPD_REPLY_UNRECOGNIZED);
            return;
        }
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Request length too long. Response code 500");
        SendReply(TCPD_REPLY_LINE_TOO_LONG);
        return;
    }
    // Each line needs its own parser, since a second SetRequest on the same one is refused.
    SmtpRequestParser parser;
    int result = parser.SetRequest(line);
    int type = TCPD_REQUEST_NONE;
    if (KIV_SUCCEEDED(result))
        result = parser.GetRequestType(type);
    // These two results are the client's mistakes, bad quoting or no known keyword, so it gets a
    // reply and the session goes on. Any other failure is on this side and closes the connection
    // below.
    if (result == KIV_E_TCPD_FAILURE || result == KIV_E_TCPD_NO_KEYWORD) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__,
            "Unrecognized request type or request initialization error. Error code: 0x%x. Buffer with request: %s",
            static_cast<unsigned int>(result), line.GetValue());
        SendReply(TCPD_REPLY_UNRECOGNIZED);
        return;
    }
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Request initialization failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
        Close();
        return;
    }
    // The domain counts only where the greeting would be accepted. In later states HandleCommand
    // refuses a HELO or EHLO whatever its arguments, so the client hears about the order of
    // commands and not about the domain.
    if ((type == TCPD_REQUEST_HELO || type == TCPD_REQUEST_EHLO) && m_state == SMTP_INIT &&
        parser.GetArgumentCount() < 1) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "HELO request missing domain. Response code 501");
        SendReply(TCPD_REPLY_HELO_NEEDS_DOMAIN);
        return;
    }
    HandleCommand(line, type);
}

// The state moves from SMTP_INIT over SMTP_HELO, SMTP_MAIL, SMTP_RCPT and SMTP_DATA to
// SMTP_COMPLETE, and a command out of order is refused without changing it. Each path must send
// one reply, here or in SetSender and AddRecipient, because the end of that reply is what brings
// the next line; a path without one would leave the session idle. SMTP_DATA is not seen here, as
// Continue treats what arrives then as mail data.
void TcpdSmtpHandler::HandleCommand(const KivBasStringBase<char>& line, int type)
{
    switch (type) {
    case TCPD_REQUEST_HELO:
    case TCPD_REQUEST_EHLO:
        if (m_state == SMTP_INIT) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Valid HELO. Switching state to SMTP_HELO.");
            m_state = SMTP_HELO;
            SendReply(TCPD_REPLY_OK);
        } else {
            SendReply(m_state == SMTP_COMPLETE ? TCPD_REPLY_UNRECOGNIZED : TCPD_REPLY_HELO_REPEATED);
        }
        return;
    case TCPD_REQUEST_MAIL_FROM:
        if (m_state == SMTP_INIT) {
            SendReply(TCPD_REPLY_HELO_MISSING);
            return;
        }
        // A second MAIL FROM drops the transaction begun so far, even if the new sender is then
        // refused. No mail has been submitted in these two states, so the owner has nothing to
        // remove; after SMTP_COMPLETE it may have.
        if (m_state == SMTP_MAIL || m_state == SMTP_RCPT) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Incoming MAIL. Clearing envelope");
            ClearEnvelope(false);
        } else if (m_state == SMTP_COMPLETE) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Mail complete. MAIL received. Clearing envelope.");
            ClearEnvelope(true);
        }
        SetSender(line);
        return;
    case TCPD_REQUEST_RCPT_TO:
        if (m_state == SMTP_MAIL || m_state == SMTP_RCPT)
            AddRecipient(line);
        else
            SendReply(m_state == SMTP_INIT ? TCPD_REPLY_HELO_MISSING : TCPD_REPLY_NEED_MAIL);
        return;
    case TCPD_REQUEST_DATA:
        if (m_state == SMTP_RCPT) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Switching state to SMTP_DATA.");
            // The filter starts at a line start, so a lone "." as the first line ends an empty
            // mail.
            m_envelope.BeginData();
            m_state = SMTP_DATA;
            SendReply(TCPD_REPLY_START_DATA);
        } else {
            SendReply(m_state == SMTP_INIT ? TCPD_REPLY_HELO_MISSING : TCPD_REPLY_NEED_RCPT);
        }
        return;
    case TCPD_REQUEST_NOOP:
        SendReply(TCPD_REPLY_OK);
        return;
    case TCPD_REQUEST_RSET:
    case TCPD_REQUEST_RESET:
        // Without a transaction there is nothing to clear. In SMTP_INIT clearing would even do
        // harm: ClearEnvelope sets SMTP_HELO, and a MAIL FROM would then pass without any HELO.
        if (m_state != SMTP_INIT && m_state != SMTP_HELO) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__,
                m_state == SMTP_COMPLETE ? "Mail complete. RSET received. Switching state to SMTP_HELO."
                                         : "Switching state to SMTP_HELO.");
            ClearEnvelope(m_state == SMTP_COMPLETE);
        }
        SendReply(TCPD_REPLY_RESET);
        return;
    case TCPD_REQUEST_QUIT:
        if (m_state == SMTP_COMPLETE) {
            Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Mail complete. QUIT received. Switching state to SMTP_INIT.");
            RemovePendingMails();
        }
        m_closing = true;
        SendReply(TCPD_REPLY_CLOSING);
        return;
    default:
        // The scan port's keywords.
        SendReply(TCPD_REPLY_UNRECOGNIZED);
        return;
    }
}

void TcpdSmtpHandler::SetSender(const KivBasStringBase<char>& line)
{
    const int reply = m_envelope.SetSender(line.GetValue(), line.GetSizeInElements());
    if (reply == TCPD_REPLY_OK) {
        Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Adding sender to envelope successfull");
        Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Valid MAIL. Switching state to SMTP_MAIL.");
        m_state = SMTP_MAIL;
    } else {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding MailFrom to envelope failed. Response: %s",
            TcpdGetReply(reply).text);
    }
    SendReply(reply);
}

void TcpdSmtpHandler::AddRecipient(const KivBasStringBase<char>& line)
{
    const int reply = m_envelope.AddRecipient(line.GetValue(), line.GetSizeInElements());
    if (reply == TCPD_REPLY_OK) {
        // Only an accepted recipient moves the state, and a refused one does not set it back.
        // After one good and one bad RCPT TO, or after one past the limit, DATA is still allowed
        // and the mail goes to those accepted.
        m_state = SMTP_RCPT;
    } else if (reply == TCPD_REPLY_TOO_MANY_RECIPIENTS) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding next RCPT to envelope failed. Too many recipients.");
    } else if (reply == TCPD_REPLY_LOCAL_ERROR && m_state == SMTP_MAIL) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding RCPT command to envelope failed. Command: %s. Error code: 0x%x",
            line.GetValue(), static_cast<unsigned int>(KIV_E_OUT_OF_MEMORY));
    } else if (reply == TCPD_REPLY_LOCAL_ERROR) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding next RCPT to envelope failed. Command: %s", line.GetValue());
    }
    SendReply(reply);
}

void TcpdSmtpHandler::ClearEnvelope(bool removeMails)
{
    if (removeMails)
        RemovePendingMails();
    m_envelope.Clear();
    // The transaction is gone: a sender must come first again.
    m_state = SMTP_HELO;
}

void TcpdSmtpHandler::RemovePendingMails()
{
    if (m_owner != nullptr && !m_self.IsEmpty())
        m_owner->RemoveHandlerMails(m_self);
}

void TcpdSmtpHandler::HandleData(const char* data, unsigned int length)
{
    unsigned int consumed = 0;
    const int result = m_envelope.AppendData(data, length, consumed);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding DATA content into envelope failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
        // A failed spool write still leaves the filter in step with the data, so the session reads
        // on to the terminator and refuses the mail there. Without memory to filter the chunk that
        // is not possible.
        if (!m_envelope.HasDataFailed()) {
            // The end of the data is unknown: nothing that follows can be read right.
            Close();
            return;
        }
    }
    // If a read ends with the terminator line and "QUIT" CR LF, consumed stops behind the
    // terminator and the last 6 bytes are kept. This must come before the reply, after which
    // Continue looks for them.
    if (consumed < length) {
        // Commands that followed the end of the data in the same read.
        const int kept = m_lines.Append(data + consumed, length - consumed);
        if (KIV_FAILED(kept)) {
            FailBuffer(kept);
            return;
        }
    }
    if (!m_envelope.IsDataComplete()) {
        ScheduleRead();
        return;
    }
    // The refusal waits until here because the client expects a reply only after the end of its
    // data. The flag is asked before ClearEnvelope, which resets it.
    if (m_envelope.HasDataFailed()) {
        // Part of the mail is missing from the spool: it must not go on.
        ClearEnvelope(false);
        SendReply(TCPD_REPLY_NO_MESSAGE_BUFFER);
        return;
    }
    SubmitMail();
}

void TcpdSmtpHandler::SubmitMail()
{
    KivBasStringBase<char> inFile;
    KivBasStringBase<char> outFile;
    int result = m_envelope.CloseSpool(inFile);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting file names failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
    } else {
        result = outFile.Assign(inFile);
        if (KIV_SUCCEEDED(result))
            result = outFile.Append(detail::OUTPUT_SUFFIX);
        if (KIV_SUCCEEDED(result)) {
            // Both are reset before the mail is handed over: the event may still be set from the
            // session's last mail, and the owner may signal the new result before CheckMailFile
            // returns. A reset after the call could wipe out that signal, and the wait would miss
            // it.
            static_cast<void>(m_wakeUp.Reset());
            m_mailResult = KIV_E_TCPD_NO_RESULT;
            result = m_owner != nullptr
                         ? m_owner->CheckMailFile(inFile, outFile, m_self, ITcpdLineServerOwner::SMTP_MAIL)
                         : KIV_E_TCPD_INCOMPLETE;
        }
        if (KIV_FAILED(result)) {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "ScanMail failed. Error code: 0x%x", static_cast<unsigned int>(result));
            // Without a record nobody else removes the mail's files.
            static_cast<void>(KivBasFsFileSystem::Delete(inFile.GetValue()));
            if (!outFile.IsEmpty())
                static_cast<void>(KivBasFsFileSystem::Delete(outFile.GetValue()));
        }
    }
    if (KIV_FAILED(result)) {
        // This also closes a spool that CloseSpool could not finish, and it sets SMTP_HELO, so the
        // client can start again with MAIL FROM.
        ClearEnvelope(false);
        SendReply(TCPD_REPLY_NO_MESSAGE_BUFFER);
        return;
    }
    // The envelope is not cleared yet, so GetEnvelope can still copy the sender and the recipients
    // while the mail is being handled. The next MAIL FROM or RSET clears it.
    m_state = SMTP_COMPLETE;
    ScheduleWait(m_resultRequest, m_wakeUp, m_waitTime);
}

void TcpdSmtpHandler::OnMailFinished()
{
    if (m_resultRequest.GetType() != KivBasSrvRequest::RequestEvent) {
        // The final reply is out: on with the next command, unless the
        // server stops.
        if (m_lastReply)
            Close();
        else
            Continue();
        return;
    }
    // The status tells how the wait ended, the mail result what became of the mail. The mail
    // result counts only when the wait ended with KIV_OK; after a timeout it may still be
    // KIV_E_TCPD_NO_RESULT.
    const int status = m_resultRequest.GetResult();
    const int mailResult = m_mailResult;
    Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Mail request finished. Request type: %d, Request result: 0x%x, Error: 0x%x",
        static_cast<int>(m_resultRequest.GetType()), static_cast<unsigned int>(mailResult),
        static_cast<unsigned int>(status));
    if (status == KIV_OK && mailResult == KIV_E_TCPD_INFECTED) {
        SendText(TCPD_SMTP_INFECTED_REPLY, sizeof TCPD_SMTP_INFECTED_REPLY - 1, m_resultRequest);
        return;
    }
    // The answer for whatever the cases below do not name, such as a failed wait or a mail result
    // that is another error.
    int reply = TCPD_REPLY_LOCAL_ERROR;
    if (status == KIV_OK && mailResult == KIV_OK) {
        reply = TCPD_REPLY_OK;
    } else if (status == KIV_OK && mailResult == KIV_I_TCPD_DROPPED) {
        reply = TCPD_REPLY_MESSAGE_DROPPED;
    } else if (status == KIV_W_TIMEOUT && m_owner != nullptr && !m_self.IsEmpty() &&
               m_owner->WithdrawHandlerMails(m_self)) {
        // The next server has the whole mail: its reply decides, and the
        // relay bounds the wait for it.
        Log(KIV_LOG_LEVEL_INFO, __LINE__, "Waiting for the next server's reply to the mail.");
        // The event is not reset here, so a result signalled in the meantime ends the new wait at
        // once. The request is again an event request, and its end runs through this method from
        // the top.
        const int result = m_resultRequest.CreateEventRequest(&m_wakeUp, WAIT_FOREVER);
        if (KIV_FAILED(result) || KIV_FAILED(GetConnection()->ScheduleRequest(&m_resultRequest)))
            Close();
        return;
    } else if (status == KIV_W_TIMEOUT) {
        Log(KIV_LOG_LEVEL_WARN, __LINE__, "Timeout (waiting for mail processing to finish)");
        reply = TCPD_REPLY_TIMEOUT;
        m_closing = true;
        // The mail is taken from the owner before the client hears of the timeout; left there, it
        // could still go on after that reply.
        RemovePendingMails();
    }
    // The reply travels on the result request and not on the usual write request. Its end
    // therefore comes back to this method, where m_lastReply is checked, and FinishBeforeStop can
    // see that the final reply is still under way.
    TcpdLineSession::SendReply(reply, m_resultRequest);
}
