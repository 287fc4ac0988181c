// Watcher callbacks and creation results turned into queued events, so that a
// component handles them on a thread of its own instead of on the store
// client's threads with the client mutex held.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommKeySubItemCreationResultHandler.h"

// One queue may be registered on many keys and values and as the result
// handler of many creations; every event carries its item's path. The
// events-not-empty event is set exactly while events are queued: the consumer
// waits on it, then pops until KIV_E_QUEUE_EMPTY. A callback never waits for
// the consumer; an event that cannot be made is dropped. The queue has no
// bound. Initialize before registering; unregister before destroying.
class KivBasCommAssociativeMemoryWatcherEventQueue : public KivBasCommAssociativeMemoryKeyWatcherBase,
                                                     public KivBasCommAssociativeMemoryValueWatcherBase,
                                                     public KivBasCommKeySubItemCreationResultHandler {
public:
    enum EventType : int {
        None = 0,
        KeyConnected = 1,
        KeyDisconnected = 2,
        KeyChanged = 3,
        ValueConnected = 4,
        ValueDisconnected = 5,
        ValueChanged = 6,
        SubKeyCreationResult = 7,
        ValueCreationResult = 8,
        ChannelCreationResult = 9,
        LockCreationResult = 10,
    };

    // What one callback was told; only the fields of its type are filled. The
    // value's bytes are a copy, valid as long as the event.
    class Event {
    public:
        class Value : public IKivBasCommAssociativeMemoryValue {
        public:
            KivBasSeekableStream& GetStream() override { return m_stream; }

        private:
            friend class Event;
            KivBasMemoryStream m_stream;
        };

        Event() = default;
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        // Each form copies what it is given; the type is set only when every
        // copy succeeded, and the first failure is returned.
        int Initialize(EventType type, const KivBasStringBase<char>& path);
        int Initialize(EventType type, const KivBasStringBase<char>& path,
                       const KivBasCommAssociativeMemoryKeyParameters& parameters);
        // Copies the value's bytes from its start to its end.
        int Initialize(EventType type, const KivBasStringBase<char>& path,
                       const KivBasCommAssociativeMemoryValueParameters& parameters,
                       IKivBasCommAssociativeMemoryValue& value);
        int Initialize(EventType type, const char* path, int result);

        EventType GetEventType() const { return m_type; }
        const KivBasStringBase<char>& GetItemPath() const { return m_path; }
        const KivBasCommAssociativeMemoryKeyParameters& GetKeyParameters() const { return m_keyParameters; }
        const KivBasCommAssociativeMemoryValueParameters& GetValueParameters() const { return m_valueParameters; }
        Value& GetValue() { return m_value; }
        int GetErrorCode() const { return m_errorCode; }

    private:
        EventType m_type = None;
        KivBasStringBase<char> m_path;
        KivBasCommAssociativeMemoryKeyParameters m_keyParameters;
        KivBasCommAssociativeMemoryValueParameters m_valueParameters;
        Value m_value;
        int m_errorCode = KIV_OK;
    };

    KivBasCommAssociativeMemoryWatcherEventQueue() = default;
    KivBasCommAssociativeMemoryWatcherEventQueue(const KivBasCommAssociativeMemoryWatcherEventQueue&) = delete;
    KivBasCommAssociativeMemoryWatcherEventQueue& operator=(const KivBasCommAssociativeMemoryWatcherEventQueue&) =
        delete;
    ~KivBasCommAssociativeMemoryWatcherEventQueue() override;

    // Creates the mutex, then the manual-reset event (not set).
    int Initialize();
    KivBasSyncWaitable* GetEventsNotEmptyEvent() { return &m_notEmpty; }

    int AddEventToQueue(KivBasSmartPointer<Event>& event);
    // The oldest event, or KIV_E_QUEUE_EMPTY with event emptied.
    int PopEvent(KivBasSmartPointer<Event>& event);
    // A new empty event; event is unchanged when memory runs out.
    int CreateEvent(KivBasSmartPointer<Event>& event);

    void OnKeyConnected(const KivBasStringBase<char>& path,
                        const KivBasCommAssociativeMemoryKeyParameters& parameters) override;
    void OnKeyDisconnected(const KivBasStringBase<char>& path) override;
    void OnKeyChanged(const KivBasStringBase<char>& path,
                      const KivBasCommAssociativeMemoryKeyParameters& parameters) override;
    void OnValueConnected(const KivBasStringBase<char>& path,
                          const KivBasCommAssociativeMemoryValueParameters& parameters,
                          IKivBasCommAssociativeMemoryValue& value) override;
    void OnValueDisconnected(const KivBasStringBase<char>& path) override;
    void OnValueChanged(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
                        IKivBasCommAssociativeMemoryValue& value) override;
    void OnSubKeyCreationResult(const char* path, int result) override;
    void OnValueCreationResult(const char* path, int result) override;
    void OnChannelCreationResult(const char* path, int result) override;
    void OnLockCreationResult(const char* path, int result) override;

private:
    // Makes an event, lets initialize fill it and queues it; drops it on any
    // failure, as a callback has nobody to tell.
    template <class Fill>
    void Queue(Fill initialize);

    KivBasSyncMutex m_mutex;
    KivBasList<KivBasSmartPointer<Event>> m_events;
    KivBasSyncEvent m_notEmpty;
};
