// The scan-port session's "mail" and "scan" commands: the hand-over to the
// daemon core, the results the core reports from its own threads, and the
// replies built from them.
#include "tcpd/frontends/TcpdKivHandler.h"

#include "base/KivBasFormat.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"
#include "tcpd/frontends/TcpdResult.h"

#include <sys/stat.h>

#include <new>

namespace detail {

using KivScanPortGuard = KivBasSrvLockGuard<KivBasSyncCriticalSection>;
// The running scan has not ended yet.
constexpr int KIV_SCAN_PORT_SCAN_RUNNING = KIV_I_PENDING;
// Stands for a line break inside a reported name.
constexpr char KIV_SCAN_PORT_LINE_BREAK_MARK = '?';

// Names of scanned files are chosen by whoever wrote the files: a line break
// in one would let it end the reply line and forge the next reply.
void KivScanPortFlattenLine(KivBasStringBase<char>& text)
{
    for (unsigned int index = 0; index < text.GetSizeInElements(); ++index)
        if (text[index] == '\r' || text[index] == '\n')
            text[index] = KIV_SCAN_PORT_LINE_BREAK_MARK;
}

}  // namespace detail

void TcpdKivHandler::HandleMail(KivRequestParser& parser)
{
    if (parser.GetArgumentCount() != 2) {
        SendReply(TCPD_REPLY_BAD_ARGUMENTS, m_writeRequest);
        return;
    }
    KivBasStringBase<char> input;
    KivBasStringBase<char> output;
    int result = parser.GetArgument(input, 0);
    if (KIV_SUCCEEDED(result))
        result = parser.GetArgument(output, 1);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting parameter failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    result = m_mailFiles.Check(input.GetValue(), output.GetValue());
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail files refused: \"%s\" \"%s\". Error code: 0x%x",
            input.GetValue(), output.GetValue(), static_cast<unsigned int>(result));
        SendReply(result == KIV_E_TCPD_FAILURE ? TCPD_REPLY_BAD_ARGUMENTS : TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    result = m_mailFinished.Reset();
    if (KIV_SUCCEEDED(result))
        result = m_owner->CheckMailFile(input, output, m_self, ITcpdLineServerOwner::SCAN_PORT_MAIL);
    if (KIV_FAILED(result)) {
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    ScheduleWait(m_mailRequest, m_mailFinished, m_waitTime);
}

void TcpdKivHandler::OnMailFinished(KivBasSrvRequest* request)
{
    const int status = request->GetResult();
    if (status == KIV_W_TIMEOUT) {
        Log(KIV_LOG_LEVEL_WARN, __LINE__, "Timeout (waiting for MAIL to finish)");
        m_closing = true;
        m_owner->RemoveHandlerMails(m_self);
        SendReply(TCPD_REPLY_TIMEOUT, m_writeRequest);
        return;
    }
    if (status != KIV_OK) {
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    const int result = m_mailResult;
    Log(KIV_LOG_LEVEL_INFO, __LINE__, "MAIL request finished, error: 0x%x", static_cast<unsigned int>(result));
    int reply = TCPD_REPLY_PROCESSING_ERROR;
    if (result == KIV_OK || result == KIV_E_TCPD_INFECTED)
        reply = TCPD_REPLY_MAIL_PROCESSED;
    else if (result == KIV_I_TCPD_DROPPED)
        reply = TCPD_REPLY_MAIL_DROPPED;
    else if (KIV_FAILED(result))
        // Nothing usable was written: the client must not take the output.
        reply = TCPD_REPLY_LOCAL_ERROR;
    SendReply(reply, m_writeRequest);
}

void TcpdKivHandler::HandleScan(KivRequestParser& parser)
{
    const int count = parser.GetArgumentCount();
    if (count != 1 && count != 2) {
        SendReply(TCPD_REPLY_BAD_ARGUMENTS, m_writeRequest);
        return;
    }
    KivBasStringBase<char> path;
    KivBasStringBase<char> reportName;
    int result = parser.GetArgument(path, 0);
    if (KIV_SUCCEEDED(result) && count == 2)
        result = parser.GetArgument(reportName, 1);
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting parameter failed. Error code: 0x%x",
            static_cast<unsigned int>(result));
        SendReply(TCPD_REPLY_BAD_ARGUMENTS, m_writeRequest);
        return;
    }
    if (count == 1) {
        const unsigned int length = path.GetSizeInElements();
        Log(KIV_LOG_LEVEL_INFO, __LINE__, "Trying to scan path: \"%s\". Last character: 0x%x", path.GetValue(),
            length == 0 ? 0u : static_cast<unsigned char>(path[length - 1]));
    }
    // Not followed if it is a link: the scan daemon must get a file or a
    // folder, never a FIFO or device that it would wait on for good.
    struct stat info {};
    if (lstat(path.GetValue(), &info) != 0) {
        result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting attributes of path: %s failed 0x%x.", path.GetValue(),
            static_cast<unsigned int>(result));
        SendReply(TCPD_REPLY_FILE_NOT_FOUND, m_writeRequest);
        return;
    }
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Not a regular file or folder: %s.", path.GetValue());
        SendReply(TCPD_REPLY_BAD_ARGUMENTS, m_writeRequest);
        return;
    }
    if (count == 2 && folder) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Wrong parameters. Filename expected.");
        SendReply(TCPD_REPLY_BAD_ARGUMENTS, m_writeRequest);
        return;
    }
    m_singleFile = !folder;
    {
        const detail::KivScanPortGuard guard(m_responsesLock, detail::KivScanPortGuard::MustAcquire);
        m_responses.Clear();
    }
    m_scanResult = detail::KIV_SCAN_PORT_SCAN_RUNNING;
    result = m_scanEvent.Reset();
    if (KIV_SUCCEEDED(result)) {
        const char* paths[] = {path.GetValue()};
        result = count == 1 ? m_owner->ScanPaths(paths, 1, m_self)
                            : m_owner->ScanFile(path.GetValue(), reportName.GetValue(), m_self);
    }
    if (KIV_FAILED(result)) {
        SendReply(TCPD_REPLY_LOCAL_ERROR, m_writeRequest);
        return;
    }
    ScheduleWait(m_scanRequest, m_scanEvent, m_waitTime);
}

