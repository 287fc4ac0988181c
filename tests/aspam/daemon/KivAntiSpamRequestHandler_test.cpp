// The bytes a scan-stream request hands to the engine: the mail's first
// 100000 bytes, or all of a shorter mail, however few bytes each read of the
// passed stream returns; a stream that ends before its size fails the scan.
#include <gtest/gtest.h>

#include <string>

#include "aspam/daemon/KivAntiSpamRequestHandler.h"

namespace {

// A mail that answers each read with at most pieceSize bytes, and that may
// claim a size larger than what it holds.
class PiecewiseStream : public KivBasSeekableStream {
public:
    PiecewiseStream(std::string data, unsigned int pieceSize, long long claimedSize)
        : m_data(std::move(data)), m_pieceSize(pieceSize), m_claimedSize(claimedSize)
    {
    }

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred,
             KivBasAsyncStreamOperationContext*) override
    {
        const size_t start = static_cast<size_t>(position);
        size_t take = start < m_data.size() ? m_data.size() - start : 0;
        if (take > size)
            take = size;
        if (take > m_pieceSize)
            take = m_pieceSize;
        m_data.copy(reinterpret_cast<char*>(buffer), take, start);
        *transferred = static_cast<unsigned int>(take);
        return KIV_OK;
    }
    int Write(long long, const unsigned char*, unsigned int, unsigned int*, KivBasAsyncStreamOperationContext*) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    int GetSize(long long& size) override
    {
        size = m_claimedSize;
        return KIV_OK;
    }
    int Resize(long long) override { return KIV_E_NOT_SUPPORTED; }
    int MapImpl(long long, unsigned int, KivBasStreamMapContext::InternalContext*&, bool) override
    {
        return KIV_E_NOT_SUPPORTED;
    }

private:
    std::string m_data;
    unsigned int m_pieceSize;
    long long m_claimedSize;
};

// Bytes that differ from their neighbours, so that a copy from a wrong offset shows.
std::string Mail(size_t size)
{
    std::string mail(size, '\0');
    for (size_t i = 0; i < size; ++i)
        mail[i] = static_cast<char>('a' + i % 23);
    return mail;
}

TEST(KivAntiSpamRequestHandler, StreamScanReadsTheLeadingBytesWhateverEachReadReturns)
{
    constexpr unsigned int LIMIT = KivAntiSpamRequestHandler::SCANNED_SIZE;
    const struct {
        const char* name;
        size_t mailSize;
        unsigned int pieceSize;
        long long claimedSize;  // -1: the mail's own size
        int expected;
        size_t scored;
    } cases[] = {
        {"short mail, whole at once", 10, 4096, -1, KIV_OK, 10},
        {"short mail in pieces of 3", 10, 3, -1, KIV_OK, 10},
        {"empty mail", 0, 3, -1, KIV_OK, 0},
        {"exactly the limit in pieces", LIMIT, 4096, -1, KIV_OK, LIMIT},
        {"one byte beyond the limit, byte by byte", LIMIT + 1, 1, -1, KIV_OK, LIMIT},
        {"long mail in odd pieces", 3 * LIMIT, 7001, -1, KIV_OK, LIMIT},
        {"a stream that ends before its size", 500, 64, 1000, KIV_E_END_OF_STREAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mail = Mail(c.mailSize);
        KivBasSmartPointer<KivBasSeekableStream> stream;
        ASSERT_EQ(KIV_OK, stream.Attach(new PiecewiseStream(
                              mail, c.pieceSize, c.claimedSize < 0 ? static_cast<long long>(c.mailSize) : c.claimedSize)));
        KivAntiSpamRequestHandler::StreamScanRequest request(1, nullptr, KivAntiSpamRequestHandler::Self(), stream);
        const void* data = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(c.expected, request.GetData(data, size));
        if (c.expected != KIV_OK)
            continue;
        ASSERT_EQ(c.scored, size);
        EXPECT_EQ(mail.substr(0, c.scored), std::string(static_cast<const char*>(data), size));
    }
}

}  // namespace
