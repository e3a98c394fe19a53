// Bit-vector helpers. The 8 and 32 forms fall back to the byte form when the blob is not a whole
// number of words, so that the bits past the last whole word move like the others.
#include "common/hash/bit_vector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using Bytes = unsigned char*;

// Shifts, rotates, reads and prints a blob of bytes as one long row of bits, where bit i is bit i
// % 8 of byte i / 8, so bit 10 is bit 2 of byte 1. Each operation comes in a form working bit by
// bit, one by bytes and one by 32-bit words. The public functions first pass their arguments
// through a shared check, which settles trivial cases and brings counts into range, and the
// helpers rely on that. Rotations downwards are turned into upward ones, so only one direction is
// implemented. The result is 64-bit because len * 8 can exceed an int.
inline int64_t BitCount(int len) { return static_cast<int64_t>(len) * 8; }

inline void SetBytes(Bytes b, int len, int64_t bit, bool on) {
  const unsigned char mask = static_cast<unsigned char>(1u << (bit & 7));
  if (on) {
    b[bit >> 3] |= mask;
  } else {
    b[bit >> 3] &= static_cast<unsigned char>(~mask);
  }
  (void)len;
}

inline bool GetBit(const unsigned char* b, int64_t bit) { return (b[bit >> 3] >> (bit & 7)) & 1; }

// Copies through memcpy because the blob need not be aligned for 32-bit access. Words are in
// machine order, so the word forms agree with the byte forms on little-endian machines.
inline uint32_t LoadWord(const unsigned char* b, int i) {
  uint32_t v;
  std::memcpy(&v, b + 4 * i, 4);
  return v;
}
inline void StoreWord(unsigned char* b, int i, uint32_t v) { std::memcpy(b + 4 * i, &v, 4); }

// Shift of bytes b[0..len) towards higher bit numbers by whole units of `unit` bytes, then by r bits.
void ShiftUpBytes(Bytes b, int len, int64_t c) {
  // Needs 0 < c < 8 * len, which PrepareShift ensures; otherwise len - whole could be negative. A
  // shift by 11 moves whole bytes by 1, then bits by 3.
  const int whole = static_cast<int>(c / 8);
  const int r = static_cast<int>(c % 8);
  if (whole > 0) {
    std::memmove(b + whole, b, static_cast<size_t>(len - whole));
    std::memset(b, 0, static_cast<size_t>(whole));
  }
  if (r == 0) return;
  // Runs from the top down so that b[i - 1] still holds its old value when its high bits are
  // carried into b[i].
  for (int i = len - 1; i > 0; --i) b[i] = static_cast<unsigned char>((b[i] << r) | (b[i - 1] >> (8 - r)));
  b[0] = static_cast<unsigned char>(b[0] << r);
}

void ShiftDownBytes(Bytes b, int len, int64_t c) {
  const int whole = static_cast<int>(c / 8);
  const int r = static_cast<int>(c % 8);
  if (whole > 0) {
    std::memmove(b, b + whole, static_cast<size_t>(len - whole));
    std::memset(b + len - whole, 0, static_cast<size_t>(whole));
  }
  if (r == 0) return;
  // Runs from the bottom up, the reverse of the upward shift, so that b[i + 1] is still unchanged
  // when its low bits are taken.
  for (int i = 0; i < len - 1; ++i) b[i] = static_cast<unsigned char>((b[i] >> r) | (b[i + 1] << (8 - r)));
  b[len - 1] = static_cast<unsigned char>(b[len - 1] >> r);
}

void ShiftUpWords(Bytes b, int words, int64_t c) {
  const int whole = static_cast<int>(c / 32);
  const int r = static_cast<int>(c % 32);
  if (whole > 0) {
    std::memmove(b + 4 * whole, b, static_cast<size_t>(4 * (words - whole)));
    std::memset(b, 0, static_cast<size_t>(4 * whole));
  }
  // Besides saving work, this return keeps the 32 - r below from becoming a shift by 32, which is
  // undefined for a 32-bit value.
  if (r == 0) return;
  for (int i = words - 1; i > 0; --i) StoreWord(b, i, (LoadWord(b, i) << r) | (LoadWord(b, i - 1) >> (32 - r)));
  StoreWord(b, 0, LoadWord(b, 0) << r);
}

