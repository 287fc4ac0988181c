// The stream connection and its value stream against a scripted python3 store
// server on a real pipe: every operation is one command carrying the path,
// the server's code comes back, version-dependent fields follow the agreed
// version, and the value stream moves a value's bytes in pieces.
#include "KivBasCommClientFixture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

using Type = detail::KivBasCommElementType;
using kivtest::QwordHex;
using kivtest::StringHex;
using Session = kivtest::ScriptSession;

// The stream is initialized with a path but never given a connection through
// ConnectionEstablished, so the calls in the table have to fail on the client's side.
TEST(KivBasCommStreamConnection, WithoutConnectionNothingIsSent)
{
    detail::KivBasCommStreamConnection stream;
    KivBasStringBase<char> path;
    ASSERT_EQ(path.Assign("/K/v"), KIV_OK);
    ASSERT_EQ(stream.Initialize(path, Type::Value), KIV_OK);
    KivBasCommAssociativeMemoryKeyParameters key;
    KivBasCommAssociativeMemoryValueParameters value;
    KivBasCommAssociativeMemoryChannelParameters channel;
    KivBasCommAssociativeMemorySubItemParameters item;
    long long size = 0;
    unsigned char buffer[4] = {};
    unsigned int count = 0;
    // The lambdas capture by reference and run in the loop below, so the outputs they fill must
    // stay declared ahead of the table. Key, lock and channel calls are made on a stream
    // initialized as a value: the missing connection decides the result, whatever the element
    // type. The last two entries show that the value stream passes the same code on.
    const std::function<int()> operations[] = {
        [&] { return stream.GetKeyParameters(key); },
        [&] { return stream.AddValue(item); },
        [&] { return stream.RemoveLock("x"); },
        [&] { return stream.GetValueParameters(value); },
        [&] { return stream.GetValueDataSize(size); },
        [&] { return stream.SetValueDataSize(3); },
        [&] { return stream.ReadValueData(0, buffer, 4, count); },
        [&] { return stream.WriteValueData(0, buffer, 4, count); },
        [&] { return stream.GetChannelParameters(channel); },
        [&] { return stream.AcquireLock(path); },
        [&] { return stream.GetValueStream().GetSize(size); },
        [&] { return stream.GetValueStream().Read(buffer, 4); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(operation(), KIV_E_NOT_CONNECTED);
    }
    // A seek from the start needs nothing from the server, so it succeeds where GetSize and Read
    // just failed.
    EXPECT_EQ(stream.GetValueStream().Seek(2, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // Keys and locks have no value stream.
    ASSERT_EQ(stream.Initialize(path, Type::Lock), KIV_OK);
    EXPECT_FALSE(stream.GetValueStream().Initialized());
}

TEST(KivBasCommStreamConnection, ServerCodesComeBackAndThePipeStaysUsable)
{
    // The script answers command 107 (AddValue) with the code E0010002, and command 105
    // (RemoveSubkey) with the keyword 104, which the client must report as an unexpected message.
    Session s(4, {"reply=107:E0010002", "keyword=105:104"});
    KivBasCommConnectionParameters connection;
    ASSERT_EQ(connection.SetPipeConnection("P1"), KIV_OK);
    KivBasCommAssociativeMemorySubItemParameters item;
    ASSERT_EQ(item.Assign("Child", connection), KIV_OK);
    EXPECT_EQ(s.Stream().AddValue(item), static_cast<int>(0xE0010002u));
    // NextCommand gives the commands in the order the server got them: the keyword in decimal,
    // then the fields in hex. One left unread here would turn up in the next comparison.
    EXPECT_EQ(s.server.NextCommand(), "107 " + StringHex("/K/v") + StringHex("Child") + "01" + StringHex("P1"));
    EXPECT_EQ(s.Stream().RemoveSubkey("Child"), KIV_E_UNEXPECTED_MESSAGE);
    EXPECT_EQ(s.server.NextCommand(), "105 " + StringHex("/K/v") + StringHex("Child"));
    // Starting at -1 makes the expected 0 prove that the output was written. That this call and
    // the next succeed after two failed ones shows that requests and answers are still in step on
    // the pipe.
    long long size = -1;
    EXPECT_EQ(s.Stream().GetValueDataSize(size), KIV_OK);
    EXPECT_EQ(size, 0);
    KivBasCommAssociativeMemoryChannelParameters channel;
    EXPECT_EQ(s.Stream().GetChannelParameters(channel), KIV_OK);
    EXPECT_STREQ(channel.GetPipeName().GetValue(), "chanpipe");
    EXPECT_EQ(channel.GetType(), 2);
}

TEST(KivBasCommStreamConnection, ValueDataCarriesNoStateId)
{
    // Both versions must give exactly the same text, so a field sent under just one of them would
    // fail the comparison. The write carries path, offset, count and the data (616263 is "abc")
    // and ends with four zero bytes; the resize carries path, size and the same ending.
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        Session s(version, {});
        unsigned int written = 0;
        EXPECT_EQ(s.Stream().WriteValueData(0x10, "abc", 3, written), KIV_OK);
        EXPECT_EQ(written, 3u);
        EXPECT_EQ(s.server.NextCommand(),
                  "123 " + StringHex("/K/v") + QwordHex(0x10) + QwordHex(3) + "616263" + "00000000");
        EXPECT_EQ(s.Stream().SetValueDataSize(5), KIV_OK);
        EXPECT_EQ(s.server.NextCommand(), "119 " + StringHex("/K/v") + QwordHex(5) + "00000000");
    }
}

TEST(KivBasCommStreamConnection, ReadNeverCopiesMoreThanAsked)
{
    // Two bytes are asked for and the script adds three, so the answer holds the whole 5-byte
    // value. The buffer has 8 bytes, so an overrun would show as a changed 0xEE instead of
    // damaging other memory, and the 99 shows that the count is left alone on failure.
    Session s(4, {"value=/K/v:0102030405", "read-extra=3"});
    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    unsigned int read = 99;
    EXPECT_EQ(s.Stream().ReadValueData(0, buffer, 2, read), KIV_E_PARAMETERS_NOT_READ);
    EXPECT_EQ(read, 99u);
    for (unsigned char byte : buffer) {
        EXPECT_EQ(byte, 0xEE);
    }
}

TEST(KivBasCommStreamConnection, LocksFollowTheAgreedVersion)
{
    KivBasStringBase<char> lockName;
    ASSERT_EQ(lockName.Assign("/Other/lock"), KIV_OK);
    {
        // With version 1 agreed, the key's parameters list its sub-key but no locks; the version 2
        // session below gets one lock from the same call.
        Session s(1, {}, "/K", Type::Key);
        KivBasCommAssociativeMemoryKeyParameters key;
        ASSERT_EQ(s.Stream().GetKeyParameters(key), KIV_OK);
        EXPECT_EQ(key.GetSubKeys().GetSize(), 1u);
        EXPECT_EQ(key.GetLocks().GetSize(), 0u);
        EXPECT_EQ(s.server.NextCommand(), "101 " + StringHex("/K"));
        // No traffic: the next command the server sees is the size query.
        EXPECT_EQ(s.Stream().AcquireLock(lockName), KIV_OK);
        EXPECT_EQ(s.Stream().ReleaseLock(lockName), KIV_OK);
        long long size = 0;
        EXPECT_EQ(s.Stream().GetValueDataSize(size), KIV_OK);
        // Had AcquireLock sent anything, its command 139 would come out here ahead of 117.
        EXPECT_EQ(s.server.NextCommand(), "117 " + StringHex("/K"));
    }
    {
        Session s(2, {}, "/K", Type::Key);
        KivBasCommAssociativeMemoryKeyParameters key;
        ASSERT_EQ(s.Stream().GetKeyParameters(key), KIV_OK);
        EXPECT_EQ(key.GetLocks().GetSize(), 1u);
        EXPECT_EQ(s.server.NextCommand(), "101 " + StringHex("/K"));
        EXPECT_EQ(s.Stream().AcquireLock(lockName), KIV_OK);
        // The command carries the lock's own path, not the "/K" of the stream it is called on.
        EXPECT_EQ(s.server.NextCommand(), "139 " + StringHex("/Other/lock"));
        // A zero-length read travels as 65536 below version 3.
        unsigned char buffer[4];
        unsigned int read = 0;
        EXPECT_EQ(s.Stream().ReadValueData(0, buffer, 0, read), KIV_OK);
        EXPECT_EQ(s.server.NextCommand(), "121 " + StringHex("/K") + QwordHex(0) + QwordHex(0x10000));
    }
}

TEST(KivBasCommValueStream, WritesInPiecesAndReadsBack)
{
    // The server takes at most 4 bytes per command, so the stream sends the rest again from where
    // the server stopped: 10 bytes at 0, then 6 at 4, then 2 at 8.
    Session s(4, {"write-limit=4"});
    const unsigned char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(s.Value().Write(data, sizeof data), KIV_OK);
    const struct {
        unsigned long long offset, count;
    } pieces[] = {{0, 10}, {4, 6}, {8, 2}};
    for (const auto& piece : pieces) {
        // Just the start of the command is compared, up to the count; the data is checked by
        // reading it back below.
        const std::string head = "123 " + StringHex("/K/v") + QwordHex(piece.offset) + QwordHex(piece.count);
        EXPECT_EQ(s.server.NextCommand().substr(0, head.size()), head);
    }
    long long position = 0;
    EXPECT_EQ(s.Value().GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 10);

    unsigned char back[10] = {};
    EXPECT_EQ(s.Value().Read(0, back, sizeof back), KIV_OK);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    long long size = 0;
    EXPECT_EQ(s.Value().GetSize(size), KIV_OK);
    EXPECT_EQ(size, 10);
    // Both answers are false even though Write and Read have just worked on this stream.
    EXPECT_FALSE(s.Value().CanRead());
    EXPECT_FALSE(s.Value().CanWrite());
}

TEST(KivBasCommValueStream, ShortReadsAndTheEnd)
{
    Session s(4, {"value=/K/v:6162636465"});
    unsigned char buffer[8] = {};
    // Without a count: all or nothing; the server refuses the read past the end.
    EXPECT_EQ(s.Value().Read(buffer, 8), KIV_E_END_OF_STREAM);
    long long position = -1;
    EXPECT_EQ(s.Value().GetCurrentPosition(position), KIV_OK);
    // The failed read has not moved the position, so the next one starts at 0 again and gets all 5
    // bytes.
    EXPECT_EQ(position, 0);
    // With a count: one command, the short answer as it came.
    unsigned int done = 0;
    EXPECT_EQ(s.Value().Read(buffer, 8, &done), KIV_OK);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(s.Value().GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(s.Value().Seek(-1, KivBasSeekableStream::SEEK_FROM_START), KIV_E_SEEK_BEFORE_START);
    // The end is at 5, so this lands on 5 - 2 = 3.
    EXPECT_EQ(s.Value().Seek(-2, KivBasSeekableStream::SEEK_FROM_END), KIV_OK);
    EXPECT_EQ(s.Value().GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 3);
}

TEST(KivBasCommValueStream, NoProgressEndsTheLoops)
{
    // A server that answers reads with no bytes, and one that writes nothing.
    {
        Session s(4, {"value=/K/v:6162", "empty-read"});
        unsigned char buffer[2];
        EXPECT_EQ(s.Value().Read(0, buffer, 2), KIV_E_NO_PROGRESS);
    }
    {
        Session s(4, {"write-limit=0"});
        EXPECT_EQ(s.Value().Write(0, reinterpret_cast<const unsigned char*>("ab"), 2), KIV_E_NO_PROGRESS);
        // A write of no bytes is still sent as a command, and the zero the server reports counts
        // as no progress here too.
        EXPECT_EQ(s.Value().Write(0, nullptr, 0), KIV_E_NO_PROGRESS);
        // The two commands follow each other directly: the first write gave up after a single
        // answer of zero instead of trying again. The second has no data between its count and the
        // closing zero bytes.
        EXPECT_EQ(s.server.NextCommand(), "123 " + StringHex("/K/v") + QwordHex(0) + QwordHex(2) + "6162" + "00000000");
        EXPECT_EQ(s.server.NextCommand(), "123 " + StringHex("/K/v") + QwordHex(0) + QwordHex(0) + "00000000");
    }
}

TEST(KivBasCommValueStream, AWrittenCountBeyondTheBytesSentIsRefused)
{
    // Taken as it came, the count would run the loop past the caller's bytes.
    Session s(4, {"write-limit=2", "write-extra=5"});
    const unsigned char data[4] = {1, 2, 3, 4};
    // The server takes 2 bytes but reports 5 more, so 7 for the 4 sent.
    EXPECT_EQ(s.Value().Write(0, data, sizeof data), KIV_E_INVALID_DATA);
    long long position = -1;
    EXPECT_EQ(s.Value().GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 0);
}

TEST(KivBasCommValueStream, MappingCopiesInAndFlushesBack)
{
    Session s(4, {"value=/K/v:6162636465"});
    KivBasStreamMapContext::InternalContext* raw = nullptr;
    // Offset 1 and length 3 select "bcd" out of "abcde".
    ASSERT_EQ(s.Value().MapImpl(1, 3, raw, false), KIV_OK);
    // The caller owns the context it gets back. Being declared after the session, it is also
    // destroyed before the session whose value it maps.
    std::unique_ptr<KivBasStreamMapContext::InternalContext> map(raw);
    EXPECT_EQ(std::memcmp(map->WindowBegin(), "bcd", 3), 0);
    std::memcpy(map->WindowBegin(), "XYZ", 3);
    // Changes to the window reach the server through this call; the read at the end finds "XYZ"
    // between the untouched "a" and "e".
    EXPECT_EQ(map->Flush(), KIV_OK);
    EXPECT_EQ(map->Unmap(), KIV_OK);
    // The whole of an empty value cannot be mapped.
    Session empty(4, {});
    // A length of 0 asks for everything from the offset on, which is nothing here because this
    // session's script sets no value.
    EXPECT_EQ(empty.Value().MapImpl(0, 0, raw, true), KIV_E_END_OF_STREAM);
    unsigned char back[5];
    EXPECT_EQ(s.Value().Read(0, back, 5), KIV_OK);
    EXPECT_EQ(std::memcmp(back, "aXYZe", 5), 0);
}

TEST(KivBasCommStreamConnection, TwoThreadsOnOnePipeNeverInterleave)
{
    Session s(4, {});
    detail::KivBasCommStreamConnection second;
    KivBasStringBase<char> path;
    ASSERT_EQ(path.Assign("/K/w"), KIV_OK);
    ASSERT_EQ(second.Initialize(path, Type::Value), KIV_OK);
    // The second stream shares the session's connection, so both threads send their commands
    // through one pipe, though to different values.
    second.ConnectionEstablished(s.client->connection);
    constexpr int kRounds = 50;
    auto work = [](KivBasSeekableStream& value, unsigned char mark) {
        for (int i = 0; i < kRounds; ++i) {
            // One thread writes 'a' to 'h' and the other 'A' to 'H'. As the ranges don't overlap,
            // an answer that reached the wrong thread would show up as a wrong byte.
            const unsigned char byte = static_cast<unsigned char>(mark + i % 8);
            EXPECT_EQ(value.Write(0, &byte, 1), KIV_OK);
            unsigned char back = 0;
            EXPECT_EQ(value.Read(0, &back, 1), KIV_OK);
            EXPECT_EQ(back, byte);
        }
    };
    // std::thread copies its arguments, so the stream has to be passed through std::ref.
    std::thread other(work, std::ref(second.GetValueStream()), 'a');
    work(s.Value(), 'A');
    // The thread works on the value stream of "second", so it must have ended before Destroy.
    other.join();
    second.Destroy();
}

}  // namespace
