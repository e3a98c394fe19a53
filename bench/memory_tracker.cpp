// cv_new+cv_delete of the memory tracker against glibc malloc+free: sizes 8..512 B charged to 100
// sites, batches of 64 blocks freed in an interleaved order; one thread (the target) and eight.
//
//   bench_memory_tracker [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "diag/tracker/memory_tracker.h"

namespace {

// Times two allocators behind the same pair of static functions, so one templated work loop serves
// both. Each thread gets its own request list, generated before it starts from a seed that depends
// only on its index, so both allocators see identical sizes and sites. Threads warm up, wait at a
// shared flag and are timed together until the last one has joined.
constexpr int kBatch = 64;
constexpr int kSequence = 4096;

struct Request {
  unsigned size;
  void* site;
};

// Sites are made-up addresses 64 bytes apart, used here only as tags and not dereferenced: pick 99
// gives 0x400000 + 6336 = 0x4018C0.
std::vector<Request> MakeRequests(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<unsigned> size(8, 512);
  std::uniform_int_distribution<uintptr_t> site(0, 99);
  std::vector<Request> out(kSequence);
  for (Request& r : out) r = {size(random), reinterpret_cast<void*>(0x400000 + site(random) * 64)};
  return out;
}

struct Glibc {
  static void* Allocate(const Request& r) { return std::malloc(r.size); }
  static void Release(void* p) { std::free(p); }
};

struct Tracker {
  static void* Allocate(const Request& r) { return cv_new(r.size, r.site); }
  static void Release(void* p) { cv_delete(p); }
};

// Releases even slots before odd ones, so blocks are not freed in allocation order. The volatile
// write touches each block and keeps the allocation from being optimised away. Every round ends
// with nothing held.
template <class A>
void Work(const std::vector<Request>& requests, long rounds) {
  void* held[kBatch];
  size_t at = 0;
  for (long r = 0; r < rounds; ++r) {
    for (int i = 0; i < kBatch; ++i) {
      held[i] = A::Allocate(requests[at]);
      static_cast<volatile char*>(held[i])[0] = 1;
      at = (at + 1) % requests.size();
    }
    for (int i = 0; i < kBatch; i += 2) A::Release(held[i]);
    for (int i = 1; i < kBatch; i += 2) A::Release(held[i]);
  }
}

template <class A>
double NanosecondsPerPair(int threads, long rounds) {
  std::vector<std::vector<Request>> requests;
  for (int t = 0; t < threads; ++t) requests.push_back(MakeRequests(11 + t));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Captures t by value because the loop variable changes while threads start; the rest is
    // shared by reference and outlives them through the joins.
    pool.emplace_back([&, t] {
      // The added 1 guarantees a warm-up round even when rounds is below 10.
      Work<A>(requests[t], rounds / 10 + 1);
      ready.fetch_add(1);
      while (!go.load()) {
      }
      Work<A>(requests[t], rounds);
    });
  }
  while (ready.load() != threads) {
  }
  // The clock starts before the flag is raised, so no measured work is missed.
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : pool) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts pairs of all threads: 20000 rounds on 8 threads are 10,240,000 pairs, so 0.1024 s gives
  // 10 ns.
  return wall * 1e9 / (static_cast<double>(rounds) * kBatch * threads);
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
  std::printf("cv_new+cv_delete vs glibc malloc+free, sizes 8..512, 100 sites, batches of %d, %ld rounds per thread\n",
              kBatch, rounds);
  for (int threads : {1, 8}) {
    double g = 1e30, t = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
      g = std::min(g, NanosecondsPerPair<Glibc>(threads, rounds));
      t = std::min(t, NanosecondsPerPair<Tracker>(threads, rounds));
    }
    std::printf("%d thread%s: glibc %.2f ns/pair, tracker %.2f ns/pair, ratio %.2fx%s\n", threads,
                threads == 1 ? " " : "s", g, t, t / g, threads == 1 ? " (target: at most 5.00x)" : "");
  }
  // Runs after the last measurement, so it cannot affect the printed figures.
  SetMemTrackFlags(4);
  return 0;
}