void TcpdKivHandler::OnScanEvent(KivBasSrvRequest* request)
{
    if (request->GetType() != KivBasSrvRequest::RequestEvent) {
        // A "403-" line went out.
        NextScanStep();
        return;
    }
    if (request->GetResult() == KIV_W_TIMEOUT) {
        Log(KIV_LOG_LEVEL_WARN, __LINE__, "Timeout (waiting for SCAN to finish)");
        m_closing = true;
        m_owner->RemoveHandlerMails(m_self);
        SendReply(TCPD_REPLY_TIMEOUT, m_writeRequest);
        return;
    }
    Log(KIV_LOG_LEVEL_INFO, __LINE__, "SCAN request finished, error: 0x%x",
        static_cast<unsigned int>(static_cast<int>(m_scanResult)));
    // Reset before the queue and the result are read: a report that comes
    // later sets the event again, so none is lost.
    const int result = m_scanEvent.Reset();
    if (KIV_FAILED(result)) {
        Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to wait for scan response. Error code: 0x%x.",
            static_cast<unsigned int>(result));
        Close();
        return;
    }
    NextScanStep();
}

void TcpdKivHandler::NextScanStep()
{
    for (;;) {
        // The result is read before the queue: the core queues an infection
        // before it stores the result, so a final result read here never
        // overtakes a response still to be taken.
        const int result = m_scanResult;
        ResponsePointer next;
        {
            const detail::KivScanPortGuard guard(m_responsesLock, detail::KivScanPortGuard::MustAcquire);
            if (!m_responses.IsEmpty()) {
                next = m_responses.Front();
                m_responses.PopFront();
            }
        }
        if (next.IsEmpty()) {
            if (result == detail::KIV_SCAN_PORT_SCAN_RUNNING) {
                ScheduleWait(m_scanRequest, m_scanEvent, m_waitTime);
                return;
            }
            int reply = TCPD_REPLY_LOCAL_ERROR;
            if (result == KIV_OK)
                reply = TCPD_REPLY_SCAN_CLEAN;
            else if (result == KIV_E_FILE_NOT_FOUND)
                reply = TCPD_REPLY_FILE_NOT_FOUND;
            EndScan(reply != TCPD_REPLY_LOCAL_ERROR);
            SendReply(reply, m_writeRequest);
            return;
        }
        const char* object = next->objectName.GetValue();
        const char* detection = next->detection.GetValue();
        const int formatted = next->partial ? KivBasFormat(m_text, "403-File '%s' infected: '%s'\r\n", 0, object, detection)
                                            : KivBasFormat(m_text, "403 File '%s' infected: '%s'\r\n", 0, object, detection);
        if (KIV_FAILED(formatted) && !next->partial) {
            Log(KIV_LOG_LEVEL_ERROR, __LINE__, "Creating 403 final response failed. Error code: 0x%x",
                static_cast<unsigned int>(formatted));
            Close();
            return;
        }
        if (KIV_FAILED(formatted)) {
            // The client misses one object; the scan goes on.
            Log(KIV_LOG_LEVEL_WARN, __LINE__, "Creating 403- partial response failed. Error code: 0x%x",
                static_cast<unsigned int>(formatted));
            continue;
        }
        if (!next->partial)
            EndScan(true);
        SendText(m_text.GetValue(), m_text.GetSizeInElements(), next->partial ? m_scanRequest : m_writeRequest);
        return;
    }
}

void TcpdKivHandler::EndScan(bool finalReply)
{
    // After a folder's final reply the connection closes; a single file's
    // session reads the next command.
    if (finalReply)
        m_closing = !m_singleFile;
    m_owner->RemoveHandlerMails(m_self);
}

void TcpdKivHandler::SignalMailFinished(int result)
{
    m_mailResult = result;
    static_cast<void>(m_mailFinished.Set());
}

void TcpdKivHandler::AddScanResponse(const char* detection, const char* objectName, bool partial)
{
    // A single file's partial reports repeat its final one.
    if (partial && m_singleFile)
        return;
    ResponsePointer response;
    auto* created = new (std::nothrow) ScanResponse();
    int result = created == nullptr ? KIV_E_OUT_OF_MEMORY : response.Attach(created);
    if (KIV_SUCCEEDED(result))
        result = created->detection.Assign(detection);
    if (KIV_SUCCEEDED(result))
        result = created->objectName.Assign(objectName);
    if (KIV_SUCCEEDED(result)) {
        detail::KivScanPortFlattenLine(created->detection);
        detail::KivScanPortFlattenLine(created->objectName);
        created->partial = partial;
        const detail::KivScanPortGuard guard(m_responsesLock, detail::KivScanPortGuard::MustAcquire);
        result = m_responses.PushBack(response);
    }
    // A final infection that could not be queued still ends the wait: the
    // session answers it as a local failure instead of waiting out its time.
    if (KIV_FAILED(result) && partial)
        return;
    if (!partial)
        m_scanResult = KIV_E_TCPD_INFECTED;
    static_cast<void>(m_scanEvent.Set());
}

void TcpdKivHandler::SignalScanFinished(int result)
{
    m_scanResult = result;
    static_cast<void>(m_scanEvent.Set());
}
