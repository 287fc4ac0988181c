// The mail pool: the records of the mails in flight by mail ID, the look-up
// the result handlers use, and the removals that end a record's stay.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasFsFileSystem.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/KivTcpDaemonMailSender.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

namespace {
using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

KivTcpDaemon::MailInfo::~MailInfo()
{
    // An SMTP mail's spool file and edited copy live as long as its record:
    // no refused, failed or abandoned mail is left on disk. A file already
    // gone (relayed, dropped) is not an error here.
    if (inputKind != SMTP)
        return;
    if (!inFile.IsEmpty())
        static_cast<void>(KivBasFsFileSystem::Delete(inFile.GetValue()));
    if (!outFile.IsEmpty())
        static_cast<void>(KivBasFsFileSystem::Delete(outFile.GetValue()));
}

int KivTcpDaemon::GetMailInfo(unsigned int id, MailPointer& record)
{
    const Trace trace(typedLogger, "GetMailInfo", __LINE__);
    PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    MailPointer* found = mailPool.FindValue(id);
    if (found == nullptr) {
        guard.Unlock();
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "ID %d not found in mailPool!", id);
        return KIV_E_TCPD_FAILURE;
    }
    record = *found;
    return KIV_OK;
}

void KivTcpDaemon::ReleaseMail(unsigned int id)
{
    MailPointer last;
    {
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        if (MailPointer* found = mailPool.FindValue(id))
            last = *found;
        mailPool.Remove(id);
        mailIdAllocator.Release(id);
    }
    // last goes here, outside the mutex: the record's files and handler may
    // go with it.
}

bool KivTcpDaemon::WithdrawFromRelay(MailInfo& mail)
{
    int state = RELAY_PENDING;
    if (mail.relayState.compare_exchange_strong(state, RELAY_WITHDRAWN) || state == RELAY_WITHDRAWN)
        return true;
    // Nobody waits for another attempt: the reply to this one decides.
    if (state == RELAY_DATA_ENDED)
        mail.relayState.compare_exchange_strong(state, RELAY_LAST_ATTEMPT);
    return false;
}

void KivTcpDaemon::FinishRelayedMail(unsigned int id, int relayResult)
{
    MailPointer record;
    {
        PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        MailPointer* found = mailPool.FindValue(id);
        if (found == nullptr || found->IsEmpty()) {
            guard.Unlock();
            // Its session ended while the next server had the whole mail.
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                    found == nullptr ? "ID %d not found in mailPool!" : "SpamChecked mail ID %d not found in map!", id);
            return;
        }
        record = *found;
    }
    // Out of the pool before its session hears of it; its files go with
    // its last reference.
    ReleaseMail(id);
    // Withdrawn by the stop: no answer; the session ends with the server,
    // and the client sends the mail again.
    if (relayResult == KIV_E_TCPD_RELAY_STOPPING)
        return;
    const int result = relayResult == KIV_OK ? record->result : relayResult;
    if (auto* smtp = dynamic_cast<TcpdSmtpHandler*>(record->replyHandler.Get()))
        smtp->SignalMailFinished(result);
}

void KivTcpDaemon::RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    static_cast<void>(RemoveMailsOf(handler, false));
}

bool KivTcpDaemon::WithdrawHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    return RemoveMailsOf(handler, true);
}

bool KivTcpDaemon::RemoveMailsOf(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, bool keepDataEnded)
{
    const Trace trace(typedLogger, "RemoveHandlerMails", __LINE__);
    // The removed records are dropped after the mutex is given up.
    KivBasVector<MailPointer> removed;
    bool kept = false;
    const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    auto entry = mailPool.Begin();
    while (!(entry == mailPool.End())) {
        if (entry->Value.IsEmpty() || entry->Value->replyHandler.Get() != handler.Get()) {
            ++entry;
            continue;
        }
        // A mail the session no longer waits for is never relayed after this,
        // unless the next server has it already (the one race left open).
        if (entry->Value->inputKind == SMTP && !WithdrawFromRelay(*entry->Value) && keepDataEnded) {
            kept = true;
            ++entry;
            continue;
        }
        // A record that cannot be kept aside is still removed: the handler
        // it names is going away.
        if (KIV_FAILED(removed.PushBack(entry->Value)))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Removing mail ID %d of a closed session.", entry->Key);
        // Nobody else gives a scan's ID back: its requester does not wait.
        if (entry->Value->inputKind == KIV_SCAN)
            mailIdAllocator.Release(entry->Key);
        auto next = entry;
        mailPool.Remove(entry, next);
        entry = next;
    }
    return kept;
}

void KivTcpDaemon::FailMilterMails()
{
    const Trace trace(typedLogger, "FailMilterMails", __LINE__);
    KivBasVector<MailPointer> waiting;
    {
        const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        for (auto entry = mailPool.Begin(); !(entry == mailPool.End()); ++entry) {
            MailInfo* record = entry->Value.Get();
            if (record == nullptr || record->inputKind != MILTER || !record->checksOpen)
                continue;
            record->result = KIV_E_COMPONENT_STOPPING;
            // Nothing a later reply brings changes that verdict.
            record->checksOpen = false;
            if (KIV_FAILED(waiting.PushBack(entry->Value)))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Waking milter mail ID %d failed.", entry->Key);
        }
    }
    // Their submitters wake, find the mark and return it unfinished.
    for (MailPointer* record = waiting.Begin(); record != waiting.End(); ++record) {
        for (EventPointer* event : {&(*record)->scanEvent, &(*record)->spamEvent}) {
            if (event->IsEmpty())
                continue;
            const int result = (*event)->Set();
            if (KIV_FAILED(result))
                LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        }
    }
}
