// MT19937 in its 1998 form: 69069 seeding, a lazy default seed and a reload that returns the first
// word of the new state at once.
#include <cstring>

#include "common/random/random.h"

namespace {
// Produces the number sequence from a 624-word state. Rand counts left_ down and tempers the next
// stored word; when the count runs out, Reload renews the block and returns its first word itself.
// The value of left_ also tells Reload whether a seed was ever set.
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;

inline uint32_t HiBit(uint32_t u) { return u & 0x80000000u; }
inline uint32_t LoBit(uint32_t u) { return u & 0x00000001u; }
inline uint32_t LoBits(uint32_t u) { return u & 0x7FFFFFFFu; }
inline uint32_t MixBits(uint32_t u, uint32_t v) { return HiBit(u) | LoBits(v); }
inline uint32_t Step(uint32_t m, uint32_t s0, uint32_t s1) {
  return m ^ (MixBits(s0, s1) >> 1) ^ (LoBit(s1) ? kMatrixA : 0u);
}
inline uint32_t Temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  return y ^ (y >> 18);
}
}  // namespace

// Rand lowers -1 to -2, which Reload reads as never seeded. After Seed, left_ is 0 and drops only
// to -1.
CSysPseudoRandGen::CSysPseudoRandGen() : state_{}, next_(state_), left_(-1) {}

CSysPseudoRandGen::CSysPseudoRandGen(const CSysPseudoRandGen& other) { *this = other; }

CSysPseudoRandGen& CSysPseudoRandGen::operator=(const CSysPseudoRandGen& other) {
  if (this == &other) return *this;
  std::memcpy(state_, other.state_, sizeof(state_));
  // The pointer is kept as a position, so a copy walks its own state.
  next_ = state_ + (other.next_ - other.state_);
  left_ = other.left_;
  return *this;
}

CSysPseudoRandGen::~CSysPseudoRandGen() = default;

void CSysPseudoRandGen::Seed(unsigned seed) {
  uint32_t x = seed | 1u;
  uint32_t* s = state_;
  left_ = 0;
  *s++ = x;
  // The pre-decrement gives 623 rounds, which with the first word fill 624.
  for (int j = kN; --j;) *s++ = (x *= 69069u);
  next_ = state_;
}

unsigned CSysPseudoRandGen::Reload() {
  if (left_ < -1) Seed(4357u);
  uint32_t* p0 = state_;
  uint32_t* p2 = state_ + 2;
  uint32_t* pM = state_ + kM;
  uint32_t s0 = state_[0];
  uint32_t s1 = state_[1];
  // Word 0 is returned below, leaving 623 words from word 1 on.
  left_ = kN - 1;
  next_ = state_ + 1;
  int j;
  for (j = kN - kM + 1; --j; s0 = s1, s1 = *p2++) *p0++ = Step(*pM++, s0, s1);
  // The final read-ahead touches the extra word state_[624]; its value is replaced by state_[0]
  // before use.
  for (pM = state_, j = kM; --j; s0 = s1, s1 = *p2++) *p0++ = Step(*pM++, s0, s1);
  s1 = state_[0];
  *p0 = Step(*pM, s0, s1);
  return Temper(s1);
}

unsigned CSysPseudoRandGen::Rand() {
  if (--left_ < 0) return Reload();
  return Temper(*next_++);
}

float CSysPseudoRandGen::Rand(float a, float b) {
  const unsigned r = Rand();
  // Dividing in double keeps all 32 bits of r.
  return static_cast<float>(a + (b - a) * (r / 4294967295.0));
}
