// The RAM lock: ownership by thread or requestor, the arrival-ordered queue
// and the hand-over of the lock to the oldest waiter on release.
#include "base/comm/server/KivBasCommAssociativeMemoryRamLockCreator.h"

#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMultipleWaitHandler.h"
#include "base/server/KivBasSrvLockGuard.h"

namespace {
using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

// Has to succeed before the lock is used: every acquire and release takes the mutex that is
// created here, as the last step.
int KivBasCommAssociativeMemoryRamLockCreator::Initialize(const char* name, unsigned int rightsLow,
                                                          unsigned int rightsHigh)
{
    SetRights(rightsLow, rightsHigh);
    const int result = m_name.Assign(name);
    if (KIV_FAILED(result))
        return result;
    return m_mutex.Create(false);
}

bool KivBasCommAssociativeMemoryRamLockCreator::HeldByThread(pthread_t thread) const
{
    // Thread identifiers are opaque: only pthread_equal compares them.
    return m_ownerKind == OwnerThread && pthread_equal(m_ownerThread, thread) != 0;
}

// Does not wait for the lock. KIV_OK means the requestor owns it now; KIV_I_PENDING means it is
// queued and hears through OnLockAcquired once ReleaseOneLevel reaches its entry.
int KivBasCommAssociativeMemoryRamLockCreator::AcquireForRequestor(LockRequestor* requestor)
{
    Guard lock(m_mutex, Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    if (m_ownerKind == OwnerNone) {
        m_ownerKind = OwnerRequestor;
        m_ownerRequestor = requestor;
        m_holdCount = 1;
        return KIV_OK;
    }
    if (m_ownerKind == OwnerRequestor && m_ownerRequestor == requestor) {
        ++m_holdCount;
        return KIV_OK;
    }
    // The entry keeps the bare pointer, so the requestor must stay alive while it is queued. It
    // has no event, since no thread sleeps for it.
    const int result = m_waiting.PushBack(Waiting{OwnerRequestor, nullptr, requestor, pthread_t{}});
    return KIV_FAILED(result) ? result : KIV_I_PENDING;
}

// Blocks the calling thread until it owns the lock or abort is signalled; with a null abort it
// waits without a time limit.
int KivBasCommAssociativeMemoryRamLockCreator::Acquire(KivBasSyncWaitable* abort)
{
    const pthread_t self = pthread_self();
    // Lives on this stack while the queue entry points to it, so no path may return while that
    // entry is still queued.
    KivBasSyncEvent event;
    {
        Guard lock(m_mutex, Guard::MayFail);
        if (!lock.Held())
            return lock.Result();
        if (m_ownerKind == OwnerNone) {
            m_ownerKind = OwnerThread;
            m_ownerThread = self;
            m_holdCount = 1;
            return KIV_OK;
        }
        // Re-entry by the owner only counts up; queued instead, the thread would wait for its own
        // release.
        if (HeldByThread(self)) {
            ++m_holdCount;
            return KIV_OK;
        }
        // Created before the entry is queued, so a releaser never finds an entry whose event
        // cannot be set.
        int result = event.Create(KivBasSyncEvent::ManualReset, false);
        if (KIV_SUCCEEDED(result))
            result = m_waiting.PushBack(Waiting{OwnerThread, &event, nullptr, self});
        if (KIV_FAILED(result))
            return result;
    }

    // The plain wait below does not set this, so it starts as the event: a successful wait without
    // abort then counts as a grant.
    KivBasSyncWaitable* signalled = &event;
    int result;
    if (abort == nullptr) {
        result = event.InternalWait(-1);
    } else {
        KivBasSyncMultipleWaitHandler waits;
        result = waits.Insert(event);
        if (KIV_SUCCEEDED(result))
            result = waits.Insert(*abort);
        if (KIV_SUCCEEDED(result))
            result = waits.Wait(KivBasSyncMultipleWaitHandler::WaitAny, -1, &signalled);
    }
    // The releaser signals the event under the mutex: taking it here waits
    // until that call is over before the event goes out of scope.
    Guard lock(m_mutex, Guard::MustAcquire);
    // ReleaseOneLevel made this thread the owner with a hold count of 1 before it set the event,
    // so nothing is left to record.
    if (KIV_SUCCEEDED(result) && signalled == &event)
        return KIV_OK;
    // Aborted or failed: the event must not outlive its entry, and a lock
    // handed over meanwhile goes on to the next waiter.
    if (HeldByThread(self))
        ReleaseOneLevel();
    else
        RemoveThreadEntry(self);
    // A wait that ended through abort reports KIV_W_CANCELLED, even if the lock had been handed
    // over and was passed on just above.
    return KIV_SUCCEEDED(result) ? KIV_W_CANCELLED : result;
}

// Call with the mutex held. One match is enough: a thread blocks in Acquire while it is queued, so
// it has at most one entry.
void KivBasCommAssociativeMemoryRamLockCreator::RemoveThreadEntry(pthread_t thread)
{
    for (auto it = m_waiting.Begin(); it != m_waiting.End(); ++it) {
        if (it->kind == OwnerThread && pthread_equal(it->thread, thread) != 0) {
            m_waiting.Remove(it);
            return;
        }
    }
}

// Only the owning thread can release; any other caller gets KIV_E_NOT_REGISTERED and the state
// stays as it was.
int KivBasCommAssociativeMemoryRamLockCreator::Release()
{
    Guard lock(m_mutex, Guard::MustAcquire);
    if (!HeldByThread(pthread_self()))
        return KIV_E_NOT_REGISTERED;
    return ReleaseOneLevel();
}

int KivBasCommAssociativeMemoryRamLockCreator::ReleaseForRequestor(LockRequestor* requestor)
{
    Guard lock(m_mutex, Guard::MustAcquire);
    if (m_ownerKind != OwnerRequestor || m_ownerRequestor != requestor)
        return KIV_E_NOT_REGISTERED;
    return ReleaseOneLevel();
}

void KivBasCommAssociativeMemoryRamLockCreator::RemoveRequestor(LockRequestor* requestor)
{
    Guard lock(m_mutex, Guard::MustAcquire);
    if (m_ownerKind == OwnerRequestor && m_ownerRequestor == requestor) {
        ReleaseOneLevel();
        return;
    }
    // Not the owner: its oldest entry leaves the queue, so that no later release hands it the lock
    // through that entry.
    for (auto it = m_waiting.Begin(); it != m_waiting.End(); ++it) {
        if (it->kind == OwnerRequestor && it->requestor == requestor) {
            m_waiting.Remove(it);
            return;
        }
    }
}

// Call with the mutex held and the lock owned. After two acquires by one owner the count is 2: the
// first release leaves 1 and ownership unchanged, the second reaches 0 and frees the lock or hands
// it to the front of the queue.
int KivBasCommAssociativeMemoryRamLockCreator::ReleaseOneLevel()
{
    if (--m_holdCount > 0)
        return KIV_OK;
    if (m_waiting.IsEmpty()) {
        m_ownerKind = OwnerNone;
        m_ownerRequestor = nullptr;
        return KIV_OK;
    }
    // A copy, because the entry itself is gone after PopFront.
    const Waiting next = m_waiting.Front();
    m_waiting.PopFront();
    // Ownership passes straight to the waiter without going through OwnerNone, so a newcomer
    // cannot overtake the queue between release and wake-up.
    m_holdCount = 1;
    m_ownerKind = next.kind;
    if (next.kind == OwnerRequestor) {
        m_ownerRequestor = next.requestor;
        // Runs with the mutex still held, after the owner fields have been set.
        next.requestor->OnLockAcquired(KIV_OK, this, next.requestor);
        return KIV_OK;
    }
    m_ownerRequestor = nullptr;
    m_ownerThread = next.thread;
    // The woken thread already owns the lock; a failure to signal it is returned to the releaser.
    return next.event->Set();
}
