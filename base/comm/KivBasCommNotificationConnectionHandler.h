// One store server's connection to the client's notification pipe: lets the
// server name itself, moves the connection to the watch server's own poll
// loop and hands every change notification to the watch server.
#pragma once

#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/KivBasCommNotPipeProtMessages.h"

namespace detail {

class KivBasCommWatchServer;

// Runs on the poll-loop thread of the instance that holds its connection:
// the shared one until the move, the watch server's own one after it. Only
// this user and root may notify: a peer of any other user is refused before
// the handshake, since anyone who can connect could forge changes.
class KivBasCommNotificationConnectionHandler : public KivBasCommNotificationPipeProtocol::ServerCallbackConnectionHandler {
public:
    using Base = KivBasCommNotificationPipeProtocol::ServerCallbackConnectionHandler;

    explicit KivBasCommNotificationConnectionHandler(KivBasCommWatchServer& watchServer);
    ~KivBasCommNotificationConnectionHandler() override;

    int Schedule(KivBasSrvRequest* request) override;
    int OnProtocolMessage(Loader& loader) override;
    int OnProtocolMessageSend() override;
    int OnProtocolInitialized() override;
    void BeforeHandlerDestruction(int code) override;
    int OnConnectionManagerChanged() override;

private:
    // KIV_E_ACCESS_DENIED unless the peer runs as root or as this user.
    int CheckPeer();
    int MoveToOwnManager();

    KivBasCommWatchServer& m_watchServer;
    unsigned char m_serverNamed = 0;
    unsigned char m_moved = 0;
    KivBasCommConnectionParameters m_server;
    unsigned int m_connectionId = 0;
    bool m_peerChecked = false;
};

}  // namespace detail
