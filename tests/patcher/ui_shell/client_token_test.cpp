// The client token's written form. The game client reads the 16 characters with the crypt-alphabet
// group decoder, so the expected texts here were worked out apart from the code under test: from
// the byte layout, the scramble and the crypt alphabet with its bit order (least significant six
// bits of each three-byte group first). The test's own decoder below follows the same rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/digest/base64.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/client_start.h"
#include "patcher/ui/client_token.h"

namespace {

const std::string kAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The twelve written (scrambled) bytes of a 16-character text, read as the game client reads them;
// empty when a character is outside the alphabet.
std::vector<uint8_t> WrittenBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t g = 0; g + 4 <= text.size(); g += 4) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      size_t v = kAlphabet.find(text[g + i]);
      if (v == std::string::npos) return {};
      value |= static_cast<uint32_t>(v) << (6 * i);
    }
    bytes.push_back(value & 0xFF);
    bytes.push_back((value >> 8) & 0xFF);
    bytes.push_back((value >> 16) & 0xFF);
  }
  return bytes;
}

std::string StandardBase64(const std::vector<uint8_t>& bytes) {
  char out[32] = {};
  int n = Base64Encode(reinterpret_cast<const char*>(bytes.data()), out, static_cast<int>(bytes.size()));
  return std::string(out, n);
}

ClientTokenFields Fields(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t service) {
  ClientTokenFields f;
  f.ip[0] = a;
  f.ip[1] = b;
  f.ip[2] = c;
  f.ip[3] = d;
  f.port = port;
  f.service = service;
  return f;
}

bool SameFields(const ClientTokenFields& a, const ClientTokenFields& b) {
  return memcmp(a.ip, b.ip, 4) == 0 && a.port == b.port && a.service == b.service;
}

struct Vector {
  ClientTokenFields fields;
  uint8_t random[4];
  std::vector<uint8_t> written;  // after the check byte and the scramble
  const char* text;
  const char* standard_text;  // the same bytes in standard base64: what the patcher wrote before
};

// Worked by hand from client_token.h's layout: for the first row the bytes before the scramble are
// 01 | c0 a8 00 09 | 40 9c | ff | ff 80 07 | 76 (0xA5 ^ (sum & 0xFF)), then byte i ^= 1 + i. The first
// group 01 c2 ab is the value 0xABC201: six-bit digits 1, 8, 60, 42, least significant first, so
// "/6we".
const Vector kVectors[] = {
    {Fields(192, 168, 0, 9, 40000, 255),
     {1, 255, 128, 7},
     {0x01, 0xc2, 0xab, 0x04, 0x0c, 0x46, 0x9b, 0xf7, 0xf6, 0x8a, 0x0c, 0x7a},
     "/6we2kUFPSjx8mUS",
     "AcKrBAxGm/f2igx6"},
    {Fields(127, 0, 0, 1, 7100, 5),
     {0x2A, 0x11, 0x22, 0x33},
     {0x2a, 0x54, 0x2c, 0x2d, 0x2f, 0x93, 0x2b, 0x34, 0x23, 0x11, 0x07, 0x7c},
     "eE39hwmYfEn6FQ.T",
     "KlQsLS+TKzQjEQd8"},
    {Fields(10, 1, 2, 3, 0x2345, 7),
     {0xFF, 0x80, 0x01, 0xFE},
     {0xff, 0x0a, 0x00, 0x00, 0x00, 0x41, 0x26, 0x01, 0x87, 0x09, 0xf7, 0x52},
     "zf....EEa2kV7QjI",
     "/woAAABBJgGHCfdS"},
};

}  // namespace

TEST(ClientToken, FixedVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(WrittenBytes(v.text), v.written) << v.text;
    EXPECT_EQ(StandardBase64(v.written), v.standard_text) << v.text;
    char text[kClientTokenChars + 1];
    memset(text, '#', sizeof text);
    EncodeClientToken(v.fields, v.random, text);
    EXPECT_STREQ(text, v.text);
    ClientTokenFields back;
    ASSERT_TRUE(DecodeClientToken(v.text, &back)) << v.text;
    EXPECT_TRUE(SameFields(back, v.fields)) << v.text;
  }
}

// The form the patcher wrote before carries the same bytes in the standard alphabet and bit order:
// the client refuses it, or reads other fields from it.
TEST(ClientToken, StandardBase64FormIsNotReadAsTheToken) {
  for (const Vector& v : kVectors) {
    ClientTokenFields back;
    bool read = DecodeClientToken(v.standard_text, &back);
    EXPECT_FALSE(read && SameFields(back, v.fields)) << v.standard_text;
    if (strchr(v.standard_text, '+') != nullptr) {
      EXPECT_FALSE(read) << v.standard_text;
    }
  }
}

