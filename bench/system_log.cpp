// Logging 100,000 lines through K7Log into a file against fprintf + fflush of the same lines to a
// file (the baseline: the C library writing and flushing each line itself). Target: at most 1.5x.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kLines = 100000;

double LogLines(const std::string& path) {
  auto* handler = new CvFileLogHandler(path.c_str(), nullptr);
  CvSetLogHandler(handler);
  auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i)
    K7Log(K7LOG_MESSAGE, "downloaded piece %d of %s: %d bytes at %d KB/s", i, "patch_0123.pak", 262144, 4096 + i % 1000);
  auto t1 = Clock::now();
  CvSetLogHandler(nullptr);
  delete handler;
  return std::chrono::duration<double>(t1 - t0).count();
}

double PrintfLines(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  auto t0 = Clock::now();
  time_t stamped = -1;
  char stamp[16] = "";
  for (int i = 0; i < kLines; ++i) {
    // The same line, frame included: the local time text (made once a second), then the message.
    time_t now = time(nullptr);
    if (now != stamped) {
      tm local;
      localtime_r(&now, &local);
      strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
      stamped = now;
    }
    fprintf(f, "[%s %s]downloaded piece %d of %s: %d bytes at %d KB/s\n", "Message", stamp, i, "patch_0123.pak", 262144,
            4096 + i % 1000);
    fflush(f);
  }
  auto t1 = Clock::now();
  fclose(f);
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp");
  std::string a = dir + "/bench_system_log_k7.log", b = dir + "/bench_system_log_printf.log";
  double best_log = 1e30, best_printf = 1e30;
  for (int round = 0; round < 3; ++round) {
    double p = PrintfLines(b);
    double l = LogLines(a);
    if (p < best_printf) best_printf = p;
    if (l < best_log) best_log = l;
  }
  printf("K7Log (file handler)   : %d lines in %.3f s (%.0f ns/line)\n", kLines, best_log, best_log * 1e9 / kLines);
  printf("fprintf+fflush baseline: %d lines in %.3f s (%.0f ns/line)\n", kLines, best_printf, best_printf * 1e9 / kLines);
  printf("ratio K7Log / baseline : %.2fx (target <= 1.5x)\n", best_log / best_printf);
  unlink(a.c_str());
  unlink(b.c_str());
  return 0;
}
