// Typed access to value bytes: each accessor's record at offset 0, byte for
// byte, on a holder in memory and on a value of a scripted python3 store
// server that prints what reaches it; bytes that end early fail every read.
#include "KivBasCommClientFixture.h"

#include "base/KivBasMemoryStream.h"
#include "base/comm/IKivBasCommAssociativeMemoryValue.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using kivtest::QwordHex;
using kivtest::StringHex;
using Session = kivtest::ScriptSession;
using Bytes = std::vector<unsigned char>;

// Value bytes in memory.
class MemoryValue : public IKivBasCommAssociativeMemoryValue {
public:
    // An empty vector leaves the stream as Create made it, which is how the tests get a holder
    // with no bytes. The position is not moved back after the write, so an accessor called next
    // has to go to offset 0 itself.
    explicit MemoryValue(const Bytes& bytes)
    {
        // The 64 is not the length that Content() reports: a holder given 16 bytes has a content
        // of 16 bytes.
        EXPECT_EQ(m_stream.Create(64), KIV_OK);
        if (!bytes.empty()) {
            EXPECT_EQ(m_stream.Write(bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
        }
    }
    KivBasSeekableStream& GetStream() override { return m_stream; }
    // Returns a copy, so the result stays valid when the stream is written again or destroyed.
    Bytes Content() const { return Bytes(m_stream.GetBuffer(), m_stream.GetBuffer() + m_stream.GetLength()); }

private:
    KivBasMemoryStream m_stream;
};

// A holder on the stream connection's value stream.
class ServerValue : public IKivBasCommAssociativeMemoryValue {
public:
    // Keeps a reference, so the session or connection that owns the stream must outlive this
    // holder; the tests declare it after its owner and it is destroyed first.
    explicit ServerValue(KivBasSeekableStream& stream) : m_stream(stream) {}
    KivBasSeekableStream& GetStream() override { return m_stream; }
    // Makes the server's value hold exactly these bytes.
    void Store(const Bytes& bytes)
    {
        // A write replaces just the bytes it covers. Without emptying the value first, storing {1}
        // over an eight-byte record would leave seven old bytes behind it, and a test of short
        // content would still find enough to read.
        EXPECT_EQ(m_stream.Resize(0), KIV_OK);
        if (!bytes.empty()) {
            EXPECT_EQ(m_stream.Write(0, bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
        }
    }

private:
    KivBasSeekableStream& m_stream;
};

// Two lower-case digits for each byte, leading zero included: {0x0A, 0xFF} becomes "0aff". The
// text serves for readable mismatches and for comparison with the commands the server prints, so
// the digit case and the fixed width matter.
std::string Hex(const Bytes& bytes)
{
    std::string hex;
    for (unsigned char byte : bytes) {
        // Room for two digits and the terminating zero.
        char text[3];
        std::snprintf(text, sizeof text, "%02x", byte);
        hex += text;
    }
    return hex;
}

// The same instant as kUnixEpochTicks below, which is why both time cases of StoreCases expect the
// same eight bytes.
const KivTimeStruct kUnixEpoch(1970, KIV_JANUARY, 1, KIV_THURSDAY, 0, 0, 0, 0, 0, 0);
// The product time of the Unix epoch: ticks of 100 ns since 1601.
constexpr unsigned long long kUnixEpochTicks = 116444736000000000ull;

// One Set call and the exact bytes it must leave at offset 0, least significant byte first. The
// callback takes the interface, so the same case runs on a holder in memory and on the server's
// value.
struct StoreCase {
    // More than a label: the server test compares it with "String object" and "Buffer" to choose
    // how many writes to expect, so renaming those cases changes what is checked.
    const char* name;
    std::function<int(IKivBasCommAssociativeMemoryValue&)> set;
    Bytes record;
};

// Built at the first call and then shared by reference between the tests, so the callbacks must
// not carry state from one run to the next.
const std::vector<StoreCase>& StoreCases()
{
    // Int and UInt take 32-bit arguments but fill eight bytes: -1 gives eight 0xFF, while
    // 0xFFFFFFFF gives four 0xFF and four zeros. Strings and buffers start with an eight-byte
    // count. For a string it counts characters of two bytes each, so "ab" is a count of 2 and four
    // more bytes; for a buffer it counts bytes.
    static const std::vector<StoreCase> cases = {
        {"Int -1 sign-extended", [](auto& v) { return v.SetIntValue(-1); }, Bytes(8, 0xFF)},
        {"UInt zero-extended", [](auto& v) { return v.SetUIntValue(0xFFFFFFFFu); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"Int8", [](auto& v) { return v.SetInt8Value(-2); }, {0xFE}},
        {"Byte", [](auto& v) { return v.SetByteValue(0xAB); }, {0xAB}},
        {"Int16", [](auto& v) { return v.SetInt16Value(-2); }, {0xFE, 0xFF}},
        {"Word", [](auto& v) { return v.SetWordValue(0x1234); }, {0x34, 0x12}},
        {"Int32", [](auto& v) { return v.SetInt32Value(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"DWord", [](auto& v) { return v.SetDWordValue(0x01020304u); }, {4, 3, 2, 1}},
        {"Int64", [](auto& v) { return v.SetInt64Value(-2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"QWord", [](auto& v) { return v.SetQWordValue(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"Size", [](auto& v) { return v.SetSizeValue(0x80000001u); }, {1, 0, 0, 0x80, 0, 0, 0, 0}},
        {"FileSize", [](auto& v) { return v.SetFileSizeValue(0x100000000ll); }, {0, 0, 0, 0, 1, 0, 0, 0}},
        {"Character", [](auto& v) { return v.SetCharacterValue('A'); }, {0x41, 0, 0, 0}},
        {"Bool true", [](auto& v) { return v.SetBoolValue(true); }, {1}},
        {"Bool false", [](auto& v) { return v.SetBoolValue(false); }, {0}},
        {"ErrorCode", [](auto& v) { return v.SetErrorCodeValue(KIV_E_INVALID_DATA); }, {0x4A, 0x00, 0x01, 0xE0}},
        {"Time ticks", [](auto& v) { return v.SetTimeValue(kUnixEpochTicks); },
         {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}},
        {"Time structure", [](auto& v) { return v.SetTimeValue(kUnixEpoch); },
         {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}},
        {"Empty C string", [](auto& v) { return v.SetStringValue(""); }, Bytes(8, 0)},
        {"C string", [](auto& v) { return v.SetStringValue("ab"); }, {2, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0}},
        {"String object",
         [](auto& v) {
             // Gives the same twelve bytes as the C string case, but this overload reaches the
             // server as two writes.
             KivBasStringBase<char> text;
             EXPECT_EQ(text.Assign("ab"), KIV_OK);
             return v.SetStringValue(text);
         },
         {2, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0}},
        {"Buffer",
         [](auto& v) {
             const unsigned char data[] = {9, 8, 7};
             return v.SetBufferValue(data, 3);
         },
         {3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7}},
    };
    return cases;
}

TEST(KivBasCommTypedValue, EachSetWritesItsRecordAtTheStartAndKeepsTheSize)
{
    // The holder had longer content at a moved position: the record replaces
    // only its own width, from offset 0.
    const Bytes before(16, 0xEE);
    for (const StoreCase& c : StoreCases()) {
        SCOPED_TRACE(c.name);
        MemoryValue value(before);
        // An accessor that wrote at the current position would put its record at offset 5 and fail
        // the comparison.
        ASSERT_EQ(value.GetStream().Seek(5, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        ASSERT_EQ(c.set(value), KIV_OK);
        Bytes expected = c.record;
        // The expected content is the record followed by what it did not cover: a one-byte record
        // leaves 15 of the 0xEE bytes, the twelve bytes of "ab" leave 4. A new case must have a
        // record of at most 16 bytes, or the start of this range would pass its end.
        expected.insert(expected.end(), before.begin() + static_cast<long>(c.record.size()), before.end());
        EXPECT_EQ(Hex(value.Content()), Hex(expected));
    }
}

// Commands are taken in the order they were sent, so a surplus write in one case shows up as a
// mismatch in the next. The value is not reset with Store between cases, because its writes would
// reach the server as well and be read in place of the expected ones.
TEST(KivBasCommTypedValue, TheServerReceivesEachRecordAsOneWriteOrASizeThenTheRest)
{
    // The record as the server receives it: the string object and the buffer
    // send their count and their units as two writes, everything else as one.
    Session s(4, {});
    ServerValue value(s.Value());
    // The part that the expected lines share, ending with the path of the value; offset, length
    // and data follow it.
    const std::string head = "123 " + StringHex("/K/v");
    for (const StoreCase& c : StoreCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.set(value), KIV_OK);
        const bool split = std::string(c.name) == "String object" || std::string(c.name) == "Buffer";
        // A record of eight bytes is a count with nothing behind it, so one write would be
        // expected. The two split cases present are longer, with 12 and 11 bytes.
        if (split && c.record.size() > 8) {
            const Bytes count(c.record.begin(), c.record.begin() + 8);
            const Bytes rest(c.record.begin() + 8, c.record.end());
            // For the string object "ab" this is offset 0 with length 8, and the next command is
            // offset 8 with length 4; for the buffer the second length is 3.
            EXPECT_EQ(s.server.NextCommand(), head + QwordHex(0) + QwordHex(8) + Hex(count) + "00000000");
            EXPECT_EQ(s.server.NextCommand(), head + QwordHex(8) + QwordHex(rest.size()) + Hex(rest) + "00000000");
        } else {
            EXPECT_EQ(s.server.NextCommand(),
                      head + QwordHex(0) + QwordHex(c.record.size()) + Hex(c.record) + "00000000");
        }
    }
}

// The callback runs once for each of the two holders, so it must declare its output afresh and not
// rely on an earlier run.
struct ReadCase {
    const char* name;
    Bytes stored;
    // Reads and checks the output; returns the accessor's result.
    std::function<int(IKivBasCommAssociativeMemoryValue&)> get;
};

TEST(KivBasCommTypedValue, GetsConvertTheStoredRecord)
{
    const Bytes minusOne(8, 0xFF);
    // What SetUIntValue(0xFFFFFFFF) stores. Read as 64 bits it is 4294967295 and not -1, because
    // the upper half is zero.
    const Bytes allOnesLow = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // Narrowing differs between accessors: UInt and Int32 drop the upper four bytes and succeed,
    // while Size refuses 0x100000001 with an overflow and leaves its output at 7. The byte 0xEE
    // behind the string "ab" checks that the count, not the end of the value, decides how much is
    // read.
    const std::vector<ReadCase> cases = {
        {"Int of -1", minusOne, [](auto& v) { int x = 0; int r = v.GetIntValue(x); EXPECT_EQ(x, -1); return r; }},
        {"Int64 of -1", minusOne,
         [](auto& v) { long long x = 0; int r = v.GetInt64Value(x); EXPECT_EQ(x, -1); return r; }},
        {"Int64 of a zero-extended UInt", allOnesLow,
         [](auto& v) { long long x = 0; int r = v.GetInt64Value(x); EXPECT_EQ(x, 4294967295ll); return r; }},
        {"UInt keeps the low half", {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD},
         [](auto& v) { unsigned x = 0; int r = v.GetUIntValue(x); EXPECT_EQ(x, 0x12345678u); return r; }},
        {"Int32 of a 64-bit record", {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD},
         [](auto& v) { int x = 0; int r = v.GetInt32Value(x); EXPECT_EQ(x, 0x12345678); return r; }},
        {"Size of 32 bits", {1, 0, 0, 0x80, 0, 0, 0, 0},
         [](auto& v) { unsigned x = 0; int r = v.GetSizeValue(x); EXPECT_EQ(x, 0x80000001u); return r; }},
        {"Size above 32 bits", {1, 0, 0, 0, 1, 0, 0, 0},
         [](auto& v) { unsigned x = 7; int r = v.GetSizeValue(x); EXPECT_EQ(x, 7u); return r; }},
        {"Bool 1", {1}, [](auto& v) { bool x = false; int r = v.GetBoolValue(x); EXPECT_TRUE(x); return r; }},
        {"Bool 2", {2}, [](auto& v) { bool x = true; int r = v.GetBoolValue(x); EXPECT_TRUE(x); return r; }},
        {"Time structure", {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01},
         [](auto& v) {
             KivTimeStruct x;
             int r = v.GetTimeValue(x);
             EXPECT_EQ(x.Compare(kUnixEpoch, KivTimeStruct::ResolutionMillisecond), 0);
             return r;
         }},
        {"String", {2, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0, 0xEE},
         [](auto& v) {
             KivBasStringBase<char> x;
             int r = v.GetStringValue(x);
             EXPECT_STREQ(x.GetValue(), "ab");
             return r;
         }},
        {"Buffer of 0 bytes", Bytes(8, 0),
         [](auto& v) {
             KivBasPersistent::LoadedBufferValue x;
             int r = v.GetBufferValue(x);
             EXPECT_EQ(x.GetSize(), 0u);
             EXPECT_EQ(x.GetData(), nullptr);
             return r;
         }},
    };
    // Paired with the cases by position, so a case inserted above needs its result at the same
    // index. The two failures are index 6, the size above 32 bits, and index 8, the bool byte 2.
    const std::vector<int> expected = {KIV_OK, KIV_OK, KIV_OK, KIV_OK, KIV_OK, KIV_OK, KIV_E_VALUE_OVERFLOW,
                                       KIV_OK, KIV_E_INVALID_DATA, KIV_OK, KIV_OK, KIV_OK};
    // Stops the test before the loop could index past the shorter list.
    ASSERT_EQ(cases.size(), expected.size());
    Session s(4, {});
    ServerValue server(s.Value());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        MemoryValue memory(cases[i].stored);
        EXPECT_EQ(cases[i].get(memory), expected[i]);
        server.Store(cases[i].stored);
        EXPECT_EQ(cases[i].get(server), expected[i]);
    }
}

// Every Get with the width of its record (a count for strings and buffers);
// each checks that its output was left alone.
struct Getter {
    const char* name;
    // Counts stored bytes, not the size of the output: Int fills a four-byte int but needs eight
    // bytes, so seven must fail although the low half is there.
    size_t width;
    std::function<int(IKivBasCommAssociativeMemoryValue&)> get;
};

// The accessor is a template argument, and T selects the overload: with unsigned long long,
// GetTimeValue is the one for ticks and not the one for KivTimeStruct. The value passed as before
// should differ from zero, so that an output cleared by a failing call is noticed.
template <class T, int (IKivBasCommAssociativeMemoryValue::*Get)(T&)>
int Untouched(IKivBasCommAssociativeMemoryValue& value, T before)
{
    T out = before;
    const int result = (value.*Get)(out);
    EXPECT_TRUE(out == before);
    return result;
}

std::vector<Getter> Getters()
{
    using V = IKivBasCommAssociativeMemoryValue;
    return {
        {"Int", 8, [](V& v) { return Untouched<int, &V::GetIntValue>(v, 5); }},
        {"UInt", 8, [](V& v) { return Untouched<unsigned, &V::GetUIntValue>(v, 5); }},
        {"Int8", 1, [](V& v) { return Untouched<signed char, &V::GetInt8Value>(v, 5); }},
        {"Byte", 1, [](V& v) { return Untouched<unsigned char, &V::GetByteValue>(v, 5); }},
        {"Bool", 1, [](V& v) { return Untouched<bool, &V::GetBoolValue>(v, true); }},
        {"Int16", 2, [](V& v) { return Untouched<short, &V::GetInt16Value>(v, 5); }},
        {"Word", 2, [](V& v) { return Untouched<unsigned short, &V::GetWordValue>(v, 5); }},
        {"Int32", 4, [](V& v) { return Untouched<int, &V::GetInt32Value>(v, 5); }},
        {"DWord", 4, [](V& v) { return Untouched<unsigned, &V::GetDWordValue>(v, 5); }},
        {"Character", 4, [](V& v) { return Untouched<int, &V::GetCharacterValue>(v, 5); }},
        {"ErrorCode", 4, [](V& v) { return Untouched<int, &V::GetErrorCodeValue>(v, 5); }},
        {"Int64", 8, [](V& v) { return Untouched<long long, &V::GetInt64Value>(v, 5); }},
        {"QWord", 8, [](V& v) { return Untouched<unsigned long long, &V::GetQWordValue>(v, 5); }},
        {"Size", 8, [](V& v) { return Untouched<unsigned, &V::GetSizeValue>(v, 5); }},
        {"FileSize", 8, [](V& v) { return Untouched<long long, &V::GetFileSizeValue>(v, 5); }},
        {"Time", 8, [](V& v) { return Untouched<unsigned long long, &V::GetTimeValue>(v, 5); }},
        {"String", 8,
         [](V& v) {
             // Filled beforehand so that a failing read which empties the string is noticed as
             // well.
             KivBasStringBase<char> out;
             EXPECT_EQ(out.Assign("kept"), KIV_OK);
             const int result = v.GetStringValue(out);
             EXPECT_STREQ(out.GetValue(), "kept");
             return result;
         }},
        {"Buffer", 8,
         [](V& v) {
             // Starts out empty, so the check shows that a count whose bytes are absent, such as
             // 4, is not taken over as the size.
             KivBasPersistent::LoadedBufferValue out;
             const int result = v.GetBufferValue(out);
             EXPECT_EQ(out.GetSize(), 0u);
             return result;
         }},
    };
}

// Runs each getter on each short content twice, in memory and on the server, and expects the same
// code from both. The check that the output kept its value sits inside the getter.
TEST(KivBasCommTypedValue, BytesThatEndBeforeTheRecordFailEveryGet)
{
    // No bytes, and one byte fewer than the record; strings and buffers also
    // with a count that promises more than follows. The server answers a read
    // at the end with its end-of-data failure, a memory stream with a short
    // read: both are data that is not there.
    Session s(4, {});
    ServerValue server(s.Value());
    for (const Getter& getter : Getters()) {
        std::vector<Bytes> contents = {Bytes()};
        // For a width of 1, one byte fewer is the empty content already in the list.
        if (getter.width > 1)
            contents.push_back(Bytes(getter.width - 1, 0));
        // The count of 4 is complete but two bytes follow: a string would need eight and a buffer
        // four. This reaches the failure after the count has been read, which the shorter contents
        // cannot.
        if (std::string(getter.name) == "String" || std::string(getter.name) == "Buffer")
            contents.push_back({4, 0, 0, 0, 0, 0, 0, 0, 'a', 0});
        for (const Bytes& content : contents) {
            SCOPED_TRACE(std::string(getter.name) + " on " + std::to_string(content.size()) + " bytes");
            MemoryValue memory(content);
            EXPECT_EQ(getter.get(memory), KIV_E_INVALID_DATA);
            server.Store(content);
            EXPECT_EQ(getter.get(server), KIV_E_INVALID_DATA);
        }
    }
}

TEST(KivBasCommTypedValue, OfflineAccessFailsWithNotConnected)
{
    // Nothing in this test connects the stream; Initialize succeeds with just a path and an
    // element type, and the failure appears at the first access.
    detail::KivBasCommStreamConnection stream;
    KivBasStringBase<char> path;
    ASSERT_EQ(path.Assign("/K/v"), KIV_OK);
    ASSERT_EQ(stream.Initialize(path, detail::KivBasCommElementType::Value), KIV_OK);
    ServerValue value(stream.GetValueStream());
    int out = 5;
    // The code differs from the KIV_E_INVALID_DATA of short content, so a caller can tell a lost
    // connection from bytes that are not there.
    EXPECT_EQ(value.GetInt32Value(out), KIV_E_NOT_CONNECTED);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(value.SetStringValue("text"), KIV_E_NOT_CONNECTED);
}

}  // namespace
