// The mail pool: the records of the mails in flight by mail ID, the look-up
// the result handlers use, and the removals that end a record's stay.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasFsFileSystem.h"
#include "base/server/KivBasSrvLockGuard.h"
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

void KivTcpDaemon::FinishRelayedMail(unsigned int id, int relayResult)
{
    const Trace trace(typedLogger, "FinishRelayedMail", __LINE__);
    MailPointer record;
    {
        PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
        MailPointer* found = mailPool.FindValue(id);
        if (found == nullptr || found->IsEmpty()) {
            guard.Unlock();
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                    found == nullptr ? "ID %d not found in mailPool!" : "SpamChecked mail ID %d not found in map!", id);
            return;
        }
        record = *found;
    }
    const int result = relayResult == KIV_OK ? record->result : relayResult;
    if (auto* smtp = dynamic_cast<TcpdSmtpHandler*>(record->replyHandler.Get()))
        smtp->SignalMailFinished(result);
    int deleted = KivBasFsFileSystem::Delete(record->inFile.GetValue());
    if (KIV_SUCCEEDED(deleted))
        deleted = KivBasFsFileSystem::Delete(record->outFile.GetValue());
    if (KIV_FAILED(deleted))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, deleted);
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Removing ID %d from mailPool and releasing ID)", id);
    ReleaseMail(id);
}

void KivTcpDaemon::RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    const Trace trace(typedLogger, "RemoveHandlerMails", __LINE__);
    // The removed records are dropped after the mutex is given up.
    KivBasVector<MailPointer> removed;
    const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    auto entry = mailPool.Begin();
    while (!(entry == mailPool.End())) {
        if (entry->Value.IsEmpty() || entry->Value->replyHandler.Get() != handler.Get()) {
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
