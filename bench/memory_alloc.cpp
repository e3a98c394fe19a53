// CryMalloc + CryFree pairs over 8 to 512 bytes against glibc malloc + free, measured in the same run
// with the same size sequence, on one thread and on eight threads.
//
//   bench_memory_alloc [rounds]
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "common/memory/cry_memory.h"

namespace {

constexpr int kBatch = 64;       // blocks held at once before they are freed again
constexpr int kSizes = 4096;     // the size sequence, 8 to 512 bytes

std::vector<size_t> MakeSizes(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(8, 512);
  std::vector<size_t> sizes(kSizes);
  for (size_t& s : sizes) s = pick(random);
  return sizes;
}

struct Glibc {
  static void* Allocate(size_t n) { return std::malloc(n); }
  static void Release(void* p) { std::free(p); }
};

struct Cry {
  static void* Allocate(size_t n) {
    size_t allocated;
    return CryMalloc(n, allocated);
  }
  static void Release(void* p) { CryFree(p); }
};

// Runs `rounds` rounds: each allocates kBatch blocks (touching the first byte) and frees them in an
// interleaved order. Returns the number of pairs.
template <class Allocator>
long Work(const std::vector<size_t>& sizes, long rounds) {
  void* held[kBatch];
  size_t at = 0;
  for (long r = 0; r < rounds; ++r) {
    for (int i = 0; i < kBatch; ++i) {
      held[i] = Allocator::Allocate(sizes[at]);
      static_cast<volatile char*>(held[i])[0] = 1;
      at = (at + 1) % sizes.size();
    }
    for (int i = 0; i < kBatch; i += 2) Allocator::Release(held[i]);
    for (int i = 1; i < kBatch; i += 2) Allocator::Release(held[i]);
  }
  return rounds * kBatch;
}

template <class Allocator>
double NanosecondsPerPair(int threads, long rounds) {
  std::vector<std::vector<size_t>> sizes;
  for (int t = 0; t < threads; ++t) sizes.push_back(MakeSizes(77 + t));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<double> seconds(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Work<Allocator>(sizes[t], rounds / 10 + 1);  // warm up this thread's caches
      ready.fetch_add(1);
      while (!go.load()) {
      }
      auto start = std::chrono::steady_clock::now();
      Work<Allocator>(sizes[t], rounds);
      seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  while (ready.load() != threads) {
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Wall time per pair of all threads together: the throughput view.
  return wall * 1e9 / (static_cast<double>(rounds) * kBatch * threads);
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 40000;
  std::printf("CryMalloc+CryFree vs glibc malloc+free, sizes 8..512, batches of %d, %ld rounds per thread\n",
              kBatch, rounds);
  for (int threads : {1, 8}) {
    // Alternating runs, best of each: a noisy neighbour hurts both sides alike.
    double glibc = 1e30;
    double cry = 1e30;
    for (int repeat = 0; repeat < 9; ++repeat) {
      glibc = std::min(glibc, NanosecondsPerPair<Glibc>(threads, rounds));
      cry = std::min(cry, NanosecondsPerPair<Cry>(threads, rounds));
    }
    std::printf("%d thread%s: glibc %.2f ns/pair, CryMalloc %.2f ns/pair, ratio %.2fx%s\n", threads,
                threads == 1 ? " " : "s", glibc, cry, cry / glibc,
                threads == 1 ? " (target: at most 1.50x)" : "");
  }
  return 0;
}
