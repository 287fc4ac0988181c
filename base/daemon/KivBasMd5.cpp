// MD5 as RFC 1321 gives it, with the stream digest reading in fixed blocks.
#include "base/daemon/KivBasMd5.h"

#include <cstring>

#include "base/KivBasResult.h"

namespace {

// Init copies this array with the byte size of m_state, so both must keep four words.
constexpr unsigned kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// One rotation count for each step, four counts repeating through each round of 16. They lie
// between 4 and 23, within the range that RotateLeft needs.
constexpr unsigned kShifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// floor(abs(sin(i + 1)) * 2^32).
constexpr unsigned kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Where the bit count starts in the last block.
constexpr unsigned kLengthOffset = 56;

// The count must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
unsigned RotateLeft(unsigned value, unsigned count) { return (value << count) | (value >> (32 - count)); }

// Shifting instead of copying memory makes the result independent of the host's byte order: 0x0102
// in two bytes gives 02, 01. At most 8 bytes, the width of value.
void StoreLittleEndian(unsigned char* out, unsigned long long value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// Must run again before another message is hashed: GetDigest leaves the state zeroed and
// m_finalised set, and only this call undoes both.
void KivBasMd5::Init()
{
    std::memcpy(m_state, kInitialState, sizeof m_state);
    m_bitCount = 0;
    std::memset(m_block, 0, sizeof m_block);
    std::memset(m_digest, 0, sizeof m_digest);
    m_finalised = false;
}

void KivBasMd5::Transform(const unsigned char* block)
{
    unsigned words[16];
    // Built byte by byte, so block needs no alignment. The top byte is cast first because, as an
    // int, 0x80 or more shifted by 24 would reach the sign bit.
    for (unsigned i = 0; i < 16; ++i)
        words[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
                   (static_cast<unsigned>(block[4 * i + 3]) << 24);
    unsigned a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Each round of 16 steps uses every word once, in its own order: step 17 takes word (5 * 17 +
    // 1) % 16 = 6, step 33 word 8 and step 49 word 7.
    for (unsigned i = 0; i < 64; ++i) {
        unsigned f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is kept because the shifts below overwrite it before a takes it. The new b
        // still needs the old a, so a is assigned last.
        const unsigned next = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSines[i] + words[g], kShifts[i]);
        a = next;
    }
    // Added to the old state, not stored over it, so that each block's result depends on all
    // blocks before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void KivBasMd5::Update(const unsigned char* data, unsigned length)
{
    // Read before the count grows: after 70 bytes the count is 560 bits, so 6 bytes already wait
    // in m_block.
    unsigned used = static_cast<unsigned>((m_bitCount / 8) % BLOCK_SIZE);
    m_bitCount += static_cast<unsigned long long>(length) * 8;
    while (length > 0) {
        // With 60 bytes waiting and 10 new ones, the first pass takes 4 and transforms the block,
        // and the second puts 6 at its start.
        const unsigned take = length < BLOCK_SIZE - used ? length : BLOCK_SIZE - used;
        std::memcpy(m_block + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used == BLOCK_SIZE) {
            Transform(m_block);
            used = 0;
        }
    }
}

const unsigned char* KivBasMd5::GetDigest()
{
    if (m_finalised)
        return m_digest;
    // Saved first, because the Update calls below add the padding to m_bitCount as well.
    const unsigned long long bitCount = m_bitCount;
    const unsigned used = static_cast<unsigned>((bitCount / 8) % BLOCK_SIZE);
    unsigned char padding[2 * BLOCK_SIZE] = {0x80};
    // Fills up to byte 56 of a block, leaving 8 for the length: 3 bytes used need 53 of padding.
    // With 60 used the length no longer fits, so 60 bytes run on to byte 56 of the next block.
    const unsigned padLength = (used < kLengthOffset ? kLengthOffset : kLengthOffset + BLOCK_SIZE) - used;
    unsigned char length[8];
    StoreLittleEndian(length, bitCount, sizeof length);
    Update(padding, padLength);
    Update(length, sizeof length);
    for (unsigned i = 0; i < 4; ++i)
        StoreLittleEndian(m_digest + 4 * i, m_state[i], 4);
    // Nothing of the message stays behind but its digest.
    std::memset(m_state, 0, sizeof m_state);
    m_bitCount = 0;
    std::memset(m_block, 0, sizeof m_block);
    m_finalised = true;
    return m_digest;
}

void KivBasMd5::GetDigest(unsigned char (&digest)[DIGEST_SIZE]) { std::memcpy(digest, GetDigest(), DIGEST_SIZE); }

bool KivBasMd5::IsEqual(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, DIGEST_SIZE) == 0; }

int KivBasCalculateStreamMd5(KivBasSeekableStream& stream, unsigned char (&digest)[KivBasMd5::DIGEST_SIZE],
                             unsigned flags)
{
    KivBasMd5 md5;
    long long position = 0;
    int r;
    // Taken before the seek to the start, so that with both flags the caller's own position is
    // restored.
    if ((flags & KIV_MD5_KEEP_POSITION) != 0) {
        r = stream.GetCurrentPosition(position);
        if (KIV_FAILED(r))
            return r;
    }
    if ((flags & KIV_MD5_FROM_START) != 0) {
        r = stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
        if (KIV_FAILED(r))
            return r;
    }
    unsigned char buffer[KIV_MD5_STREAM_BLOCK];
    for (;;) {
        unsigned read = 0;
        r = stream.Read(buffer, sizeof buffer, &read);
        // Tested before KIV_FAILED, so that the normal end is not returned as an error.
        if (r == KIV_E_END_OF_STREAM)
            break;
        if (KIV_FAILED(r))
            return r;
        // A stream that answers its end with success and no bytes would
        // otherwise be asked again for ever.
        if (read == 0)
            break;
        md5.Update(buffer, read);
    }
    // Reached only at the end of the data; a failing read returns earlier and leaves digest
    // untouched.
    md5.GetDigest(digest);
    // The digest is already filled here, even when this seek fails and its error is returned.
    if ((flags & KIV_MD5_KEEP_POSITION) != 0)
        return stream.Seek(position, KivBasSeekableStream::SEEK_FROM_START);
    return KIV_OK;
}
