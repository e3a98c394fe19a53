// MT19937 with its published integer and array seeding.
#include <cstring>

#include "common/random/random.h"

// Fills and renews the 624-word state behind the inline Generate. Seeding must come before
// drawing, so these constructors all seed at once.
CMTRand_int32::CMTRand_int32() { seed(5489u); }
CMTRand_int32::CMTRand_int32(unsigned s) { seed(s); }
CMTRand_int32::CMTRand_int32(const unsigned* key, int len) { seed(key, len); }

void CMTRand_int32::seed(unsigned s) {
  std::memset(state_, 0, sizeof(state_));
  state_[0] = s;
  for (int i = 1; i < kStateSize; ++i)
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  // Marks the block as used up, so the first draw runs gen_state before reading a word.
  p_ = kStateSize;
  init_ = true;
}

void CMTRand_int32::seed(const unsigned* key, int len) {
  // The reference reads key[0] even for an empty key; an absent key seeds as the key {0}.
  static const unsigned kZeroKey[1] = {0};
  if (key == nullptr || len <= 0) {
    key = kZeroKey;
    len = 1;
  }
  seed(19650218u);
  int i = 1, j = 0;
  // Runs for the longer of state and key, so every key word is mixed in.
  for (int k = (kStateSize > len ? kStateSize : len); k; --k) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + key[j] +
                static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kStateSize) {
      // The next step works on word 1 and reads word 0 as its predecessor, so the last word is
      // carried round.
      state_[0] = state_[kStateSize - 1];
      i = 1;
    }
    if (j >= len) j = 0;
  }
  for (int k = kStateSize - 1; k; --k) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) -
                static_cast<uint32_t>(i);
    ++i;
    if (i >= kStateSize) {
      state_[0] = state_[kStateSize - 1];
      i = 1;
    }
  }
  // The set top bit guarantees a state that is not all zero, which would yield only zeros.
  state_[0] = 0x80000000u;
  p_ = kStateSize;
  init_ = true;
}

void CMTRand_int32::gen_state() {
  constexpr int kM = 397;
  int i = 0;
  for (; i < kStateSize - kM; ++i) state_[i] = state_[i + kM] ^ twiddle(state_[i], state_[i + 1]);
  // The partner index wraps here: word 227 uses word 0, already renewed by the first loop.
  for (; i < kStateSize - 1; ++i)
    state_[i] = state_[i + kM - kStateSize] ^ twiddle(state_[i], state_[i + 1]);
  state_[kStateSize - 1] = state_[kM - 1] ^ twiddle(state_[kStateSize - 1], state_[0]);
  p_ = 0;
}

unsigned CMTRand_int32::rand_int32() { return Generate(); }
