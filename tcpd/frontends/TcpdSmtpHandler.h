// The SMTP proxy session's core-facing half: the envelope the core copies
// into a mail's record and the result the core hands back when the mail is
// finished. The session itself (its dialogue and poll loop) builds on it.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasVector.h"
#include "base/server/KivBasSrvConnectionInterfaces.h"

#include <atomic>

class TcpdSmtpHandler : public KivBasSrvProtocolHandler {
public:
    // Once, before the first mail: the wake-up event.
    int Initialize();
    // Copies the stored "MAIL FROM:" line and the accepted "RCPT TO:" lines;
    // a copy that fails leaves that part shorter.
    void GetEnvelope(KivBasStringBase<char>& sender, KivBasVector<KivBasStringBase<char>>& recipients);
    // Stores the mail's result and wakes the session.
    void SignalMailFinished(int result);

protected:
    KivBasStringBase<char> m_sender;
    KivBasVector<KivBasStringBase<char>> m_recipients;
    std::atomic<int> m_mailResult{0};
    KivBasSyncEvent m_wakeUp;
};