void ShiftDownWords(Bytes b, int words, int64_t c) {
  const int whole = static_cast<int>(c / 32);
  const int r = static_cast<int>(c % 32);
  if (whole > 0) {
    std::memmove(b, b + 4 * whole, static_cast<size_t>(4 * (words - whole)));
    std::memset(b + 4 * (words - whole), 0, static_cast<size_t>(4 * whole));
  }
  // A remainder of 0 would make 32 - r a full-width shift, which is undefined.
  if (r == 0) return;
  for (int i = 0; i < words - 1; ++i) StoreWord(b, i, (LoadWord(b, i) >> r) | (LoadWord(b, i + 1) << (32 - r)));
  StoreWord(b, words - 1, LoadWord(b, words - 1) >> r);
}

// Rotation towards higher bit numbers by c in 1..bits-1.
void RotUpBytes(Bytes b, int len, int64_t c) {
  const int whole = static_cast<int>(c / 8);
  const int r = static_cast<int>(c % 8);
  // Brings the last whole bytes round to the front: with len 4 and whole 1, bytes A B C D become D
  // A B C.
  if (whole > 0) std::rotate(b, b + len - whole, b + len);
  if (r == 0) return;
  // The bits leaving the top are taken before the loop, which overwrites the last byte first.
  const unsigned char carry = static_cast<unsigned char>(b[len - 1] >> (8 - r));
  for (int i = len - 1; i > 0; --i) b[i] = static_cast<unsigned char>((b[i] << r) | (b[i - 1] >> (8 - r)));
  b[0] = static_cast<unsigned char>((b[0] << r) | carry);
}

void RotUpWords(Bytes b, int words, int64_t c) {
  const int whole = static_cast<int>(c / 32);
  const int r = static_cast<int>(c % 32);
  if (whole > 0) std::rotate(b, b + 4 * (words - whole), b + 4 * words);
  if (r == 0) return;
  // Taken after the whole-word rotation and before the loop changes the last word; these r bits
  // re-enter at bit 0.
  const uint32_t carry = LoadWord(b, words - 1) >> (32 - r);
  for (int i = words - 1; i > 0; --i) StoreWord(b, i, (LoadWord(b, i) << r) | (LoadWord(b, i - 1) >> (32 - r)));
  StoreWord(b, 0, (LoadWord(b, 0) << r) | carry);
}

// Common argument handling: false when nothing is to be done; clears the blob for an overlong shift.
bool PrepareShift(void* blob, int len, int c) {
  // A negative count is ignored rather than read as a shift the other way.
  if (blob == nullptr || len <= 0 || c <= 0) return false;
  if (c >= BitCount(len)) {
    std::memset(blob, 0, static_cast<size_t>(len));
    return false;
  }
  return true;
}

// The upward rotation that a rotation by c (up or down) amounts to, 0 for none.
int64_t UpRotation(void* blob, int len, int c, bool up) {
  if (blob == nullptr || len <= 0 || c <= 0) return 0;
  const int64_t bits = BitCount(len);
  const int64_t m = c % bits;
  if (m == 0) return 0;
  // Going down by m equals going up by bits - m. For 4 bytes and c = 40, m is 8, so up gives 8 and
  // down gives 24. The result lies in 1..bits-1, as the rotation helpers require.
  return up ? m : bits - m;
}

// The case of 32 is separate because shifting a 32-bit value by its full width is undefined. A
// count of 5 gives 0x1F.
uint32_t Mask(int count) { return count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1u); }

