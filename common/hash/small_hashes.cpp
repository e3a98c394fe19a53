// lookup3, SuperFastHash, FNV-1a, Crap8 and the byte and word sums.
#include "common/hash/hash_functions.h"
#include "common/hash/hash_load.h"

using cvhash::Load16;
using cvhash::Load32;
using cvhash::LoadPartial32;
using cvhash::Rotl32;

namespace {

// Each subtraction, xor and addition here can be undone, so two different states of a, b and c
// never merge between blocks.
inline void Lookup3Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rotl32(c, 4);  c += b;
  b -= a; b ^= Rotl32(a, 6);  a += c;
  c -= b; c ^= Rotl32(b, 8);  b += a;
  a -= c; a ^= Rotl32(c, 16); c += b;
  b -= a; b ^= Rotl32(a, 19); a += c;
  c -= b; c ^= Rotl32(b, 4);  b += a;
}

// Runs once, after the tail is added. c is written last because it alone becomes the hash.
inline void Lookup3Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rotl32(b, 14);
  a ^= c; a -= Rotl32(c, 11);
  b ^= a; b -= Rotl32(a, 25);
  c ^= b; c -= Rotl32(b, 16);
  a ^= c; a -= Rotl32(c, 4);
  b ^= a; b -= Rotl32(a, 14);
  c ^= b; c -= Rotl32(b, 24);
}

}  // namespace

uint32_t lookup3(const void* key, int len, uint32_t seed) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  size_t length = len > 0 ? static_cast<size_t>(len) : 0;
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + seed;
  // Strictly greater, so a full last block is left for Lookup3Final: 24 bytes make one mix and
  // leave 12.
  while (length > 12) {
    a += Load32(k);
    b += Load32(k + 4);
    c += Load32(k + 8);
    Lookup3Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 1..12 bytes: the reference reads whole words here and masks them, which reads past
  // the key; only the key's own bytes are read.
  if (length == 0) return c;
  const int n = static_cast<int>(length);
  // With n = 7, a takes four bytes, b takes three and c stays as it is.
  a += LoadPartial32(k, n < 4 ? n : 4);
  if (n > 4) b += LoadPartial32(k + 4, n < 8 ? n - 4 : 4);
  if (n > 8) c += LoadPartial32(k + 8, n - 8);
  Lookup3Final(a, b, c);
  return c;
}

void lookup3_test(const void* key, int len, uint32_t seed, void* out) {
  const uint32_t h = lookup3(key, len, seed);
  std::memcpy(out, &h, 4);
}

uint32_t SuperFastHash(const signed char* data, int len) {
  if (len <= 0 || data == nullptr) return 0;
  uint32_t hash = 0;
  const int rem = len & 3;
  for (int blocks = len >> 2; blocks > 0; --blocks) {
    hash += Load16(data);
    // The hash used here already holds the first half-word, so the two loads cannot change places.
    const uint32_t tmp = (static_cast<uint32_t>(Load16(data + 2)) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Load16(data);
      hash ^= hash << 16;
      // data is signed, so the byte is sign-extended before the shift: 0x80 gives 0xFE000000, not
      // 0x02000000. Reading it as unsigned would change the hash of such keys.
      hash ^= static_cast<uint32_t>(static_cast<int32_t>(data[2])) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Load16(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      // Sign-extended as well: a byte of 0xFF takes 1 off the hash.
      hash += static_cast<uint32_t>(static_cast<int32_t>(data[0]));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }
  // The tail bytes have been through few steps, so these shifts spread them over the other bits.
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

// The seed has no effect: a key hashes the same under every seed.
void SuperFastHash(const void* key, int len, uint32_t /*seed*/, void* out) {
  const uint32_t h = SuperFastHash(static_cast<const signed char*>(key), len);
  std::memcpy(out, &h, 4);
}

void FNV(const void* key, int len, uint32_t seed, void* out) {
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // Seed 0 leaves the standard FNV-1a offset basis. An empty key writes this start value out
  // unchanged.
  uint32_t h = seed ^ 0x811c9dc5u;
  for (int i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 16777619u;
  }
  std::memcpy(out, &h, 4);
}

void sumhash(const void* key, int len, uint32_t seed, void* out) {
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint32_t h = seed;
  for (int i = 0; i < len; ++i) h += data[i];
  std::memcpy(out, &h, 4);
}

void sumhash32(const void* key, int len, uint32_t seed, void* out) {
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint32_t h = seed;
  // Only whole words count: with len 10 the words at 0 and 4 are added and the last two bytes are
  // left out.
  for (int i = 0; i < len / 4; ++i) h += Load32(data + 4 * i);
  std::memcpy(out, &h, 4);
}

uint32_t Crap8(const unsigned char* key, uint32_t len, uint32_t seed) {
  constexpr uint32_t m = 0x83d2e73b;
  constexpr uint32_t n = 0x97e1cc59;
  // h and k must take len here, before the loop below counts it down.
  uint32_t h = len + seed;
  uint32_t k = n + len;
  // y and z may be one variable, as in the last call; both halves of the product are then xored
  // into it.
  auto fold = [](uint32_t a, uint32_t b, uint32_t& y, uint32_t& z) {
    const uint64_t p = static_cast<uint64_t>(a) * b;
    y ^= static_cast<uint32_t>(p);
    z ^= static_cast<uint32_t>(p >> 32);
  };
  auto mix = [&](uint32_t in) {
    h *= m;
    fold(in, m, k, h);
  };
  // 15 bytes take one round here, then one word, then a partial load of three bytes.
  while (len >= 8) {
    mix(Load32(key));
    mix(Load32(key + 4));
    key += 8;
    len -= 8;
  }
  if (len >= 4) {
    mix(Load32(key));
    key += 4;
    len -= 4;
  }
  // 1..3 bytes left: the reference reads a whole word and masks it; only these bytes are read.
  if (len) mix(LoadPartial32(key, static_cast<int>(len)));
  // h ^ k is passed by value, so it is worked out before k changes.
  fold(h ^ k, n, k, k);
  return k;
}
