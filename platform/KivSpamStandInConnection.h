// The anti-spam stand-in's end of one "KIVASPAM" connection and the channel
// that accepts them: each scan-stream request (102) is read through the
// descriptor that comes with it and answered with a scan response (103) as the
// control file says for that mail, after a delay or never; each rule-version
// request (108) is answered at once (109). What arrives goes to the record.
#pragma once

#include <deque>
#include <memory>

#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "platform/KivScandStandInRecord.h"
#include "platform/KivSpamStandInSettings.h"
#include "platform/KivStandInHandshake.h"
#include "tcpd/frontends/protocols/KivAntiSpamMessage.h"

// What every connection of one stand-in shares.
struct KivSpamStandInContext {
    const KivSpamStandInSettings& settings;
    KivScandStandInRecord& record;
};

class KivSpamStandInConnection : public KivAntiSpamPipeProtocol::CallbackConnectionHandlerBase {
public:
    explicit KivSpamStandInConnection(const KivSpamStandInContext& context);

    int OnProtocolMessage(Loader& loader) override;
    // Sends the next queued response, if any.
    int OnProtocolMessageSend() override;

private:
    using Queued = std::unique_ptr<KivAntiSpamPipeProtocol::Message>;

    // Loads the request's parameters; a failure is recorded.
    int Load(Loader& loader, unsigned short keyword, KivAntiSpamMessage& request);
    int Queue(Queued response);
    int SendNext();

    KivStandInHandshake<KivAntiSpamPipeProtocol> m_handshake;
    const KivSpamStandInContext& m_context;
    std::deque<Queued> m_responses;
};

class KivSpamStandInChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    explicit KivSpamStandInChannel(const KivSpamStandInContext& context) : m_context(context) {}
    ~KivSpamStandInChannel() override { Stop(); }

    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) override;

private:
    const KivSpamStandInContext& m_context;
};
