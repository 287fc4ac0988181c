// The waitable-handle layer: handle records, wait queues, the satisfy pass that
// hands signalled handles to their earliest waiters, and thread start and end.
// One process-wide mutex, sp_biglock, guards every record and every waiter.
#include "base/sp_handle.h"

#include "base/KivBasThreadId.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

// Must differ from every value a finished wait can store: SP_WAIT_TIMEOUT is -1, and indexes and
// counts start at 0. A waiter still holding this value has not been served, which is what the
// sleep loops and sp_wait_satisfied test.
constexpr int SP_RESULT_WAITING = -2;
constexpr int SP_WQ_INITIAL_SIZE = 8;
constexpr long SP_NSEC_PER_SEC = 1000000000L;
constexpr long SP_NSEC_PER_MSEC = 1000000L;
constexpr unsigned int SP_MSEC_PER_SEC = 1000u;

pthread_mutex_t sp_biglock = PTHREAD_MUTEX_INITIALIZER;

// One running wait.
struct sp_waiter {
    // SP_RESULT_WAITING until the wait is decided. The thread that signals a handle writes it
    // under sp_biglock, so the sleeping thread finds its outcome here on waking.
    int result;
    bool waitall;
    pthread_cond_t cond;
    // The caller's own array, not a copy. It stays valid because sp_waitfor_multi does not return
    // while the waiter is queued.
    sp_handle* const* handles;
    int count;
    // The waiting thread's identity, needed because a mutex may be handed over by code running on
    // the releasing thread, where pthread_self() would name the wrong owner.
    pthread_t thread;
    pid_t tid;  // the kernel's id of the waiting thread, for the dumps
};

// Takes sp_biglock and gives it back when it goes out of scope.
class sp_lock_guard {
public:
    int lock()
    {
        const int rc = pthread_mutex_lock(&sp_biglock);
        m_locked = (rc == 0);
        return rc;
    }
    int unlock()
    {
        // Cleared before the unlock so that the destructor does not unlock a second time, whatever
        // the call returns.
        m_locked = false;
        return pthread_mutex_unlock(&sp_biglock);
    }
    // Covers the early error returns taken while the lock is held, such as EPERM in
    // sp_mutex_release.
    ~sp_lock_guard()
    {
        if (m_locked)
            pthread_mutex_unlock(&sp_biglock);
    }

private:
    bool m_locked = false;
};

}  // namespace

struct sp_handle {
    int type;
    // One reference from creation, plus one for each entry in a running wait's handle array. The
    // record is destroyed when the count reaches 0.
    int cnt;
    // Waiters in arrival order, an array of wq_size slots with the first wq_nr in use. A waiter
    // that has been served stays queued until its own thread wakes and removes itself.
    sp_waiter** wq;
    int wq_size;
    int wq_nr;
};

