// The scan-daemon messages as bytes: what each request writes per version,
// how loads of responses and requests treat broken or hostile input (before
// anything is allocated for it), and the setters' failure paths.
#include <gtest/gtest.h>

#include <cstring>

#include "base/KivBasPersistent.h"
#include "server/KivBasPipeTestSupport.h"
#include "support/KivTestAllocFailure.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/protocols/KivScandResponse.h"

namespace {

using detail::KivBasCommMessageStorage;
using kivtest::Bytes;
using kivtest::Hex;

// The result starts with the two keyword bytes, so "6500" stands in front for keyword 101. A
// caller that feeds it back to Load has to cut those 4 hex digits off first, as the configuration
// test does with substr(4).
std::string Stored(const KivScandMessage& message, unsigned short version)
{
    KivBasCommMessageStorage storage;
    EXPECT_EQ(message.StoreMessage(storage, version), 0);
    return Hex(kivtest::StorageBytes(storage));
}

// Loads the parameters from bytes, as a receiver holds them after the keyword.
int Load(KivScandMessage& message, const std::string& hex, unsigned short version)
{
    const std::string bytes = Bytes(hex);
    KivBasCommMessageStorage storage;
    // The storage needs its room before the copy below. GetDataBuffer hands out a const pointer,
    // hence the cast.
    EXPECT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
    return message.LoadParameters(storage, version);
}

// A size as it travels: 8 bytes, little-endian.
std::string Size(unsigned long long size)
{
    unsigned char bytes[8];
    // The lowest byte goes first whatever the byte order of the host: Size(7) becomes
    // "0700000000000000".
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(size >> (8 * i));
    return Hex(bytes, 8);
}

TEST(KivScandMessage, RequestsAsTheyTravelInEachVersion)
{
    KivScandScanFileRequest file;
    file.SetRequestId(0x01020304);
    const char path[] = "/tmp/x";
    // sizeof counts the NUL, so "/tmp/x" goes in as 7 bytes, and pathBuffer below expects the size
    // 7, six characters and "00".
    ASSERT_EQ(file.SetMessageBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(path)), sizeof path), 0);
    KivScandScanPathsRequest paths;
    paths.SetRequestId(9);
    KivBasVector<KivBasStringBase<char>> list;
    KivBasStringBase<char> one;
    ASSERT_EQ(one.Assign("/p"), 0);
    ASSERT_EQ(list.PushBack(one), 0);
    ASSERT_EQ(paths.SetPaths(list, true), 0);
    struct Case {
        // The cases refer to the two requests above and do not copy them, so both have to outlive
        // the list.
        const KivScandMessage& message;
        unsigned short version;
        std::string hex;
    };
    // An empty file name is a zero size; the flag byte comes from version 2.
    const std::string pathBuffer = Size(7) + Hex("/tmp/x") + "00";
    // The numbers are little-endian: id 0x01020304 shows as "04030201". The paths request carries
    // its flag as "01" because SetPaths was given true. After it come the count of paths and, for
    // "/p", the size 3, which includes the NUL.
    const std::vector<Case> cases = {
        {file, 1, "6500" "04030201" + Size(0) + pathBuffer},
        {file, 2, "6500" "04030201" + Size(0) + "00" + pathBuffer},
        {file, 3, "6500" "04030201" + Size(0) + "00" + pathBuffer},
        {paths, 1, "6600" "09000000" + Size(0) + Size(1) + Size(3) + Hex("/p") + "00"},
        {paths, 2, "6600" "09000000" + Size(0) + "01" + Size(1) + Size(3) + Hex("/p") + "00"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.hex);
        EXPECT_EQ(Stored(item.message, item.version), item.hex);
    }
}

