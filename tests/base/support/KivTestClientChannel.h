// The store's callback channel reduced to what client-protocol tests need: it
// keeps one connection to a named pipe alive with transports made by a
// persistent handler, building the next at once when one has ended, on a
// communication instance of its own.
#pragma once

#include <mutex>
#include <new>
#include <string>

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
        m_manager.Stop();
    }
    // Transports made so far.
    unsigned int Transports()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_transports;
    }

    void ReplaceMe(KivBasPersistentHandlerBase*) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_active)
            CreateTransport();
    }

private:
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
        return result;
    }

    KivBasPersistentHandlerBase& m_factory;
    std::string m_pipe;
    KivBasSrvCommunicationInstance m_instance;
    KivBasConnectionManager m_manager;
    std::mutex m_mutex;
    bool m_active = false;
    unsigned int m_transports = 0;
};

}  // namespace kivtest
