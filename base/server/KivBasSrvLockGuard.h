// Holds a framework lock (a mutex or a critical section) for one scope; a lock
// that could not be taken is not released.
#pragma once

#include "base/KivBasSyncMutex.h"

namespace detail {

inline int KivBasSrvAcquire(KivBasSyncMutex& lock) { return lock.Acquire(-1); }
inline int KivBasSrvAcquire(KivBasSyncCriticalSection& lock) { return lock.Acquire(); }

template <class LockType>
class KivBasSrvLockGuard {
public:
    explicit KivBasSrvLockGuard(LockType& lock) : m_lock(lock), m_held(KivBasSrvAcquire(lock) >= 0) {}
    KivBasSrvLockGuard(const KivBasSrvLockGuard&) = delete;
    KivBasSrvLockGuard& operator=(const KivBasSrvLockGuard&) = delete;
    ~KivBasSrvLockGuard() { Unlock(); }

    // Gives the lock up for a call that must run without it, and takes it again.
    void Unlock()
    {
        if (m_held)
            m_lock.Release();
        m_held = false;
    }
    void Relock() { m_held = KivBasSrvAcquire(m_lock) >= 0; }
    bool Held() const { return m_held; }

private:
    LockType& m_lock;
    bool m_held;
};

}  // namespace detail
