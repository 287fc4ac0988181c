// The watcher event queue: every callback becomes one event with a copy of
// what it was told, events leave in order, and the not-empty event follows
// the queue, also while another thread keeps appending.
#include "base/KivBasMemoryStream.h"
#include "base/KivBasSyncMultipleWaitHandler.h"
#include "base/comm/KivBasCommAssociativeMemoryWatcherEventQueue.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = KivBasCommAssociativeMemoryWatcherEventQueue;
using EventPointer = KivBasSmartPointer<Queue::Event>;

// Value bytes in memory, as a watcher is handed them.
class MemoryValue : public IKivBasCommAssociativeMemoryValue {
public:
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. After the write the stream stands at its end, so a reader has to rewind it to see
    // the bytes. With no bytes the write is left out and the stream stays empty.
    explicit MemoryValue(const std::string& bytes)
    {
        EXPECT_EQ(m_stream.Create(64), KIV_OK);
        if (!bytes.empty()) {
            EXPECT_EQ(m_stream.Write(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned int>(bytes.size())),
                      KIV_OK);
        }
    }
    // Hands out the stream itself, so a seek or read by one user moves the position for the next.
    KivBasSeekableStream& GetStream() override { return m_stream; }

private:
    KivBasMemoryStream m_stream;
};

// A path argument of a callback.
struct Path {
    explicit Path(const char* text) { EXPECT_EQ(path.Assign(text), KIV_OK); }
    // Lets a temporary Path stand directly in a callback's argument list. It is gone when the call
    // returns, so an event can show the path later only from a copy.
    operator const KivBasStringBase<char>&() const { return path; }
    KivBasStringBase<char> path;
};

// The cast relies on the event's value keeping its bytes in a KivBasMemoryStream; another stream
// type behind GetStream would make it undefined. The text is built with an explicit length,
// because value bytes may contain zeros.
std::string Content(Queue::Event& event)
{
    KivBasMemoryStream& stream = static_cast<KivBasMemoryStream&>(event.GetValue().GetStream());
    return std::string(reinterpret_cast<const char*>(stream.GetBuffer()), stream.GetLength());
}

// A wait of zero time returns at once, which turns the wait into a query.
bool IsSet(Queue& queue)
{
    return queue.GetEventsNotEmptyEvent()->InternalWait(0) == KIV_OK;
}

