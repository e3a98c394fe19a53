// The 24-bit group encoder of password-hash texts, in the crypt alphabet
// "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz".
//
// SHA-crypt writes its result with it, and the client start builds its command-line token with it.
// The bit order is the crypt one (least significant six bits first), not that of RFC 4648.
#pragma once

#include "common/cvcommon_api.h"

// The crypt alphabet, 64 characters and a terminator.
CVCOMMON_API extern const char kCryptAlphabet[65];

// Encodes the 24-bit value b0 + 256*b1 + 65536*b2 as four characters, bits 0..5 first.
// Writes exactly four characters, no terminator.
CVCOMMON_API void encode_base64(unsigned char b0, unsigned char b1, unsigned char b2, char out[4]);

// The inverse of encode_base64. False (and the three bytes left unchanged) when one of the four
// characters is outside the crypt alphabet.
CVCOMMON_API bool decode_base64(const char in[4], unsigned char& b0, unsigned char& b1,
                                unsigned char& b2);

// Value of one crypt-alphabet character, -1 for any other byte.
CVCOMMON_API int CryptAlphabetValue(char c);
