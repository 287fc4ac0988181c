// Connection parameters: the persistent form (only pipes travel), loads that
// refuse every other type and keep the record, all-or-nothing copies, the order
// by pipe name, and the root parameters' module singleton.
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"

#include "base/KivBasMemoryStream.h"
#include "../support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Params = KivBasCommConnectionParameters;

// Copies the whole buffer up to its length, not from the current position, so it shows all stored
// bytes even right after a write.
Bytes Contents(const KivBasMemoryStream& stream)
{
    return Bytes(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
}

// Builds the string from the stored size, so the comparisons also catch a wrong size, not just
// wrong characters.
std::string Text(const KivBasStringBase<char>& s)
{
    return std::string(s.GetValue(), s.GetSizeInElements());
}

// At 39 characters the name is meant to need an allocation when copied, which gives the allocation
// failure tests something to fail. A short name might fit inline.
const char kLongName[] = "a-pipe-name-longer-than-any-inline-text";

// One record goes through the types in turn. Each setter must empty the name that belonged to the
// previous type, so that a stale pipe or key name never outlives a change of type.
TEST(KivBasCommConnectionParameters, StartsAndClearsAsTypeNone)
{
    Params p;
    EXPECT_EQ(p.GetConnectionType(), Params::ConnectionTypeNone);
    EXPECT_TRUE(p.GetPipeConnectionPipeName().IsEmpty());
    ASSERT_EQ(p.SetRegistryConnection("key"), KIV_OK);
    EXPECT_TRUE(p.IsRegistryConnection());
    EXPECT_EQ(Text(p.GetRegistryConnectionRegistryKeyName()), "key");
    ASSERT_EQ(p.SetPipeConnection("pipe"), KIV_OK);  // clears the key name
    EXPECT_TRUE(p.IsPipeConnection());
    EXPECT_TRUE(p.GetRegistryConnectionRegistryKeyName().IsEmpty());
    EXPECT_EQ(p.SetSocketConnection(), KIV_OK);
    EXPECT_TRUE(p.IsSocketConnection());
    EXPECT_TRUE(p.GetPipeConnectionPipeName().IsEmpty());
    p.Clear();
    EXPECT_EQ(p.GetConnectionType(), Params::ConnectionTypeNone);
}

// The stored form is the type byte 1, an eight-byte little-endian count and the name in UTF-16.
// The count is in units, not bytes: "ab" gives 2, followed by the four bytes 61 00 62 00. An empty
// name still writes its zero count, nine bytes in all.
TEST(KivBasCommConnectionParameters, PipeStoresTypeByteAndName)
{
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"ab", {0x01, 2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00, 0x62, 0x00}},
        {"", {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        ASSERT_EQ(p.SetPipeConnection(c.name), KIV_OK);
        KivBasMemoryStream stream;
        ASSERT_EQ(p.Store(stream), KIV_OK);
        EXPECT_EQ(Contents(stream), c.bytes);
        ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        Params loaded;
        // The target starts as another type with a name of its own, so the load must replace the
        // whole record and not merely fill in the pipe name.
        ASSERT_EQ(loaded.SetRegistryConnection("old"), KIV_OK);
        ASSERT_EQ(loaded.Load(stream), KIV_OK);
        EXPECT_TRUE(loaded.IsPipeConnection());
        EXPECT_EQ(Text(loaded.GetPipeConnectionPipeName()), c.name);
        EXPECT_TRUE(loaded.GetRegistryConnectionRegistryKeyName().IsEmpty());
    }
}

// Store writes the type byte before it refuses, so a failed call leaves one byte in the stream. A
// caller cannot take the stream as untouched after KIV_E_NOT_SUPPORTED.
TEST(KivBasCommConnectionParameters, OtherTypesWriteTheirByteAndFail)
{
    Params none;
    Params socket;
    ASSERT_EQ(socket.SetSocketConnection(), KIV_OK);
    Params registry;
    ASSERT_EQ(registry.SetRegistryConnection("key"), KIV_OK);
    const std::pair<const Params*, unsigned char> cases[] = {{&none, 0}, {&socket, 2}, {&registry, 3}};
    for (const auto& [p, byte] : cases) {
        SCOPED_TRACE(byte);
        KivBasMemoryStream stream;
        EXPECT_EQ(p->Store(stream), KIV_E_NOT_SUPPORTED);
        EXPECT_EQ(Contents(stream), Bytes({byte}));
    }
}

TEST(KivBasCommConnectionParameters, BadInputFailsAndKeepsTheRecord)
{
    // Each input breaks off or goes wrong one step later than the type byte alone. The upper-half
    // size is 0x100000001, which would pass as 1 if cut to 32 bits. The too-long name claims 2
    // units, four bytes, but only two follow. The bytes 00 DC form 0xDC00, a low surrogate without
    // its high one.
    struct Case {
        const char* name;
        Bytes input;
        int expected;
    } cases[] = {
        {"nothing", {}, KIV_E_END_OF_STREAM},
        {"type none", {0}, KIV_E_UNKNOWN_CONNECTION_KIND},
        {"type 4", {4}, KIV_E_UNKNOWN_CONNECTION_KIND},
        {"type 0x81", {0x81}, KIV_E_UNKNOWN_CONNECTION_KIND},
        {"socket", {2}, KIV_E_NOT_SUPPORTED},
        {"registry", {3}, KIV_E_NOT_SUPPORTED},
        {"name size truncated", {1, 2, 0, 0}, KIV_E_END_OF_STREAM},
        {"name size with upper half", {1, 1, 0, 0, 0, 1, 0, 0, 0}, KIV_E_VALUE_OVERFLOW},
        {"name longer than the message", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00}, KIV_E_INVALID_DATA},
        {"name not UTF-16", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xDC}, KIV_E_MALFORMED_INPUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        // The data pointer of an empty vector may be null, so the case without input skips the
        // write and leaves the stream empty.
        if (!c.input.empty()) {
            ASSERT_EQ(stream.Write(c.input.data(), static_cast<unsigned int>(c.input.size())), KIV_OK);
        }
        ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        Params p;
        ASSERT_EQ(p.SetRegistryConnection("kept"), KIV_OK);
        EXPECT_EQ(p.Load(stream), c.expected);
        // The type and the name are both checked, since a load that changed the type before it
        // failed on the name would leave a mixed record.
        EXPECT_TRUE(p.IsRegistryConnection());
        EXPECT_EQ(Text(p.GetRegistryConnectionRegistryKeyName()), "kept");
    }
}

