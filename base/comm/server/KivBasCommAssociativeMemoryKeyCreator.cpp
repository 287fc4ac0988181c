// Key creators: watcher registration, change notification and the RAM key.
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"

#include "base/comm/KivBasCommAssociativeMemorySubitemParamsStringEnumerator.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

}  // namespace

namespace detail {

// The two words are packed into one rights value here and not written again, which lets GetRights
// read it without the lock. The mutex is created here too, so this has to succeed before another
// method takes a guard on it.
int KivBasCommWatchedItem::InitializeWatchedItem(unsigned int rightsLow, unsigned int rightsHigh)
{
    m_rights = KivBasCommMakeAccessRights(rightsLow, rightsHigh);
    return m_mutex.Create(false);
}

int KivBasCommWatchedItem::RegisterWatcher(KivBasCommInternalNotificationMessageForwarderBase* forwarder)
{
    Guard lock(m_mutex, Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    // FindValue points into the map, so raising the count changes the stored entry. Registering
    // one forwarder twice leaves a single entry with count 2.
    unsigned int* count = m_watchers.FindValue(forwarder);
    if (count != nullptr) {
        ++*count;
        return KIV_OK;
    }
    return m_watchers.Insert(forwarder, 1u);
}

int KivBasCommWatchedItem::UnregisterWatcher(KivBasCommInternalNotificationMessageForwarderBase* forwarder)
{
    // Must not give up: a forwarder left behind would be used after the
    // server freed it.
    Guard lock(m_mutex, Guard::MustAcquire);
    unsigned int* count = m_watchers.FindValue(forwarder);
    if (count == nullptr)
        return KIV_E_NOT_REGISTERED;
    // With a count of 2, the first call leaves 1 and the forwarder still gets messages; the second
    // reaches 0 and drops the entry.
    if (--*count > 0)
        return KIV_OK;
    return m_watchers.Remove(forwarder);
}

KivBasCommContentStateId KivBasCommWatchedItem::GetContentStateId()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    return m_stateId;
}

// Takes no lock itself: the caller's hold keeps the map from changing during the loop. The counts
// are not looked at here.
void KivBasCommWatchedItem::ForwardToWatchers(const KivBasCommNotificationMessagePointer& message)
{
    for (auto it = m_watchers.Begin(); it != m_watchers.End(); ++it)
        it->Key->ForwardMessage(message);
}

}  // namespace detail

void KivBasCommAssociativeMemoryKeyCreatorBase::NotifyKeyChanged(const char* name)
{
    // One hold spans the snapshot, the new state id and the forwarding, so the id belongs to the
    // parameters sent with it. Add and Remove already hold this mutex when they call, which works
    // because it is re-entrant.
    Guard lock(GetMutex(), Guard::MustAcquire);
    KivBasCommAssociativeMemoryKeyParameters parameters;
    GetKeyParameters(parameters);
    // The reference points at the member, so it is good only while the lock is held. A new key
    // starts at 1 and its first change sends 2; if building that message fails, the id stays at 2
    // and the next change sends 3.
    const KivBasCommContentStateId& stateId = AdvanceStateId();

    KivBasSmartPointer<KivBasCommNotPipeProtOnKeyChangedMessage, KivBasCommNotPipeProtMessage> message;
    if (message.Attach(new (std::nothrow) KivBasCommNotPipeProtOnKeyChangedMessage) < 0)
        return;
    if (message->SetParameters(name, parameters, stateId) < 0)
        return;
    ForwardToWatchers(KivBasCommNotificationMessagePointer(message));
}

int KivBasCommAssociativeMemoryKeyCreatorBase::GetNamesEnumerator(
    const KivBasCommAssociativeMemorySubItemParametersMap& (KivBasCommAssociativeMemoryKeyParameters::*map)() const,
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KivBasCommAssociativeMemoryKeyParameters parameters;
    // The derived creator fills a local object that dies on return, so the enumerator has to keep
    // names of its own.
    int r = GetKeyParameters(parameters);
    if (r < 0)
        return r;
    KivBasSmartPointer<detail::KivBasCommAssociativeMemorySubitemParamsStringEnumerator,
                       KivBasEnumerator<KivBasStringBase<char>>>
        names;
    r = names.Attach(new (std::nothrow) detail::KivBasCommAssociativeMemorySubitemParamsStringEnumerator);
    if (r >= 0)
        r = names->Initialize((parameters.*map)());
    if (r >= 0)
        enumerator = names;
    return r;
}

int KivBasCommAssociativeMemoryKeyCreatorBase::GetKeyNamesEnumerator(
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator)
{
    return GetNamesEnumerator(&KivBasCommAssociativeMemoryKeyParameters::GetSubKeys, enumerator);
}

