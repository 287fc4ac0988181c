// A named, re-entrant lock of the store held in memory: remote clients
// (requestors, called back when the lock passes to them) and threads of this
// process (which block) queue for it strictly in arrival order.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/server/KivBasCommAssociativeMemoryLockCreatorBase.h"

#include <pthread.h>

class KivBasSyncEvent;

class KivBasCommAssociativeMemoryRamLockCreator : public KivBasCommAssociativeMemoryLockCreatorBase {
public:
    KivBasCommAssociativeMemoryRamLockCreator() = default;
    // Requests still queued are dropped unanswered.
    ~KivBasCommAssociativeMemoryRamLockCreator() = default;

    // The lock's full path and its rights word (low word first). Once, before
    // the creator is registered; the lock starts free.
    int Initialize(const char* name, unsigned int rightsLow, unsigned int rightsHigh);

    const KivBasStringBase<char>& GetName() const override { return m_name; }
    // 0 when held, KIV_W_CANCELLED when abort was signalled first.
    int Acquire(KivBasSyncWaitable* abort) override;
    // A caller that does not hold the lock gets KIV_E_NOT_REGISTERED and
    // takes nothing from the holder.
    int Release() override;
    int AcquireForRequestor(LockRequestor* requestor) override;
    // Releases the requestor's hold once when it holds the lock, else
    // withdraws its first queued request.
    void RemoveRequestor(LockRequestor* requestor) override;
    int ReleaseForRequestor(LockRequestor* requestor) override;

private:
    enum OwnerKind : unsigned int { OwnerNone = 0, OwnerThread = 1, OwnerRequestor = 2 };

    struct Waiting {
        OwnerKind kind;
        KivBasSyncEvent* event;
        LockRequestor* requestor;
        pthread_t thread;
    };

    bool HeldByThread(pthread_t thread) const;
    // Under the mutex: one level less; at 0 the lock passes to the oldest waiter.
    int ReleaseOneLevel();
    // Under the mutex: drops the first waiting entry of the thread.
    void RemoveThreadEntry(pthread_t thread);

    KivBasStringBase<char> m_name;
    KivBasList<Waiting> m_waiting;
    KivBasSyncMutex m_mutex;
    OwnerKind m_ownerKind = OwnerNone;
    LockRequestor* m_ownerRequestor = nullptr;
    pthread_t m_ownerThread{};
    unsigned int m_holdCount = 0;
};
