// Tests of the pipe-protocol messages: the byte form of every handshake
// message (checked against python3's struct as an independent encoder), loads
// that fail leaving the message unchanged, the loader's "not complete yet",
// the serializer's answers and the debug texts.
#include <gtest/gtest.h>

#include "KivBasPipeTestSupport.h"
#include "support/KivTestLogger.h"
#include "support/KivTestPython.h"

namespace {

using P = kivtest::KivcomProtocol;
using detail::KivBasCommMessageStorage;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::StorageBytes;

// Stores the message at version 4 in storage of its own and gives the bytes as lowercase hex, so
// that they compare directly with the encoder's output. A failed store is reported, and the hex of
// whatever the storage holds is still returned.
std::string Stored(const P::Message& message)
{
    KivBasCommMessageStorage storage;
    EXPECT_EQ(message.StoreMessage(storage, 4), 0);
    return Hex(StorageBytes(storage));
}

// Puts raw bytes where received data would lie. PrepareReceivedData must come first, because the
// copy writes bytes.size() bytes into the buffer. The ASSERT leaves only this helper, so the
// calling test goes on after a failure.
void Fill(KivBasCommMessageStorage& storage, const std::string& bytes)
{
    ASSERT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
}

// A Hello with these fields (messages are not copied).
struct Hello : P::HelloMessage {
    Hello(const char* id, unsigned short version, KivBasPipeProtocolFlags flags)
    {
        // EXPECT, because a fatal ASSERT returns from its function and cannot be used in a
        // constructor.
        EXPECT_EQ(Set(id, version, flags), 0);
    }
};

TEST(KivBasPipeProtocolMessages, ByteFormsMatchAnIndependentEncoder)
{
    P::SendXK1Message key;
    std::string keyBytes;
    // Each byte value from 0 to 255 once, the same sequence as the encoder's bytes(range(256)).
    for (int i = 0; i < 256; ++i)
        keyBytes += static_cast<char>(i);
    ASSERT_EQ(key.SetKey(reinterpret_cast<const unsigned char*>(keyBytes.data()), 256), 0);
    P::SendK1K2Message emptyKey;
    // Each pair holds the stored bytes and the encoder's input line. A "-" stands for the empty
    // id, which split() would otherwise drop. Flags 0x12345 appear as 9029, which is 0x2345, since
    // only the low 16 bits are stored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Stored(Hello("KIVCOM", 4, 0)), "hello KIVCOM 4 0"},
        {Stored(Hello("", 4, 0)), "hello - 4 0"},
        {Stored(Hello("KIVNOT", 2, 0x12345)), "hello KIVNOT 2 9029"},
        {Stored(P::SuccessMessage()), "raw 0100"},
        {Stored(P::ResultMessage(KIV_E_PROTOCOL_VERSION)), "raw 02008d0101e0"},
        {Stored(key), "key 5 256"},
        {Stored(emptyKey), "key 7 0"},
    };
    // The "<" formats are little-endian without padding: a 2-byte keyword, then an 8-byte count.
    // For a Hello the count is of UTF-16 units, not bytes: "KIVCOM" gives 6, followed by 12 bytes.
    const std::string oracle = R"(
import struct, sys
for line in sys.stdin:
    kind, *rest = line.split()
    if kind == "hello":
        ident = "" if rest[0] == "-" else rest[0]
        units = ident.encode("utf-16-le")
        out = struct.pack("<HQ", 4, len(units) // 2) + units + struct.pack("<HH", int(rest[1]), int(rest[2]))
    elif kind == "key":
        out = struct.pack("<HQ", int(rest[0]), int(rest[1])) + bytes(range(int(rest[1])))
    else:
        out = bytes.fromhex(rest[0])
    print(out.hex())
)";
    std::vector<std::string> input;
    for (const auto& item : cases)
        input.push_back(item.second);
    const std::vector<std::string> expected = kivtest::RunPython(oracle, input);
    // Fatal, because the loop below indexes the encoder's answers with positions in cases.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first, expected[i]) << cases[i].second;
    EXPECT_EQ(cases[0].first, "04000600000000000000" "4b004900560043004f004d00" "0400" "0000");
    // Sizes are in hex digits, two for each byte. A Hello with an empty id has 2 + 8 + 0 + 2 + 2 =
    // 14 bytes, and the 256-byte key message has 2 + 8 + 256 = 266.
    EXPECT_EQ(cases[1].first.size(), 28u);
    EXPECT_EQ(cases[5].first.size(), 2u * 266);
}

