// Text-to-number conversion of untrusted text in every base, and the way back.
#include "base/KivBasNumberText.h"

#include <cstddef>
#include <cstdint>

namespace {
// Base 2 needs the most room: 64 digits for a 64-bit value, plus a sign and a terminator.
constexpr unsigned kNumberBufferSize = 80;

// Text that does not convert ends the check; a value that does is printed in the same base it was
// read in.
template <typename T>
void RoundTrip(const char* text, unsigned length, int base)
{
    T value{};
    const char* stop = nullptr;
    if (KivBasConvertString2Number(KivCodePageDefault, value, text, length, base, &stop) < 0)
        return;
    char buffer[kNumberBufferSize];
    unsigned written = 0;
    KivBasConvertNumber2String(KivCodePageDefault, buffer, kNumberBufferSize, value, base, &written);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int base = data[0] % 40;  // bases out of range included
    const char* text = reinterpret_cast<const char*>(data + 1);
    // The input has no terminating NUL, so this length is what bounds the text; the size check
    // above keeps it from wrapping.
    const unsigned length = static_cast<unsigned>(size - 1);
    RoundTrip<int>(text, length, base);
    RoundTrip<unsigned int>(text, length, base);
    RoundTrip<long long>(text, length, base);
    RoundTrip<unsigned long long>(text, length, base);
    return 0;
}
