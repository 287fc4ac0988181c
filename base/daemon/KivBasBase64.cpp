// Base64 encoding straight into the grown string's storage.
#include "base/daemon/KivBasBase64.h"

#include "base/KivBasResult.h"

namespace {
// The position of a character is the six-bit value it stands for, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A string's length leaves one element for its terminator and one for the
// "up to the NUL" marker.
constexpr unsigned long long kMaxStringLength = 0xFFFFFFFDull;
}  // namespace

int KivBasAppendBase64(KivBasStringBase<char>& target, const unsigned char* data, unsigned length)
{
    const unsigned old = target.GetSizeInElements();
    // Each started group of three bytes takes four characters, so 4 bytes make 8. The sum is
    // formed in 64 bits so that it cannot wrap before the check against the limit.
    const unsigned long long grown = old + (static_cast<unsigned long long>(length) + 2) / 3 * 4;
    if (grown > kMaxStringLength)
        return KIV_E_BUFFER_TOO_SMALL;
    if (grown == old)
        return KIV_OK;
    const int r = target.ResizeElements(static_cast<unsigned>(grown));
    if (KIV_FAILED(r))
        return r;
    // The pointer is taken after the resize, so that it points into the grown storage.
    char* out = target.Begin() + old;
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *out++ = kAlphabet[group >> 18];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = kAlphabet[(group >> 6) & 0x3F];
        *out++ = kAlphabet[group & 0x3F];
    }
    if (i < length) {
        // One byte left over gives two characters and "==", two give three and "=". The single
        // byte 0x4D becomes "TQ==".
        const bool two = i + 1 < length;
        const unsigned group = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
        *out++ = kAlphabet[group >> 18];
        *out++ = kAlphabet[(group >> 12) & 0x3F];
        *out++ = two ? kAlphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    return KIV_OK;
}
