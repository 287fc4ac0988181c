// The store server of one process: serves the keys, values, channels and locks
// whose creators are registered with it, to store clients on two pipes, and
// keeps one notification forwarder per client notification pipe.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/server/KivBasCommAssociativeMemoryServer.h"
#include "base/comm/server/KivBasCommNotificationPipeForwarder.h"
#include "base/daemon/KivBasSrvConnectionLimiter.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasServerManager.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"

#include <atomic>

class KivBasCommAssociativeMemoryPipeConnectionServer : public KivBasCommAssociativeMemoryServer {
public:
    class ClientHandler;
    class ClientDisconnectionCleanupManager;
    using NotificationPipeForwarder = KivBasCommNotificationPipeForwarder;
    using NotificationPipeHandler = KivBasCommNotificationPipeHandler;
    using NotificationPipeConnectorCallback = KivBasCommNotificationPipeConnectorCallback;

    // Accepts the connections of both pipes; the listener's tag is the access
    // class of its clients.
    class ServerManager : public KivBasServerManager {
    public:
        explicit ServerManager(KivBasCommAssociativeMemoryPipeConnectionServer* server) : m_server(server) {}
        ~ServerManager() override = default;
        int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) override;

    private:
        KivBasCommAssociativeMemoryPipeConnectionServer* m_server;
    };

    // Connections the server serves at once on each pipe: the limit keeps a
    // flood of clients from exhausting the daemon's descriptors. At the limit
    // the pipe's listener pauses (clients wait in the backlog) and resumes
    // below RESUME_CONNECTIONS. Each pipe counts its own, so that a flood on
    // the second pipe, which everybody may open, never stops the main one.
    static constexpr unsigned int MAX_CONNECTIONS = 512;
    static constexpr unsigned int RESUME_CONNECTIONS = 500;
    // A client that has not finished the handshake after this long is cut
    // off, so that silent connections cannot hold the server's slots.
    static constexpr int HANDSHAKE_TIMEOUT_MS = 30000;
    // The main pipe's clients are the product's own: their listener goes on
    // accepting after the second pipe's has paused for want of descriptors.
    static constexpr unsigned int MAIN_PIPE_DESCRIPTOR_RESERVE = 32;

    KivBasCommAssociativeMemoryPipeConnectionServer();
    // Stop the server first.
    ~KivBasCommAssociativeMemoryPipeConnectionServer();
    KivBasCommAssociativeMemoryPipeConnectionServer(const KivBasCommAssociativeMemoryPipeConnectionServer&) = delete;
    KivBasCommAssociativeMemoryPipeConnectionServer& operator=(const KivBasCommAssociativeMemoryPipeConnectionServer&) =
        delete;

    // Listens on the pipe name (mode 0770, access class 1) and on the name
    // followed by "1" (mode 0777, access class 2). Once.
    int Start(const char* pipeName);
    // Stops accepting, closes every client and notification connection; the
    // registrations stay. 0 when not running.
    int Stop();
    bool IsRunning() const { return m_running; }
    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }
    // For connections accepted from now on.
    void SetHandshakeTimeout(int milliseconds) { m_handshakeTimeout = milliseconds; }
    int GetHandshakeTimeout() const { return m_handshakeTimeout; }
    // Before the first Start: a test reaches the limit with a few clients.
    void SetConnectionLimits(unsigned int maximum, unsigned int resume)
    {
        m_maxConnections = maximum;
        m_resumeConnections = resume;
    }

    // The registries take the server mutex once Start has created it; before
    // that (a key creator registered before the server starts) they run
    // without it. Register and unregister return a failure to take it.
    int RegisterKeyCreator(const char* name, KivBasCommAssociativeMemoryKeyCreatorBase* creator) override;
    int RegisterValueCreator(const char* name, KivBasCommAssociativeMemoryValueCreatorBase* creator) override;
    int RegisterChannelCreator(const char* name, KivBasCommAssociativeMemoryChannelCreatorBase* creator) override;
    int RegisterLockCreator(const char* name, KivBasCommAssociativeMemoryLockCreatorBase* creator) override;
    int UnregisterKeyCreator(const char* name) override;
    int UnregisterValueCreator(const char* name) override;
    int UnregisterChannelCreator(const char* name) override;
    int UnregisterLockCreator(const char* name) override;
    KivBasCommAssociativeMemoryKeyCreatorBase* GetKeyCreator(const char* name) override;
    KivBasCommAssociativeMemoryValueCreatorBase* GetValueCreator(const char* name) override;
    KivBasCommAssociativeMemoryChannelCreatorBase* GetChannelCreator(const char* name) override;
    KivBasCommAssociativeMemoryLockCreatorBase* GetLockCreator(const char* name) override;

    // The re-entrant lock of the registries and of every store command; it
    // exists once Start has run.
    KivBasSyncMutex& GetMutex() { return m_mutex; }
    // Drives the connections to the clients' notification pipes.
    KivBasConnectionManager& GetConnectionManager() { return m_connectionManager; }

    // The forwarder map is used on the event thread only.
    // KIV_E_NOT_REGISTERED when the pipe has no forwarder.
    int FindNotificationPipeForwarder(const char* pipeName, KivBasCommNotificationPipeForwarderPointer& forwarder);
    int AddNotificationPipeForwarder(const KivBasCommNotificationPipeForwarderPointer& forwarder);
    // Closes the forwarder and drops the map's reference.
    int RemoveNotificationPipeForwarder(NotificationPipeForwarder* forwarder);
    // Takes one registration of the forwarder out of the item's creator; the
    // forwarder goes with its last registration.
    int RemoveKeyWatcher(const char* keyName, const char* pipeName);
    int RemoveValueWatcher(const char* valueName, const char* pipeName);
    // A connecting forwarder and its notification connection, made on the
    // event thread; `callback` hears how the connection went. A pipe name that
    // is not one safe path component fails with KIV_E_INVALID_ARG.
    int CreateNotificationPipeForwarder(const char* pipeName, KivBasCommNotificationPipeForwarderPointer& forwarder,
                                        NotificationPipeConnectorCallback* callback);

