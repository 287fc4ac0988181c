// Submitting a mail: its record, ID and checks, and the bounded wait for the
// checkers' verdicts. No mail waits for ever and an unchecked one is never
// taken for clean.
#include "tcpd/KivTcpDaemon.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace {
using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using Clock = std::chrono::steady_clock;

// How often a waiting submitter looks at the scan channel.
constexpr int SCAN_CHANNEL_POLL_MS = 100;
// What a log line of the envelope leaves out at the end.
constexpr const char* TRAILING_BLANKS = " \t\n\r\v";

// A zero wait only reads the state. The events are created manual-reset in CreateMailRecord, so
// looking at one does not use up its signal and it can be tested again later.
bool IsSet(const KivTcpDaemon::EventPointer& event) { return event->InternalWait(0) == KIV_OK; }

// Rounds down, so 99.9 ms counts as 99. A limit compared with it is therefore never taken as
// reached too early.
int Milliseconds(Clock::duration duration)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The text without its trailing blanks and line end, for the log.
int CopyTrimmed(const KivBasStringBase<char>& text, KivBasStringBase<char>& copy)
{
    // strchr also finds the terminating zero of its set, so zero bytes at the end are cut along
    // with the blanks. A text of blanks alone gives an empty copy, because the loop stops at
    // begin.
    const char* begin = text.GetValue();
    const char* end = text.ConstEnd();
    while (end != begin && std::strchr(TRAILING_BLANKS, end[-1]) != nullptr)
        --end;
    return copy.Assign(begin, static_cast<unsigned int>(end - begin));
}
}  // namespace

// Builds the events first and the record last, so a failure on the way leaves the caller's record
// as it was. The spam event exists only when spam checking is on. Elsewhere an empty spamEvent is
// the sign that this mail has no spam check to wait for.
int KivTcpDaemon::CreateMailRecord(InputKind kind, MailPointer& record)
{
    EventPointer events[2];
    const int eventCount = spamEnabled ? 2 : 1;
    for (int i = 0; i < eventCount; ++i) {
        auto* event = new (std::nothrow) KivBasSyncEvent();
        // Attach deletes the event when it fails.
        int result = event == nullptr ? KIV_E_OUT_OF_MEMORY : events[i].Attach(event);
        // Manual reset keeps the event signalled once a verdict is in, which the repeated IsSet
        // calls in WaitForChecks depend on. It starts unsignalled, as no check has ended.
        if (KIV_SUCCEEDED(result))
            result = event->Create(KivBasSyncEvent::ManualReset, false);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to create sync event. Error code: 0x%x.",
                    static_cast<unsigned int>(result));
            return result;
        }
    }
    const int result = NewMailRecord(kind, record);
    if (KIV_FAILED(result))
        return result;
    // Slot 0 is the scan and slot 1 the spam check. With spam checking off, slot 1 was never
    // attached and an empty pointer is stored.
    record->scanEvent = events[0];
    record->spamEvent = events[1];
    return KIV_OK;
}

int KivTcpDaemon::NewMailRecord(InputKind kind, MailPointer& record)
{
    auto* created = new (std::nothrow) MailInfo();
    if (created == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Memory allocation failed.");
        return KIV_E_TCPD_ALLOCATION;
    }
    const int result = record.Attach(created);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Attaching mailInfo to smartPtr failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return KIV_E_OUT_OF_MEMORY;
    }
    created->inputKind = kind;
    return KIV_OK;
}

// From here the ID must be given back on every failure: by SubmitMail until the mail is stored, by
// StoreMail when storing fails.
int KivTcpDaemon::AllocateMailId(unsigned int& id)
{
    const int result = mailIdAllocator.Allocate(id);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Allocating ID failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

int KivTcpDaemon::SetScanFileRequest(KivScandScanFileRequest& request, unsigned int id, const char* path,
                                     unsigned int length, const char* reportName)
{
    request.SetRequestId(id);
    // The length passed in does not count the terminating zero; the added 1 sends it with the
    // path.
    int result = request.SetMessageBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(path)), length + 1);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Setting message buffer failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    else if (KIV_FAILED(result = request.SetOriginalFileName(reportName)))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Setting original file name failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

