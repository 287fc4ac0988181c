// The relay connection's dialogue with the next mail server, driven by the
// requests its connection completes on the relay client's poll loop.
#include "tcpd/KivTcpDaemonSmtpClient.h"

#include "base/server/KivBasSrvConnection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace detail {

bool KivTcpdFindReplyEnd(const unsigned char* text, unsigned int length, unsigned int& lastLine,
                         unsigned int& lastLength)
{
    // "ddd-text" continues a reply; any other line ends it.
    constexpr unsigned int CONTINUATION_AT = 3;
    unsigned int start = 0;
    while (start < length) {
        const void* found = std::memchr(text + start, '\n', length - start);
        if (found == nullptr)
            return false;
        const auto end = static_cast<unsigned int>(static_cast<const unsigned char*>(found) - text);
        unsigned int lineLength = end - start;
        if (lineLength > 0 && text[end - 1] == '\r')
            --lineLength;
        if (lineLength <= CONTINUATION_AT || text[start + CONTINUATION_AT] != '-') {
            lastLine = start;
            lastLength = lineLength;
            return true;
        }
        start = end + 1;
    }
    return false;
}

unsigned int KivTcpdStuffDots(const unsigned char* source, unsigned int sourceLength, unsigned char* target,
                              unsigned int room, bool& atLineStart, unsigned int& written)
{
    unsigned int taken = 0;
    written = 0;
    while (taken < sourceLength) {
        const unsigned char byte = source[taken];
        const bool doubled = atLineStart && byte == '.';
        if (written + (doubled ? 2 : 1) > room)
            break;
        if (doubled)
            target[written++] = '.';
        target[written++] = byte;
        atLineStart = byte == '\n';
        ++taken;
    }
    return taken;
}

}  // namespace detail

namespace {

constexpr const char HELO_COMMAND[] = "HELO kiv\r\n";
constexpr const char DATA_COMMAND[] = "DATA\r\n";
constexpr const char RSET_COMMAND[] = "RSET\r\n";
// The reply that closes a session without refusing the mail.
constexpr const char CLOSING_REPLY[] = "421";
constexpr unsigned int CLOSING_REPLY_LENGTH = 3;

}  // namespace

KivTcpDaemon::SmtpClientHandler::SmtpClientHandler(TcpdMailSender* sender, int reconnectDelayMs)
    : m_sender(sender), m_owner(sender->GetOwner()), m_reconnectDelayMs(reconnectDelayMs)
{
}

int KivTcpDaemon::SmtpClientHandler::Create() { return m_wakeUp.Create(KivBasSyncEvent::ManualReset, false); }

int KivTcpDaemon::SmtpClientHandler::Schedule(KivBasSrvRequest* request)
{
    if (request == nullptr) {
        StartConnect();
        return KIV_OK;
    }
    const int result = request->GetResult();
    if (KIV_FAILED(result)) {
        // The mail in hand stays first in the queue for the next connection.
        LogRequestFailure(result);
        Close();
        return result;
    }
    if (request == &m_connectRequest) {
        HandleConnectRequest();
    } else if (request == &m_eventRequest) {
        HandleNewMail();
    } else if (request == &m_readRequest) {
        ContinueReply();
    } else if (request == &m_writeRequest) {
        if (m_state == BODY) {
            SendNextChunk();
        } else {
            // Before the reply to RSET can be read: the next mail is taken
            // only once this one left the queue.
            if (m_acceptedUnreported)
                ReportMail(KIV_OK);
            ReadReply();
        }
    } else if (request == &m_finalReplyTimer) {
        m_finalReplyExpired = true;
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "No reply to the end of the mail's data within %d ms.",
                         m_sender->GetFinalReplyTimeout());
        Close();
    } else {
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "SMTP client communication error.");
        Close();
    }
    return KIV_OK;
}

void KivTcpDaemon::SmtpClientHandler::LogRequestFailure(int result)
{
    // A close hands back every request still scheduled: the connection's end
    // gets one record, by its cause.
    if (m_endLogged)
        return;
    m_endLogged = true;
    KivBasSrvConnection* connection = GetConnection();
    const int cause = connection->IsClosing() ? connection->GetCloseCode() : result;
    if (cause == KIV_OK)
        // This handler closed it, and logged why.
        return;
    if (cause == KIV_E_SHUTTING_DOWN) {
        m_owner->LogText(KIV_LOG_LEVEL_INFO, __LINE__, "SMTP client connection closed: the relay stops.");
        return;
    }
    m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "SMTP client request failed. Error code: 0x%x.",
                     static_cast<unsigned int>(result));
}

