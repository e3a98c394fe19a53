/*
 * Pins a set of hash functions to fixed results and checks that they read nothing beyond the key.
 * AllHashes wraps functions of different signatures in one calling form, and both the verification
 * test and the memory test walk that table, so a new entry is covered by the two of them. The
 * remaining tests call functions directly for reference values, for empty or null input and for
 * the way CityHash128 derives its seed.
 */
#include "common/hash/hash_functions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The hash test suite's calling form: key, length, 32-bit seed, result bytes.
using TestHash = std::function<void(const void*, int, uint32_t, void*)>;

// The field bits sets the result size for the callers' buffers. It has to be at least 32, because
// Verification reads four result bytes, and at most 128, because ReadsOnlyTheKey keeps results in
// 16 bytes.
struct Named {
  const char* name;
  int bits;
  TestHash hash;
  uint32_t verification;
};

// Copies bytes because out may not be aligned for T. It writes sizeof(T) bytes, so the wrapped
// function's return type must agree with the entry's bits.
template <typename T>
void Put(void* out, T v) {
  std::memcpy(out, &v, sizeof(v));
}

// Variants of one algorithm share a verification value, as the two Murmur1 entries and the first
// three Murmur2 entries do, and so must hash alike.
std::vector<Named> AllHashes() {
  return {
      {"Murmur1", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash1(k, n, s)); }, 0x9EA7D056},
      {"Murmur1Aligned", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash1Aligned(k, n, s)); }, 0x9EA7D056},
      {"Murmur2", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash2(k, n, s)); }, 0x27864C1E},
      {"MurmurNeutral2", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHashNeutral2(k, n, s)); }, 0x27864C1E},
      {"MurmurAligned2", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHashAligned2(k, n, s)); }, 0x27864C1E},
      {"Murmur2A", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash2A(k, n, s)); }, 0x7FBD4396},
      {"Murmur64A", 64, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash64A(k, n, s)); }, 0x1F0D3804},
      {"Murmur64B", 64, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurHash64B(k, n, s)); }, 0xDD537C05},
      {"FNV", 32, FNV, 0xE3CBBE91},
      {"lookup3", 32, lookup3_test, 0x3D83917A},
      {"SuperFastHash", 32, [](const void* k, int n, uint32_t s, void* o) { SuperFastHash(k, n, s, o); }, 0x980ACD1D},
      {"MurmurOAAT", 32, [](const void* k, int n, uint32_t s, void* o) { Put(o, MurmurOAAT(k, n, s)); }, 0x5363BD98},
      {"Crap8", 32,
       [](const void* k, int n, uint32_t s, void* o) {
         Put(o, Crap8(static_cast<const unsigned char*>(k), static_cast<uint32_t>(n), s));
       },
       0x743E97A1},
      {"sumhash", 32, sumhash, 0x0000A9AC},
      {"sumhash32", 32, sumhash32, 0xF5562C80},
      {"City64", 64,
       [](const void* k, int n, uint32_t s, void* o) {
         Put(o, CityHash64WithSeed(static_cast<const char*>(k), static_cast<size_t>(n), s));
       },
       0x45754A6F},
      {"City128", 128,
       [](const void* k, int n, uint32_t s, void* o) {
         // The 32-bit seed fills the first half of the seed pair and the second half is 0. The
         // result's halves are stored at offsets 0 and 8.
         const auto h = CityHash128WithSeed(static_cast<const char*>(k), static_cast<size_t>(n), {s, 0});
         Put(o, h.first);
         Put(static_cast<char*>(o) + 8, h.second);
       },
       0x94B0EF46},
  };
}

// The hash test suite's verification: keys {}, {0}, {0,1}, ... {0..254} hashed with seed 256 - n,
// then the concatenated results hashed with seed 0; the first four bytes, little-endian.
uint32_t Verification(const Named& h) {
  const int bytes = h.bits / 8;
  std::vector<uint8_t> key(256), hashes(static_cast<size_t>(bytes) * 256), final_hash(static_cast<size_t>(bytes));
  for (int i = 0; i < 256; ++i) {
    // The key grows by one byte per round, and key[i] is not yet part of the i bytes hashed: round
    // 2 hashes {0, 1} with seed 254 and stores its result at 2 * bytes.
    key[i] = static_cast<uint8_t>(i);
    h.hash(key.data(), i, static_cast<uint32_t>(256 - i), &hashes[static_cast<size_t>(i * bytes)]);
  }
  // The second pass covers 1024 bytes for a 32-bit hash and 4096 for a 128-bit one.
  h.hash(hashes.data(), bytes * 256, 0, final_hash.data());
  return static_cast<uint32_t>(final_hash[0]) | static_cast<uint32_t>(final_hash[1]) << 8 |
         static_cast<uint32_t>(final_hash[2]) << 16 | static_cast<uint32_t>(final_hash[3]) << 24;
}

