// Table-driven Rijndael. Four 1 KiB tables per direction merge SubBytes, ShiftRows and
// MixColumns into one lookup per byte; all tables are computed at compile time from GF(2^8).
#include "common/crypt/rijndael.h"

#include <array>
#include <climits>
#include <cstring>

namespace {

// Doubles a field element: the shift pushes bit 7 out, and XOR with 0x1B folds it back in by the
// AES polynomial. 0x57 becomes 0xAE, and 0xAE becomes 0x5C ^ 0x1B = 0x47.
constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication where adding is XOR: a doubles once per bit of b and goes into r
// where that bit is set. GfMul(0x57, 3) is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // The multiplicative inverse is x^254 (0 for 0): a few multiplications instead of a search, so
    // that every compiler's limit on compile-time evaluation steps holds.
    uint8_t inv = 1;
    // Square and multiply: 254 is 11111110 in binary, so the first pass just squares and the other
    // seven multiply in x^2, x^4 up to x^128, whose exponents add up to 254.
    for (uint8_t base = static_cast<uint8_t>(x), e = 254; e != 0; e >>= 1) {
      if (e & 1) inv = GfMul(inv, base);
      base = GfMul(base, base);
    }
    if (x == 0) inv = 0;
    uint8_t b = inv, r = inv;
    // The affine step XORs the inverse with itself rotated left by 1 to 4 bits. For x = 1 that is
    // 01 ^ 02 ^ 04 ^ 08 ^ 10 = 0x1F, and 0x63 turns it into 0x7C.
    for (int i = 0; i < 4; ++i) {
      b = static_cast<uint8_t>((b << 1) | (b >> 7));
      r ^= b;
    }
    s[x] = r ^ 0x63;
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();

// The S-box is a permutation, so swapping index and value fills all 256 slots: kSbox[0] is 0x63,
// hence s[0x63] is 0.
constexpr std::array<uint8_t, 256> MakeInvSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) s[kSbox[x]] = static_cast<uint8_t>(x);
  return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox();

// The casts come before the shifts because a uint8_t promotes to signed int, where a b3 of 0x80 or
// more would be shifted into the sign bit.
constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16 |
         static_cast<uint32_t>(b3) << 24;
}

// n must stay within 1..31, since n = 0 would shift right by the full 32 bits, which is undefined.
// The table builder passes 8, 16 and 24.
constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Words are little-endian columns: byte 0 is row 0. Table r holds what a byte in row r adds to its
// column after MixColumns (or InvMixColumns).
struct Tables {
  uint32_t te[4][256];
  uint32_t td[4][256];
  uint32_t inv_mix[4][256];  // InvMixColumns alone, for converting round keys
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = kSbox[x];
    // A row 0 byte enters rows 0..3 of its MixColumns column with the factors 2, 1, 1, 3. For x =
    // 0, s is 0x63 and the word is 0xA56363C6, low byte first.
    const uint32_t e = Word(GfMul(s, 2), s, s, GfMul(s, 3));
    const uint8_t i = kInvSbox[x];
    // The inverse S-box is applied before the InvMixColumns factors. As decrypt adds the round key
    // after this lookup, the key must already carry InvMixColumns, which is what keyEncToDec
    // provides.
    const uint32_t d = Word(GfMul(i, 14), GfMul(i, 9), GfMul(i, 13), GfMul(i, 11));
    const uint8_t b = static_cast<uint8_t>(x);
    const uint32_t m = Word(GfMul(b, 14), GfMul(b, 9), GfMul(b, 13), GfMul(b, 11));
    t.te[0][x] = e;
    t.td[0][x] = d;
    t.inv_mix[0][x] = m;
    // The matrix is circulant: each row's table is the row 0 table moved down by one byte per row.
    // 0xA56363C6 for row 0 becomes 0x6363C6A5 for row 1.
    for (int r = 1; r < 4; ++r) {
      t.te[r][x] = Rotl(e, 8 * r);
      t.td[r][x] = Rotl(d, 8 * r);
      t.inv_mix[r][x] = Rotl(m, 8 * r);
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Copying allows any alignment. Byte p[0] lands in the low byte, and so in row 0, on a
// little-endian machine, which the table layout relies on.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t B0(uint32_t v) { return v & 0xFF; }
inline uint32_t B1(uint32_t v) { return (v >> 8) & 0xFF; }
inline uint32_t B2(uint32_t v) { return (v >> 16) & 0xFF; }
inline uint32_t B3(uint32_t v) { return v >> 24; }

// Both inputs are loaded in full before the first store, so dst may be the same buffer as a or b;
// padDecrypt uses it that way.
inline void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  uint64_t x0, x1, y0, y1;
  std::memcpy(&x0, a, 8);
  std::memcpy(&x1, a + 8, 8);
  std::memcpy(&y0, b, 8);
  std::memcpy(&y1, b + 8, 8);
  x0 ^= y0;
  x1 ^= y1;
  std::memcpy(dst, &x0, 8);
  std::memcpy(dst + 8, &x1, 8);
}

}  // namespace

