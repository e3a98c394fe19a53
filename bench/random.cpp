// Draw rate of the library's generators against std::mt19937 in the same run: a generator object
// kept by the caller (CMTRand_int32 against std::mt19937), and the per-thread draw (CryRandom
// against a thread_local std::mt19937). Each side runs several times in alternation; the best
// pass counts.
#include <chrono>
#include <cstdio>
#include <random>

#include "common/random/random.h"

namespace {

constexpr long kDraws = 100'000'000;
constexpr int kPasses = 5;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

thread_local std::mt19937 t_reference(5489u);

template <typename Draw>
double Run(Draw draw, unsigned* sink) {
  const auto start = std::chrono::steady_clock::now();
  unsigned sum = 0;
  for (long i = 0; i < kDraws; ++i) sum += draw();
  *sink += sum;
  return Seconds(start);
}

struct Result {
  double ours = 1e9, reference = 1e9;
};

void Print(const char* name, const Result& r) {
  const double ours_rate = kDraws / r.ours / 1e6, ref_rate = kDraws / r.reference / 1e6;
  std::printf("  %-28s %8.1f M/s   std::mt19937 %8.1f M/s   ratio %.3f (target >= 0.9)\n", name, ours_rate, ref_rate,
              ours_rate / ref_rate);
}

}  // namespace

int main() {
  unsigned sink = 0;
  Result plain, per_thread;
  CryRandomSeed(5489u);
  for (int pass = 0; pass < kPasses; ++pass) {
    std::mt19937 reference(5489u);
    CMTRand_int32 ours(5489u);
    double t = Run([&] { return static_cast<unsigned>(reference()); }, &sink);
    if (t < plain.reference) plain.reference = t;
    t = Run([&] { return ours.Generate(); }, &sink);
    if (t < plain.ours) plain.ours = t;
    t = Run([] { return static_cast<unsigned>(t_reference()); }, &sink);
    if (t < per_thread.reference) per_thread.reference = t;
    t = Run([] { return CryRandom(); }, &sink);
    if (t < per_thread.ours) per_thread.ours = t;
  }
  std::printf("random: %ld draws per pass, best of %d passes (checksum %u)\n", kDraws, kPasses, sink);
  Print("CMTRand_int32::Generate", plain);
  Print("CryRandom (per thread)", per_thread);
  return 0;
}
