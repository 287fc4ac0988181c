// The registry of the connections a process opens itself (or takes over from
// a server manager) on one communication instance: keeps each connection and
// its handler alive until it closes, and closes all of them on stop.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/server/KivBasServerManager.h"

class KivBasConnectionManager : public KivBasSrvConnectionManagerBase, public KivBasSrvEventHandler {
public:
    using ConnItem = KivBasServerManager::ConnItem;

    KivBasConnectionManager() = default;
    KivBasConnectionManager(const KivBasConnectionManager&) = delete;
    KivBasConnectionManager& operator=(const KivBasConnectionManager&) = delete;
    ~KivBasConnectionManager() override;

    int Initialize(KivBasSrvCommunicationInstance* instance);
    bool IsInitialized() const { return m_allClosed.Initialized(); }
    int Start();
    // Closes every client on the loop thread and waits for it; never call it
    // on the loop thread.
    int Stop();

    // Any thread: binds connection and handler and registers the connection
    // with the loop, which then starts the handler.
    int RegisterClient(KivBasSmartPointer<KivBasSrvConnection>& connection,
                       KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    void ConnectionShuttingDown(KivBasSrvConnection* connection) override;
    int ConnectionUnregisteringFromManager(KivBasSrvConnection* connection,
                                           KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                           KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut) override;
    int Handle(KivBasSrvEvent* event) override;

    // Binds without registering anything.
    int PrepareHandler(KivBasSrvConnection* connection, KivBasSrvProtocolHandler* handler);
    int DestroyAllClients();
    unsigned int GetClientCount();

private:
    KivBasServerManager::ConnectionMap m_clients;
    KivBasSrvCommunicationInstance* m_instance = nullptr;
    KivBasSyncEvent m_allClosed;
    bool m_started = false;
    KivBasSyncMutex m_lock{false};
};