bool KivTcpDaemon::SmtpClientHandler::IdleConnectionEnded()
{
    // Nothing reads the socket while the relay waits for a mail: the next
    // server's end of the idle connection waits there as the end of the
    // stream (or a reset), perhaps after its closing reply.
    char head[CLOSING_REPLY_LENGTH];
    ssize_t count;
    do
        count = recv(GetConnection()->GetFd(), head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    while (count == -1 && errno == EINTR);
    if (count < 0)
        return errno != EAGAIN && errno != EWOULDBLOCK;
    return count == 0 || (count == CLOSING_REPLY_LENGTH && std::memcmp(head, CLOSING_REPLY, CLOSING_REPLY_LENGTH) == 0);
}

void KivTcpDaemon::SmtpClientHandler::BeforeDestruction(int)
{
    EndMailInHand();
    m_state = WAIT_GREETING;
    m_sender->HandlerClosed(this, true);
}

void KivTcpDaemon::SmtpClientHandler::WakeUp()
{
    // A failed set leaves the mail queued for the next look at the queue.
    static_cast<void>(m_wakeUp.Set());
}

void KivTcpDaemon::SmtpClientHandler::StartConnect()
{
    int result = m_reconnectDelayMs > 0 ? m_connectRequest.CreateTimerRequest(m_reconnectDelayMs)
                                        : m_connectRequest.CreateConnectRequest(m_sender->ConnectTimeout(), false);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&m_connectRequest);
    if (KIV_FAILED(result))
        Fail("Scheduling SMTP client connection failed. Error code: 0x%x.", result);
}

void KivTcpDaemon::SmtpClientHandler::HandleConnectRequest()
{
    int& timeout = m_sender->ConnectTimeout();
    if (m_connectRequest.GetType() == KivBasSrvRequest::RequestTimer) {
        int result = m_connectRequest.CreateConnectRequest(timeout, false);
        if (KIV_SUCCEEDED(result))
            result = GetConnection()->ScheduleRequest(&m_connectRequest);
        if (KIV_FAILED(result)) {
            Fail("Scheduling SMTP client connection failed. Error code: 0x%x.", result);
            return;
        }
        if (timeout <= TcpdMailSender::MAX_DOUBLED_CONNECT_TIMEOUT_MS)
            timeout *= 2;
        return;
    }
    m_state = WAIT_GREETING;
    m_sender->HandlerConnected(this);
    timeout = TcpdMailSender::FIRST_CONNECT_TIMEOUT_MS;
    ReadReply();
}

void KivTcpDaemon::SmtpClientHandler::HandleNewMail()
{
    m_owner->LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "New mail ready...");
    if (m_state == WAIT_GREETING)
        return;
    if (IdleConnectionEnded()) {
        // Nothing was lost: the mail stays first in the queue and goes on
        // the next connection.
        m_owner->LogText(KIV_LOG_LEVEL_INFO, __LINE__, "The next mail server ended the idle SMTP client connection.");
        Close();
        return;
    }
    m_state = HELO_SENT;
    TakeNextMail(false);
}

void KivTcpDaemon::SmtpClientHandler::ReadReply()
{
    m_length = 0;
    ReadMore();
}

void KivTcpDaemon::SmtpClientHandler::ReadMore()
{
    int result = m_readRequest.CreateReadRequest(m_buffer + m_length, BUFFER_CAPACITY - m_length, true);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&m_readRequest);
    if (KIV_FAILED(result))
        Fail("Creating and scheduling read request failed. Error code: 0x%x", result);
}

void KivTcpDaemon::SmtpClientHandler::ContinueReply()
{
    m_length += m_readRequest.GetPartialOperationCount();
    unsigned int line = 0;
    unsigned int lineLength = 0;
    if (detail::KivTcpdFindReplyEnd(m_buffer, m_length, line, lineLength)) {
        HandleReply(reinterpret_cast<const char*>(m_buffer) + line, lineLength);
        return;
    }
    if (m_length < BUFFER_CAPACITY) {
        ReadMore();
        return;
    }
    m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "SMTP response longer than %u bytes.", BUFFER_CAPACITY);
    Close();
}

