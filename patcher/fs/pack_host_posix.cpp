#include "patcher/fs/pack_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int PakOpenHostFile(const char* path, int packFlags) {
  if (path == nullptr || path[0] == '\0') return -1;
  int oflags = O_CLOEXEC;
  if (packFlags & 4) {
    oflags |= O_RDWR | O_CREAT | O_EXCL;
  } else if (packFlags & 8) {
    oflags |= O_RDONLY;
  } else {
    oflags |= O_RDWR;
  }
  int fd;
  do {
    fd = open(path, oflags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PakTruncate(int fd, int64_t length) {
  if (fd < 0 || length < 0) return false;
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

namespace {

// Reserves [from, to) of the file (growing it to `to` when it ends below); a file system that
// cannot reserve counts as reserved. On failure the file gets back its old length, which gives
// back whatever part of the range was had.
bool ReserveRange(int fd, int64_t oldLength, int64_t from, int64_t to) {
  if (from >= to) return true;
  int rc;
  do {
    rc = fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EOPNOTSUPP) return true;
  const int saved = errno;
  PakTruncate(fd, oldLength);
  errno = saved;
  return false;
}

}  // namespace

bool PakEndAt(int fd, int64_t length, int64_t reserveFrom) {
  struct stat st;
  if (fd < 0 || length < 0 || fstat(fd, &st) != 0) return false;
  const int64_t old = static_cast<int64_t>(st.st_size);
  if (length > old && !ReserveRange(fd, old, reserveFrom > old ? reserveFrom : old, length)) return false;
  return PakTruncate(fd, length);
}

bool PakGrowAndReserve(int fd, int64_t length) {
  struct stat st;
  if (fd < 0 || length < 0 || fstat(fd, &st) != 0) return false;
  return length <= static_cast<int64_t>(st.st_size) || PakEndAt(fd, length, 0);
}
