// Cost of a critical section against the system's own locks: an uncontended enter/leave pair
// through the scope holder and through the exported functions, against a recursive pthread mutex
// and a std::mutex; first while the process has one thread, then with a second (idle) thread alive,
// then 4 threads taking one lock in turn. Each side runs several times in alternation; the best
// pass counts.
//
//   bench_critical_section
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/system/critical_section.h"

namespace {

constexpr long kPairs = 10'000'000;
constexpr int kPasses = 5;

template <class F>
double NanosecondsPerPair(F&& pair, long pairs) {
  double best = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < pairs; ++i) pair();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (ns / static_cast<double>(pairs) < best) best = ns / static_cast<double>(pairs);
  }
  return best;
}

struct Locks {
  CvCriticalSection cs;
  pthread_mutex_t recursive;
  std::mutex plain;
  Locks() {
    CvInitializeCriticalSection(&cs, 0);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursive, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Locks() {
    pthread_mutex_destroy(&recursive);
    CvDeleteCriticalSection(&cs);
  }
};

void Uncontended(const char* label) {
  Locks l;
  double holder = NanosecondsPerPair([&] { CvCriticalSectionLock hold(&l.cs); }, kPairs);
  double calls = NanosecondsPerPair(
      [&] {
        CvEnterCriticalSection(&l.cs);
        CvLeaveCriticalSection(&l.cs);
      },
      kPairs);
  double recursive = NanosecondsPerPair(
      [&] {
        pthread_mutex_lock(&l.recursive);
        pthread_mutex_unlock(&l.recursive);
      },
      kPairs);
  double plain = NanosecondsPerPair(
      [&] {
        l.plain.lock();
        l.plain.unlock();
      },
      kPairs);
  std::printf("%s: holder %.2f ns, functions %.2f ns, recursive pthread mutex %.2f ns, std::mutex %.2f ns "
              "(holder/recursive %.2fx, holder/std::mutex %.2fx)\n",
              label, holder, calls, recursive, plain, holder / recursive, holder / plain);
}

// Threads take one lock in turn; the figure is wall time per pair over all threads.
template <class Enter, class Leave>
double Contended(int threads, long pairs_each, Enter enter, Leave leave) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    long counter = 0;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        ++ready;
        while (ready.load() < threads) {
        }
        for (long i = 0; i < pairs_each; ++i) {
          enter();
          ++counter;
          leave();
        }
      });
    }
    for (auto& th : pool) th.join();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (counter != pairs_each * threads) std::printf("lost updates!\n");
    double per = ns / static_cast<double>(pairs_each * threads);
    if (per < best) best = per;
  }
  return best;
}

}  // namespace

int main() {
  std::printf("Critical section enter+leave pairs (best of %d passes of %ld)\n", kPasses, kPairs);
  Uncontended("one thread        ");
  std::atomic<bool> stop{false};
  std::thread idle([&] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Uncontended("two threads, idle ");
  stop = true;
  idle.join();
  Locks l;
  constexpr long kEach = 500'000;
  double cs = Contended(4, kEach, [&] { CvEnterCriticalSection(&l.cs); }, [&] { CvLeaveCriticalSection(&l.cs); });
  double recursive = Contended(4, kEach, [&] { pthread_mutex_lock(&l.recursive); },
                               [&] { pthread_mutex_unlock(&l.recursive); });
  double plain = Contended(4, kEach, [&] { l.plain.lock(); }, [&] { l.plain.unlock(); });
  std::printf("4 threads, one lock: section %.2f ns, recursive pthread mutex %.2f ns, std::mutex %.2f ns per pair "
              "(section/recursive %.2fx)\n",
              cs, recursive, plain, cs / recursive);
  return 0;
}
