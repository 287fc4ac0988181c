// The store's item records: state ids on their circle, the locks flag that
// selects the key record's stored form, loads that keep the record on failure,
// deep copies, and the sub-item name enumerator.
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/KivBasCommAssociativeMemorySubitemParamsStringEnumerator.h"
#include "base/comm/KivBasCommContentStateId.h"

#include "base/KivBasMemoryStream.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using KeyParams = KivBasCommAssociativeMemoryKeyParameters;
using SubMap = KivBasCommAssociativeMemorySubItemParametersMap;
using StateId = KivBasCommContentStateId;

// Takes the whole buffer from its first byte, whatever the stream's current position is, so it can
// be called right after a Store.
Bytes Contents(const KivBasMemoryStream& stream)
{
    return Bytes(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
}

// The assertions here end this helper and not the test that called it: after a failed Put the test
// goes on with an incomplete map. Insert is checked with KIV_SUCCEEDED because a success code
// other than KIV_OK would also do.
void Put(SubMap& map, const char* name, const char* pipe)
{
    KivBasPersistentString key;
    ASSERT_EQ(key.Assign(name), KIV_OK);
    KivBasCommConnectionParameters value;
    ASSERT_EQ(value.SetPipeConnection(pipe), KIV_OK);
    ASSERT_TRUE(KIV_SUCCEEDED(map.Insert(key, value)));
}

// Keeps the map's own iteration order, so a comparison with a list of names checks the order as
// well as the contents.
std::vector<std::string> Names(const SubMap& map)
{
    std::vector<std::string> names;
    for (KivBasCommAssociativeMemorySubItemMap::ConstIterator it = map.Begin(); it != map.End(); ++it) {
        names.emplace_back(it->Key.GetValue());
    }
    return names;
}

// Puts one entry in the sub keys and one in the locks and leaves the locks flag as it was. The
// caller thereby decides whether Stored writes the lock.
void FillKey(KeyParams& key)
{
    SubMap keys;
    Put(keys, "child", "PC");
    ASSERT_EQ(key.SetSubKeys(keys), KIV_OK);
    SubMap locks;
    Put(locks, "L", "PL");
    ASSERT_EQ(key.SetLocks(locks), KIV_OK);
}

// A failed Store is recorded but does not stop the test; the bytes written up to then are
// returned.
Bytes Stored(const KivBasPersistent& record)
{
    KivBasMemoryStream stream;
    EXPECT_EQ(record.Store(stream), KIV_OK);
    return Contents(stream);
}

// Returns the result of Load unchecked, because some callers expect a particular failure. The
// stream must be rewound first: Write leaves the position behind the last byte, where Load would
// find nothing.
int LoadFrom(KivBasPersistent& record, const Bytes& bytes)
{
    KivBasMemoryStream stream;
    EXPECT_EQ(stream.Write(bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
    EXPECT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    return record.Load(stream);
}

TEST(KivBasCommContentStateId, CountsOnACircleWithoutZero)
{
    StateId id;
    EXPECT_TRUE(id.IgnoreStateId());
    id.Initialize();
    EXPECT_EQ(id.GetValue(), 1u);
    StateId last(0xFFFFFFFFu);
    // The post-increment hands out the old id, while the stored one steps from 0xFFFFFFFF past
    // zero to 1.
    const StateId old = last++;
    EXPECT_EQ(old.GetValue(), 0xFFFFFFFFu);
    EXPECT_EQ(last.GetValue(), 1u);
    EXPECT_EQ((++StateId(0)).GetValue(), 1u);
    // The predecessor of 1 is the largest id, since zero is left out of the count. For zero itself
    // the largest id is not a predecessor, although plain arithmetic would make it one.
    EXPECT_TRUE(StateId(1).IsMyPredecessor(StateId(0xFFFFFFFFu)));
    EXPECT_FALSE(StateId(0).IsMyPredecessor(StateId(0xFFFFFFFFu)));
    last.SetIgnoreStateId();
    EXPECT_TRUE(last.IgnoreStateId());

    // Order follows the distance between two ids, not their size. From 0xFFFFFFF0 to 3 is 0x13 in
    // unsigned arithmetic, so 3 is the newer id although it is the smaller number. Several pairs
    // appear in both directions, because at most one of a < b and b < a may hold.
    struct Case {
        unsigned int a, b;
        bool less;
    } cases[] = {
        {5, 6, true},           {6, 5, false},         {5, 5, false},
        {0xFFFFFFF0u, 3, true}, {3, 0xFFFFFFF0u, false},
        {0, 0x7FFFFFFEu, true}, {0, 0x7FFFFFFFu, false},  // half the circle away is behind
        {0x80000000u, 0, true}, {0, 0x80000000u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StateId(c.a) < StateId(c.b), c.less) << std::hex << c.a << " < " << c.b;
    }
}

TEST(KivBasCommContentStateId, StoresAsADword)
{
    KivBasMemoryStream stream;
    ASSERT_EQ(StateId(0x01020304u).Store(stream), KIV_OK);
    // The lowest byte comes first: 0x01020304 is stored as 4, 3, 2, 1.
    EXPECT_EQ(Contents(stream), (Bytes{4, 3, 2, 1}));
    StateId loaded;
    ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    ASSERT_EQ(loaded.Load(stream), KIV_OK);
    EXPECT_EQ(loaded, StateId(0x01020304u));
}

TEST(KivBasCommAssociativeMemoryKeyParameters, LocksFlagSelectsTheStoredForm)
{
    KeyParams key;
    FillKey(key);
    const Bytes withoutLocks = Stored(key);
    key.SetLocksIncluded(true);
    const Bytes withLocks = Stored(key);
    // This must be an assertion that stops the test: std::equal below reads as many bytes from
    // withLocks as withoutLocks has.
    ASSERT_GT(withLocks.size(), withoutLocks.size());
    // The locks are appended behind the shorter form and change nothing before it. The bytes
    // therefore do not announce at their start which form they have; writer and reader must agree
    // on the flag.
    EXPECT_TRUE(std::equal(withoutLocks.begin(), withoutLocks.end(), withLocks.begin()));

    // A reader with the flag clear stops after the channels map: the locks are lost.
    KeyParams reader;
    ASSERT_EQ(LoadFrom(reader, withoutLocks), KIV_OK);
    EXPECT_EQ(Names(reader.GetSubKeys()), (std::vector<std::string>{"child"}));
    EXPECT_EQ(reader.GetLocks().GetSize(), 0u);
    // The flag has to be set before Load, since it decides how far the reader goes. The same
    // record is loaded a second time, so the load also has to replace what the first one left.
    reader.SetLocksIncluded(true);
    ASSERT_EQ(LoadFrom(reader, withLocks), KIV_OK);
    EXPECT_EQ(Names(reader.GetLocks()), (std::vector<std::string>{"L"}));
    EXPECT_TRUE(reader.GetLocksIncluded());
}

TEST(KivBasCommAssociativeMemoryKeyParameters, FailedLoadKeepsTheRecord)
{
    KeyParams key;
    SubMap values;
    // Three values, so that two good ones have been read when the third fails. A load that filled
    // the record as it went would leave traces of v1 and v2 in it.
    Put(values, "v1", "P1");
    Put(values, "v2", "P2");
    Put(values, "v3", "P3");
    ASSERT_EQ(key.SetValues(values), KIV_OK);
    Bytes bytes = Stored(key);
    // The third value's connection type: before its pipe name "P3" (8 + 4
    // bytes) and the empty channels map (8 bytes).
    bytes[bytes.size() - 8 - 12 - 1] = 0x00;

    KeyParams target;
    FillKey(target);
    // The stored bytes serve as a snapshot: if the target writes the same bytes after the failure,
    // the sub key put there by FillKey has survived.
    const Bytes before = Stored(target);
    EXPECT_EQ(LoadFrom(target, bytes), KIV_E_UNKNOWN_CONNECTION_KIND);
    EXPECT_EQ(Stored(target), before);
}

TEST(KivBasCommAssociativeMemoryKeyParameters, MapsAreWrittenInUnsignedByteOrder)
{
    SubMap map;
    for (const char* name : {"abc", "a", "B", "ab"}) {
        Put(map, name, "P");
    }
    // 'B' (0x42) sorts before 'a' (0x61), and a name sorts before the longer names that begin with
    // it. The order of insertion, with "abc" first, has no influence.
    EXPECT_EQ(Names(map), (std::vector<std::string>{"B", "a", "ab", "abc"}));
}

TEST(KivBasCommAssociativeMemoryAccessControlListParameters, LowBitsTravelAndFlagsDoNot)
{
    KivBasSecurityDescriptor::EntryVector entries;
    KivBasSecurityDescriptor::AccessControlEntry entry;
    // Entity and rights get bits above the lowest byte, so that the test shows what is cut: 0x102
    // becomes 0x02 and 0x306 becomes 0x06.
    entry.entity = static_cast<KivBasSecurityDescriptor::Entity>(0x102u);
    entry.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(0x306u);
    entry.accessFlags = 9;
    ASSERT_EQ(entries.PushBack(entry), KIV_OK);
    KivBasCommAssociativeMemoryAccessControlListParameters acl;
    ASSERT_EQ(acl.Initialize(entries), KIV_OK);
    const Bytes bytes = Stored(acl);
    // Eight bytes hold the number of entries, lowest byte first, and two bytes follow for the
    // entry: entity, then rights. The access flags have no place in this form, so the loaded entry
    // has 0 where the original had 9.
    EXPECT_EQ(bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x06}));
    KivBasCommAssociativeMemoryAccessControlListParameters loaded;
    ASSERT_EQ(LoadFrom(loaded, bytes), KIV_OK);
    const KivBasSecurityDescriptor::EntryVector& got = loaded.GetSecurityDescriptor().GetEntries();
    ASSERT_EQ(got.GetSize(), 1u);
    EXPECT_EQ(static_cast<unsigned>(got[0].entity), 2u);
    EXPECT_EQ(got[0].rights.GetValue(), 6u);
    EXPECT_EQ(got[0].accessFlags, 0u);

    // A count beyond what follows is refused before anything is allocated.
    KivBasCommAssociativeMemoryAccessControlListParameters huge;
    // The count reads as 0x0FFFFFFF entries, but the two bytes behind it are enough for one.
    EXPECT_EQ(LoadFrom(huge, Bytes{0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 1, 2}), KIV_E_INVALID_DATA);
}

TEST(KivBasCommAssociativeMemoryRecords, CopiesAreDeepAndAllOrNothing)
{
    KeyParams key;
    FillKey(key);
    key.SetLocksIncluded(true);
    KeyParams copy;
    ASSERT_EQ(copy.Assign(key), KIV_OK);
    EXPECT_TRUE(copy.GetLocksIncluded());
    EXPECT_EQ(Stored(copy), Stored(key));

    // The helper passes the number of the allocation that is to fail. The lambda answers whether
    // the copy got that far, and false means that it finished with fewer allocations.
    KivTestForEachAllocationFailure([&](unsigned i) {
        KeyParams target;
        // Declared after the target, so that the target's own construction is not among the
        // allocations counted.
        KivTestAllocFailure failure(i);
        const int result = target.Assign(key);
        if (failure.Fired()) {
            EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY);
            // Both maps have to be empty. Sub keys without locks would mean that Assign had moved
            // the first map in before the second one was copied.
            EXPECT_EQ(target.GetSubKeys().GetSize(), 0u);
            EXPECT_EQ(target.GetLocks().GetSize(), 0u);
        } else {
            EXPECT_EQ(result, KIV_OK);
        }
        return failure.Fired();
    });

    KivBasCommAssociativeMemoryChannelParameters channel;
    // One bit more than a byte holds: 0x1FF is written as 0xFF, and that is what the loaded record
    // returns.
    channel.SetType(0x1FF);
    ASSERT_EQ(channel.SetPipeName("chan"), KIV_OK);
    KivBasCommAssociativeMemoryChannelParameters loaded;
    ASSERT_EQ(LoadFrom(loaded, Stored(channel)), KIV_OK);
    EXPECT_EQ(loaded.GetType(), 0xFF);
    EXPECT_STREQ(loaded.GetPipeName().GetValue(), "chan");
}

