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

bool PakTruncateAndReserve(int fd, int64_t length) {
  if (!PakTruncate(fd, length)) return false;
  if (length == 0) return true;
  int rc;
  do {
    rc = fallocate(fd, 0, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EOPNOTSUPP;
}

bool PakGrowAndReserve(int fd, int64_t length) {
  struct stat st;
  if (fd < 0 || length < 0 || fstat(fd, &st) != 0) return false;
  const int64_t old = static_cast<int64_t>(st.st_size);
  if (length <= old) return true;
  int rc;
  do {
    rc = fallocate(fd, 0, static_cast<off_t>(old), static_cast<off_t>(length - old));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EOPNOTSUPP) {
    PakTruncate(fd, old);  // a partly made reservation is given back
    return false;
  }
  // A file system that cannot reserve: the size alone.
  return PakTruncate(fd, length);
}
