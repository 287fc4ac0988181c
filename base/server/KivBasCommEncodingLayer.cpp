// The XOR encoding layer of pipe-protocol messages: the masked stream is
// pointed at the source or target of each call, so one position serves both.
#include "base/server/KivBasCommEncodingLayer.h"

void KivMemXor(unsigned char* target, const unsigned char* source, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i)
        target[i] ^= source[i];
}

namespace detail {

int KivBasCommXorEncodingLayer::Read(unsigned char* buffer, unsigned int length, KivBasStream& source,
                                     unsigned int* count)
{
    m_xor.target = &source;
    unsigned int got = 0;
    const int result = m_xor.Read(buffer, length, &got);
    m_xor.target = nullptr;
    if (count != nullptr)
        *count = KIV_FAILED(result) ? 0 : got;
    return result;
}

int KivBasCommXorEncodingLayer::Write(const unsigned char* data, unsigned int length, KivBasStream& target)
{
    m_xor.target = &target;
    const int result = m_xor.Write(data, length);
    m_xor.target = nullptr;
    return result;
}

}  // namespace detail
