// The poll loop: event registration and removal, cross-thread handler
// registration and cancellation through the self-pipe, and one pass of
// poll(), dispatch, timers and compaction after another.
#include "base/server/KivBasSrvEventManager.h"

#include "base/KivBasThreadId.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <signal.h>

#include <cerrno>
#include <new>

// Runs a single-threaded poll loop over two arrays kept in step by index: the event objects and
// the pollfd entries that poll() reads. Run waits, passes returned masks to the events, which call
// their handlers, then runs expired timers, serves handlers registered on its own thread and
// compacts the arrays. Other threads reach the loop through a wake-up pipe, with the pending list
// and the cancel flag changed under the lock. Initialize must come before Run, and Cleanup before
// a new run after Cancel.
typedef detail::KivBasSrvLockGuard<KivBasSyncMutex> LockGuard;

namespace {
// poll() returns these bits whether or not they were requested, so they are tested apart from the
// requested mask.
constexpr short POLL_ERROR_BITS = POLLERR | POLLHUP | POLLNVAL;
}  // namespace

// Must come before AddEvent, which copies the poll entry: a mask set later would not reach the
// array given to poll().
void KivBasSrvEvent::CreateEvent(EventTypes type, KivBasSrvEventHandler* handler)
{
    m_type = type;
    m_handler = handler;
    switch (type) {
    case EventRead:
    case EventAccept:
        // A listening socket with a connection waiting reports itself readable, so accepting
        // shares the read mask.
        m_poll.events = POLLRDNORM;
        break;
    case EventWrite:
    case EventConnect:
        // A non-blocking connect that has finished, well or badly, shows up as writable.
        m_poll.events = POLLOUT;
        break;
    }
}

int KivBasSrvEvent::CheckEvent()
{
    const short returned = m_poll.revents;
    if ((returned & POLL_ERROR_BITS) != 0) {
        // The flags add up: POLLERR together with POLLHUP gives 2 + 1 = 3. Errors go to the
        // handler whatever the event's type.
        m_pollErrorFlags = ((returned & POLLERR) != 0 ? POLL_ERROR_ERROR : 0u) |
                           ((returned & POLLNVAL) != 0 ? POLL_ERROR_INVALID : 0u) |
                           ((returned & POLLHUP) != 0 ? POLL_ERROR_HANG_UP : 0u);
        // The handler may free this event during the call, so no member is touched afterwards.
        return m_handler->Handle(this);
    }
    m_pollErrorFlags = 0;
    switch (m_type) {
    case EventWrite:
    case EventConnect:
        if ((returned & POLLOUT) != 0)
            return m_handler->Handle(this);
        break;
    case EventRead:
    case EventAccept:
        if ((returned & POLLRDNORM) != 0)
            return m_handler->Handle(this);
        break;
    }
    return KIV_OK;
}

int KivBasSrvEventManager::AggregatedEventManager::Handle(KivBasSrvEvent*)
{
    ProcessEvents();
    return KIV_OK;
}

KivBasSrvEventManager::~KivBasSrvEventManager()
{
    // An Initialize that failed has already freed its own events, so nothing of it is left to
    // delete.
    if (!m_initialised)
        return;
    // Slots emptied by RemoveEvent are null, and deleting null does nothing.
    for (unsigned int i = 0; i < m_events.GetSize(); ++i)
        delete m_events[i];
    m_events.Clear();
    m_pollVector.Clear();
    m_pendingHandlers.Clear();
}

