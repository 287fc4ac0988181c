// Counts that a peer announces inside a received message: each is checked
// against the bytes the message really holds before anything is allocated for
// it, and a count the message cannot hold fails as data that ended early. From
// a stream that cannot tell its length, value bytes are taken in steps.
#include <gtest/gtest.h>

#include <bit>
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

// A socket-like stream: it hands out the bytes it holds and cannot tell how
// many are left.
class UnsizedStream : public KivBasCommStream {
public:
    explicit UnsizedStream(std::string bytes) : m_bytes(std::move(bytes)) {}
    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
             KivBasAsyncStreamOperationContext*) override
    {
        if (m_bytes.size() - m_position < size)
            return KIV_E_END_OF_STREAM;
        std::memcpy(buffer, m_bytes.data() + m_position, size);
        m_position += size;
        if (transferred != nullptr)
            *transferred = size;
        return KIV_OK;
    }
    int Write(const unsigned char*, unsigned int, unsigned int*, KivBasAsyncStreamOperationContext*) override
    {
        return KIV_E_NOT_SUPPORTED;
    }

private:
    std::string m_bytes;
    std::size_t m_position = 0;
};

TEST(KivBasCommReceivedCounts, ValueBytesFromAStreamWithoutALengthTakeMemoryAsTheyArrive)
{
    const unsigned int filler = 50;
    // The count announced, then 50 bytes: nothing near the announced 64 MiB is
    // asked for, and the load fails as data that ended.
    for (unsigned long long count : {static_cast<unsigned long long>(KIV_COMM_MAX_VALUE_DATA), 1ULL << 20}) {
        SCOPED_TRACE(count);
        UnsizedStream stream(Message(count, filler).substr(2));
        KivBasVector<unsigned char> data;
        int result = KIV_OK;
        EXPECT_LE(KivTestLargestAllocation([&] { result = detail::KivBasCommLoadValueBytes(stream, data); }),
                  detail::KIV_COMM_VALUE_LOAD_STEP);
        EXPECT_EQ(result, KIV_E_END_OF_STREAM);
        EXPECT_EQ(data.GetSize(), 0u);
    }
    // Values that arrive whole load whole, across the steps' edges, up to the
    // largest a message may carry. The steps double, so each load takes one
    // allocation per doubling of the first step, not one per step's worth.
    for (unsigned int count : {0u, 1u, detail::KIV_COMM_VALUE_LOAD_STEP - 1, detail::KIV_COMM_VALUE_LOAD_STEP,
                               detail::KIV_COMM_VALUE_LOAD_STEP * 3 + 7, KIV_COMM_MAX_VALUE_DATA}) {
        SCOPED_TRACE(count);
        std::string bytes = Message(count, 0).substr(2);
        const std::size_t header = bytes.size();
        bytes.resize(header + count);
        for (unsigned int i = 0; i < count; ++i)
            bytes[header + i] = static_cast<char>(i * 7 + i / 251);
        UnsizedStream stream(bytes);
        KivBasVector<unsigned char> data;
        int result = KIV_E_FAILED;
        const unsigned int allocations =
            KivTestCountAllocations([&] { result = detail::KivBasCommLoadValueBytes(stream, data); });
        ASSERT_EQ(result, KIV_OK);
        EXPECT_LE(allocations, std::bit_width(count / detail::KIV_COMM_VALUE_LOAD_STEP) + 1u);
        ASSERT_EQ(data.GetSize(), count);
        EXPECT_EQ(count == 0 ? 0 : std::memcmp(data.Data(), bytes.data() + 8, count), 0);
    }
}

}  // namespace
