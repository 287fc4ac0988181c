// The owner of a sequence of asynchronous client connections of one pipe
// protocol: it makes each connection's transport when the channel asks, hears
// every event of the current one, and paces the attempts after one has ended.
#pragma once

#include <atomic>
#include <new>

#include "component/KivBasProtocolClientTransportHandler.h"

template <class PP>
class KivBasProtocolPersistentHandlerBase : public KivBasPersistentHandlerBase {
public:
    using Transport = KivBasProtocolTransportHandlerBase<PP>;
    using Loader = typename PP::KivBasCommMessageLoader;

    // The pause before a new connection after one ended (a refused handshake,
    // a lost connection): the first, doubled after every further end up to
    // the last, and gone once a handshake has finished. The connection
    // back-off, so that a server that refuses every client is not flooded.
    static constexpr int FIRST_RECONNECT_PAUSE_MS = KivBasSrvRequest::FIRST_CONNECT_DELAY_MS;
    static constexpr int MAX_RECONNECT_PAUSE_MS = KivBasSrvRequest::MAX_CONNECT_DELAY_MS;

    // A new transport that connects after the current pause and offers the
    // requested version first. On failure handler is left empty.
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

    int GetReconnectPause() const { return m_reconnectPause.load(); }

private:
    friend class detail::ProtocolClientTransportHandler<PP>;

    void ResetReconnectPause() { m_reconnectPause.store(0); }
    void LengthenReconnectPause()
    {
        const int pause = m_reconnectPause.load();
        m_reconnectPause.store(pause == 0                               ? FIRST_RECONNECT_PAUSE_MS
                               : pause * 2 > MAX_RECONNECT_PAUSE_MS ? MAX_RECONNECT_PAUSE_MS
                                                                    : pause * 2);
    }

    unsigned short m_requestedVersion = 0;
    // Written when a transport ends or finishes its handshake, read when the
    // next one starts; the ending one may be destroyed on another thread.
    std::atomic<int> m_reconnectPause{0};
};
