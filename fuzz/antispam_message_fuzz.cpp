// Anti-spam messages from an untrusted peer: the bytes are one message as it
// arrives after the handshake (no descriptor comes with it); every message
// class loads it, and what loads is stored again.
#include "base/server/KivBasCommMessageStorage.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"
#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void LoadAndStore(KivAntiSpamMessage& message, const uint8_t* data, size_t size)
{
    detail::KivBasCommMessageStorage received;
    if (size != 0) {
        if (received.PrepareReceivedData(static_cast<unsigned int>(size)) < 0)
            return;
        std::memcpy(const_cast<unsigned char*>(received.GetDataBuffer()), data, size);
    }
    if (message.LoadMessage(received, KIV_ANTISPAM_CLIENT_PROTOCOL_VERSION) < 0)
        return;
    detail::KivBasCommMessageStorage sent;
    sent.SetDescriptorTransportAllowed(true);
    message.StoreMessage(sent, KIV_ANTISPAM_CLIENT_PROTOCOL_VERSION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KivAntiSpamScanBufferRequest buffer;
    KivAntiSpamScanStreamRequest stream;
    KivAntiSpamGetRuleVersionRequest version;
    KivAntiSpamScanResponse scan;
    KivAntiSpamGetRuleVersionResponse rules;
    for (KivAntiSpamMessage* message :
         {static_cast<KivAntiSpamMessage*>(&buffer), static_cast<KivAntiSpamMessage*>(&stream),
          static_cast<KivAntiSpamMessage*>(&version), static_cast<KivAntiSpamMessage*>(&scan),
          static_cast<KivAntiSpamMessage*>(&rules)})
        LoadAndStore(*message, data, size);
    return 0;
}
