// The project's own store client against the store server, command by
// command: keys, values (state ids, whole reads, stale writes), channels and
// locks, through the client's stream connection on a real pipe.
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"

#include "KivBasCommServerTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using kivtest::GrantingLock;
using kivtest::Item;
using kivtest::Names;
using kivtest::QueueingLock;
using kivtest::ServedKey;
using Stream = detail::KivBasCommStreamConnection;
using Element = detail::KivBasCommElementType;
using Connection = KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>;

constexpr const char* kValue = "/Components/Test/Value";
constexpr const char* kChannel = "/Components/Test/Channel";
constexpr const char* kLock = "/Components/Test/Lock";

// A value held in a byte vector; every change advances its state id.
class MemoryValue : public KivBasCommAssociativeMemoryValueCreatorBase {
public:
    explicit MemoryValue(unsigned int rights)
    {
        EXPECT_EQ(m_name.Assign(kValue), KIV_OK);
        EXPECT_EQ(InitializeWatchedItem(rights, 0), KIV_OK);
        m_parameters.SetType(7);
    }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters) override
    {
        return parameters.Assign(m_parameters);
    }
    // An offset equal to the size is valid and reads nothing; one beyond it gives the end of the
    // stream. With 5 bytes of content, a read of 16 from offset 1 is cut to 4. The count is set on
    // every success, so read must point to a variable.
    int ReadValueData(long long offset, unsigned char* buffer, unsigned int count, unsigned int* read) override
    {
        if (offset < 0 || static_cast<size_t>(offset) > content.size())
            return KIV_E_END_OF_STREAM;
        const size_t n = std::min<size_t>(count, content.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, content.data() + offset, n);
        *read = static_cast<unsigned int>(n);
        return KIV_OK;
    }
    int WriteValueData(long long offset, const unsigned char* data, unsigned int count, unsigned int* written) override
    {
        // A write can lengthen the content but not shorten it: 3 bytes at offset 2 of a 4-byte
        // value make it 5 long. A gap before the offset would be filled with zeros.
        if (content.size() < static_cast<size_t>(offset) + count)
            content.resize(static_cast<size_t>(offset) + count);
        std::memcpy(content.data() + offset, data, count);
        *written = count;
        // The id moves once per write or resize, after the bytes are in place; the +1 and +2
        // expected in StateIdsOfValueChanges count on this.
        AdvanceStateId();
        return KIV_OK;
    }
    int GetValueDataSize(long long& size) override
    {
        size = static_cast<long long>(content.size());
        return KIV_OK;
    }
    int SetValueDataSize(long long size) override
    {
        content.resize(static_cast<size_t>(size));
        AdvanceStateId();
        return KIV_OK;
    }
    KivBasSeekableStream* GetStream() override { return nullptr; }

    std::vector<unsigned char> content;

private:
    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryValueParameters m_parameters;
};

class Channel : public KivBasCommAssociativeMemoryChannelCreatorBase {
public:
    Channel() { EXPECT_EQ(m_name.Assign(kChannel), KIV_OK); }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters) override
    {
        parameters.SetType(3);
        return parameters.SetPipeName("channel-pipe");
    }

private:
    KivBasStringBase<char> m_name;
};

class StoreClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(served.server.RegisterValueCreator(kValue, &value), KIV_OK);
        ASSERT_EQ(served.server.RegisterChannelCreator(kChannel, &channel), KIV_OK);
        ASSERT_EQ(served.server.RegisterLockCreator(kLock, &lock), KIV_OK);
        ASSERT_EQ(served.server.RegisterLockCreator(queue.GetName().GetValue(), &queue), KIV_OK);
        ASSERT_EQ(served.Start(), KIV_OK);
        ASSERT_EQ(clientMutex.Create(false), KIV_OK);
        ASSERT_EQ(connections.Initialize(nullptr), KIV_OK);
        Connect(connection);
    }
    void Connect(Connection& made)
    {
        KivBasCommConnectionParameters parameters;
        ASSERT_EQ(parameters.SetPipeConnection(kivtest::kTestPipe), KIV_OK);
        ASSERT_EQ(connections.CreateConnection(parameters, made), KIV_OK);
        ASSERT_EQ(made->Connect(), KIV_OK);
    }
    void TearDown() override
    {
        // The client goes first, then the server. The creators must be unregistered while they are
        // alive: they are declared after served, so they are destroyed before the server that was
        // given their addresses.
        connection->Disconnect();
        served.server.Stop();
        served.server.UnregisterValueCreator(kValue);
        served.server.UnregisterChannelCreator(kChannel);
        served.server.UnregisterLockCreator(kLock);
        served.server.UnregisterLockCreator(queue.GetName().GetValue());
    }
    // A stream connection for one item over the test's connection.
    void Open(Stream& stream, const char* path, Element::Type type, Connection* over = nullptr)
    {
        // The stream does not connect by itself: it is told its item and then handed a physical
        // connection that is already connected, so several streams can share the test's one
        // connection.
        KivBasStringBase<char> name;
        ASSERT_EQ(name.Assign(path), KIV_OK);
        ASSERT_EQ(stream.Initialize(name, type), KIV_OK);
        stream.ConnectionEstablished(over != nullptr ? *over : connection);
    }
    KivBasCommContentStateId ValueStateId()
    {
        // The size query is used because its answer carries the state id. It is a write-checked
        // command, so this works only while the served value grants clients that right.
        KivBasCommPipeProtGetValueSizeCommand command;
        EXPECT_EQ(command.SetParameters(kValue), KIV_OK);
        KivBasCommPipeProtGetValueSizeResponse response;
        EXPECT_EQ(Stream::ProcessCommand(connection, command, response), KIV_OK);
        return response.GetContentStateId();
    }

    ServedKey served;
    MemoryValue value{0777};
    Channel channel;
    GrantingLock lock{kLock};
    QueueingLock queue;
    KivBasSyncMutex clientMutex;
    detail::KivBasCommPhysicalConnections connections{clientMutex};
    Connection connection;
};

TEST_F(StoreClientTest, KeyCommands)
{
    Stream open;
    Open(open, kivtest::kOpenKey, Element::Key);
    EXPECT_EQ(open.AddSubkey(Item("S")), KIV_OK);
    EXPECT_EQ(open.AddValue(Item("V")), KIV_OK);
    EXPECT_EQ(open.AddChannel(Item("C")), KIV_OK);
    EXPECT_EQ(open.AddLock(Item("L")), KIV_OK);
    // Names are shared between the kinds of sub-item: "S" is already a subkey, so it is refused as
    // a value.
    EXPECT_EQ(open.AddValue(Item("S")), KIV_E_NAME_IN_USE);
    KivBasCommAssociativeMemoryKeyParameters parameters;
    ASSERT_EQ(open.GetKeyParameters(parameters), KIV_OK);
    EXPECT_EQ(parameters.GetLocks().GetSize(), 1u);
    EXPECT_EQ(open.RemoveSubkey("S"), KIV_OK);
    EXPECT_EQ(open.RemoveValue("V"), KIV_OK);
    EXPECT_EQ(open.RemoveChannel("C"), KIV_OK);
    EXPECT_EQ(open.RemoveLock("L"), KIV_OK);
    EXPECT_EQ(open.RemoveLock("L"), KIV_E_NOT_REGISTERED);
    EXPECT_TRUE(Names(served.open, &KivBasCommAssociativeMemoryKeyParameters::GetValues).empty());

    Stream component;
    // This key grants only group execute (010): the client may read its parameters but not add to
    // it.
    Open(component, kivtest::kTestKey, Element::Key);
    EXPECT_EQ(component.AddValue(Item("V")), KIV_E_STORE_ACCESS_REFUSED);
    EXPECT_EQ(component.GetKeyParameters(parameters), KIV_OK);
}

