// The anti-spam stand-in's end of one "KIVASPAM" connection and the channel
// that accepts them: each scan-stream request (102) is read through the
// descriptor that comes with it and answered with a scan response (103) as the
// control file says for that mail, after a delay or never; each rule-version
// request (108) is answered at once (109). What arrives goes to the record.
#pragma once

#include "platform/KivScandStandInRecord.h"
#include "platform/KivSpamStandInSettings.h"
#include "platform/KivStandInDaemon.h"
#include "tcpd/frontends/protocols/KivAntiSpamMessage.h"

// What every connection of one stand-in shares.
struct KivSpamStandInContext {
    const KivSpamStandInSettings& settings;
    KivScandStandInRecord& record;
};

class KivSpamStandInConnection : public KivStandInConnection<KivAntiSpamPipeProtocol> {
public:
    using Context = KivSpamStandInContext;

    explicit KivSpamStandInConnection(const KivSpamStandInContext& context);

    int OnProtocolMessage(Loader& loader) override;

private:
    // Loads the request's parameters; a failure is recorded.
    int Load(Loader& loader, unsigned short keyword, KivAntiSpamMessage& request);

    const KivSpamStandInContext& m_context;
};

using KivSpamStandInChannel = KivStandInChannel<KivSpamStandInConnection>;
