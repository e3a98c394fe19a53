/*
 * Hashes byte buffers with a one-shot 32-bit function and a 128-bit function that keeps four
 * 32-bit lanes in a context. The 128-bit path needs init first, then updates, then final;
 * murmur3_128 runs the three for a single buffer. Blocks are read as little-endian words built
 * byte by byte, so the data needs no alignment and the computed values do not depend on the host's
 * byte order.
 */
#include "common/text/murmur_hash3.h"

#include <cstring>

namespace {

// r must stay within 1..31, since r = 0 would shift by 32, which is undefined. The callers here
// pass constants from 13 to 19.
inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Bytes 01 02 03 04 give 0x04030201. The casts come before the shifts so that a top byte of 0x80
// or more is not shifted into a sign bit.
inline uint32_t Load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Both the xor-shifts and the odd multiplications can be undone, so two different inputs cannot
// give the same output; zero stays zero.
inline uint32_t Fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

inline uint64_t Fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Lane i multiplies by its own constant and then the next one, with lane 4 wrapping round to c1.
// The block loop and the tail must use the same pairs.
constexpr uint32_t c1 = 0x239B961Bu, c2 = 0xAB0E9789u, c3 = 0x38B34AE5u, c4 = 0xA1E38B93u;

void Store64(uint64_t v, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void murmur3_32(const void* data, int len, unsigned seed, void* out) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (len < 0) len = 0;
  const int nblocks = len / 4;
  uint32_t h1 = seed;
  const uint32_t k_c1 = 0xCC9E2D51u, k_c2 = 0x1B873593u;
  for (int i = 0; i < nblocks; ++i) {
    uint32_t k1 = Load32(p + 4 * i);
    k1 *= k_c1;
    k1 = Rotl32(k1, 15);
    k1 *= k_c2;
    h1 ^= k1;
    h1 = Rotl32(h1, 13);
    h1 = h1 * 5 + 0xE6546B64u;
  }
  const unsigned char* tail = p + 4 * nblocks;
  uint32_t k1 = 0;
  switch (len & 3) {
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= k_c1;
      k1 = Rotl32(k1, 15);
      k1 *= k_c2;
      h1 ^= k1;
  }
  // A zero tail byte leaves k1 unchanged, so "a" and "a" followed by a zero byte differ here by
  // their lengths alone, 1 and 2.
  h1 ^= static_cast<uint32_t>(len);
  h1 = Fmix32(h1);
  // memcpy lets out be unaligned; the four bytes land in the host's byte order, unlike the 128-bit
  // result.
  memcpy(out, &h1, sizeof h1);
}

void murmur3_init(Murmur3Context* ctx) {
  ctx->length = 0;
  ctx->h1 = ctx->h2 = ctx->h3 = ctx->h4 = 0;
}

// Splitting the input at multiples of 16 gives the same hash as one call; 10 + 10 bytes instead of
// 20 mixes two partial blocks and gives another value.
void murmur3_128_update(Murmur3Context* ctx, const void* data, unsigned len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  ctx->length += len;
  uint32_t h1 = ctx->h1, h2 = ctx->h2, h3 = ctx->h3, h4 = ctx->h4;
  const unsigned nblocks = len / 16;
  for (unsigned i = 0; i < nblocks; ++i) {
    const unsigned char* b = p + 16 * i;
    uint32_t k1 = Load32(b), k2 = Load32(b + 4), k3 = Load32(b + 8), k4 = Load32(b + 12);
    k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    // The order of the lanes matters: h1 adds the h2 of the previous round, while h4 further down
    // adds the h1 already updated in this round.
    h1 = Rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561CCD1Bu;
    k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = Rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0BCAA747u;
    k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = Rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96CD1C35u;
    k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = Rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32AC3B17u;
  }
  const unsigned char* tail = p + 16 * nblocks;
  uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  // Enters at the last leftover byte and falls through to the first. With 10 bytes left, k3 takes
  // two bytes and k2 and k1 four each, while h4 is left alone.
  switch (len & 15) {
    case 15: k4 ^= static_cast<uint32_t>(tail[14]) << 16; [[fallthrough]];
    case 14: k4 ^= static_cast<uint32_t>(tail[13]) << 8; [[fallthrough]];
    case 13:
      k4 ^= static_cast<uint32_t>(tail[12]);
      k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4;
      [[fallthrough]];
    case 12: k3 ^= static_cast<uint32_t>(tail[11]) << 24; [[fallthrough]];
    case 11: k3 ^= static_cast<uint32_t>(tail[10]) << 16; [[fallthrough]];
    case 10: k3 ^= static_cast<uint32_t>(tail[9]) << 8; [[fallthrough]];
    case 9:
      k3 ^= static_cast<uint32_t>(tail[8]);
      k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3;
      [[fallthrough]];
    case 8: k2 ^= static_cast<uint32_t>(tail[7]) << 24; [[fallthrough]];
    case 7: k2 ^= static_cast<uint32_t>(tail[6]) << 16; [[fallthrough]];
    case 6: k2 ^= static_cast<uint32_t>(tail[5]) << 8; [[fallthrough]];
    case 5:
      k2 ^= static_cast<uint32_t>(tail[4]);
      k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2;
      [[fallthrough]];
    case 4: k1 ^= static_cast<uint32_t>(tail[3]) << 24; [[fallthrough]];
    case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k1 ^= static_cast<uint32_t>(tail[0]);
      k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
  }
  ctx->h1 = h1;
  ctx->h2 = h2;
  ctx->h3 = h3;
  ctx->h4 = h4;
}

void murmur3_128_final(Murmur3Context* ctx, char out[16]) {
  uint64_t a = static_cast<uint64_t>(ctx->h1) | (static_cast<uint64_t>(ctx->h2) << 32);
  uint64_t b = static_cast<uint64_t>(ctx->h3) | (static_cast<uint64_t>(ctx->h4) << 32);
  a ^= ctx->length;
  b ^= ctx->length;
  a += b;
  b += a;
  a = Fmix64(a);
  b = Fmix64(b);
  a += b;
  b += a;
  Store64(a, reinterpret_cast<unsigned char*>(out));
  Store64(b, reinterpret_cast<unsigned char*>(out) + 8);
}

void murmur3_128(const void* data, int len, unsigned, void* out) {
  Murmur3Context ctx;
  murmur3_init(&ctx);
  murmur3_128_update(&ctx, data, len > 0 ? static_cast<unsigned>(len) : 0);
  murmur3_128_final(&ctx, static_cast<char*>(out));
}
