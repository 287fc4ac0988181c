// The scan-port session's poll-loop side: the dispatch of completed requests,
// the greeting, the command lines and the direct replies.
#include "tcpd/frontends/TcpdKivHandler.h"

#include "base/KivBasFormat.h"
#include "base/KivBasTimeFormat.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/server/KivBasSrvConnection.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"
#include "tcpd/frontends/TcpdResult.h"

#include <cstdarg>

namespace detail {

constexpr const char* KIV_LOG_SOURCE_SCAN_PORT = "KIV8.TCPD.SCANPORT";
// UBOVER answers with the day alone, while SPAMVER uses the longer format below, with clock time
// and zone.
constexpr const char* KIV_SCAN_PORT_DATE_FORMAT = "%Y-%m-%d";
constexpr const char* KIV_SCAN_PORT_TIME_FORMAT = "%Y-%m-%d %H:%M:%S %Z";

}  // namespace detail

// The line limit is the receive size, known once the session connects.
TcpdKivHandler::TcpdKivHandler(ITcpdLineServerOwner* owner) : TcpdLineSession(0), m_owner(owner) {}

// Prepares all that can fail before a client is there, stopping at the first failure and returning
// it. The greeting is built now and kept in m_buffer, so OnConnected only has to send it.
int TcpdKivHandler::Initialize()
{
    // Set first because TcpdBuildGreeting is given m_log to report its own failure.
    m_log = {m_owner->GetTextLogger(), detail::KIV_LOG_SOURCE_SCAN_PORT};
    int result = TcpdBuildGreeting(*m_owner, "KIV", m_text, m_log,
                                   "Assigning welcome into buffer message. Error code: 0x%x.");
    // The greeting moves to m_buffer because m_text is reused for each formatted reply.
    if (KIV_SUCCEEDED(result))
        result = m_buffer.Assign(m_text.GetValue(), m_text.GetSizeInElements());
    if (KIV_FAILED(result))
        return result;
    // With manual reset, an event stays set until the session resets it, so a result signalled
    // before the session starts waiting is still seen. In return, each new mail or scan must reset
    // its event before the core is asked.
    result = m_mailFinished.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_scanEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_responsesLock.Create();
    return result;
}

void TcpdKivHandler::OnRequestFailed(int status)
{
    Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Request failed. Error code: 0x%x.", static_cast<unsigned int>(status));
}

// Tells completions apart by the address of the member request, so the request a reply is sent
// with decides what happens next: m_writeRequest leads on to the next command, m_scanRequest back
// into the running scan.
void TcpdKivHandler::OnRequestDone(KivBasSrvRequest* request)
{
    if (request == &m_scanRequest)
        OnScanEvent(request);
    else if (request == &m_mailRequest)
        OnMailFinished(request);
    else if (request == &m_readRequest)
        OnRequestReceived();
    else if (request == &m_writeRequest)
        OnReplySent();
    else {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "KIV server communication error.");
        Close();
    }
}

void TcpdKivHandler::BeforeDestruction(int)
{
    // Releasing the last reference may destroy this session: nothing of it is
    // touched after the local copy goes.
    KivBasSmartPointer<KivBasSrvProtocolHandler> self(m_self);
    m_self = KivBasSmartPointer<KivBasSrvProtocolHandler>();
    // Empty when no self reference was set or an earlier call has already taken it; the core then
    // has nothing to drop.
    if (!self.IsEmpty())
        m_owner->RemoveHandlerMails(self);
}

void TcpdKivHandler::OnConnected()
{
    Log(KIV_LOG_LEVEL_INFO, __LINE__, "New KIV connection established.");
    m_receiveSize = m_owner->GetReceiveSize();
    // The size becomes the unsigned line limit below, where a negative value would turn into a
    // huge one.
    if (m_receiveSize < 1) {
        FailBuffer(KIV_E_INVALID_ARG);
        return;
    }
    m_lines.SetMaxLineLength(static_cast<unsigned int>(m_receiveSize));
    // The greeting goes out as an ordinary reply: its completion reaches OnReplySent, which starts
    // the reading of commands.
    SendText(m_buffer.Begin(), m_buffer.GetSize(), m_writeRequest);
}

