// Key creators: the server-side owners of one key each. The base holds what
// the store server needs of every key (lock, watchers, state id, rights); the
// RAM key creator keeps the key's parameters in memory.
#pragma once

#include "base/KivBasEnumerator.h"
#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/KivBasCommContentStateId.h"
#include "base/comm/server/KivBasCommAssociativeMemoryAccessClass.h"
#include "base/comm/server/KivBasCommNotificationForwarderBase.h"

namespace detail {

// What every key and value creator holds for the server: a re-entrant lock
// over all its fields, the forwarders that watch it with their registration
// counts, the content state id (1 when built) and the rights word. The
// forwarders are not owned; the server takes each out before it frees it.
class KivBasCommWatchedItem {
public:
    KivBasCommWatchedItem() { m_stateId.Initialize(); }
    KivBasCommWatchedItem(const KivBasCommWatchedItem&) = delete;
    KivBasCommWatchedItem& operator=(const KivBasCommWatchedItem&) = delete;

    // A second registration of a forwarder counts; a message reaches it once.
    int RegisterWatcher(KivBasCommInternalNotificationMessageForwarderBase* forwarder);
    // KIV_E_NOT_REGISTERED for a forwarder that is not registered.
    int UnregisterWatcher(KivBasCommInternalNotificationMessageForwarderBase* forwarder);

    // A copy taken under the lock.
    KivBasCommContentStateId GetContentStateId();
    KivBasCommAccessRights GetRights() const { return m_rights; }
    KivBasSyncMutex& GetMutex() { return m_mutex; }

protected:
    ~KivBasCommWatchedItem() = default;
    int InitializeWatchedItem(unsigned int rightsLow, unsigned int rightsHigh);
    // Under the lock: the next state id (never 0).
    const KivBasCommContentStateId& AdvanceStateId() { return ++m_stateId; }
    // Under the lock: hands the message to every watcher once.
    void ForwardToWatchers(const KivBasCommNotificationMessagePointer& message);

private:
    KivBasSyncMutex m_mutex;
    KivBasMap<KivBasCommInternalNotificationMessageForwarderBase*, unsigned int,
              KivBasCompare<KivBasCommInternalNotificationMessageForwarderBase*>>
        m_watchers;
    KivBasCommContentStateId m_stateId;
    KivBasCommAccessRights m_rights = 0;
};

}  // namespace detail

class KivBasCommAssociativeMemoryKeyCreatorBase : public detail::KivBasCommWatchedItem {
public:
    virtual ~KivBasCommAssociativeMemoryKeyCreatorBase() = default;

    virtual const KivBasStringBase<char>& GetName() const = 0;
    virtual int GetKeyParameters(KivBasCommAssociativeMemoryKeyParameters& parameters) = 0;
    // KIV_E_NAME_IN_USE when any sub-item of the key already has the name.
    virtual int AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& item) = 0;
    // Removing an absent name succeeds and still tells the watchers.
    virtual int RemoveSubkey(const char* name) = 0;
    virtual int AddValue(const KivBasCommAssociativeMemorySubItemParameters& item) = 0;
    virtual int RemoveValue(const char* name) = 0;
    virtual int AddChannel(const KivBasCommAssociativeMemorySubItemParameters& item) = 0;
    virtual int RemoveChannel(const char* name) = 0;
    virtual int AddLock(const KivBasCommAssociativeMemorySubItemParameters& item) = 0;
    virtual int RemoveLock(const char* name) = 0;

    // Advances the state id and sends the key's parameters, under the
    // reported name, to every watcher. A notification that cannot be built is
    // dropped: the change stands.
    void NotifyKeyChanged(const char* name);

    // Each on its own copy of one map's names.
    int GetKeyNamesEnumerator(KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator);
    int GetValueNamesEnumerator(KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator);
    int GetChannelNamesEnumerator(KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator);
    int GetLockNamesEnumerator(KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator);

private:
    int GetNamesEnumerator(const KivBasCommAssociativeMemorySubItemParametersMap& (
                               KivBasCommAssociativeMemoryKeyParameters::*map)() const,
                           KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator);
};

// A key held in memory. Its four sub-item maps share one name space.
class KivBasCommAssociativeMemoryRamKeyCreator : public KivBasCommAssociativeMemoryKeyCreatorBase {
public:
    KivBasCommAssociativeMemoryRamKeyCreator() = default;
    ~KivBasCommAssociativeMemoryRamKeyCreator() override = default;

    // The key's full path and its rights word (low word first). Once, before
    // the creator is registered.
    int Initialize(const char* path, unsigned int rightsLow, unsigned int rightsHigh);

    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetKeyParameters(KivBasCommAssociativeMemoryKeyParameters& parameters) override;
    int AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& item) override;
    int RemoveSubkey(const char* name) override;
    int AddValue(const KivBasCommAssociativeMemorySubItemParameters& item) override;
    int RemoveValue(const char* name) override;
    int AddChannel(const KivBasCommAssociativeMemorySubItemParameters& item) override;
    int RemoveChannel(const char* name) override;
    int AddLock(const KivBasCommAssociativeMemorySubItemParameters& item) override;
    int RemoveLock(const char* name) override;

private:
    int Add(KivBasCommAssociativeMemorySubItemParametersMap& map,
            const KivBasCommAssociativeMemorySubItemParameters& item);
    int Remove(KivBasCommAssociativeMemorySubItemParametersMap& map, const char* name);

    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryAccessControlListParameters m_acl;
    KivBasCommAssociativeMemorySubItemParametersMap m_subKeys;
    KivBasCommAssociativeMemorySubItemParametersMap m_values;
    KivBasCommAssociativeMemorySubItemParametersMap m_channels;
    KivBasCommAssociativeMemorySubItemParametersMap m_locks;
};
