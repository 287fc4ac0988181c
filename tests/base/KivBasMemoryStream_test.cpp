// Memory streams: partial transfers, growth, connected buffers, seeking,
// mapping, and the buffered copy between streams.
#include "base/KivBasMemoryStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(unsigned int n, unsigned char first = 0)
{
    // Byte i holds `first + i` cut to eight bits, so content reveals its offset: Bytes(4, 6) gives
    // 6, 7, 8, 9, and after 255 the values start again at 0.
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// The positional Write puts the bytes at offset 0 wherever the stream stands. A failed ASSERT in
// here ends only this helper, not the calling test.
void Fill(KivBasMemoryStream& s, unsigned int n)
{
    auto data = Bytes(n);
    ASSERT_EQ(s.Write(0LL, data.data(), n), KIV_OK);
}

TEST(KivBasMemoryStream, GrowsFrom1024ByDoubling)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    EXPECT_EQ(s.GetCapacity(), 1024u);
    unsigned char b = 1;
    // Offset 1024 is the first byte outside the initial capacity, so a single byte is enough to
    // force the growth to 2048.
    ASSERT_EQ(s.Write(1024LL, &b, 1), KIV_OK);  // ends at byte 1025
    EXPECT_EQ(s.GetCapacity(), 2048u);
    long long size = 0;
    s.GetSize(size);
    EXPECT_EQ(size, 1025);
    // The content before the growth survived the move.
    unsigned char head[10];
    ASSERT_EQ(s.Read(0LL, head, 10), KIV_OK);
    EXPECT_EQ(0, std::memcmp(head, Bytes(10).data(), 10));
}

TEST(KivBasMemoryStream, PositionalReadEdges)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    unsigned char buf[8];
    // 99 is a marker that no case transfers, so finding it afterwards shows that the call left the
    // count alone.
    unsigned int got = 99;
    struct Case {
        long long position;
        unsigned int size;
        bool withCount;
        int result;
        unsigned int transferred;
    };
    // The stream holds 10 bytes. Reading 8 from position 6 is an error without a count, while with
    // one it succeeds with the 4 bytes left. With nothing left even a count does not help, unless
    // 0 bytes are asked for. Reading 8 from position 2 ends exactly at the end and is a full read.
    const Case cases[] = {
        {6, 8, false, KIV_E_END_OF_STREAM, 99}, {6, 8, true, KIV_I_END_OF_STREAM, 4},
        {10, 1, false, KIV_E_END_OF_STREAM, 99}, {10, 1, true, KIV_E_END_OF_STREAM, 99},
        {10, 0, true, KIV_OK, 0},                {11, 1, true, KIV_E_END_OF_STREAM, 99},
        {-1, 1, true, KIV_E_END_OF_STREAM, 99},  {2, 8, true, KIV_OK, 8},
    };
    for (const auto& c : cases) {
        got = 99;
        EXPECT_EQ(s.Read(c.position, buf, c.size, c.withCount ? &got : nullptr), c.result)
            << "position " << c.position << " size " << c.size;
        EXPECT_EQ(got, c.withCount ? c.transferred : 99u) << "position " << c.position;
    }
    ASSERT_EQ(s.Read(6LL, buf, 8, &got), KIV_I_END_OF_STREAM);
    EXPECT_EQ(0, std::memcmp(buf, Bytes(4, 6).data(), 4));
}

TEST(KivBasMemoryStream, SequentialTransferMovesPositionOnlyOnSuccess)
{
    KivBasMemoryStream s;
    auto data = Bytes(6);
    ASSERT_EQ(s.Write(data.data(), 6), KIV_OK);
    long long pos = -1;
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 6);
    ASSERT_EQ(s.Seek(2, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    unsigned char buf[8];
    // Only 4 bytes remain after position 2 and no count is passed, so the read fails and the
    // position must stay at 2.
    EXPECT_EQ(s.Read(buf, 8), KIV_E_END_OF_STREAM);
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 2);
    unsigned int got = 0;
    // The same request with a count succeeds in part and moves the position by the 4 bytes
    // delivered, not by the 8 requested.
    EXPECT_EQ(s.Read(buf, 8, &got), KIV_I_END_OF_STREAM);
    EXPECT_EQ(got, 4u);
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 6);
}

