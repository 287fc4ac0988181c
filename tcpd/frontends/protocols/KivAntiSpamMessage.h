// The bases of the anti-spam protocol's messages and responses, and its
// limits. Requests are in KivAntiSpamRequest.h, the scan and rule-version
// answers in KivAntiSpamResponse.h.
#pragma once

#include "base/server/KivBasCommMessageTransport.h"
#include "tcpd/frontends/protocols/KivAntiSpamProtocol.h"
#include "tcpd/frontends/protocols/KivTcpdCheckerMessage.h"

// What a peer's lengths may make a loader allocate.
struct KivAntiSpamLimits {
    // Data of a scan-buffer request: what one pipe-protocol message may hold.
    static constexpr unsigned int MAX_DATA_SIZE = detail::KivBasCommFrame::MAX_MESSAGE_SIZE;
};

using KivAntiSpamMessage = KivTcpdCheckerMessage<KivAntiSpamPipeProtocol>;
using KivAntiSpamResponse = KivTcpdCheckerResponse<KivAntiSpamPipeProtocol>;
