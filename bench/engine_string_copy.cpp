// Copying a 1 KiB engine string (copy-on-write: the block is shared, one atomic increment) against
// copying a std::string of the same text (a new buffer and 1 KiB copied), measured in the same run.
// Copies are made in batches into raw storage; making them and destroying them are timed apart.
//
//   bench_engine_string_copy [batches]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/cry_string.h"

namespace {

constexpr int kBatch = 64;  // 64 KiB of std::string buffers: below glibc's trim threshold

struct Times {
  double copy = 1e30;     // ns per copy made
  double destroy = 1e30;  // ns per copy destroyed
};

template <class S>
void Measure(const S& source, long batches, Times& best) {
  alignas(S) static unsigned char storage[kBatch * sizeof(S)];
  S* copies = reinterpret_cast<S*>(storage);
  double copySeconds = 0;
  double destroySeconds = 0;
  for (long b = 0; b < batches; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) new (&copies[i]) S(source);
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) copies[i].~S();
    auto end = std::chrono::steady_clock::now();
    copySeconds += std::chrono::duration<double>(middle - start).count();
    destroySeconds += std::chrono::duration<double>(end - middle).count();
  }
  double n = static_cast<double>(batches) * kBatch;
  best.copy = std::min(best.copy, copySeconds * 1e9 / n);
  best.destroy = std::min(best.destroy, destroySeconds * 1e9 / n);
}

// One locked increment, the least a shared copy costs.
double NanosecondsPerLockedAdd(long count) {
  std::atomic<int> value{0};
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) value.fetch_add(1, std::memory_order_relaxed);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (value.load() != static_cast<int>(count)) std::abort();
  return seconds * 1e9 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  long batches = argc > 1 ? std::atol(argv[1]) : 30000;
  std::string text(1024, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  CryString engine(text.c_str());
  std::string standard(text);
  Times stdTimes;
  Times engineTimes;
  // Alternating runs, best of each.
  for (int repeat = 0; repeat < 5; ++repeat) {
    Measure(standard, batches, stdTimes);
    Measure(engine, batches, engineTimes);
  }
  std::printf("1 KiB string, %ld copies per run:\n", batches * kBatch);
  std::printf("  copy:           std::string %.2f ns, CryString %.2f ns, CryString %.1fx faster (target: at least 5x)\n",
              stdTimes.copy, engineTimes.copy, stdTimes.copy / engineTimes.copy);
  std::printf("  (one locked increment on this machine: %.2f ns)\n", NanosecondsPerLockedAdd(20000000));
  std::printf("  copy + destroy: std::string %.2f ns, CryString %.2f ns, CryString %.1fx faster\n",
              stdTimes.copy + stdTimes.destroy, engineTimes.copy + engineTimes.destroy,
              (stdTimes.copy + stdTimes.destroy) / (engineTimes.copy + engineTimes.destroy));
  return 0;
}
