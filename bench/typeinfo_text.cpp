// Text round trips through the type descriptions (ToString, then FromString into a second array)
// against a hand-written loop of snprintf("%.9g" / "%d") and strtof / strtol over the same values,
// measured in the same run: 1,000,000 float 3-vectors, 1,000,000 int 2-vectors and 100,000 3x4
// matrices of random values. Also the float text alone (the shortest-digits search) against
// snprintf("%.9g"), and the same search done literally with snprintf and sscanf.
//
//   bench_typeinfo_text [scale]   (scale divides the counts; default 1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "patcher/typeinfo/math_types.h"

namespace {

using Clock = std::chrono::steady_clock;

// Time since start, in seconds; callers scale it to nanoseconds per value.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The description is looked up before the clock starts. The text lives for one iteration, so
// making and releasing a string for each value is part of the measured time.
template <class T>
double OursRoundTrip(const std::vector<T>& src, std::vector<T>& dst) {
  const CTypeInfo& info = TypeInfoOf<T>();
  auto start = Clock::now();
  for (size_t i = 0; i < src.size(); ++i) {
    CryString text = info.ToString(&src[i]);
    info.FromString(&dst[i], text.c_str());
  }
  return Seconds(start);
}

// The hand-written loop: every member with "%.9g" (floats) or "%d" (ints), commas between.
template <class T, class F>
double BaselineRoundTrip(const std::vector<T>& src, std::vector<T>& dst) {
  // Treats T as nothing but consecutive F members, so a type with padding or mixed members can't
  // be used here. For three 4-byte floats, 12 / 4 gives n = 3.
  constexpr int n = sizeof(T) / sizeof(F);
  auto start = Clock::now();
  // A float in "%.9g" takes at most 15 characters, so the largest case, 12 floats with 11 commas,
  // needs 191 plus the terminator.
  char buf[512];
  for (size_t i = 0; i < src.size(); ++i) {
    const F* in = reinterpret_cast<const F*>(&src[i]);
    int len = 0;
    for (int k = 0; k < n; ++k) {
      if (k > 0) buf[len++] = ',';
      // Chosen at compile time from F, so the timed loop carries no test of the member type.
      if constexpr (std::is_same_v<F, float>)
        len += snprintf(buf + len, sizeof buf - len, "%.9g", static_cast<double>(in[k]));
      else
        len += snprintf(buf + len, sizeof buf - len, "%d", in[k]);
    }
    F* out = reinterpret_cast<F*>(&dst[i]);
    const char* p = buf;
    for (int k = 0; k < n; ++k) {
      char* end;
      if constexpr (std::is_same_v<F, float>)
        out[k] = strtof(p, &end);
      else
        out[k] = static_cast<int>(strtol(p, &end, 10));
      // strtof and strtol leave end on the first character they can't use. Between members that is
      // the comma, which is stepped over; after the last one it is the terminator, where p stays.
      p = *end == ',' ? end + 1 : end;
    }
  }
  return Seconds(start);
}

// T is deduced from src, but F appears in no parameter, so callers have to name both. Each round
// times the baseline and then the descriptions, and the fastest of three counts for each.
template <class T, class F>
void Compare(const char* what, const std::vector<T>& src) {
  std::vector<T> a(src.size()), b(src.size());
  double ours = 1e30, base = 1e30;
  for (int r = 0; r < 3; ++r) {
    base = std::min(base, BaselineRoundTrip<T, F>(src, b));
    ours = std::min(ours, OursRoundTrip(src, a));
  }
  // A comparison of bytes is stricter than ==: it would also tell -0.0 from 0.0. It checks the
  // descriptions' output in a, left by the last round.
  if (memcmp(a.data(), src.data(), src.size() * sizeof(T)) != 0) {
    std::printf("  %s: round trip changed a value\n", what);
    std::exit(1);
  }
  std::printf("  %-26s %8zu values: snprintf+strto* %7.1f ns, descriptions %7.1f ns each: %.2fx (target: at most 1.0x)\n",
              what, src.size(), base * 1e9 / src.size(), ours * 1e9 / src.size(), ours / base);
}

float RandomFloat(std::mt19937& rng) { return std::uniform_real_distribution<float>(-10000.0f, 10000.0f)(rng); }

}  // namespace

int main(int argc, char** argv) {
  // An argument of zero, a negative one or one that is not a number becomes 1, so the divisions
  // below never divide by zero.
  const long scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
  // The fixed seed gives the same values on each run, which keeps results comparable.
  std::mt19937 rng(1);
  std::vector<Vec3_tpl<float>> vecs(1000000 / scale);
  for (auto& v : vecs) v = {RandomFloat(rng), RandomFloat(rng), RandomFloat(rng)};
  std::vector<Vec2_tpl<int>> ints(1000000 / scale);
  // The generator yields 32 unsigned bits; the cast spreads them over the whole int range,
  // negative numbers included.
  for (auto& v : ints) v = {static_cast<int>(rng()), static_cast<int>(rng())};
  std::vector<Matrix34_tpl<float>> mats(100000 / scale);
  for (auto& m : mats) {
    // Fills the matrix through a pointer to its first member, relying on the 12 floats lying one
    // after another.
    float* f = &m.m00;
    for (int k = 0; k < 12; ++k) f[k] = RandomFloat(rng);
  }

  std::printf("Text round trips (ToString, FromString into a second array), best of 3:\n");
  Compare<Vec3_tpl<float>, float>("float 3-vectors", vecs);
  Compare<Vec2_tpl<int>, int>("int 2-vectors", ints);
  Compare<Matrix34_tpl<float>, float>("3x4 matrices", mats);

  // The float text alone.
  std::vector<float> floats(1000000 / scale);
  for (float& f : floats) f = RandomFloat(rng);
  const CTypeInfo& fi = TypeInfoOf<float>();
  double ours = 1e30, base = 1e30, literal = 1e30;
  // Collects something from each text made below, and the exit code depends on it, so the work
  // can't be removed as unused.
  size_t sink = 0;
  char buf[64];
  for (int r = 0; r < 3; ++r) {
    auto start = Clock::now();
    for (float f : floats) sink += static_cast<size_t>(snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f)));
    base = std::min(base, Seconds(start));
    start = Clock::now();
    for (float f : floats) sink += static_cast<size_t>(fi.ToString(&f).GetLength());
    ours = std::min(ours, Seconds(start));
    start = Clock::now();
    for (float f : floats) {
      // Tries 7, 8, then 9 digits and stops at the first text that reads back as the same float:
      // 0.5 stops at 7 with "0.5". Nine digits are enough for any finite float, so the last try
      // matches.
      for (int p = 7; p <= 9; ++p) {
        snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(f));
        float back;
        if (sscanf(buf, "%g", &back) == 1 && back == f) break;
      }
      // The first character is a minus sign or a digit, never zero, so each float adds to sink.
      sink += buf[0];
    }
    literal = std::min(literal, Seconds(start));
  }
  std::printf("Float text alone, %zu floats, against snprintf(\"%%.9g\") at %.1f ns:\n", floats.size(), base * 1e9 / floats.size());
  std::printf("  shortest of 7, 8, 9 digits (descriptions): %.1f ns, %.2fx\n", ours * 1e9 / floats.size(), ours / base);
  std::printf("  the same search by snprintf + sscanf:      %.1f ns, %.2fx\n", literal * 1e9 / floats.size(), literal / base);
  return sink == 0 ? 1 : 0;
}
