/*
 * Computes SHA-256 over input that arrives in pieces of any length. Update counts the bytes and
 * lets FeedBlocks cut them into 64-byte blocks, each of which Compress folds into the eight state
 * words. Final pads through the same Update path, then writes the state out as the digest and
 * wipes it. After that, Reset must run before the object can hash another message.
 */
#include "common/digest/sha256.h"

#include <cstring>

#include "common/digest/block_feed.h"
#include "common/digest/secure_wipe.h"

namespace cv_digest {
namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1..31: a shift by 32 would be undefined for a 32-bit value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each byte is widened before shifting, since a promoted int could overflow at << 24. Assembling
// by bytes also makes the result independent of host byte order and alignment.
inline uint32_t LoadBe32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void Compress(uint32_t state[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
    uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, rather than replacing it, chains this block to all earlier ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The message schedule holds password-derived words when SHA-crypt is the caller.
  SecureWipe(w, sizeof(w));
}

}  // namespace

Sha256::~Sha256() { SecureWipe(this, sizeof(*this)); }

void Sha256::Reset() {
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(m_state, kInitial, sizeof(m_state));
  m_length = 0;
  m_pending = 0;
}

void Sha256::Update(const void* data, size_t len) {
  // Returning early keeps a null pointer with zero length away from memcpy.
  if (len == 0) return;
  m_length += len;
  FeedBlocks(m_buffer, &m_pending, static_cast<const unsigned char*>(data), len,
             [this](const unsigned char* block) { Compress(m_state, block); });
}

void Sha256::Final(unsigned char out[32]) {
  // Taken before the padding goes through Update, which would add the padding bytes to m_length.
  uint64_t bits = m_length * 8;
  unsigned char tail[72] = {0x80};
  // Zeros run until 8 bytes remain in a block for the big-endian bit count. With 3 bytes pending,
  // pad is 53 and 61 bytes complete the block; with 60 pending, pad is 60 and 68 bytes fill this
  // block and one more. The longest case, 56 pending, needs 64 + 8 = 72 bytes, the size of tail.
  size_t pad = m_pending < 56 ? 56 - m_pending : 120 - m_pending;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(tail, pad + 8);
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, m_state[i]);
  SecureWipe(m_buffer, sizeof(m_buffer));
  SecureWipe(m_state, sizeof(m_state));
}

}  // namespace cv_digest
