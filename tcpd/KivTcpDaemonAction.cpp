// What happens to a checked mail: pass, drop (its input file deleted) or
// bounce (its recipients replaced by the category's bounce address), with
// excluded recipients keeping a dropped or bounced mail.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasFsFileSystem.h"
#include "tcpd/KivTcpdRecipients.h"
#include "tcpd/frontends/IMailContentChangeCB.h"
#include "tcpd/frontends/TcpdKivHandler.h"

// Turns the verdict on a checked mail into an action and carries it out. ChooseAction is the
// entry: it finds the mail record by ID, passes its verdict and the configured settings to
// KivTcpdChooseAction, then goes on to DropMail or BounceMail, or returns for a pass. With
// excludes enabled, both first trim the record's recipient list through KeepExcludedRecipients. A
// completed drop is reported as KIV_I_TCPD_DROPPED. The settings point at the daemon's own bounce
// addresses instead of copying them, so they must not outlive the daemon.
KivTcpdActionSettings KivTcpDaemon::GetActionSettings() const
{
    KivTcpdActionSettings settings;
    settings.virus = {virusAction, &virusBounceAddress};
    settings.phishing = {phishingAction, &phishingBounceAddress};
    settings.spam = {spamAction, &spamBounceAddress};
    settings.spamThreshold = static_cast<unsigned int>(spamThreshold);
    return settings;
}

void KivTcpDaemon::KeepExcludedRecipients(KivBasVector<KivBasStringBase<char>>& recipients)
{
    const Trace trace(typedLogger, "KeepExcludedRecipients", __LINE__);
    // A failure is logged here and not returned, so the callers go on with the list as it then
    // stands.
    const int result = KivTcpdKeepExcludedRecipients(recipients, excludedRecipients);
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

int KivTcpDaemon::ChooseAction(unsigned int id)
{
    const Trace trace(typedLogger, "ChooseAction", __LINE__);
    MailPointer record;
    int result = FindMail(id, record);
    if (KIV_FAILED(result))
        return result;
    // The checks are closed: no checker writes to the record any more.
    MailInfo& mail = *record;
    KivTcpdVerdict verdict;
    // Infection is read from the record's result code, while phishing and the spam score have
    // fields of their own.
    verdict.infected = mail.result == KIV_E_TCPD_INFECTED;
    verdict.phishing = mail.phishing;
    verdict.spamScore = mail.spamScore;
    const KivTcpdCategoryAction chosen = KivTcpdChooseAction(verdict, GetActionSettings());
    int action = chosen.action;
    KivBasStringBase<char> bounce;
    if (chosen.bounceAddress != nullptr) {
        const int copied = bounce.Assign(*chosen.bounceAddress);
        // The copied address matters only for a bounce. For a drop or a pass it appears just in
        // the debug line below, so a failed copy leaves those actions unchanged.
        if (KIV_FAILED(copied) && action == KIV_TCPD_ACTION_BOUNCE) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                    "Assigning bounce address failed with result: 0x%x. Mail will be passed.",
                    static_cast<unsigned int>(copied));
            // Without an address there is nowhere to bounce to. The mail passes, but the copy
            // error is still returned.
            action = KIV_TCPD_ACTION_PASS;
            result = copied;
        }
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "chosen action: %d; command: %d, bounce: %s", action,
            static_cast<int>(mail.inputKind), bounce.GetValue());
    if (action == KIV_TCPD_ACTION_DROP)
        return DropMail(mail, result);
    if (action == KIV_TCPD_ACTION_BOUNCE)
        return BounceMail(mail, bounce);
    // A pass returns what FindMail gave, or the copy error from above.
    return result;
}

int KivTcpDaemon::DropMail(MailInfo& mail, int result)
{
    // Counted as dropped even when excluded recipients keep it.
    statistic.IncrementDropped();
    if (excludesEnabled) {
        KeepExcludedRecipients(mail.recipients);
        // Somebody still has to get the mail, so the input file stays and the caller's result goes
        // back unchanged instead of KIV_I_TCPD_DROPPED.
        if (!mail.recipients.IsEmpty())
            return result;
    }
    switch (mail.inputKind) {
    case KIV_MAIL:
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail will be dropped (KIV_MAIL).");
        // Only this kind also carries the drop in the record's result; for the others the return
        // value alone reports it.
        mail.result = KIV_I_TCPD_DROPPED;
        break;
    case SMTP:
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail will be dropped (SMTP).");
        break;
    case MILTER:
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail will be dropped (MILTER).");
        break;
    default:
        break;
    }
    // A scan-port client named the input: it goes only while it is still the
    // file the port checked.
    auto* kiv = mail.inputKind == KIV_MAIL ? dynamic_cast<TcpdKivHandler*>(mail.replyHandler.Get()) : nullptr;
    const int deleted =
        kiv != nullptr ? kiv->DeleteDroppedInput() : KivBasFsFileSystem::Delete(mail.inFile.GetValue());
    // A failed delete is only logged: the mail still counts as dropped.
    if (KIV_FAILED(deleted))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, deleted);
    return KIV_I_TCPD_DROPPED;
}

int KivTcpDaemon::BounceMail(MailInfo& mail, const KivBasStringBase<char>& bounce)
{
    // The list is cut down before the bounce address is added, so the filter cannot remove that
    // address again.
    if (excludesEnabled)
        KeepExcludedRecipients(mail.recipients);
    else
        mail.recipients.Clear();
    int result = KIV_OK;
    if (mail.inputKind == SMTP) {
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail will be bounced (SMTP).");
        KivBasStringBase<char> line;
        // The helper also fills line, which the error message below prints.
        result = KivTcpdAddBounceRecipient(mail.recipients, bounce, line);
        if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "changing RCPT to %s failed. Error code: 0x%x", line.GetValue(),
                    static_cast<unsigned int>(result));
    } else if (mail.inputKind == MILTER) {
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail will be bounced (MILTER).");
        // The new recipient goes through the callback here, not through the record's list as for
        // SMTP.
        if (mail.contentChangeCallback == nullptr)
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Milter callback is NULL).");
        else if (const int changed = mail.contentChangeCallback->ChangeRecipients(bounce.GetValue());
                 KIV_FAILED(changed))
            LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, changed);
    }
    return result;
}
