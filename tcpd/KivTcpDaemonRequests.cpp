// The daemon core's requests to its checkers: a spam request carries the
// mail file's descriptor, and a scan channel that comes back gets again the
// original request of every scan that had not ended.
#include "tcpd/KivTcpDaemon.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/frontends/KivTcpdSpamRequest.h"

#include <new>

namespace {
using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

int KivTcpDaemon::SendSpamRequest(MailPointer record, unsigned int id)
{
    const Trace trace(typedLogger, "SendSpamRequest", __LINE__);
    if (!spamChannelConnected) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam component not running");
        return KIV_E_TCPD_NO_RESULT;
    }
    if (record.Get() == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Smartpointer contains invalid data.");
        return KIV_E_TCPD_INCOMPLETE;
    }
    auto* request = new (std::nothrow) KivTcpdSpamRequest();
    if (request == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Memory allocation failed.");
        return KIV_E_TCPD_ALLOCATION;
    }
    TcpdSpamHandler::MessagePointer message;
    // Attach deletes the request when it fails.
    int result = message.Attach(request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Attaching request to smartpoiner failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = request->OpenMail(id, record->inFile.GetValue());
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Opening file failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending message with ID %d.", id);
    result = spamHandler.SendRequest(message, id);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Sending message failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

void KivTcpDaemon::OnSpamHandlerConnected()
{
    const Trace trace(typedLogger, "OnSpamHandlerConnected", __LINE__);
    spamChannelConnected = true;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "SpamHandler connected.");
}

bool KivTcpDaemon::NextScanToResend(unsigned int after, bool first, unsigned int& id, ScanRequestPointer& request)
{
    const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    for (auto it = mailPool.Begin(); it != mailPool.End(); ++it) {
        if (!first && (*it).Key <= after)
            continue;
        const MailInfo& record = *(*it).Value;
        // An ended scan has its verdict; a record without a request is no scan.
        if (record.scanEnded || record.scanRequest.Get() == nullptr)
            continue;
        id = (*it).Key;
        request = record.scanRequest;
        return true;
    }
    return false;
}

void KivTcpDaemon::OnScanHandlerConnected()
{
    const Trace trace(typedLogger, "OnScanHandlerConnected", __LINE__);
    scanChannelConnected = true;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "ScanHandler connected. Trying to send pending requests...");
    // The pool mutex is held only to find the next mail: mails may come and
    // go between two sends, and nothing is sent under it.
    unsigned int id = 0;
    ScanRequestPointer request;
    for (bool first = true; NextScanToResend(id, first, id, request); first = false) {
        const int result = scanHandler.SendRequest(request, id);
        request = ScanRequestPointer();
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Sending message failed. Error code: 0x%x. Will try later.",
                    static_cast<unsigned int>(result));
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Sending pending scan reqests failed.");
        }
    }
}
