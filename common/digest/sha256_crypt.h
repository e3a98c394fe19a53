// SHA-crypt with SHA-256 (the "$5$" password-hash scheme).
//
// Texts have the form "$5$[rounds=N$]salt$hash": the salt holds at most 16 characters, the round
// count is 5000 unless the salt text asks for another (clamped to 1000..999999999), and the hash is
// 43 characters of the crypt alphabet. A text is at most 80 characters; buffers hold 81 bytes.
// Intermediate digests and key-derived bytes are wiped before every function returns.
#pragma once

#include "common/cvcommon_api.h"

constexpr int kSha256CryptTextSize = 81;
constexpr int kSha256CryptMaxSalt = 16;
constexpr int kSha256CryptDefaultRounds = 5000;
constexpr int kSha256CryptMinRounds = 1000;
constexpr int kSha256CryptMaxRounds = 999999999;

// Writes the SHA-crypt text of key with salt (terminated, at most 80 characters). The salt text may
// begin with "$5$" and then with "rounds=<decimal digits>$"; the salt proper ends at the next '$'
// or the end and is cut to 16 characters.
CVCOMMON_API void sha256_crypt(const char* key, const char* salt, char out[81]);

// The same computation; writes the raw 32-byte final digest.
CVCOMMON_API void sha256_password(const char* key, const char* salt, unsigned char out[32]);

// Splits a SHA-crypt text. *rounds = the clamped round count (5000 when absent); salt receives the
// salt proper (at most 16 characters, terminated; room for 17 bytes). When the salt is followed by
// '$' and exactly 43 crypt-alphabet characters to the end of the text, they are decoded into hash
// and the result is true; otherwise hash is left unchanged and the result is false.
CVCOMMON_API bool sha256_parse_crypted(const char* text, int* rounds, char* salt,
                                       unsigned char hash[32]);
