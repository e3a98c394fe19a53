/*
 * Takes one snapshot of the process's memory figures from /proc/self/status and getrusage. The
 * text is read whole into a stack buffer, searched line by line for each field, and the record is
 * written only after the required sources have succeeded. The highest private size seen is shared
 * by all callers in an atomic.
 */
#include "common/memory/memory_counters.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<uint64_t> gPeakPrivate{0};

// The value in kB of a "Name:   1234 kB" line of /proc/self/status, in bytes; false when absent.
bool StatusField(const char* text, const char* name, uint64_t* bytes) {
  size_t len = std::strlen(name);
  for (const char* line = text; *line != 0;) {
    // The colon check rejects longer names that merely begin with name. A line "VmRSS: 1234 kB"
    // yields 1234 * 1024 = 1,263,616.
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      *bytes = std::strtoull(line + len + 1, nullptr, 10) * 1024;
      return true;
    }
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

}  // namespace

bool CvReadProcessMemoryCounters(ProcessMemoryCounters* out) {
  // Read with plain system calls into a stack buffer: no allocation while measuring memory.
  char text[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t have = 0;
  for (;;) {
    // One read may return only part of the text, hence the loop; one byte stays reserved for the
    // terminator.
    ssize_t n = read(fd, text + have, sizeof(text) - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof(text) - 1) break;
  }
  close(fd);
  text[have] = 0;
  uint64_t rss = 0, hwm = 0, anon = 0, swap = 0;
  if (!StatusField(text, "VmRSS", &rss) || !StatusField(text, "VmHWM", &hwm)) return false;
  StatusField(text, "RssAnon", &anon);
  StatusField(text, "VmSwap", &swap);
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;

  uint64_t priv = anon + swap;
  uint64_t peak = gPeakPrivate.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once priv is stored or another thread's value
  // is at least as large.
  while (priv > peak && !gPeakPrivate.compare_exchange_weak(peak, priv, std::memory_order_relaxed)) {
  }
  out->PageFaultCount = static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
  out->PeakWorkingSetSize = hwm;
  out->WorkingSetSize = rss;
  out->QuotaPeakPagedPoolUsage = 0;
  out->QuotaPagedPoolUsage = 0;
  out->QuotaPeakNonPagedPoolUsage = 0;
  out->QuotaNonPagedPoolUsage = 0;
  out->PagefileUsage = priv;
  out->PeakPagefileUsage = priv > peak ? priv : peak;
  return true;
}