Rijndael::Rijndael() : state_(Invalid), mode_(ECB), direction_(Encrypt), initVector_{}, rounds_(0), expandedKey_{} {}

int Rijndael::init(Mode mode, Direction dir, const uint8_t* key, KeyLength keyLength, uint8_t* iv) {
  // The object stays Invalid until the last step succeeds. A failed init therefore also disables
  // an object that was usable before, even though mode_, direction_ or the IV may already hold new
  // values.
  state_ = Invalid;
  if (mode != ECB && mode != CBC && mode != CFB1) return RIJNDAEL_UNSUPPORTED_MODE;
  mode_ = mode;
  if (dir != Encrypt && dir != Decrypt) return RIJNDAEL_UNSUPPORTED_DIRECTION;
  direction_ = dir;
  if (iv != nullptr) {
    std::memcpy(initVector_, iv, 16);
  } else {
    std::memset(initVector_, 0, 16);
  }
  // rounds_ has to be set before keySched runs, because keySched derives the key length from it.
  uint32_t key_bytes;
  switch (keyLength) {
    case Key16Bytes: key_bytes = 16; rounds_ = 10; break;
    case Key24Bytes: key_bytes = 24; rounds_ = 12; break;
    case Key32Bytes: key_bytes = 32; rounds_ = 14; break;
    default: return RIJNDAEL_UNSUPPORTED_KEY_LENGTH;
  }
  if (key == nullptr) return RIJNDAEL_BAD_KEY;
  // The copy is 32 bytes long for every key length to match keySched's parameter; the zero tail of
  // a shorter key is not read there.
  uint8_t key_matrix[kMaxKeyColumns * 4] = {};
  std::memcpy(key_matrix, key, key_bytes);
  keySched(key_matrix);
  std::memset(key_matrix, 0, sizeof(key_matrix));
  // CFB1 runs the forward cipher in both directions, so only ECB and CBC decrypt keys convert.
  if (direction_ == Decrypt && mode_ != CFB1) keyEncToDec();
  state_ = Valid;
  return RIJNDAEL_SUCCESS;
}

