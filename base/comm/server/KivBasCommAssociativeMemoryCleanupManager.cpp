// The records of one store client and their undoing when its connection ends.
#include "base/comm/server/KivBasCommAssociativeMemoryCleanupManager.h"

#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryLockCreatorBase.h"
#include "base/server/KivBasSrvLockGuard.h"

using CleanupManager = KivBasCommAssociativeMemoryPipeConnectionServer::ClientDisconnectionCleanupManager;

namespace {

// The outer and inner map keys of one record.
int CopyNames(const char* outerText, KivBasStringBase<char>& outer, const char* innerText,
              KivBasStringBase<char>& inner)
{
    // The inner name is copied only once the outer one succeeded, so the caller gets the first
    // failure and does not touch a map with half a pair of names.
    const int r = outer.Assign(outerText);
    return r < 0 ? r : inner.Assign(innerText);
}

}  // namespace

CleanupManager::ClientDisconnectionCleanupManager(KivBasCommAssociativeMemoryPipeConnectionServer* server,
                                                  LockRequestor* requestor)
    : m_server(server), m_requestor(requestor)
{
}

CleanupManager::~ClientDisconnectionCleanupManager() { Cleanup(); }

// Files the item under its parent key, making the key's inner map on first use. An empty inner map
// is taken out again here and in ForgetAddedItem, so unused key entries do not pile up.
int CleanupManager::RecordAddedItem(const char* keyName, const char* name, AddedItemType kind)
{
    Name key;
    Name item;
    int r = CopyNames(keyName, key, name, item);
    if (r < 0)
        return r;
    AddedItems* items = m_addedItems.FindValue(key);
    if (items == nullptr) {
        r = m_addedItems.Insert(key, AddedItems());
        if (r < 0)
            return r;
        // Insert was given a temporary empty map, so the stored one has to be looked up before an
        // item can go into it.
        items = m_addedItems.FindValue(key);
    }
    // The inner map is keyed by name alone: with a value x on record, adding a channel x under the
    // same key is refused too.
    if (items->Exists(item))
        return KIV_E_NAME_IN_USE;
    r = items->Insert(item, kind);
    if (r < 0 && items->GetSize() == 0)
        m_addedItems.Remove(key);
    return r;
}

int CleanupManager::ForgetAddedItem(const char* keyName, const char* name, AddedItemType kind)
{
    Name key;
    Name item;
    int r = CopyNames(keyName, key, name, item);
    if (r < 0)
        return r;
    AddedItems* items = m_addedItems.FindValue(key);
    if (items == nullptr)
        return KIV_E_NOT_REGISTERED;
    const AddedItemType* recorded = items->FindValue(item);
    // The kind must match as well, or a command to remove a channel could drop the record of a
    // value of that name and leave the value itself without an undo.
    if (recorded == nullptr || *recorded != kind)
        return KIV_E_NOT_REGISTERED;
    r = items->Remove(item);
    if (r >= 0 && items->GetSize() == 0)
        r = m_addedItems.Remove(key);
    return r;
}

// The outer map key is the pipe and the inner one the watched item, the reverse of the parameter
// order. Registering an item twice for one pipe gives count 2, so it takes two ForgetWatcher
// calls, or two removals in Cleanup, to undo it.
int CleanupManager::RecordWatcher(const char* itemName, const char* pipeName, WatcherKind kind)
{
    Name pipe;
    Name item;
    int r = CopyNames(pipeName, pipe, itemName, item);
    if (r < 0)
        return r;
    WatchedItems* items = m_watchers.FindValue(pipe);
    if (items == nullptr) {
        r = m_watchers.Insert(pipe, WatchedItems());
        if (r < 0)
            return r;
        items = m_watchers.FindValue(pipe);
    }
    WatcherElement* element = items->FindValue(item);
    if (element == nullptr) {
        WatcherElement fresh;
        fresh.count = 1;
        fresh.kind = kind;
        r = items->Insert(item, fresh);
        if (r < 0 && items->GetSize() == 0)
            m_watchers.Remove(pipe);
        return r;
    }
    if (element->kind != kind)
        return KIV_E_NAME_IN_USE;
    ++element->count;
    return KIV_OK;
}

