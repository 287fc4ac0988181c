// The base of every anti-spam protocol message (the request id each carries
// first) and of its responses (the result code that follows). Requests are in
// KivAntiSpamRequest.h, the scan and rule-version answers in KivAntiSpamResponse.h.
#pragma once

#include "base/server/KivBasCommMessageTransport.h"
#include "tcpd/frontends/KivAntiSpamProtocol.h"

// What a peer's lengths may make a loader allocate.
struct KivAntiSpamLimits {
    // Data of a scan-buffer request: what one pipe-protocol message may hold.
    static constexpr unsigned int MAX_DATA_SIZE = detail::KivBasCommFrame::MAX_MESSAGE_SIZE;
};

class KivAntiSpamMessage : public KivAntiSpamPipeProtocol::Message {
public:
    explicit KivAntiSpamMessage(unsigned short keyword) : KivAntiSpamPipeProtocol::Message(keyword) {}

    // Chosen by the requester; a response carries the id of its request.
    void SetRequestId(unsigned int id) { m_requestId = id; }
    unsigned int GetRequestId() const { return m_requestId; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    unsigned int m_requestId = 0;
};

// The request id, then the result code; a new response has result 0.
class KivAntiSpamResponse : public KivAntiSpamMessage {
public:
    explicit KivAntiSpamResponse(unsigned short keyword) : KivAntiSpamMessage(keyword) {}

    void SetResult(int result) { m_result = result; }
    int GetResult() const { return m_result; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    int m_result = 0;
};
