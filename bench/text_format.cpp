// CvFormatString against glibc snprintf on a mix of log-line formats with the same arguments.
// Prints ns per call for both and the ratio (target: CvFormatString at most 1.5x snprintf's time).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/text/format.h"

namespace {

// Takes the summed lengths from each mix; the volatile write keeps the formatting calls from being
// optimised away.
volatile int g_sink;

// f receives the iteration number so that its arguments change from call to call. The result is a
// mean that includes the small cost of the loop itself.
template <typename F>
double NsPerCall(F&& f, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f(i);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / iterations;
}

// Each line formats the same way through either engine.
template <int (*Fn)(char*, int, const char*, ...)>
int FormatMix(char* buf, int size, int i) {
  int n = 0;
  // The mask wraps the states at 16, so i = 15 prints "15 -> 0".
  n += Fn(buf, size, "[%s %s]NOTICE: state %d -> %d", "Message", "12:34:56", i & 15, (i + 1) & 15);
  n += Fn(buf, size, "[%s %s]ERROR: can not open file %s (error %d)", "Error", "12:34:57",
          "C:/Lumenfield/patch_data/game_pak_0001.pak", -i);
  // The byte count passes 32 bits (about 4.9e11 at i = 399,999), hence the ll constants and %lld.
  // The percentage repeats every 1000 iterations: i = 250 prints 25.0%.
  n += Fn(buf, size, "download %lld/%lld bytes (%.1f%%) at %.2f KB/s", 1234567ll * i, 987654321ll,
          100.0 * (i % 1000) / 1000.0, 512.25 + i % 7);
  n += Fn(buf, size, "patch %s revision %u chunk %x of %5d", "delta", 40000u + i, i & 0xFFFF, 64);
  // Covers padding of three kinds: left-justified text, a right-justified number and zero-filled
  // hex, which for i = 0 is 00c0ffee.
  n += Fn(buf, size, "%-16s|%8d|%08x|%s", "mount", i, 0xC0FFEEu ^ i, "/tmp/patch/deleted.txt");
  n += Fn(buf, size, "[%s %s]%s", "Always", "12:34:58", "patcher started, waiting for the page configuration");
  return n;
}

// FormatMix needs a function whose size is an int, while snprintf takes a size_t. The va_list
// forwarding done here counts in the baseline's time.
int SnprintfForward(char* buf, int size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace

int main() {
  char a[512], b[512];
  // Same text from both engines for these lines.
  for (int i = 0; i < 100; ++i) {
    FormatMix<CvFormatString>(a, sizeof a, i);
    FormatMix<SnprintfForward>(b, sizeof b, i);
    if (strcmp(a, b) != 0) {
      printf("texts differ: '%s' vs '%s'\n", a, b);
      return 1;
    }
  }
  const int iterations = 400000;
  double best_cv = 1e30, best_c = 1e30;
  for (int round = 0; round < 5; ++round) {
    // The two engines alternate within each round, so a slow spell of the machine is less likely
    // to fall on just one of them.
    const double c = NsPerCall([&](int i) { g_sink = FormatMix<SnprintfForward>(b, sizeof b, i); }, iterations);
    const double cv = NsPerCall([&](int i) { g_sink = FormatMix<CvFormatString>(a, sizeof a, i); }, iterations);
    if (c < best_c) best_c = c;
    if (cv < best_cv) best_cv = cv;
  }
  printf("format mix (6 log-line formats per iteration, %d iterations, best of 5)\n", iterations);
  printf("  snprintf        %8.1f ns per mix\n", best_c);
  printf("  CvFormatString  %8.1f ns per mix\n", best_cv);
  printf("  ratio CvFormatString/snprintf = %.2f (target <= 1.5)\n", best_cv / best_c);
  return 0;
}
