// kivspamd's work channel: the store's callback channel that serves the
// anti-spam protocol, one request handler per accepted connection.
#pragma once

#include "aspam/daemon/KivAntiSpamRequestHandler.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"

class KivAntiSpamWorkChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    using Handler = KivAntiSpamRequestHandler;

    explicit KivAntiSpamWorkChannel(KivAntiSpamScanner* scanner) : m_scanner(scanner) {}
    ~KivAntiSpamWorkChannel() override { Stop(); }

    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) override;

private:
    KivAntiSpamScanner* m_scanner;
};