TEST(KivBasPipeProtocolMessages, HelloRoundTripKeepsTheLowSixteenFlagBits)
{
    KivBasCommMessageStorage storage;
    ASSERT_EQ(Hello("KIVNOT", 3, 0xABCD1234).StoreMessage(storage, 4), 0);
    // The load has to start at the keyword that the store has just written.
    storage.ResetPositions();
    P::HelloMessage loaded;
    ASSERT_EQ(loaded.LoadMessage(storage, 4), 0);
    EXPECT_STREQ(loaded.GetProtocolId().GetValue(), "KIVNOT");
    EXPECT_EQ(loaded.GetVersion(), 3);
    EXPECT_EQ(loaded.GetFlags(), 0x1234u);
}

TEST(KivBasPipeProtocolMessages, FailedLoadsLeaveTheMessageUnchanged)
{
    struct Case {
        const char* name;
        std::string bytes;
        int expected;
    };
    // The first length is 0x100000001: its low half is 1, which would fit the single unit that
    // follows, so dropping the upper half would make the load succeed. The last case has a
    // complete id and version, which must not reach the message either.
    const std::vector<Case> cases = {
        {"length with upper half", Bytes("0400 0100000001000000 4100 0400 0000"), KIV_E_VALUE_OVERFLOW},
        {"cut in the id", Bytes("0400 0200000000000000 4100"), KIV_E_END_OF_STREAM},
        {"cut before the flags", Bytes("0400 0100000000000000 4100 0400"), KIV_E_END_OF_STREAM},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        KivBasCommMessageStorage storage;
        Fill(storage, item.bytes);
        Hello hello("KIVCOM", 4, 7);
        EXPECT_EQ(hello.LoadMessage(storage, 4), item.expected);
        EXPECT_STREQ(hello.GetProtocolId().GetValue(), "KIVCOM");
        EXPECT_EQ(hello.GetVersion(), 4);
        EXPECT_EQ(hello.GetFlags(), 7u);
    }
    KivBasCommMessageStorage storage;
    // The key announces 4 bytes and only 2 follow, so the one-byte key set before must survive.
    Fill(storage, Bytes("0600 0400000000000000 0102"));
    P::SendXK1K2Message key;
    const unsigned char old[1] = {9};
    ASSERT_EQ(key.SetKey(old, 1), 0);
    EXPECT_EQ(key.LoadMessage(storage, 4), KIV_E_END_OF_STREAM);
    EXPECT_EQ(Hex(key.GetKey().Data(), key.GetKey().GetSize()), "09");
}

TEST(KivBasPipeProtocolMessages, LoadMessageTakesTheKeywordItReadsAndStoreAndLoadAreClosed)
{
    KivBasCommMessageStorage storage;
    // Keyword 2 is a Result's, while a SuccessMessage stores 1. LoadMessage accepts it and keeps
    // it; comparing the keyword with the awaited one is left to its callers.
    Fill(storage, Bytes("0200 8c0101e0"));
    P::SuccessMessage success;
    EXPECT_EQ(success.LoadMessage(storage, 4), 0);
    EXPECT_EQ(success.GetKeyword(), 2);

    P::PartialHelloMessage partial;
    EXPECT_EQ(partial.StoreMessage(storage, 4), KIV_E_NOT_SUPPORTED);
}

// The id has not arrived with the first 10 bytes: the length is taken as
// announced, and the handshake judges it.
TEST(KivBasPipeProtocolMessages, ThePartialHelloTakesTheAnnouncedIdLength)
{
    struct Case {
        unsigned long long length;
        int expected;
    };
    // The last length, 2^32, is the smallest that does not fit 32 bits; its low half is 0, so
    // cutting it would look like an empty id.
    for (const Case& item : std::vector<Case>{{6, 0}, {64, 0}, {65, 0}, {100000, 0}, {1ull << 32, KIV_E_VALUE_OVERFLOW}}) {
        SCOPED_TRACE(item.length);
        std::string bytes = Bytes("0400");
        // Low byte first: 100000 is 0x186A0 and becomes a0 86 01 and five zero bytes.
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>((item.length >> (8 * i)) & 0xFF);
        KivBasCommMessageStorage storage;
        Fill(storage, bytes);
        P::KivBasCommMessageLoader loader(storage);
        unsigned short keyword = 0;
        ASSERT_EQ(loader.LoadStoredKeyword(keyword), 0);
        P::PartialHelloMessage partial;
        EXPECT_EQ(loader.LoadParameters(keyword, partial), item.expected);
        if (item.expected == 0) {
            EXPECT_EQ(partial.GetIdLength(), item.length);
        }
    }
}

