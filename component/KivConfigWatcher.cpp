// The configuration watcher: one internal value watcher registered for every
// watched path, and a state per path that decides which connections reach
// the owner. Registration with the store always runs outside the lock.
#include "component/KivConfigWatcher.h"

#include "base/server/KivBasSrvLockGuard.h"

namespace {
using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

// m_internal only stores the back pointer here, and nothing is registered until WatchValue, so no
// callback can arrive during construction. The store is used through the plain pointer and has to
// outlive the last unregistration.
KivConfigWatcher::KivConfigWatcher(KivBasCommAssociativeMemory* store, bool skipFirstConnection)
    : m_store(store), m_internal(this), m_skipFirstConnection(skipFirstConnection)
{
    // Without it every operation fails with the lock's result.
    m_mutex.Create(false);
}

// A linear search by value. The lists can change as soon as the mutex is free, so the callers hold
// it for as long as they use the index.
unsigned int KivConfigWatcher::Find(const KivBasStringBase<char>& valuePath) const
{
    for (unsigned int i = 0; i < m_paths.GetSize(); ++i) {
        if (m_paths[i] == valuePath)
            return i;
    }
    return m_paths.GetSize();
}

int KivConfigWatcher::WatchValue(const char* valuePath)
{
    KivBasStringBase<char> path;
    int result = path.Assign(valuePath);
    if (KIV_FAILED(result))
        return result;
    {
        Guard lock(m_mutex, Guard::MayFail);
        if (!lock.Held())
            return lock.Result();
        // A path already listed returns before the store is called, so a repeated WatchValue adds
        // no second registration and leaves the path's state as it is.
        if (Find(path) != m_paths.GetSize())
            return KIV_OK;
        result = m_paths.PushBack(path);
        if (KIV_FAILED(result))
            return result;
        // The two lists run in parallel: m_states[i] belongs to m_paths[i]. If this push fails,
        // the path just added is taken off again, or later indexes would point past the states.
        result = m_states.PushBack(PathWatched);
        if (KIV_FAILED(result)) {
            m_paths.PopBack();
            return result;
        }
    }
    // In the lists first: the connection that the registration may report at
    // once must find its path.
    result = m_store->RegisterValueWatcher(path, m_internal);
    if (KIV_FAILED(result)) {
        // The lock was free during the registration, so the entry may have moved or gone. Forget
        // therefore searches by path again, and its false result needs no handling.
        Guard lock(m_mutex, Guard::MustAcquire);
        Forget(path);
    }
    return result;
}

bool KivConfigWatcher::Forget(const KivBasStringBase<char>& valuePath)
{
    const unsigned int index = Find(valuePath);
    if (index == m_paths.GetSize())
        return false;
    m_paths.Remove(index, 1);
    m_states.Remove(index, 1);
    return true;
}

int KivConfigWatcher::UnwatchValue(const char* valuePath)
{
    KivBasStringBase<char> path;
    int result = path.Assign(valuePath);
    if (KIV_FAILED(result))
        return result;
    {
        Guard lock(m_mutex, Guard::MayFail);
        if (!lock.Held())
            return lock.Result();
        // The entry goes before the store is told, so a connection reported in between finds no
        // path and is not passed on.
        if (!Forget(path))
            return KIV_OK;
    }
    return m_store->UnregisterValueWatcher(path, m_internal);
}

void KivConfigWatcher::UnwatchAll()
{
    KivBasVector<KivBasStringBase<char>> paths;
    KivBasVector<unsigned char> states;
    {
        Guard lock(m_mutex, Guard::MustAcquire);
        // Swapping with empty locals clears both members in one step under the lock. The loop
        // below then works on its own copy and can call the store with the lock free.
        paths.Swap(m_paths);
        states.Swap(m_states);
    }
    for (unsigned int i = 0; i < paths.GetSize(); ++i)
        m_store->UnregisterValueWatcher(paths[i], m_internal);
}

bool KivConfigWatcher::GetPathState(const char* valuePath, PathState& state)
{
    KivBasStringBase<char> path;
    if (KIV_FAILED(path.Assign(valuePath)))
        return false;
    Guard lock(m_mutex, Guard::MustAcquire);
    const unsigned int index = Find(path);
    // The output is left untouched when the path is not found, so the caller has to look at the
    // result first.
    if (index == m_paths.GetSize())
        return false;
    state = static_cast<PathState>(m_states[index]);
    return true;
}

int KivConfigWatcher::OnConfigValueRemoved(const KivBasStringBase<char>&)
{
    return KIV_OK;
}

void KivConfigWatcher::HandleValueConnected(const KivBasStringBase<char>& valuePath,
                                            IKivBasCommAssociativeMemoryValue& value)
{
    bool tell = false;
    {
        Guard lock(m_mutex, Guard::MustAcquire);
        const unsigned int index = Find(valuePath);
        if (index != m_paths.GetSize()) {
            // The old state decides, so it is read before the next line overwrites it. With
            // skipping on, a path in PathWatched gives false and moves to PathConnected; after a
            // removal it is PathRemoved, and the next connection gives true. With skipping off,
            // each connection of a listed path is told.
            tell = m_states[index] != PathWatched || !m_skipFirstConnection;
            m_states[index] = PathConnected;
        }
    }
    if (tell)
        OnConfigValueChanged(valuePath, value);
}

void KivConfigWatcher::HandleValueDisconnected(const KivBasStringBase<char>& valuePath)
{
    Guard lock(m_mutex, Guard::MustAcquire);
    const unsigned int index = Find(valuePath);
    // The entry stays in the list after a removal. PathRemoved is what lets a value created again
    // be told even when first connections are skipped.
    if (index != m_paths.GetSize())
        m_states[index] = PathRemoved;
    OnConfigValueRemoved(valuePath);
}

void KivConfigWatcher::ConfigWatcherInternal::OnValueConnected(const KivBasStringBase<char>& valuePath,
                                                               const KivBasCommAssociativeMemoryValueParameters&,
                                                               IKivBasCommAssociativeMemoryValue& value)
{
    m_owner->HandleValueConnected(valuePath, value);
}

void KivConfigWatcher::ConfigWatcherInternal::OnValueDisconnected(const KivBasStringBase<char>& valuePath)
{
    m_owner->HandleValueDisconnected(valuePath);
}

void KivConfigWatcher::ConfigWatcherInternal::OnValueChanged(const KivBasStringBase<char>& valuePath,
                                                             const KivBasCommAssociativeMemoryValueParameters&,
                                                             IKivBasCommAssociativeMemoryValue& value)
{
    // Changes go straight to the owner without a look at the lists or the lock, so one may still
    // arrive for a path that UnwatchValue has just dropped.
    m_owner->OnConfigValueChanged(valuePath, value);
}
