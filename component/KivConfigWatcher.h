// Follows a set of values in the store for its owner: the owner names value
// paths, and hears through two operations of its own when one comes into
// being or changes and when one is deleted.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "base/comm/KivBasCommAssociativeMemory.h"

class KivConfigWatcher {
public:
    // The state of one watched path.
    enum PathState : unsigned char {
        PathWatched = 0,    // no connection seen yet
        PathConnected = 1,  // the value is there; changes are told
        PathRemoved = 2,    // the value was deleted
    };

    // skipFirstConnection: the first connection after WatchValue is not told.
    KivConfigWatcher(KivBasCommAssociativeMemory* store, bool skipFirstConnection);
    KivConfigWatcher(const KivConfigWatcher&) = delete;
    KivConfigWatcher& operator=(const KivConfigWatcher&) = delete;

    // Each path is watched once; a path already watched gives 0. On failure
    // the lists are as before the call.
    int WatchValue(const char* valuePath);
    // 0 for a path that is not watched.
    int UnwatchValue(const char* valuePath);
    // Unregisters every path, in the order they were watched; failures are
    // not reported. Call it before the watcher goes: destruction does not.
    void UnwatchAll();

    // For tests and diagnostics: the state of a watched path, false when it
    // is not watched.
    bool GetPathState(const char* valuePath, PathState& state);

    // A watched value came into being or changed. Called without the lock,
    // on the store client's thread.
    virtual int OnConfigValueChanged(const KivBasStringBase<char>& valuePath,
                                     IKivBasCommAssociativeMemoryValue& value) = 0;
    // A value was deleted (also one no longer watched). Called with the lock
    // held (it is recursive).
    virtual int OnConfigValueRemoved(const KivBasStringBase<char>& valuePath);

protected:
    // Not deleted through this class.
    ~KivConfigWatcher() = default;

private:
    class ConfigWatcherInternal : public KivBasCommAssociativeMemoryValueWatcherBase {
    public:
        explicit ConfigWatcherInternal(KivConfigWatcher* owner) : m_owner(owner) {}
        void OnValueConnected(const KivBasStringBase<char>& valuePath, const KivBasCommAssociativeMemoryValueParameters&,
                              IKivBasCommAssociativeMemoryValue& value) override;
        void OnValueDisconnected(const KivBasStringBase<char>& valuePath) override;
        void OnValueChanged(const KivBasStringBase<char>& valuePath, const KivBasCommAssociativeMemoryValueParameters&,
                            IKivBasCommAssociativeMemoryValue& value) override;

    private:
        KivConfigWatcher* m_owner;
    };

    void HandleValueConnected(const KivBasStringBase<char>& valuePath, IKivBasCommAssociativeMemoryValue& value);
    void HandleValueDisconnected(const KivBasStringBase<char>& valuePath);
    // Index of the path in the list, or the list's size.
    unsigned int Find(const KivBasStringBase<char>& valuePath) const;
    // Under the lock: drops the path and its state; false when not there.
    bool Forget(const KivBasStringBase<char>& valuePath);

    KivBasCommAssociativeMemory* m_store;
    ConfigWatcherInternal m_internal;
    KivBasSyncMutex m_mutex;
    KivBasVector<KivBasStringBase<char>> m_paths;
    KivBasVector<unsigned char> m_states;
    bool m_skipFirstConnection;
};
