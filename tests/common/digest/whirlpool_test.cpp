/*
 * Checks the Whirlpool hash against its standard vectors and OpenSSL, both through CWhirlpoolHash,
 * which hashes in its constructor and then holds the 64 digest bytes as a value, and through
 * WhirlpoolContext, which takes data in pieces. The remaining tests cover that value type:
 * comparing, copying, its hex text, and passing its bytes one by one to a serializer. OpenSSL
 * marks its low-level Whirlpool call as deprecated, so the macro that silences this has to come
 * before the OpenSSL header.
 */
#include "common/digest/whirlpool.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/whrlpool.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/cry_string.h"
#include "common/digest/whirlpool_context.h"
#include "digest_test_util.h"

namespace {

// Upper case, because GetHumanReadable writes its digits that way and the texts are compared
// exactly.
std::string UpperHex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string OpenSslWhirlpool(const unsigned char* data, size_t len) {
  unsigned char digest[WHIRLPOOL_DIGEST_LENGTH];
  WHIRLPOOL(data, len, digest);
  return UpperHex(digest, sizeof(digest));
}

TEST(Whirlpool, StandardVectorsPass) { EXPECT_TRUE(CWhirlpoolHash::Test()); }

TEST(Whirlpool, KnownDigestTexts) {
  // A default-constructed object holds the digest of the empty message, not 64 zero bytes.
  EXPECT_EQ(
      "19FA61D75522A4669B44E39C1D2E1726C530232130D407F89AFEE0964997F7A7"
      "3E83BE698B288FEBCF88E3E03C4F0757EA8964E59B63D93708B138CC42A66EB3",
      std::string(CWhirlpoolHash().GetHumanReadable().c_str()));
  EXPECT_EQ(
      "4E2448A4C6F486BB16B6562C73B4020BF3043E3A731BCE721AE1B303D97E6D4C"
      "7181EEBDB6C57E277D0E34957114CBD6C797FC9D95D8B582D225292076D4EEF5",
      std::string(CWhirlpoolHash(reinterpret_cast<const unsigned char*>("abc"), 3)
                      .GetHumanReadable()
                      .c_str()));
}

TEST(Whirlpool, MatchesOpenSslOverRandomLengthsAndPieces) {
  std::mt19937 rng(10118);
  for (size_t len : digest_test::InterestingLengths(rng)) {
    auto data = digest_test::RandomBytes(rng, len);
    const std::string expected = OpenSslWhirlpool(data.data(), len);

    CWhirlpoolHash whole(data.data(), static_cast<unsigned>(len));
    // The call operator gives a pointer to the digest bytes inside the object, so "whole" has to
    // stay alive while they are read.
    ASSERT_EQ(expected, UpperHex(whole(), 64)) << "one-shot, length " << len;

    cv_digest::WhirlpoolContext context;
    digest_test::FeedInPieces(rng, data, [&](const unsigned char* piece, size_t size) {
      context.Update(piece, size);
    });
    unsigned char digest[64];
    context.Final(digest);
    ASSERT_EQ(expected, UpperHex(digest, 64)) << "in pieces, length " << len;
  }
}

TEST(Whirlpool, ValueSemantics) {
  const unsigned char a[] = "same bytes";
  // sizeof counts the literal's terminator: minus 1 hashes the ten letters, and minus 2 drops the
  // last one to give a different message.
  CWhirlpoolHash h1(a, sizeof(a) - 1), h2(a, sizeof(a) - 1);
  CWhirlpoolHash other(a, sizeof(a) - 2);
  EXPECT_TRUE(h1 == h2);
  EXPECT_FALSE(h1 != h2);
  EXPECT_TRUE(h1 != other);
  EXPECT_FALSE(h1 == other);
  EXPECT_NE(h1(), h2()) << "each object holds its own bytes";
  // The digest starts at the object's own address. The memcpy into "last" further down depends on
  // this.
  EXPECT_EQ(static_cast<const void*>(&h1), static_cast<const void*>(h1()));

  CWhirlpoolHash copy(other);
  EXPECT_TRUE(copy == other);
  copy = h1;
  EXPECT_TRUE(copy == h1);

  // A digest that differs in its last byte only still compares unequal.
  CWhirlpoolHash last = h1;
  unsigned char bytes[64];
  std::memcpy(bytes, h1(), 64);
  // Flipping one bit in byte 63 catches a comparison that stops early, for example at a zero byte
  // or after the first few words.
  bytes[63] ^= 1;
  std::memcpy(&last, bytes, 64);
  EXPECT_TRUE(last != h1);
}

TEST(Whirlpool, StringConstructorHashesTheLengthNotTheTerminator) {
  const char text[] = "abc\0def";  // an embedded NUL is part of the string's length
  // Built from a pair of pointers, because a plain C string would end at the NUL after "abc". The
  // seven characters are three letters, the NUL and three more letters.
  CryStringT<char> s(text, text + 7);
  ASSERT_EQ(7, s.GetLength());
  CWhirlpoolHash from_string(s);
  EXPECT_TRUE(from_string == CWhirlpoolHash(reinterpret_cast<const unsigned char*>(text), 7));

  CryStringT<char> empty;
  EXPECT_TRUE(CWhirlpoolHash(empty) == CWhirlpoolHash());
}

TEST(Whirlpool, HumanReadableIsUpperCaseHex) {
  CWhirlpoolHash hash(reinterpret_cast<const unsigned char*>("message digest"), 14);
  CryStringT<char> text = hash.GetHumanReadable();
  ASSERT_EQ(128, text.GetLength());
  EXPECT_EQ(UpperHex(hash(), 64), std::string(text.c_str()));
  for (int i = 0; i < 128; ++i) {
    char c = text.c_str()[i];
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  }
}

// Stands in for both directions of serialization. It notes each name and value as it arrives and,
// when "replace" is set, overwrites the byte through the reference as a reader would.
class RecordingSerializer : public ISerialize {
 public:
  void Value(const char* name, unsigned char& value) override {
    names.push_back(name);
    values.push_back(value);
    // The name has already been added, so the first byte gets 1 and the last one 64.
    if (replace) value = static_cast<unsigned char>(names.size());
  }
  std::vector<std::string> names;
  std::vector<unsigned char> values;
  bool replace = false;
};

TEST(Whirlpool, SerializesSixtyFourNamedBytes) {
  CWhirlpoolHash hash(reinterpret_cast<const unsigned char*>("abc"), 3);
  RecordingSerializer writer;
  hash.SerializeWith(CSerializeWrapper<ISerialize>(&writer));
  ASSERT_EQ(64u, writer.names.size());
  for (int i = 0; i < 64; ++i) {
    // At least two digits are printed, so the names run from "wp00" to "wp63".
    char name[8];
    std::snprintf(name, sizeof(name), "wp%.2i", i);
    EXPECT_EQ(name, writer.names[i]);
    EXPECT_EQ(hash()[i], writer.values[i]);
  }

  // A reading serializer fills the bytes in the same order.
  RecordingSerializer reader;
  reader.replace = true;
  hash.SerializeWith(CSerializeWrapper<ISerialize>(&reader));
  // The old digest must be gone completely: byte i now holds i + 1, which also proves that the
  // bytes were visited in index order.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(i + 1, hash()[i]);
}

}  // namespace
