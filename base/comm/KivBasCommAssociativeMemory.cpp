// The store client's root object: its set-up and start, the registry of the
// elements and watchers, all under the client mutex.
#include "base/comm/KivBasCommAssociativeMemory.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvLogRecord.h"

namespace {

using MutexGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

constexpr char PATH_SEPARATOR = '/';

}  // namespace

// Uses this and m_logger, so it works only in non-static members. The number it logs is the
// element type for elements but the count change, 1 or -1, for watchers.
#define KIV_CLIENT_TRACE(level, text, path, object, type)                                               \
    KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_COMM_CLIENT, level, KivLogObject(this), KivLogString(text),   \
                KivLogString((path).GetValue()), KivLogInt32(type), KivLogObject(object))

// Members are built in the order of their declaration: the mutex first, then the connections and
// the watch server that refer to it, and last the path map that refers to both. Destruction runs
// the other way round, so keep the declaration order.
KivBasCommAssociativeMemory::KivBasCommAssociativeMemory()
    : m_physicalConnections(m_mutex), m_watchServer(m_mutex), m_pathMap(m_watchServer, m_physicalConnections)
{
}

// The stops must come before the members are destroyed, since their threads use the mutex.
KivBasCommAssociativeMemory::~KivBasCommAssociativeMemory() { Destroy(); }

// Works in two stages: a set-up done once per object, then the root parameters and the two starts
// on every call, so the object can be started again after Destroy. The set-up flag is tested
// before the mutex exists, so calls must not overlap.
int KivBasCommAssociativeMemory::Initialize(const KivBasCommConnectionParameters& rootParameters)
{
    int result = KIV_OK;
    if (m_setUp == 0) {
        // The mutex comes first because the other three work on it and the guard below locks it.
        result = m_mutex.Create(false);
        if (KIV_SUCCEEDED(result))
            result = m_watchServer.Initialize(&m_pathMap, m_logger);
        if (KIV_SUCCEEDED(result))
            result = m_pathMap.Initialize(m_logger);
        if (KIV_SUCCEEDED(result))
            result = m_physicalConnections.Initialize(m_logger);
        if (KIV_FAILED(result))
            return result;
        // Set only when all four steps have succeeded; after a failure the next call begins again
        // with the mutex.
        m_setUp = 1;
    }
    {
        // The guard's block ends before the starts below, so neither of them runs with the client
        // mutex held.
        MutexGuard lock(m_mutex, MutexGuard::MayFail);
        if (!lock.Held())
            return lock.Result();
        result = m_pathMap.SetRootConnectionParameters(rootParameters);
    }
    if (KIV_FAILED(result))
        return result;
    result = m_physicalConnections.Start();
    if (KIV_FAILED(result))
        return result;
    result = m_watchServer.Start();
    if (KIV_FAILED(result)) {
        // Undone here because m_initialized is still 0, and Destroy would therefore not stop the
        // connections.
        m_physicalConnections.Stop();
        return result;
    }
    // Set last, as Destroy stops only a client whose two starts have both succeeded.
    m_initialized = 1;
    return KIV_OK;
}

int KivBasCommAssociativeMemory::Destroy()
{
    // Without the client mutex: both stops wait for threads that take it.
    if (m_initialized != 0) {
        // The reverse of the order in which Initialize started them.
        m_watchServer.Stop();
        m_physicalConnections.Stop();
        // This object's own traces end here; to have them after a restart, call SetLogger again
        // before Initialize.
        m_logger = nullptr;
        // m_setUp stays 1, so a later Initialize keeps the mutex and the registrations and only
        // sets the root and starts. A second Destroy finds 0 here and does nothing.
        m_initialized = 0;
    }
    return KIV_OK;
}

