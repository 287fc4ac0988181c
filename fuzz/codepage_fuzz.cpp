// Code-page conversion of untrusted text: every pair of Latin-1, UTF-7, UTF-8
// and UTF-16, into exactly sized and into too-small buffers. A conversion whose
// sizing succeeded must succeed into a buffer of that size.
#include "base/KivBasCodePageConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
constexpr KivCodePage kPages[] = {KivCodePageLatin1, KivCodePageUtf7, KivCodePageUtf8, KivCodePageUtf16};
constexpr unsigned kSmallBuffer = 7;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const KivCodePage target = kPages[data[0] & 3];
    const KivCodePage source = kPages[(data[0] >> 2) & 3];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned length = static_cast<unsigned>(size - 1);

    unsigned needed = 0;
    if (KivGetMb2MbStringSize(needed, text, target, source, length) >= 0) {
        std::vector<char> out(needed + 2);  // room for a UTF-16 terminator too
        unsigned written = 0;
        if (KivConvertMb2MbString(out.data(), needed + 2, text, target, source, &written, length) < 0)
            std::abort();
    }
    char small[kSmallBuffer];
    KivConvertMb2MbString(small, kSmallBuffer, text, target, source, nullptr, length);

    unsigned units = 0;
    if (source != KivCodePageUtf16 && KivGetMb2WStringSize(units, text, source, length) >= 0) {
        // A UTF-16 target needs two units at least, even for an empty result.
        std::vector<unsigned short> wide(units + 2);
        if (KivConvertMb2WString(wide.data(), units + 2, text, source, nullptr, length) < 0)
            std::abort();
        unsigned back = 0;
        if (KivGetW2MbStringSize(back, wide.data(), target, units) >= 0) {
            std::vector<char> out(back + 2);
            if (KivConvertW2MbString(out.data(), back + 2, wide.data(), target, nullptr, units) < 0)
                std::abort();
        }
    }
    return 0;
}
