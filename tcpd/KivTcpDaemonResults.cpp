// The daemon core's handling of checker results that name a mail: the
// verdicts reach the mail's record while its submitter still waits, and the
// submitter is woken. Only a final scan report ends a virus check, and a
// failed check is never taken for a clean one.
#include "tcpd/KivTcpDaemon.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/KivTcpdActionChoice.h"
#include "tcpd/frontends/TcpdKivHandler.h"

#include <cstring>
#include <new>

namespace {
using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

// Fallback for names that could not be translated or shortened: the raw text is better than none.
// If even this copy fails, the report is still processed.
void KivTcpDaemon::KeepAsReceived(const char* received, KivBasStringBase<char>& text)
{
    const int result = text.Assign(received);
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

// A record need not have an event for each kind of check, so an empty pointer is accepted. The
// callers store their results first and call this outside the pool mutex, so a woken submitter
// finds the results in place and the lock free.
void KivTcpDaemon::SetMailEvent(const EventPointer& event)
{
    if (event.Get() == nullptr)
        return;
    const int result = event->Set();
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

// Handles both kinds of infection report. A partial one adds an entry to the record and leaves the
// scan open; the final one adds no entry, ends the scan and wakes the submitter. Two partial
// reports and a final one thus give two entries and one wake-up.
void KivTcpDaemon::ProcessScanInfection(uint32_t requestId, uint32_t, uint32_t, uint32_t, const char* objectPath,
                                        const char* detectionName, bool partial)
{
    const Trace trace(typedLogger, "ProcessScanInfection", __LINE__);
    MailPointer record;
    if (KIV_FAILED(GetMailInfo(requestId, record))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining mailInfo failed.");
        return;
    }
    KivBasStringBase<char> detection;
    if (KIV_FAILED(TranslateDetectionName(detectionName, detection))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Parsing detection name failed!");
        KeepAsReceived(detectionName, detection);
    }
    if (!partial)
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Scanning reqest %d: VIRUS FOUND: %s", requestId, detection.GetValue());
    KivBasStringBase<char> objectName;
    if (KIV_FAILED(GetDetectionFileName(objectPath, objectName))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Parsing detected filename failed!");
        KeepAsReceived(objectPath, objectName);
    }
    // For this kind the finding goes straight to the reply handler. The record gets no verdict,
    // and no event is set here.
    if (record->inputKind == KIV_SCAN) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending SCAN path response.");
        if (auto* kiv = dynamic_cast<TcpdKivHandler*>(record->replyHandler.Get()))
            kiv->AddScanResponse(detection.GetValue(), objectName.GetValue(), partial);
        return;
    }
    ScanResultPointer entry;
    // The entry is built before the mutex is taken, to keep allocation and copying out of the
    // lock.
    if (partial) {
        auto* created = new (std::nothrow) ScanResult();
        // Attach deletes the entry when it fails.
        int result = created == nullptr ? KIV_E_OUT_OF_MEMORY : entry.Attach(created);
        // After a successful Attach the entry owns the object and created only borrows it. After a
        // failed one created is gone, so result must be checked before each use.
        if (KIV_SUCCEEDED(result))
            result = created->objectName.Assign(objectName);
        if (KIV_SUCCEEDED(result))
            result = created->detectionName.Assign(detection);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Creating scan result failed!");
            entry = ScanResultPointer();
        }
    }
    int added = KIV_OK;
    bool ended = false;
    {
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        // Once the checks are closed or the scan has ended, the record is left alone: a late
        // report must not change a verdict that is already in use.
        if (!record->checksOpen || record->scanEnded)
            return;
        // Set even if no entry could be created or added: a lack of memory may cost the name, but
        // not the verdict.
        record->result = KIV_E_TCPD_INFECTED;
        if (entry.Get() != nullptr)
            added = record->scanResults.PushBack(entry);
        record->scanEnded = ended = !partial;
    }
    if (KIV_FAILED(added))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding scan result failed!");
    if (!ended)
        return;
    // Reached only by the report that ended the scan, so a repeated final report does not count
    // the mail twice.
    statistic.IncrementInfected();
    SetMailEvent(record->scanEvent);
}

// Ends a scan with its overall result. A success leaves record->result as it is, so an infection
// from an earlier partial report is kept.
void KivTcpDaemon::ProcessScanResult(uint32_t requestId, int result)
{
    const Trace trace(typedLogger, "ProcessScanResult", __LINE__);
    MailPointer record;
    if (KIV_FAILED(GetMailInfo(requestId, record))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining mailInfo failed.");
        return;
    }
    if (record->inputKind == KIV_SCAN) {
        // A scan that failed is reported as failed, never as nothing found.
        if (auto* kiv = dynamic_cast<TcpdKivHandler*>(record->replyHandler.Get()))
            kiv->SignalScanFinished(KIV_FAILED(result) ? result : KIV_OK);
        return;
    }
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scanning reqest %d failed with error code 0x%x", requestId,
                static_cast<unsigned int>(result));
    else
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Scanning reqest %d: mail clean", requestId);
    {
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        // If a final infection report came first, the scan has ended and this result changes
        // nothing.
        if (!record->checksOpen || record->scanEnded)
            return;
        // An infection reported on the way stands; otherwise a failed scan
        // leaves its code, so the mail is never finished as clean.
        if (KIV_FAILED(result) && record->result != KIV_E_TCPD_INFECTED)
            record->result = result;
        record->scanEnded = true;
    }
    SetMailEvent(record->scanEvent);
}

