// Byte-order swapping of 1,000,000 3x4 float matrices through the matrix description against a
// __builtin_bswap32 loop over the same bytes, measured in the same run (best of 5).
//
//   bench_typeinfo_swap [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/typeinfo/math_types.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

__attribute__((noinline)) void BaselineSwap(uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i] = __builtin_bswap32(words[i]);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? static_cast<size_t>(std::max(1L, std::atol(argv[1]))) : 1000000;
  std::vector<Matrix34_tpl<float>> a(count), b(count);
  uint32_t seed = 1;
  for (auto& m : a) {
    uint32_t* w = reinterpret_cast<uint32_t*>(&m);
    for (int k = 0; k < 12; ++k) w[k] = seed = seed * 1664525u + 1013904223u;
  }
  b = a;
  const CTypeInfo& info = TypeInfoOf<Matrix34_tpl<float>>();
  double ours = 1e30, base = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto start = Clock::now();
    BaselineSwap(reinterpret_cast<uint32_t*>(a.data()), count * 12);
    base = std::min(base, Seconds(start));
    start = Clock::now();
    info.SwapEndian(b.data(), count, false);
    ours = std::min(ours, Seconds(start));
  }
  // Both were swapped five times: they must agree.
  if (memcmp(a.data(), b.data(), count * sizeof(a[0])) != 0) {
    std::printf("swapped bytes differ\n");
    return 1;
  }
  std::printf("SwapEndian of %zu 3x4 matrices (%zu MB): __builtin_bswap32 loop %.2f ms, description %.2f ms: %.2fx (target: at most 1.1x)\n",
              count, count * sizeof(a[0]) >> 20, base * 1e3, ours * 1e3, ours / base);
  return 0;
}
