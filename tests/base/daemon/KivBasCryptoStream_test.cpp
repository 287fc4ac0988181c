// The crypto stream adaptor over memory streams with a small block transform
// of the test (letters change case, the final run ends with "!"): block
// collection when encoding, hand-out when decoding, and the refusing
// public-key classes.
#include "base/daemon/KivBasCryptoStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KivBasMemoryStream.h"
#include "base/KivBasResult.h"
#include "KivDaemonTestSupport.h"

namespace {

// Drives the stream adaptor in both directions through a recording transform, then checks the
// bytes that come out and the lengths the transform was given. When writing, data goes from Write
// through Transform into a memory stream, and Finish sends the remainder through TransformFinal.
// When reading, Read pulls from the source, and the final call comes once the source runs out. The
// recorded lengths show how the input was grouped into blocks, which the output alone cannot tell.
// The stream gets plain pointers to its target and algorithm, so the tests declare those first and
// they outlive it.
class CaseFlip : public KivBasCryptoAlgorithm {
public:
    CaseFlip(unsigned block, bool multiple) : m_block(block), m_multiple(multiple) {}

    int Transform(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length) override
    {
        calls.push_back(length);
        return Flip(output, input, length);
    }
    int TransformFinal(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length) override
    {
        finalCalls.push_back(length);
        const int r = Flip(output, input, length);
        // The marker is added only after a successful flip and makes the output one byte longer
        // than the input, so a missing or repeated final call shows in the text.
        return KIV_FAILED(r) ? r : output.PushBack('!');
    }
    unsigned GetBlockSize() const override { return m_block; }
    bool SupportsMultipleBlocks() const override { return m_multiple; }

    std::vector<unsigned> calls;
    std::vector<unsigned> finalCalls;

private:
    static int Flip(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length)
    {
        // Clearing first means the vector holds just this call's bytes, even when the caller
        // passes the same one again.
        output.Clear();
        for (unsigned i = 0; i < length; ++i) {
            // Toggling bit 0x20 switches the case of an ASCII letter: 'a' is 0x61 and becomes 'A',
            // 0x41.
            const int r = output.PushBack(static_cast<unsigned char>(input[i] ^ 0x20));
            if (KIV_FAILED(r))
                return r;
        }
        return KIV_OK;
    }
    unsigned m_block;
    bool m_multiple;
};

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(KivBasCryptoStream, EncodingWritesWholeBlocks)
{
    // Both modes must give the same text; only the grouping of the Transform calls differs.
    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple);
        KivBasMemoryStream target;
        CaseFlip algorithm(8, multiple);
        KivBasCryptoStream stream(&target, &algorithm, true);
        EXPECT_TRUE(stream.CanWrite());
        EXPECT_FALSE(stream.CanRead());

        unsigned written = 0;
        ASSERT_EQ(KIV_OK, stream.Write(Bytes("abcde"), 5, &written));
        EXPECT_EQ(5u, written);
        // Five bytes do not fill a block of eight: they count as written but stay in the stream's
        // buffer.
        EXPECT_EQ("", kivtest::MemoryContent(target));
        ASSERT_EQ(KIV_OK, stream.Write(Bytes("fgh"), 3));
        EXPECT_EQ("ABCDEFGH", kivtest::MemoryContent(target));
        // The buffer is empty here, so 18 bytes give two whole blocks, "i" to "x", and leave "yz"
        // for Finish.
        ASSERT_EQ(KIV_OK, stream.Write(Bytes("ijklmnopqrstuvwxyz"), 18));
        EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWX", kivtest::MemoryContent(target));
        // The first 8 is the block completed by the second Write. The 16 bytes after it go out in
        // one call if the algorithm takes several blocks at once, otherwise in two calls of 8.
        const std::vector<unsigned> calls = multiple ? std::vector<unsigned>{8, 16} : std::vector<unsigned>{8, 8, 8};
        EXPECT_EQ(calls, algorithm.calls);

        ASSERT_EQ(KIV_OK, stream.Finish());
        EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ!", kivtest::MemoryContent(target));
        // The braces build a list with the single entry 2, the length of "yz"; parentheses would
        // build two zeros.
        EXPECT_EQ(std::vector<unsigned>{2}, algorithm.finalCalls);
        EXPECT_FALSE(stream.CanWrite());
        EXPECT_EQ(KIV_E_NOT_SUPPORTED, stream.Write(Bytes("late"), 4));
    }
}

TEST(KivBasCryptoStream, FinishWithNothingBufferedDoesNothing)
{
    KivBasMemoryStream target;
    CaseFlip algorithm(4, true);
    KivBasCryptoStream stream(&target, &algorithm, true);
    ASSERT_EQ(KIV_OK, stream.Write(Bytes("abcd"), 4));
    // The write ended on a block boundary, so nothing is left over. Finish then makes no final
    // call, adds no "!" and leaves the stream writable, unlike a Finish that had bytes to send.
    EXPECT_EQ(KIV_OK, stream.Finish());
    EXPECT_TRUE(algorithm.finalCalls.empty());
    EXPECT_TRUE(stream.CanWrite());
    EXPECT_EQ("ABCD", kivtest::MemoryContent(target));
}

