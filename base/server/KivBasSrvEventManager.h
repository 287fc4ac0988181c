// The single-threaded poll loop of the server framework: handlers add one
// event per watched descriptor and direction and are called on the loop's
// thread when it is ready or fails; timers and aggregated events ride along.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "base/server/KivBasSrvAggregatedEvent.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvSyncEvent.h"
#include "base/server/KivBasTimerManager.h"

#include <poll.h>

#include <atomic>

class KivBasSrvEvent;

class KivBasSrvEventHandler {
public:
    // Called on the loop thread with a ready event, or with null once after
    // RegisterEventHandler: then the handler may add its events.
    virtual int Handle(KivBasSrvEvent* event) = 0;
    virtual ~KivBasSrvEventHandler() = default;
};

// One watched descriptor and direction. Its handler allocates it and frees it
// after taking it out of the manager.
class KivBasSrvEvent {
public:
    enum EventTypes : int { EventRead = 0, EventWrite = 1, EventAccept = 2, EventConnect = 3 };

    // Poll error flags seen by the last CheckEvent.
    static constexpr unsigned int POLL_ERROR_HANG_UP = 1;
    static constexpr unsigned int POLL_ERROR_ERROR = 2;
    static constexpr unsigned int POLL_ERROR_INVALID = 4;

    explicit KivBasSrvEvent(int descriptor) { m_poll.fd = descriptor; }
    KivBasSrvEvent(const KivBasSrvEvent&) = delete;
    KivBasSrvEvent& operator=(const KivBasSrvEvent&) = delete;

    // Stores type and handler; the requested mask follows the type (another
    // type requests nothing and is reached only through the error bits).
    void CreateEvent(EventTypes type, KivBasSrvEventHandler* handler);
    // Records the error flags of the returned mask and calls the handler when
    // an error bit came back or the type's readiness did.
    int CheckEvent();

    bool HasPollError() const { return m_pollErrorFlags != 0; }
    bool IsHangUp() const { return (m_pollErrorFlags & POLL_ERROR_HANG_UP) != 0; }
    unsigned int GetPollErrorFlags() const { return m_pollErrorFlags; }

    EventTypes GetType() const { return m_type; }
    int GetIndex() const { return m_index; }
    void SetIndex(int index) { m_index = index; }
    KivBasSrvEventHandler* GetHandler() const { return m_handler; }
    int GetDescriptor() const { return m_poll.fd; }
    const pollfd& GetPollEntry() const { return m_poll; }
    short GetReturnedEvents() const { return m_poll.revents; }
    void SetReturnedEvents(short revents) { m_poll.revents = revents; }

private:
    EventTypes m_type = EventRead;
    int m_index = -1;
    unsigned int m_pollErrorFlags = 0;
    KivBasSrvEventHandler* m_handler = nullptr;
    pollfd m_poll{-1, 0, 0};
};

class KivBasSrvEventManager : public KivBasSrvEventHandler, public KivBasTimerManager {
public:
    // The aggregated events of this loop, served through their wake-up pipe.
    class AggregatedEventManager : public KivBasSrvAggregatedEventManager, public KivBasSrvEventHandler {
    public:
        int Handle(KivBasSrvEvent* event) override;
    };

    KivBasSrvEventManager() = default;
    KivBasSrvEventManager(const KivBasSrvEventManager&) = delete;
    KivBasSrvEventManager& operator=(const KivBasSrvEventManager&) = delete;
    // Frees every event still registered, the two wake-up events included.
    ~KivBasSrvEventManager() override;

    // Once, before the first Run.
    int Initialize();
    bool IsInitialized() const { return m_initialised; }

    // Any thread: the handler is called with a null event on the loop thread,
    // after the handlers registered before it.
    int RegisterEventHandler(KivBasSrvEventHandler* handler);
    // Loop thread (or while no loop runs): removes and frees the handler's
    // events and its first pending registration.
    int UnregisterEventHandler(KivBasSrvEventHandler* handler);

    // Loop thread (or while no loop runs).
    int AddEvent(KivBasSrvEvent* event);
    // Only unhooks the event; the caller frees it.
    int RemoveEvent(KivBasSrvEvent* event);
    KivBasSrvEvent* RemoveEventAtIndex(int index);
    void RemoveUnregisteredEvents();

    // The loop, until Cancel or a failing poll().
    int Run();
    // Any thread: makes Run return; stays in force until Cleanup.
    int Cancel();
    // After the loop's thread has ended: the manager can run again.
    int Cleanup();

    // The manager's own handler of its wake-up event: serves pending handlers.
    int Handle(KivBasSrvEvent* event) override;

    AggregatedEventManager& GetAggregatedEventManager() { return m_aggregatedEventManager; }

private:
    bool IsCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // With the lock held: calls the pending handlers in their order, the lock
    // released around each.
    void ServePendingHandlers(detail::KivBasSrvLockGuard<KivBasSyncMutex>& guard);

    KivBasVector<KivBasSrvEvent*> m_events;
    KivBasSyncMutex m_lock;
    KivBasList<KivBasSrvEventHandler*> m_pendingHandlers;
    bool m_initialised = false;
    // Written under the lock; the loop also reads it without the lock.
    std::atomic<bool> m_cancelled{false};
    bool m_registrationPending = false;
    // The kernel id of the thread in Run (0: none). A registration made on it
    // needs no wake-up through the pipe: Run serves it after the events at
    // hand, which is the loop's next step anyway.
    std::atomic<int> m_loopThread{0};
    std::atomic<bool> m_servePendingInLoop{false};
    KivBasSrvSyncEvent m_wakeUpEvent;
    KivBasVector<pollfd> m_pollVector;
    AggregatedEventManager m_aggregatedEventManager;
};
