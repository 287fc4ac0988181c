// The persistent map from names to connection parameters: entries written in
// ascending unsigned byte order of their names, loads that replace the map only
// when every entry was read, repeated names, and counts the message cannot hold.
#include "base/KivBasPersistentMap.h"

#include "base/KivBasMemoryStream.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "../support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using NameMap = KivBasMap<KivBasPersistentString, KivBasCommConnectionParameters>;
using PersistentMap = KivBasPersistentMap<KivBasPersistentString, KivBasCommConnectionParameters, NameMap>;
using Entries = std::vector<std::pair<std::string, std::string>>;  // name, pipe

// Copies GetLength bytes starting at GetBuffer, so a test can compare the written bytes without
// seeking or reading through the stream first.
Bytes Contents(const KivBasMemoryStream& stream)
{
    return Bytes(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
}

// Inserts one entry whose value is a pipe connection. The ASSERT macros return from this helper
// only: a failure marks the test as failed, but the calling test runs on with the entry missing.
void Put(PersistentMap& map, const std::string& name, const std::string& pipe)
{
    KivBasPersistentString key;
    ASSERT_EQ(key.Assign(name.c_str()), KIV_OK);
    KivBasCommConnectionParameters value;
    ASSERT_EQ(value.SetPipeConnection(pipe.c_str()), KIV_OK);
    // Tests for success in general rather than for KIV_OK, so another success code from Insert
    // passes as well.
    ASSERT_TRUE(KIV_SUCCEEDED(map.Insert(key, value)));
}

// Collects the entries in iteration order, so comparing the result with a list checks the order of
// the map along with its content. The strings are built from pointer and size, which keeps the
// full length even if a zero character lies inside.
Entries Read(const PersistentMap& map)
{
    Entries entries;
    for (NameMap::ConstIterator it = map.Begin(); it != map.End(); ++it) {
        const KivBasStringBase<char>& pipe = it->Value.GetPipeConnectionPipeName();
        entries.emplace_back(std::string(it->Key.GetValue(), it->Key.GetSizeInElements()),
                             std::string(pipe.GetValue(), pipe.GetSizeInElements()));
    }
    return entries;
}

// The wire form of one string value, built by hand.
Bytes StringBytes(const std::u16string& units)
{
    Bytes b;
    // The length comes first, as eight bytes with the lowest first, and counts UTF-16 units rather
    // than bytes: 300 units give 0x2c, 0x01 and six zeros. The cast to a 64-bit type keeps the
    // shifts up to 56 defined where size_t has 32 bits.
    for (int shift = 0; shift < 64; shift += 8) {
        b.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(units.size()) >> shift));
    }
    // Each unit follows with its low byte first, so U+00E9 becomes 0xe9, 0x00.
    for (char16_t c : units) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(static_cast<unsigned char>(c >> 8));
    }
    return b;
}

// Widens char by char, which is right for ASCII only. A name beyond ASCII has to be passed as a
// u16string, as the eAcute case does.
Bytes StringBytes(const std::string& ascii)
{
    return StringBytes(std::u16string(ascii.begin(), ascii.end()));
}

