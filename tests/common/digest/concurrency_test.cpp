// The digest functions keep no shared state: the same inputs hashed on several threads at once give
// the results of a single thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/digest/md5.h"
#include "common/digest/sha1.h"
#include "common/digest/sha256_crypt.h"
#include "common/digest/whirlpool.h"
#include "digest_test_util.h"

namespace {

// Holds copies of the digests, so they outlive the contexts and buffers that produced them.
struct Results {
  std::string crypt_text;
  unsigned char md5[16];
  unsigned char sha1[20];
  unsigned char whirlpool[64];
};

// The index goes into both key and salt, so a result mixed up between threads would show.
Results Compute(int index, const std::vector<unsigned char>& data) {
  Results r;
  std::string key = "key number " + std::to_string(index);
  std::string salt = "$5$rounds=1000$salt" + std::to_string(index);
  char text[81];
  sha256_crypt(key.c_str(), salt.c_str(), text);
  r.crypt_text = text;

  MD5Context context;
  MD5Init(&context);
  // 1000 is not a multiple of MD5's 64-byte block, so the context must carry a partial block
  // between calls. For 50777 bytes there are 50 full pieces and one of 777.
  for (size_t offset = 0; offset < data.size(); offset += 1000)
    MD5Update(&context, data.data() + offset, static_cast<unsigned>(std::min<size_t>(1000, data.size() - offset)));
  MD5Final(r.md5, &context);

  sha1_signed(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
              reinterpret_cast<char*>(r.sha1));
  // The temporary hash object lives until the end of this statement, so its result must be copied
  // here.
  std::memcpy(r.whirlpool, CWhirlpoolHash(data.data(), static_cast<unsigned>(data.size()))(), 64);
  return r;
}

TEST(DigestConcurrency, ThreadsGiveTheSingleThreadResults) {
  constexpr int kThreads = 4;
  std::mt19937 rng(99);
  std::vector<std::vector<unsigned char>> inputs;
  std::vector<Results> expected;
  // The reference results are computed before any thread starts.
  for (int i = 0; i < kThreads; ++i) {
    inputs.push_back(digest_test::RandomBytes(rng, 50000 + 777 * i));
    expected.push_back(Compute(i, inputs[i]));
  }

  // Sized up front, so each thread writes only its own element and nothing reallocates.
  std::vector<Results> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Repeating lengthens the overlap between threads; only the last result is compared.
      for (int repeat = 0; repeat < 3; ++repeat) got[i] = Compute(i, inputs[i]);
    });
  // All threads must finish before got is read.
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(expected[i].crypt_text, got[i].crypt_text) << i;
    EXPECT_EQ(0, std::memcmp(expected[i].md5, got[i].md5, 16)) << i;
    EXPECT_EQ(0, std::memcmp(expected[i].sha1, got[i].sha1, 20)) << i;
    EXPECT_EQ(0, std::memcmp(expected[i].whirlpool, got[i].whirlpool, 64)) << i;
  }
}

}  // namespace
