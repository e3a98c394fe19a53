/*
 * Wraps the host calls the pak engine makes on whole files, keeping no state between calls. Growth
 * goes through PakEndAt, which reserves disk space before it sets the end; PakGrowAndReserve
 * enters it only for a file that is too short. A durable replacement fills and syncs a temporary
 * file, renames it over the name and then syncs the folder. Functions given a descriptor leave it
 * open for its owner.
 */
#include "patcher/fs/pack_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int PakOpenHostFile(const char* path, int packFlags) {
  if (path == nullptr || path[0] == '\0') return -1;
  int oflags = O_CLOEXEC;
  if (packFlags & 4) {
    // O_EXCL refuses an existing name in the same step that creates it, so an earlier archive is
    // never opened here.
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
  int error = 0;
  // A read-only open of a folder succeeds, so the type is checked on the open descriptor.
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    close(fd);
    errno = error;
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
  // Also met when reserveFrom lies at or past the new end: the growth is then left to PakEndAt's
  // truncate.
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
  // With an old end of 100, reserveFrom 300 and length 500, only 300 to 500 is reserved and 100 to
  // 300 becomes a hole.
  if (length > old && !ReserveRange(fd, old, reserveFrom > old ? reserveFrom : old, length)) return false;
  // Cuts a longer file, and does the growing itself when nothing was reserved; after a successful
  // reservation the length already matches.
  return PakTruncate(fd, length);
}

bool PakGrowAndReserve(int fd, int64_t length) {
  struct stat st;
  if (fd < 0 || length < 0 || fstat(fd, &st) != 0) return false;
  return length <= static_cast<int64_t>(st.st_size) || PakEndAt(fd, length, 0);
}

namespace {

// The folder of path ("." for a bare name), synced so that a created, renamed or removed entry
// survives a power cut.
bool SyncFolderOf(const char* path) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool PakWriteFileDurably(const char* path, const char* tempPath, const void* data, int64_t length) {
  if (path == nullptr || path[0] == '\0' || tempPath == nullptr || tempPath[0] == '\0' || length < 0 ||
      (data == nullptr && length > 0)) {
    errno = EINVAL;
    return false;
  }
  int fd;
  do {
    fd = open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const char* at = static_cast<const char*>(data);
  int64_t left = length;
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = write(fd, at, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns zero sets no errno, so the callers' reason is supplied here.
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    at += n;
    left -= n;
  }
  // The sync must come before the rename, or a power cut could leave the name on a file whose
  // bytes never reached the disc.
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  // Only a whole, synced file takes the name: until then path keeps what it had.
  if (!ok || rename(tempPath, path) != 0) {
    if (ok) saved = errno;
    unlink(tempPath);
    errno = saved;
    return false;
  }
  return SyncFolderOf(path);
}

int PakReadWholeFile(const char* path, std::string* bytes) {
  if (path == nullptr || bytes == nullptr) return -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  // Cleared only once the file is open, so a missing file leaves the caller's string alone; a
  // later read error leaves the part read so far.
  bytes->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}

bool PakRemoveFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return unlink(path) == 0 || errno == ENOENT;
}

bool PakFileInode(int fd, uint64_t* inode) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}