TEST_F(StoreClientTest, ValueCommands)
{
    Stream stream;
    Open(stream, kValue, Element::Value);
    KivBasCommAssociativeMemoryValueParameters parameters;
    ASSERT_EQ(stream.GetValueParameters(parameters), KIV_OK);
    EXPECT_EQ(parameters.GetType(), 7);

    unsigned int done = 0;
    ASSERT_EQ(stream.WriteValueData(0, "hello world", 11, done), KIV_OK);
    EXPECT_EQ(done, 11u);
    long long size = 0;
    ASSERT_EQ(stream.GetValueDataSize(size), KIV_OK);
    EXPECT_EQ(size, 11);
    char buffer[16] = {};
    ASSERT_EQ(stream.ReadValueData(6, buffer, 5, done), KIV_OK);
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_EQ(stream.SetValueDataSize(5), KIV_OK);
    EXPECT_EQ(value.content.size(), 5u);

    // Reading everything from an offset, with a count of 0.
    KivBasCommPipeProtReadValueDataCommand readAll;
    ASSERT_EQ(readAll.SetParameters(kValue, 1, 0), KIV_OK);
    KivBasCommPipeProtReadValueDataResponse all;
    ASSERT_EQ(Stream::ProcessCommand(connection, readAll, all), KIV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.GetData()), all.GetReadCount()), "ello");
    // Offset 9 lies past the 5 bytes that are left. MemoryValue itself would answer
    // KIV_E_END_OF_STREAM, but the client sees success with no data.
    ASSERT_EQ(readAll.SetParameters(kValue, 9, 0), KIV_OK);
    ASSERT_EQ(Stream::ProcessCommand(connection, readAll, all), KIV_OK);
    EXPECT_EQ(all.GetReadCount(), 0u);
}

// A write names the state it changes: an outdated id changes nothing, and the
// answer carries the id from before the write.
TEST_F(StoreClientTest, StateIdsOfValueChanges)
{
    // Call this id N. The accepted write answers with N while the value moves on to N+1, so a
    // client cannot take the answer's id as the current one for its next write.
    const KivBasCommContentStateId before = ValueStateId();
    KivBasCommPipeProtWriteValueDataCommand write;
    ASSERT_EQ(write.SetParameters(kValue, 0, 3, reinterpret_cast<const unsigned char*>("abc"), &before), KIV_OK);
    KivBasCommPipeProtWriteValueDataResponse written;
    ASSERT_EQ(Stream::ProcessCommand(connection, write, written), KIV_OK);
    EXPECT_EQ(written.GetContentStateId(), before);
    EXPECT_EQ(written.GetWrittenCount(), 3u);
    EXPECT_EQ(ValueStateId().GetValue(), before.GetValue() + 1);

    // The command still names N, but the value is at N+1. The resize below names N too and is
    // refused for the same reason, so the three bytes stay.
    ASSERT_EQ(Stream::ProcessCommand(connection, write, written), KIV_E_STATE_ID_OUTDATED);
    KivBasCommPipeProtSetValueSizeCommand resize;
    ASSERT_EQ(resize.SetParameters(kValue, 1, &before), KIV_OK);
    KivBasCommPipeProtSetValueSizeResponse resized;
    EXPECT_EQ(Stream::ProcessCommand(connection, resize, resized), KIV_E_STATE_ID_OUTDATED);
    EXPECT_EQ(value.content.size(), 3u);
    // A default-constructed id names no particular state, so a change that carries it is accepted
    // although the value has moved on since before.
    const KivBasCommContentStateId ignore;
    ASSERT_EQ(resize.SetParameters(kValue, 1, &ignore), KIV_OK);
    EXPECT_EQ(Stream::ProcessCommand(connection, resize, resized), KIV_OK);
    // The answer to a resize carries the id from after the change, unlike that of a write: the
    // write made N+1 and this resize N+2.
    EXPECT_EQ(resized.GetContentStateId().GetValue(), before.GetValue() + 2);
    EXPECT_EQ(value.content.size(), 1u);
}

