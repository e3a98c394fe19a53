// CPU use of the patcher's idle main loop (no page, worker waiting) over 10 s, against a process
// that only sleeps 1 ms in a loop (a main loop that polls every millisecond), measured the same way.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_util_install.h"

namespace {

double CpuPercent(pid_t pid, double seconds) {
  double c0 = bench::CpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double c1 = bench::CpuSeconds(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (c1 - c0) / wall;
}

}  // namespace

int main() {
  const double kSeconds = 10.0;
  bench::Install install;
  pid_t patcher = install.Start(install.program());
  if (patcher == 0 || !install.WaitForLog("waiting for the page's settings")) {
    fprintf(stderr, "the patcher did not start\n");
    return 1;
  }
  double used = CpuPercent(patcher, kSeconds);
  kill(patcher, SIGTERM);
  int code = bench::Install::Wait(patcher);

  pid_t sleeper = fork();
  if (sleeper == 0) {
    for (;;) usleep(1000);
  }
  double base = CpuPercent(sleeper, kSeconds);
  kill(sleeper, SIGKILL);
  bench::Install::Wait(sleeper);

  printf("idle main loop: %.3f %% of one core over %.0f s (%.2fx the 2 %% budget; %.2fx the baseline)\n", used,
         kSeconds, used / 2.0, base > 0 ? used / base : 0.0);
  printf("baseline (1 ms sleep loop): %.3f %% of one core\n", base);
  printf("patcher ended with %d after SIGTERM\n", code);
  return 0;
}
