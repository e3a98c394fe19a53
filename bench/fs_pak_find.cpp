// Pack::FindRecord over 200,000 names (read lock, hash index) against a plain
// std::unordered_map<std::string, ...> lookup of the same names, in the same run and order.
// Target: at most 2x the baseline.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "patcher/fs/pack.h"
#include "patcher/fs/pak_key.h"

namespace {

const uint8_t kBenchKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int kPasses = 5;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 200000;
  // Zero, negative numbers and text that is not a number all fall back to the default.
  if (records <= 0) records = 200000;
  SetPakArchiveKey(kBenchKey);
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/bench_pak_XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  std::string path = folder + "/find.pak";
  Pack pack;
  if (!pack.Open(path.c_str(), Pack::kOpenCreate)) return 1;
  std::vector<std::string> names;
  std::unordered_map<std::string, int> map;
  char name[64];
  for (int i = 0; i < records; ++i) {
    // The running index makes every name unique, which the final count relies on: 1000 gives
    // objects/set000/part01/file001000.dat.
    std::snprintf(name, sizeof name, "objects/set%03d/part%02d/file%06d.dat", i % 500, i % 37, i);
    names.push_back(name);
    int64_t size = 100;
    pack.AddRecord(name, &size);
    map.emplace(name, i);
  }
  // Lookups should not follow insertion order, which would favour the caches. The fixed seed gives
  // the same order in each run, and both sides walk the same list.
  std::shuffle(names.begin(), names.end(), std::mt19937(5));
  double best = 1e9, bestBase = 1e9;
  size_t found = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    // Adding up the hits keeps the lookups from being optimised away and feeds the check after the
    // loop.
    for (const std::string& n : names) found += pack.FindRecord(n.c_str()) != nullptr;
    best = std::min(best, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (const std::string& n : names) found += map.find(n) != map.end();
    bestBase = std::min(bestBase, Seconds(start));
  }
  // Every lookup on both sides must hit: 200000 names in 5 passes make 2000000 hits. A single miss
  // ends the program without printing a result.
  if (found != static_cast<size_t>(2 * kPasses) * names.size()) return 1;
  // Seconds per pass become nanoseconds per name: 0.02 s over 200000 names is 100 ns.
  std::printf("FindRecord, %d names: %.1f ns each; unordered_map<std::string>: %.1f ns each; ratio %.2fx (target <= 2x)\n",
              records, best * 1e9 / records, bestBase * 1e9 / records, best / bestBase);
  pack.Close();
  unlink(path.c_str());
  rmdir(folder.c_str());
  ClearPakArchiveKey();
  return 0;
}
