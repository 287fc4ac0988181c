// The owner of a sequence of asynchronous client connections of one pipe
// protocol: it makes each connection's transport when the channel asks and
// hears every event of the current one.
#pragma once

#include <new>

#include "component/KivBasProtocolClientTransportHandler.h"

template <class PP>
class KivBasProtocolPersistentHandlerBase : public KivBasPersistentHandlerBase {
public:
    using Transport = KivBasProtocolTransportHandlerBase<PP>;
    using Loader = typename PP::KivBasCommMessageLoader;

    // A new transport that connects at once and offers the requested version
    // first. On failure handler is left empty.
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler,
                           KivBasPersistentHandlerDestructionCallback* callback) override
    {
        handler = KivBasSmartPointer<KivBasSrvProtocolHandler>();
        auto* transport = new (std::nothrow) detail::ProtocolClientTransportHandler<PP>(this, callback);
        if (transport == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        int result = handler.Attach(transport);
        if (KIV_FAILED(result)) {
            delete transport;
            return result;
        }
        result = transport->InitializeProtocol(m_requestedVersion);
        if (KIV_FAILED(result))
            handler = KivBasSmartPointer<KivBasSrvProtocolHandler>();
        return result;
    }

    // The connection's events, on its loop's thread. A negative result of the
    // first four ends the connection.
    virtual int OnProtocolMessage(Transport& transport, Loader& loader) = 0;
    virtual int OnProtocolMessageSend(Transport& transport) = 0;
    virtual int OnWokenUp(Transport& transport) = 0;
    // The handshake has finished.
    virtual int OnProtocolInitialized(Transport& transport) = 0;
    // The connection has closed, whatever the reason; the transport is
    // destroyed afterwards.
    virtual void BeforeHandlerDestruction(Transport& transport, int code) = 0;

    // The version the next connection offers first in its Hello.
    void SetProtocolVersion(unsigned short version) { m_requestedVersion = version; }
    unsigned short GetProtocolVersion() const { return m_requestedVersion; }

private:
    unsigned short m_requestedVersion = 0;
};