TEST(KivBasCommConnectionParameters, AssignIsAllOrNothing)
{
    Params source;
    ASSERT_EQ(source.SetRegistryConnection(kLongName), KIV_OK);
    // The type and a pipe name may differ from the key name's type; copy them all.
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        Params target;
        // Starting two characters later gives a name that is still long but differs from the
        // source's, so the old and the new content can be told apart.
        EXPECT_EQ(target.SetPipeConnection(kLongName + 2), KIV_OK);
        // Armed only after the target is set up, so that the failure hits an allocation of Assign
        // and not one of the preparation.
        KivTestAllocFailure failure(i);
        const int r = target.Assign(source);
        // Whether the failure fired decides which outcome is right: the old record untouched, or a
        // complete copy including the source's empty pipe name.
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_TRUE(target.IsPipeConnection());
            EXPECT_EQ(Text(target.GetPipeConnectionPipeName()), kLongName + 2);
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_TRUE(target.IsRegistryConnection());
            EXPECT_EQ(Text(target.GetRegistryConnectionRegistryKeyName()), kLongName);
            EXPECT_TRUE(target.GetPipeConnectionPipeName().IsEmpty());
        }
        return failure.Fired();
    });
    EXPECT_GE(runs, 1u);
}

TEST(KivBasCommConnectionParameters, LoadIsAllOrNothingUnderAllocationFailure)
{
    Params source;
    ASSERT_EQ(source.SetPipeConnection(kLongName), KIV_OK);
    KivBasMemoryStream stream;
    ASSERT_EQ(source.Store(stream), KIV_OK);
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        // The runs share one stream and each load moves its position, so every run has to rewind
        // first.
        EXPECT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        Params target;
        EXPECT_EQ(target.SetRegistryConnection("kept"), KIV_OK);
        KivTestAllocFailure failure(i);
        const int r = target.Load(stream);
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_EQ(Text(target.GetRegistryConnectionRegistryKeyName()), "kept");
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(Text(target.GetPipeConnectionPipeName()), kLongName);
        }
        return failure.Fired();
    });
    EXPECT_GE(runs, 1u);
}

