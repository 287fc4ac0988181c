// Scan-daemon messages from an untrusted peer: the first byte picks the
// protocol version, the rest is one message as it arrives after the
// handshake; every message class loads it, and what loads is stored again.
#include "base/server/KivBasCommMessageStorage.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/protocols/KivScandResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Loads the message from the bytes and, when that worked, stores it again.
void LoadAndStore(KivScandMessage& message, const uint8_t* data, size_t size, unsigned short version)
{
    detail::KivBasCommMessageStorage received;
    if (size != 0) {
        if (received.PrepareReceivedData(static_cast<unsigned int>(size)) < 0)
            return;
        std::memcpy(const_cast<unsigned char*>(received.GetDataBuffer()), data, size);
    }
    if (message.LoadMessage(received, version) < 0)
        return;
    detail::KivBasCommMessageStorage sent;
    message.StoreMessage(sent, version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned short version = static_cast<unsigned short>(data[0] % KIV_SCAND_PROTOCOL_VERSION + 1);
    ++data;
    --size;
    KivScandScanFileRequest file;
    KivScandScanPathsRequest paths;
    KivScandConfigRequest config;
    KivScandScanResponse scan;
    KivScandOnObjScanErrorResponse error;
    KivScandHealObjectResponse heal;
    for (KivScandMessage* message : {static_cast<KivScandMessage*>(&file), static_cast<KivScandMessage*>(&paths),
                                     static_cast<KivScandMessage*>(&config), static_cast<KivScandMessage*>(&scan),
                                     static_cast<KivScandMessage*>(&error), static_cast<KivScandMessage*>(&heal)})
        LoadAndStore(*message, data, size, version);
    return 0;
}