TEST(KivBasCryptoStream, DecodingHandsOutTheFinalBytesOnce)
{
    KivBasMemoryStream source;
    // 21 letters are two blocks of eight and a final run of five; with the "!" that makes 22
    // bytes, handed out as 10, 10 and 2.
    kivtest::LoadMemoryStream(source, "abcdefghijklmnopqrstu");
    CaseFlip algorithm(8, true);
    KivBasCryptoStream stream(&source, &algorithm, false);
    EXPECT_TRUE(stream.CanRead());
    EXPECT_FALSE(stream.CanWrite());

    std::string decoded;
    unsigned char buffer[10];
    unsigned count = 0;
    int r;
    while ((r = stream.Read(buffer, sizeof buffer, &count)) >= 0) {
        decoded.append(reinterpret_cast<const char*>(buffer), count);
        // The last bytes arrive with this code and a short count, so they must be appended before
        // the loop goes on to the read that fails.
        if (r == KIV_I_END_OF_STREAM) {
            EXPECT_LT(count, sizeof buffer);
        }
    }
    EXPECT_EQ(KIV_E_END_OF_STREAM, r);
    EXPECT_EQ(0u, count);
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTU!", decoded);
    EXPECT_EQ(std::vector<unsigned>{5}, algorithm.finalCalls);
    // Another read after the end must not run the final transform again; the list still has its
    // one entry.
    EXPECT_EQ(KIV_E_END_OF_STREAM, stream.Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(std::vector<unsigned>{5}, algorithm.finalCalls);
}

TEST(KivBasCryptoStream, ReadWithoutCountIsWholeOrNothing)
{
    KivBasMemoryStream source;
    kivtest::LoadMemoryStream(source, "abcdef");
    CaseFlip algorithm(4, true);
    KivBasCryptoStream stream(&source, &algorithm, false);
    unsigned char buffer[16] = {};
    // Without a count the caller could not learn of a short read, so KIV_OK has to mean that all
    // four bytes were delivered.
    ASSERT_EQ(KIV_OK, stream.Read(buffer, 4));
    EXPECT_EQ("ABCD", std::string(reinterpret_cast<const char*>(buffer), 4));
    // Three bytes are left ("EF!"): a read of eight without a count cannot be
    // filled and hands out nothing; a counted read then gets all three.
    EXPECT_EQ(KIV_E_END_OF_STREAM, stream.Read(buffer, 8));
    unsigned count = 0;
    EXPECT_EQ(KIV_I_END_OF_STREAM, stream.Read(buffer, 8, &count));
    EXPECT_EQ("EF!", std::string(reinterpret_cast<const char*>(buffer), count));
}

TEST(KivBasCryptoStream, TargetFailureKeepsTheBytes)
{
    unsigned char room[4];
    KivBasMemoryStream target;
    // The target is empty and has room for four bytes, so a block of eight cannot fit and the
    // write fails.
    target.ConnectToBuffer(room, 0, sizeof room);
    CaseFlip algorithm(8, true);
    KivBasCryptoStream stream(&target, &algorithm, true);
    EXPECT_LT(stream.Write(Bytes("abcdefgh"), 8), 0);

    // The unwritten block is still there: once the target has room, the next
    // write, even of nothing, delivers it.
    unsigned char larger[16];
    target.ConnectToBuffer(larger, 0, sizeof larger);
    ASSERT_EQ(KIV_OK, stream.Write(Bytes(""), 0));
    EXPECT_EQ("ABCDEFGH", kivtest::MemoryContent(target));

    // Attaching forgets what was buffered.
    ASSERT_EQ(KIV_OK, stream.Write(Bytes("abc"), 3));
    KivBasMemoryStream other;
    // Had "abc" survived the change of target, Finish would have put "ABC!" into the new one.
    stream.Attach(&other, &algorithm, true);
    ASSERT_EQ(KIV_OK, stream.Finish());
    EXPECT_EQ("", kivtest::MemoryContent(other));
}

TEST(KivBasCryptoStream, PublicKeyClassesRefuse)
{
    KivBasMemoryStream target;
    KivBasCryptoRsaEncoder encoder;
    KivBasCryptoStream stream(&target, &encoder, true);
    // The block size is one, so a single byte is already a whole block. It reaches the transform
    // at once, and Write returns the refusal.
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, stream.Write(Bytes("x"), 1));
    EXPECT_EQ(0u, target.GetLength());
    EXPECT_EQ(1u, encoder.GetBlockSize());
    EXPECT_TRUE(encoder.SupportsMultipleBlocks());
    KivBasVector<unsigned char> output;
    // The final call differs from the refused write above: it succeeds but yields no bytes.
    EXPECT_EQ(KIV_OK, encoder.TransformFinal(output, Bytes("x"), 1));
    EXPECT_TRUE(output.IsEmpty());
    KivBasCryptoRsaDecoder decoder;
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, decoder.Transform(output, Bytes("x"), 1));
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, decoder.ImportKey(KivBasCryptoRsa::KEY_PUBLIC, Bytes("k"), 1));

    // With neither target nor algorithm attached, reading and writing both return an error.
    KivBasCryptoStream empty;
    EXPECT_FALSE(empty.Initialized());
    unsigned char byte;
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, empty.Write(Bytes("x"), 1));
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, empty.Read(&byte, 1));
}

}  // namespace
