// The store server of one process: serves the keys, values, channels and locks
// whose creators are registered with it, to store clients on two pipes.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/server/KivBasCommAssociativeMemoryServer.h"

class KivBasCommAssociativeMemoryPipeConnectionServer : public KivBasCommAssociativeMemoryServer {
public:
    class ClientDisconnectionCleanupManager;

    KivBasCommAssociativeMemoryPipeConnectionServer();
    ~KivBasCommAssociativeMemoryPipeConnectionServer();
    KivBasCommAssociativeMemoryPipeConnectionServer(const KivBasCommAssociativeMemoryPipeConnectionServer&) = delete;
    KivBasCommAssociativeMemoryPipeConnectionServer& operator=(const KivBasCommAssociativeMemoryPipeConnectionServer&) =
        delete;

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

private:
    template <class Creator>
    using Registry = KivBasMap<KivBasStringBase<char>, Creator*>;

    template <class Creator>
    int Register(Registry<Creator>& registry, const char* name, Creator* creator);
    template <class Creator>
    int Unregister(Registry<Creator>& registry, const char* name);
    template <class Creator>
    Creator* Get(Registry<Creator>& registry, const char* name);

    KivBasSyncMutex m_mutex;
    Registry<KivBasCommAssociativeMemoryKeyCreatorBase> m_keyCreators;
    Registry<KivBasCommAssociativeMemoryValueCreatorBase> m_valueCreators;
    Registry<KivBasCommAssociativeMemoryChannelCreatorBase> m_channelCreators;
    Registry<KivBasCommAssociativeMemoryLockCreatorBase> m_lockCreators;
};
