// A component's command channel: the store channel creator that listens on a
// pipe of its own, and the handler of each connection, the server end of the
// command protocol, which answers Stop and Statistic itself and hands every
// other command to the component.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "component/KivCommandProtocolMessages.h"

class KivComponent;
class KivCommandChannelHandler;

class KivCommandChannelServer : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    using CommandChannelHandler = KivCommandChannelHandler;

    // unsecured: the channel every user may open, on which Stop is refused.
    KivCommandChannelServer(KivComponent* owner, bool unsecured) : owner(owner), unsecured(unsecured) {}
    ~KivCommandChannelServer() override = default;

    // One handler per accepted connection; KIV_E_OUT_OF_MEMORY.
    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) override;

private:
    friend class KivCommandChannelHandler;

    KivComponent* owner;
    bool unsecured;
};

class KivCommandChannelHandler : public KivCommandProtocol::ServerCallbackConnectionHandler {
public:
    using Loader = KivCommandProtocol::KivBasCommMessageLoader;
    // The handler's own reference, shared under the framework's handler type
    // (a member cannot name its own, still incomplete, class).
    using Self = KivBasSmartPointer<KivBasSrvProtocolHandler>;

    KivCommandChannelHandler(KivComponent* owner, bool unsecured) : owner(owner), unsecured(unsecured) {}
    ~KivCommandChannelHandler() override = default;

    // The protocol side (up to the highest command version) and the lock of
    // the posted response; once, before the connection is served.
    int Initialize();

    void BeforeDestruction(int code) override;
    int OnProtocolMessage(Loader& loader) override;
    int OnProtocolMessageSend() override;
    int OnWokenUp() override;

    // Stores a response to be sent on the poll-loop thread;
    // KIV_E_CONNECTION_CLOSED once the connection began to close.
    int PostResponse(const KivBasSmartPointer<KivCommandProtocolMessage>& message);

    // The handler's first reference, held until the connection closes.
    void SetSelf(const Self& reference) { self = reference; }

private:
    int HandleStop(Loader& loader);
    int HandleStatistic(Loader& loader);
    // Whether the connected process may stop the component: root or the
    // daemon's own (effective) user, asked of the kernel.
    bool IsPeerAllowed();

    KivComponent* owner;
    KivBasSmartPointer<KivCommandProtocolMessage> pendingMessage;
    // Guards pendingMessage and closing: PostResponse may come from any thread.
    KivBasSyncMutex pendingMutex;
    bool unsecured;
    bool closing = false;
    Self self;
};