namespace {

struct sp_event : sp_handle {
    bool manualreset;
    bool signaled;
};

// Ownership is the owned flag; owner is only meaningful while it is set.
struct sp_mutex : sp_handle {
    // Recursion depth: how many acquisitions the owner has yet to release. It is 0 while the mutex
    // is free.
    int state;
    bool owned;
    pthread_t owner;
    pid_t owner_tid;
};

// The count stays within 0 and count_max when it is created and when it is released.
struct sp_semaphore : sp_handle {
    int count;
    int count_max;
};

// A thread record is shared by its handle and its running thread. When the
// last reference is closed while the thread runs, the POSIX thread is detached
// and the record is marked orphaned: the thread frees it after its result.
struct sp_thread : sp_handle {
    pthread_t tid;
    sp_thread_func func;
    void* arg;
    int finished;
    // The errno value sp_thread_run met while reporting its end, or 0. sp_handle_destroy returns
    // it after joining the thread.
    int error;
    int exit_code;
    bool orphaned;
};

// Reads type without the lock, which works because type is written once at creation and not
// changed afterwards. The caller must still hold a reference.
bool sp_is(const sp_handle* handle, int type) { return handle != nullptr && handle->type == type; }

int sp_handle_create(sp_handle* handle, int type)
{
    handle->type = type;
    handle->cnt = 1;
    handle->wq_nr = 0;
    handle->wq_size = SP_WQ_INITIAL_SIZE;
    handle->wq = new (std::nothrow) sp_waiter*[SP_WQ_INITIAL_SIZE];
    return handle->wq == nullptr ? ENOMEM : 0;
}

// A new record of one kind, with its wait queue and one reference; null when
// memory runs out.
template <typename Record>
Record* sp_handle_new(int type)
{
    // The empty braces zero the whole record, so a new mutex starts free and a new thread starts
    // unfinished without further assignments.
    auto* record = new (std::nothrow) Record{};
    if (record == nullptr)
        return nullptr;
    if (sp_handle_create(record, type) != 0) {
        delete record;
        return nullptr;
    }
    return record;
}

// The structs have no virtual destructor, so the record must be cast back to its concrete type
// before delete. A new handle kind needs its own case here, or it would be deleted as a thread.
void sp_handle_free(sp_handle* handle)
{
    delete[] handle->wq;
    switch (handle->type) {
    case SP_EVENT:
        delete static_cast<sp_event*>(handle);
        break;
    case SP_MUTEX:
        delete static_cast<sp_mutex*>(handle);
        break;
    case SP_SEMAPHORE:
        delete static_cast<sp_semaphore*>(handle);
        break;
    default:
        delete static_cast<sp_thread*>(handle);
        break;
    }
}

int sp_handle_add_wq(sp_handle* handle, sp_waiter* waiter)
{
    // Doubles a full queue, for example from 8 slots to 16. The old array is released after the
    // copy, so running out of memory leaves the queue as it was.
    if (handle->wq_nr == handle->wq_size) {
        const int size = handle->wq_size * 2;
        auto** grown = new (std::nothrow) sp_waiter*[size];
        if (grown == nullptr)
            return ENOMEM;
        for (int i = 0; i < handle->wq_nr; ++i)
            grown[i] = handle->wq[i];
        delete[] handle->wq;
        handle->wq = grown;
        handle->wq_size = size;
    }
    handle->wq[handle->wq_nr++] = waiter;
    return 0;
}

// Removes the first entry for this waiter and closes the gap, keeping the others in arrival order.
// A handle listed twice in one wait has two entries and needs two calls; a waiter that was never
// added changes nothing.
void sp_handle_rem_wq(sp_handle* handle, sp_waiter* waiter)
{
    for (int i = 0; i < handle->wq_nr; ++i) {
        if (handle->wq[i] == waiter) {
            for (int j = i + 1; j < handle->wq_nr; ++j)
                handle->wq[j - 1] = handle->wq[j];
            --handle->wq_nr;
            return;
        }
    }
}

bool sp_handle_signaled(const sp_handle* handle, const sp_waiter* waiter)
{
    switch (handle->type) {
    case SP_EVENT:
        return static_cast<const sp_event*>(handle)->signaled;
    case SP_MUTEX: {
        const auto* mutex = static_cast<const sp_mutex*>(handle);
        // A mutex counts as signalled for the thread that already owns it, which is what makes it
        // recursive.
        return !mutex->owned || pthread_equal(mutex->owner, waiter->thread);
    }
    case SP_SEMAPHORE:
        return static_cast<const sp_semaphore*>(handle)->count != 0;
    case SP_THREAD:
        return static_cast<const sp_thread*>(handle)->finished != 0;
    default:
        return false;
    }
}

// Applies the effect of a successful wait on one handle. Call it under the same hold of sp_biglock
// as the sp_handle_signaled test, since it does not test again. Manual-reset events and finished
// threads keep their signal, so they can satisfy further waiters.
int sp_handle_unsignal(sp_handle* handle, const sp_waiter* waiter)
{
    switch (handle->type) {
    case SP_EVENT: {
        auto* event = static_cast<sp_event*>(handle);
        if (!event->manualreset)
            event->signaled = false;
        return 0;
    }
    case SP_MUTEX: {
        auto* mutex = static_cast<sp_mutex*>(handle);
        mutex->owned = true;
        mutex->owner = waiter->thread;
        mutex->owner_tid = waiter->tid;
        ++mutex->state;
        return 0;
    }
    case SP_SEMAPHORE:
        --static_cast<sp_semaphore*>(handle)->count;
        return 0;
    case SP_THREAD:
        return 0;
    default:
        return EINVAL;
    }
}

// Tests one waiter and, when it is satisfied, consumes its handles and wakes it.
int sp_wait_satisfied(sp_waiter* waiter)
{
    // Already served but not yet off the queue. Without this check it could consume a second
    // signal meant for a later waiter.
    if (waiter->result != SP_RESULT_WAITING)
        return 0;
    if (waiter->waitall) {
        // Tests all handles before consuming one, so a wait for all takes nothing until it can
        // take everything. With no handles the loop passes at once and the result is 0.
        for (int i = 0; i < waiter->count; ++i) {
            if (!sp_handle_signaled(waiter->handles[i], waiter))
                return 0;
        }
        for (int i = 0; i < waiter->count; ++i) {
            const int rc = sp_handle_unsignal(waiter->handles[i], waiter);
            if (rc != 0)
                return rc;
        }
        waiter->result = waiter->count;
    } else {
        // The lowest signalled index wins and the rest are left alone: if handles 1 and 2 are both
        // signalled, the result is 1 and handle 2 keeps its signal.
        for (int i = 0; i < waiter->count; ++i) {
            if (sp_handle_signaled(waiter->handles[i], waiter)) {
                const int rc = sp_handle_unsignal(waiter->handles[i], waiter);
                if (rc != 0)
                    return rc;
                waiter->result = i;
                break;
            }
        }
    }
    if (waiter->result == SP_RESULT_WAITING)
        return 0;
    // One thread sleeps on each condition, so a single signal is enough. When sp_waitfor_multi
    // tests its own waiter before sleeping, nobody is listening and the stored result alone
    // carries the outcome.
    return pthread_cond_signal(&waiter->cond);
}

// Serves the handle's waiters in the order they started waiting.
int sp_handle_satisfied_wq(sp_handle* handle)
{
    // Continues past waiters it cannot satisfy. With an auto-reset event the first one served
    // clears the signal and the later ones fail their test; a semaphore raised by 2 can serve two
    // single waits in one pass.
    for (int i = 0; i < handle->wq_nr; ++i) {
        const int rc = sp_wait_satisfied(handle->wq[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The last reference is gone. A finished thread is joined; a running one is
// detached and left to free its own record.
int sp_handle_destroy(sp_handle* handle)
{
    if (handle->type != SP_THREAD) {
        sp_handle_free(handle);
        return 0;
    }
    auto* thread = static_cast<sp_thread*>(handle);
    if (!thread->finished) {
        // Set under sp_biglock, the lock under which sp_thread_run sets finished and reads this
        // flag, so exactly one side frees the record.
        thread->orphaned = true;
        return pthread_detach(thread->tid);
    }
    // Joining with sp_biglock held does not deadlock: finished is set under that lock, so seeing
    // it here means the thread has already released it and has only to return.
    const int rc = pthread_join(thread->tid, nullptr);
    if (rc != 0)
        return rc;
    const int error = thread->error;
    sp_handle_free(thread);
    return error;
}

void* sp_thread_run(void* arg)
{
    auto* thread = static_cast<sp_thread*>(arg);
    // Runs without sp_biglock, so the thread function may itself use handles and take as long as
    // it needs.
    const int code = thread->func(thread->arg);
    int rc = pthread_mutex_lock(&sp_biglock);
    if (rc != 0) {
        thread->error = rc;
        return nullptr;
    }
    thread->exit_code = code;
    thread->finished = 1;
    rc = sp_handle_satisfied_wq(thread);
    if (rc != 0)
        thread->error = rc;
    // Orphaned means the count reached 0, and waits hold references, so no waiter can still be
    // queued here. The record is not touched after this.
    if (thread->orphaned)
        sp_handle_free(thread);
    pthread_mutex_unlock(&sp_biglock);
    return nullptr;
}

// Call this after the waiter has left the queues, since dropping the last reference may free the
// record and its queue. This happens when another thread closed the handle during the wait.
void sp_waiter_unref_handles(sp_waiter* waiter)
{
    for (int i = 0; i < waiter->count; ++i) {
        sp_handle* handle = waiter->handles[i];
        if (--handle->cnt == 0)
            sp_handle_destroy(handle);
    }
}

}  // namespace

int sp_event_create(sp_handle** handle, bool manualreset, bool signaled)
{
    if (handle == nullptr)
        return EINVAL;
    auto* event = sp_handle_new<sp_event>(SP_EVENT);
    if (event == nullptr)
        return ENOMEM;
    event->manualreset = manualreset;
    event->signaled = signaled;
    *handle = event;
    return 0;
}

int sp_event_set(sp_handle* handle)
{
    if (!sp_is(handle, SP_EVENT))
        return EINVAL;
    sp_lock_guard guard;
    int rc = guard.lock();
    if (rc != 0)
        return rc;
    auto* event = static_cast<sp_event*>(handle);
    // Setting an event that is already set does nothing: the waiters it could satisfy were served
    // when it was first set, and several sets before a wait count as one.
    if (!event->signaled) {
        event->signaled = true;
        rc = sp_handle_satisfied_wq(event);
    }
    const int unlocked = guard.unlock();
    return rc != 0 ? rc : unlocked;
}

int sp_event_reset(sp_handle* handle)
{
    if (!sp_is(handle, SP_EVENT))
        return EINVAL;
    sp_lock_guard guard;
    const int rc = guard.lock();
    if (rc != 0)
        return rc;
    // Does not take back a wait already satisfied, because its result was stored when the event
    // was set.
    static_cast<sp_event*>(handle)->signaled = false;
    return guard.unlock();
}

int sp_mutex_create(sp_handle** handle, bool owned)
{
    if (handle == nullptr)
        return EINVAL;
    auto* mutex = sp_handle_new<sp_mutex>(SP_MUTEX);
    if (mutex == nullptr)
        return ENOMEM;
    if (owned) {
        // Acquired directly rather than through a wait, so owner, thread id and depth are filled
        // in as sp_handle_unsignal would do.
        mutex->owned = true;
        mutex->owner = pthread_self();
        mutex->owner_tid = KivBasCurrentThreadId();
        mutex->state = 1;
    }
    *handle = mutex;
    return 0;
}

int sp_mutex_release(sp_handle* handle)
{
    if (!sp_is(handle, SP_MUTEX))
        return EINVAL;
    sp_lock_guard guard;
    int rc = guard.lock();
    if (rc != 0)
        return rc;
    auto* mutex = static_cast<sp_mutex*>(handle);
    if (!mutex->owned || !pthread_equal(mutex->owner, pthread_self()))
        return EPERM;
    if (mutex->state != 0)
        --mutex->state;
    // Only the outermost release frees the mutex: a depth of 2 drops to 1 and the caller remains
    // the owner. At 0 the first waiter that can be satisfied becomes the owner before the lock is
    // given up.
    if (mutex->state == 0) {
        mutex->owned = false;
        rc = sp_handle_satisfied_wq(mutex);
    }
    const int unlocked = guard.unlock();
    return rc != 0 ? rc : unlocked;
}

int sp_semaphore_create(sp_handle** handle, int initial, int maximum)
{
    if (handle == nullptr || initial < 0 || maximum < initial)
        return EINVAL;
    auto* semaphore = sp_handle_new<sp_semaphore>(SP_SEMAPHORE);
    if (semaphore == nullptr)
        return ENOMEM;
    semaphore->count = initial;
    semaphore->count_max = maximum;
    *handle = semaphore;
    return 0;
}

int sp_semaphore_release(sp_handle* handle, int n)
{
    if (!sp_is(handle, SP_SEMAPHORE) || n <= 0)
        return EINVAL;
    sp_lock_guard guard;
    int rc = guard.lock();
    if (rc != 0)
        return rc;
    auto* semaphore = static_cast<sp_semaphore*>(handle);
    // Compares by subtraction so that a large n cannot overflow the sum. With a count of 3 and a
    // maximum of 5, releasing 3 is refused because 3 > 2, and the count stays 3.
    if (n > semaphore->count_max - semaphore->count)
        return EINVAL;
    semaphore->count += n;
    rc = sp_handle_satisfied_wq(semaphore);
    const int unlocked = guard.unlock();
    return rc != 0 ? rc : unlocked;
}

int sp_thread_create(sp_handle** handle, size_t stackSize, sp_thread_func func, void* arg,
                     pthread_t* threadId)
{
    if (handle == nullptr || func == nullptr)
        return EINVAL;
    auto* thread = sp_handle_new<sp_thread>(SP_THREAD);
    if (thread == nullptr)
        return ENOMEM;
    thread->func = func;
    thread->arg = arg;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        if (stackSize != 0)
            rc = pthread_attr_setstacksize(&attr, stackSize);
        // The new thread may finish before this call returns. Its record still exists then,
        // because the creation reference is held until the handle is closed.
        if (rc == 0)
            rc = pthread_create(&thread->tid, &attr, sp_thread_run, thread);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // No thread runs: the record is ours alone.
        sp_handle_free(thread);
        return rc;
    }
    if (threadId != nullptr)
        *threadId = thread->tid;
    *handle = thread;
    return 0;
}

int sp_thread_exit_code(sp_handle* handle, int* exitCode)
{
    if (!sp_is(handle, SP_THREAD) || exitCode == nullptr)
        return EINVAL;
    sp_lock_guard guard;
    const int rc = guard.lock();
    if (rc != 0)
        return rc;
    const auto* thread = static_cast<const sp_thread*>(handle);
    // Without this check a running thread would report the zero the record was created with, which
    // looks like a real exit code.
    if (!thread->finished)
        return EBUSY;
    *exitCode = thread->exit_code;
    return guard.unlock();
}

int sp_handle_close(sp_handle* handle)
{
    if (handle == nullptr)
        return EINVAL;
    if (handle->type < SP_EVENT || handle->type > SP_THREAD)
        return EINVAL;
    sp_lock_guard guard;
    int rc = guard.lock();
    if (rc != 0)
        return rc;
    // An orphaned thread record lives on with a count of 0, so a further close while it runs is
    // refused rather than taking the count below zero.
    if (handle->cnt <= 0)
        return EINVAL;
    if (--handle->cnt == 0)
        rc = sp_handle_destroy(handle);
    const int unlocked = guard.unlock();
    return rc != 0 ? rc : unlocked;
}

timespec detail::sp_deadline_after(const timespec& now, unsigned int timeoutMs)
{
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / SP_MSEC_PER_SEC);
    // With 1500 ms added to a clock at 0.7 s past a second, this gives 500000000 + 700000000 =
    // 1200000000, which carries into one extra second and 200000000 ns. The sum stays below two
    // seconds, so one carry is enough.
    long nsec = static_cast<long>(timeoutMs % SP_MSEC_PER_SEC) * SP_NSEC_PER_MSEC + now.tv_nsec;
    if (nsec > SP_NSEC_PER_SEC - 1) {
        deadline.tv_sec += 1;
        nsec -= SP_NSEC_PER_SEC;
    }
    deadline.tv_nsec = nsec;
    return deadline;
}

namespace {

// Sleeps until the waiter is served or, for a finite time-out, until the
// monotonic deadline; a time-out that finds the waiter unserved makes it -1.
int sp_waiter_sleep(sp_waiter* waiter, unsigned int timeoutMs)
{
    if (timeoutMs == SP_INFINITE) {
        // Condition waits can wake without a signal, so the stored result decides, not the
        // wake-up. The wait releases sp_biglock while asleep and holds it again on return.
        while (waiter->result == SP_RESULT_WAITING) {
            const int rc = pthread_cond_wait(&waiter->cond, &sp_biglock);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return errno;
    // Computed once as an absolute time, so spurious wake-ups do not lengthen the wait.
    const timespec deadline = detail::sp_deadline_after(now, timeoutMs);
    while (waiter->result == SP_RESULT_WAITING) {
        const int rc = pthread_cond_timedwait(&waiter->cond, &sp_biglock, &deadline);
        if (rc == ETIMEDOUT) {
            // The waiter may have been served between the time-out and regaining the lock. Its
            // handles are then already consumed, so the stored result must win.
            if (waiter->result == SP_RESULT_WAITING)
                waiter->result = SP_WAIT_TIMEOUT;
            return 0;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int sp_waiter_init_cond(sp_waiter* waiter)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    // Must be the clock sp_waiter_sleep reads for its deadline; condition variables use the
    // realtime clock by default.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&waiter->cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

}  // namespace

int sp_waitfor_multi(int* outcome, int count, sp_handle* const* handles, bool waitall,
                     unsigned int timeoutMs)
{
    if (outcome == nullptr || handles == nullptr || count < 0)
        return EINVAL;
    for (int i = 0; i < count; ++i) {
        if (handles[i] == nullptr || handles[i]->type < SP_EVENT || handles[i]->type > SP_THREAD)
            return EINVAL;
    }
    auto* waiter = new (std::nothrow) sp_waiter{};
    if (waiter == nullptr)
        return ENOMEM;
    int rc = sp_waiter_init_cond(waiter);
    if (rc != 0) {
        delete waiter;
        return rc;
    }
    waiter->result = SP_RESULT_WAITING;
    waiter->waitall = waitall;
    waiter->handles = handles;
    waiter->count = count;
    waiter->thread = pthread_self();
    waiter->tid = KivBasCurrentThreadId();

    sp_lock_guard guard;
    rc = guard.lock();
    if (rc != 0) {
        pthread_cond_destroy(&waiter->cond);
        delete waiter;
        return rc;
    }
    // References keep the records alive while sp_waiter_sleep has given up the lock and other
    // threads may close the same handles.
    for (int i = 0; i < count; ++i)
        ++handles[i]->cnt;
    for (int i = 0; i < count && rc == 0; ++i)
        rc = sp_handle_add_wq(handles[i], waiter);
    // Tests before sleeping, so handles already signalled are taken at once. With a time-out of 0
    // the call acts as a poll, giving SP_WAIT_TIMEOUT if nothing is ready.
    if (rc == 0)
        rc = sp_wait_satisfied(waiter);
    if (rc == 0 && waiter->result == SP_RESULT_WAITING)
        rc = sp_waiter_sleep(waiter, timeoutMs);
    if (rc == 0)
        *outcome = waiter->result;

    // Runs after failures too, including a queue that could not grow; handles the waiter never
    // reached are simply not found. It must come before the waiter is deleted, or the queues would
    // keep a dangling pointer.
    for (int i = 0; i < count; ++i)
        sp_handle_rem_wq(handles[i], waiter);
    const int destroyed = pthread_cond_destroy(&waiter->cond);
    if (destroyed != 0)
        return rc != 0 ? rc : destroyed;  // the waiter stays: its condition is still in use
    sp_waiter_unref_handles(waiter);
    delete waiter;
    const int unlocked = guard.unlock();
    return rc != 0 ? rc : unlocked;
}

// A wait for any of one handle, so the outcome is 0 when it was acquired and SP_WAIT_TIMEOUT when
// time ran out.
int sp_waitfor_single(int* outcome, sp_handle* handle, unsigned int timeoutMs)
{
    if (outcome == nullptr || handle == nullptr)
        return EINVAL;
    sp_handle* handles[1] = {handle};
    return sp_waitfor_multi(outcome, 1, handles, false, timeoutMs);
}

int sp_handle_dump(sp_handle* handle)
{
    if (handle == nullptr || handle->type < SP_EVENT || handle->type > SP_THREAD)
        return EINVAL;
    // Held across the printing so that the figures on the line belong to one moment.
    sp_lock_guard guard;
    const int rc = guard.lock();
    if (rc != 0)
        return rc;
    switch (handle->type) {
    case SP_EVENT: {
        const auto* event = static_cast<const sp_event*>(handle);
        printf("<event: signaled: %d, manualreset: %d [handle: cnt: %d, wq_nr: %d, wq_size: %d]>\n",
               event->signaled ? 1 : 0, event->manualreset ? 1 : 0, handle->cnt, handle->wq_nr,
               handle->wq_size);
        break;
    }
    case SP_MUTEX: {
        const auto* mutex = static_cast<const sp_mutex*>(handle);
        printf("<mutex: state: %d, owner: %d [handle: cnt: %d, wq_nr: %d, wq_size: %d]>\n", mutex->state,
               mutex->owned ? static_cast<int>(mutex->owner_tid) : -1, handle->cnt, handle->wq_nr,
               handle->wq_size);
        break;
    }
    case SP_SEMAPHORE: {
        const auto* semaphore = static_cast<const sp_semaphore*>(handle);
        printf("<semaphore: cnt: %d, cnt_max: %d [handle: cnt: %d, wq_nr: %d, wq_size: %d]>\n",
               semaphore->count, semaphore->count_max, handle->cnt, handle->wq_nr, handle->wq_size);
        break;
    }
    default:
        printf("<thread: finished: %d [handle: cnt: %d, wq_nr: %d, wq_size: %d]>\n",
               static_cast<const sp_thread*>(handle)->finished, handle->cnt, handle->wq_nr,
               handle->wq_size);
        break;
    }
    return guard.unlock();
}
