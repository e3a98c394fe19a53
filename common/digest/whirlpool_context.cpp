// Whirlpool in its final (2003) version. The S-box is built from the three 4-bit mini
// boxes E, E^-1 and R; the round tables from the circulant MDS matrix circ(1, 1, 4, 1, 8, 5, 2, 9)
// over GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1. All of it is computed at
// compile time. One round (gamma, pi, theta, then the key addition) becomes, per output row, eight
// table look-ups: output row i takes byte k of input row (i - k) mod 8.
#include "common/digest/whirlpool_context.h"

#include <cstring>

#include "common/digest/block_feed.h"

namespace cv_digest {
namespace {

constexpr int kRounds = 10;

struct Tables {
  unsigned char sbox[256];
  uint64_t c0[256];  // S-box output times the first matrix row; row k is this rotated right by 8k
  uint64_t rc[kRounds + 1];
};

constexpr unsigned char GfMul(unsigned char a, unsigned char b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<unsigned char>(r);
}

constexpr Tables MakeTables() {
  constexpr unsigned char e[16] = {0x1, 0xb, 0x9, 0xc, 0xd, 0x6, 0xf, 0x3,
                                   0xe, 0x8, 0x7, 0x4, 0xa, 0x2, 0x5, 0x0};
  constexpr unsigned char e_inv[16] = {0xf, 0x0, 0xd, 0x7, 0xb, 0xe, 0x5, 0xa,
                                       0x9, 0x2, 0xc, 0x1, 0x3, 0x4, 0x8, 0x6};
  constexpr unsigned char r[16] = {0x7, 0xc, 0xb, 0xd, 0xe, 0x4, 0x9, 0xf,
                                   0x6, 0x3, 0x8, 0xa, 0x2, 0x5, 0x1, 0x0};
  constexpr unsigned char matrix_row[8] = {1, 1, 4, 1, 8, 5, 2, 9};
  Tables t{};
  for (int u = 0; u < 256; ++u) {
    unsigned char high = e[u >> 4];
    unsigned char low = e_inv[u & 15];
    unsigned char mix = r[high ^ low];
    t.sbox[u] = static_cast<unsigned char>((e[high ^ mix] << 4) | e_inv[low ^ mix]);
  }
  for (int u = 0; u < 256; ++u) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j) row = (row << 8) | GfMul(t.sbox[u], matrix_row[j]);
    t.c0[u] = row;
  }
  t.rc[0] = 0;
  for (int round = 1; round <= kRounds; ++round) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j) row = (row << 8) | t.sbox[8 * (round - 1) + j];
    t.rc[round] = row;
  }
  return t;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables.sbox[0] == 0x18 && kTables.sbox[1] == 0x23 && kTables.sbox[2] == 0xc6 && kTables.sbox[3] == 0xe8,
              "Whirlpool S-box");

inline uint64_t Rotr64(uint64_t x, int n) { return n == 0 ? x : (x >> n) | (x << (64 - n)); }

inline uint64_t LoadBe64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void StoreBe64(unsigned char* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}

// gamma, pi and theta of one round; the caller adds the round key.
inline void Round(const uint64_t in[8], uint64_t out[8]) {
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) {
      unsigned byte = static_cast<unsigned>(in[(i - k) & 7] >> (56 - 8 * k)) & 0xff;
      v ^= Rotr64(kTables.c0[byte], 8 * k);
    }
    out[i] = v;
  }
}

void Compress(uint64_t hash[8], const unsigned char* block) {
  uint64_t m[8], key[8], state[8], tmp[8];
  for (int i = 0; i < 8; ++i) {
    m[i] = LoadBe64(block + 8 * i);
    key[i] = hash[i];
    state[i] = m[i] ^ key[i];
  }
  for (int round = 1; round <= kRounds; ++round) {
    Round(key, tmp);
    tmp[0] ^= kTables.rc[round];
    std::memcpy(key, tmp, sizeof(key));
    Round(state, tmp);
    for (int i = 0; i < 8; ++i) state[i] = tmp[i] ^ key[i];
  }
  // Miyaguchi-Preneel: the new chaining value also takes the block and the old value.
  for (int i = 0; i < 8; ++i) hash[i] ^= state[i] ^ m[i];
}

}  // namespace

void WhirlpoolContext::Reset() {
  std::memset(m_hash, 0, sizeof(m_hash));
  std::memset(m_bit_length, 0, sizeof(m_bit_length));
  m_pending = 0;
}

void WhirlpoolContext::AddLength(size_t len) {
  // Add len * 8 to the 256-bit big-endian counter.
  unsigned __int128 add = static_cast<unsigned __int128>(len) * 8;
  unsigned carry = 0;
  for (int i = 31; i >= 0 && (add != 0 || carry != 0); --i) {
    unsigned sum = m_bit_length[i] + static_cast<unsigned>(add & 0xff) + carry;
    m_bit_length[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
}

void WhirlpoolContext::Update(const void* data, size_t len) {
  if (len == 0) return;
  AddLength(len);
  FeedBlocks(m_buffer, &m_pending, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* block) { Compress(m_hash, block); });
}

void WhirlpoolContext::Final(unsigned char out[64]) {
  // A one bit, zeros up to 32 mod 64 bytes, then the 256-bit length.
  m_buffer[m_pending++] = 0x80;
  if (m_pending > 32) {
    std::memset(m_buffer + m_pending, 0, 64 - m_pending);
    Compress(m_hash, m_buffer);
    m_pending = 0;
  }
  std::memset(m_buffer + m_pending, 0, 32 - m_pending);
  std::memcpy(m_buffer + 32, m_bit_length, 32);
  Compress(m_hash, m_buffer);
  for (int i = 0; i < 8; ++i) StoreBe64(out + 8 * i, m_hash[i]);
  m_pending = 0;
}

}  // namespace cv_digest
