// kivtcpd's client of the scan daemon: it offers "SCAND" version 3, turns
// every scan reply into a call on the daemon core (an infected object, a
// final result) and keeps the core's scan-channel flag in step.
#pragma once

#include "tcpd/frontends/protocols/KivScandMessage.h"
#include "tcpd/frontends/TcpdCheckerHandler.h"

inline const char* const KIV_LOG_SOURCE_SCAN_HANDLER = "KIV8.TCPD.SCAN_HANDLER";

// Replies run on the scan channel's loop with the handler's mutex held; a
// final reply (107) ends its request, so a later loss fails only requests
// still unanswered. Versions 1 to 3 travel unframed: a message that has not
// fully arrived is offered again with more bytes, and only a whole one acts.
class TcpdScanHandler : public TcpdCheckerHandler<KivScandPipeProtocol> {
public:
    explicit TcpdScanHandler(ITcpdCheckerReceiver* receiver)
        : TcpdCheckerHandler(receiver, KIV_LOG_SOURCE_SCAN_HANDLER)
    {
    }

    // Once at start-up, before the scan channel opens.
    int Initialize(KivBasLoggerBase* typedLogger) { return InitializeHandler(typedLogger, KIV_SCAND_PROTOCOL_VERSION); }

protected:
    // A 105 with an infected object and every 107 reach the core; a 105
    // without one and a 106 are logged; other keywords above the
    // handshake's are skipped (a positive result, the connection stays);
    // handshake keywords end the connection.
    int HandleMessage(Loader& loader) override;
    void ReportConnected() override { m_receiver->OnScanHandlerConnected(); }
    void SetChannelConnected(bool connected) override { m_receiver->SetScanChannelConnected(connected); }

private:
    int HandleScanResponse(Loader& loader, unsigned short keyword);
    int HandleScanError(Loader& loader);
};
