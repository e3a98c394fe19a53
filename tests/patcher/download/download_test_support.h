// Helpers of the download tests: a private network namespace for torrent sessions (only loopback,
// so nothing a session starts can leave the machine), a log sink any thread may use, the patch
// application's settings the proxies read, and child runs of this test program.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/text/format.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/raster_downloader.h"
#include "support/locked_log.h"
#include "support/test_files.h"

namespace dltest {

namespace detail {
inline bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Root, or a user namespace that maps this user to root inside (needs a single thread).
inline bool Unshare(int flags) {
  if (unshare(flags) == 0) return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | flags) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  return WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}
}  // namespace detail

// Moves the process (the calling thread and everything it starts afterwards) into a network
// namespace of its own with loopback up. Made first in a fixture, before servers and sessions.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    if (!detail::Unshare(CLONE_NEWNET)) return;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      ok_ = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A private mount namespace with a tmpfs of size bytes mounted on dir (for the disk cases).
inline bool MountSmallVolume(const std::string& dir, long long size) {
  if (!detail::Unshare(CLONE_NEWNS)) return false;
  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  std::string options = "size=" + std::to_string(size);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

using LockedLog = cvtest::LockedLog;

// Short times for the torrent proxy and zeroed download settings of the application while alive.
class FastProxy {
 public:
  FastProxy() {
    RasterTuning t;
    t.addWaitMs = 100;
    t.turnMs = 100;
    t.saveWaitMs = 5000;
    SetRasterTuning(t);
    GetPatchApp()->config = PatchConfig();
  }
  ~FastProxy() {
    SetRasterTuning(RasterTuning());
    GetPatchApp()->config = PatchConfig();
  }
};

// Waits up to ms for check to hold.
inline bool WaitFor(const std::function<bool()>& check, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts this test program again running only the given (disabled) test, with extra environment
// variables; returns the process handle (null on failure).
inline HANDLE StartChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  char exe[4096];
  if (!CvGetProcessPath(exe, sizeof(exe))) return nullptr;
  for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
  std::string filter = "--gtest_filter=" + test;
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  for (const auto& e : env) unsetenv(e.first.c_str());
  return child;
}

// The child's exit code after it ends (-2 when it did not end within ms).
inline int WaitChild(HANDLE child, unsigned ms) {
  if (child == nullptr) return -3;
  if (CvWaitForSyncObject(child, ms) != kCvWaitSignaled) return -2;
  int code = -1;
  CvGetExitCodeProcess(child, &code);
  CvCloseSyncObject(child);
  return code;
}

}  // namespace dltest
