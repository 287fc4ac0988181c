// MD5 of memory and of streams against RFC 1321's vectors, python3's hashlib
// and coreutils md5sum; the stream digest's flags, its ends and its failures.
#include "base/daemon/KivBasMd5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/KivBasMemoryStream.h"
#include "base/KivBasResult.h"
#include "KivDaemonTestSupport.h"
#include "support/KivTestPython.h"

namespace {

// Lowercase with two digits per byte, as hashlib and md5sum print it, so the texts compare
// directly. The padding matters: byte 0x0c must give "0c", not "c".
std::string Hex(const unsigned char* digest)
{
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < KivBasMd5::DIGEST_SIZE; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The pointer is valid only as long as the string. With a temporary, as in Bytes("abc"), that is
// until the end of the full expression, so it has to be used within the same call.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Feeds the data in pieces of chunk bytes, the last one shorter: 80 bytes by 7 make eleven pieces
// of 7 and one of 3. Empty data never reaches Update. The chunk must not be 0, or the loop would
// not advance.
std::string Md5(const std::string& data, unsigned chunk)
{
    KivBasMd5 md5;
    for (unsigned at = 0; at < data.size(); at += chunk) {
        const unsigned take = data.size() - at < chunk ? data.size() - at : chunk;
        md5.Update(Bytes(data) + at, take);
    }
    return Hex(md5.GetDigest());
}

TEST(KivBasMd5, Rfc1321Vectors)
{
    const struct {
        std::string in;
        const char* digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.in);
        // One byte at a time, pieces that straddle the 64-byte block, pieces of exactly one block,
        // and everything in a single call. The digest must not depend on the split.
        for (unsigned chunk : {1u, 7u, 64u, 1000u})
            EXPECT_EQ(v.digest, Md5(v.in, chunk));
    }
}

TEST(KivBasMd5, EveryPaddingLengthAgreesWithPython)
{
    // Lengths around the block and length-field boundaries, fed in odd chunks.
    std::vector<std::string> inputs, digests;
    // MD5 pads to 56 bytes modulo 64 before the 8-byte length, so a message of 55 bytes fits one
    // block and 56 needs a second. The range passes this edge and the block edge several times.
    for (unsigned length = 0; length <= 200; ++length) {
        std::string data;
        // The script below builds its bytes by the same formula, so the two must change together.
        // Adding the length gives different content for each length.
        for (unsigned i = 0; i < length; ++i)
            data += static_cast<char>((i * 131 + length) & 0xFF);
        // Only the length is sent; Python makes the bytes itself and answers one digest per
        // length, in the same order.
        inputs.push_back(std::to_string(length));
        digests.push_back(Md5(data, 13));
    }
    const auto lines = kivtest::RunPython(
        "import hashlib, sys\n"
        "for n in sys.stdin.read().split():\n"
        "    n = int(n)\n"
        "    print(hashlib.md5(bytes((i * 131 + n) & 0xFF for i in range(n))).hexdigest())\n",
        inputs);
    EXPECT_EQ(digests, lines);
}

TEST(KivBasMd5, DigestIsFinalOnceAndComparable)
{
    KivBasMd5 md5;
    md5.Update(Bytes("abc"), 3);
    unsigned char first[16], second[16];
    md5.GetDigest(first);
    // Asking twice must give the same bytes: the padding is applied once, not again on the second
    // call.
    md5.GetDigest(second);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(first));
    EXPECT_TRUE(KivBasMd5::IsEqual(first, second));
    // The difference sits in the last byte, so a comparison that stopped early would miss it.
    second[15] ^= 1;
    EXPECT_FALSE(KivBasMd5::IsEqual(first, second));
    // Init makes the object usable again after a digest; the result for no input shows that
    // nothing of "abc" is left.
    md5.Init();
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(md5.GetDigest()));
}

