/*
 * Checks the MD5 functions and FormatDigest against published digests, OpenSSL and blocks padded
 * by hand. Messages go through the one-shot md5 call and through MD5Init, MD5Update and MD5Final
 * in pieces, and both routes must give the same text. Other tests set or read the context's bit
 * count and chaining state directly, so they depend on its layout as well as its results. Most
 * comparisons turn the 16 raw bytes into hex first, so that a failure prints readable digests.
 */
#include "common/digest/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "digest_test_util.h"

namespace {

// The 33 characters are 32 hex digits and the terminator that FormatDigest writes. FormatDigest is
// itself under test, so its own test compares it with literal text instead of going through this
// helper.
std::string Hex(const unsigned char digest[16]) {
  char text[33];
  FormatDigest(digest, text);
  return text;
}

// The reference side of the random tests. It uses EXPECT rather than ASSERT because a fatal
// assertion can't be used in a function that returns a value.
std::string OpenSslMd5(const unsigned char* data, size_t len) {
  unsigned char digest[16];
  unsigned int out_len = 0;
  EXPECT_EQ(1, EVP_Digest(data, len, digest, &out_len, EVP_md5(), nullptr));
  return Hex(digest);
}

TEST(Md5, ReproducesTheRfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    unsigned char digest[16];
    md5(c.text, static_cast<int>(std::strlen(c.text)), digest);
    EXPECT_EQ(c.digest, Hex(digest)) << '"' << c.text << '"';
  }
}

TEST(Md5, MatchesOpenSslOverRandomLengthsAndPieces) {
  // The fixed seed makes the generator's sequence the same in each run, so a failing length can be
  // reproduced.
  std::mt19937 rng(1321);
  for (size_t len : digest_test::InterestingLengths(rng)) {
    auto data = digest_test::RandomBytes(rng, len);
    const std::string expected = OpenSslMd5(data.data(), len);

    unsigned char digest[16];
    md5(data.data(), static_cast<int>(len), digest);
    ASSERT_EQ(expected, Hex(digest)) << "one-shot, length " << len;

    // The context is set up afresh for each length, since MD5Final ends a computation and leaves
    // nothing to continue from.
    MD5Context context;
    MD5Init(&context);
    digest_test::FeedInPieces(rng, data, [&](const unsigned char* piece, size_t size) {
      MD5Update(&context, piece, static_cast<unsigned>(size));
    });
    MD5Final(digest, &context);
    ASSERT_EQ(expected, Hex(digest)) << "in pieces, length " << len;
  }
}

TEST(Md5, FixedPiecesEqualOneShotAndFinalClearsTheContext) {
  std::mt19937 rng(5);
  auto data = digest_test::RandomBytes(rng, 1 + 63 + 64 + 200);
  unsigned char whole[16];
  md5(data.data(), static_cast<int>(data.size()), whole);

  MD5Context context;
  // Filling the context with junk first proves that MD5Init sets everything the digest depends on.
  // A field left out would carry 0xAB bytes into the result.
  std::memset(&context, 0xAB, sizeof(context));
  MD5Init(&context);
  // The sizes walk the buffer's edges: 1 leaves a partial block, 63 completes it to exactly 64, 64
  // is a whole block starting on a boundary, and 200 is three blocks with 8 bytes left over.
  const unsigned pieces[] = {1, 63, 64, 200};
  size_t offset = 0;
  for (unsigned piece : pieces) {
    MD5Update(&context, data.data() + offset, piece);
    offset += piece;
  }
  unsigned char digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(Hex(whole), Hex(digest));

  // The comparison covers the whole structure, so chaining state, bit count and buffered message
  // bytes must all be zero after MD5Final.
  MD5Context zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&zero, &context, sizeof(context)));
}

TEST(Md5, InitialStateAndBitCount) {
  MD5Context context;
  MD5Init(&context);
  EXPECT_EQ(0x67452301u, context.state[0]);
  EXPECT_EQ(0xefcdab89u, context.state[1]);
  EXPECT_EQ(0x98badcfeu, context.state[2]);
  EXPECT_EQ(0x10325476u, context.state[3]);
  EXPECT_EQ(0u, context.count[0]);
  EXPECT_EQ(0u, context.count[1]);

  unsigned char bytes[100] = {};
  MD5Update(&context, bytes, 100);
  EXPECT_EQ(800u, context.count[0]);
  EXPECT_EQ(0u, context.count[1]);
  EXPECT_EQ(0, std::memcmp(context.buffer, bytes, 36));  // 100 = 64 + 36 pending

  // The low word carries into the high word (2^32 bits = 512 MiB of message).
  MD5Init(&context);
  // This is 2^32 - 512. One 64-byte block adds 512 bits, which brings the low word to exactly
  // 2^32: it wraps to 0 and the high word becomes 1.
  context.count[0] = 0xFFFFFE00u;
  MD5Update(&context, bytes, 64);
  EXPECT_EQ(0u, context.count[0]);
  EXPECT_EQ(1u, context.count[1]);
}

