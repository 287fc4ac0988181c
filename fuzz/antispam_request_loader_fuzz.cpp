// The anti-spam daemon's request loader on bytes from an untrusted client:
// one message as it arrives after the handshake, at every version the daemon
// accepts; no descriptor comes with it.
#include "aspam/daemon/KivAntiSpamRequestHandler.h"
#include "base/server/KivBasCommMessageStorage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (unsigned short version = 1; version <= KivAntiSpamRequestHandler::PROTOCOL_VERSION; ++version) {
        detail::KivBasCommMessageStorage received;
        if (size != 0) {
            if (received.PrepareReceivedData(static_cast<unsigned int>(size)) < 0)
                return 0;
            std::memcpy(const_cast<unsigned char*>(received.GetDataBuffer()), data, size);
        }
        received.SetDescriptorTransportAllowed(true);
        KivAntiSpamPipeProtocol::KivBasCommMessageLoader loader(received);
        loader.SetProtocolVersion(version);
        detail::KivAntiSpamLoadedRequest request;
        detail::KivAntiSpamLoadRequest(loader, request);
    }
    return 0;
}