TEST(HashFunctionsTest, VerificationValues) {
  for (const Named& h : AllHashes()) {
    EXPECT_EQ(Verification(h), h.verification) << h.name << std::hex << " got 0x" << Verification(h);
  }
}

TEST(HashFunctionsTest, Lookup3ReferenceValues) {
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(lookup3("", 0, 0), 0xdeadbeefu);
  // The 30 bytes do not divide into lookup3's 12-byte blocks, so a tail of six is hashed as well.
  // The next check changes only the seed.
  EXPECT_EQ(lookup3(text, 30, 0), 0x17770551u);
  EXPECT_EQ(lookup3(text, 30, 1), 0xcd628161u);
}

TEST(HashFunctionsTest, SmallCases) {
  uint32_t out = 0;
  FNV("", 0, 0, &out);
  // With no input and seed 0, what remains is the 32-bit FNV starting value.
  EXPECT_EQ(out, 0x811c9dc5u);
  sumhash("", 0, 1234, &out);
  EXPECT_EQ(out, 1234u);
  const unsigned char high[] = {0xFF, 0x80};
  sumhash(high, 2, 1, &out);
  // The sum is 384; signed bytes would give 1 - 1 - 128.
  EXPECT_EQ(out, 1u + 0xFF + 0x80);  // bytes count unsigned
  const unsigned char words[] = {1, 0, 0, 0, 2, 0, 0, 0, 9};
  sumhash32(words, 9, 10, &out);
  // The two little-endian words 1 and 2 are added to the seed 10.
  EXPECT_EQ(out, 13u);  // the trailing byte is ignored
  // A null key must give 0 even with a positive length.
  EXPECT_EQ(SuperFastHash(nullptr, 5), 0u);
  EXPECT_EQ(SuperFastHash(reinterpret_cast<const signed char*>("abc"), 0), 0u);
  EXPECT_EQ(SuperFastHash(reinterpret_cast<const signed char*>("abc"), -1), 0u);
  out = 1;
  SuperFastHash("abc", 3, 99, &out);
  // The seed 99 must have no effect: the form with a seed has to match the form without one.
  EXPECT_EQ(out, SuperFastHash(reinterpret_cast<const signed char*>("abc"), 3));
  EXPECT_EQ(MurmurOAAT("", 0, 77), 77u);
}

// Test data of CityHash's own test program: a byte stream from a 64-bit generator.
std::vector<char> CityTestData(size_t size) {
  std::vector<char> data(size);
  uint64_t a = 9, b = 777;
  const uint64_t k0 = 0xc3a5c85c97cb3127ULL;
  for (size_t i = 0; i < size; ++i) {
    // The new a uses b from the round before, so swapping the two updates would change the stream.
    // Unsigned 64-bit arithmetic wraps, which the generator relies on.
    a = (a ^ (a >> 41)) * k0 + b;
    b = (b ^ (b >> 41)) * k0 + i;
    data[i] = static_cast<char>(static_cast<uint8_t>(b >> 37));
  }
  return data;
}

TEST(HashFunctionsTest, CityHashEmptyInputRow) {
  const std::vector<char> data = CityTestData(16);
  const uint64_t k0 = 0xc3a5c85c97cb3127ULL;
  // At length 0 the data must not count, so these results depend on constants and seeds alone.
  EXPECT_EQ(CityHash64(data.data(), 0), 0x9ae16a3b2f90404fULL);
  EXPECT_EQ(CityHash64WithSeed(data.data(), 0, 1234567), 0x75106db890237a4aULL);
  EXPECT_EQ(CityHash64WithSeeds(data.data(), 0, 1234567, k0), 0x3feac5f636039766ULL);
}