int KivBasCommAssociativeMemoryKeyCreatorBase::GetValueNamesEnumerator(
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator)
{
    return GetNamesEnumerator(&KivBasCommAssociativeMemoryKeyParameters::GetValues, enumerator);
}

int KivBasCommAssociativeMemoryKeyCreatorBase::GetChannelNamesEnumerator(
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator)
{
    return GetNamesEnumerator(&KivBasCommAssociativeMemoryKeyParameters::GetChannels, enumerator);
}

int KivBasCommAssociativeMemoryKeyCreatorBase::GetLockNamesEnumerator(
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>& enumerator)
{
    return GetNamesEnumerator(&KivBasCommAssociativeMemoryKeyParameters::GetLocks, enumerator);
}

int KivBasCommAssociativeMemoryRamKeyCreator::Initialize(const char* path, unsigned int rightsLow,
                                                         unsigned int rightsHigh)
{
    // GetName hands this string out by reference and without the lock, so it must not change once
    // the creator is in use.
    const int r = m_name.Assign(path);
    if (r < 0)
        return r;
    return InitializeWatchedItem(rightsLow, rightsHigh);
}

int KivBasCommAssociativeMemoryRamKeyCreator::GetKeyParameters(KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    // Everything is gathered in a local copy and swapped in at the end, so a failure half way
    // leaves the caller's parameters as they were.
    KivBasCommAssociativeMemoryKeyParameters copy;
    int r = copy.SetAccessControlListParameters(m_acl);
    if (r >= 0)
        r = copy.SetSubKeys(m_subKeys);
    if (r >= 0)
        r = copy.SetValues(m_values);
    if (r >= 0)
        r = copy.SetChannels(m_channels);
    if (r >= 0)
        r = copy.SetLocks(m_locks);
    if (r < 0)
        return r;
    // The caller's flag is carried over before the swap, which would otherwise replace it with the
    // copy's own.
    copy.SetLocksIncluded(parameters.GetLocksIncluded());
    parameters.Swap(copy);
    return KIV_OK;
}

int KivBasCommAssociativeMemoryRamKeyCreator::Add(KivBasCommAssociativeMemorySubItemParametersMap& map,
                                                  const KivBasCommAssociativeMemorySubItemParameters& item)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KivBasPersistentString name;
    const int copied = name.Assign(item.GetName());
    // All four maps are checked, not just the target: with a value "a" present, adding a subkey
    // "a" gives KIV_E_NAME_IN_USE and sends no notification.
    if (m_subKeys.Exists(name) || m_values.Exists(name) || m_channels.Exists(name) || m_locks.Exists(name))
        return KIV_E_NAME_IN_USE;
    if (copied < 0)
        return copied;
    const int r = map.Insert(name, item.GetConnectionParameters());
    // Sent after the insert and still under the lock, so the snapshot holds the new item and no
    // other change slips in between.
    if (r >= 0)
        NotifyKeyChanged(m_name.GetValue());
    return r;
}

int KivBasCommAssociativeMemoryRamKeyCreator::Remove(KivBasCommAssociativeMemorySubItemParametersMap& map,
                                                     const char* name)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    KivBasPersistentString key;
    int r = key.Assign(name);
    // Only the given map is touched, so RemoveValue("a") does not take away a subkey "a".
    if (r >= 0)
        r = map.Remove(key);
    if (r >= 0)
        NotifyKeyChanged(m_name.GetValue());
    return r;
}

int KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& item)
{
    return Add(m_subKeys, item);
}

int KivBasCommAssociativeMemoryRamKeyCreator::RemoveSubkey(const char* name) { return Remove(m_subKeys, name); }

int KivBasCommAssociativeMemoryRamKeyCreator::AddValue(const KivBasCommAssociativeMemorySubItemParameters& item)
{
    return Add(m_values, item);
}

int KivBasCommAssociativeMemoryRamKeyCreator::RemoveValue(const char* name) { return Remove(m_values, name); }

int KivBasCommAssociativeMemoryRamKeyCreator::AddChannel(const KivBasCommAssociativeMemorySubItemParameters& item)
{
    return Add(m_channels, item);
}

int KivBasCommAssociativeMemoryRamKeyCreator::RemoveChannel(const char* name) { return Remove(m_channels, name); }

int KivBasCommAssociativeMemoryRamKeyCreator::AddLock(const KivBasCommAssociativeMemorySubItemParameters& item)
{
    return Add(m_locks, item);
}

int KivBasCommAssociativeMemoryRamKeyCreator::RemoveLock(const char* name) { return Remove(m_locks, name); }
