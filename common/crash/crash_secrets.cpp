// The crash-report secret table: a fixed table that the signal handler can read without a lock.
#include "common/crash/crash_secrets.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/crash/crash_internal.h"
#include "common/log/log.h"

namespace {

constexpr size_t kMaxSecrets = 32;
constexpr size_t kMinSize = 4;  // shorter texts would wipe ordinary bytes all over a report
constexpr size_t kMaxSize = 1024;

struct Secret {
  std::atomic<uint32_t> size{0};  // published last: a reader sees whole entries only
  unsigned char bytes[kMaxSize];
};

Secret g_secrets[kMaxSecrets];
std::mutex g_add_lock;

}  // namespace

bool CvAddCrashReportSecret(const void* bytes, size_t size) {
  if (bytes == nullptr || size < kMinSize || size > kMaxSize) {
    K7Log(K7LOG_WARNING, "Crash report secret of %d bytes refused: 4 to 1024 bytes are kept", static_cast<int>(size));
    return false;
  }
  std::lock_guard<std::mutex> guard(g_add_lock);
  for (Secret& s : g_secrets) {
    uint32_t n = s.size.load(std::memory_order_acquire);
    if (n == size && memcmp(s.bytes, bytes, size) == 0) return true;
  }
  for (Secret& s : g_secrets) {
    if (s.size.load(std::memory_order_relaxed) != 0) continue;
    memcpy(s.bytes, bytes, size);
    s.size.store(static_cast<uint32_t>(size), std::memory_order_release);
    return true;
  }
  K7Log(K7LOG_WARNING, "Crash report secret refused: the table is full");
  return false;
}

void CvCrashWriteSecrets(int fd) {
  for (Secret& s : g_secrets) {
    uint32_t n = s.size.load(std::memory_order_acquire);
    if (n == 0) continue;
    CvCrashWriteAll(fd, &n, sizeof(n));
    CvCrashWriteAll(fd, s.bytes, n);
  }
}
