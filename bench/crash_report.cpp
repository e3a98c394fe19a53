// Crash to process end (dump, reporter with symbolised crash text and log copy, no upload) against
// eu-stack --core -s -l on the same dump (the baseline: libdw's own tool symbolising the same
// stack with source lines). Target: at most 1.5x.
#include <sys/mman.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crash/crash_handler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts n + 1 frames of this function on the stack before the crash, so that both sides have some
// depth to unwind: Deeper(8) leaves nine, n = 8 down to 0.
__attribute__((noinline)) void Deeper(int n) {
  if (n == 0) DerefZeroCrash();
  else Deeper(n - 1);
  // A statement after the call keeps it out of tail position; without it the compiler could turn
  // the recursion into a loop and the frames would vanish.
  asm volatile("" ::: "memory");
}

// Seconds from the crash to the end of the crashed process.
double CrashOnce(const std::string& folder, std::string* dump) {
  // The child writes the start time and the parent reads it, so the page must be shared: in
  // ordinary memory the write would stay in the child's own copy.
  auto* crash_time = static_cast<Clock::time_point*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("CV_CRASH_UPLOAD_URL");
    if (!InitExceptionHandler("Bench.log", folder.c_str(), false)) _exit(3);
    *crash_time = Clock::now();
    Deeper(8);
    // Reached only if nothing crashed. A normal exit, like the 3 above, is no death by signal, so
    // the parent returns -1.
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = Clock::now();
  double seconds = std::chrono::duration<double>(end - *crash_time).count();
  munmap(crash_time, 4096);
  // Stays empty when the folder holds no .dmp file, which main treats as a failed round.
  dump->clear();
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dmp") == 0) *dump = folder + "/" + n;
    }
    closedir(d);
  }
  return WIFSIGNALED(status) ? seconds : -1;
}

double EuStack(const std::string& dump) {
  std::string cmd = "eu-stack --core='" + dump + "' -s -l >/dev/null 2>&1";
  auto t0 = Clock::now();
  if (system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/bench_crash_report";
  double best_crash = 1e30, best_eu = 1e30;
  for (int round = 0; round < 5; ++round) {
    // A folder of its own, emptied first, leaves the scan only this round's dump to find.
    std::string folder = base + "_" + std::to_string(round);
    std::string cmd = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
    if (system(cmd.c_str()) != 0) return 1;
    std::string dump;
    double c = CrashOnce(folder, &dump);
    if (c < 0 || dump.empty()) {
      fprintf(stderr, "the crash left no dump\n");
      return 1;
    }
    double e = EuStack(dump);
    if (e < 0) {
      fprintf(stderr, "eu-stack failed on %s\n", dump.c_str());
      return 1;
    }
    if (c < best_crash) best_crash = c;
    if (e < best_eu) best_eu = e;
    cmd = "rm -rf '" + folder + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  printf("crash to process end (no upload): %.1f ms\n", best_crash * 1e3);
  printf("eu-stack --core -s -l on the dump:  %.1f ms\n", best_eu * 1e3);
  printf("ratio: %.2fx (target at most 1.5x)\n", best_crash / best_eu);
  return 0;
}
