// kivtcpd's client of the anti-spam daemon, its connection half: it offers
// "KIVASPAM" version 1 and keeps the core's spam-channel flag in step with the
// connection. Until its messages exist it refuses every message it is sent.
#pragma once

#include "tcpd/frontends/KivAntiSpamProtocol.h"
#include "tcpd/frontends/TcpdCheckerHandler.h"

inline const char* const KIV_LOG_SOURCE_SPAM_HANDLER = "KIV8.TCPD.SPAM_HANDLER";

class TcpdSpamHandler : public TcpdCheckerHandler<KivAntiSpamPipeProtocol> {
public:
    explicit TcpdSpamHandler(ITcpdCheckerReceiver* receiver)
        : TcpdCheckerHandler(receiver, KIV_LOG_SOURCE_SPAM_HANDLER)
    {
    }

    // Once at start-up, before the work channel opens.
    int Initialize(KivBasLoggerBase* typedLogger)
    {
        return InitializeHandler(typedLogger, KIV_ANTISPAM_CLIENT_PROTOCOL_VERSION);
    }

protected:
    // Every message ends the connection with KIV_E_UNKNOWN_KEYWORD, logged.
    int HandleMessage(Loader& loader) override;
    void ReportConnected() override { m_receiver->OnSpamHandlerConnected(); }
    void SetChannelConnected(bool connected) override { m_receiver->SetSpamChannelConnected(connected); }
    // The mail waiting for this request goes on without a spam score.
    void OnRequestFailed(unsigned int id, unsigned int) override
    {
        SetChannelConnected(false);
        m_receiver->OnSpamRequestFailed(id);
    }
};