void Rijndael::keySched(const uint8_t key[kMaxKeyColumns * 4]) {
  // Words in the key: 10, 12 or 14 rounds mean 4, 6 or 8. The schedule then grows to 44, 52 or 60
  // words, four for each round key plus the initial one.
  const uint32_t nk = (rounds_ == 14) ? 8 : (rounds_ == 12) ? 6 : 4;
  const uint32_t total = 4 * (rounds_ + 1);
  uint32_t w[4 * (kMaxRounds + 1)];
  for (uint32_t i = 0; i < nk; ++i) w[i] = Load32(key + 4 * i);
  // The round constant doubles in the field, not as a plain integer: a 16-byte key uses ten of
  // them, and after 0x80 come 0x1B and 0x36.
  uint8_t rcon = 1;
  for (uint32_t i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    // The first word of each key-length group is rotated and substituted. XOR with rcon then
    // changes just the low byte, which is row 0.
    if (i % nk == 0) {
      // RotWord then SubWord, in little-endian byte order.
      t = Word(kSbox[B1(t)], kSbox[B2(t)], kSbox[B3(t)], kSbox[B0(t)]) ^ rcon;
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // With 32-byte keys the middle word of each group of eight is substituted too, without
      // rotation or round constant.
      t = Word(kSbox[B0(t)], kSbox[B1(t)], kSbox[B2(t)], kSbox[B3(t)]);
    }
    w[i] = w[i - nk] ^ t;
  }
  // Word i is column i % 4 of round key i / 4, so w[5] goes to expandedKey_[1][1].
  for (uint32_t i = 0; i < total; ++i) Store32(&expandedKey_[i / 4][i % 4][0], w[i]);
  std::memset(w, 0, sizeof(w));
}

// InvMixColumns is linear, so applying it to state and key separately equals applying it to their
// XOR. Round keys 0 and rounds_ stay as they are because decrypt adds them outside the table
// rounds. A second run would transform the middle keys again, so each run needs a fresh keySched
// before it.
void Rijndael::keyEncToDec() {
  for (uint32_t r = 1; r < rounds_; ++r) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t v = Load32(&expandedKey_[r][c][0]);
      Store32(&expandedKey_[r][c][0], kTables.inv_mix[0][B0(v)] ^ kTables.inv_mix[1][B1(v)] ^
                                           kTables.inv_mix[2][B2(v)] ^ kTables.inv_mix[3][B3(v)]);
    }
  }
}

