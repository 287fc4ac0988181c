// What every message of the two checker protocols ("SCAND" and "KIVASPAM")
// begins with: the request id chosen by the requester and, in a response, the
// result code that follows it. One template serves both protocols.
#pragma once

#include "base/KivBasCommStream.h"
#include "base/KivBasResult.h"

template <class PP>
class KivTcpdCheckerMessage : public PP::Message {
public:
    explicit KivTcpdCheckerMessage(unsigned short keyword) : PP::Message(keyword) {}

    // A response carries the id of its request.
    void SetRequestId(unsigned int id) { m_requestId = id; }
    unsigned int GetRequestId() const { return m_requestId; }

    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        return this->StoreDWordValue(stream, m_requestId);
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        return this->LoadDWordValue(stream, m_requestId);
    }

private:
    unsigned int m_requestId = 0;
};

// The request id, then the result code; a new response has result 0.
template <class PP>
class KivTcpdCheckerResponse : public KivTcpdCheckerMessage<PP> {
public:
    explicit KivTcpdCheckerResponse(unsigned short keyword) : KivTcpdCheckerMessage<PP>(keyword) {}

    void SetResult(int result) { m_result = result; }
    int GetResult() const { return m_result; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override
    {
        const int result = KivTcpdCheckerMessage<PP>::StoreParameters(stream, version);
        return KIV_FAILED(result) ? result : this->StoreErrorCodeValue(stream, m_result);
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override
    {
        const int result = KivTcpdCheckerMessage<PP>::LoadParameters(stream, version);
        return KIV_FAILED(result) ? result : this->LoadErrorCodeValue(stream, m_result);
    }

private:
    int m_result = 0;
};
