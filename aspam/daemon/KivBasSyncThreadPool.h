// A pool of worker threads for items of type T: threads are made on demand up
// to a maximum, stay for later items, and take waiting items first in, first
// out. A subclass supplies the work in ProcessItem; Push never waits for it.
#pragma once

#include <sched.h>

#include <new>

#include "base/KivBasElement.h"
#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasResult.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasThread.h"
#include "base/server/KivBasSrvLockGuard.h"

// At most this many items wait for a thread: each waiting scan request holds
// an open mail file, so a client that floods the daemon must not exhaust its
// descriptors or memory.
constexpr unsigned int KIV_SYNC_POOL_MAX_QUEUED_ITEMS = 512;

// Push's answer when KIV_SYNC_POOL_MAX_QUEUED_ITEMS items already wait. Only
// that one item is refused and nothing else changes: kivspamd's request
// handler answers the request with a scan response carrying
// KIV_E_OUT_OF_MEMORY and keeps the connection; any other failure of Push
// ends the connection.
constexpr int KIV_E_SYNC_POOL_QUEUE_FULL = KIV_E_TOO_MANY_OBJECTS;

// Calling order: Initialize, Start, Push..., Stop (then Start again, or the
// destructor). The owner calls Stop before destroying the pool and pushes
// nothing during or after Stop; such a Push is refused (KIV_E_NOT_ACTIVE).
// T is default-constructible and copies through KivBasCopyOne.
template <class T>
class KivBasSyncThreadPool {
public:
    KivBasSyncThreadPool() = default;
    KivBasSyncThreadPool(const KivBasSyncThreadPool&) = delete;
    KivBasSyncThreadPool& operator=(const KivBasSyncThreadPool&) = delete;
    // Ends no thread and drops no item: Stop comes first.
    virtual ~KivBasSyncThreadPool();

    // maxBusy: items that run at once (at least 1). A thread out of work ends
    // instead of waiting only while busy plus idle threads exceed keepLimit and
    // more than idleKeepLimit threads are idle.
    int Initialize(unsigned int maxBusy, unsigned int keepLimit, unsigned int idleKeepLimit);
    // Always 0.
    int Start();
    // Hands a copy of item to a thread, or queues it when maxBusy threads are
    // busy. On failure nothing was queued and ProcessItem will not see it.
    int Push(const T& item);
    // Lets every running item finish, ends every thread and drops the queued
    // items through DiscardItem without processing them. Always 0.
    int Stop();

    // A snapshot of the pool's sets, for the owner's statistics and for tests
    // that await a state (a thread gone idle, a stop under way).
    struct Counts {
        unsigned int busy = 0;
        unsigned int idle = 0;
        unsigned int ended = 0;
        unsigned int queued = 0;
        bool stopping = false;
    };
    Counts GetCounts();

protected:
    // Run on a worker thread without the pool's lock.
    virtual void ProcessItem(T& item, unsigned int threadIndex) = 0;
    virtual void DiscardItem(T&) {}
    virtual void OnThreadStart(unsigned int) {}
    virtual void OnThreadEnd(unsigned int) {}

private:
    class WorkerThread;
    using ThreadMap = KivBasMap<WorkerThread*, WorkerThread*>;
    using ThreadList = KivBasList<WorkerThread*>;
    using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

    // The pool's side of the worker's loop, all under the lock.
    bool ShouldThreadEnd();
    bool TakeQueuedItem(WorkerThread& thread);
    // False when the thread cannot be listed as ended and must go on.
    bool RetireThread(WorkerThread& thread);
    // A thread that cannot be listed idle stays busy while it waits; Stop
    // wakes it with the idle ones.
    void MakeThreadIdle(WorkerThread& thread);
    // A worker whose wait failed: no longer offered to Push.
    void AbandonIdleThread(WorkerThread& thread);

    int StartWorker(WorkerThread* thread, T* copy);
    // Takes each thread out of the list in turn (under the lock), waits for it
    // and deletes it.
    void EndThreads(ThreadList& threads);
    void EndBusyThreads();
    static void JoinAndDelete(WorkerThread* thread);
    static bool RemoveFromList(ThreadList& threads, WorkerThread* thread);

    KivBasList<T*> m_queue;
    ThreadMap m_busy;
    ThreadList m_idle;
    ThreadList m_ended;
    unsigned int m_maxBusy = 0;
    unsigned int m_keepLimit = 0;
    unsigned int m_idleKeepLimit = 0;
    KivBasSyncEvent m_stopEvent;
    bool m_started = false;
    bool m_stopping = false;
    unsigned int m_nextThreadIndex = 0;
    KivBasSyncMutex m_lock;
};

template <class T>
class KivBasSyncThreadPool<T>::WorkerThread : public KivBasThread {
public:
    explicit WorkerThread(KivBasSyncThreadPool& pool) : KivBasThread(nullptr), m_pool(pool) {}
    ~WorkerThread() override { delete m_item; }