TEST(KivScandMessage, BrokenOrHostileResponsesFailTheirLoad)
{
    const std::string head = "07000000" "00000000";
    // Value 3 travels before value 2: the bytes hold 1, 3, 2, and the next test reads them back as
    // value 2 = 2 and value 3 = 3.
    const std::string info = head + "01" "01000000" "03000000" "02000000";
    struct Case {
        const char* what;
        std::string hex;
        int result;
    };
    // The size with an upper half is 0x100000001; cut to 32 bits it would pass as 1. The name
    // limit is checked before the bytes at hand: one above it is invalid data, while the limit
    // itself only runs out of bytes. In the last case both names have arrived whole and 2 of the 4
    // bytes of value 4 are there, so it shows that names already read are not kept either.
    const std::vector<Case> cases = {
        {"flag neither 0 nor 1", head + "02", KIV_E_INVALID_DATA},
        {"size with an upper half", info + "0100000001000000", KIV_E_VALUE_OVERFLOW},
        {"name beyond the limit", info + Size(KivScandLimits::MAX_NAME_SIZE + 1) + "41", KIV_E_INVALID_DATA},
        // Announced but not there: nothing of that size is allocated, the
        // load wants more bytes.
        {"name longer than the message", info + Size(KivScandLimits::MAX_NAME_SIZE) + "41", KIV_E_END_OF_STREAM},
        {"ends before value 4", info + Size(1) + "00" + Size(1) + "00" + "0400", KIV_E_END_OF_STREAM},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        KivScandScanResponse response;
        // Names set beforehand make a partial overwrite visible. Their lengths are given without
        // the NUL.
        ASSERT_EQ(response.SetObjectInfo(1, 2, 3, 4, "old", 3, "kept", 4), 0);
        // Version 3 is needed for the last case, as value 4 is not part of the earlier layouts.
        EXPECT_EQ(Load(response, item.hex, 3), item.result);
        // A failed load leaves the names as they were.
        EXPECT_STREQ(response.GetObjectName(), "old");
        EXPECT_STREQ(response.GetDetectionName(), "kept");
    }
}

TEST(KivScandMessage, LoadedNamesEndWithANulWhateverThePeerSent)
{
    KivScandScanResponse response;
    // Neither name was sent with a NUL. The last byte received gives way to it: the 4 bytes "/abc"
    // read back as "/ab" and "EI" as "E", while the length stays at the 4 that were announced.
    ASSERT_EQ(Load(response, "07000000" "0f9301e0" "01" "01000000" "03000000" "02000000" + Size(4) + Hex("/abc") +
                                 Size(2) + Hex("EI"),
                   2),
              0);
    EXPECT_STREQ(response.GetObjectName(), "/ab");
    EXPECT_EQ(response.GetObjectNameLength(), 4u);
    EXPECT_STREQ(response.GetDetectionName(), "E");
    EXPECT_EQ(response.GetObjectValue2(), 2u);
    EXPECT_EQ(response.GetObjectValue3(), 3u);

    KivScandScanFileRequest request;
    // The same holds for both buffers of a request: the 3 bytes "/ab" become "/a", the 2 bytes
    // "/x" become "/". The "00" between them is the flag byte of version 2.
    ASSERT_EQ(Load(request, "07000000" + Size(3) + Hex("/ab") + "00" + Size(2) + Hex("/x"), 2), 0);
    EXPECT_STREQ(request.GetOriginalFileName(), "/a");
    EXPECT_STREQ(request.GetPath(), "/");
    EXPECT_EQ(request.GetMessageBufferLength(), 2u);
}

TEST(KivScandMessage, ScanPathsLoadsAreBoundedAndWhole)
{
    KivScandScanPathsRequest request;
    const std::string head = "05000000" + Size(0) + "00";
    // The count is refused by itself: no path follows it, yet the result is invalid data and not
    // the end of the stream.
    EXPECT_EQ(Load(request, head + Size(KivScandLimits::MAX_PATH_COUNT + 1), 2), KIV_E_INVALID_DATA);
    // Two paths are announced and one is there. The count of 0 checked next shows that the first
    // path, though complete, is not kept.
    EXPECT_EQ(Load(request, head + Size(2) + Size(3) + Hex("/p") + "00", 2), KIV_E_END_OF_STREAM);
    EXPECT_EQ(request.GetPathCount(), 0u);
    // A path of size 0 has no bytes at all, not even a NUL, and still reads back as an empty
    // string.
    ASSERT_EQ(Load(request, head + Size(2) + Size(3) + Hex("/p") + "00" + Size(0), 2), 0);
    ASSERT_EQ(request.GetPathCount(), 2u);
    EXPECT_STREQ(request.GetPath(0), "/p");
    EXPECT_STREQ(request.GetPath(1), "");
}

