// MD5 digests (RFC 1321) of memory and of a whole seekable stream; used for
// file identities and for comparing contents, never as a protection.
#pragma once

#include "base/KivBasSeekableStream.h"

class KivBasMd5 {
public:
    static constexpr unsigned DIGEST_SIZE = 16;
    static constexpr unsigned BLOCK_SIZE = 64;

    KivBasMd5() { Init(); }

    void Init();
    void Update(const unsigned char* data, unsigned length);
    // Finalises on the first call; later calls return the same bytes.
    const unsigned char* GetDigest();
    void GetDigest(unsigned char (&digest)[DIGEST_SIZE]);

    static bool IsEqual(const unsigned char* a, const unsigned char* b);

private:
    void Transform(const unsigned char* block);

    unsigned m_state[4];
    unsigned long long m_bitCount;
    unsigned char m_block[BLOCK_SIZE];
    unsigned char m_digest[DIGEST_SIZE];
    bool m_finalised;
};

// Flags of KivBasCalculateStreamMd5.
constexpr unsigned KIV_MD5_FROM_START = 1;
constexpr unsigned KIV_MD5_KEEP_POSITION = 2;
// Bytes read from the stream at a time.
constexpr unsigned KIV_MD5_STREAM_BLOCK = 4096;

// The digest of the stream's bytes from its position (KIV_MD5_FROM_START: from
// its start) to its end; KIV_MD5_KEEP_POSITION puts the position back after a
// digest that succeeded. The end is an end-of-data answer or a read that
// succeeds with no bytes. A failing read is returned as it is.
int KivBasCalculateStreamMd5(KivBasSeekableStream& stream, unsigned char (&digest)[KivBasMd5::DIGEST_SIZE],
                             unsigned flags);