    int Initialize(unsigned int threadIndex)
    {
        m_threadIndex = threadIndex;
        const int result = m_wake.Create(KivBasSyncEvent::ManualReset, false);
        return result < 0 ? result : KivBasThread::Initialize();
    }
    // Under the pool's lock: the item and the wake-up travel together.
    void SetItem(T* item)
    {
        m_item = item;
        Wake();
    }
    void Wake() { m_wake.Set(); }
    bool HasItem() const { return m_item != nullptr; }
    unsigned int Index() const { return m_threadIndex; }

    int ThreadProcedure() override;

private:
    friend class KivBasSyncThreadPool;

    KivBasSyncThreadPool& m_pool;
    KivBasSyncEvent m_wake;
    T* m_item = nullptr;
    unsigned int m_threadIndex = 0;
};

template <class T>
KivBasSyncThreadPool<T>::~KivBasSyncThreadPool()
{
    m_lock.Destroy();
    m_stopEvent.Destroy();
}

template <class T>
int KivBasSyncThreadPool<T>::Initialize(unsigned int maxBusy, unsigned int keepLimit, unsigned int idleKeepLimit)
{
    // No thread would ever take an item: refuse rather than queue for ever.
    if (maxBusy == 0) {
        return KIV_E_INVALID_ARG;
    }
    int result = m_stopEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (result >= 0) {
        result = m_lock.Create(false);
    }
    if (result < 0) {
        return result;
    }
    m_maxBusy = maxBusy;
    m_keepLimit = keepLimit;
    m_idleKeepLimit = idleKeepLimit;
    return KIV_OK;
}

template <class T>
int KivBasSyncThreadPool<T>::Start()
{
    Guard guard(m_lock, Guard::MustAcquire);
    m_started = true;
    return KIV_OK;
}

template <class T>
typename KivBasSyncThreadPool<T>::Counts KivBasSyncThreadPool<T>::GetCounts()
{
    Guard guard(m_lock, Guard::MustAcquire);
    Counts counts;
    counts.busy = m_busy.GetSize();
    counts.idle = m_idle.GetCount();
    counts.ended = m_ended.GetCount();
    counts.queued = m_queue.GetCount();
    counts.stopping = m_stopping;
    return counts;
}

