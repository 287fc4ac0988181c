// Aggregated events and their manager: queueing set events under one lock,
// waking the loop through one pipe, and calling the listeners on the loop
// thread with the lock released.
#include "base/server/KivBasSrvAggregatedEvent.h"

#include "base/server/KivBasSrvLockGuard.h"

// Carries a flag raised on one thread to handlers that run on another. Set puts an item into
// m_signalled and signals the wake-up event; ProcessEvents later looks the event up in m_listeners
// and calls its handlers. A pass does not clear the flag, so a handler that wants to hear of the
// next Set has to see Reset called first. Removals made during a walk only mark the element, and
// the marks are swept when the walk ends. Initialize must succeed before the manager is used, and
// SetManager must come before Set, Reset or IsSet.
typedef detail::KivBasSrvLockGuard<KivBasSyncCriticalSection> LockGuard;

int KivBasSrvAggregatedEvent::SetManager(KivBasSrvAggregatedEventManager* manager)
{
    // Even the same manager is refused a second time; ResetManager has to clear the pointer first.
    if (m_manager != nullptr)
        return KIV_E_ALREADY_REGISTERED;
    m_manager = manager;
    return KIV_OK;
}

int KivBasSrvAggregatedEvent::Set()
{
    LockGuard guard(m_manager->GetCriticalSection(), LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    if (m_set)
        return KIV_OK;
    // Without listeners only the flag is kept, and AddAggregatedEvent queues the event later when
    // it finds it set. Both sides decide under the manager's lock, so a Set racing with the first
    // registration is not lost between them.
    if (m_registered) {
        const int result = m_manager->SetAggregatedEvent(this);
        if (result < 0)
            return result;
    }
    // Raised only after queueing worked: were it raised earlier, a retry after a failure would
    // return at the check above and the event would never be queued.
    m_set = true;
    return KIV_OK;
}

int KivBasSrvAggregatedEvent::Reset()
{
    LockGuard guard(m_manager->GetCriticalSection(), LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    if (m_set) {
        m_set = false;
        // The item may be gone already if a pass has handled it; the search then finds nothing and
        // changes nothing.
        if (m_registered)
            m_manager->ResetAggregatedEvent(this);
    }
    return KIV_OK;
}

bool KivBasSrvAggregatedEvent::IsSet()
{
    // Without the lock the flag is still read whole, only maybe a moment early.
    LockGuard guard(m_manager->GetCriticalSection(), LockGuard::MayFail);
    return m_set;
}

int KivBasSrvAggregatedEventManager::ListenersStructure::Assign(const ListenersStructure& other)
{
    // The copy is built completely before the old list is deleted, so a failure leaves this entry
    // as it was.
    KivBasList<Listener>* list = nullptr;
    if (other.m_list != nullptr) {
        list = new (std::nothrow) KivBasList<Listener>;
        if (list == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        for (KivBasList<Listener>::Iterator it = other.m_list->Begin(); it != other.m_list->End(); ++it) {
            const int result = list->PushBack(*it);
            if (result < 0) {
                delete list;
                return result;
            }
        }
    }
    delete m_list;
    m_list = list;
    m_single = other.m_single;
    m_processing = other.m_processing;
    return KIV_OK;
}

int KivBasSrvAggregatedEventManager::ListenersStructure::AddHandler(KivBasSrvAggregatedEventHandler* handler)
{
    Listener added;
    added.handler = handler;
    // Duplicates are not checked: a handler added twice is called twice and has to be removed
    // twice.
    if (m_list != nullptr)
        return m_list->PushBack(added);
    if (m_single == nullptr) {
        m_single = handler;
        return KIV_OK;
    }
    // The second listener turns the slot into a list. With A in the slot and B added, the list
    // becomes A, B and the slot null. Both members change only after both insertions worked, so on
    // failure A stays in the slot.
    KivBasList<Listener>* list = new (std::nothrow) KivBasList<Listener>;
    if (list == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    Listener first;
    first.handler = m_single;
    int result = list->PushBack(first);
    if (result >= 0)
        result = list->PushBack(added);
    if (result < 0) {
        delete list;
        return result;
    }
    m_list = list;
    m_single = nullptr;
    return KIV_OK;
}

void KivBasSrvAggregatedEventManager::ListenersStructure::RemoveHandler(KivBasSrvAggregatedEventHandler* handler,
                                                                       bool& removalDeferred)
{
    if (m_list == nullptr) {
        if (m_single == handler)
            m_single = nullptr;
        return;
    }
    for (KivBasList<Listener>::Iterator it = m_list->Begin(); it != m_list->End(); ++it) {
        if (it->handler != handler || it->removed)
            continue;
        // ProcessEvent holds an iterator into this list while a handler runs, so unlinking the
        // element here could break its walk. The mark also keeps a listener not yet reached from
        // being called.
        if (m_processing) {
            it->removed = true;
            removalDeferred = true;
        } else {
            m_list->Remove(it);
        }
        return;
    }
}

bool KivBasSrvAggregatedEventManager::ListenersStructure::IsOnlyListener(KivBasSrvAggregatedEventHandler* handler) const
{
    if (m_list == nullptr)
        return m_single == handler;
    // A list never turns back into the slot, so a list of one has to be recognised too. During a
    // walk the answer must be false, because removing the map entry would destroy the list being
    // walked.
    return m_list->GetCount() == 1 && !m_processing && m_list->Begin()->handler == handler;
}

void KivBasSrvAggregatedEventManager::ListenersStructure::ProcessEvent(KivBasSrvAggregatedEvent* event,
                                                                      bool& removalDeferred)
{
    if (m_list == nullptr) {
        // The listener may remove this very entry: nothing of it is touched after the call.
        if (m_single != nullptr)
            m_single->HandleAggregatedEvent(event);
        return;
    }
    m_processing = true;
    // Re-reading the next link after each call reaches listeners appended meanwhile.
    for (KivBasList<Listener>::Iterator it = m_list->Begin(); it != m_list->End(); ++it) {
        if (!it->removed)
            it->handler->HandleAggregatedEvent(event);
    }
    if (removalDeferred) {
        KivBasList<Listener>::Iterator it = m_list->Begin();
        while (it != m_list->End()) {
            // The next position is taken first, since the iterator cannot be relied on once its
            // element is removed.
            KivBasList<Listener>::Iterator next = it;
            ++next;
            if (it->removed)
                m_list->Remove(it);
            it = next;
        }
    }
    m_processing = false;
}

int KivBasSrvAggregatedEventManager::Initialize()
{
    const int result = m_lock.Create();
    if (result < 0)
        return result;
    // Manual reset keeps the event signalled until ProcessEvents resets it, which lets items left
    // after a pass trigger another one.
    return m_wakeUpEvent.Create(KivBasSyncEvent::ManualReset, false);
}

int KivBasSrvAggregatedEventManager::AddAggregatedEvent(KivBasSrvAggregatedEvent* event,
                                                        KivBasSrvAggregatedEventHandler* handler)
{
    LockGuard guard(m_lock, LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    bool queued = false;
    // An event set before it had this listener would otherwise go unnoticed, as a further Set does
    // nothing. The queued item calls all listeners of the event, not just the new one.
    if (event->m_set) {
        const int result = SetAggregatedEvent(event);
        if (result < 0)
            return result;
        queued = true;
    }
    ListenersStructure* entry = m_listeners.FindValue(event);
    int result;
    if (entry == nullptr) {
        ListenersStructure single;
        single.SetSingle(handler);
        result = m_listeners.Insert(event, single);
    } else {
        result = entry->AddHandler(handler);
    }
    if (result < 0) {
        // One queued item of the event goes for the one queued just now.
        if (queued)
            ResetAggregatedEvent(event);
        return result;
    }
    event->m_registered = true;
    return KIV_OK;
}

void KivBasSrvAggregatedEventManager::RemoveAggregatedEvent(KivBasSrvAggregatedEvent* event,
                                                            KivBasSrvAggregatedEventHandler* handler)
{
    // The map is changed only on the loop thread, so no lock is needed; the
    // registered flag that Set reads on other threads is atomic.
    ListenersStructure* entry = m_listeners.FindValue(event);
    if (entry == nullptr)
        return;
    // Dropping the whole entry also clears the registered flag, so later Sets only raise the
    // event's own flag.
    if (entry->IsOnlyListener(handler)) {
        m_listeners.Remove(event);
        event->m_registered = false;
        return;
    }
    entry->RemoveHandler(handler, m_removalDeferred);
}

int KivBasSrvAggregatedEventManager::SetAggregatedEvent(KivBasSrvAggregatedEvent* event)
{
    // Read before the insertion, because only the first item of an empty queue has to signal.
    // During a pass no signal is needed: ProcessEvents leaves the wake-up event set if items
    // remain.
    const bool wasEmpty = m_signalled.IsEmpty();
    SignaledItem item;
    item.event = event;
    const int result = m_signalled.PushBack(item);
    if (result < 0)
        return result;
    // A full pipe is already readable, so a failed wake-up loses nothing.
    if (!m_processing && wasEmpty)
        m_wakeUpEvent.Set();
    return KIV_OK;
}

void KivBasSrvAggregatedEventManager::ResetAggregatedEvent(KivBasSrvAggregatedEvent* event)
{
    for (KivBasList<SignaledItem>::Iterator it = m_signalled.Begin(); it != m_signalled.End(); ++it) {
        if (it->event != event || it->removed)
            continue;
        // A pass relies on its item count and iterator, so items are only marked meanwhile. One
        // call takes out one item, which the rollback in AddAggregatedEvent relies on.
        if (m_processing)
            it->removed = true;
        else
            m_signalled.Remove(it);
        return;
    }
}

void KivBasSrvAggregatedEventManager::ProcessEvents()
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    m_processing = true;
    // The count fixes the extent of this pass. If 3 items are queued and a handler sets a fourth
    // event, 3 are handled and popped and the fourth waits for the next pass, so handlers that
    // keep setting events cannot hold the loop here.
    const unsigned int count = m_signalled.GetCount();
    KivBasList<SignaledItem>::Iterator it = m_signalled.Begin();
    for (unsigned int i = 0; i < count; ++i, ++it) {
        m_removalDeferred = false;
        KivBasSrvAggregatedEvent* event = it->event;
        ListenersStructure* entry = m_listeners.FindValue(event);
        if (entry != nullptr && !it->removed) {
            // Released so that handlers can call Set or Reset themselves and other threads are not
            // held up while they run.
            guard.Unlock();
            entry->ProcessEvent(event, m_removalDeferred);
            guard.Relock();
            // The listeners may have removed the entry: look it up again.
            entry = m_listeners.FindValue(event);
            if (m_removalDeferred && entry != nullptr && entry->HasNoListeners())
                m_listeners.Remove(event);
        }
    }
    for (unsigned int i = 0; i < count; ++i)
        m_signalled.PopFront();
    // What remains was queued during the pass; items among it that were reset again carry a mark
    // and go now.
    it = m_signalled.Begin();
    while (it != m_signalled.End()) {
        KivBasList<SignaledItem>::Iterator next = it;
        ++next;
        if (it->removed)
            m_signalled.Remove(it);
        it = next;
    }
    m_processing = false;
    if (m_signalled.IsEmpty())
        m_wakeUpEvent.Reset();
}
