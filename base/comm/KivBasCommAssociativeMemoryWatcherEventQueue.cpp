// The watcher event queue: callbacks copied into events, a list under one
// mutex, and the event that tells the consumer that the list is not empty.
#include "base/comm/KivBasCommAssociativeMemoryWatcherEventQueue.h"

#include "base/server/KivBasSrvLockGuard.h"

#include <new>

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// ---- events

int KivBasCommAssociativeMemoryWatcherEventQueue::Event::Initialize(EventType type,
                                                                    const KivBasStringBase<char>& path)
{
    // Stops at the path: the parameters, value and error code keep their defaults, so a consumer
    // must look at the type before it reads them.
    const int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        m_type = type;
    }
    return result;
}

int KivBasCommAssociativeMemoryWatcherEventQueue::Event::Initialize(
    EventType type, const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        result = m_keyParameters.Assign(parameters);
    }
    if (KIV_SUCCEEDED(result)) {
        m_type = type;
    }
    return result;
}

int KivBasCommAssociativeMemoryWatcherEventQueue::Event::Initialize(
    EventType type, const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
    IKivBasCommAssociativeMemoryValue& value)
{
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        result = m_valueParameters.Assign(parameters);
    }
    // From the start: the holder is shared by all watchers of one change, and
    // one that read a record before this queue moved its position.
    KivBasSeekableStream& source = value.GetStream();
    // Each step runs only if the one before succeeded, so a failed path or parameter copy leaves
    // the source's position alone.
    if (KIV_SUCCEEDED(result)) {
        result = source.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_value.m_stream.CopyFrom(source, KivBasStream::COPY_TO_END);
    }
    if (KIV_SUCCEEDED(result)) {
        m_type = type;
    }
    // Success codes other than KIV_OK that the seek or the copy may return are folded into KIV_OK;
    // failures pass through unchanged.
    return KIV_FAILED(result) ? result : KIV_OK;
}

int KivBasCommAssociativeMemoryWatcherEventQueue::Event::Initialize(EventType type, const char* path, int result)
{
    // Two results are in play: copied says whether the event could be filled, while result is the
    // outcome being reported. A failed creation is therefore still a well-filled event and gets
    // queued.
    const int copied = m_path.Assign(path);
    if (KIV_SUCCEEDED(copied)) {
        m_errorCode = result;
        m_type = type;
    }
    return copied;
}

// ---- queue

KivBasCommAssociativeMemoryWatcherEventQueue::~KivBasCommAssociativeMemoryWatcherEventQueue()
{
    // No lock is taken here, so no callback and no consumer may still be using the queue.
    m_notEmpty.Destroy();
    m_events.Clear();
    m_mutex.Destroy();
}

int KivBasCommAssociativeMemoryWatcherEventQueue::Initialize()
{
    const int result = m_mutex.Create(false);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Manual reset, because one signal stands for any number of queued events: waking a waiter
    // must not clear it while more remain. PopEvent clears it.
    return m_notEmpty.Create(KivBasSyncEvent::ManualReset, false);
}

int KivBasCommAssociativeMemoryWatcherEventQueue::AddEventToQueue(KivBasSmartPointer<Event>& event)
{
    // The push and the Set share one hold of the mutex, as do the pop and the Reset in PopEvent.
    // Otherwise a Reset decided on an empty list could land after this Set, and the consumer would
    // sleep with an event queued.
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    const int result = m_events.PushBack(event);
    if (KIV_FAILED(result)) {
        return result;
    }
    return m_notEmpty.Set();
}

int KivBasCommAssociativeMemoryWatcherEventQueue::PopEvent(KivBasSmartPointer<Event>& event)
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    if (m_events.IsEmpty()) {
        // Emptying the caller's pointer keeps a pop loop from handling its last event twice. A
        // failed lock above returns without touching it.
        event = KivBasSmartPointer<Event>();
        return KIV_E_QUEUE_EMPTY;
    }
    // The reference is taken before PopFront removes the list's own, so the event outlives its
    // list entry.
    event = m_events.Front();
    m_events.PopFront();
    // With two events queued, the first pop leaves the signal set and the second resets it.
    if (m_events.IsEmpty()) {
        // A failed reset only costs the consumer one more look at an empty queue.
        m_notEmpty.Reset();
    }
    return KIV_OK;
}

int KivBasCommAssociativeMemoryWatcherEventQueue::CreateEvent(KivBasSmartPointer<Event>& event)
{
    // The non-throwing form gives null when memory runs out, so that this becomes an error code
    // and no exception leaves a callback from here.
    Event* created = new (std::nothrow) Event();
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // A local holder takes the new object first; the caller's pointer is replaced only after
    // Attach succeeded.
    KivBasSmartPointer<Event> holder;
    const int result = holder.Attach(created);
    if (KIV_FAILED(result)) {
        return result;
    }
    event = holder;
    return KIV_OK;
}

// The event is filled before AddEventToQueue takes the mutex, so copying a large value does not
// hold up the consumer. The fill runs before this returns, which is why the callbacks' lambdas may
// capture their arguments by reference.
template <class Fill>
void KivBasCommAssociativeMemoryWatcherEventQueue::Queue(Fill initialize)
{
    KivBasSmartPointer<Event> event;
    // The second test runs only when an event exists, and a partly filled event never reaches the
    // list: the local pointer lets go of it on return.
    if (KIV_SUCCEEDED(CreateEvent(event)) && KIV_SUCCEEDED(initialize(*event))) {
        AddEventToQueue(event);
    }
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnKeyConnected(
    const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    Queue([&](Event& event) { return event.Initialize(KeyConnected, path, parameters); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnKeyDisconnected(const KivBasStringBase<char>& path)
{
    Queue([&](Event& event) { return event.Initialize(KeyDisconnected, path); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnKeyChanged(
    const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    Queue([&](Event& event) { return event.Initialize(KeyChanged, path, parameters); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnValueConnected(
    const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
    IKivBasCommAssociativeMemoryValue& value)
{
    // The bytes are read during the callback, so what the consumer sees later is the value as it
    // was then. The copy leaves the shared stream's position moved.
    Queue([&](Event& event) { return event.Initialize(ValueConnected, path, parameters, value); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnValueDisconnected(const KivBasStringBase<char>& path)
{
    Queue([&](Event& event) { return event.Initialize(ValueDisconnected, path); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnValueChanged(
    const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
    IKivBasCommAssociativeMemoryValue& value)
{
    // Changes are not merged: three changes before the consumer wakes give three events, popped in
    // the order they were queued, each with its own bytes.
    Queue([&](Event& event) { return event.Initialize(ValueChanged, path, parameters, value); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnSubKeyCreationResult(const char* path, int result)
{
    // The four creation results carry the same fields, so the event type alone tells the consumer
    // what kind of item the path and error code belong to.
    Queue([&](Event& event) { return event.Initialize(SubKeyCreationResult, path, result); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnValueCreationResult(const char* path, int result)
{
    Queue([&](Event& event) { return event.Initialize(ValueCreationResult, path, result); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnChannelCreationResult(const char* path, int result)
{
    Queue([&](Event& event) { return event.Initialize(ChannelCreationResult, path, result); });
}

void KivBasCommAssociativeMemoryWatcherEventQueue::OnLockCreationResult(const char* path, int result)
{
    Queue([&](Event& event) { return event.Initialize(LockCreationResult, path, result); });
}
