// Cost of announcing a lock priority against the cost of the lock itself: an in-order
// EnterLockPriority / LeaveLockPriority pair against lock / unlock of an uncontended std::mutex,
// on 1 thread and on 8 threads at once (each thread its own mutex and its own priorities). Each
// side runs several times in alternation; the best pass counts.
#include <barrier>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/system/lock_priority.h"

namespace {

constexpr long kPairs = 10'000'000;
constexpr int kPasses = 5;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MutexLoop() {
  std::mutex m;
  for (long i = 0; i < kPairs; ++i) {
    m.lock();
    m.unlock();
  }
}

void PriorityLoop() {
  // One outer priority held throughout, so each pair pushes on and pops off a non-empty stack.
  PriortyRecordManager::EnterLockPriority(10);
  for (long i = 0; i < kPairs; ++i) {
    PriortyRecordManager::EnterLockPriority(20);
    PriortyRecordManager::LeaveLockPriority(20);
  }
  PriortyRecordManager::LeaveLockPriority(10);
}

// Wall time of `threads` threads each running `loop` once, started together.
double RunOn(int threads, void (*loop)()) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      loop();
    });
  }
  const auto begin = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& th : pool) th.join();
  return Seconds(begin);
}

}  // namespace

int main() {
  std::printf("lock_priority: %ld in-order pairs per thread, best of %d passes\n", kPairs, kPasses);
  for (int threads : {1, 8}) {
    double best_mutex = 1e9, best_priority = 1e9;
    for (int pass = 0; pass < kPasses; ++pass) {
      double t = RunOn(threads, MutexLoop);
      if (t < best_mutex) best_mutex = t;
      t = RunOn(threads, PriorityLoop);
      if (t < best_priority) best_priority = t;
    }
    std::printf("  %d thread%s: std::mutex %6.1f ns/pair  Enter+Leave %6.1f ns/pair  ratio %.3f (target <= 2)\n",
                threads, threads == 1 ? " " : "s", best_mutex * 1e9 / kPairs, best_priority * 1e9 / kPairs,
                best_priority / best_mutex);
  }
  return 0;
}
