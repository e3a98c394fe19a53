// RegionHeap Malloc+Free against glibc malloc+free: 4,096 live blocks, each step frees a randomly
// chosen one and allocates a new one in its place (random lifetimes), sizes log-uniform over
// 16 B..16 KiB, and again over 16..512 B. Both sides replay the same sequence in the same run.
//
//   bench_region_heap [steps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/module_allocator.h"
#include "common/memory/memory_manager.h"
#include "common/memory/region_heap.h"

namespace {

constexpr int kLive = 4096;

struct Step {
  int slot;
  size_t size;
};

// Drawing the logarithm evenly gives each doubling of size the same share: 16..16384 spans ten
// doublings, so about a tenth of the blocks fall in 16..32 bytes and a tenth in 8..16 KiB. The
// fixed seed makes the sequence repeatable.
std::vector<Step> MakeSteps(long steps, size_t lo, size_t hi, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> logSize(std::log(static_cast<double>(lo)), std::log(static_cast<double>(hi)));
  std::uniform_int_distribution<int> slot(0, kLive - 1);
  std::vector<Step> out(static_cast<size_t>(steps));
  for (Step& s : out) s = {slot(random), static_cast<size_t>(std::exp(logSize(random)))};
  return out;
}

struct Glibc {
  void* Allocate(size_t n) { return std::malloc(n); }
  void Release(void* p) { std::free(p); }
};

// Borrows the heap; Run creates and releases it.
struct Region {
  RegionHeap* heap;
  void* Allocate(size_t n) { return heap->Malloc(n, 0); }
  void Release(void* p) { heap->Free(p); }
};

template <class A>
double NanosecondsPerPair(A& a, const std::vector<Step>& steps) {
  std::vector<void*> live(kLive, nullptr);
  // The first kLive steps also supply the starting sizes, so steps must hold at least 4,096
  // entries. This fill and the final release stay outside the timed span.
  for (int i = 0; i < kLive; ++i) live[i] = a.Allocate(steps[i].size);
  auto start = std::chrono::steady_clock::now();
  for (const Step& s : steps) {
    a.Release(live[s.slot]);
    void* p = a.Allocate(s.size);
    // The volatile store can't be optimised away, so both sides really touch the new block; p must
    // not be null.
    static_cast<volatile char*>(p)[0] = 1;
    live[s.slot] = p;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (void* p : live) a.Release(p);
  return seconds * 1e9 / static_cast<double>(steps.size());
}

void Run(const char* label, size_t lo, size_t hi, long count, const char* target) {
  std::vector<Step> steps = MakeSteps(count, lo, hi, 42);
  // Even if all 4,096 live blocks were 16 KiB, they would need 64 MiB, half the region.
  const size_t regionSize = size_t{128} << 20;
  void* region = std::malloc(regionSize);
  // Touches the pages before timing, so that first-use page faults are not charged to RegionHeap.
  std::memset(region, 0, regionSize);
  RegionHeap* heap = GetMemoryManager()->CreateRegionHeap(region, regionSize, 0);
  Glibc glibc;
  Region rh{heap};
  double g = 1e30, r = 1e30;
  // Alternating the sides and keeping each one's minimum limits the effect of passing machine
  // load.
  for (int repeat = 0; repeat < 5; ++repeat) {
    g = std::min(g, NanosecondsPerPair(glibc, steps));
    r = std::min(r, NanosecondsPerPair(rh, steps));
  }
  std::printf("%s: glibc %.2f ns/pair, RegionHeap %.2f ns/pair, ratio %.2fx%s\n", label, g, r, r / g, target);
  // The heap works inside region, so it must go before the memory does.
  heap->Release();
  std::free(region);
}

}  // namespace

int main(int argc, char** argv) {
  long steps = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::printf("RegionHeap Malloc+Free vs glibc malloc+free, %d live blocks, %ld steps, one thread\n", kLive, steps);
  Run("16 B..16 KiB", 16, 16384, steps, " (target: at most 1.30x)");
  Run("16 B..512 B ", 16, 512, steps, "");
  return 0;
}
