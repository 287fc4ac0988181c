// What the channel test and its peer program share: the masking key and the
// typed record that both write and read (a buffer value of the typed
// serialisation: an 8-byte size, then the bytes).
#pragma once

#include <string>

#include "base/KivBasPersistent.h"

namespace kiv_channel_test {

constexpr unsigned char XOR_KEY[] = {0x5A, 0x13, 0xC7, 0x01, 0x9E, 0x44, 0x2B};

inline int WriteRecord(KivBasStream& stream, const std::string& text)
{
    return KivBasPersistent::StoreBufferValue(stream, reinterpret_cast<const unsigned char*>(text.data()),
                                              static_cast<unsigned int>(text.size()));
}

inline int ReadRecord(KivBasStream& stream, std::string& text)
{
    KivBasPersistent::LoadedBufferValue value;
    const int r = KivBasPersistent::LoadBufferValue(stream, value);
    if (r < 0)
        return r;
    if (value.GetSize() == 0)
        text.clear();
    else
        text.assign(reinterpret_cast<const char*>(value.GetData()), value.GetSize());
    return r;
}

}  // namespace kiv_channel_test