int CleanupManager::ForgetWatcher(const char* itemName, const char* pipeName, WatcherKind kind)
{
    Name pipe;
    Name item;
    int r = CopyNames(pipeName, pipe, itemName, item);
    if (r < 0)
        return r;
    WatchedItems* items = m_watchers.FindValue(pipe);
    if (items == nullptr)
        return KIV_E_NOT_REGISTERED;
    WatcherElement* element = items->FindValue(item);
    if (element == nullptr || element->kind != kind)
        return KIV_E_NOT_REGISTERED;
    // With count 2 the first call leaves 1 and keeps the record; the second reaches 0 and removes
    // it. A stored count is at least 1, so the unsigned value does not wrap.
    if (--element->count > 0)
        return KIV_OK;
    r = items->Remove(item);
    if (r >= 0 && items->GetSize() == 0)
        r = m_watchers.Remove(pipe);
    return r;
}

int CleanupManager::RecordHeldLock(const char* lockName)
{
    Name lock;
    const int r = lock.Assign(lockName);
    if (r < 0)
        return r;
    unsigned int* count = m_heldLocks.FindValue(lock);
    if (count != nullptr) {
        ++*count;
        return KIV_OK;
    }
    return m_heldLocks.Insert(lock, 1u);
}

int CleanupManager::ForgetHeldLock(const char* lockName)
{
    Name lock;
    const int r = lock.Assign(lockName);
    if (r < 0)
        return r;
    unsigned int* count = m_heldLocks.FindValue(lock);
    if (count == nullptr)
        return KIV_OK;
    // A lock held three times drops to 2, then 1, and stays on record; the third call removes it,
    // after which IsLockHeld answers false.
    if (--*count > 0)
        return KIV_OK;
    return m_heldLocks.Remove(lock);
}

bool CleanupManager::IsLockHeld(const char* lockName)
{
    Name lock;
    // A name that cannot be copied counts as not held, so ReleaseLock turns the request down.
    return lock.Assign(lockName) >= 0 && m_heldLocks.Exists(lock);
}

void CleanupManager::Cleanup()
{
    // Must not give up: a record left undone would leave another client's
    // view of the store with items and locks of a client that is gone.
    detail::KivBasSrvLockGuard<KivBasSyncMutex> lock(m_server->GetMutex(),
                                                     detail::KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);

    for (auto pipe = m_watchers.Begin(); pipe != m_watchers.End(); ++pipe) {
        for (auto item = pipe->Value.Begin(); item != pipe->Value.End(); ++item) {
            // One removal per counted registration. Other clients may watch through the same pipe
            // name, so no more are taken back than this client recorded.
            for (unsigned int i = 0; i < item->Value.count; ++i) {
                if (item->Value.kind == KeyWatcher)
                    m_server->RemoveKeyWatcher(item->Key.GetValue(), pipe->Key.GetValue());
                else
                    m_server->RemoveValueWatcher(item->Key.GetValue(), pipe->Key.GetValue());
            }
        }
    }
    m_watchers.Clear();

    for (auto key = m_addedItems.Begin(); key != m_addedItems.End(); ++key) {
        KivBasCommAssociativeMemoryKeyCreatorBase* creator = m_server->GetKeyCreator(key->Key.GetValue());
        if (creator == nullptr)
            continue;
        for (auto item = key->Value.Begin(); item != key->Value.End(); ++item) {
            const char* name = item->Key.GetValue();
            switch (item->Value) {
            case AddedSubKey:
                creator->RemoveSubkey(name);
                break;
            case AddedValue:
                creator->RemoveValue(name);
                break;
            case AddedChannel:
                creator->RemoveChannel(name);
                break;
            case AddedLock:
                creator->RemoveLock(name);
                break;
            }
        }
    }
    m_addedItems.Clear();

    for (auto held = m_heldLocks.Begin(); held != m_heldLocks.End(); ++held) {
        KivBasCommAssociativeMemoryLockCreatorBase* creator = m_server->GetLockCreator(held->Key.GetValue());
        if (creator == nullptr)
            continue;
        // A recursive hold is released as often as it was taken: with a count of 2, a single
        // release would leave the lock with a client that is gone.
        for (unsigned int i = 0; i < held->Value; ++i)
            creator->ReleaseForRequestor(m_requestor);
    }
    m_heldLocks.Clear();
}