// Many keys, random bytes and fields: every character is in the crypt alphabet, the text reads back
// to its fields, and its bytes in the old standard form do not.
TEST(ClientToken, ManyTokensInTheCryptAlphabet) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  int standard_plus = 0;
  for (int key = 1; key <= 255; ++key) {
    for (int round = 0; round < 8; ++round) {
      uint8_t random[4] = {static_cast<uint8_t>(key), 0, 0, 0};
      for (int i = 1; i < 4; ++i) random[i] = static_cast<uint8_t>(next() | 1);
      ClientTokenFields f = Fields(next(), next(), next(), next(), static_cast<uint16_t>(next() << 8 | next()), next());
      char text[kClientTokenChars + 1];
      EncodeClientToken(f, random, text);
      ASSERT_EQ(strlen(text), 16u);
      for (int i = 0; i < kClientTokenChars; ++i) {
        ASSERT_NE(kAlphabet.find(text[i]), std::string::npos) << text;
      }
      ClientTokenFields back;
      ASSERT_TRUE(DecodeClientToken(text, &back)) << text;
      EXPECT_TRUE(SameFields(back, f)) << text;
      std::vector<uint8_t> written = WrittenBytes(text);
      ASSERT_EQ(written.size(), 12u);
      EXPECT_EQ(written[0], key) << text;
      std::string standard = StandardBase64(written);
      if (standard.find('+') != std::string::npos) ++standard_plus;
      ClientTokenFields old;
      EXPECT_FALSE(DecodeClientToken(standard.c_str(), &old) && SameFields(old, f)) << standard;
    }
  }
  // The old form carried a '+' in a good share of starts; the written form never does (above).
  EXPECT_GT(standard_plus, 0);
}

TEST(ClientToken, DamagedTextsAreRefused) {
  const Vector& v = kVectors[0];
  ClientTokenFields back;
  struct Row {
    const char* what;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"short", std::string(v.text, 15)},
      {"long", std::string(v.text) + "."},
      {"a character changed", std::string(v.text).replace(5, 1, "A")},
      {"'+' in the text", std::string(v.text).replace(3, 1, "+")},
      {"'=' at the end", std::string(v.text).replace(15, 1, "=")},
      {"a blank", std::string(v.text).replace(8, 1, " ")},
      {"groups swapped", std::string(v.text + 4, 4) + std::string(v.text, 4) + std::string(v.text + 8)},
  };
  for (const Row& r : rows) EXPECT_FALSE(DecodeClientToken(r.text.c_str(), &back)) << r.what;
  EXPECT_FALSE(DecodeClientToken(nullptr, &back));
  // A key of zero never comes from the patcher.
  const uint8_t zero_key[4] = {0, 5, 6, 7};
  char text[kClientTokenChars + 1];
  EncodeClientToken(v.fields, zero_key, text);
  EXPECT_FALSE(DecodeClientToken(text, &back)) << text;
}

TEST(ClientToken, RoundTripAndDamage) {
  ClientTokenFields f;
  f.ip[0] = 192;
  f.ip[1] = 168;
  f.ip[2] = 0;
  f.ip[3] = 9;
  f.port = 40000;
  f.service = 255;
  const uint8_t random[4] = {1, 255, 128, 7};
  char text[17];
  EncodeClientToken(f, random, text);
  ClientTokenFields back;
  ASSERT_TRUE(DecodeClientToken(text, &back));
  EXPECT_EQ(memcmp(back.ip, f.ip, 4), 0);
  EXPECT_EQ(back.port, 40000);
  EXPECT_EQ(back.service, 255);
  text[5] = text[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(DecodeClientToken(text, &back));
  EXPECT_FALSE(DecodeClientToken("short", &back));
}

// The command line the patcher builds for the client starts with the token in the written form:
// read here with the test's own decoder and unscrambled by the layout's rule.
TEST(ClientToken, CommandLineCarriesTheServiceFields) {
  PatchApp* app = GetPatchApp();
  app->service.auth_ip = "172.16.254.3";
  app->service.auth_port = 0x1F90;
  app->auth_svc = 9;
  char buffer[2048];
  for (int i = 0; i < 50; ++i) {
    std::string line = BuildClientArgs(buffer, sizeof buffer);
    ASSERT_GE(line.size(), 16u) << line;
    std::vector<uint8_t> b = WrittenBytes(line.substr(0, 16));
    ASSERT_EQ(b.size(), 12u) << line;
    ASSERT_NE(b[0], 0) << line;
    for (int j = 1; j < 12; ++j) b[j] ^= static_cast<uint8_t>(b[0] + j);
    unsigned sum = 0;
    for (int j = 0; j < 11; ++j) sum += b[j];
    EXPECT_EQ(b[11], 0xA5 ^ (sum & 0xFF)) << line;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1, b.begin() + 8),
              (std::vector<uint8_t>{172, 16, 254, 3, 0x90, 0x1F, 9}))
        << line;
    for (int j = 8; j < 11; ++j) EXPECT_NE(b[j], 0) << line;
  }
}
