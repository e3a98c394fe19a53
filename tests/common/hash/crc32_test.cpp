/*
 * Checks the CRC-32 generator against known values and against zlib as an independent reference.
 * Long input can be fed in chunks: each call takes the inverted result of the call before as its
 * start value, beginning with the inverse of 0. The lowercase form must equal the plain CRC of the
 * same bytes passed through CvToLower.
 */
#include "common/hash/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text/string_utils.h"

namespace {

// The using declarations make these two base members callable from the tests.
class Crc32Probe : public Crc32Gen {
 public:
  using Crc32Gen::get_CRC32;
  using Crc32Gen::reflect;
};

TEST(Crc32Test, CheckValue) {
  Crc32Gen crc;
  // The short form must match an explicit start value of 0xFFFFFFFF.
  EXPECT_EQ(crc.GetCRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc.GetCRC32("123456789", 9, 0xFFFFFFFFu), 0xCBF43926u);
  EXPECT_EQ(crc.GetCRC32(""), 0u);
  Crc32Probe probe;
  EXPECT_EQ(probe.get_CRC32("123456789", 9, 0xFFFFFFFFu), 0xCBF43926u);
}

TEST(Crc32Test, TableIsZlibs) {
  Crc32Gen crc;
  const auto* zlib_table = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(crc.Table()[i], static_cast<uint32_t>(zlib_table[i])) << i;
  Crc32Gen copy;
  // A repeated Init and an assignment must both leave a usable table.
  copy.Init();
  copy = crc;
  EXPECT_EQ(std::memcmp(copy.Table(), crc.Table(), 256 * sizeof(uint32_t)), 0);
}

TEST(Crc32Test, Reflect) {
  EXPECT_EQ(Crc32Probe::reflect(0x1, 8), 0x80u);
  // The lowest four bits 0011 turn into 1100.
  EXPECT_EQ(Crc32Probe::reflect(0x3, 4), 0xCu);
  EXPECT_EQ(Crc32Probe::reflect(0xFF00, 8), 0x0u);  // only the lowest n bits
  // These are the two usual spellings of the CRC-32 polynomial, bit-reversed from each other.
  EXPECT_EQ(Crc32Probe::reflect(0x04C11DB7, 32), 0xEDB88320u);
  EXPECT_EQ(Crc32Probe::reflect(0x1234, 0), 0u);
  EXPECT_EQ(Crc32Probe::reflect(0x1234, -3), 0u);
}

TEST(Crc32Test, RandomChunksAgainstZlib) {
  std::mt19937 rng(4242);
  Crc32Gen crc;
  for (int round = 0; round < 50; ++round) {
    std::vector<char> data(rng() % 20000);
    for (char& c : data) c = static_cast<char>(rng());
    const uint32_t expected = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    uint32_t running = 0;  // the result of nothing so far
    for (size_t done = 0; done < data.size();) {
      // The chunk length can be 0, so an empty call must hand back the running value unchanged.
      const size_t n = std::min<size_t>(data.size() - done, rng() % 3000);
      running = crc.GetCRC32(data.data() + done, static_cast<int>(n), ~running);
      done += n;
    }
    ASSERT_EQ(running, expected) << round;

    // Lowercase over the same chunks equals the plain CRC of the lowered bytes.
    std::vector<char> lowered(data);
    for (char& c : lowered) c = CvToLower(c);
    const uint32_t lowered_crc = crc32(0, reinterpret_cast<const Bytef*>(lowered.data()), static_cast<uInt>(lowered.size()));
    running = 0;
    for (size_t done = 0; done < data.size();) {
      const size_t n = std::min<size_t>(data.size() - done, rng() % 9000);
      running = crc.GetCRC32Lowercase(data.data() + done, static_cast<int>(n), ~running);
      done += n;
    }
    ASSERT_EQ(running, lowered_crc) << round;
  }
}

TEST(Crc32Test, LowercaseText) {
  Crc32Gen crc;
  EXPECT_EQ(crc.GetCRC32Lowercase("Hello WORLD"), crc.GetCRC32("hello world"));
  // Bytes of 0x80 and above pass unchanged, as CvToLower leaves them.
  const char mixed[] = "ABC\xC3\x89\xFF" "Z";
  const char lower[] = "abc\xC3\x89\xFF" "z";
  EXPECT_EQ(crc.GetCRC32Lowercase(mixed), crc.GetCRC32(lower));
  // Length 7 counts three letters, three high bytes and the final letter.
  EXPECT_EQ(crc.GetCRC32Lowercase(mixed, 7, 0xFFFFFFFFu), crc.GetCRC32(lower));
  // Every byte value, one at a time, lowers as CvToLower lowers it.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const char lowered = CvToLower(byte);
    ASSERT_EQ(crc.GetCRC32Lowercase(&byte, 1, 0xFFFFFFFFu), crc.GetCRC32(&lowered, 1, 0xFFFFFFFFu)) << b;
  }
}

}  // namespace
