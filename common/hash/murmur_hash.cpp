// MurmurHash 1 and 2 in their published forms.
#include "common/hash/hash_functions.h"
#include "common/hash/hash_load.h"

using cvhash::Load32;
using cvhash::Load64;

namespace {

// Adds each word to the state before multiplying. A len of 0 or below reads no data and returns a
// value made from seed and len alone.
uint32_t Murmur1(const unsigned char* data, int len, uint32_t seed) {
  constexpr uint32_t m = 0xc6a4a793;
  constexpr int r = 16;
  uint32_t h = seed ^ (static_cast<uint32_t>(len) * m);
  while (len >= 4) {
    h += Load32(data);
    h *= m;
    h ^= h >> r;
    data += 4;
    len -= 4;
  }
  // The cases fall through, so the left-over bytes are added as one little-endian number, 01 02 03
  // as 0x030201, and mixed once in case 1. With no bytes left that mixing is skipped.
  switch (len) {
    case 3: h += static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h += static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1:
      h += data[0];
      h *= m;
      h ^= h >> r;
  }
  h *= m;
  h ^= h >> 10;
  h *= m;
  h ^= h >> 17;
  return h;
}

// Unlike Murmur1, each word is scrambled by itself before it is xored into the state, and the
// state is multiplied first.
uint32_t Murmur2(const unsigned char* data, int len, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    uint32_t k = Load32(data);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  // Each of these steps is reversible, so two different states cannot become equal here; they
  // spread the last bytes over the whole result.
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// The same block step as in Murmur2's loop, as a function so that MurmurHash2A can also feed it
// the tail and the length.
inline void MMix(uint32_t& h, uint32_t k) {
  constexpr uint32_t m = 0x5bd1e995;
  k *= m;
  k ^= k >> 24;
  k *= m;
  h *= m;
  h ^= k;
}

}  // namespace

uint32_t MurmurHash1(const void* key, int len, uint32_t seed) {
  return Murmur1(static_cast<const unsigned char*>(key), len, seed);
}

uint32_t MurmurHash1Aligned(const void* key, int len, uint32_t seed) {
  return Murmur1(static_cast<const unsigned char*>(key), len, seed);
}

uint32_t MurmurHash2(const void* key, int len, uint32_t seed) {
  return Murmur2(static_cast<const unsigned char*>(key), len, seed);
}

uint32_t MurmurHashNeutral2(const void* key, int len, uint32_t seed) {
  return Murmur2(static_cast<const unsigned char*>(key), len, seed);
}

uint32_t MurmurHashAligned2(const void* key, int len, uint32_t seed) {
  return Murmur2(static_cast<const unsigned char*>(key), len, seed);
}

uint32_t MurmurHash2A(const void* key, int len, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // Saved now because the loop counts len down, while the full length is mixed in at the end.
  const uint32_t l = static_cast<uint32_t>(len);
  uint32_t h = seed;
  while (len >= 4) {
    MMix(h, Load32(data));
    data += 4;
    len -= 4;
  }
  uint32_t t = 0;
  switch (len) {
    case 3: t ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: t ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1: t ^= data[0];
  }
  // Runs even without left-over bytes; t is then 0 and the step only multiplies h by m.
  MMix(h, t);
  MMix(h, l);
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint64_t MurmurHash64A(const void* key, int len, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint64_t h = seed ^ (static_cast<uint64_t>(static_cast<int64_t>(len)) * m);
  // A length of 20 gives two blocks, and the tail starts at byte 16 with 20 & 7 = 4 bytes.
  const int blocks = len / 8;
  for (int i = 0; i < blocks; ++i) {
    uint64_t k = Load64(data + 8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    // Xor first, then multiply: the reverse of Murmur2's order, so the two loops cannot share a
    // step.
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + 8 * (blocks > 0 ? blocks : 0);
  switch (len & 7) {
    case 7: h ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(tail[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

uint64_t MurmurHash64B(const void* key, int len, uint64_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // Two 32-bit states run side by side: the low half of the seed and the length start h1, the high
  // half starts h2.
  uint32_t h1 = static_cast<uint32_t>(seed) ^ static_cast<uint32_t>(len);
  uint32_t h2 = static_cast<uint32_t>(seed >> 32);
  auto mix = [](uint32_t& h, uint32_t k) {
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  };
  while (len >= 8) {
    mix(h1, Load32(data));
    mix(h2, Load32(data + 4));
    data += 8;
    len -= 8;
  }
  // A left-over word goes to h1 and the last 1..3 bytes to h2. For length 15, h1 takes bytes 0..3
  // and 8..11, h2 takes 4..7 and 12..14.
  if (len >= 4) {
    mix(h1, Load32(data));
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3: h2 ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h2 ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1:
      h2 ^= data[0];
      h2 *= m;
  }
  // Until here the halves have not met. Each line uses the value just changed by the one before,
  // so the order is part of the result.
  h1 ^= h2 >> 18;
  h1 *= m;
  h2 ^= h1 >> 22;
  h2 *= m;
  h1 ^= h2 >> 17;
  h1 *= m;
  h2 ^= h1 >> 19;
  h2 *= m;
  return (static_cast<uint64_t>(h1) << 32) | h2;
}

// Neither the length nor a closing step enters the hash, so an empty key returns seed, and passing
// one piece's result as the next piece's seed equals hashing both pieces joined.
uint32_t MurmurOAAT(const void* key, int len, uint32_t seed) {
  const unsigned char* data = static_cast<const unsigned char*>(key);
  uint32_t h = seed;
  for (int i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 0x5bd1e995;
    h ^= h >> 15;
  }
  return h;
}
