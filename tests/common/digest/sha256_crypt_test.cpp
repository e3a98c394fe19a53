/*
 * Checks SHA-256, the "$5$" password scheme built on it, the parser for its texts, and the base-64
 * alphabet they use. The raw digest is compared with OpenSSL, and the password texts with
 * published vectors and with crypt from libcrypt. The tests then close the circle: the text from
 * sha256_crypt is parsed back into rounds, salt and 32 digest bytes, which must equal the output
 * of sha256_password. Malformed settings and texts pin down the clamping, the cutting of salts and
 * which outputs a failed parse still fills in.
 */
#include "common/digest/sha256_crypt.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/digest/crypt_alphabet.h"
#include "common/digest/sha256.h"
#include "digest_test_util.h"

namespace {

// Each password text in these tests comes through here, so the size limit is checked for every
// setting used. The longest text has 80 characters: "$5$" (3), "rounds=999999999$" (17), a salt of
// 16, '$' and 43 hash characters. With the terminator that is 81 bytes, and the eight spare bytes
// hold the '#' that must survive.
std::string Crypt(const char* key, const char* salt) {
  char out[kSha256CryptTextSize + 8];
  std::memset(out, '#', sizeof(out));
  sha256_crypt(key, salt, out);
  EXPECT_EQ('#', out[kSha256CryptTextSize]) << "wrote beyond 81 bytes";
  EXPECT_LE(std::strlen(out), 80u);
  return out;
}

// Draws from the 64 characters of the scheme's own alphabet. It contains no '$', so a random salt
// can't end early.
std::string RandomSalt(std::mt19937& rng, size_t n) {
  std::string salt;
  for (size_t i = 0; i < n; ++i) salt += kCryptAlphabet[rng() % 64];
  return salt;
}

TEST(Sha256, MatchesOpenSslOverRandomLengthsAndPieces) {
  std::mt19937 rng(1802);
  for (size_t len : digest_test::InterestingLengths(rng)) {
    auto data = digest_test::RandomBytes(rng, len);
    unsigned char expected[32];
    unsigned int expected_len = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), len, expected, &expected_len, EVP_sha256(), nullptr));

    // Tested directly, apart from the password scheme, so that an error in the hash itself can be
    // told from one in the scheme.
    cv_digest::Sha256 context;
    digest_test::FeedInPieces(rng, data, [&](const unsigned char* piece, size_t size) {
      context.Update(piece, size);
    });
    unsigned char digest[32];
    context.Final(digest);
    ASSERT_EQ(0, std::memcmp(expected, digest, 32)) << "length " << len;
  }
}