// The two records differ in type, in which name is set and in its length, so a field left out of
// the swap would show.
TEST(KivBasCommConnectionParameters, SwapExchangesEveryField)
{
    Params a;
    Params b;
    ASSERT_EQ(a.SetPipeConnection(kLongName), KIV_OK);
    ASSERT_EQ(b.SetRegistryConnection("key"), KIV_OK);
    a.Swap(b);
    EXPECT_TRUE(a.IsRegistryConnection());
    EXPECT_EQ(Text(a.GetRegistryConnectionRegistryKeyName()), "key");
    EXPECT_TRUE(b.IsPipeConnection());
    EXPECT_EQ(Text(b.GetPipeConnectionPipeName()), kLongName);
}

TEST(KivBasCommConnectionParameters, OrderedByPipeNameAlone)
{
    Params upper;
    Params lower;
    Params lowerAsRegistry;
    ASSERT_EQ(upper.SetPipeConnection("B"), KIV_OK);
    ASSERT_EQ(lower.SetPipeConnection("a"), KIV_OK);
    ASSERT_EQ(lowerAsRegistry.SetPipeConnection("a"), KIV_OK);
    // Changing the type empties the pipe name, so this record sorts by "" and its key name "x"
    // plays no part.
    ASSERT_EQ(lowerAsRegistry.SetRegistryConnection("x"), KIV_OK);  // pipe name now empty
    EXPECT_TRUE(upper < lower);  // byte order: 'B' (0x42) before 'a' (0x61)
    EXPECT_FALSE(lower < upper);
    Params same;
    ASSERT_EQ(same.SetPipeConnection("a"), KIV_OK);
    ASSERT_EQ(same.Assign(lower), KIV_OK);
    EXPECT_TRUE(same == lower);
    EXPECT_TRUE(lowerAsRegistry < upper);  // empty name first
    Params high;
    // The first byte is 0xC3, 195 unsigned and thus above 'a' at 97. As a signed char it would be
    // -61 and sort before it.
    ASSERT_EQ(high.SetPipeConnection("\xC3\xA4"), KIV_OK);
    EXPECT_TRUE(lower < high);  // bytes compare unsigned
}

// ---- root parameters

TEST(Kiv8CommRootConnectionParameters, NamesTheRootPipe)
{
    const Params* first = Kiv8CommRootConnectionParameters::GetConnectionParameters();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsPipeConnection());
    EXPECT_EQ(Text(first->GetPipeConnectionPipeName()), "18BDADB7-190D-4251-869F-1A05CD133BC2");
    EXPECT_EQ(Kiv8CommRootConnectionParameters::GetConnectionParameters(), first);  // one object per module
    KivBasMemoryStream stream;
    ASSERT_EQ(first->Store(stream), KIV_OK);
    // One type byte, eight for the count and two for each of the 36 characters: 81 bytes.
    EXPECT_EQ(stream.GetLength(), 1u + 8u + 2u * 36u);
}

// Once the singleton is destroyed, the getter must return null and not create it anew. The old
// pointer is only compared with null, never followed, and the child's exit status carries the
// verdict back.
TEST(Kiv8CommRootConnectionParameters, NoPointerAfterTeardown)
{
    // Teardown is process-wide: watched in a child.
    EXPECT_EXIT(
        {
            const Params* before = Kiv8CommRootConnectionParameters::GetConnectionParameters();
            Kiv8CommRootConnectionParametersSingleton::DestroyInstance();
            const Params* after = Kiv8CommRootConnectionParameters::GetConnectionParameters();
            std::exit(before != nullptr && after == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
