// RAM values: typed records at offset 0, the whole content sent to watchers
// with each change, and the store's client writing, reading and losing a race
// on a real pipe.
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"
#include "base/comm/server/KivBasCommServerResult.h"

#include "KivBasCommStoreClientSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kValue = "/Components/Test/Value";
constexpr int kValueType = 7;

// Takes the size first and then reads that many bytes from offset 0 in one call. The result is
// built with an explicit length, so zero bytes inside a record take part in the comparisons.
std::string Content(KivBasCommAssociativeMemoryRamValueCreator& value)
{
    long long size = 0;
    EXPECT_EQ(value.GetValueDataSize(size), KIV_OK);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0) {
        EXPECT_EQ(value.ReadValueData(0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), nullptr),
                  KIV_OK);
    }
    return bytes;
}

// Records each value-changed message: name, content and state id.
class ValueWatcher : public detail::KivBasCommInternalNotificationMessageForwarderBase {
public:
    struct Change {
        std::string name;
        std::string content;
        unsigned int stateId;
        int type;
    };
    void ForwardMessage(const KivBasCommNotificationMessagePointer& message) override
    {
        // The cast is unchecked, so the keyword is tested right after it. A mismatch makes
        // ASSERT_EQ leave this void function before anything is recorded, and the count of changes
        // then falls short too.
        const auto* changed = static_cast<const KivBasCommNotPipeProtOnValueChangedMessage*>(message.Get());
        ASSERT_EQ(changed->GetKeyword(), 102);
        const unsigned char* data = changed->GetValueStreamData();
        changes.push_back({changed->GetValueName().GetValue(),
                           data == nullptr ? std::string()
                                           : std::string(reinterpret_cast<const char*>(data),
                                                         changed->GetValueStreamSize()),
                           changed->GetContentStateId().GetValue(), changed->GetValueParameters().GetType()});
    }
    // Filled without a lock and read right after the last setter, so the test relies on a change
    // being forwarded before the call that made it returns.
    std::vector<Change> changes;
};

class RamValue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(value.Initialize(kValue, kValueType, 0777, 0), KIV_OK); }
    KivBasCommAssociativeMemoryRamValueCreator value;
};

TEST_F(RamValue, AFreshValueIsEmptyAtStateOneAndAGetterLeavesItsOutput)
{
    EXPECT_EQ(Content(value), "");
    EXPECT_EQ(value.GetContentStateId().GetValue(), 1u);
    int out = 42;
    EXPECT_EQ(value.GetInt32Value(out), KIV_E_END_OF_STREAM);
    EXPECT_EQ(out, 42);
    KivBasCommAssociativeMemoryValueParameters parameters;
    ASSERT_EQ(value.GetValueParameters(parameters), KIV_OK);
    EXPECT_EQ(parameters.GetType(), kValueType);
    EXPECT_STREQ(value.GetName().GetValue(), kValue);
}

