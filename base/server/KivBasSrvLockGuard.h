// Holds a framework lock (a mutex or a critical section) for one scope. Taking
// a lock can fail (the wait allocates); a guard that must not give up, because
// leaving the work undone would corrupt state or leave a dangling pointer,
// retries until the lock is taken, unless the lock was never created.
#pragma once

#include "base/KivBasSyncMutex.h"

#include <sched.h>

namespace detail {

inline int KivBasSrvAcquire(KivBasSyncMutex& lock) { return lock.Acquire(-1); }
inline int KivBasSrvAcquire(KivBasSyncCriticalSection& lock) { return lock.Acquire(); }
inline bool KivBasSrvLockExists(KivBasSyncMutex& lock) { return lock.Initialized(); }
inline bool KivBasSrvLockExists(KivBasSyncCriticalSection& lock) { return lock.IsInitialized(); }

template <class LockType>
class KivBasSrvLockGuard {
public:
    enum Mode { MayFail, MustAcquire };

    KivBasSrvLockGuard(LockType& lock, Mode mode) : m_lock(lock), m_mode(mode) { Relock(); }
    KivBasSrvLockGuard(const KivBasSrvLockGuard&) = delete;
    KivBasSrvLockGuard& operator=(const KivBasSrvLockGuard&) = delete;
    ~KivBasSrvLockGuard() { Unlock(); }

    // Gives the lock up for a call that must run without it.
    void Unlock()
    {
        if (m_result >= 0)
            m_lock.Release();
        m_result = KIV_E_NOT_ACTIVE;
    }
    // Takes the lock (again).
    void Relock()
    {
        m_result = KivBasSrvAcquire(m_lock);
        while (m_result < 0 && m_mode == MustAcquire && KivBasSrvLockExists(m_lock)) {
            sched_yield();
            m_result = KivBasSrvAcquire(m_lock);
        }
    }
    bool Held() const { return m_result >= 0; }
    // The failure of taking the lock, when it was not taken.
    int Result() const { return m_result; }

private:
    LockType& m_lock;
    Mode m_mode;
    int m_result = KIV_E_NOT_ACTIVE;
};

}  // namespace detail
