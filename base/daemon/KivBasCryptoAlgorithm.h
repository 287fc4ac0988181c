// Block transforms for the crypto stream, and the public-key encoder and
// decoder of this build, which support no operation: no public-key algorithm
// is built in.
#pragma once

#include "base/KivBasVector.h"

class KivBasCryptoAlgorithm {
public:
    // Transforms a whole number of input blocks into output (replacing it).
    virtual int Transform(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length) = 0;
    // Transforms the last, possibly partial, run of input.
    virtual int TransformFinal(KivBasVector<unsigned char>& output, const unsigned char* input,
                               unsigned length) = 0;
    // Input block size in bytes.
    virtual unsigned GetBlockSize() const = 0;
    // True when Transform accepts several blocks in one call.
    virtual bool SupportsMultipleBlocks() const = 0;

protected:
    KivBasCryptoAlgorithm() = default;
    ~KivBasCryptoAlgorithm() = default;
};

// Public-key operations: none is available in this build.
class KivBasCryptoRsa {
public:
    enum KeyKind : int {
        KEY_PUBLIC = 0,
        KEY_PRIVATE = 1,
    };
    // KIV_E_NOT_SUPPORTED.
    int ImportKey(KeyKind kind, const unsigned char* key, unsigned length);
};

// Both refuse Transform with KIV_E_NOT_SUPPORTED; TransformFinal succeeds with
// no output; block size 1, several blocks accepted.
class KivBasCryptoRsaEncoder : public KivBasCryptoAlgorithm, public KivBasCryptoRsa {
public:
    int Transform(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length) override;
    int TransformFinal(KivBasVector<unsigned char>& output, const unsigned char* input, unsigned length) override;
    unsigned GetBlockSize() const override { return 1; }
    bool SupportsMultipleBlocks() const override { return true; }
};

class KivBasCryptoRsaDecoder : public KivBasCryptoRsaEncoder {
};
