// The store client's elements against a store served by a root process and a
// component's process, which the tests start late, stop and start anew:
// creation registrations replayed in name order, typed values as the server
// holds them, locks contended by a third process, channels opened at once and
// later, and callback channels rebuilt whenever their transport ends.
#include "KivBasCommTestServer.h"
#include "support/KivTestChild.h"

#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbackChannel.h"
#include "base/comm/KivBasCommAssociativeMemoryChannel.h"
#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/KivBasCommAssociativeMemoryLock.h"
#include "base/comm/KivBasCommAssociativeMemoryValue.h"
#include "base/comm/KivBasCommAssociativeMemoryWatcherEventQueue.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvRequest.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kivtest::ChildProgram;
using kivtest::InstallationFolder;
using kivtest::Program;
using kivtest::Signal;
using Queue = KivBasCommAssociativeMemoryWatcherEventQueue;

const char kPipe[] = "kiv-e2e-elements";
const char kTestKey[] = "/Components/Test";
const char kValue[] = "/Components/Test/Value";
const char kLock[] = "/Components/Test/Lock";
const char kEcho[] = "/Components/Test/Echo";

// Bound of every wait for the other processes; never a measurement.
constexpr int kPolls = 6000;
constexpr useconds_t kPollMicroseconds = 10000;

template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < kPolls; ++i) {
        if (condition())
            return true;
        usleep(kPollMicroseconds);
    }
    return false;
}

// The root's server (listing /Components/Test and /Components/Closed on the
// component's pipe), the component's server and a client root connected to
// them. The component may start after the client; like a component of the
// product it takes a new pipe at every start and lists itself anew.
struct Store {
    InstallationFolder installation;
    std::unique_ptr<Program> top;
    ChildProgram server;
    int starts = 0;
    KivBasCommAssociativeMemory root;

    explicit Store(bool running = true)
    {
        top = std::make_unique<Program>(std::vector<std::string>{KIV_COMM_STORE_TREE_SERVER, kPipe, "root"});
        EXPECT_EQ(top->ReadLine(), "READY");
        if (running)
            Start();
        KivBasCommConnectionParameters parameters;
        EXPECT_EQ(parameters.SetPipeConnection(kPipe), KIV_OK);
        EXPECT_EQ(root.Initialize(parameters), KIV_OK);
    }
    ~Store() { root.Destroy(); }

    void Start()
    {
        const std::string pipe = "kiv-e2e-component" + std::to_string(++starts);
        server.Start({KIV_COMM_ELEMENT_STORE, pipe});
        ASSERT_EQ(server.NextLine(), "READY");
        for (const char* name : {"Test", "Closed"}) {
            if (starts > 1)
                Command(std::string("remove /Components ") + name);
            Command(std::string("add /Components ") + name + " " + pipe);
        }
    }
    void Restart()
    {
        server.Kill();
        Start();
    }
    void Command(const std::string& line)
    {
        ASSERT_TRUE(top->WriteLine(line));
        ASSERT_EQ(top->ReadLine(), "OK") << line;
    }
};

std::vector<std::string> Names(KivBasCommAssociativeMemoryKey::NamesEnumerator& names)
{
    std::vector<std::string> list;
    if (names->Reset() != KIV_OK)
        return list;
    do {
        KivBasStringBase<char> name;
        EXPECT_EQ(names->GetValue(name), KIV_OK);
        list.push_back(name.GetValue());
    } while (names->MoveNext() == KIV_OK);
    return list;
}

std::vector<std::string> ChannelNames(KivBasCommAssociativeMemoryKey& key)
{
    KivBasCommAssociativeMemoryKey::NamesEnumerator names;
    EXPECT_EQ(key.GetChannelNamesEnumerator(names), KIV_OK);
    return names.IsEmpty() ? std::vector<std::string>() : Names(names);
}

std::vector<std::string> LockNames(KivBasCommAssociativeMemoryKey& key)
{
    KivBasCommAssociativeMemoryKey::NamesEnumerator names;
    EXPECT_EQ(key.GetLockNamesEnumerator(names), KIV_OK);
    return names.IsEmpty() ? std::vector<std::string>() : Names(names);
}

// A sub-item served by some other pipe, as a registration names it.
struct SubItem {
    explicit SubItem(const char* name)
    {
        KivBasCommConnectionParameters connection;
        EXPECT_EQ(connection.SetPipeConnection("kiv-e2e-owner"), KIV_OK);
        EXPECT_EQ(item.Assign(name, connection), KIV_OK);
    }
    operator const KivBasCommAssociativeMemorySubItemParameters&() const { return item; }
    KivBasCommAssociativeMemorySubItemParameters item;
};

