// The protocol of the request/response tests: "KIVRRTEST", no encryption,
// unframed below version 4 like the scan-daemon protocol. A request carries an
// id and a text, a reply the id and whether it is the request's last.
#pragma once

#include <string>

#include "base/server/KivBasPipeProtocol.h"

namespace kivtest {

// Defines the two messages that the request tests put on the pipe, each working in one direction.
// A request can be stored but not loaded, a reply loaded but not stored, and the opposite call
// returns KIV_E_NOT_SUPPORTED. Both start with the id, followed by the text or the last flag, so
// the peer must keep that order.
enum class RequestKeyword : unsigned short { Request = 100, Reply = 101 };

inline const char* const kRequestProtocolId = "KIVRRTEST";

using RequestProtocol = KivBasPipeProtocol<kRequestProtocolId, KIV_PIPE_PROTOCOL_TYPE_DEFAULT,
                                           KIV_PIPE_PROT_ENCRYPTION_NONE, RequestKeyword, 1>;

class RequestMessage : public RequestProtocol::Message {
public:
    RequestMessage(unsigned int requestId = 0, const std::string& text = std::string())
        : RequestProtocol::Message(static_cast<unsigned short>(RequestKeyword::Request)), id(requestId), payload(text)
    {
    }
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        const int result = KivBasPersistent::StoreDWordValue(stream, id);
        // A failed id store returns its error before the text is touched. The length comes from
        // size(), so an empty text passes 0 and zero bytes inside a text do not cut it short.
        return KIV_FAILED(result) ? result
                                  : KivBasPersistent::StoreBufferValue(
                                        stream, reinterpret_cast<const unsigned char*>(payload.data()),
                                        static_cast<unsigned int>(payload.size()));
    }
    int LoadParameters(KivBasCommStream&, unsigned short) override { return KIV_E_NOT_SUPPORTED; }

    unsigned int id;
    std::string payload;
};

class ReplyMessage : public RequestProtocol::Message {
public:
    ReplyMessage() : RequestProtocol::Message(static_cast<unsigned short>(RequestKeyword::Reply)) {}
    int StoreParameters(KivBasCommStream&, unsigned short) const override { return KIV_E_NOT_SUPPORTED; }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        // If the id fails to load, last is not read and stays false in a fresh reply.
        const int result = KivBasPersistent::LoadDWordValue(stream, id);
        return KIV_FAILED(result) ? result : KivBasPersistent::LoadBoolValue(stream, last);
    }

    unsigned int id = 0;
    bool last = false;
};

}  // namespace kivtest