// Takes over the ID: when the insert fails it is released here, so a caller must not release it
// again.
int KivTcpDaemon::StoreMail(unsigned int id, const MailPointer& record)
{
    int result;
    {
        // The lock covers only the insert. It is free again before the log call and before
        // StoreAndSendScan sends anything.
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        result = mailPool.Insert(id, record);
    }
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Storing message ID failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        mailIdAllocator.Release(id);
    }
    return result;
}

int KivTcpDaemon::StoreAndSendScan(const MailPointer& record, unsigned int id)
{
    // The mail goes into the pool before the request goes out, because the verdict arrives on
    // another thread and is matched by ID. Sent the other way round, a quick answer could find no
    // mail.
    int result = StoreMail(id, record);
    if (KIV_FAILED(result))
        return result;
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending message with ID %d.", id);
    result = scanHandler.SendRequest(record->scanRequest, id);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                record->inputKind == MILTER ? "Sending message failed. Error code: 0x%x. Removing from mailPool"
                                            : "Sending message failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        // The mail is already in the pool under this ID, so undoing a failed send takes
        // ReleaseMail and not just the allocator's Release.
        ReleaseMail(id);
    }
    return result;
}

// Success means that the scan request was sent. A spam check that can't be started does not fail
// the submission; it is recorded on the mail instead. After a failure nothing is left for the
// caller to release, and id must not be used.
int KivTcpDaemon::SubmitMail(const MailPointer& record, unsigned int& id)
{
    auto* request = new (std::nothrow) KivScandScanFileRequest();
    if (request == nullptr) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Memory allocation failed.");
        return KIV_E_TCPD_ALLOCATION;
    }
    // The record owns the request from here on; the plain pointer is only used below while the
    // record holds it.
    int result = record->scanRequest.Attach(request);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Attaching request to smartpoiner failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = AllocateMailId(id);
    if (KIV_FAILED(result))
        return result;
    // Only SMTP records carry an envelope at this point. recipients[0] exists because
    // CheckMailFile turns away an empty list before submitting. A failed copy costs the log line,
    // not the mail.
    if (record->inputKind == SMTP) {
        KivBasStringBase<char> sender;
        KivBasStringBase<char> recipient;
        int copied = CopyTrimmed(record->sender, sender);
        if (KIV_SUCCEEDED(copied))
            copied = CopyTrimmed(record->recipients[0], recipient);
        if (KIV_SUCCEEDED(copied))
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail ID=%d: \t%s \t%s", id, sender.GetValue(), recipient.GetValue());
        else
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                    "Getting sender and recipient for mail identification failed. Error code: 0x%x",
                    static_cast<unsigned int>(copied));
    }
    const KivBasStringBase<char>& path = record->inFile;
    result = SetScanFileRequest(*request, id, path.GetValue(), path.GetSizeInElements(), path.GetValue());
    if (KIV_FAILED(result)) {
        // The mail is not stored yet, so the ID is released directly. After StoreAndSendScan this
        // would be a second release, which is why its failure path below only returns.
        mailIdAllocator.Release(id);
        return result;
    }
    result = StoreAndSendScan(record, id);
    if (KIV_FAILED(result))
        return result;
    if (!spamEnabled)
        return KIV_OK;
    // Read once, so that a connection changing meanwhile can't make the two decisions below
    // disagree.
    const bool spamConnected = spamChannelConnected;
    const int spamResult = spamConnected ? SendSpamRequest(record, id) : result;
    if (!spamConnected || KIV_FAILED(spamResult))
        OnSpamCheckFailed(record, spamResult);
    return KIV_OK;
}