TEST(KivBasCommAssociativeMemorySubitemParamsStringEnumerator, WalksACopyOfTheNames)
{
    SubMap map;
    Put(map, "b", "P");
    Put(map, "a", "P");
    detail::KivBasCommAssociativeMemorySubitemParamsStringEnumerator names;
    ASSERT_EQ(names.Initialize(map), KIV_OK);
    SubMap emptied;
    // The swap leaves the map empty, so the names read below can come from nowhere but the
    // enumerator's own copy.
    map.Swap(emptied);  // the map may change; the names stay

    KivBasStringBase<char> name;
    // Initialize already stands on the first name; no Reset or MoveNext is needed before the first
    // read. "a" comes first because the map sorts its keys.
    ASSERT_EQ(names.GetValue(name), KIV_OK);
    EXPECT_STREQ(name.GetValue(), "a");
    EXPECT_EQ(names.MoveNext(), KIV_OK);
    const char* text = nullptr;
    ASSERT_EQ(names.GetValue(text), KIV_OK);
    EXPECT_STREQ(text, "b");
    // Running off the end is reported with an informational code, and from then on there is no
    // current item. Calling MoveNext again gives the same answer until Reset goes back to the
    // first name.
    EXPECT_EQ(names.MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(names.GetValue(name), KIV_E_NO_CURRENT_ITEM);
    EXPECT_EQ(names.MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(names.Reset(), KIV_OK);
    ASSERT_EQ(names.GetValue(name), KIV_OK);
    EXPECT_STREQ(name.GetValue(), "a");

    detail::KivBasCommAssociativeMemorySubitemParamsStringEnumerator empty;
    ASSERT_EQ(empty.Initialize(SubMap()), KIV_OK);
    // With no names there is no first item to return to, so Reset answers as MoveNext does at the
    // end.
    EXPECT_EQ(empty.Reset(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(empty.GetValue(name), KIV_E_NO_CURRENT_ITEM);
}

}  // namespace
