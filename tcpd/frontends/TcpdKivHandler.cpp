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
// Results at or above this (as unsigned) are errors; warnings such as a
// timed-out wait go on to the handler.
constexpr unsigned int KIV_SCAN_PORT_ERROR_STATUS = 0xC0000000u;
constexpr const char* KIV_SCAN_PORT_DATE_FORMAT = "%Y-%m-%d";
constexpr const char* KIV_SCAN_PORT_TIME_FORMAT = "%Y-%m-%d %H:%M:%S %Z";

}  // namespace detail

TcpdKivHandler::TcpdKivHandler(ITcpdLineServerOwner* owner) : m_owner(owner) {}

int TcpdKivHandler::Initialize()
{
    m_log = {m_owner->GetTextLogger(), detail::KIV_LOG_SOURCE_SCAN_PORT};
    int result = TcpdBuildGreeting(*m_owner, "KIV", m_buffer, m_log,
                                   "Assigning welcome into buffer message. Error code: 0x%x.");
    if (KIV_FAILED(result))
        return result;
    result = m_mailFinished.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_scanEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_responsesLock.Create();
    return result;
}

int TcpdKivHandler::Schedule(KivBasSrvRequest* request)
{
    if (m_closing) {
        Close();
        return KIV_OK;
    }
    if (request == nullptr) {
        OnConnected();
        return KIV_OK;
    }
    if (static_cast<unsigned int>(request->GetResult()) >= detail::KIV_SCAN_PORT_ERROR_STATUS) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Request failed. Error code: 0x%x.",
                static_cast<unsigned int>(request->GetResult()));
        Close();
        return KIV_OK;
    }
    if (request == &m_scanRequest)
        OnScanEvent(request);
    else if (request == &m_mailRequest)
        OnMailFinished(request);
    else if (request == &m_readRequest)
        OnRequestReceived();
    else if (request == &m_writeRequest)
        OnReplySent();
    else {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "KIV server communication error.");
        Close();
    }
    return KIV_OK;
}

void TcpdKivHandler::BeforeDestruction(int)
{
    // Releasing the last reference may destroy this session: nothing of it is
    // touched after the local copy goes.
    KivBasSmartPointer<KivBasSrvProtocolHandler> self(m_self);
    m_self = KivBasSmartPointer<KivBasSrvProtocolHandler>();
    if (!self.IsEmpty())
        m_owner->RemoveHandlerMails(self);
}

void TcpdKivHandler::OnConnected()
{
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "New KIV connection established.");
    m_receiveSize = m_owner->GetReceiveSize();
    if (m_receiveSize < 1) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed. Error code: 0x%x",
                static_cast<unsigned int>(KIV_E_INVALID_ARG));
        Close();
        return;
    }
    m_lines.SetMaxLineLength(static_cast<unsigned int>(m_receiveSize));
    Send(m_writeRequest);
}

void TcpdKivHandler::OnReplySent() { NextCommand(); }

void TcpdKivHandler::NextCommand()
{
    KivBasStringBase<char> line;
    bool tooLong = false;
    const int taken = m_lines.NextLine(line, tooLong);
    if (KIV_FAILED(taken)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed: 0x%x.", static_cast<unsigned int>(taken));
        Close();
        return;
    }
    if (taken == KIV_OK) {
        if (tooLong) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Request longer than %d bytes.", m_receiveSize);
            Reply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
        } else
            HandleCommand(line);
        return;
    }
    int result = m_buffer.ResizeElements(static_cast<unsigned int>(m_receiveSize));
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed. Error code: 0x%x",
                static_cast<unsigned int>(result));
        Close();
        return;
    }
    result = m_readRequest.CreateReadRequest(reinterpret_cast<unsigned char*>(m_buffer.Begin()),
                                             static_cast<unsigned int>(m_receiveSize), true);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&m_readRequest);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling read request failed: 0x%x.",
                static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdKivHandler::OnRequestReceived()
{
    const int result = m_lines.Append(m_buffer.GetValue(), m_readRequest.GetPartialOperationCount());
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed: 0x%x.", static_cast<unsigned int>(result));
        Close();
        return;
    }
    NextCommand();
}

