// What one store client added, watched and locked in a server, so that a
// client removes only its own items and everything goes with its connection.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasStringBase.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"

class LockRequestor;

// Record and forget run on the server's event thread; the destructor undoes
// every record under the server mutex, ignoring each failure: a watcher or
// item already gone, a creator unregistered meanwhile.
class KivBasCommAssociativeMemoryPipeConnectionServer::ClientDisconnectionCleanupManager {
public:
    enum AddedItemType : int {
        AddedSubKey = 0,
        AddedValue = 1,
        AddedChannel = 2,
        AddedLock = 3,
    };
    enum WatcherKind : int {
        KeyWatcher = 0,
        ValueWatcher = 1,
    };
    struct WatcherElement {
        unsigned int count = 0;
        int kind = KeyWatcher;
    };

    // `requestor` is the client's lock requester, through which held locks are
    // given back.
    ClientDisconnectionCleanupManager(KivBasCommAssociativeMemoryPipeConnectionServer* server,
                                      LockRequestor* requestor);
    ~ClientDisconnectionCleanupManager();
    ClientDisconnectionCleanupManager(const ClientDisconnectionCleanupManager&) = delete;
    ClientDisconnectionCleanupManager& operator=(const ClientDisconnectionCleanupManager&) = delete;

    // KIV_E_NAME_IN_USE when the name is recorded under the key with any kind.
    int RecordAddedItem(const char* keyName, const char* name, AddedItemType kind);
    // KIV_E_NOT_REGISTERED unless the name is recorded under the key with this kind.
    int ForgetAddedItem(const char* keyName, const char* name, AddedItemType kind);
    // Counts repeated registrations; KIV_E_NAME_IN_USE when the item is recorded
    // for the pipe with the other kind.
    int RecordWatcher(const char* itemName, const char* pipeName, WatcherKind kind);
    // KIV_E_NOT_REGISTERED unless the item is recorded for the pipe with this kind.
    int ForgetWatcher(const char* itemName, const char* pipeName, WatcherKind kind);
    // Counts recursive holds.
    int RecordHeldLock(const char* lockName);
    // Forgets one hold; 0 also for a lock that is not recorded.
    int ForgetHeldLock(const char* lockName);
    bool IsLockHeld(const char* lockName);

private:
    using Name = KivBasStringBase<char>;
    using AddedItems = KivBasMap<Name, AddedItemType>;
    using WatchedItems = KivBasMap<Name, WatcherElement>;

    void Cleanup();

    KivBasCommAssociativeMemoryPipeConnectionServer* m_server;
    LockRequestor* m_requestor;
    KivBasMap<Name, AddedItems> m_addedItems;
    KivBasMap<Name, unsigned int> m_heldLocks;
    KivBasMap<Name, WatchedItems> m_watchers;
};