// Whether the event at the head of the queue has this type and path.
::testing::AssertionResult Pops(Queue& queue, Queue::EventType type, const char* path, int code = KIV_OK)
{
    KivBasSmartPointer<Queue::Event> event;
    if (queue.PopEvent(event) != KIV_OK)
        return ::testing::AssertionFailure() << "no event";
    if (event->GetEventType() != type || std::string(event->GetItemPath().GetValue()) != path ||
        event->GetErrorCode() != code)
        return ::testing::AssertionFailure() << "event " << event->GetEventType() << " "
                                             << event->GetItemPath().GetValue() << " " << std::hex
                                             << event->GetErrorCode();
    return ::testing::AssertionSuccess();
}

TEST(KivBasCommKeyElement, CreationsRegisteredOfflineAreReplayedInNameOrderAtEveryConnection)
{
    Store store(false);
    Queue results;
    ASSERT_EQ(results.Initialize(), KIV_OK);
    KivBasCommAssociativeMemoryKey key(store.root);
    ASSERT_EQ(key.Initialize(kTestKey), KIV_I_INITIALIZED_OFFLINE);
    ASSERT_EQ(key.RegisterChannelCreation(SubItem("b"), &results), KIV_OK);
    ASSERT_EQ(key.RegisterChannelCreation(SubItem("a"), &results), KIV_OK);
    KivBasSmartPointer<Queue::Event> event;
    EXPECT_EQ(results.PopEvent(event), KIV_E_QUEUE_EMPTY);

    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        if (connection == 0)
            store.Start();
        else
            store.Restart();
        // One result for each registration, in name order.
        std::vector<std::string> told;
        ASSERT_TRUE(Eventually([&] {
            while (results.PopEvent(event) == KIV_OK) {
                EXPECT_EQ(event->GetEventType(), Queue::ChannelCreationResult);
                EXPECT_EQ(event->GetErrorCode(), KIV_OK);
                told.push_back(event->GetItemPath().GetValue());
            }
            return told.size() >= 2;
        }));
        EXPECT_EQ(told, (std::vector<std::string>{"/Components/Test/a", "/Components/Test/b"}));
        EXPECT_TRUE(key.IsConnected());
        EXPECT_EQ(ChannelNames(key), (std::vector<std::string>{"Echo", "Escape", "a", "b"}));
    }
}

TEST(KivBasCommKeyElement, RefusalCancelReplacementAndDestroy)
{
    Store store;
    Queue results;
    ASSERT_EQ(results.Initialize(), KIV_OK);
    KivBasCommAssociativeMemoryKey closed(store.root);
    KivBasCommAssociativeMemoryKey key(store.root);
    KivBasCommAssociativeMemoryKey observer(store.root);
    closed.Initialize("/Components/Closed");
    key.Initialize(kTestKey);
    observer.Initialize(kTestKey);
    ASSERT_TRUE(Eventually([&] { return closed.IsConnected() && key.IsConnected() && observer.IsConnected(); }));

    // Refused at registration: dropped, and the handler hears nothing.
    EXPECT_EQ(closed.RegisterLockCreation(SubItem("L"), &results), KIV_E_ITEM_EXISTS);
    EXPECT_EQ(closed.CancelLockCreationRegistration("L"), KIV_E_NOT_REGISTERED);

    // Created at once while connected; a second registration of the name
    // replaces the first.
    EXPECT_EQ(key.RegisterLockCreation(SubItem("L2"), &results), KIV_OK);
    EXPECT_TRUE(Pops(results, Queue::LockCreationResult, "/Components/Test/L2"));
    KivBasSmartPointer<Queue::Event> event;
    EXPECT_EQ(results.PopEvent(event), KIV_E_QUEUE_EMPTY);
    EXPECT_EQ(LockNames(observer), (std::vector<std::string>{"L2", "Lock"}));
    EXPECT_EQ(key.RegisterLockCreation(SubItem("L2"), nullptr), KIV_I_KEY_REPLACED);

    // Cancel removes it on the server; a second cancel finds nothing.
    EXPECT_EQ(key.CancelLockCreationRegistration("L2"), KIV_OK);
    EXPECT_EQ(LockNames(observer), std::vector<std::string>{"Lock"});
    EXPECT_EQ(key.CancelLockCreationRegistration("L2"), KIV_E_NOT_REGISTERED);
    // A name registered as another kind is not cancelled by this kind.
    EXPECT_EQ(key.RegisterChannelCreation(SubItem("C"), nullptr), KIV_OK);
    EXPECT_EQ(key.CancelLockCreationRegistration("C"), KIV_E_NOT_REGISTERED);

    // Destroy withdraws what the key created.
    EXPECT_EQ(key.RegisterLockCreation(SubItem("L3"), nullptr), KIV_OK);
    EXPECT_EQ(LockNames(observer), (std::vector<std::string>{"L3", "Lock"}));
    EXPECT_EQ(key.Destroy(), KIV_OK);
    EXPECT_EQ(LockNames(observer), std::vector<std::string>{"Lock"});
    EXPECT_EQ(ChannelNames(observer), (std::vector<std::string>{"Echo", "Escape"}));
    EXPECT_EQ(key.Destroy(), KIV_OK);
}

