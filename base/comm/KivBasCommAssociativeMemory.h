// The object through which a process uses the shared store: connects to the
// store root, keeps the registry of the elements (keys, values, channels,
// locks) and of the watchers, and owns the client's physical connections,
// watch server and path map.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/KivBasCommElementType.h"
#include "base/comm/KivBasCommPathMap.h"
#include "base/comm/KivBasCommPhysicalConnections.h"
#include "base/comm/KivBasCommWatchServer.h"
#include "base/daemon/KivBasLoggerBase.h"

// Any thread may use it. Every operation runs under the client mutex, and so
// do the elements' connection callbacks and the watchers' callbacks, which
// may therefore call back into this object on their thread. Destroy the
// elements and unregister the watchers before the root.
class KivBasCommAssociativeMemory {
public:
    KivBasCommAssociativeMemory();
    ~KivBasCommAssociativeMemory();
    KivBasCommAssociativeMemory(const KivBasCommAssociativeMemory&) = delete;
    KivBasCommAssociativeMemory& operator=(const KivBasCommAssociativeMemory&) = delete;

    // Connects to the store root that the parameters name; does not wait for
    // it (elements hear of the connection through their callbacks).
    int Initialize(const KivBasCommConnectionParameters& rootParameters);
    bool Initialized() const { return m_initialized != 0; }
    // Always 0; registrations stay.
    int Destroy();
    // Before Initialize: the traces of the client go to it.
    void SetLogger(KivBasLoggerBase* logger) { m_logger = logger; }

    // A successful registration counts on the watcher; registering a watcher
    // twice on one path fails with KIV_E_ALREADY_REGISTERED.
    int RegisterKeyWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase& watcher);
    int RegisterKeyWatcher(const char* path, KivBasCommAssociativeMemoryKeyWatcherBase& watcher);
    int UnregisterKeyWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase& watcher);
    int UnregisterKeyWatcher(const char* path, KivBasCommAssociativeMemoryKeyWatcherBase& watcher);
    int RegisterValueWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryValueWatcherBase& watcher);
    int RegisterValueWatcher(const char* path, KivBasCommAssociativeMemoryValueWatcherBase& watcher);
    int UnregisterValueWatcher(const KivBasStringBase<char>& path,
                               KivBasCommAssociativeMemoryValueWatcherBase& watcher);
    int UnregisterValueWatcher(const char* path, KivBasCommAssociativeMemoryValueWatcherBase& watcher);

    // For the element classes. The callback is told ConnectionEstablished
    // before RegisterElement returns when the path is served already, and
    // later whenever the path's connection comes up or goes. A callback never
    // registers or unregisters elements itself. Unregistering an unknown
    // callback does nothing.
    int RegisterElement(const KivBasStringBase<char>& path,
                        detail::KivBasCommAssociativeMemoryConnectionUpdateCallback& callback,
                        detail::KivBasCommElementType::Type type);
    int UnregisterElement(const KivBasStringBase<char>& path,
                          detail::KivBasCommAssociativeMemoryConnectionUpdateCallback& callback,
                          detail::KivBasCommElementType::Type type);

    // Splits off the last item: /a/b leaves /a and b, /a the root and a;
    // KIV_E_INVALID_ITEM_PATH without a separator.
    static int SeparateLastItemName(KivBasStringBase<char>& path, KivBasStringBase<char>& name);

    // The client mutex, for elements that must order their own locks after it.
    KivBasSyncMutex& GetMutex() { return m_mutex; }
    const KivBasStringBase<char>& GetNotificationPipeName() const { return m_watchServer.GetNotificationPipeName(); }

private:
    template <class Watcher, class Call>
    int ChangeWatcher(const KivBasStringBase<char>& path, Watcher& watcher, int delta, const char* text, Call call);
    template <class Watcher, class Operation>
    static int WithPath(const char* path, Watcher& watcher, Operation operation);

    KivBasSyncMutex m_mutex;
    unsigned char m_setUp = 0;
    unsigned char m_initialized = 0;
    KivBasLoggerBase* m_logger = nullptr;
    detail::KivBasCommPhysicalConnections m_physicalConnections;
    detail::KivBasCommWatchServer m_watchServer;
    detail::KivBasCommPathMap m_pathMap;
};
