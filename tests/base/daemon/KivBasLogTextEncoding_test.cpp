// Log-text encodings: scrambled texts decode back through an independent
// decoder (python3 with the key table), and the public-key form is refused.
#include "base/daemon/KivBasLogTextEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "support/KivTestPython.h"

namespace {

// Taking unsigned bytes matters: a signed char of 0xff would be widened to a negative int and
// print as "ffffffff". The buffer holds two digits and the terminating null.
std::string Hex(const unsigned char* bytes, unsigned length)
{
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

std::string Hex(const std::string& text) { return Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }

// Reads the 16 key lines, then one scrambled text per line; prints the key
// index and the hex of the message each one hides.
constexpr const char* kDecoder = R"(
import base64, sys
lines = sys.stdin.read().split('\n')
keys = [bytes.fromhex(lines[i]) for i in range(16)]
for text in lines[16:]:
    if not text:
        continue
    assert text[0] == 'a', text
    raw = base64.b64decode(text[1:], validate=True)
    key = keys[raw[0]]
    plain = bytes(b ^ key[n % len(key)] for n, b in enumerate(raw[1:]))
    assert plain[:1] == b'a', plain
    print(raw[0], plain[1:].hex())
)";

TEST(KivBasLogTextEncoding, ScrambledTextsDecodeWithTheKeyTable)
{
    // The decoder takes its input by position, so the key lines must come first and in index
    // order; the scrambled texts follow.
    std::vector<std::string> input;
    for (unsigned index = 0; index < KIV_SCRAMBLE_KEY_COUNT; ++index) {
        const unsigned char* key = nullptr;
        unsigned length = 0;
        ASSERT_EQ(KIV_OK, KivBasGetScrambleKey(index, key, length));
        ASSERT_EQ(KIV_SCRAMBLE_KEY_LENGTH, length);
        input.push_back(Hex(key, length));
    }
    // The texts cover the shortest message, an ordinary one, one that makes the key start over,
    // and bytes outside ASCII that only survive if nothing treats them as characters.
    const std::string messages[] = {
        "x",
        "Opening file failed. Error code: 0xe001003d.",
        std::string(200, 'k') + "longer than one key",
        "\xc3\xa4\xff\x01 bytes of every kind\x7f",
    };
    std::vector<std::string> expected;
    for (const std::string& text : messages) {
        KivBasStringBase<char> message;
        ASSERT_EQ(KIV_OK, message.Assign(text.data(), text.size()));
        // Random keys, and every key once.
        for (unsigned index = 0; index <= KIV_SCRAMBLE_KEY_COUNT; ++index) {
            KivBasStringBase<char> scrambled;
            // The extra pass after the last key calls the function that picks a key itself. Its
            // index can't be foretold, so no expected line is added for it.
            if (index == KIV_SCRAMBLE_KEY_COUNT) {
                ASSERT_EQ(KIV_OK, KivBasScrambleText(scrambled, message));
            } else {
                ASSERT_EQ(KIV_OK, detail::KivBasScrambleTextWithKey(scrambled, message, index));
                expected.push_back(std::to_string(index) + " " + Hex(text));
            }
            input.push_back(scrambled.GetValue());
        }
    }
    std::vector<std::string> decoded = kivtest::RunPython(kDecoder, input);
    // With 16 keys and 4 messages this is 64 lines with a chosen key plus 4 with a random one, 68
    // in all.
    ASSERT_EQ(expected.size() + std::size(messages), decoded.size());
    // The random-key line of each message only needs to carry the message.
    for (unsigned m = 0, e = 0, d = 0; m < std::size(messages); ++m) {
        for (unsigned index = 0; index < KIV_SCRAMBLE_KEY_COUNT; ++index)
            EXPECT_EQ(expected[e++], decoded[d++]);
        const std::string line = decoded[d++];
        // The comparison starts at the first space, which leaves out the key index in front of it.
        EXPECT_EQ(" " + Hex(messages[m]), line.substr(line.find(' ')));
    }
}

TEST(KivBasLogTextEncoding, OneByteAndFixedKey)
{
    KivBasStringBase<char> message, first, second;
    ASSERT_EQ(KIV_OK, message.Assign("z"));
    ASSERT_EQ(KIV_OK, KivBasScrambleText(first, message));
    // One byte of text gives three bytes to encode: key index, "a" and "z". Base64 turns these
    // into exactly four characters without padding, and the marker in front makes five.
    EXPECT_EQ(5u, first.GetSizeInElements());
    EXPECT_EQ(nullptr, std::strchr(first.GetValue(), '='));

    // The choice of key is the only random part, so the same message and index must give the same
    // text twice.
    ASSERT_EQ(KIV_OK, detail::KivBasScrambleTextWithKey(first, message, 9));
    ASSERT_EQ(KIV_OK, detail::KivBasScrambleTextWithKey(second, message, 9));
    EXPECT_STREQ(first.GetValue(), second.GetValue());
}

TEST(KivBasLogTextEncoding, RefusedKeysAndPublicKeyForm)
{
    const unsigned char* key = nullptr;
    unsigned length = 0;
    // Valid indexes run from 0 to 15, so 16 is the first one refused.
    EXPECT_EQ(KIV_E_MALFORMED_INPUT, KivBasGetScrambleKey(16, key, length));

    KivBasStringBase<char> message, output;
    ASSERT_EQ(KIV_OK, message.Assign("secret text"));
    ASSERT_EQ(KIV_OK, output.Assign("kept"));
    EXPECT_EQ(KIV_E_MALFORMED_INPUT, detail::KivBasScrambleTextWithKey(output, message, 16));
    // The two refusals treat the output differently: a bad key index leaves it untouched, while
    // the public-key form below fails but still replaces it with its marker "b".
    EXPECT_STREQ("kept", output.GetValue());

    EXPECT_EQ(KIV_E_NOT_SUPPORTED, KivBasEncryptTextRsa(output, message));
    EXPECT_STREQ("b", output.GetValue());
}

}  // namespace