TEST(KivScandMessage, SettersRefuseWhatCannotTravel)
{
    KivScandScanPathsRequest paths;
    KivBasVector<KivBasStringBase<char>> list;
    KivBasStringBase<char> empty;
    ASSERT_EQ(list.PushBack(empty), 0);
    // A path without text is refused here, although a load accepts one.
    EXPECT_EQ(paths.SetPaths(list, false), KIV_E_INVALID_ARG);
    KivBasStringBase<char> huge;
    // The limit includes the NUL: MAX_NAME_SIZE characters need one byte more than may travel.
    ASSERT_EQ(huge.Assign(std::string(KivScandLimits::MAX_NAME_SIZE, 'a').c_str()), 0);
    ASSERT_EQ(list.Assign(&huge, 1), 0);
    EXPECT_EQ(paths.SetPaths(list, false), KIV_E_BUFFER_TOO_SMALL);

    KivScandScanStreamRequest stream;
    KivBasCommMessageStorage storage;
    // None of the setters has been called, so there is no stream to store.
    EXPECT_EQ(stream.StoreMessage(storage, 3), KIV_E_INVALID_ARG);

    KivScandConfigRequest config;
    KivBasPersistentString record;
    EXPECT_EQ(config.SetConfiguration(record, 4), KIV_E_INVALID_ARG);
    EXPECT_EQ(config.StoreMessage(storage, 4), KIV_E_INVALID_ARG);
}

TEST(KivScandMessage, AConfigurationTravelsAsOneBufferAndAShorterOneReplacesItAll)
{
    KivScandConfigRequest config;
    config.SetRequestId(3);
    KivBasPersistentString record;
    ASSERT_EQ(record.Assign("long text"), 0);
    ASSERT_EQ(config.SetConfiguration(record, 3), 0);
    ASSERT_EQ(record.Assign("ab"), 0);
    // The second text is shorter than the first on purpose: 2 characters after 9, so a rest of
    // "long text" would show in the stored bytes.
    ASSERT_EQ(config.SetConfiguration(record, 3), 0);
    // A string value: its 2 code units as a size, then UTF-16.
    const std::string value = Size(2) + "61006200";
    const std::string stored = Stored(config, 2);
    // Two hex digits make a byte: the value has 16 + 8 = 24 digits, so the size in front of it is
    // 12.
    EXPECT_EQ(stored, "7200" "03000000" + Size(value.size() / 2) + value);

    KivScandConfigRequest loaded;
    ASSERT_EQ(Load(loaded, stored.substr(4), 2), 0);
    KivBasPersistentString back;
    ASSERT_EQ(loaded.GetConfiguration(back), 0);
    EXPECT_STREQ(back.GetValue(), "ab");
    // Reading the configuration does not use it up: a second call gives the same text.
    ASSERT_EQ(loaded.GetConfiguration(back), 0);
    EXPECT_STREQ(back.GetValue(), "ab");
}

TEST(KivScandMessage, OutOfMemoryKeepsNoHalfFilledBuffer)
{
    KivScandScanResponse response;
    // Each round makes a different allocation fail and returns true to go on. The round in which
    // nothing failed returns false and ends the series.
    const unsigned int met = KivTestForEachAllocationFailure([&response](unsigned int i) {
        KivTestAllocFailure failure(i);
        const int result = response.SetObjectInfo(1, 2, 3, 4, "object", 6, "detection", 9);
        if (!failure.Fired()) {
            EXPECT_EQ(result, 0);
            return false;
        }
        EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY);
        // A failure on the second allocation comes after the first has succeeded, and even then
        // the response must not report object info or show a name.
        EXPECT_FALSE(response.HasObjectInfo());
        EXPECT_STREQ(response.GetObjectName(), "");
        return true;
    });
    // SetObjectInfo allocates twice, so two rounds fail and the one after them succeeds; its
    // detection name is what the response holds at the end.
    EXPECT_EQ(met, 2u);
    EXPECT_STREQ(response.GetDetectionName(), "detection");
}

}  // namespace
