// The hook through which an owner counts the connections its listeners accept
// and pauses accepting. The limiter sees a listener only as something it can
// resume, so this folder needs nothing of the server framework.
#pragma once

// A listener that a limiter may have paused.
class KivBasSrvResumableListener {
public:
    virtual ~KivBasSrvResumableListener() = default;
    // Watches the listening socket again; a failure is reported by the
    // listener itself as a listening failure.
    virtual int ContinueListening() = 0;
};

class KivBasSrvConnectionLimiterBase {
public:
    virtual ~KivBasSrvConnectionLimiterBase() = default;
    // After each accepted connection; keepAccepting false pauses the listener
    // until the limiter calls its ContinueListening.
    virtual int RegisterConnection(KivBasSrvResumableListener* listener, bool& keepAccepting) = 0;
    // The listener stops: forget it if it waits to be resumed.
    virtual void UnregisterWaiting(KivBasSrvResumableListener* listener) = 0;
    // A connection accepted through a limited listener has closed.
    virtual void ReleaseConnection() = 0;
};
