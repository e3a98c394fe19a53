// Pseudo-random generators of the common library.
//
// Three generator classes for callers that keep their own: CMTRand_int32 (MT19937 with the standard
// integer and array seeding), CSysPseudoRandGen (MT19937 with the older 69069 seeding and a lazy
// default seed of 4357) and CVRandom (a small two-word additive generator). None of them is
// thread-safe: keep one per thread or lock around it.
//
// The Cry* functions draw from a generator owned by the calling thread (a CMTRand_int32 made and
// seeded from the clock and the thread id at its first draw, released when the thread ends), so
// they need no lock and threads started in the same second still draw different sequences.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

namespace cvrandom_detail {
// A 32-bit draw as a float in [0, 1). Rounding v * 2^-32 to float gives 1.0f for the top 128
// values; those return the largest float below 1 instead, so callers can rely on r < 1.
inline float UnitFloat(uint32_t v) {
  if (v >= 0xFFFFFF80u) return 0x1.fffffep-1f;
  return static_cast<float>(v) * 0x1p-32f;
}
}  // namespace cvrandom_detail

class CVCOMMON_API CMTRand_int32 {
 public:
  static constexpr int kStateSize = 624;

  CMTRand_int32();
  explicit CMTRand_int32(unsigned seed);
  // A null key or len <= 0 seeds as the one-word key {0}.
  CMTRand_int32(const unsigned* key, int len);

  void seed(unsigned s);
  void seed(const unsigned* key, int len);

  // Inline so that a draw costs no call; the state is regenerated out of line every 624 draws.
  unsigned Generate() {
    if (p_ >= kStateSize) gen_state();
    uint32_t y = state_[p_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
  }
  unsigned rand_int32();
  float GenerateFloat() { return cvrandom_detail::UnitFloat(Generate()); }

  bool IsInitialized() const { return init_; }

 private:
  friend struct CvThreadRandom;
  struct Unseeded {};
  // Marked unseeded and left unfilled: the per-thread generator is seeded once, at its first draw.
  constexpr explicit CMTRand_int32(Unseeded) : state_{}, p_(kStateSize), init_(false) {}

  void gen_state();
  static uint32_t twiddle(uint32_t u, uint32_t v) {
    return (((u & 0x80000000u) | (v & 0x7FFFFFFFu)) >> 1) ^ ((v & 1u) ? 0x9908B0DFu : 0u);
  }

  uint32_t state_[kStateSize];
  int p_;
  bool init_;
};

class CVCOMMON_API CSysPseudoRandGen {
 public:
  CSysPseudoRandGen();
  CSysPseudoRandGen(const CSysPseudoRandGen& other);
  CSysPseudoRandGen& operator=(const CSysPseudoRandGen& other);
  virtual ~CSysPseudoRandGen();

  // The seed is made odd first, so x and x | 1 give the same sequence.
  void Seed(unsigned x);
  unsigned Rand();
  // a + (b - a) * r / (2^32 - 1): both ends can occur.
  float Rand(float a, float b);

 private:
  unsigned Reload();

  static constexpr int kN = 624;
  uint32_t state_[kN + 1];
  uint32_t* next_;
  int left_;
};

class CVCOMMON_API CVRandom {
 public:
  explicit CVRandom(unsigned seed) : a_(seed), b_(seed ^ 0x49616E42u) {}

  unsigned Generate() {
    uint32_t r = b_ + ((a_ << 16) | (a_ >> 16));
    a_ = r;
    b_ = r + b_;
    return r;
  }
  // One result per four bytes (little-endian); each of the last len % 4 bytes takes the low byte
  // of one more result.
  void Generate(void* buf, int len);
  uint64_t Generate64();
  float GenerateFloat() { return cvrandom_detail::UnitFloat(Generate()); }

 private:
  uint32_t a_;
  uint32_t b_;
};

// The calling thread's generator.
CVCOMMON_API unsigned CryRandom();
// 0..32767, the range of the C runtime's rand.
CVCOMMON_API unsigned CryCompatibleRandom();
CVCOMMON_API float CryRandomFloat();
CVCOMMON_API void CryRandomSeed(unsigned seed);
// Reseeds with the low 32 bits of the current system time in 100-ns units.
CVCOMMON_API void CvRandomInit();
