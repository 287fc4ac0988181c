// kivtcpd's client of the anti-spam daemon: it offers "KIVASPAM" version 1,
// turns every score and rule-version answer into a call on the daemon core
// and keeps the core's spam-channel flag in step with the connection.
#pragma once

#include "tcpd/frontends/protocols/KivAntiSpamProtocol.h"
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
    // 103 and 109 reach the core and end their requests, so a later loss
    // fails only requests still unanswered; every other keyword ends the
    // connection with KIV_E_UNKNOWN_KEYWORD, logged.
    int HandleMessage(Loader& loader) override;
    void ReportConnected() override { m_receiver->OnSpamHandlerConnected(); }
    void SetChannelConnected(bool connected) override { m_receiver->SetSpamChannelConnected(connected); }
    // The mail waiting for this request goes on without a spam score.
    void OnRequestFailed(unsigned int id, unsigned int) override
    {
        SetChannelConnected(false);
        m_receiver->OnSpamRequestFailed(id);
    }

private:
    int HandleScanResponse(Loader& loader);
    int HandleRuleVersionResponse(Loader& loader);
};