private:
    template <class Creator>
    using Registry = KivBasMap<KivBasStringBase<char>, Creator*>;

    template <class Creator>
    int Register(Registry<Creator>& registry, const char* name, Creator* creator);
    template <class Creator>
    int Unregister(Registry<Creator>& registry, const char* name);
    template <class Creator>
    Creator* Get(Registry<Creator>& registry, const char* name);
    template <class Creator>
    int RemoveWatcher(Creator* creator, const char* pipeName);

    int Initialize();
    static int SetListenerParameters(KivBasSrvPipeListener& listener, const char* pipeName,
                                     KivBasSecurityDescriptor::Entity entity);

    KivBasSyncMutex m_mutex;
    KivBasSrvPipeListener m_mainListener;
    bool m_secondPipe = false;
    KivBasSrvPipeListener m_secondListener;
    KivBasSrvConnectionLimiter m_connectionLimiter;
    KivBasSrvConnectionLimiter m_secondConnectionLimiter;
    KivBasModuleSingleton<KivBasSrvCommunicationInstance>::Pointer m_communicationInstance;
    ServerManager m_serverManager;
    KivBasConnectionManager m_connectionManager;
    KivBasStringBase<char> m_pipeName;
    Registry<KivBasCommAssociativeMemoryKeyCreatorBase> m_keyCreators;
    Registry<KivBasCommAssociativeMemoryValueCreatorBase> m_valueCreators;
    Registry<KivBasCommAssociativeMemoryChannelCreatorBase> m_channelCreators;
    Registry<KivBasCommAssociativeMemoryLockCreatorBase> m_lockCreators;
    KivBasMap<KivBasStringBase<char>, KivBasCommNotificationPipeForwarderPointer> m_forwarders;
    bool m_initialized = false;
    bool m_running = false;
    std::atomic<int> m_handshakeTimeout{HANDSHAKE_TIMEOUT_MS};
    unsigned int m_maxConnections = MAX_CONNECTIONS;
    unsigned int m_resumeConnections = RESUME_CONNECTIONS;
};
