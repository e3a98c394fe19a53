/*
 * Checks the Rijndael class against fixed cipher texts, against OpenSSL on random keys, IVs and
 * messages, and against its own rules for padding, output bounds and error codes. The tests mostly
 * pair an encrypting and a decrypting object set up by init with the same key and IV, then compare
 * results as hex or bytes. Lengths differ by call: blockEncrypt and blockDecrypt count bits and
 * return the bits processed, while padEncrypt and padDecrypt count bytes. Failures come back as
 * negative codes, and input with nothing to process gives 0.
 */
#include "common/crypt/rijndael.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and drops an odd last one, so "abc" gives the single byte 0xab. A
// pair that does not start with a hex digit makes std::stoul throw, which fails the test.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Sizes other than 16 and 24 fall through to the 32-byte key, so callers must pass 16, 24 or 32
// and hold that many key bytes.
Rijndael::KeyLength KeyLengthOf(size_t bytes) {
  return bytes == 16 ? Rijndael::Key16Bytes : bytes == 24 ? Rijndael::Key24Bytes : Rijndael::Key32Bytes;
}

TEST(RijndaelTest, Fips197Examples) {
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  struct Case {
    size_t key_bytes;
    const char* cipher;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const Case& c : cases) {
    Bytes key(c.key_bytes);
    // Key bytes count up 00 01 02 ..., so the shorter keys are prefixes of the longer ones and
    // only the key length separates the three cases.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    Rijndael enc, dec;
    ASSERT_EQ(enc.init(Rijndael::ECB, Rijndael::Encrypt, key.data(), KeyLengthOf(c.key_bytes)), 0);
    ASSERT_EQ(dec.init(Rijndael::ECB, Rijndael::Decrypt, key.data(), KeyLengthOf(c.key_bytes)), 0);
    uint8_t out[16], back[16];
    // The length is in bits: 128 stands for one 16-byte block, and the same number comes back on
    // success.
    EXPECT_EQ(enc.blockEncrypt(plain.data(), 128, out), 128);
    EXPECT_EQ(ToHex(out, 16), c.cipher) << c.key_bytes;
    EXPECT_EQ(dec.blockDecrypt(out, 128, back), 128);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain));
  }
}

