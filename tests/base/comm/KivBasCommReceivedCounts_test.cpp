// Counts that a peer announces inside a received message: each is checked
// against the bytes the message really holds before anything is allocated for
// it, and a count the message cannot hold fails as data that ended early.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/comm/KivBasCommPipeProtocol.h"
#include "support/KivTestAllocFailure.h"

namespace {

using detail::KivBasCommMessageStorage;

// The received bytes: a keyword, an 8-byte count, then filler bytes.
std::string Message(unsigned long long count, unsigned int filler)
{
    std::string bytes("\x7b\x00", 2);
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((count >> (8 * i)) & 0xFF);
    return bytes + std::string(filler, 'v');
}

void Receive(KivBasCommMessageStorage& storage, const std::string& bytes)
{
    ASSERT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
}

TEST(KivBasCommReceivedCounts, AreCheckedAgainstTheStoredBytesBeforeAnyAllocation)
{
    using Loader = std::function<int(KivBasCommStream&)>;
    struct Case {
        const char* name;
        Loader load;
        unsigned int bytesPerItem;
        // The largest count the loader takes.
        unsigned long long largest;
    };
    const std::vector<Case> cases = {
        {"store value bytes",
         [](KivBasCommStream& stream) {
             KivBasVector<unsigned char> data;
             return detail::KivBasCommLoadValueBytes(stream, data);
         },
         1, KIV_COMM_MAX_VALUE_DATA},
        {"buffer",
         [](KivBasCommStream& stream) {
             KivBasPersistent::LoadedBufferValue value;
             return KivBasPersistent::LoadBufferValue(stream, value);
         },
         1, KIV_COMM_MAX_VALUE_DATA},
        {"string",
         [](KivBasCommStream& stream) {
             KivBasStringBase<char> text;
             return KivBasPersistent::LoadStringValue(stream, text);
         },
         2, KivBasPersistent::MAX_STRING_UNITS},
    };
    // A 60-byte message announcing the most the loader takes (64 MiB of value
    // bytes), one announcing just one item too many, and one whose count fits.
    const unsigned int filler = 50;
    for (const Case& item : cases) {
        for (unsigned long long count :
             {item.largest, static_cast<unsigned long long>(filler / item.bytesPerItem + 1)}) {
            SCOPED_TRACE(std::string(item.name) + " " + std::to_string(count));
            KivBasCommMessageStorage storage;
            Receive(storage, Message(count, filler));
            unsigned short keyword = 0;
            ASSERT_EQ(KivBasPersistent::LoadWordValue(storage, keyword), 0);
            unsigned long long remaining = 0;
            ASSERT_TRUE(storage.GetRemainingLength(remaining));
            EXPECT_EQ(remaining, 8u + filler);
            int result = KIV_OK;
            EXPECT_EQ(KivTestCountAllocations([&] { result = item.load(storage); }), 0u);
            EXPECT_EQ(result, KIV_E_END_OF_STREAM);
            EXPECT_EQ(storage.GetNeededSize(), 10u + count * item.bytesPerItem);
        }
        SCOPED_TRACE(std::string(item.name) + " that fits");
        KivBasCommMessageStorage storage;
        Receive(storage, Message(filler / item.bytesPerItem, filler));
        unsigned short keyword = 0;
        ASSERT_EQ(KivBasPersistent::LoadWordValue(storage, keyword), 0);
        EXPECT_EQ(item.load(storage), KIV_OK);
        EXPECT_TRUE(storage.WasAllDataRead());
        EXPECT_EQ(storage.GetNeededSize(), 0u);
    }
}

}  // namespace