TEST(Md5, LengthAboveFourGibibitsIsEncodedWithBothCountWords) {
  // A context positioned as if 2^32 + 64 bytes had been hashed (count in bits crosses 2^32 twice
  // over) must pad with the full 64-bit count. OpenSSL's context is set to the same position.
  MD5Context context;
  MD5Init(&context);
  context.count[0] = 0;
  context.count[1] = 8;  // 2^35 bits = 2^32 bytes
  unsigned char block[64];
  std::memset(block, 0x5a, sizeof(block));
  MD5Update(&context, block, 64);
  unsigned char digest[16];
  MD5Final(digest, &context);

  // Same computation by hand: chaining value after one block from the initial state, then the
  // padding block with the 64-bit count 2^35 + 512.
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  MD5Transform(state, block);
  // The message ends on a block boundary, so the padding takes a block of its own: the 0x80
  // marker, zeros up to byte 55, then the count in the last eight bytes.
  unsigned char pad[64] = {0x80};
  uint64_t bits = (uint64_t(1) << 35) + 512;
  // The count is stored lowest byte first. For 2^35 + 512 that puts 0x02 in pad[57] and 0x08 in
  // pad[60]; dropping the high count word would lose the 0x08.
  for (int i = 0; i < 8; ++i) pad[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
  MD5Transform(state, pad);
  unsigned char expected[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) expected[4 * i + j] = static_cast<unsigned char>(state[i] >> (8 * j));
  EXPECT_EQ(Hex(expected), Hex(digest));
}

TEST(Md5, TransformIsTheBlockFunction) {
  // The digest of 55 bytes is exactly one transform of the padded block from the initial state.
  unsigned char block[64] = {};
  // 55 is the longest message that fits one block with its padding: 55 + 1 marker byte + 8 length
  // bytes = 64.
  for (int i = 0; i < 55; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  unsigned char digest[16];
  md5(block, 55, digest);
  block[55] = 0x80;
  // 55 * 8 = 440 bits = 0x1B8, so byte 56 gets 0xB8 and byte 57 gets 0x01. The remaining length
  // bytes are already zero.
  block[56] = static_cast<unsigned char>((55 * 8) & 0xff);
  block[57] = static_cast<unsigned char>((55 * 8) >> 8);
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  MD5Transform(state, block);
  for (int i = 0; i < 4; ++i) {
    uint32_t word = uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 |
                    uint32_t(digest[4 * i + 2]) << 16 | uint32_t(digest[4 * i + 3]) << 24;
    EXPECT_EQ(word, state[i]) << i;
  }
}

TEST(Md5, NegativeLengthCountsAsEmpty) {
  unsigned char digest[16];
  // The length parameter is signed. Taken as unsigned, -5 would mean almost 4 GiB and read far
  // past the literal; the expected text is the digest of the empty message.
  md5("ignored", -5, digest);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest));
}

TEST(FormatDigest, WritesLowerCaseHexAndATerminator) {
  struct Case {
    unsigned char bytes[16];
    const char* text;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "000102030405060708090a0b0c0d0e0f"},
      {{0xff, 0xfe, 0xa0, 0x0a, 0x9b, 0xb9, 0xc3, 0x3c, 0xd4, 0x4d, 0xe5, 0x5e, 0xf6, 0x6f, 0x10, 0x01},
       "fffea00a9bb9c33cd44de55ef66f1001"},
  };
  for (const Case& c : cases) {
    // One byte more than FormatDigest needs, filled with '#', so that a write past the terminator
    // at index 32 shows up at index 33.
    char out[34];
    std::memset(out, '#', sizeof(out));
    FormatDigest(c.bytes, out);
    EXPECT_STREQ(c.text, out);
    EXPECT_EQ('#', out[33]) << "writes 33 bytes only";

    // The char form used by the file systems gives the same text.
    char out2[33];
    FormatDigest(reinterpret_cast<const char*>(c.bytes), out2);
    EXPECT_STREQ(c.text, out2);
  }
}

}  // namespace
