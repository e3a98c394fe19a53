// CityHash in its first release (1.0): the version whose short-input hash and CityHash128 use the
// constant k3, and whose CityHash128 has its own branch for 8..15-byte inputs.
#include <utility>

#include "common/hash/hash_functions.h"
#include "common/hash/hash_load.h"

namespace {

using cvhash::Load32;
using cvhash::Load64;
using Pair = std::pair<uint64_t, uint64_t>;

// Four odd 64-bit multipliers. Multiplying by an odd number is reversible modulo 2^64, so no state
// is lost; changing a single bit here changes the hash values.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Rotates right by 0..63. Zero is handled apart because v << 64 is undefined for a 64-bit value.
inline uint64_t Rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }
// shift must be 1..63.
inline uint64_t RotateByAtLeast1(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }
// Folds the top 17 bits onto the lowest 17. Multiplication carries only upwards, so this is how
// high bits get to influence low ones again.
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Argument order matters: high enters a second time before the second multiplication, so swapping
// low and high generally changes the result.
inline uint64_t Hash128to64(uint64_t low, uint64_t high) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (low ^ high) * kMul;
  a ^= (a >> 47);
  uint64_t b = (high ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) { return Hash128to64(u, v); }

uint64_t HashLen0to16(const char* s, size_t len) {
  if (len > 8) {
    // For 9..16 bytes the two loads overlap instead of looping: length 9 reads bytes 0..7 and
    // 1..8. The rotation below is therefore by 9..16, never by 0.
    const uint64_t a = Load64(s);
    const uint64_t b = Load64(s + len - 8);
    return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    // The same overlap for 4..8 bytes: length 5 reads bytes 0..3 and 1..4. a is 64 bits wide, so
    // the shift by 3 drops nothing.
    const uint64_t a = Load32(s);
    return HashLen16(len + (a << 3), Load32(s + len - 4));
  }
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    // First, middle and last byte cover each input of 1..3 bytes: length 1 takes s[0] three times,
    // length 2 takes s[0], s[1], s[1], and length 3 takes each byte once.
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  // An empty input gives a constant without touching s, which lets CityHash128 pass a null pointer
  // with length 0.
  return k2;
}

// Needs 17..32 bytes: the first 16 and the last 16 are read, overlapping when len is below 32. At
// 17 the second pair starts at byte 1.
uint64_t HashLen17to32(const char* s, size_t len) {
  const uint64_t a = Load64(s) * k1;
  const uint64_t b = Load64(s + 8);
  const uint64_t c = Load64(s + len - 8) * k2;
  const uint64_t d = Load64(s + len - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// Condenses four words and two seeds into a pair. The first result is simply a + w + x + y + z;
// the rotations go into the second, which makes it depend on the order of the words.
inline Pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return Pair(a + z, b + c);
}

inline Pair WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Load64(s), Load64(s + 8), Load64(s + 16), Load64(s + 24), a, b);
}