TEST(KivBasCommValueElement, TypedValuesAsTheServerHoldsThemAndTheirWatcherEvents)
{
    Store store;
    Queue events;
    ASSERT_EQ(events.Initialize(), KIV_OK);
    ASSERT_EQ(store.root.RegisterValueWatcher(kValue, events), KIV_OK);
    KivBasCommAssociativeMemoryValue value(store.root);
    const int initialized = value.Initialize(kValue);
    EXPECT_TRUE(initialized == KIV_OK || initialized == KIV_I_INITIALIZED_OFFLINE);
    ASSERT_TRUE(Eventually([&] { return value.IsConnected(); }));

    // The raw bytes of the server's value after each Set.
    const auto raw = [&] {
        long long size = 0;
        EXPECT_EQ(value.GetStream().GetSize(size), KIV_OK);
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        if (size > 0) {
            EXPECT_EQ(value.GetStream().Read(0, bytes.data(), static_cast<unsigned int>(size)), KIV_OK);
        }
        return bytes;
    };
    ASSERT_EQ(value.SetIntValue(-1), KIV_OK);
    EXPECT_EQ(raw(), std::vector<unsigned char>(8, 0xFF));
    ASSERT_EQ(value.SetUIntValue(0xFFFFFFFFu), KIV_OK);
    EXPECT_EQ(raw(), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    long long wide = 0;
    EXPECT_EQ(value.GetInt64Value(wide), KIV_OK);
    EXPECT_EQ(wide, 4294967295ll);
    KivBasCommAssociativeMemoryValueType type = 0;
    EXPECT_EQ(value.GetType(type), KIV_OK);
    EXPECT_EQ(type, 1);

    ASSERT_EQ(value.SetByteValue(2), KIV_OK);
    bool flag = true;
    EXPECT_EQ(value.GetBoolValue(flag), KIV_E_INVALID_DATA);
    ASSERT_EQ(value.GetStream().Resize(3), KIV_OK);
    int number = 5;
    EXPECT_EQ(value.GetInt32Value(number), KIV_E_INVALID_DATA);
    ASSERT_EQ(value.GetStream().Resize(0), KIV_OK);
    unsigned char byte = 5;
    EXPECT_EQ(value.GetByteValue(byte), KIV_E_INVALID_DATA);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(byte, 5);

    // The watcher saw the first state, then each change with its bytes.
    const bool seen = Eventually([&] {
        KivBasSmartPointer<Queue::Event> event;
        while (events.PopEvent(event) == KIV_OK) {
            long long record = 0;
            if (event->GetEventType() == Queue::ValueChanged && event->GetValue().GetInt64Value(record) == KIV_OK &&
                record == 0xFFFFFFFFll)
                return true;
        }
        return false;
    });
    ASSERT_EQ(store.root.UnregisterValueWatcher(kValue, events), KIV_OK);
    EXPECT_TRUE(seen);

    // Offline every access fails, and the value comes back with its server.
    store.server.Kill();
    ASSERT_TRUE(Eventually([&] { return !value.IsConnected(); }));
    EXPECT_EQ(value.GetInt32Value(number), KIV_E_NOT_CONNECTED);
    store.Start();
    ASSERT_TRUE(Eventually([&] { return value.IsConnected(); }));
    EXPECT_EQ(value.SetStringValue("back"), KIV_OK);
    KivBasStringBase<char> text;
    EXPECT_EQ(value.GetStringValue(text), KIV_OK);
    EXPECT_STREQ(text.GetValue(), "back");
}

TEST(KivBasCommLockElement, ALockHeldByOneProcessBlocksAnotherAndGoesWithItsConnection)
{
    Store store;
    KivBasCommAssociativeMemoryLock lock(store.root);
    KivBasCommAssociativeMemoryValue value(store.root);
    lock.Initialize(kLock);
    value.Initialize(kValue);
    ASSERT_TRUE(Eventually([&] { return lock.IsConnected() && value.IsConnected(); }));
    EXPECT_EQ(lock.Release(), KIV_OK);  // not held: nothing sent

    // While this process holds the lock the other one waits; what it reads
    // once it has the lock is what this one wrote last.
    ASSERT_EQ(lock.Acquire(), KIV_OK);
    ASSERT_EQ(value.SetInt32Value(1), KIV_OK);
    ChildProgram waiter;
    waiter.Start({KIV_COMM_LOCK_CLIENT, kPipe, "after"});
    ASSERT_EQ(waiter.NextLine(), "WAITING");
    ASSERT_EQ(value.SetInt32Value(2), KIV_OK);
    ASSERT_EQ(lock.Release(), KIV_OK);
    EXPECT_EQ(waiter.NextLine(), "VALUE 2");
    EXPECT_EQ(waiter.NextLine(), "RELEASED");
    EXPECT_EQ(waiter.Wait(), 0);

    // A holder that dies gives the lock up with its connection.
    ChildProgram holder;
    holder.Start({KIV_COMM_LOCK_CLIENT, kPipe, "hold"});
    ASSERT_EQ(holder.NextLine(), "ACQUIRED");
    std::future<int> acquired = std::async(std::launch::async, [&] { return lock.Acquire(); });
    holder.Kill();
    ASSERT_EQ(acquired.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(acquired.get(), KIV_OK);
    EXPECT_EQ(lock.Release(), KIV_OK);

    // Losing the store forgets the hold: Release then sends nothing.
    ASSERT_EQ(lock.Acquire(), KIV_OK);
    store.server.Kill();
    ASSERT_TRUE(Eventually([&] { return !lock.IsConnected(); }));
    EXPECT_EQ(lock.Release(), KIV_OK);
    EXPECT_EQ(lock.Acquire(), KIV_E_NOT_CONNECTED);
}

std::string Echo(KivBasCommAssociativeMemoryChannel& channel, const std::string& text)
{
    EXPECT_EQ(channel.Write(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<unsigned int>(text.size())),
              KIV_OK);
    std::string back(text.size(), '\0');
    EXPECT_EQ(channel.Read(reinterpret_cast<unsigned char*>(back.data()), static_cast<unsigned int>(back.size())),
              KIV_OK);
    return back;
}

TEST(KivBasCommChannelElement, OpensAtOnceOrOnceThePathIsReachable)
{
    Store store(false);
    KivBasCommAssociativeMemoryChannel channel(store.root);
    // Synchronous: the unreachable path fails and leaves the channel closed.
    EXPECT_EQ(channel.Open(kEcho, false, nullptr), KIV_E_NOT_CONNECTED);
    EXPECT_FALSE(channel.Initialized());
    EXPECT_EQ(channel.Close(), KIV_OK);

    // Asynchronous: pending until the store comes up, then completed.
    KivBasAsyncStreamOperationContext context;
    EXPECT_EQ(channel.Open(kEcho, false, &context), KIV_I_INITIALIZED_OFFLINE);
    EXPECT_EQ(context.WaitForAsyncOperation(0), KIV_W_TIMEOUT);
    store.Start();
    ASSERT_EQ(context.WaitForAsyncOperation(60000), KIV_OK);
    int result = 1;
    unsigned int transferred = 1;
    EXPECT_EQ(context.GetAsyncOperationResult(result, transferred), KIV_OK);
    EXPECT_EQ(result, KIV_OK);
    EXPECT_TRUE(channel.Initialized());
    EXPECT_EQ(Echo(channel, "hello"), "hello");
    unsigned long long descriptor = 0;
    EXPECT_EQ(channel.ReadDescriptor(descriptor, nullptr), KIV_E_NOT_SUPPORTED);

    // An endpoint that is not a plain pipe name is refused before connecting.
    KivBasCommAssociativeMemoryChannel escaping(store.root);
    EXPECT_EQ(escaping.Open("/Components/Test/Escape", false, nullptr), KIV_E_INVALID_ITEM_PATH);
    EXPECT_FALSE(escaping.Initialized());

    // Opened again, synchronously now that the path is served: the open
    // channel is closed first.
    ASSERT_EQ(channel.Open(kEcho, false, nullptr), KIV_OK);
    EXPECT_EQ(Echo(channel, "again"), "again");
    EXPECT_EQ(channel.Close(), KIV_OK);
    EXPECT_FALSE(channel.Initialized());

    // A cancelled pending open is never completed.
    store.server.Kill();
    KivBasCommAssociativeMemoryChannel late(store.root);
    ASSERT_TRUE(Eventually([&] { return late.Open(kEcho, false, nullptr) == KIV_E_NOT_CONNECTED; }));
    KivBasAsyncStreamOperationContext cancelled;
    EXPECT_EQ(late.Open(kEcho, false, &cancelled), KIV_I_INITIALIZED_OFFLINE);
    EXPECT_EQ(cancelled.CancelAsyncOperation(), KIV_OK);
    EXPECT_EQ(cancelled.WaitForAsyncOperation(-1), KIV_I_CANCELLED);
    store.Start();
    KivBasCommAssociativeMemoryChannel probe(store.root);
    ASSERT_TRUE(Eventually([&] { return probe.Open(kEcho, false, nullptr) == KIV_OK; }));
    EXPECT_FALSE(late.Initialized());
    EXPECT_EQ(cancelled.GetAsyncOperationResult(result, transferred), KIV_OK);
    EXPECT_EQ(result, KIV_W_CANCELLED);
}

class EchoFactory;

// The client end of the echo channel: connects, sends the factory's byte and
// reports its echo; asks for its replacement when it is destroyed.
class EchoClient : public KivBasSrvProtocolHandler {
public:
    EchoClient(EchoFactory& factory, KivBasPersistentHandlerDestructionCallback* callback)
        : m_factory(factory), m_callback(callback)
    {
    }
    ~EchoClient() override;
    int Schedule(KivBasSrvRequest* request) override;

private:
    EchoFactory& m_factory;
    KivBasPersistentHandlerDestructionCallback* m_callback;
    KivBasSrvRequest m_connect;
    KivBasSrvRequest m_write;
    KivBasSrvRequest m_read;
    unsigned char m_byte = 0;
    unsigned char m_echo = 0;
};

class EchoFactory : public KivBasPersistentHandlerBase {
public:
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler,
                           KivBasPersistentHandlerDestructionCallback* callback) override
    {
        EchoClient* client = new (std::nothrow) EchoClient(*this, callback);
        return client == nullptr ? KIV_E_OUT_OF_MEMORY : handler.Attach(client);
    }

    std::atomic<unsigned char> byte{'e'};
    Signal connected;
    Signal echoed;
};

EchoClient::~EchoClient()
{
    m_callback->ReplaceMe(&m_factory);
}

int EchoClient::Schedule(KivBasSrvRequest* request)
{
    if (request == nullptr) {
        m_connect.CreateConnectRequest(-1, true);
        return GetConnection()->ScheduleRequest(&m_connect);
    }
    if (request->GetResult() < 0 || (request == &m_read && m_read.GetPartialOperationCount() == 0)) {
        GetConnection()->Close(KIV_E_CONNECTION_CLOSED);
        return KIV_OK;
    }
    if (request == &m_connect) {
        m_factory.connected.Notify();
        m_byte = m_factory.byte.load();
        m_write.CreateWriteRequest(&m_byte, 1, false);
        return GetConnection()->ScheduleRequest(&m_write);
    }
    if (request == &m_read && m_echo == m_byte)
        m_factory.echoed.Notify();
    m_read.CreateReadRequest(&m_echo, 1, true);
    return GetConnection()->ScheduleRequest(&m_read);
}

TEST(KivBasCommCallbackChannelElement, ServesThePathWheneverReachableAndReplacesEndedTransports)
{
    Store store(false);
    EchoFactory factory;
    KivBasSrvCommunicationInstance instance;
    KivBasCommAssociativeMemoryCallbackChannel channel(store.root);
    EXPECT_EQ(channel.Initialize(kEcho, nullptr, &instance), KIV_E_INVALID_ARG);
    ASSERT_EQ(channel.Initialize(kEcho, &factory, &instance), KIV_OK);

    // The first transport comes with the store.
    store.Start();
    ASSERT_TRUE(factory.echoed.WaitFor(1));
    EXPECT_EQ(factory.connected.Count(), 1u);

    // Transports that the endpoint ends are replaced while the path stays
    // reachable, after a growing pause while they keep ending.
    factory.byte = 'q';
    store.server.Kill();
    store.Start();
    ASSERT_TRUE(factory.connected.WaitFor(4));
    factory.byte = 'e';
    ASSERT_TRUE(factory.echoed.WaitFor(2));

    // The endpoint's process restarts: a new transport once the store is back.
    const unsigned int before = factory.connected.Count();
    store.Restart();
    ASSERT_TRUE(factory.connected.WaitFor(before + 1));
    ASSERT_TRUE(factory.echoed.WaitFor(3));

    EXPECT_EQ(channel.Destroy(), KIV_OK);
    EXPECT_EQ(channel.Destroy(), KIV_OK);
}

}  // namespace
