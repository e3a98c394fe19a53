// Tests of a disk that fills up: a tmpfs of a few MiB on a temporary folder, and a filler file that
// leaves an exact number of bytes free. Mounting needs a mount namespace of the test's own, so such
// a test runs its body in a copy of the test program started inside one (RunInMountNamespace); the
// copy's failures print with the test's output and make its exit code 1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/system/process.h"
#include "common/system/sync.h"
#include "support/test_files.h"

namespace cvtest {

// RunInMountNamespace's answer when no mount namespace can be made here.
inline constexpr int kNoMountNamespace = 77;
inline constexpr char kInMountNamespaceVariable[] = "CV_TEST_IN_MOUNT_NAMESPACE";

// Whether this process is the copy that RunInMountNamespace started: only that copy mounts.
inline bool InMountNamespace() { return getenv(kInMountNamespaceVariable) != nullptr; }

// Runs the test `name` (Suite.DISABLED_Test) of this program in a mount namespace of its own (as
// root `unshare -m`, else inside a user namespace too); its exit code, kNoMountNamespace when no
// namespace can be made here, -1 when it did not end in time.
inline int RunInMountNamespace(const std::string& name, unsigned timeoutMs = 300000) {
  const char* flags = geteuid() == 0 ? "-m" : "-rm";
  if (system((std::string("unshare ") + flags + " true >/dev/null 2>&1").c_str()) != 0) return kNoMountNamespace;
  char exe[4096];
  if (!CvGetProcessPath(exe, sizeof exe)) return -1;
  const std::string filter = "--gtest_filter=" + name;
  const char* argv[] = {"unshare", flags, "--propagation", "private", exe, "--gtest_also_run_disabled_tests",
                        filter.c_str(), nullptr};
  setenv(kInMountNamespaceVariable, "1", 1);
  HANDLE child = CvStartProcess("/usr/bin/unshare", argv, nullptr);
  unsetenv(kInMountNamespaceVariable);
  if (child == nullptr) return -1;
  int code = -1;
  if (CvWaitForSyncObject(child, timeoutMs) == 0u) CvGetExitCodeProcess(child, &code);
  CvCloseSyncObject(child);
  return code;
}

// The body of a test whose work runs in the copy: that copy must pass (within timeoutMs); skipped
// where no mount namespace can be made.
inline void ExpectPassesInMountNamespace(const std::string& name, unsigned timeoutMs = 300000) {
  const int code = RunInMountNamespace(name, timeoutMs);
  if (code == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0) << name;
}

// A tmpfs of a given size on a new temporary folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(int64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  int64_t FreeBytes() const {
    struct statvfs st;
    if (statvfs(dir_.path().c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }
  // Takes up room with a filler file, so that `bytes` stay free (rounded up to a whole page);
  // false when less than that is free even without the filler.
  bool LeaveFree(int64_t bytes) {
    MakeRoom();
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t fill = (FreeBytes() - bytes) / page * page;
    if (fill < 0) return false;
    if (fill == 0) return true;
    int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && posix_fallocate(fd, 0, fill) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  // Removes the filler.
  void MakeRoom() { unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return dir_ / "filler"; }

  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace cvtest
