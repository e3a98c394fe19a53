// Lock files in the runtime folder, shared by junction creation and the named mutexes.
#include "common/system/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/file/file_object.h"
#include "platform/system/folders.h"

bool CvIsPlainLockName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  size_t n = 0;
  for (const char* p = name; *p != 0; ++p, ++n) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the c < 0x20 test.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return n <= 200;
}

int CvOpenLockFile(const char* name, bool wait) {
  if (!CvIsPlainLockName(name)) {
    errno = EINVAL;
    return -1;
  }
  char folder[kCvNarrowPathSize];
  if (!CvGetFolder(CV_FOLDER_RUNTIME, folder, sizeof(folder), true)) {
    // Callers learn the reason from errno, so a folder failure that left it 0 gets a code here.
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  std::string path = std::string(folder) + "/" + name;
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int op = wait ? LOCK_EX : (LOCK_EX | LOCK_NB);
  while (flock(fd, op) != 0) {
    // A signal ended the wait without the lock; the descriptor is still open, so ask again.
    if (errno == EINTR) continue;
    // close may change errno, so the error of flock is kept across it.
    int e = errno;
    close(fd);
    errno = (e == EAGAIN) ? EWOULDBLOCK : e;
    return -1;
  }
  return fd;
}
