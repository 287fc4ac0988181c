// Aggregated events: set/reset flags that any thread may set and whose
// listeners run on a poll loop's thread. All events of one loop share a single
// wake-up pipe; the manager queues the events set since the last pass.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSyncMutex.h"
#include "base/server/KivBasSrvSyncEvent.h"

#include <atomic>

class KivBasSrvAggregatedEventManager;

class KivBasSrvAggregatedEvent {
public:
    KivBasSrvAggregatedEvent() = default;
    KivBasSrvAggregatedEvent(const KivBasSrvAggregatedEvent&) = delete;
    KivBasSrvAggregatedEvent& operator=(const KivBasSrvAggregatedEvent&) = delete;

    // KIV_E_ALREADY_REGISTERED when a manager is already set.
    int SetManager(KivBasSrvAggregatedEventManager* manager);
    void ResetManager() { m_manager = nullptr; }
    bool IsInitialized() const { return m_manager != nullptr; }

    // Set, Reset and IsSet need a manager and may run on any thread. Setting a
    // set event does nothing; a queueing failure leaves the event clear.
    int Set();
    int Reset();
    bool IsSet();
    // For callers that hold the manager's lock.
    bool IsSetNolock() const { return m_set; }
    // True while the event has listeners (Set then queues it for a pass).
    bool IsRegistered() const { return m_registered; }

private:
    friend class KivBasSrvAggregatedEventManager;

    // Both change under the manager's lock; registered is also cleared on the
    // loop thread without it, and either may be read without it.
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_set{false};
    KivBasSrvAggregatedEventManager* m_manager = nullptr;
};

class KivBasSrvAggregatedEventHandler {
public:
    virtual ~KivBasSrvAggregatedEventHandler() = default;
    // Called on the loop thread; the result is ignored.
    virtual int HandleAggregatedEvent(KivBasSrvAggregatedEvent* event) = 0;
};

class KivBasSrvAggregatedEventManager {
public:
    struct Listener {
        KivBasSrvAggregatedEventHandler* handler = nullptr;
        bool removed = false;
    };

    struct SignaledItem {
        KivBasSrvAggregatedEvent* event = nullptr;
        bool removed = false;
        bool operator==(const SignaledItem& other) const { return event == other.event; }
    };

    // The listeners of one event: one handler in the single slot, or, from the
    // second on, all of them in a list of their own.
    class ListenersStructure {
    public:
        ListenersStructure() = default;
        ListenersStructure(const ListenersStructure&) = delete;
        ListenersStructure& operator=(const ListenersStructure&) = delete;
        ~ListenersStructure() { delete m_list; }

        // The map copies entries through this: the list is copied too, so two
        // entries never share (and free) one list.
        int Assign(const ListenersStructure& other);

        void SetSingle(KivBasSrvAggregatedEventHandler* handler) { m_single = handler; }
        // KIV_E_OUT_OF_MEMORY when the list cannot be made or grown; the
        // listeners stay as they were.
        int AddHandler(KivBasSrvAggregatedEventHandler* handler);
        // Outside a walk the handler's first listener goes; during one its first
        // unmarked listener is marked and removalDeferred is set.
        void RemoveHandler(KivBasSrvAggregatedEventHandler* handler, bool& removalDeferred);
        // True when the handler is the only listener and the entry may go at
        // once: the single slot, or a list of one that is not being walked.
        bool IsOnlyListener(KivBasSrvAggregatedEventHandler* handler) const;
        bool HasNoListeners() const { return m_list != nullptr ? m_list->IsEmpty() : m_single == nullptr; }
        void ProcessEvent(KivBasSrvAggregatedEvent* event, bool& removalDeferred);

    private:
        KivBasSrvAggregatedEventHandler* m_single = nullptr;
        KivBasList<Listener>* m_list = nullptr;
        bool m_processing = false;
    };

    KivBasSrvAggregatedEventManager() = default;
    KivBasSrvAggregatedEventManager(const KivBasSrvAggregatedEventManager&) = delete;
    KivBasSrvAggregatedEventManager& operator=(const KivBasSrvAggregatedEventManager&) = delete;
    virtual ~KivBasSrvAggregatedEventManager() = default;

    // Creates the lock and the wake-up event; the first failure is returned.
    int Initialize();
    KivBasSyncCriticalSection& GetCriticalSection() { return m_lock; }
    KivBasSrvSyncEvent& GetWakeUpEvent() { return m_wakeUpEvent; }

    // Loop thread: adds a listener (queueing the event at once when it is set).
    int AddAggregatedEvent(KivBasSrvAggregatedEvent* event, KivBasSrvAggregatedEventHandler* handler);
    // Loop thread: takes the handler's listener away from the event.
    void RemoveAggregatedEvent(KivBasSrvAggregatedEvent* event, KivBasSrvAggregatedEventHandler* handler);
    // The caller holds the lock.
    int SetAggregatedEvent(KivBasSrvAggregatedEvent* event);
    void ResetAggregatedEvent(KivBasSrvAggregatedEvent* event);
    // Loop thread: one pass over the events signalled so far.
    void ProcessEvents();

private:
    KivBasMap<KivBasSrvAggregatedEvent*, ListenersStructure> m_listeners;
    KivBasList<SignaledItem> m_signalled;
    bool m_processing = false;
    bool m_removalDeferred = false;
    KivBasSyncCriticalSection m_lock;
    KivBasSrvSyncEvent m_wakeUpEvent;
};
