// The scan-daemon stand-in's end of one "SCAND" connection and the channel
// that accepts them: Hellos above the highest version are refused, so that the
// client steps down; each scan-file (101) and scan-paths (102) request is
// answered with the partial reports (105) its control file sets, then its
// final scan response (107), after a delay or never, as set. Every Hello and
// the bytes of every message in both directions go to the record.
#pragma once

#include <deque>
#include <memory>

#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "platform/KivScandStandInRecord.h"
#include "platform/KivScandStandInScanner.h"
#include "platform/KivStandInHandshake.h"
#include "tcpd/frontends/protocols/KivScandResponse.h"

// What every connection of one stand-in shares.
struct KivScandStandInContext {
    const KivScandStandInSettings& settings;
    const KivScandStandInScanner& scanner;
    KivScandStandInRecord& record;
};

class KivScandStandInConnection : public KivScandPipeProtocol::CallbackConnectionHandlerBase {
public:
    // The values reported with every infection, told apart so that a reader
    // that swaps two of them shows it.
    static constexpr unsigned int OBJECT_VALUES[4] = {1, 2, 3, 4};

    explicit KivScandStandInConnection(const KivScandStandInContext& context);

    int OnProtocolMessage(Loader& loader) override;
    // Sends the next queued response, if any.
    int OnProtocolMessageSend() override;

private:
    using Response = std::unique_ptr<KivScandMessage>;

    // Loads the request's parameters and records the message's bytes.
    int LoadRequest(Loader& loader, unsigned short keyword, KivScandMessage& request);
    // The partial reports of each path, then the final response to request id
    // for the scanned paths: the first infected path, else the last path's
    // result code (0 when all are clean).
    int Answer(unsigned int id, const char* const* paths, unsigned int count);
    int QueuePartials(unsigned int id, const std::string& path);
    // A partial report for path: an infection named detection, or a clean one.
    int QueuePartial(unsigned int id, const std::string& path, const std::string& detection);
    int Queue(Response response);
    int SendNext();

    KivStandInHandshake<KivScandPipeProtocol> m_handshake;
    const KivScandStandInContext& m_context;
    std::deque<Response> m_responses;
};

class KivScandStandInChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    explicit KivScandStandInChannel(const KivScandStandInContext& context) : m_context(context) {}
    ~KivScandStandInChannel() override { Stop(); }

    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) override;

private:
    const KivScandStandInContext& m_context;
};