void KivTcpDaemon::SmtpClientHandler::HandleReply(const char* line, unsigned int length)
{
    const char first = length > 0 ? line[0] : '\0';
    const char expected = m_state == DATA_SENT ? '3' : '2';
    if (m_state != WAIT_GREETING && first != expected) {
        Refuse(line, length);
        return;
    }
    switch (m_state) {
    case WAIT_GREETING:
        // Not examined: the reply to HELO decides.
        Send(HELO_COMMAND, HELO_SENT);
        break;
    case HELO_SENT:
        TakeNextMail(false);
        break;
    case MAIL_SENT:
        SendNextRecipient();
        break;
    case RCPT_SENT:
        Send(DATA_COMMAND, DATA_SENT);
        break;
    case DATA_SENT:
        SendNextChunk();
        break;
    case DOT_SENT:
        // The server has the mail: nothing that happens to RSET or the
        // connection sends it a second time. Its report waits until RSET is
        // written, so that the next server works on RSET meanwhile.
        if (m_finalReplyTimer.IsScheduled())
            static_cast<void>(GetConnection()->UnscheduleRequest(&m_finalReplyTimer));
        m_acceptedUnreported = true;
        Send(RSET_COMMAND, RSET_SENT);
        break;
    case RSET_SENT:
        TakeNextMail(true);
        break;
    case BODY:
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "SMTP client communication error.");
        Close();
        break;
    }
}

void KivTcpDaemon::SmtpClientHandler::Refuse(const char* line, unsigned int length)
{
    m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Invalid SMTP response: %.*s", static_cast<int>(length), line);
    const bool closing = length >= CLOSING_REPLY_LENGTH && std::memcmp(line, CLOSING_REPLY, CLOSING_REPLY_LENGTH) == 0;
    // After 421 the mail stays first in the queue and goes on the next
    // connection (see EndMailInHand). A refused HELO fails the first queued
    // mail, which no later connection would take either.
    if (!closing && (m_mailInHand || m_state == HELO_SENT))
        ReportMail(KIV_E_TCPD_RELAY_REFUSED);
    Close();
}

void KivTcpDaemon::SmtpClientHandler::TakeNextMail(bool afterRset)
{
    m_offset = 0;
    m_atLineStart = true;
    m_nextRecipient = 0;
    // Emptied before the queue is looked at: a mail queued from here on sets
    // it again and ends the wait below.
    int result = m_wakeUp.Reset();
    if (KIV_SUCCEEDED(result))
        result = m_sender->GetNextMail(m_mail);
    const bool waiting = result == KIV_I_TCPD_QUEUE_EMPTY;
    if (waiting) {
        m_owner->LogText(KIV_LOG_LEVEL_DEBUG, __LINE__,
                         afterRset ? "No next mail prepared. Scheduling event." : "new mail not ready - scheduling event");
        result = m_eventRequest.CreateEventRequest(&m_wakeUp, -1);
        if (KIV_SUCCEEDED(result))
            result = GetConnection()->ScheduleRequest(&m_eventRequest);
    }
    if (KIV_FAILED(result)) {
        // Nothing is reported: no mail was taken.
        if (afterRset)
            Fail("GetNextMail failed. Error code: 0x%x", result);
        else
            Fail("creating and scheduling read request failed. Error code: 0x%x.", result);
        return;
    }
    if (waiting)
        return;
    m_owner->LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "new mail ready");
    m_mailInHand = true;
    result = m_file.Open(m_mail->outFile.GetValue(), KivBasFile::OpenModeOpenExisting,
                         KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead),
                         KivBasFlags<KivBasFile::ShareModeFlagsValues>(KivBasFile::ShareModeRead));
    if (KIV_SUCCEEDED(result))
        result = PutLine(m_mail->sender);
    if (KIV_FAILED(result)) {
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                         afterRset ? "File or buffer operation failed. Error code: 0x%x"
                                   : "Opening file failed. Error code: 0x%x",
                         static_cast<unsigned int>(result));
        ReportMail(KIV_E_TCPD_RELAY_PREPARE);
        Close();
        return;
    }
    m_state = MAIL_SENT;
    Write();
}

void KivTcpDaemon::SmtpClientHandler::SendNextRecipient()
{
    // Every attempt sends every recipient: the record keeps its lines, so a
    // mail sent again after 421 reaches all of them.
    const unsigned int count = m_mail->recipients.GetSize();
    const int result = m_nextRecipient < count ? PutLine(m_mail->recipients[m_nextRecipient]) : KIV_OK;
    if (m_nextRecipient >= count || KIV_FAILED(result)) {
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "RCPT list empty or assigning to buffer failed: 0x%x",
                         static_cast<unsigned int>(result));
        ReportMail(result);
        Close();
        return;
    }
    ++m_nextRecipient;
    m_state = m_nextRecipient == count ? RCPT_SENT : MAIL_SENT;
    Write();
}

