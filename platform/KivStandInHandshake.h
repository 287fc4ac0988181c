// The server handshake of a stand-in's pipe protocol, which also records each
// Hello's offered version and the version agreed, so that tests see how a
// client stepped down.
#pragma once

#include <string>

#include "platform/KivScandStandInRecord.h"

template <class Protocol>
class KivStandInHandshake : public Protocol::ServerHandshakeHandler {
public:
    using Loader = typename Protocol::KivBasCommMessageLoader;
    using Serializer = typename Protocol::KivBasCommMessageSerializer;

    explicit KivStandInHandshake(KivScandStandInRecord& record) : m_record(record) {}

    int ProcessIncomingMessage(Loader& loader, bool& reply, Serializer& serializer) override
    {
        const int result = Protocol::ServerHandshakeHandler::ProcessIncomingMessage(loader, reply, serializer);
        // A reply answers a whole Hello, which the read storage still holds.
        const detail::KivBasCommMessageStorage& storage = loader.GetStorage();
        if (KIV_SUCCEEDED(result) && reply && storage.GetDataSize() >= HELLO_TAIL_SIZE) {
            const unsigned char* tail = storage.GetDataBuffer() + storage.GetDataSize() - HELLO_TAIL_SIZE;
            m_record.Add("HELLO " + std::to_string(tail[0] | (tail[1] << 8)));
            if (this->IsProtocolVersionEstablished())
                m_record.Add("AGREED " + std::to_string(this->GetProtocolVersion()));
        }
        return result;
    }

private:
    // A Hello ends with its version and its flags, two bytes each.
    static constexpr unsigned int HELLO_TAIL_SIZE = 4;

    KivScandStandInRecord& m_record;
};
