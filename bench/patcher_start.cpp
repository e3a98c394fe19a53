// A refused second start of the patcher (exec to exit, while a first one holds the locks) against a
// program linked with the same libraries that ends at once, started the same way in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_util_install.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean milliseconds of one start to exit, best of three rounds of n starts.
double MeanStartMs(const bench::Install& install, const std::string& path, int n, int expect) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      pid_t pid = install.Start(path);
      int code = bench::Install::Wait(pid);
      if (code != expect) {
        fprintf(stderr, "%s ended with %d, not %d\n", path.c_str(), code, expect);
        exit(1);
      }
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main() {
  bench::Install install;
  pid_t first = install.Start(install.program());
  if (first == 0 || !install.WaitForLog("waiting for the page's settings")) {
    fprintf(stderr, "the first patcher did not start\n");
    return 1;
  }
  const int kStarts = 100;
  std::string baseline = bench::BinFolder() + "/patcher_exit_baseline";
  double refused = MeanStartMs(install, install.program(), kStarts, 255);
  double plain = MeanStartMs(install, baseline, kStarts, 0);
  kill(first, SIGTERM);
  bench::Install::Wait(first);
  printf("refused second start (exec to exit): %.2f ms (%.2fx the baseline; target at most 2x)\n", refused,
         refused / plain);
  printf("baseline (same libraries, ends at once): %.2f ms\n", plain);
  return 0;
}
