// The spin lock's attempts through an interlocked compare-exchange.
#include "base/daemon/KivBasSyncSpinLock.h"

#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"
#include "base/KivBasTime.h"

int KivBasSyncSpinLockGuard::Acquire(KivBasSyncSpinLock* lock)
{
    // Taking the lock this guard holds would wait for itself for ever.
    if (m_held && m_lock == lock)
        return KIV_OK;
    while (KivBasSyncInterlockedCompareExchange(&lock->m_state, 1, 0) != 0) {
        const int result = KivSleep(lock->m_sleepMs);
        if (result < 0)
            return result;
    }
    Release();
    m_lock = lock;
    m_held = true;
    return KIV_OK;
}

void KivBasSyncSpinLockGuard::Release()
{
    if (!m_held || m_lock == nullptr)
        return;
    KivBasSyncInterlockedCompareExchange(&m_lock->m_state, 0, 1);
    m_held = false;
}
