// What the scan port asks of the core besides mails: scans sent to kivscand
// under a record that routes the reports back to the asking session, the
// anti-spam rules' version, and the rule update that the watchdog runs.
#include "tcpd/KivTcpDaemon.h"

#include "base/comm/KivBasCommAssociativeMemoryChannel.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "component/KivCommandClient.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// The watchdog's command channel and the argument of its anti-spam update.
constexpr const char* WATCHDOG_NAME = "WD";
constexpr const char* COMMAND_CHANNEL_NAME = "Command";
constexpr const char* ANTISPAM_UPDATE_ARGUMENT = "-antispam";
// Room for "/Components/WD/Command".
constexpr size_t WATCHDOG_PATH_SIZE = 64;
}  // namespace

// Does the steps ScanPaths and ScanFile share: it takes over the request, creates a KIV_SCAN
// record with the reply handler and reserves an id. The callers pass the result of new unchecked,
// so a null request is handled here. After a success the caller holds the id and has to release it
// if a later step fails before StoreAndSendScan.
int KivTcpDaemon::PrepareScan(KivScandRequest* request, const char* allocationText,
                              KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, MailPointer& record,
                              unsigned int& id)
{
    // Attach deletes the request when it fails.
    ScanRequestPointer held;
    if (request == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", allocationText);
        return KIV_E_TCPD_ALLOCATION;
    }
    int result = held.Attach(request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Attaching request to smartpoiner failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = NewMailRecord(KIV_SCAN, record);
    if (KIV_FAILED(result))
        return result;
    record->replyHandler = handler;
    // Kept for a resend when the scan channel comes back.
    record->scanRequest = held;
    // The id is taken last, so none of the failures above has one to give back, and the callers
    // can return on an error without a Release.
    result = AllocateMailId(id);
    if (KIV_SUCCEEDED(result))
        request->SetRequestId(id);
    return result;
}

// Refuses bad input and a missing connection first, then prepares the record, fills in the paths
// and hands both record and id to StoreAndSendScan.
int KivTcpDaemon::ScanPaths(const char* const* paths, int count, KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    const Trace trace(typedLogger, "ScanPaths", __LINE__);
    // The count travels unsigned: a negative one is no list.
    if (paths == nullptr || count < 1) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scan request has wrong parameters.");
        return KIV_E_TCPD_INCOMPLETE;
    }
    // Tested before anything is allocated, so a request without a connected scan daemon takes
    // neither a record nor an id.
    if (!scanChannelConnected) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scan component not running (KIV - SCAN)");
        return KIV_E_TCPD_NO_RESULT;
    }
    auto* request = new (std::nothrow) KivScandScanPathsRequest();
    MailPointer record;
    unsigned int id = 0;
    int result = PrepareScan(request, "Memory allocation failed", handler, record, id);
    if (KIV_FAILED(result))
        return result;
    // The raw pointer is still valid here because the record holds the request. The cast keeps the
    // value since count is at least 1; a count of -1 would have become 4294967295.
    result = request->SetPaths(paths, static_cast<unsigned int>(count), false);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Setting request parameters failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        // The id belongs to this method between PrepareScan and StoreAndSendScan; without the
        // release it would stay reserved although no stored record uses it.
        mailIdAllocator.Release(id);
        return result;
    }
    return StoreAndSendScan(record, id);
}

// Takes the same path as ScanPaths, but for one file and with a report name that goes into the
// request.
int KivTcpDaemon::ScanFile(const char* path, const char* reportName,
                           KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    const Trace trace(typedLogger, "ScanFile", __LINE__);
    // Both pointers are tested before strlen reads the path. An empty path passes this test and
    // travels with length 0.
    if (path == nullptr || reportName == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scan request has wrong parameters.");
        return KIV_E_TCPD_INCOMPLETE;
    }
    if (!scanChannelConnected) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scan component not running (KIV - SCAN)");
        return KIV_E_TCPD_NO_RESULT;
    }
    auto* request = new (std::nothrow) KivScandScanFileRequest();
    MailPointer record;
    unsigned int id = 0;
    int result = PrepareScan(request, "Memory allocation failed.", handler, record, id);
    if (KIV_FAILED(result))
        return result;
    // The length goes along without the terminating zero: "/tmp/a" gives 6.
    result = SetScanFileRequest(*request, id, path, static_cast<unsigned int>(std::strlen(path)), reportName);
    if (KIV_FAILED(result)) {
        mailIdAllocator.Release(id);
        return result;
    }
    return StoreAndSendScan(record, id);
}

