// The store server: its creator registries.
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"

namespace {

// Holds the server mutex for one registry call, once the mutex exists.
class RegistryLock {
public:
    explicit RegistryLock(KivBasSyncMutex& mutex) : m_mutex(mutex)
    {
        if (m_mutex.Initialized()) {
            m_result = m_mutex.Acquire(-1);
            m_held = m_result >= 0;
        }
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    ~RegistryLock()
    {
        if (m_held)
            m_mutex.Release();
    }
    // The failure of taking an existing mutex, else 0.
    int Result() const { return m_result < 0 ? m_result : KIV_OK; }

private:
    KivBasSyncMutex& m_mutex;
    int m_result = KIV_OK;
    bool m_held = false;
};

}  // namespace

KivBasCommAssociativeMemoryPipeConnectionServer::KivBasCommAssociativeMemoryPipeConnectionServer() = default;

KivBasCommAssociativeMemoryPipeConnectionServer::~KivBasCommAssociativeMemoryPipeConnectionServer() = default;

template <class Creator>
int KivBasCommAssociativeMemoryPipeConnectionServer::Register(Registry<Creator>& registry, const char* name,
                                                              Creator* creator)
{
    RegistryLock lock(m_mutex);
    if (lock.Result() < 0)
        return lock.Result();
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    return r < 0 ? r : registry.Insert(key, creator);
}

template <class Creator>
int KivBasCommAssociativeMemoryPipeConnectionServer::Unregister(Registry<Creator>& registry, const char* name)
{
    RegistryLock lock(m_mutex);
    if (lock.Result() < 0)
        return lock.Result();
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    return r < 0 ? r : registry.Remove(key);
}

template <class Creator>
Creator* KivBasCommAssociativeMemoryPipeConnectionServer::Get(Registry<Creator>& registry, const char* name)
{
    RegistryLock lock(m_mutex);
    KivBasStringBase<char> key;
    if (key.Assign(name) < 0)
        return nullptr;
    Creator** found = registry.FindValue(key);
    return found != nullptr ? *found : nullptr;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterKeyCreator(
    const char* name, KivBasCommAssociativeMemoryKeyCreatorBase* creator)
{
    return Register(m_keyCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterValueCreator(
    const char* name, KivBasCommAssociativeMemoryValueCreatorBase* creator)
{
    return Register(m_valueCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterChannelCreator(
    const char* name, KivBasCommAssociativeMemoryChannelCreatorBase* creator)
{
    return Register(m_channelCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterLockCreator(
    const char* name, KivBasCommAssociativeMemoryLockCreatorBase* creator)
{
    return Register(m_lockCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterKeyCreator(const char* name)
{
    return Unregister(m_keyCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterValueCreator(const char* name)
{
    return Unregister(m_valueCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterChannelCreator(const char* name)
{
    return Unregister(m_channelCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterLockCreator(const char* name)
{
    return Unregister(m_lockCreators, name);
}

KivBasCommAssociativeMemoryKeyCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetKeyCreator(
    const char* name)
{
    return Get(m_keyCreators, name);
}

KivBasCommAssociativeMemoryValueCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetValueCreator(
    const char* name)
{
    return Get(m_valueCreators, name);
}

KivBasCommAssociativeMemoryChannelCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetChannelCreator(
    const char* name)
{
    return Get(m_channelCreators, name);
}

KivBasCommAssociativeMemoryLockCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetLockCreator(
    const char* name)
{
    return Get(m_lockCreators, name);
}