// The published test vectors of the scheme: a longer salt is cut to 16 characters, a round count
// asked for is printed, and one below the minimum is raised to 1000.
TEST(Sha256Crypt, ReproducesThePublishedVectors) {
  // The table lists the setting before the password, while Crypt takes the password first.
  struct Case {
    const char* salt;
    const char* key;
    const char* text;
  } cases[] = {
      {"$5$saltstring", "Hello world!",
       "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
      {"$5$rounds=10000$saltstringsaltstring", "Hello world!",
       "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"},
      {"$5$rounds=5000$toolongsaltstring", "This is just a test",
       "$5$rounds=5000$toolongsaltstrin$Un/5jzAHMgOGZ5.mWJpuVolil07guHPvOW8mGRcvxa5"},
      {"$5$rounds=1400$anotherlongsaltstring",
       "a very much longer text to encrypt.  This one even stretches over morethan one line.",
       "$5$rounds=1400$anotherlongsalts$Rx.j8H.h8HjEDGomFU8bDkXm3XIUnzyxf12oP84Bnq1"},
      {"$5$rounds=77777$short", "we have a short salt string but not a short password",
       "$5$rounds=77777$short$JiO1O3ZpDAxGJeaDIuqCoEFysAe1mZNJRs3pw0KQRd/"},
      {"$5$rounds=123456$asaltof16chars..", "a short string",
       "$5$rounds=123456$asaltof16chars..$gP3VQ/6X7UUEW3HkBn2w1/Ptq2jxPyzV/cZKmF/wJvD"},
      {"$5$rounds=10$roundstoolow", "the minimum number is still observed",
       "$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Crypt(c.key, c.salt)) << c.salt;

  // libcrypt refuses a count out of range instead of clamping it; asked for the clamped count it
  // gives the same text, so the clamped vector is confirmed by a second implementation too.
  EXPECT_STREQ("$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC",
               crypt("the minimum number is still observed", "$5$rounds=1000$roundstoolow"));
}

TEST(Sha256Crypt, MatchesLibcryptOverRandomKeysSaltsAndRounds) {
  std::mt19937 rng(2007);
  for (int i = 0; i < 40; ++i) {
    // The first eight rounds use key lengths 0 to 7, which makes sure that the empty key and very
    // short ones are covered; later lengths are random, up to 199.
    size_t key_len = i < 8 ? static_cast<size_t>(i) : rng() % 200;
    std::string key;
    // Values run from 1 to 255. Zero is left out because both functions take the key as a C string
    // and would stop there.
    for (size_t k = 0; k < key_len; ++k) key += static_cast<char>(1 + rng() % 255);
    std::string salt = RandomSalt(rng, 1 + rng() % 16);
    std::string setting = "$5$" + salt;
    // Every third setting relies on the default count. The others ask for 1000 to 1999 rounds,
    // which is within the range that libcrypt accepts and cheap enough for 40 repetitions.
    if (i % 3 != 0) setting = "$5$rounds=" + std::to_string(1000 + rng() % 1000) + "$" + salt;

    const char* reference = crypt(key.c_str(), setting.c_str());
    ASSERT_NE(nullptr, reference);
    // libcrypt may report a failure as a string starting with '*' instead of a null pointer, so
    // both are ruled out before the text is used as a reference.
    ASSERT_NE('*', reference[0]) << setting;
    EXPECT_EQ(std::string(reference), Crypt(key.c_str(), setting.c_str()))
        << "key length " << key_len << ", setting " << setting;
  }
}

TEST(Sha256Crypt, SaltTextForms) {
  const char* key = "key";
  struct Case {
    const char* salt;
    const char* same_as;  // setting that must give the same text
    const char* prefix;   // the text must begin with this
  } cases[] = {
      // "$5$" may be left out; the salt proper ends at '$'.
      {"abcdef", "$5$abcdef", "$5$abcdef$"},
      {"$5$abcdef$ignored", "$5$abcdef", "$5$abcdef$"},
      {"$5$0123456789abcdefXYZ", "$5$0123456789abcdef", "$5$0123456789abcdef$"},
      // Round counts: the default is not printed; any count asked for is printed after clamping.
      {"$5$rounds=5000$abc", nullptr, "$5$rounds=5000$abc$"},
      {"$5$rounds=10$abc", "$5$rounds=1000$abc", "$5$rounds=1000$abc$"},
      {"$5$rounds=0$abc", "$5$rounds=1000$abc", "$5$rounds=1000$abc$"},
      {"$5$rounds=0001200$abc", "$5$rounds=1200$abc", "$5$rounds=1200$abc$"},
      // Not a decimal number closed by '$': the text is salt.
      {"$5$rounds=12ab$x", nullptr, "$5$rounds=12ab$"},
      {"$5$rounds=$x", nullptr, "$5$rounds=$"},
      {"$5$rounds=1200", nullptr, "$5$rounds=1200$"},
      {"", nullptr, "$5$$"},
  };
  // A null same_as means that there is no equivalent setting to compare with, and only prefix and
  // length are checked.
  for (const Case& c : cases) {
    std::string text = Crypt(key, c.salt);
    EXPECT_EQ(0u, text.find(c.prefix)) << c.salt << " gave " << text;
    // 32 bytes are 256 bits. At 6 bits per character that takes 43 characters, since 42 would
    // carry just 252.
    EXPECT_EQ(std::strlen(c.prefix) + 43, text.size()) << c.salt;
    if (c.same_as != nullptr) {
      EXPECT_EQ(Crypt(key, c.same_as), text) << c.salt;
    }
  }
  // Without "rounds=" no count is printed, and the default count is 5000.
  EXPECT_EQ(Crypt(key, "$5$abc").substr(7), Crypt(key, "$5$rounds=5000$abc").substr(19));
  // The offsets 7 and 19 used above are the lengths of "$5$abc$" and "$5$rounds=5000$abc$", so
  // only the hash parts are compared.
  EXPECT_EQ(std::string::npos, Crypt(key, "$5$abc").find("rounds"));
}

TEST(Sha256Crypt, RoundCountClampsAndSaturatesAtTheTop) {
  // Computing 999999999 rounds is out of the question in a test; the parser reads the count with
  // the same rules as the hash functions.
  int rounds = 0;
  // Room for the 16 characters that are kept of a salt, plus the terminator.
  char salt[17];
  sha256_parse_crypted("$5$rounds=999999999999$0123456789abcdefgh$", &rounds, salt, nullptr);
  EXPECT_EQ(999999999, rounds);
  EXPECT_STREQ("0123456789abcdef", salt);
  // The number is 2^64 + 1. Arithmetic that wrapped at 64 bits would read it as 1, which the lower
  // limit would then raise to 1000 instead of giving the maximum.
  sha256_parse_crypted("$5$rounds=18446744073709551617$s", &rounds, salt, nullptr);
  EXPECT_EQ(999999999, rounds) << "a number beyond 64 bits saturates, it does not wrap";
}

TEST(Sha256Crypt, PasswordGivesTheDigestThatTheTextEncodes) {
  std::mt19937 rng(3);
  // The three settings cover the default count, a count that is printed as given, and one that is
  // raised to 1000, so the parsed count must be the one really used and not the one asked for.
  for (const char* salt : {"$5$saltstring", "$5$rounds=1234$x", "$5$rounds=10$roundstoolow"}) {
    std::string key = "secret " + std::to_string(rng());
    unsigned char raw[32];
    sha256_password(key.c_str(), salt, raw);
    std::string text = Crypt(key.c_str(), salt);

    int rounds = 0;
    char parsed_salt[17];
    unsigned char hash[32];
    std::memset(hash, 0, sizeof(hash));
    ASSERT_TRUE(sha256_parse_crypted(text.c_str(), &rounds, parsed_salt, hash)) << text;
    EXPECT_EQ(0, std::memcmp(raw, hash, 32)) << text;
    // Parsing the text gives back everything needed to recompute it.
    std::string setting = "$5$rounds=" + std::to_string(rounds) + "$" + parsed_salt;
    std::string again = Crypt(key.c_str(), setting.c_str());
    EXPECT_EQ(text.substr(text.rfind('$')), again.substr(again.rfind('$')));
  }
}

TEST(Sha256Crypt, ParseOfMalformedTextsLeavesTheHashUntouched) {
  // Starting from a valid text means that each case below fails for the single defect put into it.
  const std::string good = Crypt("pw", "$5$rounds=1000$salty");
  const std::string body = good.substr(good.rfind('$') + 1);
  ASSERT_EQ(43u, body.size());
  struct Case {
    std::string text;
    int rounds;
    const char* salt;
  } cases[] = {
      {"$5$rounds=1000$salty$" + body.substr(0, 42), 1000, "salty"},         // 42 characters
      {"$5$rounds=1000$salty$" + body + "x", 1000, "salty"},                 // 44 characters
      {"$5$rounds=1000$salty$" + body.substr(0, 20) + "!" + body.substr(21), 1000, "salty"},
      {"$5$rounds=1000$salty$" + body.substr(0, 41) + "-" + body.substr(42), 1000, "salty"},
      {"$5$salty", 5000, "salty"},                                             // no hash at all
      {"$5$rounds=1000$salty", 1000, "salty"},
      {"$5$0123456789abcdefg$" + body, 5000, "0123456789abcdef"},             // salt was cut
      {"", 5000, ""},
  };
  for (const Case& c : cases) {
    unsigned char hash[32];
    std::memset(hash, 0x77, sizeof(hash));
    int rounds = -1;
    char salt[17];
    std::memset(salt, '#', sizeof(salt));
    // A false result concerns the hash alone. Count and salt are still filled in, with 5000 and an
    // empty salt for empty input, so a caller can use this function on a bare setting.
    EXPECT_FALSE(sha256_parse_crypted(c.text.c_str(), &rounds, salt, hash)) << c.text;
    for (unsigned char b : hash) ASSERT_EQ(0x77, b) << c.text;
    EXPECT_EQ(c.rounds, rounds) << c.text;
    EXPECT_STREQ(c.salt, salt) << c.text;
  }
  unsigned char hash[32];
  int rounds = 0;
  char salt[17];
  // The undamaged text must parse, or the failures above would prove nothing.
  EXPECT_TRUE(sha256_parse_crypted(good.c_str(), &rounds, salt, hash));
  EXPECT_EQ(1000, rounds);
  EXPECT_STREQ("salty", salt);
}

TEST(CryptAlphabet, GroupEncoderTable) {
  // The three bytes form a 24-bit number with b0 lowest, and characters are taken from its low
  // end, six bits at a time. For 01 02 03 the number is 0x030201, its digits are 1, 8, 48 and 0,
  // and the alphabet gives '/', '6', 'k' and '.'.
  struct Case {
    unsigned char b0, b1, b2;
    const char* text;
  } cases[] = {
      {0x00, 0x00, 0x00, "...."},
      {0x3F, 0x00, 0x00, "z..."},
      {0xFF, 0xFF, 0xFF, "zzzz"},
      {0x40, 0x00, 0x00, "./.."},  // bit 6 is the lowest bit of the second character
      {0x00, 0x00, 0x80, "...U"},  // bit 23 is the highest bit of the fourth (value 32)
      {0x01, 0x02, 0x03, "/6k."},
  };
  for (const Case& c : cases) {
    char out[5] = {'#', '#', '#', '#', '#'};
    encode_base64(c.b0, c.b1, c.b2, out);
    EXPECT_EQ(std::string(c.text), std::string(out, 4));
    EXPECT_EQ('#', out[4]) << "no terminator";
    unsigned char b0 = 1, b1 = 2, b2 = 3;
    ASSERT_TRUE(decode_base64(out, b0, b1, b2));
    EXPECT_EQ(c.b0, b0);
    EXPECT_EQ(c.b1, b1);
    EXPECT_EQ(c.b2, b2);
  }
}

TEST(CryptAlphabet, RoundTripsEveryCharacterAndRejectsOthers) {
  for (int v = 0; v < 64; ++v) EXPECT_EQ(v, CryptAlphabetValue(kCryptAlphabet[v]));
  // Running through all 256 char values and counting 64 accepted ones shows that nothing outside
  // the alphabet has a value, including chars that are negative where char is signed.
  int accepted = 0;
  for (int c = 0; c < 256; ++c) accepted += CryptAlphabetValue(static_cast<char>(c)) >= 0;
  EXPECT_EQ(64, accepted);

  std::mt19937 rng(24);
  for (int i = 0; i < 200000; ++i) {
    uint32_t w = rng() & 0xFFFFFF;
    char text[4];
    encode_base64(w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, text);
    unsigned char b0, b1, b2;
    ASSERT_TRUE(decode_base64(text, b0, b1, b2));
    ASSERT_EQ(w, uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16);
  }

  // The bad character stands at a different place in several of these, and the three outputs must
  // keep their values even when valid characters come before it.
  for (const char* bad : {"ab!c", "=...", "...\x80", "zz z"}) {
    unsigned char b0 = 9, b1 = 8, b2 = 7;
    EXPECT_FALSE(decode_base64(bad, b0, b1, b2)) << bad;
    EXPECT_EQ(9, b0);
    EXPECT_EQ(8, b1);
    EXPECT_EQ(7, b2);
  }
}

}  // namespace
