// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks), appended
// to a string: the form of scrambled log texts.
#pragma once

#include "base/KivBasStringBase.h"

// Appends the base64 form of length bytes, keeping what target holds; target
// is unchanged on failure (KIV_E_BUFFER_TOO_SMALL when the grown length does
// not fit a string).
int KivBasAppendBase64(KivBasStringBase<char>& target, const unsigned char* data, unsigned length);
