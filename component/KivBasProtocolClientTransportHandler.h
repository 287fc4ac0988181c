// The client end of one asynchronous pipe-protocol connection, as a persistent
// handler's transport: it connects (after the owner's reconnect pause),
// handshakes, and hands every event of the connection to its owner.
#pragma once

#include "base/comm/KivBasPersistentHandlerBase.h"
#include "base/server/KivBasSrvRequest.h"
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

    // The first step waits the owner's reconnect pause, then connects.
    int Schedule(KivBasSrvRequest* request) override
    {
        if (request == nullptr) {
            const int pause = m_owner->GetReconnectPause();
            if (pause > 0)
                return SchedulePause(pause);
        } else if (request == &m_pause && KIV_SUCCEEDED(request->GetResult())) {
            request = nullptr;
        }
        return Handler::Schedule(request);
    }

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
        m_owner->ResetReconnectPause();
        return m_owner->OnProtocolInitialized(*this);
    }
    void BeforeHandlerDestruction(int code) override
    {
        m_owner->LengthenReconnectPause();
        m_owner->BeforeHandlerDestruction(*this, code);
        if (m_callback != nullptr)
            m_callback->ReplaceMe(m_owner);
    }

private:
    int SchedulePause(int pause)
    {
        int result = m_pause.CreateTimerRequest(pause);
        if (KIV_SUCCEEDED(result))
            result = this->GetConnection()->ScheduleRequest(&m_pause);
        if (KIV_FAILED(result))
            this->GetConnection()->Close(result);
        return result;
    }

    Owner* m_owner;
    KivBasPersistentHandlerDestructionCallback* m_callback;
    // The pause before the first connect attempt.
    KivBasSrvRequest m_pause;
};

}  // namespace detail
