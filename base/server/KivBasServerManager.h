// The server side of the framework: runs listeners on one communication
// instance, asks its subclass for a protocol handler for every accepted
// connection, keeps both alive, and closes everything on stop.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSyncEvent.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"
#include "base/server/KivBasSrvConnection.h"

class KivBasServerManager : public KivBasSrvConnListenerCallback,
                            public KivBasSrvConnectionManagerBase,
                            public KivBasSrvEventHandler {
public:
    // What keeps one connection and its handler alive.
    struct ConnItem {
        ConnItem() = default;
        ConnItem(const KivBasSmartPointer<KivBasSrvConnection>& connection,
                 const KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
            : handler(handler), connection(connection)
        {
        }
        ConnItem(const ConnItem& other) = default;
        ConnItem& operator=(const ConnItem& other) = default;
        int Assign(const ConnItem& other)
        {
            *this = other;
            return KIV_OK;
        }

        KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
        KivBasSmartPointer<KivBasSrvConnection> connection;
    };
    using ConnectionMap = KivBasMap<KivBasSrvConnection*, ConnItem, KivBasCompare<KivBasSrvConnection*>>;

    // A hand-over's first half for any manager's map: both references go to
    // the out-parameters and the entry goes; an unknown connection leaves
    // them empty.
    static void TakeConnItem(ConnectionMap& map, KivBasSrvConnection* connection,
                             KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                             KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut);

    KivBasServerManager() = default;
    KivBasServerManager(const KivBasServerManager&) = delete;
    KivBasServerManager& operator=(const KivBasServerManager&) = delete;
    // Does not stop: the owner calls Stop first.
    ~KivBasServerManager() override = default;

    int Initialize(KivBasSrvCommunicationInstance* instance);
    bool IsInitialized() const { return m_stoppedEvent.Initialized(); }
    // After Initialize, before Start; the listener stays the caller's.
    int RegisterListener(KivBasSrvConnListener* listener);

    // From a thread other than the loop's; both wait for the loop thread.
    int Start();
    // Returns the code of a listener failure, if one stopped the server.
    int Stop();

    void HandleNewConnection(KivBasSrvConnection* connection, unsigned int tag) override;
    void ListeningFailed(int code) override;
    virtual int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) = 0;
    void ConnectionShuttingDown(KivBasSrvConnection* connection) override;
    int ConnectionUnregisteringFromManager(KivBasSrvConnection* connection,
                                           KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                           KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut) override;
    // A server manager takes connections only from its listeners.
    int RegisterClient(KivBasSmartPointer<KivBasSrvConnection>& connection,
                       KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    int Handle(KivBasSrvEvent* event) override;

    // Loop thread (or while stopped).
    unsigned int GetConnectionCount() const { return m_connections.GetSize(); }

private:
    void StartWork();
    void StopWork();

    ConnectionMap m_connections;
    KivBasList<KivBasSrvConnListener*> m_listeners;
    KivBasSrvCommunicationInstance* m_instance = nullptr;
    KivBasSyncEvent m_stoppedEvent;
    KivBasSrvSyncEvent m_stopRequest;
    KivBasSyncEvent m_startedEvent;
    int m_startResult = KIV_OK;
    bool m_running = false;
    int m_listeningFailure = KIV_OK;
    KivBasSrvEvent* m_stopEvent = nullptr;
};