// Ends the spam check without a score, so that a waiting WaitForChecks goes on. The record must
// have a spam event: SubmitMail gets here only with spam checking on, and OnSpamRequestFailed
// tests for it.
void KivTcpDaemon::OnSpamCheckFailed(const MailPointer& record, int code)
{
    LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "SpamCheck failed. Error code: 0x%x.", static_cast<unsigned int>(code));
    {
        // OnSpamRequestFailed comes in with the anti-spam handler's mutex held, so the order is
        // handler mutex first, then mailPoolMutex. Taking them the other way round could deadlock.
        // Once checksOpen is false the wait is over and a late failure must not alter the mail.
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        if (record->checksOpen)
            record->spamCheckFailed = true;
    }
    // Set after the flag, so that a waiter woken by this event already finds spamCheckFailed.
    const int result = record->spamEvent->Set();
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

void KivTcpDaemon::OnSpamRequestFailed(uint32_t requestId)
{
    const Trace trace(typedLogger, "OnSpamRequestFailed", __LINE__);
    MailPointer record;
    // The mail may have been finished and removed before the loss is reported; then there is
    // nobody to tell. The local pointer keeps a found record alive during the call.
    if (KIV_FAILED(GetMailInfo(requestId, record)) || record->spamEvent.IsEmpty())
        return;
    OnSpamCheckFailed(record, KIV_E_NOT_CONNECTED);
}

// Waits in short slices until the needed events are set, the limit is over, the scan channel stays
// lost too long or a wait fails. Then it closes the checks under the pool lock and settles what is
// missing. A negative limitMs means no overall limit; 0 gives up at once unless all checks are
// already done.
int KivTcpDaemon::WaitForChecks(const MailPointer& record, int limitMs)
{
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Waiting for ckecks.");
    const Clock::time_point start = Clock::now();
    Clock::time_point lostSince{};
    bool lost = false;
    int result = KIV_OK;
    for (;;) {
        // The scan comes first and the spam event is looked at only once the scan's is set. Both
        // share the one limit counted from start.
        const EventPointer* pending = !IsSet(record->scanEvent) ? &record->scanEvent
                                      : !record->spamEvent.IsEmpty() && !IsSet(record->spamEvent) ? &record->spamEvent
                                                                                                   : nullptr;
        if (pending == nullptr)
            break;
        const Clock::time_point now = Clock::now();
        int slice = SCAN_CHANNEL_POLL_MS;
        if (limitMs >= 0) {
            // With a limit of 250 ms and nothing reported, the slices are 100, 100 and 50 ms; the
            // next pass finds 0 left and ends with the time-out.
            const int left = limitMs - Milliseconds(now - start);
            if (left <= 0) {
                result = KIV_W_TIMEOUT;
                break;
            }
            slice = std::min(slice, left);
        }
        // A scan whose channel is gone waits for its resend, but not for ever.
        if (scanChannelConnected || pending != &record->scanEvent) {
            // A reconnect clears the loss, so a later one gets the full time again. A pending spam
            // check does not depend on the scan channel and is not cut short by its loss.
            lost = false;
        } else if (!lost) {
            // The time runs from the pass that first notices the loss, and the wait below still
            // takes place.
            lost = true;
            lostSince = now;
        } else if (Milliseconds(now - lostSince) >= scanChannelLostTimeoutMs) {
            result = KIV_E_TCPD_NO_RESULT;
            break;
        }
        // The slice is at most 100 ms, so a channel lost during a long wait is noticed soon. Its
        // expiry is normal and only leads to the next pass.
        const int waited = (*pending)->InternalWait(slice);
        if (KIV_FAILED(waited) && waited != KIV_W_TIMEOUT) {
            result = waited;
            break;
        }
    }
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to wait for checks. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // Held until the return, so that closing the checks and judging what has arrived are one step
    // for other threads that take this lock.
    const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    // Closed already: the milter stop marked the mail.
    if (!record->checksOpen)
        return KIV_E_COMPONENT_STOPPING;
    record->checksOpen = false;
    // The record's scanEnded decides, not the event: an event set without a scan result still ends
    // as KIV_E_TCPD_NO_RESULT. The failure is also kept in record->result, because CheckMailFile
    // does not use the return value.
    if (!record->scanEnded) {
        if (KIV_SUCCEEDED(result))
            result = KIV_E_TCPD_NO_RESULT;
        record->result = result;
    } else if (!record->spamEvent.IsEmpty() && !IsSet(record->spamEvent)) {
        // The scan did end, so its result stands and only the spam check is marked as failed.
        record->spamCheckFailed = true;
    }
    return result;
}

