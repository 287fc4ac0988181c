// A factory of protocol handlers for a connection that is rebuilt whenever it
// ends: whoever keeps the connection alive asks the factory for a fresh handler
// and hears through the destruction callback when that handler is gone.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/server/KivBasSrvConnectionInterfaces.h"

class KivBasPersistentHandlerBase;

// Told when a handler made by a factory has been destroyed, so that it can put
// a new one in its place. Called on whichever thread destroys the handler
// (normally the event loop's); it must not wait for that loop.
class KivBasPersistentHandlerDestructionCallback {
public:
    virtual void ReplaceMe(KivBasPersistentHandlerBase* handler) = 0;
    // Told when a handler made by the factory has finished its handshake, so
    // that the pause before the next replacement starts afresh. Any thread;
    // it must not wait.
    virtual void HandshakeFinished(KivBasPersistentHandlerBase*) {}

protected:
    ~KivBasPersistentHandlerDestructionCallback() = default;
};

class KivBasPersistentHandlerBase {
public:
    KivBasPersistentHandlerBase() = default;
    KivBasPersistentHandlerBase(const KivBasPersistentHandlerBase&) = delete;
    KivBasPersistentHandlerBase& operator=(const KivBasPersistentHandlerBase&) = delete;
    virtual ~KivBasPersistentHandlerBase() = default;

    // Makes the protocol handler for one new connection and stores it in
    // handler (what it held before is released); remembers callback and calls
    // its ReplaceMe with this factory once that handler is destroyed. On
    // failure handler is left empty.
    virtual int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler,
                                   KivBasPersistentHandlerDestructionCallback* callback) = 0;
};
