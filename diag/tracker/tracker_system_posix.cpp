/*
 * Answers the tracker's system questions straight from POSIX calls and /proc, building paths in
 * stack buffers and keeping no state between calls.
 */
#include "diag/tracker/tracker_system.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tracker {

uint64_t TickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void BreakHere() { raise(SIGTRAP); }

void YieldThread() { sched_yield(); }

bool ProgramBaseName(char* buf, size_t size) {
  char path[4096];
  // readlink writes no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0 || size == 0) return false;
  path[n] = 0;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  const char* name = slash + 1;
  const char* dot = std::strrchr(name, '.');
  // The last dot counts, and a leading one starts no extension: "game.bin.x86" gives "game.bin",
  // ".game" stays whole.
  size_t len = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : std::strlen(name);
  if (len >= size) len = size - 1;
  std::memcpy(buf, name, len);
  buf[len] = 0;
  return len > 0;
}

FILE* OpenDumpFile(const char* name, const char* mode) {
  if (FILE* f = fopen(name, mode)) return f;
  const char* temp = getenv("TMPDIR");
  if (temp == nullptr || temp[0] == 0) temp = "/tmp";
  char path[4096];
  int n = snprintf(path, sizeof(path), "%s/%s", temp, name);
  // snprintf returns the length the full path needs, so a path cut short is refused, not opened.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return nullptr;
  return fopen(path, mode);
}

size_t HeapCapSetting() {
  const char* cap = getenv("CV_TRACKER_HEAP_CAP");
  // Text that does not start with a number parses as 0, so it sets no cap.
  return cap != nullptr ? static_cast<size_t>(strtoull(cap, nullptr, 10)) : 0;
}

}  // namespace tracker