Bytes Entry(const std::u16string& name, const std::string& pipe)
{
    Bytes b = StringBytes(name);
    // The type byte between name and value: 1 is followed by a pipe name. The failure cases below
    // put 2 (a socket) or 4 (an unknown kind) in this place.
    b.push_back(1);
    const Bytes p = StringBytes(pipe);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes Entry(const std::string& name, const std::string& pipe)
{
    return Entry(std::u16string(name.begin(), name.end()), pipe);
}

// The count is passed separately from the entries so that a test can make the two disagree. Only
// its low byte is written, so it must stay below 256.
Bytes Message(unsigned int count, const std::vector<Bytes>& entries)
{
    Bytes b = {static_cast<unsigned char>(count), 0, 0, 0, 0, 0, 0, 0};
    for (const Bytes& e : entries) {
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

void Fill(KivBasMemoryStream& stream, const Bytes& bytes)
{
    ASSERT_EQ(stream.Write(bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
    // Writing leaves the position behind the last byte; without this seek a following Load would
    // start at the end of the data.
    ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
}

TEST(KivBasPersistentMap, EmptyMapIsItsZeroCount)
{
    PersistentMap map;
    KivBasMemoryStream stream;
    ASSERT_EQ(map.Store(stream), KIV_OK);
    EXPECT_EQ(Contents(stream), Bytes(8, 0));
}

TEST(KivBasPersistentMap, StoresEntriesInAscendingByteOrder)
{
    // The insertion order differs from the expected one on purpose. "B" (0x42) sorts before "a"
    // (0x61), which rules out an order that ignores case, and a name sorts before the longer names
    // it begins: "a", "ab", "abc".
    PersistentMap map;
    Put(map, "abc", "p3");
    Put(map, "a", "p2");
    Put(map, "ab", "p4");
    Put(map, "B", "p1");
    KivBasMemoryStream stream;
    ASSERT_EQ(map.Store(stream), KIV_OK);
    EXPECT_EQ(Contents(stream),
              Message(4, {Entry("B", "p1"), Entry("a", "p2"), Entry("ab", "p4"), Entry("abc", "p3")}));

    ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    PersistentMap loaded;
    // This entry has to be gone after the load, which shows that Load replaces the content instead
    // of merging into it.
    Put(loaded, "old", "gone");
    ASSERT_EQ(loaded.Load(stream), KIV_OK);
    EXPECT_EQ(Read(loaded), Entries({{"B", "p1"}, {"a", "p2"}, {"ab", "p4"}, {"abc", "p3"}}));
}

TEST(KivBasPersistentMap, RepeatedNameKeepsTheLaterEntry)
{
    KivBasMemoryStream stream;
    Fill(stream, Message(3, {Entry("x", "first"), Entry("y", "other"), Entry("x", "second")}));
    PersistentMap map;
    ASSERT_EQ(map.Load(stream), KIV_OK);
    EXPECT_EQ(Read(map), Entries({{"x", "second"}, {"y", "other"}}));
}

// Whatever order the entries arrive in (a stored map's ascending order, the
// reverse, a mix, repeats), the load gives the same ordered map, the later of
// two equal names winning; names beyond ASCII and long names included.
TEST(KivBasPersistentMap, AnyEntryOrderLoadsTheSameMap)
{
    // At 300 units the length needs a second byte (0x12c), so this name also checks that the count
    // is read beyond its lowest byte.
    const std::string longName(300, 'n');
    const std::u16string eAcute = u"\u00e9";
    struct Case {
        const char* order;
        std::vector<Bytes> entries;
        Entries expected;
    };
    // The expected lists are in map order. In the last case the order is 'n' (0x6e), 'z' (0x7a),
    // then 0xc3, the first UTF-8 byte of the accented letter; compared as signed chars, 0xc3 would
    // be negative and come first.
    const Case cases[] = {
        {"ascending", {Entry("a", "1"), Entry("b", "2"), Entry("c", "3")}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"descending", {Entry("c", "3"), Entry("b", "2"), Entry("a", "1")}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"mixed", {Entry("b", "2"), Entry("c", "3"), Entry("a", "1"), Entry("d", "4")},
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"repeat in a row", {Entry("a", "1"), Entry("a", "2")}, {{"a", "2"}}},
        {"repeat of the first", {Entry("a", "1"), Entry("b", "2"), Entry("a", "3")}, {{"a", "3"}, {"b", "2"}}},
        {"beyond ascii", {Entry("z", "1"), Entry(eAcute, "2"), Entry(longName, "3")},
         {{longName, "3"}, {"z", "1"}, {"\xc3\xa9", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        KivBasMemoryStream stream;
        Fill(stream, Message(static_cast<unsigned int>(c.entries.size()), c.entries));
        PersistentMap map;
        ASSERT_EQ(map.Load(stream), KIV_OK);
        EXPECT_EQ(Read(map), c.expected);
        // What loaded stores again in ascending order, and loads back the same.
        KivBasMemoryStream again;
        ASSERT_EQ(map.Store(again), KIV_OK);
        ASSERT_EQ(again.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        PersistentMap reloaded;
        ASSERT_EQ(reloaded.Load(again), KIV_OK);
        EXPECT_EQ(Read(reloaded), c.expected);
    }
}

TEST(KivBasPersistentMap, FailedEntryLeavesTheMapAsItWas)
{
    // Two good entries come before the bad third one, so a Load that inserted straight into the
    // map would leave "one" and "two" behind and be caught.
    const Bytes good1 = Entry("one", "p1");
    const Bytes good2 = Entry("two", "p2");
    Bytes badType = StringBytes("three");
    badType.push_back(4);
    Bytes socketType = StringBytes("three");
    socketType.push_back(2);
    // The message ends right after the third name, where the type byte is due.
    const Bytes truncated = Message(3, {good1, good2, StringBytes("three")});
    // Each good entry takes 27 bytes (8 + 6 for the name, 1 for the type, 8 + 4 for the pipe), so
    // 200 entries cannot fit in the 54 bytes after the count, and the result is invalid data
    // rather than end of stream. The count with an upper half is 0x100000001; it must be refused,
    // not cut down to 1.
    struct Case {
        const char* name;
        Bytes input;
        int expected;
    } cases[] = {
        {"third entry of unknown type", Message(3, {good1, good2, badType}), KIV_E_UNKNOWN_CONNECTION_KIND},
        {"third entry a socket", Message(3, {good1, good2, socketType}), KIV_E_NOT_SUPPORTED},
        {"third entry without value", truncated, KIV_E_END_OF_STREAM},
        {"count beyond the message", Message(200, {good1, good2}), KIV_E_INVALID_DATA},
        {"count with upper half", {1, 0, 0, 0, 1, 0, 0, 0}, KIV_E_VALUE_OVERFLOW},
        {"count truncated", {1, 0, 0}, KIV_E_END_OF_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        Fill(stream, c.input);
        PersistentMap map;
        Put(map, "kept", "pipe");
        EXPECT_EQ(map.Load(stream), c.expected);
        EXPECT_EQ(Read(map), Entries({{"kept", "pipe"}}));
    }
}

TEST(KivBasPersistentMap, LoadIsAllOrNothingUnderAllocationFailure)
{
    const std::string longPipe(40, 'p');  // beyond the inline text of a string
    KivBasMemoryStream stream;
    Fill(stream, Message(3, {Entry("first-long-name-of-an-entry", longPipe), Entry("b", longPipe),
                             Entry("c", longPipe)}));
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        EXPECT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        PersistentMap map;
        Put(map, "kept", "pipe");
        // Created only after the seek and Put are done, so that the injected failure hits Load and
        // not the preparation of the map.
        KivTestAllocFailure failure(i);
        const int r = map.Load(stream);
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_EQ(Read(map), Entries({{"kept", "pipe"}}));
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(map.GetSize(), 3u);
        }
        // Tells the driver whether this run still reached its failure; a run in which nothing
        // fired is the one where Load had to succeed.
        return failure.Fired();
    });
    // Guards against a loop that hardly injects anything, since the checks inside would then pass
    // without having tested much.
    EXPECT_GT(runs, 6u);  // strings, records and tree nodes of three entries
}

TEST(KivBasPersistentMap, StoreStopsAtTheFirstFailingValue)
{
    PersistentMap map;
    Put(map, "a", "p");
    KivBasPersistentString key;
    ASSERT_EQ(key.Assign("b"), KIV_OK);
    KivBasCommConnectionParameters socket;
    ASSERT_EQ(socket.SetSocketConnection(), KIV_OK);
    // The map accepts a socket value; it is Store that cannot write it.
    ASSERT_EQ(map.Insert(key, socket), KIV_OK);
    Put(map, "c", "p");
    KivBasMemoryStream stream;
    EXPECT_EQ(map.Store(stream), KIV_E_NOT_SUPPORTED);
    // What was written before the failure stays in the stream: the count of all 3 entries, the
    // whole entry "a", then the name "b" and its type byte 2. Nothing of "c" follows, so after a
    // failed Store the stream must not be taken for a complete message.
    Bytes expected = Message(3, {Entry("a", "p"), StringBytes("b")});
    expected.push_back(2);
    EXPECT_EQ(Contents(stream), expected);
}

}  // namespace