TEST(KivBasCommWatcherEventQueue, EveryCallbackQueuesItsEventInOrder)
{
    Queue queue;
    ASSERT_EQ(queue.Initialize(), KIV_OK);
    EXPECT_FALSE(IsSet(queue));

    KivBasCommAssociativeMemoryKeyParameters key;
    KivBasCommAssociativeMemorySubItemParametersMap subKeys;
    KivBasPersistentString child;
    KivBasCommConnectionParameters pipe;
    ASSERT_EQ(pipe.SetPipeConnection("P"), KIV_OK);
    ASSERT_EQ(child.Assign("child"), KIV_OK);
    ASSERT_EQ(subKeys.Insert(child, pipe), KIV_OK);
    ASSERT_EQ(key.SetSubKeys(subKeys), KIV_OK);
    KivBasCommAssociativeMemoryValueParameters valueParameters;
    // Differs from the 0 that an event without value parameters reports, so the loop below can
    // tell a copied type from a default one.
    valueParameters.SetType(3);

    // Registered through its bases, as the client and a key hold it.
    KivBasCommAssociativeMemoryKeyWatcherBase& keys = queue;
    KivBasCommAssociativeMemoryValueWatcherBase& values = queue;
    KivBasCommKeySubItemCreationResultHandler& results = queue;
    keys.OnKeyConnected(Path("/K"), key);
    keys.OnKeyChanged(Path("/K"), key);
    keys.OnKeyDisconnected(Path("/K"));
    {
        // The values live in this inner block and are destroyed before the first event is popped.
        // Content found later must therefore be the event's own.
        MemoryValue first("first");
        // A watcher called before the queue read a record: the copy still
        // starts at the value's first byte.
        ASSERT_EQ(first.GetStream().Seek(3, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        values.OnValueConnected(Path("/K/v"), valueParameters, first);
        // An empty value between two filled ones shows that an event does not inherit bytes from
        // its predecessor.
        MemoryValue empty("");
        values.OnValueChanged(Path("/K/v"), valueParameters, empty);
        MemoryValue second("second");
        values.OnValueChanged(Path("/K/v"), valueParameters, second);
    }
    values.OnValueDisconnected(Path("/K/v"));
    results.OnSubKeyCreationResult("/K/sub", KIV_E_ITEM_EXISTS);
    results.OnValueCreationResult("/K/val", KIV_OK);
    results.OnChannelCreationResult("/K/chan", KIV_E_NOT_CONNECTED);
    // The code is passed through unchanged, whether it is an error, KIV_OK or, as here, some other
    // number.
    results.OnLockCreationResult("/K/lock", 1);
    EXPECT_TRUE(IsSet(queue));

    // One row per callback, in the order of the calls above. The fields a callback does not supply
    // are listed with their defaults: no content and code 0.
    struct Expected {
        Queue::EventType type;
        const char* path;
        const char* content;
        int code;
    };
    const std::vector<Expected> expected = {
        {Queue::KeyConnected, "/K", "", 0},
        {Queue::KeyChanged, "/K", "", 0},
        {Queue::KeyDisconnected, "/K", "", 0},
        {Queue::ValueConnected, "/K/v", "first", 0},
        {Queue::ValueChanged, "/K/v", "", 0},
        {Queue::ValueChanged, "/K/v", "second", 0},
        {Queue::ValueDisconnected, "/K/v", "", 0},
        {Queue::SubKeyCreationResult, "/K/sub", "", KIV_E_ITEM_EXISTS},
        {Queue::ValueCreationResult, "/K/val", "", KIV_OK},
        {Queue::ChannelCreationResult, "/K/chan", "", KIV_E_NOT_CONNECTED},
        {Queue::LockCreationResult, "/K/lock", "", 1},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        EventPointer event;
        ASSERT_EQ(queue.PopEvent(event), KIV_OK);
        EXPECT_EQ(event->GetEventType(), e.type);
        EXPECT_STREQ(event->GetItemPath().GetValue(), e.path);
        EXPECT_EQ(Content(*event), e.content);
        EXPECT_EQ(event->GetErrorCode(), e.code);
        // Key parameters come with the connected and changed events. A disconnected event has
        // none, so the child must be missing there, and the same rule holds for the value type
        // below.
        const bool keyEvent = e.type == Queue::KeyConnected || e.type == Queue::KeyChanged;
        EXPECT_EQ(event->GetKeyParameters().GetSubKeys().Exists(child), keyEvent);
        const bool valueEvent = e.type == Queue::ValueConnected || e.type == Queue::ValueChanged;
        EXPECT_EQ(event->GetValueParameters().GetType(), valueEvent ? 3 : 0);
    }
    // Taking the last event out clears the not-empty event again.
    EXPECT_FALSE(IsSet(queue));

    // The copied bytes outlive the callback: the typed accessors read them.
    MemoryValue record(std::string("\x2A\0\0\0", 4));
    // The length 4 is given to the string explicitly, since the literal would otherwise end at its
    // first zero byte. Read lowest byte first, 2A 00 00 00 is 42.
    values.OnValueChanged(Path("/K/v"), valueParameters, record);
    EventPointer event;
    ASSERT_EQ(queue.PopEvent(event), KIV_OK);
    int number = 0;
    EXPECT_EQ(event->GetValue().GetInt32Value(number), KIV_OK);
    EXPECT_EQ(number, 42);
}

TEST(KivBasCommWatcherEventQueue, PopFromAnEmptyQueueEmptiesTheCallersPointer)
{
    Queue queue;
    ASSERT_EQ(queue.Initialize(), KIV_OK);
    EventPointer event;
    // CreateEvent makes an event without appending it. The pointer is thus filled while the queue
    // is still empty, and the failed pop has something to clear.
    ASSERT_EQ(queue.CreateEvent(event), KIV_OK);
    EXPECT_EQ(event->GetEventType(), Queue::None);
    EXPECT_EQ(queue.PopEvent(event), KIV_E_QUEUE_EMPTY);
    EXPECT_TRUE(event.IsEmpty());
}

TEST(KivBasCommWatcherEventQueue, WithoutInitializeCallbacksDropTheirEvents)
{
    Queue queue;
    // The callbacks return nothing, so they cannot report that the queue is not ready. The test is
    // that they come back and leave no event behind.
    queue.OnKeyDisconnected(Path("/K"));
    queue.OnLockCreationResult("/K/lock", KIV_OK);
    EventPointer event;
    EXPECT_TRUE(KIV_FAILED(queue.PopEvent(event)));
    EXPECT_TRUE(event.IsEmpty());
}

TEST(KivBasCommWatcherEventQueue, AnEventThatCannotBeMadeIsDroppedAndTheQueueGoesOn)
{
    // Each allocation of a value callback fails in turn: the event is lost,
    // nothing else is, and another thread still gets the queue's mutex.
    KivBasCommAssociativeMemoryValueParameters parameters;
    // Built before any failure is armed, so its own allocation is not among those that fail.
    const Path path("/K/v");
    KivTestForEachAllocationFailure([&](unsigned int i) {
        Queue queue;
        EXPECT_EQ(queue.Initialize(), KIV_OK);
        MemoryValue value("content");
        bool fired = false;
        {
            // The inner block limits the failure to OnValueChanged. The callback of the other
            // thread and the pops afterwards have to get their memory.
            KivTestAllocFailure failure(i);
            queue.OnValueChanged(path, parameters, value);
            fired = failure.Fired();
        }
        // The check needs a second thread: one that already held a recursive mutex would get it
        // again and hide a missing unlock. If the failed callback had kept the mutex, the join
        // would hang.
        std::thread other([&] { queue.OnValueDisconnected(path); });
        other.join();
        EventPointer event;
        // When no allocation failed, the value event comes first and has its full content.
        // Otherwise the disconnected event is the first and last one in the queue.
        if (!fired) {
            EXPECT_EQ(queue.PopEvent(event), KIV_OK);
            EXPECT_EQ(Content(*event), "content");
        }
        EXPECT_EQ(queue.PopEvent(event), KIV_OK);
        EXPECT_EQ(event->GetEventType(), Queue::ValueDisconnected);
        EXPECT_EQ(queue.PopEvent(event), KIV_E_QUEUE_EMPTY);
        return fired;
    });
}

TEST(KivBasCommWatcherEventQueue, AConsumerMissesNoEventOfAnotherThread)
{
    // The consumer waits on the not-empty event together with its stop event
    // and pops until the queue is empty, while the producer keeps appending.
    constexpr int kEvents = 2000;
    Queue queue;
    ASSERT_EQ(queue.Initialize(), KIV_OK);
    KivBasSyncEvent stop;
    // Manual reset keeps the stop set, so it is still seen on a later turn if the not-empty event
    // is reported first.
    ASSERT_EQ(stop.Create(KivBasSyncEvent::ManualReset, false), KIV_OK);

    std::thread producer([&] {
        // The number of the event travels as its result code, which lets the consumer's list be
        // checked for gaps, repeats and order.
        for (int i = 0; i < kEvents; ++i)
            queue.OnValueCreationResult("/K/v", i);
        // Set after the last append. Once the consumer sees the stop, all events have been queued,
        // and one more round of pops is enough.
        EXPECT_EQ(stop.Set(), KIV_OK);
    });
    std::vector<int> seen;
    bool stopped = false;
    while (!stopped) {
        KivBasSyncMultipleWaitHandler waiter(2, static_cast<KivBasSyncMultipleWaitHandler::WaiterInitializationPolicy>(1));
        ASSERT_EQ(waiter.Insert(*queue.GetEventsNotEmptyEvent()), KIV_OK);
        ASSERT_EQ(waiter.Insert(stop), KIV_OK);
        KivBasSyncWaitable* signalled = nullptr;
        ASSERT_EQ(waiter.Wait(KivBasSyncMultipleWaitHandler::WaitAny, -1, &signalled), KIV_OK);
        // Noted before the pops and not used to leave at once: the queue may still hold events
        // when the stop is reported.
        stopped = signalled == &stop;
        EventPointer event;
        // The not-empty event tells that there is something, not how much, so the queue is drained
        // before the next wait.
        while (queue.PopEvent(event) == KIV_OK)
            seen.push_back(event->GetErrorCode());
    }
    producer.join();
    // After the stop the last pops took whatever the producer appended.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i)
        ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_FALSE(IsSet(queue));
}

}  // namespace
