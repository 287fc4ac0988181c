// The client end of a named channel served by a protocol handler in an event
// loop: whenever the channel's path is reachable it looks the endpoint up,
// opens a pipe connection to it and runs a handler made by the caller's
// factory on it; a handler that ends while the path stays reachable is
// replaced, one that ends quickly again and again after a growing pause
// (until one finishes its handshake).
#pragma once

#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommReplacementBackOff.h"
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/comm/KivBasPersistentHandlerBase.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasSrvCommunicationInstance.h"

#include <chrono>

// The owner learns of the connection only through its handlers; transport
// failures are not reported here. The pause before a replacement runs on the
// thread that destroyed the handler (normally the loop's), so give each channel
// a communication instance of its own. Destroy before the root.
class KivBasCommAssociativeMemoryCallbackChannel : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback,
                                                   public KivBasPersistentHandlerDestructionCallback {
public:
    explicit KivBasCommAssociativeMemoryCallbackChannel(KivBasCommAssociativeMemory& root);
    KivBasCommAssociativeMemoryCallbackChannel(const KivBasCommAssociativeMemoryCallbackChannel&) = delete;
    KivBasCommAssociativeMemoryCallbackChannel& operator=(const KivBasCommAssociativeMemoryCallbackChannel&) = delete;
    virtual ~KivBasCommAssociativeMemoryCallbackChannel();

    // 0 also while the path is not reachable yet: the first transport is built
    // when it becomes reachable. The instance must not be null; the factory
    // must outlive the channel.
    int Initialize(const char* path, KivBasPersistentHandlerBase* factory, KivBasSrvCommunicationInstance* instance);
    bool Initialized() const { return m_active != 0; }
    bool IsConnected() { return m_stream.IsOnline(); }
    // Stops building transports and closes those there are; 0 when not active.
    int Destroy();

    // One transport: the endpoint from the store, a pipe connection to it and
    // a handler from the factory, handed to the connection manager.
    int CreateTransport(KivBasPersistentHandlerBase* factory);

    void ReplaceMe(KivBasPersistentHandlerBase* factory) override;
    void HandshakeFinished(KivBasPersistentHandlerBase*) override { m_backOff.HandshakeFinished(); }
    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override;
    void ConnectionClosed() override;

private:
    using Clock = std::chrono::steady_clock;

    int BuildTransport(KivBasPersistentHandlerBase* factory);
    // Under the mutex: CreateTransport; true when it succeeded and the new
    // transport's handler has ended already.
    bool BuildAndSeeIfItEnded(KivBasPersistentHandlerBase* factory);

    KivBasCommAssociativeMemory& m_root;
    KivBasConnectionManager m_manager;
    KivBasStringBase<char> m_path;
    detail::KivBasCommStreamConnection m_stream;
    KivBasPersistentHandlerBase* m_factory = nullptr;
    unsigned char m_registered = 0;
    unsigned char m_active = 0;
    // Set while a transport is being built; a replacement asked for meanwhile
    // (on the building thread) is noted and done once the build is over.
    unsigned char m_building = 0;
    unsigned char m_replacePending = 0;
    KivBasSyncMutex m_mutex;
    // Ends a replacement's pause early when the channel stops or goes offline.
    KivBasSyncEvent m_wake;
    Clock::time_point m_lastBuilt;
    KivBasCommReplacementBackOff m_backOff;
};