// Returns an error only when the mail is not found. A verdict that comes after the checks have
// closed is dropped with KIV_OK: it is neither stored nor counted, and nobody is woken.
int KivTcpDaemon::ProcessSpamResult(uint32_t requestId, uint8_t score, uint8_t phishing)
{
    const Trace trace(typedLogger, "ProcessSpamResult", __LINE__);
    MailPointer record;
    const int found = FindMail(requestId, record);
    if (KIV_FAILED(found))
        return found;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "spam check results: id=%d, score=%d, phishing=%d", requestId, score,
            phishing);
    {
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        if (!record->checksOpen)
            return KIV_OK;
        // Score and phishing flag are written under one lock, so they belong to the same answer.
        record->spamScore = score;
        record->phishing = phishing != 0;
    }
    if (KivTcpdIsSpam(score, static_cast<unsigned int>(spamThreshold)))
        statistic.IncrementSpam();
    if (phishing != 0)
        statistic.IncrementPhishing();
    SetMailEvent(record->spamEvent);
    return KIV_OK;
}

void KivTcpDaemon::ProcessSpamFailure(uint32_t requestId, int result)
{
    const Trace trace(typedLogger, "ProcessSpamFailure", __LINE__);
    MailPointer record;
    if (KIV_FAILED(GetMailInfo(requestId, record))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining mailInfo failed.");
        return;
    }
    // Only a record with a spam event is treated as having a spam check that can fail.
    if (record->spamEvent.Get() != nullptr)
        OnSpamCheckFailed(record, result);
}

// Stores the rule version for the whole daemon and then wakes the mail that asked for it.
// AddSpamEdits relies on this order when it reads the version again after its request.
void KivTcpDaemon::ProcessSpamVersion(uint32_t requestId, const char* versionText, uint64_t rulesTime)
{
    const Trace trace(typedLogger, "ProcessSpamVersion", __LINE__);
    if (versionText == nullptr || *versionText == '\0') {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Spam version is empty.");
        return;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spam version: %s, reload time: %llu", versionText,
            static_cast<unsigned long long>(rulesTime));
    MailPointer record;
    // The outcome is checked only at the end, because the version is worth keeping even if the
    // asking mail has gone.
    const int found = GetMailInfo(requestId, record);
    KivBasStringBase<char> version;
    const int copied = version.Assign(versionText);
    // If the copy fails, the old version and its time both stay, so the two still match. The
    // requester is woken all the same.
    if (KIV_FAILED(copied)) {
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, copied);
    } else {
        // Requesters read both under the pool mutex; the old text goes after it.
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        spamEngineVersion.Swap(version);
        spamRulesTime = rulesTime;
    }
    if (KIV_FAILED(found)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining mailInfo failed.");
        return;
    }
    SetMailEvent(record->versionEvent);
}

// A missing language module counts as a failed translation. On failure the output is cleared, so
// no partial text is left, and the caller falls back to the received name.
int KivTcpDaemon::TranslateDetectionName(const char* detectionName, KivBasStringBase<char>& translated)
{
    const Trace trace(typedLogger, "TranslateDetectionName", __LINE__);
    const int result = languageModule == nullptr ? KIV_E_NOT_AVAILABLE
                                                 : languageModule->TranslateDetectionName(detectionName, translated);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Translation of detection name failed: 0x%x",
                static_cast<unsigned int>(result));
        translated.Clear();
    }
    return result;
}

// Keeps what follows the last slash: "/tmp/in/a.exe" gives "a.exe", a path without a slash is kept
// whole, and one ending in a slash gives an empty name.
int KivTcpDaemon::GetDetectionFileName(const char* path, KivBasStringBase<char>& fileName)
{
    const Trace trace(typedLogger, "GetDetectionFileName", __LINE__);
    const char* slash = std::strrchr(path, '/');
    const int result = fileName.Assign(slash != nullptr ? slash + 1 : path);
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    return result;
}