int KivBasSrvEventManager::Initialize()
{
    int result = m_wakeUpEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (result < 0)
        return result;
    result = m_lock.Create(false);
    if (result < 0)
        return result;
    result = m_aggregatedEventManager.Initialize();
    if (result < 0)
        return result;

    KivBasSrvEvent* wakeUp = new (std::nothrow) KivBasSrvEvent(m_wakeUpEvent.GetReadDescriptor());
    if (wakeUp == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    wakeUp->CreateEvent(KivBasSrvEvent::EventRead, this);
    result = AddEvent(wakeUp);
    if (result < 0) {
        delete wakeUp;
        return result;
    }

    KivBasSrvEvent* aggregated =
        new (std::nothrow) KivBasSrvEvent(m_aggregatedEventManager.GetWakeUpEvent().GetReadDescriptor());
    result = aggregated == nullptr ? KIV_E_OUT_OF_MEMORY : KIV_OK;
    if (result >= 0) {
        aggregated->CreateEvent(KivBasSrvEvent::EventRead, &m_aggregatedEventManager);
        result = AddEvent(aggregated);
    }
    // Here the first event is already in the arrays. RemoveEvent only empties its slot, so the
    // compaction must follow to drop the poll entry before the object is freed.
    if (result < 0) {
        delete aggregated;
        RemoveEvent(wakeUp);
        RemoveUnregisteredEvents();
        delete wakeUp;
        return result;
    }
    m_initialised = true;
    return KIV_OK;
}

int KivBasSrvEventManager::RegisterEventHandler(KivBasSrvEventHandler* handler)
{
    LockGuard guard(m_lock, LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    // Only the first registration of a batch signals the loop. If three handlers arrive before the
    // loop serves them, the pipe is set once and the other two just join the list.
    if (!m_registrationPending) {
        if (m_loopThread.load(std::memory_order_relaxed) == KivBasCurrentThreadId()) {
            m_servePendingInLoop.store(true, std::memory_order_relaxed);
        } else {
            // On failure the pending flag stays false, so the next registration tries the signal
            // again.
            const int result = m_wakeUpEvent.Set();
            if (result < 0)
                return result;
        }
        m_registrationPending = true;
    }
    return m_pendingHandlers.PushBack(handler);
}

int KivBasSrvEventManager::UnregisterEventHandler(KivBasSrvEventHandler* handler)
{
    unsigned int i = 0;
    while (i < m_events.GetSize()) {
        // The index stays put after a removal, because the last entry has moved into this slot and
        // must be checked too.
        if (m_events[i] != nullptr && m_events[i]->GetHandler() == handler)
            delete RemoveEventAtIndex(static_cast<int>(i));
        else
            ++i;
    }
    // The handler may be on its way out: it must leave the pending list.
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    KivBasList<KivBasSrvEventHandler*>::Iterator pending = m_pendingHandlers.Find(handler);
    if (pending != m_pendingHandlers.End())
        m_pendingHandlers.Remove(pending);
    return KIV_OK;
}

int KivBasSrvEventManager::AddEvent(KivBasSrvEvent* event)
{
    const unsigned int index = m_events.GetSize();
    int result = m_events.PushBack(event);
    if (result < 0)
        return result;
    // A returned mask left from an earlier registration must not be taken
    // for readiness before the next poll() has looked.
    pollfd entry = event->GetPollEntry();
    entry.revents = 0;
    result = m_pollVector.PushBack(entry);
    if (result < 0) {
        // Undoing the first append keeps both arrays the same length; the event keeps its old
        // index and still belongs to the caller.
        m_events.PopBack();
        return result;
    }
    event->SetIndex(static_cast<int>(index));
    return KIV_OK;
}

int KivBasSrvEventManager::RemoveEvent(KivBasSrvEvent* event)
{
    // Nulling the slot instead of closing the gap keeps the other indexes steady while Run is
    // walking the arrays.
    if (event->GetIndex() >= 0)
        m_events[static_cast<unsigned int>(event->GetIndex())] = nullptr;
    return KIV_OK;
}

KivBasSrvEvent* KivBasSrvEventManager::RemoveEventAtIndex(int index)
{
    const unsigned int at = static_cast<unsigned int>(index);
    KivBasSrvEvent* removed = m_events[at];
    if (removed != nullptr)
        removed->SetIndex(-1);
    // The last entry fills the gap, so order is not kept. With five entries, removing index 1
    // moves entry 4 to index 1 and leaves four.
    const unsigned int last = m_events.GetSize() - 1;
    if (at != last) {
        m_events[at] = m_events[last];
        m_pollVector[at] = m_pollVector[last];
        if (m_events[at] != nullptr)
            m_events[at]->SetIndex(index);
    }
    m_events.PopBack();
    m_pollVector.PopBack();
    return removed;
}

void KivBasSrvEventManager::RemoveUnregisteredEvents()
{
    unsigned int i = 0;
    while (i < m_events.GetSize()) {
        // For A, null, B, null, the first removal at 1 brings in the last null, the second brings
        // in B, and A, B remain.
        if (m_events[i] == nullptr)
            RemoveEventAtIndex(static_cast<int>(i));
        else
            ++i;
    }
}

int KivBasSrvEventManager::Run()
{
    // Applies to the whole process: writing to a peer that has closed then fails with EPIPE
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    RemoveUnregisteredEvents();
    if (IsCancelled())
        return KIV_OK;
    // Registrations made on this thread from here on are served by the loop.
    struct LoopThread {
        explicit LoopThread(std::atomic<int>& id) : m_id(id) { m_id.store(KivBasCurrentThreadId()); }
        // The destructor clears the id on each way out of Run, so later registrations from this
        // thread use the pipe again.
        ~LoopThread() { m_id.store(0); }
        std::atomic<int>& m_id;
    } loopThread(m_loopThread);
    for (;;) {
        const int timeout = GetTimeout();
        const int ready = poll(m_pollVector.Data(), m_pollVector.GetSize(), timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        // Saved at once, since the calls that follow may change errno.
        const int pollErrno = errno;
        SaveCurrentTime();
        if (ready < 0)
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, pollErrno);
        if (ready > 0) {
            if (IsCancelled())
                return KIV_OK;
            int remaining = ready;
            // Handlers may append events: the length is read afresh each time.
            for (unsigned int i = 0; i < m_pollVector.GetSize() && remaining > 0; ++i) {
                const short returned = m_pollVector[i].revents;
                if (returned == 0)
                    continue;
                // An entry whose event was removed earlier in this pass still counts, because
                // poll() included it in its total.
                --remaining;
                KivBasSrvEvent* event = m_events[i];
                if (event == nullptr)
                    continue;
                event->SetReturnedEvents(returned);
                // The result is dropped: a failing handler does not stop the loop.
                event->CheckEvent();
            }
        }
        ProcessExpiredTimers(true);
        // Comes after events and timers, so registrations made by either are served in this pass.
        // Relaxed order is enough because the flag is set and read on the loop's thread.
        if (m_servePendingInLoop.exchange(false, std::memory_order_relaxed)) {
            LockGuard guard(m_lock, LockGuard::MustAcquire);
            ServePendingHandlers(guard);
        }
        // Compaction waits until dispatch is over, when no index into the arrays is in use.
        RemoveUnregisteredEvents();
        if (IsCancelled())
            return KIV_OK;
    }
}

int KivBasSrvEventManager::Cancel()
{
    // A stop waits for the loop to end: the cancel must not be lost.
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    if (IsCancelled())
        return KIV_OK;
    // The flag is set before the pipe, so a loop woken by the pipe finds the cancel already in
    // force.
    m_cancelled.store(true, std::memory_order_release);
    return m_wakeUpEvent.Set();
}

int KivBasSrvEventManager::Cleanup()
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    m_cancelled.store(false, std::memory_order_release);
    const int result = m_wakeUpEvent.Reset();
    // Handlers registered while the loop was being stopped are still waiting
    // for their first call: the next run must serve them.
    m_registrationPending = !m_pendingHandlers.IsEmpty();
    // Must follow the Reset above, which would otherwise swallow this signal.
    if (m_registrationPending)
        m_wakeUpEvent.Set();
    return result;
}

void KivBasSrvEventManager::ServePendingHandlers(detail::KivBasSrvLockGuard<KivBasSyncMutex>& guard)
{
    if (!m_registrationPending)
        return;
    while (!m_pendingHandlers.IsEmpty()) {
        KivBasSrvEventHandler* handler = m_pendingHandlers.Front();
        m_pendingHandlers.PopFront();
        // Handle may itself register a handler, which takes this lock. The pending flag is still
        // true then, so the newcomer only joins the list and this same loop serves it.
        guard.Unlock();
        handler->Handle(nullptr);
        guard.Relock();
    }
    m_registrationPending = false;
}

int KivBasSrvEventManager::Handle(KivBasSrvEvent*)
{
    // The pipe is drained under the lock: a registration made after the
    // handlers were served writes its byte only once the lock is free.
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    ServePendingHandlers(guard);
    // This may also consume the signal of a Cancel, but the cancel flag stays set and Run tests it
    // at the end of the pass.
    return m_wakeUpEvent.Reset();
}
