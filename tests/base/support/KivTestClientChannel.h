// The store's callback channel reduced to what client-protocol tests need: it
// keeps one connection to a named pipe alive with transports made by a
// persistent handler, building the next after the channel's back-off when one
// has ended, on a communication instance of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "base/comm/KivBasCommReplacementBackOff.h"
#include "base/comm/KivBasPersistentHandlerBase.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnection.h"

namespace kivtest {

class ClientChannel : public KivBasPersistentHandlerDestructionCallback {
public:
    ClientChannel(KivBasPersistentHandlerBase& factory, const std::string& pipe) : m_factory(factory), m_pipe(pipe) {}
    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;
    ~ClientChannel() { Stop(); }

    // The loop and the first transport.
    int Start()
    {
        int result = m_manager.Initialize(&m_instance);
        if (result >= 0)
            result = m_manager.Start();
        if (result < 0)
            return result;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_active = true;
        return CreateTransport();
    }
    // Closes the connection; no transport follows.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_active)
                return;
            m_active = false;
        }
        m_wake.notify_all();
        m_manager.Stop();
    }
    // Transports made so far.
    unsigned int Transports()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_transports;
    }

    // On the loop's thread, as the store's channel does: the pause holds the
    // loop, and Stop ends it early.
    void ReplaceMe(KivBasPersistentHandlerBase*) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_active)
            return;
        const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastBuilt);
        const int pause = m_backOff.Next(lived);
        if (pause > 0)
            m_wake.wait_for(lock, std::chrono::milliseconds(pause), [this] { return !m_active; });
        if (m_active)
            CreateTransport();
    }
    void HandshakeFinished(KivBasPersistentHandlerBase*) override { m_backOff.HandshakeFinished(); }

private:
    using Clock = std::chrono::steady_clock;

    int CreateTransport()
    {
        KivBasSmartPointer<KivBasSrvConnection> connection;
        KivBasSrvPipeConnection* pipe = new (std::nothrow) KivBasSrvPipeConnection(-1);
        if (pipe == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        int result = connection.Attach(pipe);
        if (result < 0) {
            delete pipe;
            return result;
        }
        KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
        result = pipe->Open(m_pipe.c_str());
        if (result >= 0)
            result = m_factory.GetProtocolHandler(handler, this);
        if (result >= 0)
            result = m_manager.RegisterClient(connection, handler);
        if (result >= 0)
            ++m_transports;
        m_lastBuilt = Clock::now();
        return result;
    }

    KivBasPersistentHandlerBase& m_factory;
    std::string m_pipe;
    KivBasSrvCommunicationInstance m_instance;
    KivBasConnectionManager m_manager;
    std::mutex m_mutex;
    bool m_active = false;
    unsigned int m_transports = 0;
    std::condition_variable m_wake;
    KivBasCommReplacementBackOff m_backOff;
    Clock::time_point m_lastBuilt;
};

}  // namespace kivtest
