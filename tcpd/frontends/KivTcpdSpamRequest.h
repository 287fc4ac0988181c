// kivtcpd's scan-stream request for one mail: it opens the mail's input file
// read-only and owns it, so the descriptor stays open until the request (and
// with it every queued copy of the message) is gone.
#pragma once

#include "base/KivBasFile.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"

class KivTcpdSpamRequest : public KivAntiSpamScanStreamRequest {
public:
    KivTcpdSpamRequest() = default;
    KivTcpdSpamRequest(const KivTcpdSpamRequest&) = delete;
    KivTcpdSpamRequest& operator=(const KivTcpdSpamRequest&) = delete;

    // The mail's id becomes the request id; path must name an existing file.
    // A failure to open is returned and leaves the request without a stream.
    int OpenMail(unsigned int mailId, const char* path);

private:
    KivBasFile m_mailFile;
};
