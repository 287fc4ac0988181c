// The two encodings a logger applies to a message text when a log call asks
// for them: scrambling ("a" and base64 of a key index and the XOR-masked text;
// obfuscation, not secrecy) and the public-key form ("b", not available in
// this build).
#pragma once

#include "base/KivBasStringBase.h"

constexpr unsigned KIV_SCRAMBLE_KEY_COUNT = 16;
constexpr unsigned KIV_SCRAMBLE_KEY_LENGTH = 64;

// The key of index 0 to 15; KIV_E_MALFORMED_INPUT above 15.
int KivBasGetScrambleKey(unsigned index, const unsigned char*& key, unsigned& length);
// A key chosen at random (the low four bits of a random byte).
void KivBasChooseScrambleKey(unsigned& index, const unsigned char*& key, unsigned& length);

// target = "a" + base64(index byte, then "a" and the message XORed with the
// key from its first byte on). target changes only on success.
int KivBasScrambleText(KivBasStringBase<char>& target, const KivBasStringBase<char>& message);
// Sets target to "b" and fails with KIV_E_NOT_SUPPORTED: no public-key
// algorithm is built in.
int KivBasEncryptTextRsa(KivBasStringBase<char>& target, const KivBasStringBase<char>& message);

namespace detail {
// KivBasScrambleText with a given key index.
int KivBasScrambleTextWithKey(KivBasStringBase<char>& target, const KivBasStringBase<char>& message,
                              unsigned index);
}  // namespace detail