// Serves the SMTP proxy and the scan port, and blocks the calling thread for the whole check.
// Every return before SubmitMail leaves nothing in the pool and no ID taken.
int KivTcpDaemon::CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                                KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, InputKind kind)
{
    const Trace trace(typedLogger, "CheckMailFile", __LINE__);
    if (!scanChannelConnected) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Scan component not running (KIV - MAIL).");
        return KIV_E_TCPD_NO_RESULT;
    }
    // Milter mails are refused here; they need a callback and go through CheckMilterMail.
    if (kind != SMTP && kind != KIV_MAIL)
        return KIV_E_INVALID_ARG;
    MailPointer record;
    int result = CreateMailRecord(kind, record);
    if (KIV_FAILED(result))
        return result;
    record->replyHandler = handler;
    if (KIV_FAILED(result = record->inFile.Assign(inFile)) || KIV_FAILED(result = record->outFile.Assign(outFile))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Assign in/out filenames failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "InFile: \"%s\"     OutFile: \"%s\"", inFile.GetValue(), outFile.GetValue());
    if (kind == SMTP) {
        // Only an SMTP handler can supply the envelope, so any other handler type, or none, is
        // refused for this kind.
        auto* smtp = dynamic_cast<TcpdSmtpHandler*>(handler.Get());
        if (smtp == nullptr) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining protocol handle failed.");
            return KIV_E_TCPD_INCOMPLETE;
        }
        smtp->GetEnvelope(record->sender, record->recipients);
        if (record->sender.IsEmpty() || record->recipients.IsEmpty()) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "FROM or RCPT empty!");
            return KIV_E_TCPD_INCOMPLETE;
        }
    }
    unsigned int id = 0;
    result = SubmitMail(record, id);
    if (KIV_FAILED(result))
        return result;
    // The result is not needed here: a missing scan result is in the record, and FinishMail has to
    // run after a time-out too.
    WaitForChecks(record, kind == SMTP ? smtpCheckTimeout : scanPortCheckTimeout);
    result = FinishMail(id);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail post processing failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

int KivTcpDaemon::CheckMilterMail(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                                  uint32_t& changes, IMailContentChangeCB* callback)
{
    const Trace trace(typedLogger, "CheckMilterMail", __LINE__);
    // Cleared first, so that an early return reports no changes.
    changes = 0;
    MailPointer record;
    int result = CreateMailRecord(MILTER, record);
    if (KIV_FAILED(result))
        return result;
    // A plain pointer is enough, as the milter session that implements it waits until this call
    // returns.
    record->contentChangeCallback = callback;
    if (KIV_FAILED(result = record->inFile.Assign(inFile)) || KIV_FAILED(result = record->outFile.Assign(outFile)))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Assign in/out filenames failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    unsigned int id = 0;
    result = SubmitMail(record, id);
    if (KIV_FAILED(result))
        return result;
    // A wait that failed, or ended by the milter stop, leaves the mail
    // unfinished.
    result = WaitForChecks(record, milterCheckTimeout);
    if (KIV_SUCCEEDED(result)) {
        // Once finishing has worked, the caller gets the mail's own result, which tells for
        // instance that it was dropped or infected.
        result = FinishMail(id);
        if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail post processing failed. Error code: 0x%x.",
                    static_cast<unsigned int>(result));
        else
            result = record->result;
    }
    // Reached after a failed wait as well, so the mail leaves the pool either way. The local
    // record pointer keeps the data alive for reading changes afterwards.
    ReleaseMail(id);
    changes = record->changes;
    return result;
}
