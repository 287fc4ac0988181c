// The end of a mail's road: it is counted, its action chosen and applied, it
// is edited, and the front end that submitted it gets its answer. A mail
// whose virus check failed or was lost is handed on as a temporary failure.
#include "tcpd/KivTcpDaemon.h"

#include "tcpd/KivTcpDaemonMailSender.h"
#include "tcpd/frontends/TcpdKivHandler.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

namespace {
// The virus check did not deliver a verdict: the code is all there is.
bool IsUnchecked(int result) { return KIV_FAILED(result) && result != KIV_E_TCPD_INFECTED; }
}  // namespace

int KivTcpDaemon::FindMail(unsigned int id, MailPointer& record)
{
    const int result = GetMailInfo(id, record);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Obtaining mailInfo failed. Error code: 0x%x",
                static_cast<unsigned int>(result));
    return result;
}

int KivTcpDaemon::FinishMail(unsigned int id)
{
    const Trace trace(typedLogger, "FinishMail", __LINE__);
    MailPointer record;
    int result = FindMail(id, record);
    if (KIV_FAILED(result))
        return result;
    // Written by the checkers until the submitter closed the record; read
    // only on this thread from here on.
    const bool unchecked = IsUnchecked(record->result);
    int action = record->result;
    if (unchecked) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail ID %d was not checked. Error code: 0x%x.", id,
                static_cast<unsigned int>(record->result));
        result = record->result;
    } else {
        statistic.IncrementChecked();
        action = ChooseAction(id);
        if (KIV_SUCCEEDED(action) && action != KIV_I_TCPD_DROPPED) {
            LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Parsing mail.");
            result = ModifyMail(id);
            if (KIV_FAILED(result))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail parsing failed!");
        }
    }
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending final responses.");
    switch (record->inputKind) {
    case KIV_MAIL:
        // A mail whose edited copy could not be written is not reported done.
        if (auto* kiv = dynamic_cast<TcpdKivHandler*>(record->replyHandler.Get()))
            kiv->SignalMailFinished(KIV_FAILED(result) ? result : record->result);
        break;
    case SMTP: {
        auto* smtp = dynamic_cast<TcpdSmtpHandler*>(record->replyHandler.Get());
        int answer = action == KIV_I_TCPD_DROPPED ? KIV_I_TCPD_DROPPED : result;
        if (!unchecked && KIV_SUCCEEDED(result) && action != KIV_I_TCPD_DROPPED) {
            // This thread is the session's: a client that left during the
            // check is seen only now. Relayed, its mail would arrive once
            // more when the client sends it again.
            if (smtp != nullptr && smtp->ClientHasLeft()) {
                LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Mail ID %d was withdrawn: its client closed the connection.",
                        id);
                answer = KIV_E_CONNECTION_CLOSED;
            } else {
                LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending mail (SMTP).");
                result = mailSender ? mailSender->QueueMail(id, record) : KIV_I_INITIALIZED_OFFLINE;
                if (KIV_SUCCEEDED(result) && result != KIV_I_INITIALIZED_OFFLINE)
                    return result;
                if (result == KIV_E_TCPD_RELAY_STOPPING) {
                    // Checked while the daemon stops: no answer; the session
                    // ends with the server, and the client sends it again.
                    ReleaseMail(id);
                    return KIV_OK;
                }
                answer = result;
            }
        }
        if (smtp != nullptr)
            smtp->SignalMailFinished(answer);
        break;
    }
    case MILTER:
        // Its submitter reads the outcome and removes the record.
        if (!unchecked)
            record->result = action;
        // The MTA's body is replaced from the output file only when it is whole.
        if (KIV_FAILED(result))
            record->changes &= ~CHANGED_BODY;
        return result;
    default:
        return result;
    }
    ReleaseMail(id);
    return result;
}