// A further command is taken only after the reply to the last one is out, so replies keep the
// order of the commands even when a client sends several lines at once.
void TcpdKivHandler::OnReplySent() { NextCommand(); }

void TcpdKivHandler::NextCommand()
{
    KivBasStringBase<char> line;
    bool tooLong = false;
    const int taken = NextLine(line, tooLong);
    if (taken == KIV_I_NO_MORE_ITEMS) {
        ScheduleRead();
    } else if (taken == KIV_OK && tooLong) {
        // An overlong line costs the client only this command: the reply's completion brings the
        // session back to NextCommand.
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Request longer than %d bytes.", m_receiveSize);
        SendReply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
    } else if (taken == KIV_OK) {
        HandleCommand(line);
    }
}

void TcpdKivHandler::OnRequestReceived()
{
    if (TakeRead())
        NextCommand();
}

// Parses one line and either replies at once or, for "mail" and "scan", leaves the reply to a
// later event. The parser lives only for this call, so those two handlers must copy their
// arguments out before they return.
void TcpdKivHandler::HandleCommand(const KivBasStringBase<char>& line)
{
    KivRequestParser parser;
    int result = parser.SetRequest(line);
    // These two codes are answered and the session goes on; any other parser failure closes the
    // connection below without a reply.
    if (result == KIV_E_TCPD_FAILURE || result == KIV_E_TCPD_NO_KEYWORD) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__,
            "Unrecognized request type or request initialization error. Error code: 0x%x. Buffer with request: %s",
            static_cast<unsigned int>(result), line.GetValue());
        SendReply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
        return;
    }
    int type = 0;
    if (KIV_SUCCEEDED(result))
        result = parser.GetRequestType(type);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Request initialization failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
        Close();
        return;
    }
    Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "Data received. length: %d, buffer: %s", line.GetSizeInElements(),
        line.GetValue());
    // Each path through the switch must end in one reply or one scheduled wait: a case that did
    // neither would leave the session idle, since only a completed request leads to the next
    // command.
    switch (type) {
    case TCPD_REQUEST_MAIL:
        HandleMail(parser);
        return;
    case TCPD_REQUEST_PARM:
        SendReply(TCPD_REPLY_OBSOLETE, m_writeRequest);
        return;
    case TCPD_REQUEST_SCAN:
        HandleScan(parser);
        return;
    case TCPD_REQUEST_KIVVER:
    case TCPD_REQUEST_UBOVER:
        HandleVersion(type);
        return;
    case TCPD_REQUEST_SPAMVER:
        HandleSpamVersion();
        return;
    case TCPD_REQUEST_SPAMUPDATE:
        // Runs on the session's own thread, so the reply waits until the owner's call returns.
        if (KIV_SUCCEEDED(m_owner->UpdateSpamDatabase())) {
            Log(KIV_LOG_LEVEL_INFO, __LINE__, "Spam DB updated.");
            SendReply(TCPD_REPLY_OK, m_writeRequest);
        } else {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam DB update failed.");
            SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        }
        return;
    case TCPD_REQUEST_SPAMRELOAD:
        Log(KIV_LOG_LEVEL_INFO, __LINE__, "Spam DB reloaded.");
        SendReply(TCPD_REPLY_OK, m_writeRequest);
        return;
    case TCPD_REQUEST_LEARNSPAM:
    case TCPD_REQUEST_SPAM:
    case TCPD_REQUEST_LEARNHAM:
    case TCPD_REQUEST_HAM:
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam/ham learning not implemented.");
        SendReply(TCPD_REPLY_NOT_IMPLEMENTED, m_writeRequest);
        return;
    case TCPD_REQUEST_QUIT:
        // Set before the reply is sent, so that it already holds when the write completes.
        m_closing = true;
        SendReply(TCPD_REPLY_CLOSING, m_writeRequest);
        return;
    default:
        SendReply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
        return;
    }
}

