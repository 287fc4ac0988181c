// The line servers' shared session plumbing: reads, replies, waits, closing.
#include "tcpd/frontends/TcpdLineSession.h"

#include "base/daemon/KivBasLogLevel.h"
#include "base/server/KivBasSrvConnection.h"
#include "tcpd/frontends/TcpdReplies.h"

#include <poll.h>

#include <cerrno>
#include <cstdarg>

// Drives one connection from the requests handed to Schedule, which passes each to a hook of the
// derived class or closes. ScheduleRead fills m_buffer, TakeRead moves those bytes to m_lines, and
// NextLine takes the commands from there. SendText puts replies into the same m_buffer, so
// TakeRead has to come before the reply to that read. Reads, writes and waits that cannot be
// scheduled are logged and close the connection, and Schedule itself answers KIV_OK in every case.
int TcpdLineSession::Schedule(KivBasSrvRequest* request)
{
    if (m_closing) {
        Close();
    } else if (request == nullptr) {
        OnConnected();
    } else if (static_cast<unsigned int>(request->GetResult()) >= ERROR_SEVERITY) {
        // The unsigned comparison splits the negative statuses: 0x80000001 is below 0xC0000000 and
        // goes on to OnRequestDone, 0xC0000001 ends up here.
        OnRequestFailed(request->GetResult());
        Close();
    } else {
        OnRequestDone(request);
    }
    return KIV_OK;
}

bool TcpdLineSession::ClientHasLeft()
{
    KivBasSrvConnection* connection = GetConnection();
    const int descriptor = connection != nullptr ? connection->GetFd() : -1;
    if (descriptor < 0)
        return false;
    // POLLRDHUP tells the end even behind bytes not read yet; a reset
    // raises POLLERR or POLLHUP.
    pollfd entry{descriptor, POLLRDHUP, 0};
    int ready;
    do
        ready = poll(&entry, 1, 0);
    while (ready == -1 && errno == EINTR);
    // POLLHUP and POLLERR are reported without being asked for, which is why the entry names only
    // POLLRDHUP. The zero timeout makes poll answer at once, and a failed poll (-1) counts as a
    // client still there.
    return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpdLineSession::ScheduleRead()
{
    int result = m_buffer.Resize(static_cast<unsigned int>(m_receiveSize));
    if (KIV_FAILED(result)) {
        FailBuffer(result);
        return;
    }
    result = m_readRequest.CreateReadRequest(reinterpret_cast<unsigned char*>(m_buffer.Begin()), m_buffer.GetSize(),
                                             true);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&m_readRequest);
    if (KIV_SUCCEEDED(result) && m_readIdleTime != WAIT_FOREVER) {
        result = m_idleTimer.CreateTimerRequest(m_readIdleTime);
        if (KIV_SUCCEEDED(result))
            result = GetConnection()->ScheduleRequest(&m_idleTimer);
    }
    // Also reached when the read is scheduled already and only the timer failed: the session
    // closes rather than read without its idle limit.
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling read request failed: 0x%x.", static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdLineSession::StopIdleTimer()
{
    // With m_readIdleTime at WAIT_FOREVER ScheduleRead starts no timer, so there may be nothing to
    // unschedule.
    if (m_idleTimer.IsScheduled())
        static_cast<void>(GetConnection()->UnscheduleRequest(&m_idleTimer));
}

bool TcpdLineSession::TakeRead()
{
    // A read may bring fewer bytes than the buffer was sized for; only the count that arrived is
    // kept.
    const int result = m_lines.Append(m_buffer.Begin(), m_readRequest.GetPartialOperationCount());
    if (KIV_FAILED(result)) {
        FailBuffer(result);
        return false;
    }
    return true;
}

int TcpdLineSession::NextLine(KivBasStringBase<char>& line, bool& tooLong)
{
    const int result = m_lines.NextLine(line, tooLong);
    if (KIV_FAILED(result))
        FailBuffer(result);
    return result;
}

void TcpdLineSession::SendText(const char* text, unsigned int length, KivBasSrvRequest& request)
{
    // Text that already starts at the buffer's begin is sent in place, as assigning the buffer to
    // itself would be needless; length must then lie within the buffer.
    int result = text == m_buffer.Begin() ? KIV_OK : m_buffer.Assign(text, length);
    if (KIV_FAILED(result)) {
        FailBuffer(result);
        return;
    }
    result = request.CreateWriteRequest(reinterpret_cast<const unsigned char*>(m_buffer.Begin()), length, false);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&request);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling write request failed: 0x%x.",
            static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdLineSession::SendReply(int replyId, KivBasSrvRequest& request)
{
    const TcpdReply& reply = TcpdGetReply(replyId);
    SendText(reply.text, reply.length, request);
}

void TcpdLineSession::ScheduleWait(KivBasSrvRequest& request, KivBasSrvSyncEvent& event, int milliseconds)
{
    int result = request.CreateEventRequest(&event, milliseconds);
    if (KIV_SUCCEEDED(result))
        result = GetConnection()->ScheduleRequest(&request);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Scheduling event request failed: 0x%x.",
            static_cast<unsigned int>(result));
        Close();
    }
}

void TcpdLineSession::FailBuffer(int result)
{
    Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Buffer operation failed: 0x%x.", static_cast<unsigned int>(result));
    Close();
}

void TcpdLineSession::Close()
{
    KivBasSrvConnection* connection = GetConnection();
    if (connection != nullptr)
        connection->Close(KIV_OK);
}

void TcpdLineSession::Log(int level, unsigned int line, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    static_cast<void>(m_log.WriteList(level, static_cast<int>(line), format, &arguments));
    va_end(arguments);
}
