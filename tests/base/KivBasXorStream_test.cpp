// Masked streams: key cycling, the common phase of both directions, short
// reads, chunked writes, and position-based masking of seekable streams.
#include "base/KivBasXorStream.h"

#include "base/KivBasMemoryStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the size of every write it receives.
class ChunkRecorder : public KivBasMemoryStream {
public:
    std::vector<unsigned int> writes;
    using KivBasMemoryStream::Write;
    // Declaring this overload hides the base class's other Write functions, so the using
    // declaration above brings them back. The size is recorded before forwarding, and the bytes
    // still land in the memory stream for inspection.
    int Write(const unsigned char* b, unsigned int n, unsigned int* t,
              KivBasAsyncStreamOperationContext* c) override
    {
        writes.push_back(n);
        return KivBasMemoryStream::Write(b, n, t, c);
    }
};

// The bytes are distinct and not zero. Masking a zero byte yields the key byte itself, so the
// output shows directly which key index was used.
const unsigned char kKey[] = {0x01, 0x02, 0x03};

TEST(KivBasXorStream, WriteCyclesKeyAndPeerUnmasks)
{
    KivBasMemoryStream wire;
    KivBasXorStream out;
    out.target = &wire;
    out.enabled = true;
    ASSERT_EQ(out.SetWriteKey(kKey, 3), KIV_OK);
    // Four bytes against a key of three make the key wrap once: indexes 0, 1, 2 and 0 again.
    const unsigned char zeros[4] = {};
    ASSERT_EQ(out.Write(zeros, 4), KIV_OK);
    const unsigned char expected[] = {1, 2, 3, 1};
    ASSERT_EQ(wire.GetLength(), 4u);
    EXPECT_EQ(0, memcmp(wire.GetBuffer(), expected, 4));

    // Writing left the wire's position at 4, so it has to be rewound before the peer reads.
    ASSERT_EQ(wire.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    KivBasXorStream in;
    in.target = &wire;
    in.enabled = true;
    ASSERT_EQ(in.SetReadKey(kKey, 3), KIV_OK);
    // Filled with 9 so that a read that stores nothing is not mistaken for unmasked zeros.
    unsigned char got[4] = {9, 9, 9, 9};
    ASSERT_EQ(in.Read(got, 4), KIV_OK);
    EXPECT_EQ(0, memcmp(got, zeros, 4));
}

TEST(KivBasXorStream, ReadsAndWritesShareThePhase)
{
    const unsigned char key[] = {10, 20, 30, 40, 50};  // L = 5
    KivBasMemoryStream wire;
    const unsigned char incoming[2] = {0, 0};
    // A write at an explicit position places the incoming bytes at 100, away from the outgoing
    // bytes, which start at 0.
    ASSERT_EQ(wire.Write(100LL, incoming, 2), KIV_OK);
    KivBasXorStream s;
    s.target = &wire;
    s.enabled = true;
    ASSERT_EQ(s.SetKey(key, 5), KIV_OK);
    const unsigned char five[5] = {};
    // Moves the shared phase to 5. The read that follows therefore starts at key index 5 % 5 = 0
    // and leaves the phase at 7, and the next write uses index 7 % 5 = 2, the byte 30. With
    // separate phases for the two directions that write would use index 0 instead.
    ASSERT_EQ(s.Write(five, 5), KIV_OK);
    ASSERT_EQ(wire.Seek(100, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    unsigned char two[2];
    ASSERT_EQ(s.Read(two, 2), KIV_OK);
    EXPECT_EQ(two[0], key[0]);  // phase 5: index 0
    EXPECT_EQ(two[1], key[1]);
    EXPECT_EQ(s.phase, 7);
    ASSERT_EQ(wire.Seek(200, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    const unsigned char one = 0;
    ASSERT_EQ(s.Write(&one, 1), KIV_OK);
    unsigned char sent = 0;
    ASSERT_EQ(wire.Read(200LL, &sent, 1), KIV_OK);
    EXPECT_EQ(sent, key[7 % 5]);

    // Setting only one direction's key still resets the phase that both directions share.
    ASSERT_EQ(s.SetWriteKey(key, 5), KIV_OK);  // any key change restarts the phase
    EXPECT_EQ(s.phase, 0);
}

TEST(KivBasXorStream, LargeWriteGoesInChunksMaskedFromTheirPhase)
{
    ChunkRecorder wire;
    KivBasXorStream s;
    s.target = &wire;
    s.enabled = true;
    ASSERT_EQ(s.SetKey(kKey, 3), KIV_OK);
    std::vector<unsigned char> data(40000, 0);
    unsigned int written = 0;
    ASSERT_EQ(s.Write(data.data(), 40000, &written), KIV_OK);
    EXPECT_EQ(written, 40000u);
    // 40000 bytes split into two chunks of 16384 and a rest of 7232. Since 16384 % 3 is 1, the
    // second chunk starts at key index 1 and the third at index 2. A chunk masked from the start
    // of the key would fail at the sampled offsets around the boundaries.
    EXPECT_EQ(wire.writes, (std::vector<unsigned int>{16384, 16384, 7232}));
    for (unsigned int i : {0u, 16383u, 16384u, 16385u, 32768u, 39999u})
        EXPECT_EQ(wire.GetBuffer()[i], kKey[i % 3]) << i;
}

TEST(KivBasXorStream, DisabledOrKeylessPassesBytes)
{
    const unsigned char data[3] = {7, 8, 9};
    // The two passes cover the two reasons for not masking: a key is set but the stream is
    // disabled, or it is enabled and has no key.
    for (bool enabled : {false, true}) {
        KivBasMemoryStream wire;
        KivBasXorStream s;
        s.target = &wire;
        s.enabled = enabled;
        if (!enabled) {
            ASSERT_EQ(s.SetKey(kKey, 3), KIV_OK);
        }
        ASSERT_EQ(s.Write(data, 3), KIV_OK);
        EXPECT_EQ(0, memcmp(wire.GetBuffer(), data, 3)) << enabled;
    }
    // Without a target there is nothing to pass the bytes to, so the stream reports itself as not
    // initialized and Write returns a negative code.
    KivBasXorStream none;
    EXPECT_FALSE(none.Initialized());
    EXPECT_FALSE(none.CanRead());
    EXPECT_LT(none.Write(data, 3), 0);
}

// A counted read that gets fewer bytes than asked moves the phase by what
// arrived, so the next bytes unmask from where the peer's masking stands.
TEST(KivBasXorStream, ShortCountedReadAdvancesThePhaseByWhatArrived)
{
    const unsigned char key[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    KivBasMemoryStream wire;
    const unsigned char masked[3] = {key[0], key[1], key[2]};  // three zero bytes, masked from phase 0
    ASSERT_EQ(wire.Write(masked, 3), KIV_OK);
    ASSERT_EQ(wire.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    KivBasXorStream in;
    in.target = &wire;
    in.enabled = true;
    ASSERT_EQ(in.SetReadKey(key, 5), KIV_OK);
    unsigned char got[10] = {};
    unsigned int received = 0;
    // Only a non-negative result is required here; the number of bytes that arrived comes back
    // through the third argument.
    ASSERT_GE(in.Read(got, 10, &received), 0);
    ASSERT_EQ(received, 3u);
    // Had the phase moved by the 10 bytes asked for, the next byte would be unmasked with key
    // index 10 % 5 = 0 instead of 3.
    EXPECT_EQ(in.phase, 3);
    EXPECT_EQ(got[0] | got[1] | got[2], 0);

    // The peer's next byte, a zero masked at phase 3.
    ASSERT_EQ(wire.Write(3LL, &key[3], 1), KIV_OK);
    unsigned char next = 0xEE;
    ASSERT_GE(in.Read(&next, 1, &received), 0);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(in.phase, 4);
}

// Masking against its definition, byte[i] ^ key[(phase + i) mod length], for
// short and long keys, phases inside and beyond the key, and lengths that end
// inside a key cycle; the peer's stream unmasks what was written.
TEST(KivBasXorStream, MaskingFollowsTheKeyCycleFromAnyPhase)
{
    // The lengths lie on both sides of 16 and 256, and 700 is well beyond both.
    for (unsigned int keyLength : {1u, 3u, 16u, 17u, 255u, 256u, 257u, 700u}) {
        std::vector<unsigned char> key(keyLength);
        // The factor 37 is odd, so any 256 consecutive key bytes are distinct and a wrong key
        // index gives a wrong byte.
        for (unsigned int i = 0; i < keyLength; ++i)
            key[i] = static_cast<unsigned char>(i * 37 + 11);
        // The three phases are the start of the key, its last byte, so that the second byte
        // already wraps, and a point past several cycles. For a length of 17 the last one is 87,
        // which is key index 2.
        for (long long phase : {0LL, static_cast<long long>(keyLength) - 1, 5LL * keyLength + 2}) {
            for (unsigned int size : {1u, keyLength, 1000u, 40000u}) {
                SCOPED_TRACE("key " + std::to_string(keyLength) + " phase " + std::to_string(phase) + " size " +
                             std::to_string(size));
                std::vector<unsigned char> data(size);
                // Adding i >> 8 shifts the pattern by one every 256 bytes, so the data does not
                // repeat with that period and a misplaced block is noticed.
                for (unsigned int i = 0; i < size; ++i)
                    data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
                KivBasMemoryStream wire;
                KivBasXorStream out;
                out.target = &wire;
                out.enabled = true;
                ASSERT_EQ(out.SetKey(key.data(), keyLength), KIV_OK);
                // Set after the key, because a key change puts the phase back to 0.
                out.phase = phase;
                ASSERT_EQ(out.Write(data.data(), size), KIV_OK);
                ASSERT_EQ(wire.GetLength(), size);
                // Wrong bytes are counted rather than reported singly, which would give up to
                // 40000 messages for one error.
                unsigned int wrong = 0;
                for (unsigned int i = 0; i < size; ++i)
                    wrong += wire.GetBuffer()[i] != (data[i] ^ key[(phase + i) % keyLength]);
                EXPECT_EQ(wrong, 0u);

                ASSERT_EQ(wire.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
                KivBasXorStream in;
                in.target = &wire;
                in.enabled = true;
                ASSERT_EQ(in.SetKey(key.data(), keyLength), KIV_OK);
                in.phase = phase;
                std::vector<unsigned char> back(size);
                ASSERT_EQ(in.Read(back.data(), size), KIV_OK);
                EXPECT_TRUE(back == data);
            }
        }
    }
}

TEST(KivBasSeekableXorStream, MasksByPosition)
{
    KivBasMemoryStream backing;
    KivBasSeekableXorStream s;
    s.target = &backing;
    s.enabled = true;
    ASSERT_EQ(s.SetKey(kKey, 3), KIV_OK);
    // In the seekable stream the phase is a fixed offset added to the position. With 1, position 0
    // uses key index 1 and position 2 uses index 0.
    s.phase = 1;
    const unsigned char zeros[6] = {};
    ASSERT_EQ(s.Write(zeros, 6), KIV_OK);  // sequential, at position 0
    for (unsigned int i = 0; i < 6; ++i)
        EXPECT_EQ(backing.GetBuffer()[i], kKey[(i + 1) % 3]) << i;

    unsigned char got[2] = {9, 9};
    // Position 4 uses key index (4 + 1) % 3 = 2, whatever was transferred before.
    ASSERT_EQ(s.Read(4LL, got, 2), KIV_OK);  // positional read unmasks from phase + 4
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);

    // A mapped window holds unmasked bytes and writes back masked ones.
    KivBasStreamMapContext::InternalContext* ctx = nullptr;
    // The window covers bytes 2 to 4 of the stream. The caller owns the returned context and has
    // to flush it before deleting it for the change to be checked in the backing stream.
    ASSERT_EQ(s.MapImpl(2, 3, ctx, false), KIV_OK);
    EXPECT_EQ(ctx->WindowBegin()[0], 0);
    ctx->WindowBegin()[0] = 0xFF;
    ASSERT_EQ(ctx->Flush(), KIV_OK);
    delete ctx;
    // Key index (2 + 1) % 3 is 0, so the stored byte is 0xFF ^ 0x01 = 0xFE.
    EXPECT_EQ(backing.GetBuffer()[2], 0xFF ^ kKey[(2 + 1) % 3]);

    long long p = 0;
    ASSERT_EQ(s.Seek(-1, KivBasSeekableStream::SEEK_FROM_END), KIV_OK);
    ASSERT_EQ(s.GetCurrentPosition(p), KIV_OK);
    // The reported position is that of the data, 6 - 1 = 5; the phase is not added to it.
    EXPECT_EQ(p, 5);
    ASSERT_EQ(s.GetPhaseAtPosition(p, 2, KivBasSeekableStream::SEEK_FROM_CURRENT), KIV_OK);
    EXPECT_EQ(p, 5 + 2 + 1);
    p = -42;
    // An unknown seek base counts as success and leaves the output argument untouched, so the
    // caller cannot tell it by the result.
    EXPECT_EQ(s.GetPhaseAtPosition(p, 0, static_cast<KivBasSeekableStream::SeekBase>(7)), KIV_OK);
    EXPECT_EQ(p, -42);
}

TEST(KivBasSeekableXorStream, WithoutTargetEveryTransferFails)
{
    KivBasSeekableXorStream none;
    unsigned char byte = 0;
    EXPECT_FALSE(none.Initialized());
    EXPECT_LT(none.Read(&byte, 1), 0);
    EXPECT_LT(none.Read(0LL, &byte, 1), 0);
    EXPECT_LT(none.Write(&byte, 1), 0);
    EXPECT_LT(none.Write(0LL, &byte, 1), 0);
}

TEST(KivBasSeekableXorStream, NegativePhaseUsesEuclideanRemainder)
{
    KivBasMemoryStream backing;
    KivBasSeekableXorStream s;
    s.target = &backing;
    s.enabled = true;
    ASSERT_EQ(s.SetKey(kKey, 3), KIV_OK);
    // The C++ remainder -1 % 3 is -1, which would index before the key. The Euclidean remainder is
    // 2.
    s.phase = -1;  // position 0 uses key index 2
    const unsigned char zero = 0;
    ASSERT_EQ(s.Write(0LL, &zero, 1), KIV_OK);
    EXPECT_EQ(backing.GetBuffer()[0], kKey[2]);
}

}  // namespace