TEST(HashFunctionsTest, City128ShortInputs) {
  // Below 16 bytes the seed is made from the key itself; 8..15 bytes hash no further data.
  const char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint64_t k0 = 0xc3a5c85c97cb3127ULL, k1 = 0xb492b66fbe98f273ULL, k3 = 0xc949d7c7509e6557ULL;
  for (size_t len = 0; len <= 16; ++len) {
    uint64_t first, last;
    std::pair<uint64_t, uint64_t> expected;
    if (len >= 16) {
      // At 16 bytes the whole key goes into the seed and nothing is left to hash.
      std::memcpy(&first, key, 8);
      std::memcpy(&last, key + 8, 8);
      expected = CityHash128WithSeed(key + 16, 0, {first ^ k3, last});
    } else if (len >= 8) {
      std::memcpy(&first, key, 8);
      // The last eight bytes may overlap the first eight: at length 10 they are bytes 2 to 9. The
      // length itself enters the seed through len * k0.
      std::memcpy(&last, key + len - 8, 8);
      expected = CityHash128WithSeed(nullptr, 0, {first ^ (len * k0), last ^ k1});
    } else {
      // Fewer than eight bytes cannot fill a 64-bit word, so the key is hashed as data under a
      // fixed seed.
      expected = CityHash128WithSeed(key, len, {k0, k1});
    }
    EXPECT_EQ(CityHash128(key, len), expected) << len;
  }
  EXPECT_NE(CityHash128(key, 9), CityHash128(key, 10));
}

// Every function with the key's last byte just before a page the process may not read (a read past
// the key faults), and with the key starting at each offset 0..7 from 8-byte alignment; lengths
// 0..300. Results do not depend on where the key lies.
TEST(HashFunctionsTest, ReadsOnlyTheKey) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = 2 * page;
  uint8_t* base = static_cast<uint8_t*>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // The third page becomes unreadable, so an access at fence or just behind it stops the test
  // program.
  ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
  uint8_t* const fence = base + span;

  std::vector<uint8_t> pattern(320);
  // The multiplier is odd, so any 256 neighbouring bytes of the pattern differ and a read from the
  // wrong place is likely to change the hash.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 131 + 17);

  for (const Named& h : AllHashes()) {
    const size_t result_bytes = static_cast<size_t>(h.bits / 8);
    for (int len = 0; len <= 300; ++len) {
      uint8_t reference[16] = {};
      h.hash(pattern.data(), len, 7, reference);
      // The key ends exactly at the fence. At length 0 the pointer is the fence itself, so reading
      // even one byte would fault.
      uint8_t* at_fence = fence - len;
      std::memcpy(at_fence, pattern.data(), static_cast<size_t>(len));
      uint8_t out[16] = {};
      h.hash(at_fence, len, 7, out);
      ASSERT_EQ(std::memcmp(out, reference, result_bytes), 0) << h.name << " len " << len;
      for (int offset = 0; offset < 8; ++offset) {
        // base is page-aligned, so offset alone decides the alignment of the key.
        uint8_t* shifted = base + page + offset;
        std::memcpy(shifted, pattern.data(), static_cast<size_t>(len));
        h.hash(shifted, len, 7, out);
        ASSERT_EQ(std::memcmp(out, reference, result_bytes), 0) << h.name << " len " << len << " offset " << offset;
      }
    }
  }
  // The 64-bit City forms without a seed, and CityHash128.
  for (int len = 0; len <= 300; ++len) {
    // The same fence placement as above, compared with the result for the pattern in ordinary
    // memory.
    const char* at_fence = reinterpret_cast<const char*>(fence - len);
    std::memcpy(const_cast<char*>(at_fence), pattern.data(), static_cast<size_t>(len));
    const char* copy = reinterpret_cast<const char*>(pattern.data());
    ASSERT_EQ(CityHash64(at_fence, static_cast<size_t>(len)), CityHash64(copy, static_cast<size_t>(len)));
    ASSERT_EQ(CityHash128(at_fence, static_cast<size_t>(len)), CityHash128(copy, static_cast<size_t>(len)));
    ASSERT_EQ(CityHash64WithSeeds(at_fence, static_cast<size_t>(len), 1, 2),
              CityHash64WithSeeds(copy, static_cast<size_t>(len), 1, 2));
  }
  munmap(base, span + page);
}

}  // namespace