void KivTcpDaemon::SmtpClientHandler::SendNextChunk()
{
    bool done = false;
    const int result = ReadNextChunk(done);
    if (KIV_FAILED(result)) {
        m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Reading mail file failed. Error code: 0x%x.",
                         static_cast<unsigned int>(result));
        ReportMail(result);
        Close();
        return;
    }
    if (!done) {
        m_state = BODY;
        Write();
        return;
    }
    if (!MayEndData()) {
        m_owner->LogText(KIV_LOG_LEVEL_INFO, __LINE__, "The mail was withdrawn: its data is not ended.");
        // Not reported: its session was answered or is gone. The connection
        // ends without the end of the data.
        ReportMail(KIV_OK);
        Close();
        return;
    }
    m_state = DOT_SENT;
    int scheduled = m_finalReplyTimer.CreateTimerRequest(m_sender->GetFinalReplyTimeout());
    if (KIV_SUCCEEDED(scheduled))
        scheduled = GetConnection()->ScheduleRequest(&m_finalReplyTimer);
    if (KIV_FAILED(scheduled)) {
        // Not sent: without a bound the session's wait would have none either.
        Fail("Scheduling the wait for the reply to the end of data failed. Error code: 0x%x", scheduled);
        return;
    }
    Write();
}

bool KivTcpDaemon::SmtpClientHandler::MayEndData()
{
    int state = RELAY_PENDING;
    return m_mail->relayState.compare_exchange_strong(state, RELAY_DATA_ENDED);
}

void KivTcpDaemon::SmtpClientHandler::EndMailInHand()
{
    if (m_acceptedUnreported) {
        ReportMail(KIV_OK);
        return;
    }
    if (!m_mailInHand || m_state != DOT_SENT)
        return;
    // Without a reply the mail goes again on the next connection, unless
    // its session gave up, or the wait for the reply ran out.
    int state = RELAY_DATA_ENDED;
    if (m_finalReplyExpired || !m_mail->relayState.compare_exchange_strong(state, RELAY_PENDING))
        ReportMail(KIV_E_TCPD_RELAY_UNCONFIRMED);
}

int KivTcpDaemon::SmtpClientHandler::ReadNextChunk(bool& done)
{
    unsigned char raw[CHUNK_CAPACITY];
    unsigned int got = 0;
    bool end = false;
    const int result = m_file.Read(static_cast<long long>(m_offset), raw, CHUNK_CAPACITY, &got);
    if (result == KIV_I_END_OF_STREAM) {
        end = true;
    } else if (result == KIV_E_END_OF_STREAM) {
        end = true;
        got = 0;
    } else if (KIV_FAILED(result)) {
        return result;
    }
    // Bytes that no longer fit once dots are doubled go with the next chunk.
    const unsigned int taken = detail::KivTcpdStuffDots(raw, got, m_buffer, CHUNK_CAPACITY, m_atLineStart, m_length);
    m_offset += taken;
    done = end && taken == got;
    if (done) {
        std::memcpy(m_buffer + m_length, END_OF_DATA, END_OF_DATA_LENGTH);
        m_length += END_OF_DATA_LENGTH;
    }
    return KIV_OK;
}

void KivTcpDaemon::SmtpClientHandler::ReportMail(int result)
{
    if (m_file.Initialized())
        static_cast<void>(m_file.Close());
    m_mailInHand = false;
    m_acceptedUnreported = false;
    m_sender->FinishCurrentMail(result);
    // The queue's reference went first; the record may end here.
    m_mail = MailPointer();
}

int KivTcpDaemon::SmtpClientHandler::PutLine(const KivBasStringBase<char>& line)
{
    const unsigned int length = line.GetSizeInElements();
    if (length == 0 || length > BUFFER_CAPACITY)
        return KIV_E_TCPD_RELAY_PREPARE;
    std::memcpy(m_buffer, line.GetValue(), length);
    m_length = length;
    return KIV_OK;
}

void KivTcpDaemon::SmtpClientHandler::Send(const char* command, State next)
{
    const unsigned int length = static_cast<unsigned int>(std::strlen(command));
    std::memcpy(m_buffer, command, length);
    m_length = length;
    m_state = next;
    Write();
}

void KivTcpDaemon::SmtpClientHandler::Write()
{
    int result = m_writeRequest.CreateWriteRequest(m_buffer, m_length, false);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&m_writeRequest);
    if (KIV_FAILED(result))
        Fail("Creating and scheduling write request failed. Error code: 0x%x", result);
}

void KivTcpDaemon::SmtpClientHandler::Fail(const char* format, int code)
{
    m_owner->LogText(KIV_LOG_LEVEL_ERROR, __LINE__, format, static_cast<unsigned int>(code));
    Close();
}
