// The public-key classes of this build: every operation that would need the
// algorithm reports that it is not supported.
#include "base/daemon/KivBasCryptoAlgorithm.h"

#include "base/KivBasResult.h"

int KivBasCryptoRsa::ImportKey(KeyKind, const unsigned char*, unsigned) { return KIV_E_NOT_SUPPORTED; }

int KivBasCryptoRsaEncoder::Transform(KivBasVector<unsigned char>&, const unsigned char*, unsigned)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasCryptoRsaEncoder::TransformFinal(KivBasVector<unsigned char>& output, const unsigned char*, unsigned)
{
    output.Clear();
    return KIV_OK;
}