// Needs 33..64 bytes. One round takes the first 32 bytes and a like one the last 32, overlapping
// below 64; the closing lines combine both pairs.
uint64_t HashLen33to64(const char* s, size_t len) {
  uint64_t z = Load64(s + 24);
  uint64_t a = Load64(s) + (len + Load64(s + len - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Load64(s + 8);
  c += Rotate(a, 7);
  a += Load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;
  a = Load64(s + 16) + Load64(s + len - 32);
  z = Load64(s + len - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Load64(s + len - 24);
  c += Rotate(a, 7);
  a += Load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

// CityHash128's helper for inputs below 128 bytes.
Pair CityMurmur(const char* s, size_t len, Pair seed) {
  uint64_t a = seed.first;
  uint64_t b = seed.second;
  uint64_t c = 0;
  uint64_t d = 0;
  // Signed, because lengths below 16 make it negative and must take the first branch.
  long long l = static_cast<long long>(len) - 16;
  if (l <= 0) {
    c = b * k1 + HashLen0to16(s, len);
    d = Rotate(a + (len >= 8 ? Load64(s) : c), 32);
  } else {
    c = HashLen16(Load64(s + len - 8) + k1, a);
    d = HashLen16(b + len, c + Load64(s + len - 16));
    a += d;
    // The last 16 bytes were read above, so the loop stops once the rest is covered. Length 33
    // gives l = 17 and two rounds over bytes 0..31; byte 32 came from the end loads.
    do {
      a ^= ShiftMix(Load64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= ShiftMix(Load64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      l -= 16;
    } while (l > 0);
  }
  a = HashLen16(a, c);
  b = HashLen16(d, b);
  return Pair(a ^ b, HashLen16(b, a));
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 32) {
    if (len <= 16) return HashLen0to16(s, len);
    return HashLen17to32(s, len);
  }
  if (len <= 64) return HashLen33to64(s, len);

  // Over 64 bytes: the end first, then 64-byte chunks with 56 bytes of state.
  uint64_t x = Load64(s);
  uint64_t y = Load64(s + len - 16) ^ k1;
  uint64_t z = Load64(s + len - 56) ^ k0;
  Pair v = WeakHashLen32WithSeeds(s + len - 64, len, y);
  Pair w = WeakHashLen32WithSeeds(s + len - 32, len * k1, k0);
  z += ShiftMix(v.second) * k1;
  x = Rotate(z + x, 39) * k1;
  y = Rotate(y, 33) * k1;

  // Rounds down to a multiple of 64 strictly below len: 65 and 128 give 64, 129 gives 128. The
  // last 64 bytes are already in v and w, and len never starts at 0, so the countdown ends exactly
  // there.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Load64(s + 16), 37) * k1;
    y = Rotate(y + v.second + Load64(s + 48), 42) * k1;
    x ^= w.second;
    y ^= v.first;
    z = Rotate(z ^ w.first, 33);
    // v has to be renewed before w, since it uses the old w.first.
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed) {
  return CityHash64WithSeeds(s, len, k2, seed);
}

// The seeds are applied to the finished 64-bit hash, not to the reading of the input; the
// subtraction wraps modulo 2^64.
uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
  return HashLen16(CityHash64(s, len) - seed0, seed1);
}

std::pair<uint64_t, uint64_t> CityHash128WithSeed(const char* s, size_t len, std::pair<uint64_t, uint64_t> seed) {
  if (len < 128) return CityMurmur(s, len, seed);

  Pair v, w;
  uint64_t x = seed.first;
  uint64_t y = seed.second;
  uint64_t z = len * k1;
  v.first = Rotate(y ^ k1, 49) * k1 + Load64(s);
  v.second = Rotate(v.first, 42) * k1 + Load64(s + 8);
  w.first = Rotate(y + z, 35) * k1 + x;
  w.second = Rotate(x + Load64(s + 88), 53) * k1;

  do {
    // Two 64-byte rounds per pass, so len drops by 128 and 0..127 bytes remain for the tail.
    for (int half = 0; half < 2; ++half) {
      x = Rotate(x + y + v.first + Load64(s + 16), 37) * k1;
      y = Rotate(y + v.second + Load64(s + 48), 42) * k1;
      x ^= w.second;
      y ^= v.first;
      z = Rotate(z ^ w.first, 33);
      v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
      w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
      std::swap(z, x);
      s += 64;
    }
    len -= 128;
  } while (len >= 128);

  y += Rotate(w.first, 37) * k0 + z;
  x += Rotate(v.first + z, 49) * k0;
  // Up to four 32-byte chunks from the end of what is left.
  for (size_t tail_done = 0; tail_done < len;) {
    // Advanced first, so chunks are counted back from the end. With 33 bytes left they start at s
    // + 1 and s - 31; the second reaches into bytes already hashed, which exist because at least
    // 128 precede s.
    tail_done += 32;
    y = Rotate(y - x, 42) * k0 + v.second;
    w.first += Load64(s + len - tail_done + 16);
    x = Rotate(x, 49) * k0 + w.first;
    w.first += v.first;
    v = WeakHashLen32WithSeeds(s + len - tail_done, v.first, v.second);
  }
  x = HashLen16(x, v.first);
  y = HashLen16(y, w.first);
  return Pair(HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second));
}

std::pair<uint64_t, uint64_t> CityHash128(const char* s, size_t len) {
  // The first 16 bytes become the seed and only the rest is hashed as data, so inputs up to 143
  // bytes still go through CityMurmur.
  if (len >= 16) return CityHash128WithSeed(s + 16, len - 16, Pair(Load64(s) ^ k3, Load64(s + 8)));
  if (len >= 8)
    return CityHash128WithSeed(nullptr, 0, Pair(Load64(s) ^ (len * k0), Load64(s + len - 8) ^ k1));
  return CityHash128WithSeed(s, len, Pair(k0, k1));
}
