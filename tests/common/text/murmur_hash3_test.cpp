// MurmurHash3: the published 32-bit values and the 128-bit variant's pinned values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/text/murmur_hash3.h"
#include "common/text/number_text.h"

namespace {

// Pins the results of the 32-bit and 128-bit MurmurHash3 functions. M32 and Hex128 wrap the
// one-call forms and return a number or hex text that can be compared with literals. The stepwise
// test feeds the same bytes through a context, in the order init, update, final, and compares the
// outcome with the one-call hash.
std::string Hex128(const void* data, int len, unsigned seed) {
  char out[16];
  murmur3_128(data, len, seed, out);
  char text[33];
  EXPECT_TRUE(CvToHexStr(out, 16, text, sizeof text));
  return text;
}

uint32_t M32(const void* data, int len, unsigned seed) {
  uint32_t h;
  murmur3_32(data, len, seed, &h);
  return h;
}

}  // namespace

TEST(Murmur3, Published32BitValues) {
  struct {
    const char* text;
    unsigned seed;
    uint32_t hash;
  } cases[] = {
      {"", 0, 0x00000000u},          {"", 1, 0x514E28B7u},         {"", 0xFFFFFFFFu, 0x81F16F39u},
      {"test", 0, 0xBA6BD213u},      {"test", 0x9747B28Cu, 0x704B81DCu},
      {"Hello, world!", 0, 0xC0363E43u}, {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
      {"a", 0x9747B28Cu, 0x7FA09EA6u}, {"aa", 0x9747B28Cu, 0x5D211726u}, {"aaa", 0x9747B28Cu, 0x283E0130u},
      {"aaaa", 0x9747B28Cu, 0x5A97808Au}, {"abc", 0, 0xB3DD93FAu},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M32(c.text, static_cast<int>(strlen(c.text)), c.seed), c.hash) << c.text << " " << c.seed;
  const unsigned char zeros[4] = {0, 0, 0, 0};
  // Four zero bytes do not hash like the empty text, which gives 0 for the same seed.
  EXPECT_EQ(M32(zeros, 4, 0), 0x2362F9DEu);
}

TEST(Murmur3, Pinned128BitValues) {
  EXPECT_EQ(Hex128("", 0, 0), "00000000000000000000000000000000");
  EXPECT_EQ(Hex128("abc", 3, 0), "fb8dfb5d39722b8d138304e2b57f1bc8");
  unsigned char seq[40];
  for (int i = 0; i < 40; ++i) seq[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(Hex128(seq, 40, 0), "04b2efb656b4a96026e71f55887384e5");
  // The 128-bit hash comes out the same under another seed, so a seed cannot be used to get a
  // second, separate hash of this data.
  EXPECT_EQ(Hex128(seq, 40, 12345), Hex128(seq, 40, 0));
}

TEST(Murmur3, StepwiseUpdates) {
  unsigned char seq[40];
  for (int i = 0; i < 40; ++i) seq[i] = static_cast<unsigned char>(i);
  char whole[16], a[16], b[16];
  murmur3_128(seq, 40, 0, whole);

  Murmur3Context ctx;
  murmur3_init(&ctx);
  murmur3_128_update(&ctx, seq, 16);
  // The first piece was 16 bytes, one whole block of the 128-bit hash, so the split does not show
  // in the result.
  murmur3_128_update(&ctx, seq + 16, 24);
  murmur3_128_final(&ctx, a);
  EXPECT_EQ(memcmp(a, whole, 16), 0);
  // Final leaves the context as it was.
  murmur3_128_final(&ctx, b);
  EXPECT_EQ(memcmp(a, b, 16), 0);
  EXPECT_EQ(ctx.length, 40u);

  murmur3_init(&ctx);
  murmur3_128_update(&ctx, seq, 3);
  // Cutting after 3 bytes gives another hash for the same 40 bytes. Callers must not split data at
  // arbitrary places if the result has to match the one-call form.
  murmur3_128_update(&ctx, seq + 3, 37);
  murmur3_128_final(&ctx, b);
  EXPECT_NE(memcmp(b, whole, 16), 0);
}