void TcpdKivHandler::HandleCommand(const KivBasStringBase<char>& line)
{
    KivRequestParser parser;
    int result = parser.SetRequest(line);
    if (result == KIV_E_TCPD_FAILURE || result == KIV_E_TCPD_NO_KEYWORD) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Unrecognized request type or request initialization error. Error code: 0x%x. Buffer with request: %s",
                static_cast<unsigned int>(result), line.GetValue());
        Reply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
        return;
    }
    int type = 0;
    if (KIV_SUCCEEDED(result))
        result = parser.GetRequestType(type);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Request initialization failed. Error code: 0x%x",
                static_cast<unsigned int>(result));
        Close();
        return;
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Data received. length: %d, buffer: %s", line.GetSizeInElements(),
            line.GetValue());
    switch (type) {
    case TCPD_REQUEST_MAIL:
        HandleMail(parser);
        return;
    case TCPD_REQUEST_PARM:
        Reply(TCPD_REPLY_OBSOLETE, m_writeRequest);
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
        if (KIV_SUCCEEDED(m_owner->UpdateSpamDatabase())) {
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spam DB updated.");
            Reply(TCPD_REPLY_OK, m_writeRequest);
        } else {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam DB update failed.");
            Reply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        }
        return;
    case TCPD_REQUEST_SPAMRELOAD:
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spam DB reloaded.");
        Reply(TCPD_REPLY_OK, m_writeRequest);
        return;
    case TCPD_REQUEST_LEARNSPAM:
    case TCPD_REQUEST_SPAM:
    case TCPD_REQUEST_LEARNHAM:
    case TCPD_REQUEST_HAM:
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam/ham learning not implemented.");
        Reply(TCPD_REPLY_NOT_IMPLEMENTED, m_writeRequest);
        return;
    case TCPD_REQUEST_QUIT:
        m_closing = true;
        Reply(TCPD_REPLY_CLOSING, m_writeRequest);
        return;
    default:
        Reply(TCPD_REPLY_UNRECOGNIZED, m_writeRequest);
        return;
    }
}

void TcpdKivHandler::HandleVersion(int type)
{
    if (type == TCPD_REQUEST_KIVVER) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "KIVVER received.");
        int major = 0;
        int minor = 0;
        int build = 0;
        const int result = m_owner->GetProgramVersion(major, minor, build);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "KIVVER obtaining failed. Error code 0x%x",
                    static_cast<unsigned int>(result));
            Reply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
            return;
        }
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "KIVVER response: 250 <%d.%d.%d>", major, minor, build);
        ReplyFormatted(m_writeRequest, "250 <%d.%d.%d>\r\n", major, minor, build);
        return;
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "UBOVER received.");
    KivBasStringBase<char> version;
    KivTimeStruct date;
    KivBasStringBase<char> dateText;
    int result = m_owner->GetUboVersion(version);
    if (KIV_SUCCEEDED(result))
        result = m_owner->GetUboDate(date);
    if (KIV_SUCCEEDED(result))
        result = KivFormatTimeStructure(date, detail::KIV_SCAN_PORT_DATE_FORMAT, dateText);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "UBOVER obtaining failed. Error code 0x%x",
                static_cast<unsigned int>(result));
        Reply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "UBOVER response: 250 <%s, %s>", version.GetValue(), dateText.GetValue());
    ReplyFormatted(m_writeRequest, "250 <%s, %s>\r\n", version.GetValue(), dateText.GetValue());
}

void TcpdKivHandler::HandleSpamVersion()
{
    if (!m_owner->IsSpamCheckingEnabled()) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam engine disabled or not running.");
        Reply(TCPD_REPLY_NO_ENGINE, m_writeRequest);
        return;
    }
    KivBasStringBase<char> version;
    uint64_t reloadTime = 0;
    int result = m_owner->GetSpamVersion(version, reloadTime);
    if (result == KIV_W_TIMEOUT) {
        Reply(TCPD_REPLY_TIMEOUT, m_writeRequest);
        return;
    }
    KivTimeStruct time;
    KivBasStringBase<char> timeText;
    if (KIV_SUCCEEDED(result) && version.IsEmpty())
        result = KIV_E_TCPD_FAILURE;
    if (KIV_SUCCEEDED(result))
        result = KivConvertKivTimeToStruct(time, reloadTime);
    if (KIV_SUCCEEDED(result))
        result = KivFormatTimeStructure(time, detail::KIV_SCAN_PORT_TIME_FORMAT, timeText);
    if (KIV_FAILED(result)) {
        Reply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    ReplyFormatted(m_writeRequest, "250 <%s, %s>\r\n", version.GetValue(), timeText.GetValue());
}

void TcpdKivHandler::Reply(int replyId, KivBasSrvRequest& request)
{
    const TcpdReply& reply = TcpdGetReply(replyId);
    Send(request, m_buffer.Assign(reply.text, reply.length));
}

void TcpdKivHandler::ReplyFormatted(KivBasSrvRequest& request, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int filled = KivBasFormatV(m_buffer, format, 0, arguments);
    va_end(arguments);
    Send(request, filled);
}

void TcpdKivHandler::Send(KivBasSrvRequest& request, int filled)
{
    if (KIV_FAILED(filled)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed. Error code: 0x%x",
                static_cast<unsigned int>(filled));
        Close();
        return;
    }
    int result = request.CreateWriteRequest(reinterpret_cast<const unsigned char*>(m_buffer.GetValue()),
                                            m_buffer.GetSizeInElements(), false);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling write request failed: 0x%x.",
                static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdKivHandler::Wait(KivBasSrvRequest& request, KivBasSrvSyncEvent& event)
{
    int result = request.CreateEventRequest(&event, m_waitTime);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling event request failed: 0x%x.",
                static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdKivHandler::Close() { GetConnection()->Close(KIV_OK); }

int TcpdKivHandler::LogText(int level, int line, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = m_log.WriteList(level, line, format, &arguments);
    va_end(arguments);
    return result;
}
