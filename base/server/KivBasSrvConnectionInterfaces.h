// The partners of a connection, each seen only through an interface: the
// protocol handler that drives it, the manager that holds it and the limiter
// that counts the connections of a listener.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/daemon/KivBasSrvConnectionLimiterBase.h"

class KivBasSrvConnection;
class KivBasSrvRequest;

class KivBasSrvProtocolHandlerBase {
public:
    virtual ~KivBasSrvProtocolHandlerBase() = default;
    // Null once when the connection is registered with its loop (the start of
    // the conversation), then each request the connection hands back with its
    // result. The connection ignores the result.
    virtual int Schedule(KivBasSrvRequest* request) = 0;
    // Instead of Schedule(null) after the connection moved to another manager.
    virtual void ConnectionManagerChanged() = 0;
    // The last call from the connection, with its close code.
    virtual void BeforeDestruction(int code) = 0;
};

// The common base of protocol handlers: keeps the connection (not owned).
class KivBasSrvProtocolHandler : public KivBasSrvProtocolHandlerBase {
public:
    void ConnectionManagerChanged() override {}
    void BeforeDestruction(int) override {}
    // Loop thread, when a server that lets its connections finish stops:
    // true when the handler has a last write to finish and closes the
    // connection itself once it is out; false (also on any failure) has the
    // server close it at once. The handler must not close it here.
    virtual bool FinishBeforeStop() { return false; }

    virtual void SetConnection(KivBasSrvConnection* connection) { m_connection = connection; }
    // Null until the handler was bound to a connection.
    KivBasSrvConnection* GetConnection() const { return m_connection; }

private:
    KivBasSrvConnection* m_connection = nullptr;
};

class KivBasSrvConnectionManagerBase {
public:
    virtual ~KivBasSrvConnectionManagerBase() = default;
    // Takes the connection with its handler over, binds them to each other and
    // registers the connection with the manager's loop.
    virtual int RegisterClient(KivBasSmartPointer<KivBasSrvConnection>& connection,
                               KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) = 0;
    // The connection has closed: drop both references.
    virtual void ConnectionShuttingDown(KivBasSrvConnection* connection) = 0;
    // The connection moves to another manager: hand both references out and
    // forget the connection.
    virtual int ConnectionUnregisteringFromManager(KivBasSrvConnection* connection,
                                                   KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                                   KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut) = 0;
};