int KivBasCommAssociativeMemory::RegisterElement(const KivBasStringBase<char>& path,
                                                 detail::KivBasCommAssociativeMemoryConnectionUpdateCallback& callback,
                                                 detail::KivBasCommElementType::Type type)
{
    MutexGuard lock(m_mutex, MutexGuard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KIV_CLIENT_TRACE(KIV_LOG_LEVEL_DEBUG, "RegisterElement", path, &callback, type);
    // Only the callback's address is passed on, so the callback must stay alive until
    // UnregisterElement has returned. It may be called from within this line, with the mutex held.
    return m_pathMap.RegisterCallback(path, &callback, type);
}

int KivBasCommAssociativeMemory::UnregisterElement(const KivBasStringBase<char>& path,
                                                   detail::KivBasCommAssociativeMemoryConnectionUpdateCallback& callback,
                                                   detail::KivBasCommElementType::Type type)
{
    MutexGuard lock(m_mutex, MutexGuard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KIV_CLIENT_TRACE(KIV_LOG_LEVEL_DEBUG, "UnregisterElement", path, &callback, type);
    // The path and the callback alone identify the registration; type serves only the trace. Once
    // the mutex is held, the result is KIV_OK, whether or not the callback was known.
    m_pathMap.UnregisterCallback(path, &callback);
    return KIV_OK;
}

// The common body of the four watcher operations. The registry and the watcher's count change
// under one hold of the mutex, so no other thread that takes it sees one without the other.
template <class Watcher, class Call>
int KivBasCommAssociativeMemory::ChangeWatcher(const KivBasStringBase<char>& path, Watcher& watcher, int delta,
                                               const char* text, Call call)
{
    MutexGuard lock(m_mutex, MutexGuard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KIV_CLIENT_TRACE(KIV_LOG_LEVEL_DETAIL, text, path, &watcher, delta);
    const int result = call();
    // A watcher registered on two paths counts 2. Registering it again on one of them fails and
    // leaves 2; unregistering both brings it back to 0.
    if (KIV_SUCCEEDED(result))
        watcher.ChangeRegistrationCount(delta);
    return result;
}

// Lets the C-string forms share the string forms. The copy ends with this call, so the operation
// must not keep a reference to it. The mutex is taken inside the operation, not here, and a failed
// copy returns before anything is registered.
template <class Watcher, class Operation>
int KivBasCommAssociativeMemory::WithPath(const char* path, Watcher& watcher, Operation operation)
{
    KivBasStringBase<char> copy;
    const int result = copy.Assign(path);
    return KIV_FAILED(result) ? result : operation(copy, watcher);
}

int KivBasCommAssociativeMemory::RegisterKeyWatcher(const KivBasStringBase<char>& path,
                                                    KivBasCommAssociativeMemoryKeyWatcherBase& watcher)
{
    return ChangeWatcher(path, watcher, 1, "RegisterKeyWatcher",
                         [&] { return m_watchServer.RegisterKeyChangeWatcher(path, &watcher); });
}

int KivBasCommAssociativeMemory::UnregisterKeyWatcher(const KivBasStringBase<char>& path,
                                                      KivBasCommAssociativeMemoryKeyWatcherBase& watcher)
{
    return ChangeWatcher(path, watcher, -1, "UnregisterKeyWatcher",
                         [&] { return m_watchServer.UnregisterKeyChangeWatcher(path, &watcher); });
}

int KivBasCommAssociativeMemory::RegisterValueWatcher(const KivBasStringBase<char>& path,
                                                      KivBasCommAssociativeMemoryValueWatcherBase& watcher)
{
    return ChangeWatcher(path, watcher, 1, "RegisterValueWatcher",
                         [&] { return m_watchServer.RegisterValueChangeWatcher(path, &watcher); });
}

int KivBasCommAssociativeMemory::UnregisterValueWatcher(const KivBasStringBase<char>& path,
                                                        KivBasCommAssociativeMemoryValueWatcherBase& watcher)
{
    return ChangeWatcher(path, watcher, -1, "UnregisterValueWatcher",
                         [&] { return m_watchServer.UnregisterValueChangeWatcher(path, &watcher); });
}

int KivBasCommAssociativeMemory::RegisterKeyWatcher(const char* path,
                                                    KivBasCommAssociativeMemoryKeyWatcherBase& watcher)
{
    // The lambda passes a string object, which selects the other overload; passing the C string
    // would call this one again without end.
    return WithPath(path, watcher, [this](const KivBasStringBase<char>& p, auto& w) { return RegisterKeyWatcher(p, w); });
}

int KivBasCommAssociativeMemory::UnregisterKeyWatcher(const char* path,
                                                      KivBasCommAssociativeMemoryKeyWatcherBase& watcher)
{
    return WithPath(path, watcher,
                    [this](const KivBasStringBase<char>& p, auto& w) { return UnregisterKeyWatcher(p, w); });
}

int KivBasCommAssociativeMemory::RegisterValueWatcher(const char* path,
                                                      KivBasCommAssociativeMemoryValueWatcherBase& watcher)
{
    return WithPath(path, watcher,
                    [this](const KivBasStringBase<char>& p, auto& w) { return RegisterValueWatcher(p, w); });
}

int KivBasCommAssociativeMemory::UnregisterValueWatcher(const char* path,
                                                        KivBasCommAssociativeMemoryValueWatcherBase& watcher)
{
    return WithPath(path, watcher,
                    [this](const KivBasStringBase<char>& p, auto& w) { return UnregisterValueWatcher(p, w); });
}

// Works only on its two arguments, so it needs no mutex.
int KivBasCommAssociativeMemory::SeparateLastItemName(KivBasStringBase<char>& path, KivBasStringBase<char>& name)
{
    // For /a/b the separator is at 2: the name starts at 3 and the path is cut to two elements,
    // /a. For /a it is at 0, which leaves the empty path, the root.
    const unsigned int separator = path.FindRight(PATH_SEPARATOR);
    if (separator == KIV_STRING_NPOS)
        return KIV_E_INVALID_ITEM_PATH;
    KivBasStringBase<char> last;
    // The name must be copied out before the path is shortened, as the cut removes it.
    int result = path.GetSubStringToEnd(last, separator + 1);
    if (KIV_SUCCEEDED(result))
        result = path.ResizeElements(separator);
    if (KIV_FAILED(result))
        return result;
    // The swap comes after every step that can fail, so on failure name still has its old text.
    name.Swap(last);
    return KIV_OK;
}
