// Which store server serves which path: one entry per path in use and per
// ancestor of such a path. Each entry but the root's watches its parent key,
// learns its server's pipe from the parent's sub-item maps, holds the
// connection to it and tells the elements registered on the path when that
// connection comes up or goes.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/KivBasCommElementType.h"
#include "base/comm/KivBasCommPhysicalConnections.h"
#include "base/daemon/KivBasLoggerBase.h"

namespace detail {

class KivBasCommWatchServer;
class KivBasCommPathMap;

// Runs only under the client mutex; takes no lock of its own.
class KivBasCommPathMapElement : public KivBasCommAssociativeMemoryKeyWatcherBase,
                                 public KivBasCommPathConnectionCallback,
                                 public KivBasCommPhysicalConnectionUser {
public:
    KivBasCommPathMapElement(KivBasCommElementType::Type type, KivBasCommPathMap& pathMap);
    ~KivBasCommPathMapElement() override;
    KivBasCommPathMapElement(const KivBasCommPathMapElement&) = delete;
    KivBasCommPathMapElement& operator=(const KivBasCommPathMapElement&) = delete;

    // Watches the parent key.
    int Initialize(const KivBasStringBase<char>& path, const KivBasStringBase<char>& name,
                   const KivBasStringBase<char>& parentPath);
    // Connects to the root and watches itself; watchFailed tells that the
    // entry may already be gone.
    int InitializeRoot(const KivBasStringBase<char>& path, const KivBasStringBase<char>& name,
                       const KivBasCommConnectionParameters& rootParameters, bool& watchFailed);

    // A callback that is told ConnectionEstablished at once when the path is
    // connected.
    int RegisterCallback(KivBasCommAssociativeMemoryConnectionUpdateCallback* callback);
    // An unknown callback is ignored.
    void UnregisterCallback(KivBasCommAssociativeMemoryConnectionUpdateCallback* callback);
    int WatcherCountInc();
    int WatcherCountDec();
    // Deletes the entry (and, up the tree, unused ancestors) when nothing uses
    // it; nothing may touch it afterwards.
    int ReleaseIfApplicable();

    // From the physical connections' worker thread.
    void ConnectionStateChanged(KivBasCommPhysicalConnectionBase::ConnectionState state) override;
    void ReplaceClosedRootConnection(const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection) override;

    // The parent key's watch.
    void OnKeyConnected(const KivBasStringBase<char>& path,
                        const KivBasCommAssociativeMemoryKeyParameters& parameters) override;
    void OnKeyDisconnected(const KivBasStringBase<char>& path) override;
    void OnKeyChanged(const KivBasStringBase<char>& path,
                      const KivBasCommAssociativeMemoryKeyParameters& parameters) override;
    // The path's own watch.
    void WatcherConnectionUp() override;
    void WatcherConnectionDown() override;

    KivBasCommElementType::Type GetType() const { return m_type; }
    const KivBasStringBase<char>& GetPath() const { return m_path; }
    int GetWatcherCount() const { return m_watcherCount; }
    bool IsReported() const { return m_reported; }
    bool IsWatching() const { return m_watching; }
    const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& GetConnection() const { return m_connection; }

private:
    int OnParentChanged(const KivBasCommAssociativeMemoryKeyParameters& parentParameters);
    int HandleConnectedConnection();
    void ReportEstablishedConnection();
    void ReportClosedConnection();
    int StartWatching();
    int StopWatching(bool unregister);
    void ReleaseCurrentConnection(bool unregister);
    // Callbacks run between Enter and Leave may make the entry unused; it is
    // released once the outermost call has finished with it. Nothing may
    // touch the entry after Leave.
    void Enter() { ++m_busy; }
    void Leave();

    KivBasList<KivBasCommAssociativeMemoryConnectionUpdateCallback*> m_callbacks;
    int m_watcherCount = 0;
    KivBasCommPathMap& m_pathMap;
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> m_connection;
    KivBasCommElementType::Type m_type;
    bool m_reported = false;
    bool m_watching = false;
    bool m_root = false;
    KivBasStringBase<char> m_path;
    KivBasPersistentString m_name;  // as the parent's sub-item maps list it
    KivBasStringBase<char> m_parentPath;
    unsigned int m_busy = 0;
    bool m_releasePending = false;
};

class KivBasCommPathMap {
public:
    KivBasCommPathMap(KivBasCommWatchServer& watchServer, KivBasCommPhysicalConnections& physicalConnections);
    // Deletes every entry without unregistering anything.
    ~KivBasCommPathMap();
    KivBasCommPathMap(const KivBasCommPathMap&) = delete;
    KivBasCommPathMap& operator=(const KivBasCommPathMap&) = delete;

    int Initialize(KivBasLoggerBase* logger);
    int SetRootConnectionParameters(const KivBasCommConnectionParameters& parameters);

    // KIV_E_INVALID_ITEM_PATH for a malformed path or one whose items clash
    // with entries of another type.
    int RegisterCallback(const KivBasStringBase<char>& path,
                         KivBasCommAssociativeMemoryConnectionUpdateCallback* callback,
                         KivBasCommElementType::Type type);
    void UnregisterCallback(const KivBasStringBase<char>& path,
                            KivBasCommAssociativeMemoryConnectionUpdateCallback* callback);
    // From the watch server; the path is normalised.
    int WatcherCountInc(const KivBasStringBase<char>& path, KivBasCommElementType::Type type);
    int WatcherCountDec(const KivBasStringBase<char>& path);

    KivBasCommPathMapElement* GetElement(const KivBasStringBase<char>& path);
    int CreateOrGetElement(const KivBasStringBase<char>& path, KivBasCommPathMapElement*& element,
                           KivBasCommElementType::Type type);
    int InsertSingleElement(const KivBasStringBase<char>& path, const KivBasStringBase<char>& parentPath,
                            const KivBasStringBase<char>& name, KivBasCommPathMapElement*& element,
                            KivBasCommElementType::Type type);
    void DeleteElement(const KivBasStringBase<char>& path);

    KivBasCommWatchServer& GetWatchServer() { return m_watchServer; }
    KivBasCommPhysicalConnections& GetPhysicalConnections() { return m_physicalConnections; }
    const KivBasCommConnectionParameters& GetRootConnectionParameters() const { return m_rootParameters; }
    unsigned int GetElementCount() const { return m_entries.GetSize(); }

private:
    KivBasMap<KivBasStringBase<char>, KivBasCommPathMapElement*> m_entries;
    KivBasCommWatchServer& m_watchServer;
    KivBasCommPhysicalConnections& m_physicalConnections;
    KivBasCommConnectionParameters m_rootParameters;
    KivBasLoggerBase* m_logger = nullptr;
};

}  // namespace detail