const char* kSp800Key = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kSp800Iv = "000102030405060708090a0b0c0d0e0f";
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(RijndaelTest, Sp800_38aVectors) {
  const Bytes key = FromHex(kSp800Key);
  Bytes iv = FromHex(kSp800Iv);
  const Bytes plain = FromHex(kSp800Plain);
  struct Case {
    Rijndael::Mode mode;
    const char* cipher;  // a prefix of the cipher text
  } cases[] = {
      {Rijndael::ECB,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {Rijndael::CBC,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      // CFB1: the published 16 bits 0110100010110011.
      {Rijndael::CFB1, "68b3"},
  };
  for (const Case& c : cases) {
    Rijndael enc, dec;
    // ECB is handed the IV as well; its expected cipher text shows that the IV plays no part
    // there.
    ASSERT_EQ(enc.init(c.mode, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    ASSERT_EQ(dec.init(c.mode, Rijndael::Decrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    Bytes out(plain.size()), back(plain.size());
    // 512 bits are the four 16-byte blocks of kSp800Plain.
    EXPECT_EQ(enc.blockEncrypt(plain.data(), 512, out.data()), 512);
    // Only as many hex digits as the case lists are compared: all 128 for ECB and CBC, but 4 for
    // CFB1, which is its first two bytes. The rest of the CFB1 output is covered here by the round
    // trip alone.
    EXPECT_EQ(ToHex(out).substr(0, std::strlen(c.cipher)), c.cipher) << c.mode;
    // A decrypting CFB1 object must run the forward cipher too.
    EXPECT_EQ(dec.blockDecrypt(out.data(), 512, back.data()), 512);
    EXPECT_EQ(ToHex(back), ToHex(plain)) << c.mode;
  }
}

// CFB1 is the default branch, so a mode added to the tests without its own case here would be
// compared with OpenSSL's CFB1.
const EVP_CIPHER* OpenSslCipher(Rijndael::Mode mode, size_t key_bytes) {
  switch (mode) {
    case Rijndael::ECB: return key_bytes == 16 ? EVP_aes_128_ecb() : key_bytes == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case Rijndael::CBC: return key_bytes == 16 ? EVP_aes_128_cbc() : key_bytes == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    default: return key_bytes == 16 ? EVP_aes_128_cfb1() : key_bytes == 24 ? EVP_aes_192_cfb1() : EVP_aes_256_cfb1();
  }
}

// Runs OpenSSL once over the whole input as the reference. Without padding, ECB and CBC input must
// be whole blocks, or the final step fails.
Bytes OpenSsl(Rijndael::Mode mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, OpenSslCipher(mode, key.size()), nullptr, key.data(),
                              mode == Rijndael::ECB ? nullptr : iv.data(), encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // Padding can add up to one 16-byte block, so the buffer starts larger than the input and is cut
  // to the real length at the end.
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  // The final step appends after the n bytes already written; with padding on, the last block
  // comes from here, so the result is n + tail bytes long.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TEST(RijndaelTest, RandomInputsAgainstOpenSsl) {
  // The fixed seed makes a failure repeatable. All inputs come from this one sequence, so adding
  // or removing a draw changes every later case.
  std::mt19937 rng(20260101);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (Rijndael::Mode mode : {Rijndael::ECB, Rijndael::CBC, Rijndael::CFB1}) {
    for (size_t key_bytes : {16u, 24u, 32u}) {
      for (int round = 0; round < 6; ++round) {
        const Bytes key = random_bytes(key_bytes);
        Bytes iv = random_bytes(16);
        // CFB1 runs the block cipher once per bit, 128 times per block, so its inputs stay at 1 to
        // 4 blocks where the other modes get 1 to 40.
        const size_t blocks = 1 + rng() % (mode == Rijndael::CFB1 ? 4 : 40);
        const Bytes plain = random_bytes(16 * blocks);
        const int bits = static_cast<int>(128 * blocks);
        const Bytes expected = OpenSsl(mode, true, key, iv, plain, false);

        Rijndael enc, dec;
        ASSERT_EQ(enc.init(mode, Rijndael::Encrypt, key.data(), KeyLengthOf(key_bytes), iv.data()), 0);
        ASSERT_EQ(dec.init(mode, Rijndael::Decrypt, key.data(), KeyLengthOf(key_bytes), iv.data()), 0);
        Bytes out(plain.size());
        ASSERT_EQ(enc.blockEncrypt(plain.data(), bits, out.data()), bits);
        ASSERT_EQ(ToHex(out), ToHex(expected)) << mode << " " << key_bytes;
        Bytes back(plain.size());
        ASSERT_EQ(dec.blockDecrypt(out.data(), bits, back.data()), bits);
        ASSERT_EQ(back, plain);

        // In place, both directions.
        Bytes buf = plain;
        // The objects have already been used above, so matching the same expected text also proves
        // that no chaining state is left over from the earlier call. In-place CBC decryption must
        // keep each cipher block before overwriting it, because the next block needs it.
        ASSERT_EQ(enc.blockEncrypt(buf.data(), bits, buf.data()), bits);
        ASSERT_EQ(buf, expected);
        ASSERT_EQ(dec.blockDecrypt(buf.data(), bits, buf.data()), bits);
        ASSERT_EQ(buf, plain);

        // The padding calls refuse CFB1, as the ErrorCodes test checks, so the rest of the round
        // is for ECB and CBC.
        if (mode == Rijndael::CFB1) continue;
        // Padded, any length.
        const Bytes message = random_bytes(1 + rng() % 100);
        const Bytes padded = OpenSsl(mode, true, key, iv, message, true);
        // Padding adds 1 to 16 bytes: 20 bytes become 32, and 16 bytes also become 32. The extra
        // 16 bytes cover the worst case.
        Bytes sealed(message.size() + 16);
        const int sealed_len = enc.padEncrypt(message.data(), static_cast<int>(message.size()), sealed.data());
        ASSERT_EQ(sealed_len, static_cast<int>(padded.size()));
        sealed.resize(static_cast<size_t>(sealed_len));
        ASSERT_EQ(sealed, padded);
        Bytes opened(sealed.size());
        const int opened_len = dec.padDecrypt(sealed.data(), sealed_len, opened.data());
        ASSERT_EQ(opened_len, static_cast<int>(message.size()));
        opened.resize(static_cast<size_t>(opened_len));
        ASSERT_EQ(opened, message);
        ASSERT_EQ(OpenSsl(mode, false, key, iv, sealed, true), message);
        // In place.
        Bytes in_place = message;
        // The buffer must grow before the call, since the padded output runs past the end of the
        // message; the length passed is still that of the message alone.
        in_place.resize(message.size() + 16);
        ASSERT_EQ(enc.padEncrypt(in_place.data(), static_cast<int>(message.size()), in_place.data()), sealed_len);
        in_place.resize(static_cast<size_t>(sealed_len));
        ASSERT_EQ(in_place, padded);
        ASSERT_EQ(dec.padDecrypt(in_place.data(), sealed_len, in_place.data()), opened_len);
        in_place.resize(static_cast<size_t>(opened_len));
        ASSERT_EQ(in_place, message);
      }
    }
  }
}

// A message that already fills its blocks gets a whole extra block of padding, so 32 bytes become
// 48. Without it, padDecrypt could not tell padding from data.
TEST(RijndaelTest, PaddingOfWholeBlocksAndRestartFromTheIv) {
  const Bytes key = FromHex(kSp800Key);
  Bytes iv = FromHex(kSp800Iv);
  const Bytes plain = FromHex(std::string(kSp800Plain).substr(0, 64));
  for (Rijndael::Mode mode : {Rijndael::ECB, Rijndael::CBC}) {
    Rijndael enc, dec;
    ASSERT_EQ(enc.init(mode, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    ASSERT_EQ(dec.init(mode, Rijndael::Decrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    uint8_t sealed[48], opened[48];
    ASSERT_EQ(enc.padEncrypt(plain.data(), 32, sealed), 48);
    uint8_t last[16];
    // blockDecrypt leaves the padding in place, so all 384 bits (48 bytes) come back and the last
    // block can be inspected: sixteen bytes of 0x10.
    ASSERT_EQ(dec.blockDecrypt(sealed, 384, opened), 384);
    std::memcpy(last, opened + 32, 16);
    EXPECT_EQ(ToHex(last, 16), "10101010101010101010101010101010");
    EXPECT_EQ(dec.padDecrypt(sealed, 48, opened), 32);
    EXPECT_EQ(ToHex(opened, 32), ToHex(plain));
  }
  // Each CBC call starts again from the stored IV.
  Rijndael cbc;
  ASSERT_EQ(cbc.init(Rijndael::CBC, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
  uint8_t first[16], second[16];
  cbc.blockEncrypt(plain.data(), 128, first);
  // If the chain continued from the first call's cipher text, the same plain text would give a
  // different second block.
  cbc.blockEncrypt(plain.data(), 128, second);
  EXPECT_EQ(ToHex(first, 16), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(ToHex(second, 16), "7649abac8119b246cee98e9b12e9197d");
  // A partial block is not processed.
  EXPECT_EQ(cbc.blockEncrypt(plain.data(), 200, first), 128);
}

// Tries each possible last byte p, intact and spoiled, and uses guard bytes to see exactly how far
// padDecrypt writes.
TEST(RijndaelTest, PadDecryptWritesOnlyThePlainText) {
  const Bytes key = FromHex(kSp800Key);
  Bytes iv = FromHex(kSp800Iv);
  constexpr uint8_t kGuard = 0xC5;
  for (Rijndael::Mode mode : {Rijndael::ECB, Rijndael::CBC}) {
    Rijndael enc, dec;
    ASSERT_EQ(enc.init(mode, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    ASSERT_EQ(dec.init(mode, Rijndael::Decrypt, key.data(), Rijndael::Key16Bytes, iv.data()), 0);
    for (int p = 0; p < 256; ++p) {
      for (bool spoil : {false, true}) {
        // Two blocks; the last one ends in p copies of p (or a spoiled copy when p is 2..16).
        uint8_t plain[32];
        for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
        // At most the last block is filled: p = 3 sets bytes 29 to 31, while p = 200 sets bytes 16
        // to 31. With p = 0 the loop does nothing and the next line sets the last byte.
        for (int i = 0; i < 16 && i < p; ++i) plain[31 - i] = static_cast<uint8_t>(p);
        plain[31] = static_cast<uint8_t>(p);
        if (spoil) {
          if (p < 2 || p > 16) continue;
          // Changes the pad byte farthest from the end: for p = 3, byte 29 turns from 3 to 2. A
          // check that read only the last byte would accept it.
          plain[32 - p] ^= 0x01;
        }
        uint8_t sealed[32];
        // blockEncrypt adds no padding of its own, so the hand-made ending reaches padDecrypt as
        // it stands.
        ASSERT_EQ(enc.blockEncrypt(plain, 256, sealed), 256);
        uint8_t out[64];
        std::memset(out, kGuard, sizeof(out));
        const int n = dec.padDecrypt(sealed, 32, out);
        const bool valid = p >= 1 && p <= 16 && !spoil;
        if (valid) {
          ASSERT_EQ(n, 32 - p) << p;
          EXPECT_EQ(std::memcmp(out, plain, static_cast<size_t>(n)), 0) << p;
        } else {
          ASSERT_EQ(n, Rijndael::RIJNDAEL_CORRUPTED_DATA) << p << (spoil ? " spoiled" : "");
          EXPECT_EQ(std::memcmp(out, plain, 16), 0) << p;  // the first block is delivered
        }
        // Valid padding is never written out: p = 5 leaves 27 bytes, and everything from byte 27
        // on must still hold the guard. On corrupt padding only the first block may be written.
        const int written = valid ? n : 16;
        for (int i = written; i < 64; ++i) ASSERT_EQ(out[i], kGuard) << "p " << p << " byte " << i;
      }
    }
  }
}

// The steps on r depend on order, since each init decides what the following calls may return.
TEST(RijndaelTest, ErrorCodes) {
  const Bytes key = FromHex(kSp800Key);
  uint8_t in[32] = {}, out[48];
  Rijndael fresh;
  EXPECT_EQ(fresh.blockEncrypt(in, 128, out), -5);
  EXPECT_EQ(fresh.blockDecrypt(in, 128, out), -5);
  EXPECT_EQ(fresh.padEncrypt(in, 16, out), -5);
  EXPECT_EQ(fresh.padDecrypt(in, 16, out), -5);

  Rijndael r;
  // The casts pass values that init must refuse, and each bad argument has its own code: -1 mode,
  // -2 direction, -3 key length, -4 null key.
  EXPECT_EQ(r.init(static_cast<Rijndael::Mode>(3), Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes), -1);
  EXPECT_EQ(r.init(Rijndael::ECB, static_cast<Rijndael::Direction>(2), key.data(), Rijndael::Key16Bytes), -2);
  EXPECT_EQ(r.init(Rijndael::ECB, Rijndael::Encrypt, key.data(), static_cast<Rijndael::KeyLength>(3)), -3);
  EXPECT_EQ(r.init(Rijndael::ECB, Rijndael::Encrypt, nullptr, Rijndael::Key16Bytes), -4);
  EXPECT_EQ(r.blockEncrypt(in, 128, out), -5);  // the last init failed

  // No IV is passed, and CBC still initialises.
  ASSERT_EQ(r.init(Rijndael::CBC, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes), 0);
  EXPECT_EQ(r.blockDecrypt(in, 128, out), -6);
  EXPECT_EQ(r.padDecrypt(in, 16, out), -6);
  EXPECT_EQ(r.blockEncrypt(nullptr, 128, out), 0);
  EXPECT_EQ(r.blockEncrypt(in, 0, out), 0);
  EXPECT_EQ(r.blockEncrypt(in, -128, out), 0);
  // 100 bits are less than one block, so nothing is processed and the result is 0, not an error
  // code.
  EXPECT_EQ(r.blockEncrypt(in, 100, out), 0);
  EXPECT_EQ(r.padEncrypt(nullptr, 16, out), 0);
  EXPECT_EQ(r.padEncrypt(in, 0, out), 0);
  // A padded length that would not fit the int result is refused before anything is read.
  EXPECT_EQ(r.padEncrypt(in, INT_MAX, out), 0);
  // INT_MAX - 15 is 2147483632, a multiple of 16, so padding would add a full block and reach
  // 2147483648, one more than an int holds.
  EXPECT_EQ(r.padEncrypt(in, INT_MAX - 15, out), 0);

  ASSERT_EQ(r.init(Rijndael::ECB, Rijndael::Decrypt, key.data(), Rijndael::Key16Bytes), 0);
  EXPECT_EQ(r.blockEncrypt(in, 128, out), -6);
  EXPECT_EQ(r.padEncrypt(in, 16, out), -5);  // reported as not initialised
  EXPECT_EQ(r.padDecrypt(in, 17, out), -7);
  EXPECT_EQ(r.padDecrypt(nullptr, 16, out), 0);

  ASSERT_EQ(r.init(Rijndael::CFB1, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes), 0);
  EXPECT_EQ(r.padEncrypt(in, 16, out), -1);
  EXPECT_EQ(r.blockDecrypt(in, 128, out), 128);  // CFB1 runs in either direction
  ASSERT_EQ(r.init(Rijndael::CFB1, Rijndael::Decrypt, key.data(), Rijndael::Key16Bytes), 0);
  EXPECT_EQ(r.padDecrypt(in, 16, out), -1);
  // The freedom of direction is one-sided: an encrypting CFB1 object may decrypt, but a decrypting
  // one may not encrypt.
  EXPECT_EQ(r.blockEncrypt(in, 128, out), -6);

  // Copies carry the whole state.
  ASSERT_EQ(r.init(Rijndael::ECB, Rijndael::Encrypt, key.data(), Rijndael::Key16Bytes), 0);
  Rijndael copy;
  // The target was never initialised, so the assignment must bring over the key setup and the
  // initialised state for the two outputs to match.
  copy = r;
  uint8_t a[16], b[16];
  r.blockEncrypt(in, 128, a);
  copy.blockEncrypt(in, 128, b);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

}  // namespace
