// NormalizeMountPath and JoinPath on typical game paths: nanoseconds per call, against a plain copy
// of the same texts into a fresh engine string (the floor: one allocation and a copy per call).
#include <chrono>
#include <cstdio>

#include "base/path_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The timed loops index these eight entries with i & 7, so they are used in turn: i = 9 picks
// entry 1. Another count needs the masks, the size of mounts and its filling loop in main changed
// as well.
const char* const kMountPaths[] = {
    "Game\\Bin32\\",          "/master/Levels/Town/",     "c:/Corvane/Data",           "Data\\Paks\\Patch_0123",
    "./local/cache",          "/tmp",                     "Master\\Textures\\Terrain\\", "/",
};
const char* const kDirs[] = {"/master/levels/town", "data/paks/", "c:\\corvane\\data\\", "/tmp"};
const char* const kNames[] = {"terrain/heightmap.dat", "patch_0123.pak", "/objects/tree_01.cgf", "deleted.txt"};

// Each timed call adds the length of its result here. Volatile reads and writes must take place,
// so the compiler can't drop the result as unused.
volatile size_t g_sink;

template <typename F>
double NsPerCall(int calls, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

}  // namespace

int main() {
  const int kCalls = 2000000;
  CryString mounts[8], dirs[4], names[4];
  // The inputs become engine strings before any clock starts, so building them is not charged to
  // NormalizeMountPath or JoinPath.
  for (int i = 0; i < 8; ++i) mounts[i] = kMountPaths[i];
  for (int i = 0; i < 4; ++i) {
    dirs[i] = kDirs[i];
    names[i] = kNames[i];
  }
  double best_norm = 1e30, best_join = 1e30, best_copy = 1e30;
  for (int round = 0; round < 3; ++round) {
    double n = NsPerCall(kCalls, [&](int i) { g_sink = g_sink + NormalizeMountPath(mounts[i & 7]).GetLength(); });
    // The name moves on once every four calls, so 16 calls cover all 16 pairs: i = 6 joins dirs[2]
    // with names[1].
    double j = NsPerCall(kCalls, [&](int i) { g_sink = g_sink + JoinPath(dirs[i & 3], names[(i >> 2) & 3]).GetLength(); });
    double c = NsPerCall(kCalls, [&](int i) { g_sink = g_sink + CryString(kMountPaths[i & 7]).GetLength(); });
    if (n < best_norm) best_norm = n;
    if (j < best_join) best_join = j;
    if (c < best_copy) best_copy = c;
  }
  printf("NormalizeMountPath : %.1f ns/call (%.2fx the baseline)\n", best_norm, best_norm / best_copy);
  printf("JoinPath           : %.1f ns/call (%.2fx the baseline)\n", best_join, best_join / best_copy);
  printf("baseline (copy of the text into a new engine string): %.1f ns/call\n", best_copy);
  return 0;
}
