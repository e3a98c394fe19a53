// SHA-crypt ("$5$") after the published scheme: digest B of key, salt, key; digest A of key, salt,
// B stretched over the key length and the bits of the key length; the byte sequences P (from the
// key) and S (from the salt); then the rounds loop. P and S are never materialised: their digests
// are fed repeatedly, which gives the same byte stream without a key-sized buffer to wipe.
#include "common/digest/sha256_crypt.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/digest/crypt_alphabet.h"
#include "common/digest/secure_wipe.h"
#include "common/digest/sha256.h"

namespace {

using cv_digest::SecureWipe;
using cv_digest::Sha256;

// Byte triples (b2, b1, b0) of the final digest in the order the scheme writes them; each group is
// written by encode_base64(b0, b1, b2). The last group carries only two bytes (three characters).
constexpr unsigned char kOutputOrder[10][3] = {{0, 10, 20},  {21, 1, 11}, {12, 22, 2}, {3, 13, 23},
                                               {24, 4, 14},  {15, 25, 5}, {6, 16, 26}, {27, 7, 17},
                                               {18, 28, 8},  {9, 19, 29}};
constexpr int kHashTextLength = 43;

struct ParsedSalt {
  const char* salt;  // salt proper (not terminated)
  size_t salt_len;   // at most 16
  unsigned rounds;
  bool custom_rounds;
};

// Reads the optional "$5$" prefix and "rounds=<digits>$" from a salt or hash text.
ParsedSalt ParseSalt(const char* text) {
  ParsedSalt parsed{text, 0, kSha256CryptDefaultRounds, false};
  const char* p = text;
  if (std::strncmp(p, "$5$", 3) == 0) p += 3;
  if (std::strncmp(p, "rounds=", 7) == 0) {
    const char* digits = p + 7;
    const char* end = digits;
    uint64_t value = 0;
    while (*end >= '0' && *end <= '9') {
      if (value <= kSha256CryptMaxRounds) value = value * 10 + static_cast<unsigned>(*end - '0');
      ++end;
    }
    // Only a decimal number closed by '$' is a round count; anything else is salt text.
    if (end != digits && *end == '$') {
      if (value < kSha256CryptMinRounds) value = kSha256CryptMinRounds;
      if (value > kSha256CryptMaxRounds) value = kSha256CryptMaxRounds;
      parsed.rounds = static_cast<unsigned>(value);
      parsed.custom_rounds = true;
      p = end + 1;
    }
  }
  size_t len = std::strcspn(p, "$");
  parsed.salt = p;
  parsed.salt_len = len < kSha256CryptMaxSalt ? len : kSha256CryptMaxSalt;
  return parsed;
}

// Feeds `total` bytes of the endless repetition of a 32-byte digest.
void UpdateRepeated(Sha256& context, const unsigned char digest[32], size_t total) {
  for (; total >= 32; total -= 32) context.Update(digest, 32);
  if (total != 0) context.Update(digest, total);
}

void Compute(const char* key, const ParsedSalt& salt, unsigned char result[32]) {
  const size_t key_len = std::strlen(key);
  unsigned char b[32], a[32], dp[32], ds[32];
  Sha256 context;

  context.Update(key, key_len);
  context.Update(salt.salt, salt.salt_len);
  context.Update(key, key_len);
  context.Final(b);

  context.Reset();
  context.Update(key, key_len);
  context.Update(salt.salt, salt.salt_len);
  UpdateRepeated(context, b, key_len);
  for (size_t n = key_len; n > 0; n >>= 1) {
    if (n & 1)
      context.Update(b, 32);
    else
      context.Update(key, key_len);
  }
  context.Final(a);

  context.Reset();
  for (size_t i = 0; i < key_len; ++i) context.Update(key, key_len);
  context.Final(dp);

  context.Reset();
  for (unsigned i = 0; i < 16u + a[0]; ++i) context.Update(salt.salt, salt.salt_len);
  context.Final(ds);

  for (unsigned round = 0; round < salt.rounds; ++round) {
    context.Reset();
    if (round & 1)
      UpdateRepeated(context, dp, key_len);
    else
      context.Update(a, 32);
    if (round % 3 != 0) UpdateRepeated(context, ds, salt.salt_len);
    if (round % 7 != 0) UpdateRepeated(context, dp, key_len);
    if (round & 1)
      context.Update(a, 32);
    else
      UpdateRepeated(context, dp, key_len);
    context.Final(a);
  }

  std::memcpy(result, a, 32);
  SecureWipe(a, sizeof(a));
  SecureWipe(b, sizeof(b));
  SecureWipe(dp, sizeof(dp));
  SecureWipe(ds, sizeof(ds));
}

}  // namespace

void sha256_password(const char* key, const char* salt, unsigned char out[32]) {
  if (out == nullptr) return;
  Compute(key != nullptr ? key : "", ParseSalt(salt != nullptr ? salt : ""), out);
}

void sha256_crypt(const char* key, const char* salt, char out[81]) {
  if (out == nullptr) return;
  ParsedSalt parsed = ParseSalt(salt != nullptr ? salt : "");
  unsigned char digest[32];
  Compute(key != nullptr ? key : "", parsed, digest);

  char* p = out;
  std::memcpy(p, "$5$", 3);
  p += 3;
  if (parsed.custom_rounds) {
    // "rounds=" and at most nine digits.
    p += std::snprintf(p, 18, "rounds=%u$", parsed.rounds);
  }
  std::memcpy(p, parsed.salt, parsed.salt_len);
  p += parsed.salt_len;
  *p++ = '$';
  for (const auto& group : kOutputOrder) {
    encode_base64(digest[group[2]], digest[group[1]], digest[group[0]], p);
    p += 4;
  }
  char last[4];
  encode_base64(digest[30], digest[31], 0, last);
  std::memcpy(p, last, 3);
  p += 3;
  *p = '\0';
  SecureWipe(digest, sizeof(digest));
}

bool sha256_parse_crypted(const char* text, int* rounds, char* salt, unsigned char hash[32]) {
  if (text == nullptr) text = "";
  ParsedSalt parsed = ParseSalt(text);
  if (rounds != nullptr) *rounds = static_cast<int>(parsed.rounds);
  if (salt != nullptr) {
    std::memcpy(salt, parsed.salt, parsed.salt_len);
    salt[parsed.salt_len] = '\0';
  }
  const char* tail = parsed.salt + parsed.salt_len;
  if (hash == nullptr || *tail != '$' || std::strlen(tail + 1) != kHashTextLength) return false;
  const char* chars = tail + 1;

  // Decode into a scratch digest first so that a bad character leaves `hash` untouched.
  unsigned char decoded[32];
  for (int g = 0; g < 10; ++g) {
    unsigned char b0, b1, b2;
    if (!decode_base64(chars + 4 * g, b0, b1, b2)) {
      SecureWipe(decoded, sizeof(decoded));
      return false;
    }
    decoded[kOutputOrder[g][2]] = b0;
    decoded[kOutputOrder[g][1]] = b1;
    decoded[kOutputOrder[g][0]] = b2;
  }
  // Three characters carry the last two bytes; the fourth of the group is implied zero.
  const char last[4] = {chars[40], chars[41], chars[42], '.'};
  unsigned char b0, b1, b2;
  if (!decode_base64(last, b0, b1, b2)) {
    SecureWipe(decoded, sizeof(decoded));
    return false;
  }
  decoded[30] = b0;
  decoded[31] = b1;
  std::memcpy(hash, decoded, 32);
  SecureWipe(decoded, sizeof(decoded));
  return true;
}
