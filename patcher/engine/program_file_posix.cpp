// The file moves that replace the patcher's own files on this platform. A program file keeps its
// name at every moment: the installed file gets its second name (the old copy) as a hard link
// before anything else happens, and the new file then takes the name with CvMoveFile, one rename
// that replaces the old directory entry atomically (across volumes a synced copy beside the
// target, renamed). A patcher killed between any two steps leaves a whole program file that
// starts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/file/file_utils.h"
#include "patcher/engine/self_update.h"

namespace {

// Beside target, with an extension that the next start's clean-up of update left-overs removes
// should this process die before the rename.
std::string TemporaryBeside(const char* target) { return std::string(target) + ".___" + std::to_string(getpid()); }

bool SyncFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

}  // namespace

bool CopyFileSynced(const char* from, const char* to) {
  if (!CvCopyFile(from, to, false)) return false;
  if (SyncFile(to)) return true;
  int e = errno;
  unlink(to);
  errno = e;
  return false;
}

bool KeepCopyAside(const char* path, const char* aside) {
  std::string tmp = TemporaryBeside(aside);
  unlink(tmp.c_str());
  if (link(path, tmp.c_str()) != 0) {
    // File systems without hard links (FAT, some network shares): a copy does the same job.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP && errno != ENOSYS) return false;
    if (!CopyFileSynced(path, tmp.c_str())) return false;
  }
  if (rename(tmp.c_str(), aside) == 0) return true;
  int e = errno;
  unlink(tmp.c_str());
  errno = e;
  return false;
}