// Turns the asynchronous exchange into a blocking call: the record carries an event, and the
// caller sleeps on it for at most spamVersionTimeout. The version itself is not returned;
// GetSpamVersion reads it from the members afterwards.
int KivTcpDaemon::RequestSpamRuleVersion()
{
    const Trace trace(typedLogger, "RequestSpamRuleVersion", __LINE__);
    if (!spamChannelConnected)
        return KIV_E_TCPD_NO_RESULT;
    // Shared with the record, so an answer after the wait sets an event that
    // still exists.
    EventPointer event;
    auto* created = new (std::nothrow) KivBasSyncEvent();
    // Create runs only after a successful Attach, because a failed Attach may leave the raw
    // pointer dangling.
    int result = created == nullptr ? KIV_E_OUT_OF_MEMORY : event.Attach(created);
    if (KIV_SUCCEEDED(result))
        result = created->Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to create sync event. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    MailPointer record;
    result = NewMailRecord(KIV_SPAMVER, record);
    if (KIV_FAILED(result))
        return result;
    // The event has to be in the record before the request goes out, or a quick answer would find
    // nothing to set.
    record->versionEvent = event;
    auto* request = new (std::nothrow) KivAntiSpamGetRuleVersionRequest();
    if (request == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Memory allocation failed.");
        return KIV_E_TCPD_ALLOCATION;
    }
    TcpdSpamHandler::MessagePointer message;
    result = message.Attach(request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Attaching request to smartpoiner failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    unsigned int id = 0;
    result = AllocateMailId(id);
    if (KIV_FAILED(result))
        return result;
    request->SetRequestId(id);
    // Stored before sending, under the same id the request carries: the answer can arrive before
    // SendRequest returns and needs the record by then.
    result = StoreMail(id, record);
    if (KIV_FAILED(result))
        return result;
    result = spamHandler.SendRequest(message, id);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Sending message failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    } else {
        // The result of the wait becomes the result of the method, so a caller sees a time-out as
        // KIV_W_TIMEOUT. A failed send skips the wait, as no answer would come.
        result = event->InternalWait(spamVersionTimeout);
        if (result == KIV_W_TIMEOUT)
            LogText(KIV_LOG_LEVEL_WARN, __LINE__, "SPAMVER response timeout.");
    }
    // Reached after an answer, a time-out and a failed send alike, so the record does not stay
    // behind in the pool.
    ReleaseMail(id);
    return result;
}

// Copies the stored version and reload time even when the request failed. After a time-out the
// caller gets the values known so far together with KIV_W_TIMEOUT.
int KivTcpDaemon::GetSpamVersion(KivBasStringBase<char>& version, uint64_t& reloadTime)
{
    const Trace trace(typedLogger, "GetSpamVersion", __LINE__);
    // Done before the mutex is taken: the answer needs that mutex to write its values, so waiting
    // with it held would block the very answer waited for.
    const int result = RequestSpamRuleVersion();
    int copied;
    {
        // A late answer writes both under the pool mutex.
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        copied = version.Assign(spamEngineVersion);
        reloadTime = spamRulesTime;
    }
    // The copy's error is logged outside the lock. If the request failed too, its code is the one
    // returned.
    if (KIV_FAILED(copied)) {
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, copied);
        return KIV_FAILED(result) ? result : copied;
    }
    return result;
}

// Runs one complete exchange with the watchdog and blocks until its answer is received. Once the
// exchange works, the return value is the outcome of the update itself.
int KivTcpDaemon::UpdateSpamDatabase()
{
    const Trace trace(typedLogger, "UpdateSpamDatabase", __LINE__);
    if (!spamChannelConnected)
        return KIV_E_TCPD_NO_RESULT;
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Updating spam db...");
    char path[WATCHDOG_PATH_SIZE];
    const int length =
        std::snprintf(path, sizeof(path), "/%s/%s/%s", COMPONENT_FOLDER, WATCHDOG_NAME, COMMAND_CHANNEL_NAME);
    // A new connection for every update; the channel closes it on return.
    KivBasCommAssociativeMemoryChannel channel(store);
    // snprintf returns the length the whole path needs, so 64 or more means it was cut.
    // "/Components/WD/Command" needs 22. A cut path is never opened.
    int result = length < 0 || static_cast<size_t>(length) >= sizeof(path) ? KIV_E_INVALID_ARG
                                                                             : channel.Open(path, false, nullptr);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Opening channel to WD failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    KivCommandClient client(channel);
    result = client.InitializeProtocol(KIV_COMMAND_FORMAT_LISTED);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Initializing WD connection handler failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = client.SendRunUpdate(ANTISPAM_UPDATE_ARGUMENT, false);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Sending request to WD failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // Two codes are kept apart: result tells whether an answer arrived, updated what the watchdog
    // reported in it.
    int updated = KIV_OK;
    result = client.ReceiveRunUpdateResult(updated);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Receiving response from WD failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_FAILED(updated) ? KIV_LOG_LEVEL_ERROR : KIV_LOG_LEVEL_INFO, __LINE__,
            "Update response ended with error code: 0x%x.", static_cast<unsigned int>(updated));
    return updated;
}