TEST_F(StoreClientTest, ChannelAndLockCommands)
{
    Stream stream;
    Open(stream, kChannel, Element::Channel);
    KivBasCommAssociativeMemoryChannelParameters parameters;
    ASSERT_EQ(stream.GetChannelParameters(parameters), KIV_OK);
    EXPECT_STREQ(parameters.GetPipeName().GetValue(), "channel-pipe");

    KivBasStringBase<char> name;
    ASSERT_EQ(name.Assign(kLock), KIV_OK);
    // The client does not hold the lock yet. The release count of 1 at the end shows that this
    // refused call did not reach the lock's ReleaseForRequestor.
    EXPECT_EQ(stream.ReleaseLock(name), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(stream.AcquireLock(name), KIV_OK);
    EXPECT_EQ(stream.ReleaseLock(name), KIV_OK);
    EXPECT_EQ(lock.acquired, 1);
    EXPECT_EQ(lock.released, 1);
}

TEST_F(StoreClientTest, UnknownNamesAndRefusedRights)
{
    Stream stream;
    Open(stream, "/Components/Test/Nothing", Element::Value);
    long long size = 0;
    EXPECT_EQ(stream.GetValueDataSize(size), KIV_E_NOT_REGISTERED);
    KivBasCommAssociativeMemoryChannelParameters channelParameters;
    EXPECT_EQ(stream.GetChannelParameters(channelParameters), KIV_E_NOT_REGISTERED);

    // Rights for reading only: the size query is a write-checked command.
    MemoryValue readOnly(0111);
    // Registering under a name in use replaces the creator and says so in the result, so the
    // client's next commands meet readOnly instead of value.
    ASSERT_EQ(served.server.RegisterValueCreator(kValue, &readOnly), KIV_I_KEY_REPLACED);
    Stream valueStream;
    Open(valueStream, kValue, Element::Value);
    KivBasCommAssociativeMemoryValueParameters parameters;
    EXPECT_EQ(valueStream.GetValueParameters(parameters), KIV_OK);
    EXPECT_EQ(valueStream.GetValueDataSize(size), KIV_E_STORE_ACCESS_REFUSED);
    EXPECT_EQ(valueStream.SetValueDataSize(1), KIV_E_STORE_ACCESS_REFUSED);
    // Nor may its data be written: it stays as it was.
    readOnly.content = {'o', 'l', 'd'};
    unsigned int written = 0;
    EXPECT_EQ(valueStream.WriteValueData(0, "new", 3, written), KIV_E_STORE_ACCESS_REFUSED);
    EXPECT_EQ(readOnly.content, (std::vector<unsigned char>{'o', 'l', 'd'}));
    // readOnly is a local object, so value must take its place before the test ends; otherwise the
    // server would keep the address of a destroyed creator until TearDown.
    ASSERT_EQ(served.server.RegisterValueCreator(kValue, &value), KIV_I_KEY_REPLACED);
}

// A second client waits for the lock until the first gives it back; a client
// that goes while it holds the lock gives it back.
TEST_F(StoreClientTest, WaitingForALock)
{
    Connection second;
    // AcquireLock blocks while the lock is busy, so the waiter gets a connection and a thread of
    // its own and first stays free to release.
    Connect(second);
    Stream first, waiting;
    Open(first, kivtest::kOpenKey, Element::Key);
    Open(waiting, kivtest::kOpenKey, Element::Key, &second);
    const KivBasStringBase<char>& name = queue.GetName();
    ASSERT_EQ(first.AcquireLock(name), KIV_OK);
    int waited = 1;
    std::thread waiter([&] { waited = waiting.AcquireLock(name); });
    // Without this wait the release could come before the waiter's request; the lock would then be
    // free and the queue would not be used.
    ASSERT_TRUE(queue.queued.WaitFor(1));
    // The lock makes the waiter its holder within this release and tells it through
    // OnLockAcquired, which lets the blocked AcquireLock return.
    EXPECT_EQ(first.ReleaseLock(name), KIV_OK);
    waiter.join();
    EXPECT_EQ(waited, KIV_OK);
    EXPECT_EQ(first.ReleaseLock(name), KIV_E_NOT_REGISTERED);

    // The holder goes: its hold is given back with its connection.
    waiting.ConnectionClosed();
    // No ReleaseLock is sent for the waiter's hold: the stream is told that its connection closed
    // and the test drops its own reference, and the server has to give the lock back.
    second = Connection();
    // The first release was the one by first, so the second is the one made for the lost
    // connection. It comes in its own time, hence the wait.
    ASSERT_TRUE(queue.released.WaitFor(2));
    // The lock signals released before it clears its holder, but does both under its mutex, which
    // Free also takes, so Free cannot see the old holder here.
    EXPECT_TRUE(queue.Free());
}

}  // namespace
