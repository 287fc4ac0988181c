// What the store server needs of a lock served in memory: the requester
// callback of a remote client and the base of every lock creator.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/comm/server/KivBasCommAssociativeMemoryAccessClass.h"

class KivBasSyncWaitable;
class KivBasCommAssociativeMemoryLockCreatorBase;

// A remote client waiting for a lock. The lock creator calls OnLockAcquired
// (holding its own mutex) when the lock passes to the requester; the
// implementation only records the result and wakes its connection.
class LockRequestor {
public:
    virtual void OnLockAcquired(int result, KivBasCommAssociativeMemoryLockCreatorBase* lock,
                                LockRequestor* requestor) = 0;

protected:
    ~LockRequestor() = default;
};

// One named, re-entrant lock of the store. The server checks its rights
// against a client's read mask before AcquireLock.
class KivBasCommAssociativeMemoryLockCreatorBase {
public:
    virtual const KivBasStringBase<char>& GetName() const = 0;
    // Blocks the calling thread until it holds the lock or `abort` is signalled.
    virtual int Acquire(KivBasSyncWaitable* abort) = 0;
    // Gives back one level of the calling thread's hold.
    virtual int Release() = 0;
    // 0 when the requester holds the lock now, KIV_I_PENDING when it was queued.
    virtual int AcquireForRequestor(LockRequestor* requestor) = 0;
    // Withdraws a request that is still queued.
    virtual void RemoveRequestor(LockRequestor* requestor) = 0;
    // Gives back one level of the requester's hold.
    virtual int ReleaseForRequestor(LockRequestor* requestor) = 0;

    KivBasCommAccessRights GetRights() const { return KivBasCommMakeAccessRights(m_rightsLow, m_rightsHigh); }

protected:
    ~KivBasCommAssociativeMemoryLockCreatorBase() = default;
    void SetRights(unsigned int low, unsigned int high)
    {
        m_rightsLow = low;
        m_rightsHigh = high;
    }

private:
    unsigned int m_rightsLow = 0;
    unsigned int m_rightsHigh = 0;
};