// Each setter writes its record at offset 0; the bytes are those of the
// serialisation every peer reads.
TEST_F(RamValue, TypedRecordsAndTheirBytes)
{
    // The first two rows read back through the getter of the other signedness. -1 is widened with
    // its sign to eight FF bytes, of which GetUIntValue returns the low 32 bits, 0xFFFFFFFF.
    // 0x80000001 is widened with zeros to 01 00 00 80 00 00 00 00, which GetIntValue returns as
    // the negative int with the same low bits.
    struct Case {
        const char* name;
        std::function<int(KivBasCommAssociativeMemoryRamValueCreator&)> set;
        // Rows with zero bytes give the length explicitly, because a plain literal would end at
        // its first zero. Strings and buffers start with an eight-byte little-endian count: "ab"
        // is 2 and then two UTF-16 units, 12 bytes in all; "xyz" is 3 and then its bytes, 11 in
        // all.
        std::string bytes;
        std::function<bool(KivBasCommAssociativeMemoryRamValueCreator&)> readsBack;
    } const cases[] = {
        {"int -1 as Int64", [](auto& v) { return v.SetIntValue(-1); }, std::string(8, '\xFF'),
         [](auto& v) { unsigned int u = 0; return v.GetUIntValue(u) == KIV_OK && u == 0xFFFFFFFFu; }},
        {"uint as QWord", [](auto& v) { return v.SetUIntValue(0x80000001u); }, std::string("\x01\0\0\x80\0\0\0\0", 8),
         [](auto& v) { int i = 0; return v.GetIntValue(i) == KIV_OK && i == static_cast<int>(0x80000001u); }},
        {"word", [](auto& v) { return v.SetWordValue(0x1234); }, "\x34\x12",
         [](auto& v) { unsigned short w = 0; return v.GetWordValue(w) == KIV_OK && w == 0x1234; }},
        {"dword", [](auto& v) { return v.SetDWordValue(0xA1B2C3D4u); }, "\xD4\xC3\xB2\xA1",
         [](auto& v) { unsigned int d = 0; return v.GetDWordValue(d) == KIV_OK && d == 0xA1B2C3D4u; }},
        {"bool", [](auto& v) { return v.SetBoolValue(true); }, "\x01",
         [](auto& v) { bool b = false; return v.GetBoolValue(b) == KIV_OK && b; }},
        {"string as UTF-16", [](auto& v) { return v.SetStringValue("ab"); },
         std::string("\x02\0\0\0\0\0\0\0a\0b\0", 12),
         [](auto& v) {
             KivBasStringBase<char> s;
             return v.GetStringValue(s) == KIV_OK && std::string(s.GetValue()) == "ab";
         }},
        {"buffer", [](auto& v) { return v.SetBufferValue(reinterpret_cast<const unsigned char*>("xyz"), 3); },
         std::string("\x03\0\0\0\0\0\0\0xyz", 11),
         [](auto& v) {
             KivBasPersistent::LoadedBufferValue b;
             return v.GetBufferValue(b) == KIV_OK && b.GetSize() == 3 && memcmp(b.GetData(), "xyz", 3) == 0;
         }},
        {"error code", [](auto& v) { return v.SetErrorCodeValue(KIV_E_NOT_SUPPORTED); }, std::string("\x3C\0\x01\xE0", 4),
         [](auto& v) { int e = 0; return v.GetErrorCodeValue(e) == KIV_OK && e == KIV_E_NOT_SUPPORTED; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new value for each row keeps the expected bytes exact: a setter does not cut off old
        // content, so a two-byte word after an eight-byte integer would leave six old bytes
        // behind.
        KivBasCommAssociativeMemoryRamValueCreator fresh;
        ASSERT_EQ(fresh.Initialize(kValue, kValueType, 0777, 0), KIV_OK);
        ASSERT_EQ(c.set(fresh), KIV_OK);
        EXPECT_EQ(Content(fresh), c.bytes);
        EXPECT_TRUE(c.readsBack(fresh));
        EXPECT_EQ(fresh.GetContentStateId().GetValue(), 2u);
    }
}

TEST_F(RamValue, ASetterOverwritesTheStartAndNeverShrinks)
{
    // The stored bytes run from 01 up to 08, lowest first, so the byte written next replaces the
    // 01 and leaves the other seven.
    ASSERT_EQ(value.SetInt64Value(0x0807060504030201LL), KIV_OK);
    ASSERT_EQ(value.SetByteValue(0xAA), KIV_OK);
    EXPECT_EQ(Content(value).size(), 8u);
    unsigned char byte = 0;
    ASSERT_EQ(value.GetByteValue(byte), KIV_OK);
    EXPECT_EQ(byte, 0xAA);
    long long whole = 0;
    ASSERT_EQ(value.GetInt64Value(whole), KIV_OK);
    EXPECT_EQ(whole, 0x08070605040302AALL);
}

TEST_F(RamValue, EveryChangeSendsTheWholeContentToEachWatcherOnce)
{
    ValueWatcher watcher;
    ASSERT_EQ(value.RegisterWatcher(&watcher), KIV_OK);
    // Registering the same watcher again adds no second message per change, but it is counted: two
    // UnregisterWatcher calls are needed before the messages stop.
    ASSERT_EQ(value.RegisterWatcher(&watcher), KIV_OK);
    unsigned int written = 0;
    ASSERT_EQ(value.WriteValueData(0, reinterpret_cast<const unsigned char*>("hello"), 5, &written), KIV_OK);
    // Writing no bytes still counts as a change, and so does the resize to the current size below:
    // both send "hello" again under a new state id.
    ASSERT_EQ(value.WriteValueData(3, reinterpret_cast<const unsigned char*>(""), 0, &written), KIV_OK);
    ASSERT_EQ(value.SetValueDataSize(5), KIV_OK);
    ASSERT_EQ(value.SetValueDataSize(2), KIV_OK);
    ASSERT_EQ(value.UnregisterWatcher(&watcher), KIV_OK);
    // Still delivered, as one registration is left. 0x4241 is stored low byte first, as 41 42, so
    // it replaces "he" with "AB".
    ASSERT_EQ(value.SetWordValue(0x4241), KIV_OK);
    ASSERT_EQ(value.UnregisterWatcher(&watcher), KIV_OK);
    ASSERT_EQ(value.SetWordValue(0x4443), KIV_OK);
    EXPECT_EQ(value.UnregisterWatcher(&watcher), KIV_E_NOT_REGISTERED);

    const std::vector<std::string> contents = {"hello", "hello", "hello", "he", "AB"};
    ASSERT_EQ(watcher.changes.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(watcher.changes[i].name, kValue);
        EXPECT_EQ(watcher.changes[i].content, contents[i]);
        EXPECT_EQ(watcher.changes[i].stateId, 2u + i);
        EXPECT_EQ(watcher.changes[i].type, kValueType);
    }
    // The sixth change came after the last registration was gone and was not recorded, yet it
    // advanced the state from 6 to 7.
    EXPECT_EQ(value.GetContentStateId().GetValue(), 7u);
}

// The store's own client against a RAM value registered for the life of a
// registration.
class RamValueInStore : public ::testing::Test {
protected:
    // The value is registered before the server starts, and the client comes last because its
    // constructor connects to the pipe at once.
    void SetUp() override
    {
        ASSERT_EQ(value.Initialize(kValue, kValueType, 0777, 0), KIV_OK);
        KivBasStringBase<char> name;
        ASSERT_EQ(name.Assign(kValue), KIV_OK);
        ASSERT_EQ(registration.Register(&served.server, name, &value), KIV_OK);
        ASSERT_EQ(served.Start(), KIV_OK);
        client = std::make_unique<kivtest::StoreClient>(kValue, detail::KivBasCommElementType::Value);
    }
    // The client disconnects and the server stops before the value is unregistered. A test may
    // have unregistered it already, hence the check.
    void TearDown() override
    {
        client.reset();
        served.server.Stop();
        if (registration.IsRegistered()) {
            registration.Unregister();
        }
    }

    // Members are destroyed in reverse order: the client first, then the registration, before the
    // value and the server whose addresses it was given.
    kivtest::ServedKey served;
    KivBasCommAssociativeMemoryRamValueCreator value;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryValueCreatorBase> registration;
    std::unique_ptr<kivtest::StoreClient> client;
};

TEST_F(RamValueInStore, ClientWritesReadTypedRecordsAndAStaleWriteChangesNothing)
{
    using Stream = detail::KivBasCommStreamConnection;
    ASSERT_EQ(value.SetDWordValue(0x01020304u), KIV_OK);
    const KivBasCommContentStateId current = value.GetContentStateId();
    KivBasCommPipeProtReadValueDataCommand read;
    ASSERT_EQ(read.SetParameters(kValue, 0, 0), KIV_OK);
    KivBasCommPipeProtReadValueDataResponse got;
    ASSERT_EQ(Stream::ProcessCommand(client->connection, read, got), KIV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.GetData()), got.GetReadCount()), "\x04\x03\x02\x01");

    KivBasCommPipeProtWriteValueDataCommand write;
    // The bytes 0A 00 00 00 are 10 as a little-endian DWord. The write is accepted because current
    // still names the value's state; carrying it out moves the state on, so the same command
    // cannot succeed twice.
    ASSERT_EQ(write.SetParameters(kValue, 0, 4, reinterpret_cast<const unsigned char*>("\x0A\0\0\0"), &current),
              KIV_OK);
    KivBasCommPipeProtWriteValueDataResponse written;
    ASSERT_EQ(Stream::ProcessCommand(client->connection, write, written), KIV_OK);
    unsigned int dword = 0;
    ASSERT_EQ(value.GetDWordValue(dword), KIV_OK);
    EXPECT_EQ(dword, 10u);
    // The same write again names a state that is gone.
    EXPECT_EQ(Stream::ProcessCommand(client->connection, write, written), KIV_E_STATE_ID_OUTDATED);
    // A change made directly on the object counts in the same sequence as a client's write, so the
    // client's old id stays outdated and 11 stays in place.
    ASSERT_EQ(value.SetDWordValue(11), KIV_OK);
    EXPECT_EQ(Stream::ProcessCommand(client->connection, write, written), KIV_E_STATE_ID_OUTDATED);
    ASSERT_EQ(value.GetDWordValue(dword), KIV_OK);
    EXPECT_EQ(dword, 11u);

    // Unregistered, the value is no longer served.
    EXPECT_EQ(registration.Unregister(), KIV_OK);
    EXPECT_FALSE(registration.IsRegistered());
    // The connection and the value object both still exist; only the registration is gone, so the
    // same read that worked at the start is refused.
    EXPECT_EQ(Stream::ProcessCommand(client->connection, read, got), KIV_E_NOT_REGISTERED);
}

}  // namespace
