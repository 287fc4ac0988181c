// The SMTP session's envelope copy and its mail-finished signal.
#include "tcpd/frontends/TcpdSmtpHandler.h"

int TcpdSmtpHandler::Initialize() { return m_wakeUp.Create(KivBasSyncEvent::AutoReset, false); }

void TcpdSmtpHandler::GetEnvelope(KivBasStringBase<char>& sender, KivBasVector<KivBasStringBase<char>>& recipients)
{
    if (KIV_FAILED(sender.Assign(m_sender)))
        sender.Clear();
    for (const KivBasStringBase<char>* line = m_recipients.Begin(); line != m_recipients.End(); ++line) {
        if (KIV_FAILED(recipients.PushBack(*line)))
            return;
    }
}

void TcpdSmtpHandler::SignalMailFinished(int result)
{
    m_mailResult = result;
    // The session finds the result when it next looks; a lost wake-up only
    // delays its answer.
    static_cast<void>(m_wakeUp.Set());
}