template <class T>
int KivBasSyncThreadPool<T>::Push(const T& item)
{
    Guard guard(m_lock, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    // Threads made now would outlive Stop, which has run or is running.
    if (!m_started || m_stopping) {
        return KIV_E_NOT_ACTIVE;
    }
    const bool allBusy = m_busy.GetSize() >= m_maxBusy;
    if (allBusy && m_queue.GetCount() >= KIV_SYNC_POOL_MAX_QUEUED_ITEMS) {
        return KIV_E_SYNC_POOL_QUEUE_FULL;
    }
    T* copy = new (std::nothrow) T;
    if (copy == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    int result = KivBasCopyOne(*copy, item);
    if (result < 0) {
        delete copy;
        return result;
    }
    if (allBusy) {
        result = m_queue.PushBack(copy);
        if (result < 0) {
            delete copy;
            return result;
        }
        return KIV_OK;
    }
    if (!m_idle.IsEmpty()) {
        WorkerThread* thread = m_idle.Front();
        result = m_busy.Insert(thread, thread);
        if (result < 0) {
            delete copy;
            return result;
        }
        thread->SetItem(copy);
        m_idle.PopFront();
        return KIV_OK;
    }
    WorkerThread* thread = nullptr;
    if (!m_ended.IsEmpty()) {
        thread = m_ended.Front();
        m_ended.PopFront();
        // Its procedure has left the loop; it is reused once it has returned.
        if (thread->Initialized()) {
            result = thread->InternalWait(-1);
            if (result < 0) {
                delete thread;
                delete copy;
                return result;
            }
        }
    } else {
        thread = new (std::nothrow) WorkerThread(*this);
        if (thread == nullptr) {
            delete copy;
            return KIV_E_OUT_OF_MEMORY;
        }
        result = thread->Initialize(m_nextThreadIndex++);
        if (result < 0) {
            delete thread;
            delete copy;
            return result;
        }
    }
    return StartWorker(thread, copy);
}

template <class T>
int KivBasSyncThreadPool<T>::StartWorker(WorkerThread* thread, T* copy)
{
    thread->SetItem(copy);
    int result = m_busy.Insert(thread, thread);
    if (result < 0) {
        delete thread;
        return result;
    }
    result = thread->StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr,
                                 KivBasFlags<KivBasThread::ThreadFlag>(KivBasThread::ThreadFlagDefault));
    if (result < 0) {
        m_busy.Remove(thread);
        delete thread;
        return result;
    }
    return KIV_OK;
}

template <class T>
int KivBasSyncThreadPool<T>::WorkerThread::ThreadProcedure()
{
    m_pool.OnThreadStart(m_threadIndex);
    int exitCode = KIV_OK;
    for (;;) {
        m_wake.Reset();
        m_pool.ProcessItem(*m_item, m_threadIndex);
        delete m_item;
        m_item = nullptr;

        Guard guard(m_pool.m_lock, Guard::MustAcquire);
        if (m_pool.ShouldThreadEnd() && m_pool.RetireThread(*this)) {
            break;
        }
        if (m_pool.TakeQueuedItem(*this)) {
            continue;
        }
        m_pool.MakeThreadIdle(*this);
        guard.Unlock();

        const int waited = m_wake.InternalWait(-1);
        guard.Relock();
        // An item handed over while the wait failed is still served.
        if (m_item != nullptr) {
            continue;
        }
        if (waited < 0) {
            m_pool.AbandonIdleThread(*this);
            exitCode = waited;
        }
        break;
    }
    m_pool.OnThreadEnd(m_threadIndex);
    return exitCode;
}

template <class T>
bool KivBasSyncThreadPool<T>::ShouldThreadEnd()
{
    if (m_stopping) {
        return true;
    }
    if (!m_queue.IsEmpty()) {
        return false;
    }
    return m_busy.GetSize() + m_idle.GetCount() > m_keepLimit && m_idle.GetCount() > m_idleKeepLimit;
}

template <class T>
bool KivBasSyncThreadPool<T>::TakeQueuedItem(WorkerThread& thread)
{
    if (m_queue.IsEmpty()) {
        return false;
    }
    thread.m_item = m_queue.Front();
    m_queue.PopFront();
    return true;
}

template <class T>
bool KivBasSyncThreadPool<T>::RetireThread(WorkerThread& thread)
{
    if (m_stopping) {
        return true;
    }
    // Without room in the ended list the thread stays and serves on: ended
    // while still listed busy, it would take a slot for good.
    if (m_ended.PushBack(&thread) < 0) {
        return false;
    }
    m_busy.Remove(&thread);
    return true;
}

template <class T>
void KivBasSyncThreadPool<T>::MakeThreadIdle(WorkerThread& thread)
{
    if (m_stopping) {
        return;
    }
    if (m_idle.PushBack(&thread) >= 0) {
        m_busy.Remove(&thread);
    }
}

template <class T>
void KivBasSyncThreadPool<T>::AbandonIdleThread(WorkerThread& thread)
{
    if (m_stopping) {
        return;
    }
    if (m_ended.PushBack(&thread) >= 0) {
        RemoveFromList(m_idle, &thread);
    }
}

template <class T>
bool KivBasSyncThreadPool<T>::RemoveFromList(ThreadList& threads, WorkerThread* thread)
{
    typename ThreadList::Iterator it = threads.Find(thread);
    if (it == threads.End()) {
        return false;
    }
    threads.Remove(it);
    return true;
}

template <class T>
int KivBasSyncThreadPool<T>::Stop()
{
    {
        Guard guard(m_lock, Guard::MustAcquire);
        if (!m_started) {
            return KIV_OK;
        }
        m_stopEvent.Set();
        m_stopping = true;
        for (typename ThreadList::Iterator it = m_idle.Begin(); it != m_idle.End(); ++it) {
            (*it)->Wake();
        }
        // A busy thread waits only when it could not be listed idle; one that
        // runs an item ends after it anyway.
        for (typename ThreadMap::Iterator it = m_busy.Begin(); it != m_busy.End(); ++it) {
            it->Value->Wake();
        }
    }
    EndThreads(m_ended);
    EndThreads(m_idle);
    EndBusyThreads();

    for (;;) {
        T* item = nullptr;
        {
            Guard guard(m_lock, Guard::MustAcquire);
            if (m_queue.IsEmpty()) {
                m_stopEvent.Reset();
                m_stopping = false;
                m_started = false;
                m_nextThreadIndex = 0;
                return KIV_OK;
            }
            item = m_queue.Front();
            m_queue.PopFront();
        }
        DiscardItem(*item);
        delete item;
    }
}

template <class T>
void KivBasSyncThreadPool<T>::EndThreads(ThreadList& threads)
{
    for (;;) {
        WorkerThread* thread = nullptr;
        {
            Guard guard(m_lock, Guard::MustAcquire);
            if (threads.IsEmpty()) {
                return;
            }
            thread = threads.Front();
            threads.PopFront();
        }
        JoinAndDelete(thread);
    }
}

template <class T>
void KivBasSyncThreadPool<T>::EndBusyThreads()
{
    for (;;) {
        WorkerThread* thread = nullptr;
        {
            Guard guard(m_lock, Guard::MustAcquire);
            if (m_busy.IsEmpty()) {
                return;
            }
            thread = m_busy.Begin()->Value;
            m_busy.Remove(thread);
        }
        JoinAndDelete(thread);
    }
}

template <class T>
void KivBasSyncThreadPool<T>::JoinAndDelete(WorkerThread* thread)
{
    // A failed wait would leave a running thread on a deleted object: retry.
    while (thread->Initialized() && thread->InternalWait(-1) < 0) {
        sched_yield();
    }
    delete thread;
}