TEST(KivBasMemoryStream, Seek)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    long long pos = 0;
    ASSERT_EQ(s.Seek(3, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // A refused seek must not move the stream, which the position check after it confirms with the
    // earlier 3.
    EXPECT_EQ(s.Seek(-1, KivBasSeekableStream::SEEK_FROM_START), KIV_E_SEEK_BEFORE_START);
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 3);
    // From position 3 this would lead to -1.
    EXPECT_EQ(s.Seek(-4, KivBasSeekableStream::SEEK_FROM_CURRENT), KIV_E_SEEK_BEFORE_START);
    // The value 3 names no seek base and is refused, even though an offset of 0 would be harmless
    // with a valid one.
    EXPECT_EQ(s.Seek(0, static_cast<KivBasSeekableStream::SeekBase>(3)), KIV_E_INVALID_ARG);
    // Offsets from the end are added to the size: 10 - 2 gives 8, and the 5 below gives 15.
    ASSERT_EQ(s.Seek(-2, KivBasSeekableStream::SEEK_FROM_END), KIV_OK);
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 8);
    ASSERT_EQ(s.Seek(5, KivBasSeekableStream::SEEK_FROM_END), KIV_OK);  // beyond the end is allowed
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 15);
}

TEST(KivBasMemoryStream, HugePositionsFailInsteadOfWrapping)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    const unsigned char data[10] = {};
    // This lies 5 below the largest signed 64-bit value, so adding a length of 10 would overflow.
    // The end of the write has to be checked without computing that sum first.
    const long long huge = 0x7FFFFFFFFFFFFFFFLL - 5;
    EXPECT_EQ(s.Write(huge, data, 10), KIV_E_END_OF_STREAM);
    EXPECT_EQ(s.Write(0xFFFFFFFFLL, data, 1), KIV_E_END_OF_STREAM);  // would end beyond 32 bits
    // Seeking this far is allowed by itself; it is the sequential write from there that must fail,
    // leaving the position where it was.
    ASSERT_EQ(s.Seek(huge, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    EXPECT_EQ(s.Write(data, 10), KIV_E_END_OF_STREAM);
    long long pos = 0;
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, huge);
    // Here the sum of position and offset itself does not fit in 64 bits, which is reported as an
    // invalid argument.
    EXPECT_EQ(s.Seek(0x7FFFFFFFFFFFFFFFLL, KivBasSeekableStream::SEEK_FROM_CURRENT), KIV_E_INVALID_ARG);
    ASSERT_EQ(s.Seek(2, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // The smallest 64-bit value is written as a subtraction because its magnitude does not fit a
    // signed literal. Added to 2, or to the size 10 below, it does not overflow and simply lands
    // before the start.
    EXPECT_EQ(s.Seek(-0x7FFFFFFFFFFFFFFFLL - 1, KivBasSeekableStream::SEEK_FROM_CURRENT), KIV_E_SEEK_BEFORE_START);
    EXPECT_EQ(s.Seek(-0x7FFFFFFFFFFFFFFFLL - 1, KivBasSeekableStream::SEEK_FROM_END), KIV_E_SEEK_BEFORE_START);
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 2);
    long long size = 0;
    s.GetSize(size);
    EXPECT_EQ(size, 10);
}

TEST(KivBasMemoryStream, ResizePullsPositionBack)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    ASSERT_EQ(s.Seek(7, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // The position 7 would lie outside the shortened content, so it is moved to the new end at 4.
    ASSERT_EQ(s.Resize(4), KIV_OK);
    long long pos = 0, size = 0;
    s.GetCurrentPosition(pos);
    s.GetSize(size);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(s.Resize(-1), KIV_E_BEYOND_STREAM);
    // 1LL << 32 is one more than a 32-bit size can hold. Cut to 32 bits it would become 0 and
    // silently empty the stream.
    EXPECT_EQ(s.Resize(1LL << 32), KIV_E_BEYOND_STREAM);
}

TEST(KivBasMemoryStream, ConnectedBufferDoesNotGrow)
{
    unsigned char storage[16] = {};
    KivBasMemoryStream s;
    // The stream starts with length 0 and may use all 16 bytes of the caller's array.
    s.ConnectToBuffer(storage, 0, sizeof storage);
    auto data = Bytes(17, 1);
    EXPECT_EQ(s.Write(0LL, data.data(), 16), KIV_OK);
    EXPECT_EQ(storage[15], 16);
    // Sixteen bytes from offset 1 end at 17, one more than the array holds, and a buffer the
    // stream does not own cannot be replaced by a larger one.
    EXPECT_EQ(s.Write(1LL, data.data(), 16), KIV_E_STREAM_NOT_OWNED);
    long long size = 0;
    s.GetSize(size);
    EXPECT_EQ(size, 16);  // the failed write changed nothing
    // Closing forgets the caller's buffer; the stream then allocates its own.
    s.Close();
    // The 17 bytes that did not fit the caller's array are accepted now, because the stream is
    // free to allocate again.
    EXPECT_EQ(s.Write(0LL, data.data(), 17), KIV_OK);
    EXPECT_NE(s.GetBuffer(), storage);
}

TEST(KivBasMemoryStream, CreateAttachDetach)
{
    KivBasMemoryStream s;
    ASSERT_EQ(s.Create(100), KIV_OK);
    // Create takes the requested capacity as it is, without the 1024 minimum seen when a write
    // allocates the buffer.
    EXPECT_EQ(s.GetCapacity(), 100u);
    Fill(s, 50);
    unsigned char* before = s.GetBuffer();
    ASSERT_EQ(s.Seek(20, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    ASSERT_EQ(s.Create(80), KIV_OK);  // kept: empty again, back at the start
    EXPECT_EQ(s.GetBuffer(), before);
    EXPECT_EQ(s.GetLength(), 0u);
    long long pos = -1;
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(s.Create(200), KIV_OK);  // new buffer: position reset
    s.GetCurrentPosition(pos);
    EXPECT_EQ(pos, 0);

    // The array holds 8 bytes, of which the first 3 count as content when it is attached.
    unsigned char* mine = new unsigned char[8]{1, 2, 3};
    s.AttachBuffer(mine, 3, 8);
    EXPECT_EQ(s.GetLength(), 3u);
    unsigned char* back = s.DetachBuffer();
    EXPECT_EQ(back, mine);
    EXPECT_EQ(s.GetLength(), 0u);
    // Detaching hands the array back to the caller, so the test has to free it, with delete[] to
    // match the new[] above.
    delete[] back;
}

// A message buffer reused through Create holds the next message alone, with
// nothing of the one before it.
TEST(KivBasMemoryStream, ReusedBufferHoldsOnlyTheNewContent)
{
    KivBasMemoryStream s;
    ASSERT_EQ(s.Create(100), KIV_OK);
    // The earlier text is longer than the next one, so any length carried over would show in the
    // final checks.
    const std::string old = "password=secret of the earlier message";
    ASSERT_EQ(s.Write(reinterpret_cast<const unsigned char*>(old.data()), static_cast<unsigned int>(old.size())),
              KIV_OK);
    ASSERT_EQ(s.Create(64), KIV_OK);
    const std::string next = "next";
    // This write is sequential and no Seek comes before it, so it also relies on Create having
    // moved the position back to 0.
    ASSERT_EQ(s.Write(reinterpret_cast<const unsigned char*>(next.data()), static_cast<unsigned int>(next.size())),
              KIV_OK);
    ASSERT_EQ(s.GetLength(), next.size());
    // The buffer has no terminator, so the string is built from the stream's length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.GetBuffer()), s.GetLength()), next);
}

TEST(KivBasMemoryStream, MapInPlace)
{
    KivBasMemoryStream s;
    Fill(s, 10);
    KivBasStreamMapContext::InternalContext* ctx = nullptr;
    ASSERT_EQ(s.MapImpl(4, 3, ctx, true), KIV_OK);
    EXPECT_EQ(ctx->available, 3u);
    // Byte values equal their offsets here, so a 4 proves that the window begins at offset 4.
    EXPECT_EQ(*ctx->WindowBegin(), 4);
    EXPECT_TRUE(ctx->atEnd);
    // The caller owns the context it gets from MapImpl and deletes it after use.
    delete ctx;
    // A size of 0 asks for everything from the offset on: 10 - 4 gives 6 bytes.
    ASSERT_EQ(s.MapImpl(4, 0, ctx, false), KIV_OK);
    EXPECT_EQ(ctx->available, 6u);
    delete ctx;
    EXPECT_EQ(s.MapImpl(10, 1, ctx, true), KIV_E_END_OF_STREAM);
}

// A seekable stream that maps by copying, over a memory stream.
class CopyMapped : public KivBasDefaultMappingStream {
public:
    // The inner stream is public so that a test can compare the stored bytes with those in a
    // mapped window.
    KivBasMemoryStream inner;
    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    int GetSize(long long& size) override { return inner.GetSize(size); }
    int Resize(long long size) override { return inner.Resize(size); }
    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    // Declaring these overrides hides the base's other overloads of the same name, which is why
    // the using-declarations above are needed. MapImpl is not overridden, so the base's copying
    // version is what runs.
    int Read(long long p, unsigned char* b, unsigned int n, unsigned int* t,
             KivBasAsyncStreamOperationContext* c) override
    {
        return inner.Read(p, b, n, t, c);
    }
    int Write(long long p, const unsigned char* b, unsigned int n, unsigned int* t,
              KivBasAsyncStreamOperationContext* c) override
    {
        return inner.Write(p, b, n, t, c);
    }
};

TEST(KivBasDefaultMappingStream, CopiesWindowAndFlushesBack)
{
    CopyMapped s;
    Fill(s.inner, 10);
    KivBasStreamMapContext::InternalContext* ctx = nullptr;
    // The window would end at 14, but the stream ends at 10, so 4 bytes remain.
    ASSERT_EQ(s.MapImpl(6, 8, ctx, false), KIV_OK);  // shortened to the end
    EXPECT_EQ(ctx->dataSize, 4u);
    EXPECT_EQ(ctx->available, 4u);
    EXPECT_TRUE(ctx->atEnd);
    ctx->WindowBegin()[0] = 0xAA;
    unsigned char b = 0;
    // Reading the inner stream directly bypasses the window and shows that the change so far
    // exists only in the copy.
    ASSERT_EQ(s.inner.Read(6LL, &b, 1), KIV_OK);
    EXPECT_EQ(b, 6);  // not yet written back
    ASSERT_EQ(ctx->Flush(), KIV_OK);
    ASSERT_EQ(s.inner.Read(6LL, &b, 1), KIV_OK);
    EXPECT_EQ(b, 0xAA);
    ASSERT_EQ(ctx->Unmap(), KIV_OK);
    delete ctx;

    ASSERT_EQ(s.MapImpl(0, 4, ctx, true), KIV_OK);
    EXPECT_FALSE(ctx->atEnd);
    // The copy can be changed even in a read-only mapping; the read-only flag takes effect when
    // Flush is called.
    ctx->WindowBegin()[0] = 0x55;
    EXPECT_EQ(ctx->Flush(), KIV_OK);  // read-only: nothing goes back
    delete ctx;
    ASSERT_EQ(s.inner.Read(0LL, &b, 1), KIV_OK);
    EXPECT_EQ(b, 0);

    EXPECT_EQ(s.MapImpl(10, 1, ctx, true), KIV_E_END_OF_STREAM);
    CopyMapped empty;
    // An empty stream has nothing to map, so even a request for "everything from 0" fails.
    EXPECT_EQ(empty.MapImpl(0, 0, ctx, true), KIV_E_END_OF_STREAM);
}

TEST(KivBasStream, CopyFrom)
{
    KivBasMemoryStream empty, target;
    EXPECT_EQ(target.CopyFrom(empty, KivBasStream::COPY_TO_END), KIV_OK);
    EXPECT_EQ(target.GetLength(), 0u);

    KivBasMemoryStream source;
    auto data = Bytes(10000);
    // The positional write leaves the source's own position at the start, from where the copy
    // below reads all 10000 bytes.
    ASSERT_EQ(source.Write(0LL, data.data(), 10000), KIV_OK);
    ASSERT_EQ(target.CopyFrom(source, KivBasStream::COPY_TO_END), KIV_OK);
    ASSERT_EQ(target.GetLength(), 10000u);
    EXPECT_EQ(0, std::memcmp(target.GetBuffer(), data.data(), 10000));

    KivBasMemoryStream exact;
    // The copy above used up the source, so it is rewound first.
    ASSERT_EQ(source.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // This leaves the source at 5000 with 5000 bytes to go, too few for the 6000 requested next.
    ASSERT_EQ(exact.CopyFrom(source, 5000), KIV_OK);
    EXPECT_EQ(exact.GetLength(), 5000u);
    // A counted copy beyond the source's end fails with the read's code.
    EXPECT_EQ(exact.CopyFrom(source, 6000), KIV_E_END_OF_STREAM);
}

}  // namespace
