/*
 * Checks Base64Encode and Base64Decode with fixed texts, against OpenSSL for lengths 0 to 399, and
 * with invalid or oversized input. Buffers filled with '#' show which bytes a call touched.
 * Base64Encode returns the length and adds no terminator, while Base64Decode takes no text length
 * and so needs one; callers that chain the two must add it. A failed decode reports length 0 and
 * leaves the output untouched.
 */
#include "common/digest/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "digest_test_util.h"

namespace {

TEST(Base64Encode, KnownTextsWithoutTerminator) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff", "/w=="},
      {"\xfb\xff", "+/8="},
  };
  // The "\xff" case needs bytes read as unsigned: its top six bits are 63, '/', and the other two,
  // shifted up by four, give 48, 'w', followed by two pads.
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof(out));
    int n = Base64Encode(c.in, out, static_cast<int>(std::strlen(c.in)));
    EXPECT_EQ(static_cast<int>(std::strlen(c.out)), n) << c.in;
    EXPECT_EQ(std::string(c.out), std::string(out, n));
    EXPECT_EQ('#', out[n]) << "no terminator";
  }
  char out[4] = {'#', '#', '#', '#'};
  // A negative length counts as nothing to encode: the result is 0 and the buffer stays as it was.
  EXPECT_EQ(0, Base64Encode("abc", out, -3));
  EXPECT_EQ('#', out[0]);
}

TEST(Base64, MatchesOpenSslAndRoundTrips) {
  std::mt19937 rng(4648);
  for (size_t len = 0; len < 400; ++len) {
    auto data = digest_test::RandomBytes(rng, len);
    // Each started group of three bytes takes four characters, so 4 bytes need 8. The extra
    // element first proves that nothing is written past the end, then holds the terminator.
    std::vector<char> ours(4 * ((len + 2) / 3) + 1, '#');
    int n = Base64Encode(reinterpret_cast<const char*>(data.data()), ours.data(), static_cast<int>(len));
    ASSERT_EQ(static_cast<int>(4 * ((len + 2) / 3)), n);
    ASSERT_EQ('#', ours[n]);
    ours[n] = '\0';

    std::vector<unsigned char> reference(ours.size() + 1);
    int ref_len = EVP_EncodeBlock(reference.data(), data.data(), static_cast<int>(len));
    ASSERT_EQ(n, ref_len);
    ASSERT_STREQ(reinterpret_cast<const char*>(reference.data()), ours.data());

    std::vector<char> back(len + 1, 0);
    int out_len = -1;
    // The capacity is exactly len, so the decoder must not ask for room rounded up to a multiple
    // of three.
    ASSERT_TRUE(Base64Decode(ours.data(), back.data(), static_cast<int>(len), &out_len)) << len;
    ASSERT_EQ(static_cast<int>(len), out_len);
    // An empty vector may return a null data pointer, which memcmp must not be given.
    if (len != 0) {
      ASSERT_EQ(0, std::memcmp(data.data(), back.data(), len));
    }
  }
}

// Four characters stand for three bytes less one per '=', so "Zg==" gives 3 - 2 = 1.
TEST(Base64Decode, CountsPaddingAsMissingBytes) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmE=", "fooba"},
      {"YWJj", "abc"},
  };
  for (const Case& c : cases) {
    char out[16];
    int out_len = -1;
    ASSERT_TRUE(Base64Decode(c.text, out, sizeof(out), &out_len)) << c.text;
    EXPECT_EQ(static_cast<int>(std::strlen(c.bytes)), out_len);
    EXPECT_EQ(std::string(c.bytes), std::string(out, out_len));
  }
}

// Several cases begin with the good group "Zm9v", so the text must be checked to its end before
// the first byte is written.
TEST(Base64Decode, RejectsInvalidTextWithoutWriting) {
  const char* cases[] = {
      "Zg=",       // not a multiple of four
      "Zm9vY",     // not a multiple of four
      "Zm9v!mFy",  // character outside the alphabet
      "Zm9v YFy",  // blank
      "Zm9v\nmFy", // line break
      "Z===",      // three pad characters
      "====",
      "Zg=a",      // data after '='
      "Zg==Zm9v",  // padding before the last group
      "Zm=v",
      "Zm9\x80",
  };
  for (const char* text : cases) {
    char out[16];
    std::memset(out, '#', sizeof(out));
    int out_len = 99;
    EXPECT_FALSE(Base64Decode(text, out, sizeof(out), &out_len)) << text;
    EXPECT_EQ(0, out_len) << text;
    for (char c : out) ASSERT_EQ('#', c) << text;
  }
  int out_len = 5;
  char out[4];
  EXPECT_FALSE(Base64Decode(nullptr, out, sizeof(out), &out_len));
  EXPECT_EQ(0, out_len);
  EXPECT_FALSE(Base64Decode("YWJj", out, sizeof(out), nullptr));
  EXPECT_FALSE(Base64Decode("YWJj", nullptr, 3, &out_len));
}

TEST(Base64Decode, NeverWritesBeyondTheGivenSize) {
  struct Case {
    const char* text;
    int exact;
  } cases[] = {{"YWJj", 3}, {"Zm9vYmE=", 5}, {"Zg==", 1}, {"Zm9vYmFyYmF6", 9}};
  for (const Case& c : cases) {
    char out[16];
    // "Zm9vYmE=" needs 5 bytes; a size of 4 would hold its first group, yet the call must fail
    // without writing even that.
    for (int size = 0; size < c.exact; ++size) {
      std::memset(out, '#', sizeof(out));
      int out_len = 99;
      EXPECT_FALSE(Base64Decode(c.text, out, size, &out_len)) << c.text << " into " << size;
      EXPECT_EQ(0, out_len);
      for (char ch : out) ASSERT_EQ('#', ch);
    }
    std::memset(out, '#', sizeof(out));
    int out_len = 0;
    EXPECT_TRUE(Base64Decode(c.text, out, c.exact, &out_len)) << c.text;
    EXPECT_EQ(c.exact, out_len);
    EXPECT_EQ('#', out[c.exact]);
  }
  // An empty text needs no room at all.
  int out_len = 7;
  EXPECT_TRUE(Base64Decode("", nullptr, 0, &out_len));
  EXPECT_EQ(0, out_len);
}

}  // namespace
