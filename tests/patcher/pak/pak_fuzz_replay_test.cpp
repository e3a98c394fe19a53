// Replays the pak fuzz target's corpus and reproducers through its harness, plus a few
// deterministic mutations of each seed, so the harness and its checks run in every build.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/log_recorder.h"
#include "support/test_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') out.push_back(folder + "/" + e->d_name);
  }
  closedir(dir);
  return out;
}

int Feed(const std::string& bytes) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(PakFuzzReplay, CorpusAndReproducers) {
  cvtest::LogRecorder quiet;  // refusals are logged; keep them out of the test output
  std::vector<std::string> seeds = FilesIn(std::string(CV_PAK_FUZZ_DIR) + "/corpus");
  ASSERT_GE(seeds.size(), 1u);
  for (const std::string& path : FilesIn(std::string(CV_PAK_FUZZ_DIR) + "/crashes")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Feed(cvtest::ReadText(path)), 0);
  }
  std::mt19937 rng(7);
  for (const std::string& path : seeds) {
    SCOPED_TRACE(path);
    std::string seed = cvtest::ReadText(path);
    quiet.Clear();
    EXPECT_EQ(Feed(seed), 0);
    EXPECT_FALSE(quiet.Contains("refused")) << "every seed is a readable archive: " << quiet.All();
    for (int round = 0; round < 40; ++round) {
      std::string mutated = seed;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips && !mutated.empty(); ++i) {
        size_t at = rng() % mutated.size();
        // Mostly the table and header, where the checks are.
        if (mutated.size() > 1024 && rng() % 4 != 0) at = mutated.size() - 1 - rng() % 1024;
        mutated[at] = static_cast<char>(rng());
      }
      EXPECT_EQ(Feed(mutated), 0);
    }
  }
}

}  // namespace
