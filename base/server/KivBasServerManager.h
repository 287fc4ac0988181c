// The server side of the framework: runs listeners on one communication
// instance, asks its subclass for a protocol handler for every accepted
// connection, keeps both alive, and closes everything on stop, after the
// connections that ask for it have finished their last write, when the stop
// gives them time.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSyncEvent.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasTimerManager.h"

#include <atomic>
#include <optional>

class KivBasServerManager : public KivBasSrvConnListenerCallback,
                            public KivBasSrvConnectionManagerBase,
                            public KivBasSrvEventHandler,
                            public KivBasTimerExpirationHandler {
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
        // The stop lets it finish its last write.
        bool finishing = false;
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
    // The listeners stop at once. With finishMs > 0 a connection whose
    // handler asks for it (FinishBeforeStop) may end by itself within that
    // time; every other one is closed at once, and those still open when the
    // time is up as well.
    int Stop(int finishMs = 0);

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
    // The stop's time for finishing connections is up.
    int OnTimerExpired(void* cookie) override;

    // Loop thread (or while stopped).
    unsigned int GetConnectionCount() const { return m_connections.GetSize(); }

private:
    void StartWork();
    void StopWork();
    // Closes the connections that are not finishing (all with everyone).
    void CloseConnections(bool everyone);
    // The stop is over: no connection is left.
    void EndStop();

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
    // Written by Stop before its request, read on the loop thread.
    std::atomic<int> m_finishMs{0};
    // Loop thread: connections are finishing; the stop ends with the last.
    bool m_finishing = false;
    std::optional<KivBasTimer> m_finishTimer;
};
