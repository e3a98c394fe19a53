// MD5 after RFC 1321. The block function is written so that the compiler keeps the four chaining
// words in registers: message words are loaded once per block (little-endian, unaligned-safe), and
// G is computed as (x & z) + (y & ~z), whose two halves never overlap and can start earlier than
// the dependent x.
#include "common/digest/md5.h"

#include <cstring>

#include "common/digest/secure_wipe.h"

namespace {

// The step shifts range from 4 to 23, so neither shift here reaches 0 or 32 bits.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLe32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// Picks the bit of y where x is 1 and that of z where x is 0, with no need to invert x.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Updates its first argument in place. The calls rotate the argument order (a, then d, c, b)
// instead of moving values between variables, so after four steps each word has changed once.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    a += f(b, c, d) + (x) + (t);         \
    a = Rotl(a, s) + b;                  \
  } while (0)

inline void Compress(uint32_t state[4], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // The second round reads the message words in steps of five from 1, modulo 16: 1, 6, 11, 0.
  MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // The third round reads them in steps of three from 5: 5, 8, 11, 14.
  MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // The fourth round reads them in steps of seven from 0: 0, 7, 14, 5.
  MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The result is added to the old state, not stored over it, which is what chains one block to
  // the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Many blocks in a row without going back through memory for the chaining words.
void CompressBlocks(uint32_t state[4], const unsigned char* data, size_t blocks) {
  uint32_t s[4] = {state[0], state[1], state[2], state[3]};
  for (size_t i = 0; i < blocks; ++i) Compress(s, data + 64 * i);
  state[0] = s[0];
  state[1] = s[1];
  state[2] = s[2];
  state[3] = s[3];
}

}  // namespace

// Runs one raw block on a bare state, with no bit count and no padding; those belong to the
// context functions.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) { Compress(state, block); }

// The buffer is left unset: with a zero count no byte of it counts as pending, so it is written
// before it is read.
void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void MD5Update(MD5Context* context, const void* data, unsigned len) {
  // Returns before data is touched, so a null pointer is acceptable with a zero length.
  if (len == 0) return;
  const unsigned char* in = static_cast<const unsigned char*>(data);

  // Bytes already pending in the buffer, from the bit count.
  unsigned pending = (context->count[0] >> 3) & 63;
  // The count is a 64-bit number of bits in two halves. The shift loses the top three bits of len,
  // which are added to the high half below: 0x20000000 bytes add 0 here and 1 there.
  uint32_t low_bits = static_cast<uint32_t>(len) << 3;
  context->count[0] += low_bits;
  // An unsigned sum smaller than what was added has wrapped, so a carry goes into the high half.
  if (context->count[0] < low_bits) context->count[1] += 1;
  context->count[1] += static_cast<uint32_t>(len) >> 29;

  if (pending != 0) {
    unsigned room = 64 - pending;
    // With 60 bytes pending, 3 more are just stored, while 4 or more complete the block and
    // compress it.
    if (len < room) {
      std::memcpy(context->buffer + pending, in, len);
      return;
    }
    std::memcpy(context->buffer + pending, in, room);
    Compress(context->state, context->buffer);
    in += room;
    len -= room;
  }
  size_t blocks = len / 64;
  if (blocks != 0) {
    CompressBlocks(context->state, in, blocks);
    in += blocks * 64;
    len -= static_cast<unsigned>(blocks * 64);
  }
  // No bytes are pending at this point, so the remainder of at most 63 goes to the start of the
  // buffer. The next call finds its length again from the bit count.
  if (len != 0) std::memcpy(context->buffer, in, len);
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  unsigned char length_bytes[8];
  // The length is saved before padding because MD5Update counts the padding bytes as well.
  StoreLe32(length_bytes, context->count[0]);
  StoreLe32(length_bytes + 4, context->count[1]);

  // One 0x80 byte, zeros up to 56 mod 64, then the 64-bit bit count.
  unsigned pending = (context->count[0] >> 3) & 63;
  static const unsigned char kPadding[64] = {0x80};
  // 3 pending bytes take 53 and reach 56; 60 pending bytes take 60 and reach 120, which is 56 in
  // the following block. The result lies in 1..64, so kPadding is long enough.
  unsigned pad_len = pending < 56 ? 56 - pending : 120 - pending;
  MD5Update(context, kPadding, pad_len);
  // These 8 bytes fill the block exactly, so the final compression happens inside this call.
  MD5Update(context, length_bytes, 8);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  // The digest is written out first, as the state goes with the wipe. The context needs MD5Init
  // before it is used again.
  cv_digest::SecureWipe(context, sizeof(*context));
}

void md5(const void* data, int len, unsigned char digest[16]) {
  MD5Context context;
  MD5Init(&context);
  // A zero or negative len skips the update, so data is not read and the result is the digest of
  // the empty message.
  if (len > 0) MD5Update(&context, data, static_cast<unsigned>(len));
  MD5Final(digest, &context);
}

void FormatDigest(const unsigned char digest[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The high half of each byte comes first, so 0xD4 is written as "d4".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
}

void FormatDigest(const char digest[16], char out[33]) {
  // The cast matters where char is signed: a negative byte shifted right by 4 would index before
  // kHex.
  FormatDigest(reinterpret_cast<const unsigned char*>(digest), out);
}
