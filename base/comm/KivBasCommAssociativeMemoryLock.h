// The client element of one lock of the store: a named mutual exclusion that
// the lock's store server holds for its clients, across processes.
#pragma once

#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommElementLifeCycle.h"

// Acquire waits until the server grants the lock, holding the lock object's
// mutex and the pipe connection's request mutex all the while: no other
// command of this process reaches that server meanwhile, so one process must
// not acquire a lock that one of its own elements holds on the same
// connection. The server releases a client's locks when its connection goes;
// the object then forgets that it held the lock. It is not re-acquired.
class KivBasCommAssociativeMemoryLock : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    explicit KivBasCommAssociativeMemoryLock(KivBasCommAssociativeMemory& root);
    KivBasCommAssociativeMemoryLock(const KivBasCommAssociativeMemoryLock&) = delete;
    KivBasCommAssociativeMemoryLock& operator=(const KivBasCommAssociativeMemoryLock&) = delete;
    virtual ~KivBasCommAssociativeMemoryLock();

    // 0 when connected now, KIV_I_INITIALIZED_OFFLINE when the lock's server
    // is not reachable yet.
    int Initialize(const char* path);
    bool IsInitialized() const { return m_element.IsInitialized(); }
    bool IsConnected() { return m_element.Stream().IsOnline(); }
    // Does not release a held lock; call Release first.
    int Destroy();

    // The server's answer once it granted the lock (KIV_E_NOT_CONNECTED offline).
    int Acquire();
    // 0 without sending anything when the lock is not held.
    int Release();

    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override;
    void ConnectionClosed() override;

private:
    detail::KivBasCommElementLifeCycle m_element;
    unsigned char m_held = 0;
    KivBasSyncMutex m_mutex;
};