// Normalised window arguments; false when the result is 0.
bool PrepareWindow(const void* blob, int len, int& start, int& count, int64_t& s) {
  if (blob == nullptr || len <= 0 || count <= 0) return false;
  // The result is a uint32_t, so wider windows are cut to 32 bits.
  if (count > 32) count = 32;
  const int64_t bits = BitCount(len);
  s = start % bits;
  // The remainder keeps the sign of start, so negative starts count back from the end: with 32
  // bits, -3 becomes 29.
  if (s < 0) s += bits;
  return true;
}

}  // namespace

void printbits(const void* blob, int len) {
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  std::printf("[");
  for (int i = 0; i < len; ++i) {
    // The high nibble comes first, as in ordinary hex. Zero nibbles print as dots, so byte 0x0A
    // appears as ".a".
    for (int nibble = 1; nibble >= 0; --nibble) {
      const int v = (b[i] >> (4 * nibble)) & 0xF;
      if (v == 0) {
        std::printf(".");
      } else {
        std::printf("%01x", v);
      }
    }
    if (i != len - 1) std::printf(" ");
  }
  std::printf("]");
}

void printhex32(const void* blob, int len) {
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  std::printf("{ ");
  // Bytes after the last whole word are not printed.
  for (int i = 0; i < len / 4; ++i) std::printf("0x%08x, ", LoadWord(b, i));
  std::printf("}");
}

void printbytes(const void* blob, int len) {
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  std::printf("{ ");
  for (int i = 0; i < len; ++i) std::printf("0x%02x, ", b[i]);
  std::printf(" };");
}

void printbytes2(const void* blob, int len) {
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  for (int i = 0; i < len; ++i) std::printf("%02x ", b[i]);
}

void lshift1(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  Bytes b = static_cast<Bytes>(blob);
  const int64_t bits = BitCount(len);
  // Moves the whole blob by one bit c times, so the cost grows with c times the number of bits.
  for (int n = 0; n < c; ++n) {
    // From the top down, so each bit is read before it is overwritten.
    for (int64_t i = bits - 1; i > 0; --i) SetBytes(b, len, i, GetBit(b, i - 1));
    SetBytes(b, len, 0, false);
  }
}

void lshift8(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  ShiftUpBytes(static_cast<Bytes>(blob), len, c);
}

void lshift32(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  // The word helper would leave out the last len % 4 bytes, so such blobs take the byte route.
  if (len % 4 != 0) {
    ShiftUpBytes(static_cast<Bytes>(blob), len, c);
  } else {
    ShiftUpWords(static_cast<Bytes>(blob), len / 4, c);
  }
}

void rshift1(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  Bytes b = static_cast<Bytes>(blob);
  const int64_t bits = BitCount(len);
  for (int n = 0; n < c; ++n) {
    // From the bottom up, since each bit takes the value of its higher neighbour.
    for (int64_t i = 0; i < bits - 1; ++i) SetBytes(b, len, i, GetBit(b, i + 1));
    SetBytes(b, len, bits - 1, false);
  }
}

void rshift8(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  ShiftDownBytes(static_cast<Bytes>(blob), len, c);
}

void rshift32(void* blob, int len, int c) {
  if (!PrepareShift(blob, len, c)) return;
  if (len % 4 != 0) {
    ShiftDownBytes(static_cast<Bytes>(blob), len, c);
  } else {
    ShiftDownWords(static_cast<Bytes>(blob), len / 4, c);
  }
}

namespace {

void Rot1(void* blob, int len, int64_t up) {
  Bytes b = static_cast<Bytes>(blob);
  const int64_t bits = BitCount(len);
  for (int64_t n = 0; n < up; ++n) {
    // The top bit is kept aside because the loop overwrites it first; it then becomes bit 0.
    const bool top = GetBit(b, bits - 1);
    for (int64_t i = bits - 1; i > 0; --i) SetBytes(b, len, i, GetBit(b, i - 1));
    SetBytes(b, len, 0, top);
  }
}

void Rot32(void* blob, int len, int64_t up) {
  if (len % 4 != 0) {
    RotUpBytes(static_cast<Bytes>(blob), len, up);
  } else {
    RotUpWords(static_cast<Bytes>(blob), len / 4, up);
  }
}

}  // namespace

