// The scan-daemon stand-in's end of one "SCAND" connection and the channel
// that accepts them: Hellos above the highest version are refused, so that the
// client steps down; each scan-file (101) and scan-paths (102) request is
// answered with the partial reports (105) its control file sets, then its
// final scan response (107), after a delay or never, as set. Every Hello and
// the bytes of every message in both directions go to the record.
#pragma once

#include <string>

#include "platform/KivScandStandInRecord.h"
#include "platform/KivScandStandInScanner.h"
#include "platform/KivStandInDaemon.h"
#include "tcpd/frontends/protocols/KivScandResponse.h"

// What every connection of one stand-in shares.
struct KivScandStandInContext {
    const KivScandStandInSettings& settings;
    const KivScandStandInScanner& scanner;
    KivScandStandInRecord& record;
};

class KivScandStandInConnection : public KivStandInConnection<KivScandPipeProtocol> {
public:
    using Context = KivScandStandInContext;

    // The values reported with every infection, told apart so that a reader
    // that swaps two of them shows it.
    static constexpr unsigned int OBJECT_VALUES[4] = {1, 2, 3, 4};

    explicit KivScandStandInConnection(const KivScandStandInContext& context);

    int OnProtocolMessage(Loader& loader) override;

private:
    // Loads the request's parameters and records the message's bytes.
    int LoadRequest(Loader& loader, unsigned short keyword, KivScandMessage& request);
    // The partial reports of each path, then the final response to request id
    // for the scanned paths: the first infected path, else the last path's
    // result code (0 when all are clean).
    int Answer(unsigned int id, const char* const* paths, unsigned int count);
    int QueuePartials(unsigned int id, const std::string& path);
    // A partial report for path: an infection named detection, or a clean one.
    int QueuePartial(unsigned int id, const std::string& path, const std::string& detection);
    // Records the bytes of each response as it goes out.
    void OnSending(const KivScandPipeProtocol::Message& response) override;

    const KivScandStandInContext& m_context;
};

using KivScandStandInChannel = KivStandInChannel<KivScandStandInConnection>;