void TcpdKivHandler::HandleVersion(int type)
{
    // The caller passes only KIVVER or UBOVER; whatever is not KIVVER is answered as UBOVER.
    if (type == TCPD_REQUEST_KIVVER) {
        Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "KIVVER received.");
        int major = 0;
        int minor = 0;
        int build = 0;
        const int result = m_owner->GetProgramVersion(major, minor, build);
        if (KIV_FAILED(result)) {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "KIVVER obtaining failed. Error code 0x%x",
                static_cast<unsigned int>(result));
            SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
            return;
        }
        Log(KIV_LOG_LEVEL_INFO, __LINE__, "KIVVER response: 250 <%d.%d.%d>", major, minor, build);
        // Major 8, minor 1 and build 20 give "250 <8.1.20>" and a line end.
        ReplyFormatted(m_writeRequest, "250 <%d.%d.%d>\r\n", major, minor, build);
        return;
    }
    Log(KIV_LOG_LEVEL_DEBUG, __LINE__, "UBOVER received.");
    KivBasStringBase<char> version;
    KivTimeStruct date;
    KivBasStringBase<char> dateText;
    int result = m_owner->GetUboVersion(version);
    // Each step runs only if the one before succeeded, so the client gets version and date
    // together or a local error, never half an answer.
    if (KIV_SUCCEEDED(result))
        result = m_owner->GetUboDate(date);
    if (KIV_SUCCEEDED(result))
        result = KivFormatTimeStructure(date, detail::KIV_SCAN_PORT_DATE_FORMAT, dateText);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "UBOVER obtaining failed. Error code 0x%x",
            static_cast<unsigned int>(result));
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    Log(KIV_LOG_LEVEL_INFO, __LINE__, "UBOVER response: 250 <%s, %s>", version.GetValue(), dateText.GetValue());
    ReplyFormatted(m_writeRequest, "250 <%s, %s>\r\n", version.GetValue(), dateText.GetValue());
}

void TcpdKivHandler::HandleSpamVersion()
{
    // Asked first, so that a disabled engine gets its own reply instead of a timeout or local
    // error.
    if (!m_owner->IsSpamCheckingEnabled()) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam engine disabled or not running.");
        SendReply(TCPD_REPLY_NO_ENGINE, m_writeRequest);
        return;
    }
    KivBasStringBase<char> version;
    uint64_t reloadTime = 0;
    int result = m_owner->GetSpamVersion(version, reloadTime);
    // Tested apart from the failures below so the client can tell a slow engine from a broken one.
    // Unlike a timeout of "mail" or "scan", this one leaves m_closing alone.
    if (result == KIV_W_TIMEOUT) {
        SendReply(TCPD_REPLY_TIMEOUT, m_writeRequest);
        return;
    }
    KivTimeStruct time;
    KivBasStringBase<char> timeText;
    // An empty version counts as a failure; otherwise the client would get a 250 reply with
    // nothing before the comma.
    if (KIV_SUCCEEDED(result) && version.IsEmpty())
        result = KIV_E_TCPD_FAILURE;
    if (KIV_SUCCEEDED(result))
        result = KivConvertKivTimeToStruct(time, reloadTime);
    if (KIV_SUCCEEDED(result))
        result = KivFormatTimeStructure(time, detail::KIV_SCAN_PORT_TIME_FORMAT, timeText);
    if (KIV_FAILED(result)) {
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    ReplyFormatted(m_writeRequest, "250 <%s, %s>\r\n", version.GetValue(), timeText.GetValue());
}

// Formats into the member m_text, replacing the previous reply, so no argument may point into
// m_text itself.
void TcpdKivHandler::ReplyFormatted(KivBasSrvRequest& request, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int filled = KivBasFormatV(m_text, format, 0, arguments);
    va_end(arguments);
    // The return value serves only as a status; the length to send comes from m_text. On failure
    // no part of the reply is sent.
    if (KIV_FAILED(filled))
        FailBuffer(filled);
    else
        SendText(m_text.GetValue(), m_text.GetSizeInElements(), request);
}