void lrot1(void* blob, int len, int c) {
  // An amount of 0 stands for bad arguments as well as a full turn, and the blob is left
  // untouched.
  if (const int64_t up = UpRotation(blob, len, c, true)) Rot1(blob, len, up);
}
void lrot8(void* blob, int len, int c) {
  if (const int64_t up = UpRotation(blob, len, c, true)) RotUpBytes(static_cast<Bytes>(blob), len, up);
}
void lrot32(void* blob, int len, int c) {
  if (const int64_t up = UpRotation(blob, len, c, true)) Rot32(blob, len, up);
}
void rrot1(void* blob, int len, int c) {
  // Uses the same upward helper as lrot1; only the false argument makes the direction down.
  if (const int64_t up = UpRotation(blob, len, c, false)) Rot1(blob, len, up);
}
void rrot8(void* blob, int len, int c) {
  if (const int64_t up = UpRotation(blob, len, c, false)) RotUpBytes(static_cast<Bytes>(blob), len, up);
}
void rrot32(void* blob, int len, int c) {
  if (const int64_t up = UpRotation(blob, len, c, false)) Rot32(blob, len, up);
}

uint32_t window1(void* blob, int len, int start, int count) {
  int64_t s;
  if (!PrepareWindow(blob, len, start, count, s)) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  const int64_t bits = BitCount(len);
  uint32_t t = 0;
  for (int i = 0; i < count; ++i) {
    // Bit start of the blob becomes bit 0 of the result. Positions past the end wrap to the
    // beginning, so a window wider than the blob repeats its bits.
    if (GetBit(b, (s + i) % bits)) t |= 1u << i;
  }
  return t;
}

uint32_t window8(void* blob, int len, int start, int count) {
  int64_t s;
  if (!PrepareWindow(blob, len, start, count, s)) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  const int64_t first = s / 8;
  uint64_t v = 0;
  // Five bytes are needed because a 32-bit window may begin at bit 7 of a byte and then spans 39
  // bits. The index wraps at len, as in window1.
  for (int k = 0; k < 5; ++k) v |= static_cast<uint64_t>(b[(first + k) % len]) << (8 * k);
  return static_cast<uint32_t>(v >> (s % 8)) & Mask(count);
}

uint32_t window32(void* blob, int len, int start, int count) {
  if (len % 4 != 0) return window8(blob, len, start, count);
  int64_t s;
  if (!PrepareWindow(blob, len, start, count, s)) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(blob);
  const int words = len / 4;
  const int first = static_cast<int>(s / 32);
  // Two neighbouring words cover any window, at most 31 + 32 = 63 bits. After the last word comes
  // the first; with a single word, both halves are that word.
  const uint64_t v = LoadWord(b, first) | (static_cast<uint64_t>(LoadWord(b, (first + 1) % words)) << 32);
  return static_cast<uint32_t>(v >> (s % 32)) & Mask(count);
}

// Finds the first set bit after index, or returns count when there is none. Passing -1 starts at
// bit 0, and passing each result back in walks through all the set bits.
int CvBitFieldNext(uint32_t* bits, int count, int index) {
  if (bits == nullptr || count <= 0) return count > 0 ? count : 0;
  int start = index < -1 ? 0 : index + 1;
  if (start >= count) return count;
  const int last_word = (count - 1) / 32;
  int word = start / 32;
  // Clears the bits below start in the first word only; later words are read whole. For start 35,
  // word 1 loses its lowest 3 bits.
  uint32_t w = bits[word] & (0xFFFFFFFFu << (start % 32));
  for (;;) {
    // Bits at or past count are masked off so they are never reported. With count 40, the last
    // word is 1 and keeps its low 8 bits.
    if (word == last_word) w &= Mask(count - 32 * last_word);
    // __builtin_ctz is undefined for 0, so the test for a nonzero word must come first.
    if (w != 0) return 32 * word + __builtin_ctz(w);
    if (word == last_word) return count;
    w = bits[++word];
  }
}
