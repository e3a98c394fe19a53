// Named mutexes as lock files.
#include "common/system/named_mutex.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system/handle_object.h"
#include "common/system/lock_file.h"

namespace {

struct NamedMutexObject : CvHandleObject {
  NamedMutexObject() : CvHandleObject(CvHandleKind::kNamedMutex) {}
  ~NamedMutexObject() override {
    if (fd >= 0) close(fd);
  }
  bool OnClose() override {
    if (fd < 0) return true;
    int rc = close(fd);
    // Reset even when close fails, so the destructor cannot close a number since reused for
    // another file.
    fd = -1;
    return rc == 0;
  }
  int fd = -1;
};

}  // namespace

HANDLE CvCreateNamedMutex(const char* name, bool* already_exists) {
  // Cleared before the name check, so a refused name reads as an error, not as a held mutex.
  if (already_exists != nullptr) *already_exists = false;
  if (!CvIsPlainLockName(name)) {
    errno = EINVAL;
    return nullptr;
  }
  std::string file = std::string(name) + ".lock";
  int fd = CvOpenLockFile(file.c_str(), false);
  if (fd < 0) {
    // flock gives EWOULDBLOCK when another holder has the lock; any other errno leaves the flag
    // false.
    if (errno == EWOULDBLOCK && already_exists != nullptr) *already_exists = true;
    return nullptr;
  }
  auto* m = new NamedMutexObject();
  m->fd = fd;
  return CvToHandle(m);
}
