/*
 * Checks shifts, rotations, bit windows, the search for the next set bit and the printing
 * functions on small blobs. For the first three a blob counts as one little-endian integer whose
 * bit 0 is the lowest bit of byte 0. Load turns a blob into a 128-bit integer, the expected result
 * is worked out there with plain operators, and the 1, 8 and 32 forms must all agree with it. The
 * random generators have fixed seeds, so a failing case comes back on the next run.
 */
#include "common/hash/bit_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;

// Starts at the highest byte so that b[0] ends in the lowest eight bits: {0x01, 0x02} gives
// 0x0201. With len above 16 the upper bytes would be shifted out.
u128 Load(const uint8_t* b, int len) {
  u128 v = 0;
  for (int i = len - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Shifting a 128-bit value by 128 is undefined, so a 16-byte blob takes the all-ones branch.
u128 Mask(int bits) { return bits >= 128 ? ~static_cast<u128>(0) : ((static_cast<u128>(1) << bits) - 1); }

using Op = void (*)(void*, int, int);

// Ties three forms of one operation to a single model. The test calls expected only with c above 0
// and deals with other counts itself.
struct OpFamily {
  const char* name;
  Op forms[3];
  // The expected value for a blob of `bits` bits shifted or rotated by c.
  std::function<u128(u128, int, int)> expected;
};

std::vector<OpFamily> Families() {
  // The test on c also keeps the shift defined, as counts run past 128. Mask drops the bits that
  // leave the blob; a right shift needs no mask because v has none above it.
  auto lshift = [](u128 v, int bits, int c) { return c >= bits ? 0 : (v << c) & Mask(bits); };
  auto rshift = [](u128 v, int bits, int c) { return c >= bits ? 0 : v >> c; };
  auto lrot = [](u128 v, int bits, int c) {
    // After the reduction 0 needs its own case, since bits - c would be 128 for a 16-byte blob.
    // Example: 0x81 in 8 bits rotated by 9 has c = 1, and 0x102 | 0x01 masked gives 0x03.
    c %= bits;
    return c == 0 ? v : ((v << c) | (v >> (bits - c))) & Mask(bits);
  };
  auto rrot = [](u128 v, int bits, int c) {
    c %= bits;
    return c == 0 ? v : ((v >> c) | (v << (bits - c))) & Mask(bits);
  };
  return {{"lshift", {lshift1, lshift8, lshift32}, lshift},
          {"rshift", {rshift1, rshift8, rshift32}, rshift},
          {"lrot", {lrot1, lrot8, lrot32}, lrot},
          {"rrot", {rrot1, rrot8, rrot32}, rrot}};
}

// Blobs of 1..16 bytes, every count from 0 to a few times the bit length, every form, with guard
// bytes on both sides that must stay untouched.
TEST(BitVectorTest, ShiftsAndRotationsAgainstWideIntegers) {
  std::mt19937 rng(99);
  for (const OpFamily& family : Families()) {
    for (int len = 1; len <= 16; ++len) {
      const int bits = 8 * len;
      uint8_t original[16];
      for (auto& b : original) b = static_cast<uint8_t>(rng());
      const u128 value = Load(original, len);
      for (int c = -2; c <= 2 * bits + 3; ++c) {
        // Zero and negative counts must leave the blob as it is. For rotations too, -2 does not
        // mean two bits the other way.
        const u128 want = c <= 0 ? value : family.expected(value, bits, c);
        for (int form = 0; form < 3; ++form) {
          uint8_t buf[4 + 16 + 4];
          std::memset(buf, 0x5A, sizeof(buf));
          std::memcpy(buf + 4, original, static_cast<size_t>(len));
          family.forms[form](buf + 4, len, c);
          ASSERT_TRUE(Load(buf + 4, len) == want) << family.name << (form == 0 ? "1" : form == 1 ? "8" : "32")
                                                   << " len " << len << " c " << c;
          for (int g = 0; g < 4; ++g) ASSERT_EQ(buf[g], 0x5A);
          // The guard starts right behind the blob, so for short blobs it includes the unused part
          // of the 16 bytes.
          for (int g = 4 + len; g < static_cast<int>(sizeof(buf)); ++g)
            ASSERT_EQ(buf[g], 0x5A) << family.name << " form " << form << " len " << len << " c " << c;
        }
      }
    }
  }
}

TEST(BitVectorTest, SmallExamples) {
  uint8_t a[2] = {0x01, 0x02};
  // Read as 0x0201, the blob becomes 0x0100 when shifted; the rotation below brings the lost byte
  // back and gives 0x0102.
  lshift8(a, 2, 8);
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0x01);
  uint8_t b[2] = {0x01, 0x02};
  lrot8(b, 2, 8);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  uint8_t c = 0x03;
  rshift1(&c, 1, 1);
  EXPECT_EQ(c, 0x01);
  uint8_t w[2] = {0x0F, 0xF0};
  // The blob reads as 0xF00F. Bits 4 to 11 are clear, while a window from bit 12 takes the top
  // four bits and wraps round to bits 0 to 3.
  EXPECT_EQ(window8(w, 2, 4, 8), 0x00u);
  EXPECT_EQ(window8(w, 2, 12, 8), 0xFFu);
}

TEST(BitVectorTest, WindowsAgainstWideIntegers) {
  std::mt19937 rng(7);
  using Window = uint32_t (*)(void*, int, int, int);
  const Window forms[3] = {window1, window8, window32};
  for (int len = 1; len <= 16; ++len) {
    const int bits = 8 * len;
    uint8_t blob[16];
    for (auto& x : blob) x = static_cast<uint8_t>(rng());
    const u128 value = Load(blob, len);
    for (int start = -bits - 3; start < 2 * bits + 3; ++start) {
      // The remainder of a negative number is negative or zero in C++, hence the second step: for
      // 8 bits, start -11 gives -3, then 5.
      const int s = ((start % bits) + bits) % bits;
      // A count may exceed the blob's length, and its bits then repeat: 32 bits from 0xA5 at start
      // 0 are 0xA5A5A5A5.
      for (int count = 0; count <= 32; ++count) {
        uint32_t want = 0;
        for (int i = 0; i < count; ++i) {
          const int bit = (s + i) % bits;
          if ((value >> bit) & 1) want |= 1u << i;
        }
        for (int form = 0; form < 3; ++form) {
          ASSERT_EQ(forms[form](blob, len, start, count), want)
              << "window" << (form == 0 ? "1" : form == 1 ? "8" : "32") << " len " << len << " start " << start
              << " count " << count;
        }
      }
    }
  }
}

TEST(BitVectorTest, BitFieldNext) {
  uint32_t zero[3] = {0, 0, 0};
  // The search begins at index + 1, so -1 includes bit 0. Finding nothing is reported as count.
  EXPECT_EQ(CvBitFieldNext(zero, 70, -1), 70);
  EXPECT_EQ(CvBitFieldNext(zero, 70, 69), 70);

  // Bits past count are set but must not be seen.
  uint32_t bits[2] = {0x00000012u, 0xFFFFFFF0u};  // bits 1, 4, and 36..63
  EXPECT_EQ(CvBitFieldNext(bits, 36, -1), 1);
  EXPECT_EQ(CvBitFieldNext(bits, 36, 1), 4);
  EXPECT_EQ(CvBitFieldNext(bits, 36, 4), 36);
  EXPECT_EQ(CvBitFieldNext(bits, 36, 35), 36);
  // Here 36 is a bit that was found, whereas with count 36 it meant none; a caller tells them
  // apart by comparing with count.
  EXPECT_EQ(CvBitFieldNext(bits, 37, 4), 36);
  EXPECT_EQ(CvBitFieldNext(bits, 64, 40), 41);
  EXPECT_EQ(CvBitFieldNext(bits, 5, 4), 5);
  EXPECT_EQ(CvBitFieldNext(bits, 5, 100), 5);

  // Against a plain scan, with a count that stops inside the only word given.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    const int count = 1 + static_cast<int>(rng() % 96);
    std::vector<uint32_t> words(static_cast<size_t>((count + 31) / 32));
    // Combining three draws leaves a bit set one time in eight, which makes longer gaps between
    // set bits.
    for (auto& w : words) w = rng() & rng() & rng();
    for (int index = -1; index < count; ++index) {
      int want = count;
      for (int i = index + 1; i < count; ++i) {
        if ((words[static_cast<size_t>(i / 32)] >> (i % 32)) & 1) {
          want = i;
          break;
        }
      }
      ASSERT_EQ(CvBitFieldNext(words.data(), count, index), want) << count << " " << index;
    }
  }
}

TEST(BitVectorTest, Printing) {
  const uint8_t blob[5] = {0x00, 0x1F, 0xA0, 0x0B, 0xFF};
  testing::internal::CaptureStdout();
  printbits(blob, 5);
  std::fflush(stdout);
  // Bytes appear in memory order and a zero digit prints as a dot.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[.. 1f a. .b ff]");
  testing::internal::CaptureStdout();
  printhex32(blob, 5);
  std::fflush(stdout);
  // The first four bytes form one little-endian word; the fifth does not fill another and is left
  // out.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{ 0x0ba01f00, }");
  testing::internal::CaptureStdout();
  printbytes(blob, 2);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{ 0x00, 0x1f,  };");
  testing::internal::CaptureStdout();
  printbytes2(blob, 2);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 1f ");
}

}  // namespace
