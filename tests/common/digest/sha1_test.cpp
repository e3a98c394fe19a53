/*
 * Checks SHA-1 and HMAC-SHA1 against known digests and OpenSSL, for memory, for streamed pieces
 * and for files. The one-shot functions and sha1_context get the same data and must agree with the
 * reference. A context is fed with Update and closed with Finish, or, for HMAC, keyed with
 * HmacStarts, fed with HmacUpdate and closed with HmacFinish, after which HmacReset prepares it
 * for another message under the same key. Copies must carry the complete state, and the file
 * function reports the kind of failure in its return value.
 */
#include "common/digest/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "digest_test_util.h"
#include "support/test_files.h"

namespace {

// Takes void pointers because the functions under test return their digests partly in char and
// partly in unsigned char arrays. Reading through unsigned char keeps bytes of 0x80 and above from
// becoming negative indexes into kHex.
std::string Hex(const void* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<const unsigned char*>(bytes)[i];
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string OpenSslSha1(const unsigned char* data, size_t len) {
  unsigned char digest[20];
  unsigned int out_len = 0;
  EXPECT_EQ(1, EVP_Digest(data, len, digest, &out_len, EVP_sha1(), nullptr));
  return Hex(digest, 20);
}

TEST(Sha1, KnownVectors) {
  struct Case {
    // A std::string, unlike the literal used for the digest, so that the table can hold the
    // message of one million letters.
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    char out[20];
    sha1_signed(c.text.data(), static_cast<int>(c.text.size()), out);
    EXPECT_EQ(c.digest, Hex(out, 20));
    // The second entry point gets its own output array, so a call that wrote nothing could not
    // pass on the first one's result.
    char out2[20];
    sha1_const_signed(c.text.data(), static_cast<int>(c.text.size()), out2);
    EXPECT_EQ(c.digest, Hex(out2, 20));
  }
}

TEST(Sha1, MatchesOpenSslOverRandomLengthsAndPieces) {
  std::mt19937 rng(1801);
  for (size_t len : digest_test::InterestingLengths(rng)) {
    auto data = digest_test::RandomBytes(rng, len);
    const std::string expected = OpenSslSha1(data.data(), len);

    char out[20];
    sha1_signed(reinterpret_cast<const char*>(data.data()), static_cast<int>(len), out);
    ASSERT_EQ(expected, Hex(out, 20)) << "one-shot, length " << len;

    sha1_context context;
    digest_test::FeedInPieces(rng, data, [&](const unsigned char* piece, size_t size) {
      context.Update(piece, size);
    });
    unsigned char digest[20];
    context.Finish(digest);
    ASSERT_EQ(expected, Hex(digest, 20)) << "in pieces, length " << len;
  }
}

TEST(Sha1, CopiedContextContinuesAlongTwoPaths) {
  // 100 bytes are one full block plus 36 pending bytes, so a copy has to bring along both the
  // chaining state and the partly filled buffer.
  const std::string prefix(100, 'p');
  sha1_context first;
  first.Update(prefix.data(), prefix.size());

  sha1_context second;
  // Gives the target old content before the assignment. If any of it survived, the digest of the
  // "-two" path would differ.
  second.Update("unrelated", 9);
  second = first;              // assignment
  sha1_context third(first);   // copy construction

  first.Update("-one", 4);
  second.Update("-two", 4);
  third.Update("-one", 4);
  unsigned char d1[20], d2[20], d3[20];
  first.Finish(d1);
  second.Finish(d2);
  third.Finish(d3);

  std::string one = prefix + "-one", two = prefix + "-two";
  EXPECT_EQ(OpenSslSha1(reinterpret_cast<const unsigned char*>(one.data()), one.size()), Hex(d1, 20));
  EXPECT_EQ(OpenSslSha1(reinterpret_cast<const unsigned char*>(two.data()), two.size()), Hex(d2, 20));
  // The copy and its source took the same ending, so equal digests show that the updates made in
  // between to the other contexts did not reach either of them.
  EXPECT_EQ(Hex(d1, 20), Hex(d3, 20));
}

TEST(Sha1, HmacMatchesOpenSsl) {
  std::mt19937 rng(2104);
  // The lengths surround the 64-byte block size. HMAC pads a key of up to 64 bytes with zeros and
  // replaces a longer one by its digest, so 64 and 65 take different paths.
  for (size_t key_len : {0, 1, 20, 63, 64, 65, 200}) {
    auto key = digest_test::RandomBytes(rng, key_len);
    // OpenSSL wants a key pointer even for an empty key.
    const unsigned char* key_ptr = key_len != 0 ? key.data() : reinterpret_cast<const unsigned char*>("");
    for (size_t len : {0, 1, 55, 64, 1000}) {
      auto data = digest_test::RandomBytes(rng, len);
      unsigned char expected[20];
      unsigned int expected_len = 0;
      HMAC(EVP_sha1(), key_ptr, static_cast<int>(key_len), data.data(), len, expected, &expected_len);

      sha1_context context;
      context.HmacStarts(key.data(), key_len);
      digest_test::FeedInPieces(rng, data, [&](const unsigned char* piece, size_t size) {
        context.HmacUpdate(piece, size);
      });
      unsigned char digest[20];
      context.HmacFinish(digest);
      ASSERT_EQ(Hex(expected, 20), Hex(digest, 20)) << key_len << "/" << len;

      // Same key, next message, and a copy carries the pads along.
      context.HmacReset();
      // Copied after the reset and before any data, so the copy can produce the right code only if
      // the key material itself was copied. HmacStarts is not called again for it.
      sha1_context copy(context);
      copy.HmacUpdate(data.data(), len);
      copy.HmacFinish(digest);
      ASSERT_EQ(Hex(expected, 20), Hex(digest, 20)) << "after reset, " << key_len << "/" << len;
    }
  }
}

TEST(Sha1, FileDigestAndItsFailures) {
  cvtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/data.bin";

  std::mt19937 rng(7);
  auto data = digest_test::RandomBytes(rng, 100000);  // several read chunks, not a multiple of any
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(data.size(), std::fwrite(data.data(), 1, data.size(), f));
  std::fclose(f);

  char out[20];
  EXPECT_EQ(0, sha1_file_signed(file.c_str(), out));
  EXPECT_EQ(OpenSslSha1(data.data(), data.size()), Hex(out, 20));

  // Empty file.
  f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  EXPECT_EQ(0, sha1_file_signed(file.c_str(), out));
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Hex(out, 20));

  // Cannot be opened.
  char untouched[20];
  // One array serves all three failing calls and is checked once after the last, so a write by any
  // of them would be noticed. Return value 1 stands for a file that can't be opened or a null
  // path, 2 for a read that fails.
  std::memset(untouched, 0x11, sizeof(untouched));
  EXPECT_EQ(1, sha1_file_signed((dir.path() + "/missing").c_str(), untouched));
  EXPECT_EQ(1, sha1_file_signed(nullptr, untouched));

  // Opens but cannot be read: a folder opens for reading and every read fails.
  ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0700));
  EXPECT_EQ(2, sha1_file_signed((dir.path() + "/sub").c_str(), untouched));
  for (char c : untouched) EXPECT_EQ(0x11, c);
}

}  // namespace