// Needs the round keys as keySched leaves them, not converted by keyEncToDec, and does not look at
// state_ or direction_. The whole input is in s0..s3 before the first store, so a and b may be the
// same buffer.
void Rijndael::encrypt(const uint8_t a[16], uint8_t b[16]) {
  const uint8_t* rk = &expandedKey_[0][0][0];
  uint32_t s0 = Load32(a) ^ Load32(rk);
  uint32_t s1 = Load32(a + 4) ^ Load32(rk + 4);
  uint32_t s2 = Load32(a + 8) ^ Load32(rk + 8);
  uint32_t s3 = Load32(a + 12) ^ Load32(rk + 12);
  const auto& te = kTables.te;
  for (uint32_t r = 1; r < rounds_; ++r) {
    rk += 16;
    // ShiftRows is done by the choice of source column: row r of new column c comes from old
    // column (c + r) % 4. Column 0 reads s0, s1, s2, s3, and column 3 reads s3, s0, s1, s2.
    const uint32_t t0 = te[0][B0(s0)] ^ te[1][B1(s1)] ^ te[2][B2(s2)] ^ te[3][B3(s3)] ^ Load32(rk);
    const uint32_t t1 = te[0][B0(s1)] ^ te[1][B1(s2)] ^ te[2][B2(s3)] ^ te[3][B3(s0)] ^ Load32(rk + 4);
    const uint32_t t2 = te[0][B0(s2)] ^ te[1][B1(s3)] ^ te[2][B2(s0)] ^ te[3][B3(s1)] ^ Load32(rk + 8);
    const uint32_t t3 = te[0][B0(s3)] ^ te[1][B1(s0)] ^ te[2][B2(s1)] ^ te[3][B3(s2)] ^ Load32(rk + 12);
    // The new columns replace the old ones together, since each of the four is built from all the
    // old ones.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The last round has no MixColumns, so its bytes come straight from the S-box instead of the
  // merged tables.
  rk += 16;
  const auto& s = kSbox;
  Store32(b, Word(s[B0(s0)], s[B1(s1)], s[B2(s2)], s[B3(s3)]) ^ Load32(rk));
  Store32(b + 4, Word(s[B0(s1)], s[B1(s2)], s[B2(s3)], s[B3(s0)]) ^ Load32(rk + 4));
  Store32(b + 8, Word(s[B0(s2)], s[B1(s3)], s[B2(s0)], s[B3(s1)]) ^ Load32(rk + 8));
  Store32(b + 12, Word(s[B0(s3)], s[B1(s0)], s[B2(s1)], s[B3(s2)]) ^ Load32(rk + 12));
}

// Expects keyEncToDec to have run after keySched. It uses the same round structure as encrypt,
// with the keys taken from the last one down to round 0.
void Rijndael::decrypt(const uint8_t a[16], uint8_t b[16]) {
  const uint8_t* rk = &expandedKey_[rounds_][0][0];
  uint32_t s0 = Load32(a) ^ Load32(rk);
  uint32_t s1 = Load32(a + 4) ^ Load32(rk + 4);
  uint32_t s2 = Load32(a + 8) ^ Load32(rk + 8);
  uint32_t s3 = Load32(a + 12) ^ Load32(rk + 12);
  const auto& td = kTables.td;
  for (uint32_t r = 1; r < rounds_; ++r) {
    rk -= 16;
    // Inverse ShiftRows goes the other way: row r of new column c comes from old column (c - r)
    // modulo 4, so column 0 reads s0, s3, s2, s1.
    const uint32_t t0 = td[0][B0(s0)] ^ td[1][B1(s3)] ^ td[2][B2(s2)] ^ td[3][B3(s1)] ^ Load32(rk);
    const uint32_t t1 = td[0][B0(s1)] ^ td[1][B1(s0)] ^ td[2][B2(s3)] ^ td[3][B3(s2)] ^ Load32(rk + 4);
    const uint32_t t2 = td[0][B0(s2)] ^ td[1][B1(s1)] ^ td[2][B2(s0)] ^ td[3][B3(s3)] ^ Load32(rk + 8);
    const uint32_t t3 = td[0][B0(s3)] ^ td[1][B1(s2)] ^ td[2][B2(s1)] ^ td[3][B3(s0)] ^ Load32(rk + 12);
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk -= 16;
  const auto& s = kInvSbox;
  Store32(b, Word(s[B0(s0)], s[B1(s3)], s[B2(s2)], s[B3(s1)]) ^ Load32(rk));
  Store32(b + 4, Word(s[B0(s1)], s[B1(s0)], s[B2(s3)], s[B3(s2)]) ^ Load32(rk + 4));
  Store32(b + 8, Word(s[B0(s2)], s[B1(s1)], s[B2(s0)], s[B3(s3)]) ^ Load32(rk + 8));
  Store32(b + 12, Word(s[B0(s3)], s[B1(s2)], s[B2(s1)], s[B3(s0)]) ^ Load32(rk + 12));
}

namespace {

// One CFB1 run over whole blocks: the register starts at the IV and takes in each cipher-text bit.
void Cfb1(Rijndael& cipher, const uint8_t iv[16], const uint8_t* input, int blocks, uint8_t* output,
          bool decrypting) {
  uint8_t reg[16];
  uint8_t enc[16];
  // The register lives outside the block loop, so the feedback runs on from one block to the next.
  std::memcpy(reg, iv, 16);
  for (int blk = 0; blk < blocks; ++blk) {
    uint8_t in[16];
    uint8_t out[16] = {};
    std::memcpy(in, input + 16 * blk, 16);
    for (int bit = 0; bit < 128; ++bit) {
      // Each bit costs a full block encryption, 128 for every 16 bytes, of which just the top bit
      // of enc is used.
      cipher.encrypt(reg, enc);
      // Bits are taken from the most significant end: bit 10 is in byte 1 at shift 5.
      const int shift = 7 - (bit & 7);
      const uint8_t in_bit = (in[bit >> 3] >> shift) & 1;
      const uint8_t out_bit = in_bit ^ (enc[0] >> 7);
      out[bit >> 3] |= static_cast<uint8_t>(out_bit << shift);
      // The cipher-text bit is fed back in both directions: the output when encrypting, the input
      // when decrypting. This keeps the registers of both sides equal.
      const uint8_t feed = decrypting ? in_bit : out_bit;
      // Shifts the register left by one bit across its bytes. Going upwards, reg[i + 1] still has
      // its old top bit when reg[i] takes it.
      for (int i = 0; i < 15; ++i) reg[i] = static_cast<uint8_t>((reg[i] << 1) | (reg[i + 1] >> 7));
      reg[15] = static_cast<uint8_t>((reg[15] << 1) | feed);
    }
    std::memcpy(output + 16 * blk, out, 16);
  }
}

}  // namespace

int Rijndael::blockEncrypt(const uint8_t* input, int inputBits, uint8_t* output) {
  if (state_ != Valid) return RIJNDAEL_NOT_INITIALIZED;
  if (direction_ != Encrypt) return RIJNDAEL_BAD_DIRECTION;
  if (input == nullptr || inputBits <= 0) return 0;
  // A partial block at the end is neither processed nor reported: 300 bits give two blocks and a
  // result of 256.
  const int blocks = inputBits / 128;
  switch (mode_) {
    case ECB:
      for (int i = 0; i < blocks; ++i) encrypt(input + 16 * i, output + 16 * i);
      break;
    case CBC: {
      // The chain can point into the output because a finished cipher-text block is not
      // overwritten later in the loop. initVector_ itself is left alone, so the next call starts
      // from it again.
      const uint8_t* chain = initVector_;
      uint8_t block[16];
      for (int i = 0; i < blocks; ++i) {
        Xor16(block, input + 16 * i, chain);
        encrypt(block, output + 16 * i);
        chain = output + 16 * i;
      }
      break;
    }
    case CFB1:
      Cfb1(*this, initVector_, input, blocks, output, false);
      break;
  }
  return 128 * blocks;
}

int Rijndael::blockDecrypt(const uint8_t* input, int inputBits, uint8_t* output) {
  if (state_ != Valid) return RIJNDAEL_NOT_INITIALIZED;
  // CFB1 passes with either direction, since init leaves its round keys unconverted in both cases.
  if (direction_ != Decrypt && mode_ != CFB1) return RIJNDAEL_BAD_DIRECTION;
  if (input == nullptr || inputBits <= 0) return 0;
  const int blocks = inputBits / 128;
  switch (mode_) {
    case ECB:
      for (int i = 0; i < blocks; ++i) decrypt(input + 16 * i, output + 16 * i);
      break;
    case CBC: {
      uint8_t chain[16];
      uint8_t next[16];
      uint8_t block[16];
      std::memcpy(chain, initVector_, 16);
      for (int i = 0; i < blocks; ++i) {
        std::memcpy(next, input + 16 * i, 16);  // kept before an in-place write replaces it
        decrypt(next, block);
        Xor16(output + 16 * i, block, chain);
        std::memcpy(chain, next, 16);
      }
      break;
    }
    case CFB1:
      Cfb1(*this, initVector_, input, blocks, output, true);
      break;
  }
  return 128 * blocks;
}

int Rijndael::padEncrypt(const uint8_t* input, int inputBytes, uint8_t* output) {
  if (state_ != Valid || direction_ != Encrypt) return RIJNDAEL_NOT_INITIALIZED;
  if (mode_ != ECB && mode_ != CBC) return RIJNDAEL_UNSUPPORTED_MODE;
  if (input == nullptr || inputBytes <= 0) return 0;
  const int blocks = inputBytes / 16;
  if (blocks >= INT_MAX / 16) return 0;  // the padded length would not fit the result
  // rest is 0..15, so pad is 1..16 and some padding is added in every case. 20 bytes give pad 12
  // and a result of 32; 32 bytes give a whole extra block of 16s and a result of 48.
  const int rest = inputBytes - 16 * blocks;
  const uint8_t pad = static_cast<uint8_t>(16 - rest);
  uint8_t last[16];
  std::memcpy(last, input + 16 * blocks, static_cast<size_t>(rest));
  std::memset(last + rest, pad, pad);
  if (mode_ == ECB) {
    for (int i = 0; i < blocks; ++i) encrypt(input + 16 * i, output + 16 * i);
    encrypt(last, output + 16 * blocks);
  } else {
    const uint8_t* chain = initVector_;
    uint8_t block[16];
    for (int i = 0; i < blocks; ++i) {
      Xor16(block, input + 16 * i, chain);
      encrypt(block, output + 16 * i);
      chain = output + 16 * i;
    }
    Xor16(block, last, chain);
    encrypt(block, output + 16 * blocks);
  }
  return 16 * (blocks + 1);
}

int Rijndael::padDecrypt(const uint8_t* input, int inputBytes, uint8_t* output) {
  if (state_ != Valid) return RIJNDAEL_NOT_INITIALIZED;
  if (direction_ != Decrypt) return RIJNDAEL_BAD_DIRECTION;
  if (mode_ != ECB && mode_ != CBC) return RIJNDAEL_UNSUPPORTED_MODE;
  if (input == nullptr || inputBytes <= 0) return 0;
  if (inputBytes % 16 != 0) return RIJNDAEL_CORRUPTED_DATA;
  const int blocks = inputBytes / 16;

  uint8_t chain[16];
  uint8_t next[16];
  uint8_t block[16];
  std::memcpy(chain, initVector_, 16);
  // Stops before the last block, which holds the padding. These blocks are already in output if
  // the padding check fails afterwards.
  for (int i = 0; i < blocks - 1; ++i) {
    std::memcpy(next, input + 16 * i, 16);
    decrypt(next, block);
    if (mode_ == CBC) {
      Xor16(output + 16 * i, block, chain);
      std::memcpy(chain, next, 16);
    } else {
      std::memcpy(output + 16 * i, block, 16);
    }
  }
  // The last block is checked before any of it is written, and without a branch on its bytes, so
  // the time taken does not tell which padding byte was wrong.
  decrypt(input + 16 * (blocks - 1), block);
  if (mode_ == CBC) Xor16(block, block, chain);
  const uint32_t pad = block[15];
  // Unsigned wrap-around replaces comparisons: pad 0 makes pad - 1 wrap and pad 17 makes 16 - pad
  // wrap, and either sets bit 0 after the shift. For 1..16 both terms are 0.
  uint32_t bad = static_cast<uint32_t>((pad - 1) >> 8) | static_cast<uint32_t>((16 - pad) >> 8);  // pad not in 1..16
  // All 16 bytes are visited whatever pad is. With pad 4, i = 11 wraps below zero and gives in_pad
  // 0, while i = 12 gives 0 before the inversion and so in_pad 1.
  for (uint32_t i = 0; i < 16; ++i) {
    // Byte i belongs to the padding when i >= 16 - pad; then it must equal pad.
    const uint32_t in_pad = ~static_cast<uint32_t>((i + pad - 16) >> 8) & 1u;
    bad |= in_pad & static_cast<uint32_t>((block[i] ^ pad) != 0);
  }
  if (bad & 1u) {
    std::memset(block, 0, sizeof(block));
    return RIJNDAEL_CORRUPTED_DATA;
  }
  // A pad of 16 copies nothing, as the last block was padding alone.
  std::memcpy(output + 16 * (blocks - 1), block, 16 - pad);
  std::memset(block, 0, sizeof(block));
  return inputBytes - static_cast<int>(pad);
}
