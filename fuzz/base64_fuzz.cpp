// Base64 and the scrambled log texts built on it, over any bytes: the encoder
// appends exactly 4 characters of the standard alphabet per 3 bytes begun,
// keeps what the target held, and decodes back to the input both with the
// independent decoder here and with the mail library's decoder; a scrambled
// text unmasks back to its marker and the message with its key.
#include "base/daemon/KivBasBase64.h"
#include "base/daemon/KivBasLogTextEncoding.h"
#include "mime/Encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PREFIX[] = "kept:";
constexpr char SCRAMBLE_MARK = 'a';

// Strict decoder of padded base64 without line breaks; aborts on anything else.
std::string Decode(const char* text, size_t length)
{
    if (length % 4 != 0)
        std::abort();
    std::string out;
    for (size_t at = 0; at < length; at += 4) {
        unsigned bits = 0;
        int padding = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            unsigned value = 0;
            if (c == '=') {
                if (at + 4 != length || i < 2)
                    std::abort();
                ++padding;
            } else {
                const char* found = c == '\0' ? nullptr : std::strchr(ALPHABET, c);
                if (found == nullptr || padding != 0)
                    std::abort();
                value = static_cast<unsigned>(found - ALPHABET);
            }
            bits = bits << 6 | value;
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

std::string DecodeWithMailLibrary(const char* text, size_t length)
{
    CBase64Encoding decoder;
    std::string out;
    for (const size_t piece : {length, size_t{0}}) {
        const size_t room = decoder.MaxDecodedSize(piece);
        std::unique_ptr<char[]> block(new char[room + 1]);
        char* target = block.get();
        const int n = decoder.Decode(piece == 0 ? nullptr : text, piece, &target, room);
        if (n < 0 || static_cast<size_t>(n) > room)
            std::abort();
        out.append(target, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KivBasStringBase<char> target;
    if (target.Assign(PREFIX) < 0)
        std::abort();
    const size_t prefix = sizeof PREFIX - 1;
    if (KivBasAppendBase64(target, data, static_cast<unsigned>(size)) < 0)
        return 0;
    const char* text = target.GetValue();
    const size_t length = target.GetSizeInElements();
    if (length != prefix + (size + 2) / 3 * 4 || std::memcmp(text, PREFIX, prefix) != 0)
        std::abort();
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (Decode(text + prefix, length - prefix) != input ||
        DecodeWithMailLibrary(text + prefix, length - prefix) != input)
        std::abort();

    if (size == 0)
        return 0;
    const unsigned index = data[0] % KIV_SCRAMBLE_KEY_COUNT;
    KivBasStringBase<char> message;
    KivBasStringBase<char> scrambled;
    if (message.Assign(reinterpret_cast<const char*>(data) + 1, static_cast<unsigned>(size - 1)) < 0 ||
        detail::KivBasScrambleTextWithKey(scrambled, message, index) < 0)
        return 0;
    if (scrambled.GetSizeInElements() == 0 || scrambled.GetValue()[0] != SCRAMBLE_MARK)
        std::abort();
    const std::string inner = Decode(scrambled.GetValue() + 1, scrambled.GetSizeInElements() - 1);
    const unsigned char* key = nullptr;
    unsigned keyLength = 0;
    if (inner.size() != message.GetSizeInElements() + 2 || static_cast<unsigned char>(inner[0]) != index ||
        KivBasGetScrambleKey(index, key, keyLength) < 0 || keyLength == 0)
        std::abort();
    // The mask starts at the marker after the index byte.
    for (size_t i = 1; i < inner.size(); ++i) {
        const char plain = i == 1 ? SCRAMBLE_MARK : message.GetValue()[i - 2];
        if (static_cast<char>(inner[i] ^ key[(i - 1) % keyLength]) != plain)
            std::abort();
    }
    return 0;
}