// A stream over a text that records the reads asked of it and ends as told:
// with end of data, with success and no bytes, or with a failure.
class ScriptedStream : public KivBasSeekableStream {
public:
    enum Ending { END_OF_DATA, ZERO_BYTES, FAILURE };
    ScriptedStream(std::string data, Ending ending) : m_data(std::move(data)), m_ending(ending) {}

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    // Serves at most what is left from position, so reads can come back short. The position must
    // not lie beyond the data, since the subtraction is unsigned. The using declarations keep the
    // base's other Read and Write overloads visible, which these overrides would hide.
    int Read(long long position, unsigned char* buffer, unsigned size, unsigned* transferred,
             KivBasAsyncStreamOperationContext*) override
    {
        // Recorded before the end is checked, so the read that finds no more data counts as well.
        sizes.push_back(size);
        const unsigned left = m_data.size() - static_cast<unsigned>(position);
        if (left == 0) {
            if (m_ending == END_OF_DATA)
                return KIV_E_END_OF_STREAM;
            if (m_ending == FAILURE)
                return KIV_E_CONNECTION_CLOSED;
            *transferred = 0;
            return KIV_OK;
        }
        const unsigned take = left < size ? left : size;
        m_data.copy(reinterpret_cast<char*>(buffer), take, position);
        *transferred = take;
        return KIV_OK;
    }
    int Write(long long, const unsigned char*, unsigned, unsigned*, KivBasAsyncStreamOperationContext*) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    int GetSize(long long& size) override
    {
        size = m_data.size();
        return KIV_OK;
    }
    int Resize(long long) override { return KIV_E_NOT_SUPPORTED; }
    int MapImpl(long long, unsigned, KivBasStreamMapContext::InternalContext*&, bool) override
    {
        return KIV_E_NOT_SUPPORTED;
    }

    std::vector<unsigned> sizes;

private:
    std::string m_data;
    Ending m_ending;
};

TEST(KivBasMd5, StreamEndsAndFailures)
{
    const std::string data(10000, 'x');
    const std::string expected = Md5(data, 64);
    for (auto ending : {ScriptedStream::END_OF_DATA, ScriptedStream::ZERO_BYTES}) {
        SCOPED_TRACE(ending);
        ScriptedStream stream(data, ending);
        unsigned char digest[16];
        ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(stream, digest, 0));
        EXPECT_EQ(expected, Hex(digest));
        // 10000 bytes arrive as 4096, 4096 and 1808. The short third read isn't taken for the end;
        // a fourth read has to find it, and each asks for a full 4096.
        EXPECT_EQ((std::vector<unsigned>{4096, 4096, 4096, 4096}), stream.sizes);
    }
    ScriptedStream failing(data, ScriptedStream::FAILURE);
    unsigned char digest[16];
    // The stream's own error comes back unchanged. KIV_MD5_KEEP_POSITION doesn't help after a
    // failure: the position stays where reading stopped, at 10000.
    EXPECT_EQ(KIV_E_CONNECTION_CLOSED, KivBasCalculateStreamMd5(failing, digest, KIV_MD5_KEEP_POSITION));
    long long position = 0;
    ASSERT_EQ(KIV_OK, failing.GetCurrentPosition(position));
    EXPECT_EQ(10000, position);
}

TEST(KivBasMd5, StreamFlags)
{
    KivBasMemoryStream stream;
    // Writing leaves the position at 14, behind the text, which the first digest below relies on.
    ASSERT_EQ(KIV_OK, stream.Write(Bytes("message digest"), 14));
    unsigned char digest[16];
    long long position = -1;

    // At the end without flag 1: the digest of no bytes, position kept anyway.
    ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(stream, digest, 0));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest));

    // Position 8 lies right behind "message ". The digest still covers the whole text because of
    // the start flag, and the other flag brings the stream back to 8.
    ASSERT_EQ(KIV_OK, stream.Seek(8, KivBasSeekableStream::SEEK_FROM_START));
    ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(stream, digest, KIV_MD5_FROM_START | KIV_MD5_KEEP_POSITION));
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Hex(digest));
    ASSERT_EQ(KIV_OK, stream.GetCurrentPosition(position));
    EXPECT_EQ(8, position);

    // From the current position: the digest of "digest", and the stream at its end.
    ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(stream, digest, 0));
    EXPECT_EQ(Md5("digest", 64), Hex(digest));
    ASSERT_EQ(KIV_OK, stream.GetCurrentPosition(position));
    EXPECT_EQ(14, position);

    KivBasMemoryStream empty;
    ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(empty, digest, KIV_MD5_FROM_START | KIV_MD5_KEEP_POSITION));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest));
}

TEST(KivBasMd5, MegabyteStreamAgreesWithMd5sum)
{
    // The extra 333 bytes make the size a multiple of neither 4096 nor 64, so both the last read
    // and the last block are partial.
    const std::string data = kivtest::PseudoRandomBytes(5 * 1024 * 1024 + 333, 7);
    const std::string line = kivtest::CommandOutputOnFile("md5sum", data);
    KivBasMemoryStream stream;
    kivtest::LoadMemoryStream(stream, data);
    unsigned char digest[16];
    // Without flags hashing begins at the current position, so this holds only if loading left the
    // stream at its start.
    ASSERT_EQ(KIV_OK, KivBasCalculateStreamMd5(stream, digest, 0));
    // md5sum prints 32 hex digits followed by the file name, which is cut off here.
    EXPECT_EQ(line.substr(0, 32), Hex(digest));
}

}  // namespace
