// The client end of one asynchronous pipe-protocol connection, as a persistent
// handler's transport: it connects, handshakes, and hands every event of the
// connection to its owner. Pacing the attempts is the channel's: it hears
// when a handshake has finished and when the transport has ended.
#pragma once

#include "base/comm/KivBasPersistentHandlerBase.h"
#include "component/KivBasProtocolTransportHandlerBase.h"

template <class PP>
class KivBasProtocolPersistentHandlerBase;

namespace detail {

template <class PP>
class ProtocolClientTransportHandler : public PP::ClientCallbackConnectionHandler,
                                       public KivBasProtocolTransportHandlerBase<PP> {
    using Handler = typename PP::ClientCallbackConnectionHandler;

public:
    using Owner = KivBasProtocolPersistentHandlerBase<PP>;
    using Loader = typename PP::KivBasCommMessageLoader;

    // A client connects without a deadline and retries until the server listens.
    static constexpr int CONNECT_TIMEOUT_MS = -1;

    // Neither is owned; owner outlives every transport it made.
    ProtocolClientTransportHandler(Owner* owner, KivBasPersistentHandlerDestructionCallback* callback)
        : m_owner(owner), m_callback(callback)
    {
        Handler::SetConnectParameters(CONNECT_TIMEOUT_MS, true);
    }

    int InitializeProtocol(unsigned short version) { return Handler::InitializeProtocol(version, 0); }

    void WakeUp() override { Handler::WakeUp(); }
    int SendProtocolMessage(const typename PP::Message& message) override
    {
        return Handler::SendProtocolMessage(message);
    }
    int SendResult(int code) override
    {
        if (code == 0)
            return SendProtocolMessage(typename PP::SuccessMessage());
        return SendProtocolMessage(typename PP::ResultMessage(code));
    }
    int Suspend() override { return Handler::Suspend(); }
    int StartReceiving() override { return Handler::StartReceiving(); }
    void RequestShutdown() override { Handler::RequestStop(); }

    int OnProtocolMessage(Loader& loader) override { return m_owner->OnProtocolMessage(*this, loader); }
    int OnProtocolMessageSend() override { return m_owner->OnProtocolMessageSend(*this); }
    int OnWokenUp() override { return m_owner->OnWokenUp(*this); }
    int OnProtocolInitialized() override
    {
        if (m_callback != nullptr)
            m_callback->HandshakeFinished(m_owner);
        return m_owner->OnProtocolInitialized(*this);
    }
    void BeforeHandlerDestruction(int code) override
    {
        m_owner->BeforeHandlerDestruction(*this, code);
        if (m_callback != nullptr)
            m_callback->ReplaceMe(m_owner);
    }

private:
    Owner* m_owner;
    KivBasPersistentHandlerDestructionCallback* m_callback;
};

}  // namespace detail