TEST(KivBasPipeProtocolMessages, AKeyBeyondTheLimitIsRefusedBeforeItIsRead)
{
    KivBasCommMessageStorage storage;
    // The length is 0x1001, or 4097, and no key byte follows. Were the length not judged first,
    // the load would run out of data and report an incomplete message instead.
    Fill(storage, Bytes("0500 0110000000000000"));
    P::KivBasCommMessageLoader loader(storage);
    unsigned short keyword = 0;
    ASSERT_EQ(loader.LoadStoredKeyword(keyword), 0);
    P::SendXK1Message key;
    EXPECT_EQ(loader.LoadParameters(keyword, key), KIV_E_INVALID_DATA);
}

TEST(KivBasPipeProtocolMessages, TheLoaderReportsDataThatEndsInsideAMessageAsNotComplete)
{
    KivBasCommMessageStorage storage;
    // One byte of the two-byte keyword.
    Fill(storage, Bytes("02"));
    P::KivBasCommMessageLoader loader(storage);
    unsigned short keyword = 0;
    EXPECT_EQ(loader.LoadStoredKeyword(keyword), KIV_E_MESSAGE_INCOMPLETE);
    // Now the keyword is whole, but only two of the code's four bytes are there. The same loader
    // is used again, so an incomplete keyword does not spoil it for a later try.
    Fill(storage, Bytes("0200 8d01"));
    storage.ResetPositions();
    ASSERT_EQ(loader.LoadStoredKeyword(keyword), 0);
    P::ResultMessage result;
    EXPECT_EQ(loader.LoadParameters(keyword, result), KIV_E_MESSAGE_INCOMPLETE);
}

TEST(KivBasPipeProtocolMessages, TheSerializerStoresSuccessOrResult)
{
    KivBasCommMessageStorage storage;
    P::KivBasCommMessageSerializer serializer(storage);
    ASSERT_EQ(serializer.StoreResult(0), 0);
    EXPECT_EQ(Hex(StorageBytes(storage)), "0100");
    // Cleared so that the next comparison sees the second answer alone.
    storage.Clear();
    ASSERT_EQ(serializer.StoreResult(KIV_E_WRONG_PROTOCOL), 0);
    EXPECT_EQ(Hex(StorageBytes(storage)), "02008c0101e0");
}

TEST(KivBasPipeProtocolMessages, DebugTextsNameFieldsAndNeverKeyBytes)
{
    kivtest::TestLogger logger;
    P::SendXK1K2Message key;
    // A pattern that is easy to find in a text: the loop below searches each record for
    // "deadbeef", and the expected key text gives only the length.
    const unsigned char secret[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(key.SetKey(secret, 4), 0);
    Hello("KIVCOM", 4, 0).Log(&logger, "Sending message: ");
    P::ResultMessage(KIV_E_PROTOCOL_VERSION).Log(&logger, "> ");
    P::SuccessMessage().Log(&logger, "> ");
    P::PartialHelloMessage().Log(&logger, "> ");
    key.Log(&logger, "> ");
    const std::vector<kivtest::LogRecord> records = logger.Records();
    ASSERT_EQ(records.size(), 5u);
    const char* texts[] = {"Sending message: Hello, id=KIVCOM, version=4, flags=0.", "> Result 0xe001018d",
                           "> Success.", "> PartialHello", "> XK1K2Key, length=0x4."};
    // The source id and line are the same for each record, whichever message was logged. The text
    // is searched for, not compared whole, so a logger may put something around it.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, KIV_LOG_LEVEL_DEBUG);
        EXPECT_EQ(records[i].sourceFileId, "ADE62554-0772-4c28-8FD7-BA8521444B70");
        EXPECT_EQ(records[i].line, 20);
        EXPECT_NE(records[i].plainText.find(texts[i]), std::string::npos) << records[i].plainText;
        EXPECT_EQ(records[i].plainText.find("deadbeef"), std::string::npos);
    }
}

TEST(KivBasPipeProtocolMessages, NothingIsLoggedWithoutALoggerOrAboveDebug)
{
    // This logger takes nothing below INFO, and the message texts are logged at DEBUG. The null
    // logger in the second call must be harmless as well.
    kivtest::TestLogger logger("KIV8.TEST", KIV_LOG_LEVEL_INFO);
    Hello("KIVCOM", 4, 0).Log(&logger, "");
    Hello("KIVCOM", 4, 0).Log(nullptr, "");
    detail::KivBasPipeProtocolTypeLog(&logger, &logger, "text");
    EXPECT_TRUE(logger.Records().empty());
}

}  // namespace
