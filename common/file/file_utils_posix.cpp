// File utilities on POSIX: handles over descriptors, names, attributes, times, copies and moves.
#include "common/file/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/file/file_object.h"
#include "common/file/hidden_list.h"
#include "common/file/memory_map.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/text/code_page.h"
#include "common/text/time_format.h"

namespace {

// Turns the CV_OPEN_* bits into open(2) flags. CV_OPEN_CREATE | CV_OPEN_WRITE (0x101), for
// example, becomes O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC. O_CLOEXEC is set in every case, so
// that a program started later by exec does not inherit the descriptor.
int OpenFlagsFor(int flags) {
  int f = O_CLOEXEC;
  switch (flags & CV_OPEN_ACCESS_MASK) {
    case CV_OPEN_READ: f |= O_RDONLY; break;
    case CV_OPEN_WRITE: f |= O_WRONLY; break;
    case CV_OPEN_READWRITE: f |= O_RDWR; break;
    // CV_OPEN_NOACCESS has no direct counterpart and is tried as a read-only open; CvOpenFile has
    // a second attempt for it when permission is denied.
    default: f |= O_RDONLY; break;
  }
  // Exclusive creation takes the place of truncation: with O_EXCL an existing file makes open fail
  // with EEXIST, so there is never anything to truncate. The exclusive bit alone, without
  // CV_OPEN_CREATE, changes nothing.
  if (flags & CV_OPEN_CREATE) f |= (flags & CV_OPEN_EXCLUSIVE) ? (O_CREAT | O_EXCL) : (O_CREAT | O_TRUNC);
  return f;
}

// stat follows links, so a link to a folder counts as a folder; CvCreateDirectory accepts such a
// link as an existing folder for this reason.
bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the bytes of descriptor in to out from offset 0; false on any error.
bool CopyBytes(int in, int out) {
  for (;;) {
    // The null offsets make the call use and advance the file positions of both descriptors. That
    // is what lets the fallback below continue after a partial copy instead of starting over. One
    // call moves at most 1 GiB (1 << 30), hence the loop until it returns 0.
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four errors mean that the kernel or this pair of files does not support the in-kernel
    // copy, so plain reads and writes can still succeed. Others, such as a full disk, would only
    // fail again and end the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  // Fallback: plain reads and writes from where the copy stopped.
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t off = 0;
    // write may take fewer bytes than offered. If 65536 bytes were read and the first write takes
    // 4096, off becomes 4096 and the next write offers the remaining 61440.
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += w;
    }
  }
}

// Copies from to a new file tmp (created exclusively), with from's mode and times; with sync the
// data reaches the disc before the function returns.
bool CopyToNew(const char* from, const char* tmp, bool exclusive, bool sync) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(in);
    errno = e;
    return false;
  }
  struct stat target;
  // Device and inode together identify a file, so this also catches a hard link or symbolic link
  // leading back to the source, which a comparison of the path texts would miss.
  if (stat(tmp, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    // Copying a file onto itself would empty it first.
    close(in);
    errno = EINVAL;
    return false;
  }
  // The umask reduces the mode given here, which is why fchmod sets it again after the copy. An
  // existing target fails the call when exclusive is set and is emptied otherwise.
  int out = open(tmp, O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), st.st_mode & 07777);
  if (out < 0) {
    // close may change errno, so the code of the real failure is kept across it for the caller.
    int e = errno;
    close(in);
    errno = e;
    return false;
  }
  bool ok = CopyBytes(in, out);
  if (ok) {
    // The times are set after the data because each write would move the modification time to the
    // present. Neither this step nor fchmod decides the result: a file system that refuses them
    // still yields a successful copy.
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    fchmod(out, st.st_mode & 07777);
    // The sync comes after the times and the mode so that it covers them together with the data.
    if (sync && fsync(out) != 0) ok = false;
  }
  int e = errno;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) {
    // A failed copy is removed, so that a partial file does not remain under the target name.
    unlink(tmp);
    errno = e;
  }
  return ok;
}

// Move across file systems: a synced copy beside the target, renamed over it, then the source
// removed.
bool MoveAcross(const char* from, const char* to) {
  char tmp[kCvNarrowPathSize];
  // The copy must lie in the target's own folder, since rename works only within one file system.
  // For the target /d/data and process 42 the name is /d/data.cvmove-42.
  snprintf(tmp, sizeof(tmp), "%s.cvmove-%d", to, static_cast<int>(getpid()));
  // Syncing matters here because the source is deleted afterwards: without it, a power loss could
  // leave neither the source nor a complete copy.
  if (!CopyToNew(from, tmp, false, true)) return false;
  if (rename(tmp, to) != 0) {
    int e = errno;
    unlink(tmp);
    errno = e;
    return false;
  }
  // The source goes last, once the copy stands under its final name; a failure in an earlier step
  // leaves it in place.
  unlink(from);
  return true;
}

// Common path of CvRenameFile and CvMoveFile. Only EXDEV, the sign of two different file systems,
// leads to the copy; any other rename error goes back to the caller in errno. A folder can be
// renamed within a file system but not moved across, since CopyToNew refuses folders with EISDIR.
bool RenameOrMove(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  return MoveAcross(from, to);
}

// Queries by path when one is given, otherwise by descriptor, where AT_EMPTY_PATH makes statx
// describe fd itself. On failure *ok is false and the returned time is zero, so callers must test
// *ok before using it.
struct timespec BirthOrModification(const char* path, int fd, bool* ok) {
  struct statx sx;
  int rc = path != nullptr ? statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_MTIME, &sx)
                           : statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx);
  *ok = rc == 0;
  timespec ts{0, 0};
  if (rc != 0) return ts;
  // Asking for the birth time does not guarantee it: stx_mask tells which fields the file system
  // really filled in, and without that bit the modification time stands in.
  if (sx.stx_mask & STATX_BTIME) {
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
  } else {
    ts.tv_sec = sx.stx_mtime.tv_sec;
    ts.tv_nsec = sx.stx_mtime.tv_nsec;
  }
  return ts;
}

}  // namespace

// ---- file objects ----

CvFileObject::~CvFileObject() {
  // Closes the descriptor only if OnClose has not done so already; OnClose leaves -1 behind as the
  // mark.
  if (fd >= 0) close(fd);
}

// The field is cleared before closing so that the descriptor is closed only once. A second close
// could hit an unrelated file that has since received the same number. Calling this again returns
// false.
bool CvFileObject::OnClose() {
  int d = fd;
  fd = -1;
  return d >= 0 && close(d) == 0;
}

// The handle functions below, apart from CvCloseFile, get their descriptor through this check. A
// null result means errno is EBADF, either because the handle is not a file or because its
// descriptor is already closed.
CvFileObject* CvFileFrom(HANDLE h) {
  CvFileObject* f = CvHandleAs<CvFileObject>(h, CvHandleKind::kFile);
  if (f == nullptr || f->fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  return f;
}

// The new object takes over fd and closes it later, so the caller must not close it as well.
HANDLE CvFileHandleFromDescriptor(int fd) { return CvToHandle(new CvFileObject(fd)); }

bool CvWidePathToNarrow(const char16_t* wide, char* out, int size) {
  if (wide == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Any failed conversion is reported as ENAMETOOLONG, whatever its cause; EINVAL is kept for a
  // null path.
  if (CvUtf16To8(out, size, wide, -1) <= 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// ---- opening ----

int cv_mode2flags(const char* mode, int* access) {
  // -1 stands for "no r, w or a seen", because the valid value CV_OPEN_READ is 0. Letters are
  // taken in order and unknown ones, such as b, are skipped: "rb+" sets read with access 1,
  // ignores b, then + turns it into CV_OPEN_READWRITE with access 3.
  int flags = -1;
  int acc = 0;
  if (mode != nullptr) {
    for (const char* p = mode; *p != 0; ++p) {
      switch (*p) {
        case 'r':
          flags = CV_OPEN_READ;
          acc = 1;
          break;
        case 'w':
          flags = CV_OPEN_CREATE | CV_OPEN_WRITE;
          acc = 2;
          break;
        case 'a':
          flags = CV_OPEN_READWRITE;
          acc = 4;
          break;
        // The plus only widens an r or w that came before it. After an a nothing changes, since
        // that is read-write already, and a plus at the start is ignored.
        case '+':
          if (acc == 1) {
            flags = CV_OPEN_READWRITE;
            acc = 3;
          } else if (acc == 2) {
            flags = CV_OPEN_CREATE | CV_OPEN_READWRITE;
            acc = 3;
          }
          break;
        default:
          break;
      }
    }
  }
  // For an invalid text *access keeps its old value, so a caller has to check the returned flags
  // first.
  if (access != nullptr && flags != -1) *access = acc;
  return flags;
}

HANDLE CvOpenFile(const char* path, const char* mode) {
  int flags = cv_mode2flags(mode, nullptr);
  if (flags == -1) {
    K7Log(K7LOG_ERROR, "invalid file open mode(%s)! : %s", mode != nullptr ? mode : "", path != nullptr ? path : "");
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return CvOpenFile(path, flags, 0644);
}

HANDLE CvOpenFile(const char* path, int flags, int) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  // A new file gets 0666 less the umask, whatever mode the caller passes.
  int fd = open(path, OpenFlagsFor(flags), 0666);
  // O_PATH needs no read permission on the file itself. Such a descriptor serves fstat, so size
  // queries work, but reading or writing through it fails with EBADF.
  if (fd < 0 && (flags & CV_OPEN_ACCESS_MASK) == CV_OPEN_NOACCESS && errno == EACCES)
    fd = open(path, O_PATH | O_CLOEXEC);  // a handle for queries only
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st;
  // Opening a folder read-only succeeds on POSIX, so it has to be recognised here, after the open.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A folder is not a file to read or write.
    close(fd);
    errno = EISDIR;
    return INVALID_HANDLE_VALUE;
  }
  return CvFileHandleFromDescriptor(fd);
}

HANDLE CvOpenFile(const char16_t* path, int flags, int mode) {
  char narrow[kCvNarrowPathSize];
  if (!CvWidePathToNarrow(path, narrow, sizeof(narrow))) return INVALID_HANDLE_VALUE;
  return CvOpenFile(narrow, flags, mode);
}

bool CvCloseFile(HANDLE file) { return CvCloseSyncObject(file); }

// The descriptor is only lent: it still belongs to the handle and becomes invalid when the handle
// is closed.
int CvGetFileDescriptor(HANDLE file) {
  CvFileObject* f = CvFileFrom(file);
  return f != nullptr ? f->fd : -1;
}

bool CvFlushFileBuffers(HANDLE file) {
  CvFileObject* f = CvFileFrom(file);
  return f != nullptr && fsync(f->fd) == 0;
}

// The file ends at its current position afterwards, so callers move there first with
// CvSetFilePointer. At position 100 a file of 300 bytes is cut to 100; a position past the end
// extends it with zeros.
bool CvSetEndOfFile(HANDLE file) {
  CvFileObject* f = CvFileFrom(file);
  if (f == nullptr) return false;
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  return pos >= 0 && ftruncate(f->fd, pos) == 0;
}

// Keeps reading until count bytes have arrived or the file ends, so a result below count means end
// of file: with 300 bytes left and count 1000 the first read gives 300, the next 0, and 300 is
// returned. An error gives 0xFFFFFFFF even after some bytes were read, and the file position has
// then already advanced.
unsigned CvReadFile(HANDLE file, void* buf, unsigned count) {
  CvFileObject* f = CvFileFrom(file);
  if (f == nullptr) return 0xFFFFFFFFu;
  unsigned done = 0;
  char* p = static_cast<char*>(buf);
  while (done < count) {
    ssize_t n = read(f->fd, p + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0xFFFFFFFFu;
    }
    done += static_cast<unsigned>(n);
  }
  return done;
}

// Repeats short writes until all count bytes are out. On an error the result is 0xFFFFFFFF,
// although bytes from earlier rounds may already be in the file.
unsigned CvWriteFile(HANDLE file, const void* buf, unsigned count) {
  CvFileObject* f = CvFileFrom(file);
  if (f == nullptr) return 0xFFFFFFFFu;
  unsigned done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < count) {
    ssize_t n = write(f->fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0xFFFFFFFFu;
    }
    done += static_cast<unsigned>(n);
  }
  return done;
}

int64_t CvGetFileSize(HANDLE file) {
  CvFileObject* f = CvFileFrom(file);
  struct stat st;
  if (f == nullptr || fstat(f->fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A path that is null, cannot be opened or names a folder gives 0, the same as an empty file,
// whereas the handle form reports failure as -1.
int64_t CvGetFileSize(const char* path) {
  // Opened read-only, so that a read-only file reports its size too.
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  int64_t size = (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) ? static_cast<int64_t>(st.st_size) : 0;
  close(fd);
  return size;
}

uint64_t CvGetFileSize(const dirent_t* entry) {
  if (entry == nullptr) return 0;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(entry->nFileSizeHigh) << 32) | entry->nFileSizeLow;
}

bool CvSetFilePointer(HANDLE file, int64_t distance, int64_t* new_position, unsigned origin) {
  CvFileObject* f = CvFileFrom(file);
  if (f == nullptr) return false;
  // An unknown origin becomes -1 and is refused before lseek sees it. Distance 0 from
  // CV_FILE_CURRENT leaves the position alone and just reports it through new_position.
  int whence = origin == CV_FILE_BEGIN ? SEEK_SET : origin == CV_FILE_CURRENT ? SEEK_CUR : origin == CV_FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    errno = EINVAL;
    return false;
  }
  off_t pos = lseek(f->fd, static_cast<off_t>(distance), whence);
  if (pos < 0) return false;
  if (new_position != nullptr) *new_position = static_cast<int64_t>(pos);
  return true;
}

bool CvSetFileValidData(HANDLE file, int64_t length) {
  // The space is reserved up to length; the file reads as zeros there (this system never shows
  // old disc contents).
  CvFileObject* f = CvFileFrom(file);
  if (f == nullptr || length < 0) return false;
  // posix_fallocate returns its error number instead of setting errno, so it is copied there
  // below. The file grows when length lies past its end but is never shortened, and the file
  // position stays put.
  int rc = posix_fallocate(f->fd, 0, static_cast<off_t>(length));
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

bool CvGetFileTime(HANDLE file, FILETIME* created, FILETIME* accessed, FILETIME* written) {
  CvFileObject* f = CvFileFrom(file);
  return f != nullptr && CvGetDescriptorTimes(f->fd, created, accessed, written);
}

bool CvSetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed, const FILETIME* written) {
  // The creation time of a file cannot be set here; it is skipped like a null pointer.
  (void)created;
  CvFileObject* f = CvFileFrom(file);
  return f != nullptr && CvSetDescriptorTimes(f->fd, accessed, written);
}

// ---- names and attributes ----

bool CvFileExists(const char* path) { return path != nullptr && access(path, R_OK) == 0; }

// This form asks only whether the name is present: lstat does not follow links, so a link with a
// missing target counts as existing. The narrow form follows links and also requires read
// permission.
bool CvFileExists(const char16_t* path) {
  char narrow[kCvNarrowPathSize];
  struct stat st;
  return CvWidePathToNarrow(path, narrow, sizeof(narrow)) && lstat(narrow, &st) == 0;
}

bool CvRemoveFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool CvRemoveFile(const char16_t* path) {
  char narrow[kCvNarrowPathSize];
  return CvWidePathToNarrow(path, narrow, sizeof(narrow)) && unlink(narrow) == 0;
}

bool CvRenameFile(const char* from, const char* to) {
  // rename replaces an existing target in one step; only across file systems is the file copied
  // (synced before it replaces the target).
  return RenameOrMove(from, to);
}

bool CvMoveFile(const char* from, const char* to) { return RenameOrMove(from, to); }

bool CvMoveFile(const char16_t* from, const char16_t* to) {
  char a[kCvNarrowPathSize], b[kCvNarrowPathSize];
  return CvWidePathToNarrow(from, a, sizeof(a)) && CvWidePathToNarrow(to, b, sizeof(b)) && RenameOrMove(a, b);
}

bool CvCopyFile(const char* from, const char* to, bool fail_if_exists) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Through O_EXCL the test for an existing target and the creation are one step, so no other
  // process can slip in between. The data is not synced here, unlike in a move across file
  // systems.
  return CopyToNew(from, to, fail_if_exists, false);
}

bool CvCopyFile(const char16_t* from, const char16_t* to, bool fail_if_exists) {
  char a[kCvNarrowPathSize], b[kCvNarrowPathSize];
  return CvWidePathToNarrow(from, a, sizeof(a)) && CvWidePathToNarrow(to, b, sizeof(b)) &&
         CvCopyFile(a, b, fail_if_exists);
}

// Writes to a neighbouring .tmp file and renames it over the target, so a failed copy leaves the
// old target as it was. Unlike CvCopyFile it does not carry over the source's times and mode.
bool CvCopyFile2(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  char tmp[kCvMaxPath];
  // snprintf returns the length the full text needs, so a value of at least the buffer size means
  // the name was cut and would denote another file.
  if (snprintf(tmp, sizeof(tmp), "%s.tmp", to) >= static_cast<int>(sizeof(tmp))) {
    errno = ENAMETOOLONG;
    return false;
  }
  FILE* in = fopen(from, "rbe");
  if (in == nullptr) return false;
  FILE* out = fopen(tmp, "wbe");
  if (out == nullptr) {
    fclose(in);
    return false;
  }
  char buf[4096];
  bool ok = true;
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), in);
    if (n > 0 && fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
    // A short read means either the end or an error, and ferror tells which. A file of exactly
    // 8192 bytes takes a third read, which returns 0.
    if (n < sizeof(buf)) {
      if (ferror(in)) ok = false;
      break;
    }
  }
  fclose(in);
  // fclose writes out what is still buffered, so a full disk may show up only here.
  if (fclose(out) != 0) ok = false;
  if (!ok) {
    unlink(tmp);
    return false;
  }
  return CvRenameFile(tmp, to);
}

bool CvReplaceFileContents(const char* path, const void* data, size_t size, unsigned mode) {
  if (path == nullptr || (data == nullptr && size > 0)) {
    errno = EINVAL;
    return false;
  }
  // For /d/cfg and process 77 this is /d/cfg.77.new. Calls for the same path within one process
  // share the name, so they must not overlap.
  const std::string temp = std::string(path) + "." + std::to_string(getpid()) + ".new";
  // A temporary file a killed earlier run of this process id left behind.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return false;
  bool ok = true;
  const char* at = static_cast<const char*>(data);
  size_t left = size;
  while (ok && left > 0) {
    ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure; otherwise the loop might never end.
    ok = n > 0;
    if (ok) {
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // incomplete contents.
  ok = ok && fsync(fd) == 0;
  int e = errno;
  // e keeps the code of the first failure: an error from close counts only when everything before
  // it succeeded, and one from rename is picked up further down.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(temp.c_str(), path) == 0) return true;
  if (ok) e = errno;
  unlink(temp.c_str());
  errno = e;
  return false;
}

bool CvEqFile(const char* a, const char* b) {
  if (!CvFileExists(a) || !CvFileExists(b)) return false;
  MemoryMap* ma = CvOpenMemoryMap(a, true, 0, nullptr, 0);
  if (ma == nullptr) return false;
  MemoryMap* mb = CvOpenMemoryMap(b, true, 0, nullptr, 0);
  if (mb == nullptr) {
    CvCloseMemoryMap(ma);
    return false;
  }
  // Lengths are compared first so that memcmp never runs past the shorter mapping. Two empty files
  // are equal without their data being touched.
  bool equal = ma->length == mb->length &&
               (ma->length == 0 || memcmp(ma->data, mb->data, static_cast<size_t>(ma->length)) == 0);
  CvCloseMemoryMap(ma);
  CvCloseMemoryMap(mb);
  return equal;
}

// POSIX has no hidden attribute, so the flag is kept in the hidden list, which
// CryGetFileAttributes consults.
bool CvSetFileHidden(const char* path, bool hidden) { return CvHiddenListSet(path, hidden); }

// lstat describes a link itself: a link to a folder gives 0x410 (reparse point and directory), one
// with a missing target 0x400. CV_FILE_ATTRIBUTE_NORMAL is returned only when no other bit
// applies.
unsigned CryGetFileAttributes(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return CV_INVALID_FILE_ATTRIBUTES;
  unsigned attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= CV_FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (stat(path, &target) == 0 && S_ISDIR(target.st_mode)) attributes |= CV_FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= CV_FILE_ATTRIBUTE_DIRECTORY;
  }
  // Read-only means that nobody has a write bit, not that this process lacks permission. Links are
  // left out because their own mode bits do not govern access.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= CV_FILE_ATTRIBUTE_READONLY;
  if (CvHiddenListHas(path)) attributes |= CV_FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? CV_FILE_ATTRIBUTE_NORMAL : attributes;
}

bool CrySetFileAttributes(const char* path, unsigned attributes) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only turns 0644 into 0444. Clearing it acts only when no write bit is left and
  // then gives write permission to the owner alone, so 0666 made read-only comes back as 0644.
  if (attributes & CV_FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) mode |= S_IWUSR;
  if (chmod(path, mode) != 0) return false;
  // The hidden state follows the argument both ways: leaving out the hidden bit unhides the file,
  // so a caller changing only read-only must pass the current hidden bit along.
  return CvHiddenListSet(path, (attributes & CV_FILE_ATTRIBUTE_HIDDEN) != 0);
}

// Seconds since 1970, from the birth time or else the last write. 0 stands for failure and also
// for a time at or before 1970.
uint64_t CvFileCreationTime(const char* path) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  bool ok = false;
  timespec ts = BirthOrModification(nullptr, fd, &ok);
  close(fd);
  return ok && ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
}

uint64_t CvFileModTime(const char* path) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  uint64_t t = fstat(fd, &st) == 0 && st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
  close(fd);
  return t;
}

int CvFormatFileTime(char* buf, int size, uint64_t seconds, const char* format) {
  if (buf == nullptr || size <= 0) return 0;
  time_t t = static_cast<time_t>(seconds);
  // localtime_r fills a local structure, whereas localtime shares one static result between
  // threads. It fails for years that do not fit, and the text is then empty.
  tm local;
  if (localtime_r(&t, &local) == nullptr) {
    buf[0] = 0;
    return 0;
  }
  return static_cast<int>(CvStrFTime(buf, static_cast<unsigned>(size), format, &local));
}

// ---- folders ----

namespace {

// The current directory as it was last entered through CvChDir, links kept: the system reports
// the resolved path, but the working folder is meant to be seen through its junction's fixed path.
std::mutex g_cwd_lock;
// Guarded by g_cwd_lock. Empty means that no entered path is known and the system's answer is
// used.
std::string g_logical_cwd;

// The current directory: the path last entered when it still names the current directory, else
// the system's resolved path.
bool CurrentDirectory(char* out, size_t size) {
  // The system's answer is stored first, so out is already valid on each later return; the entered
  // path only overwrites it.
  if (getcwd(out, size) == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_cwd_lock);
  if (g_logical_cwd.empty() || g_logical_cwd.size() + 1 > size) return true;
  struct stat here, logical;
  // Equal device and inode prove that the remembered path still leads to the current folder. If
  // the process changed folder by other means, or a link on the path now points elsewhere, the
  // resolved path stays.
  if (stat(".", &here) == 0 && stat(g_logical_cwd.c_str(), &logical) == 0 && here.st_dev == logical.st_dev &&
      here.st_ino == logical.st_ino)
    memcpy(out, g_logical_cwd.c_str(), g_logical_cwd.size() + 1);
  return true;
}

bool ChangeDirectory(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return false;
  }
  char before[kCvNarrowPathSize];
  // A relative path can be completed only with the folder it starts from, so that must be read
  // before chdir. From /a/b, the path c gives /a/b/c.
  bool have_before = path[0] != '/' && CurrentDirectory(before, sizeof(before));
  if (chdir(path) != 0) return false;
  std::string joined = path[0] == '/' ? std::string(path) : have_before ? std::string(before) + "/" + path : std::string();
  // Taken only now because CurrentDirectory above locks the same mutex, which is not recursive:
  // holding it earlier would deadlock.
  std::lock_guard<std::mutex> lock(g_cwd_lock);
  // Clearing first keeps an outdated path from surviving when the new one is unknown or too long.
  g_logical_cwd.clear();
  if (!joined.empty() && joined.size() < kCvMaxPath) {
    char simple[kCvMaxPath];
    CvSimplifyPath(simple, sizeof(simple), joined.c_str(), "/");
    g_logical_cwd = simple;
    while (g_logical_cwd.size() > 1 && g_logical_cwd.back() == '/') g_logical_cwd.pop_back();
  }
  return true;
}

}  // namespace

// Gives the path in the form CvNormalizePath produces, while CvGetCurrentDirectory hands it out
// unchanged. On failure the buffer holds an empty text.
void CvCurrentDir(char* buf, int size) {
  if (buf == nullptr || size <= 0) return;
  char cwd[kCvNarrowPathSize];
  if (!CurrentDirectory(cwd, sizeof(cwd))) {
    buf[0] = 0;
    return;
  }
  CvNormalizePath(buf, size, cwd);
}

bool CvGetCurrentDirectory(unsigned size, char* buf) {
  if (buf == nullptr || size == 0) return false;
  char cwd[kCvNarrowPathSize];
  if (!CurrentDirectory(cwd, sizeof(cwd))) return false;
  size_t n = strlen(cwd);
  // size includes the terminating zero: a path of 10 characters needs 11. Nothing is written when
  // it does not fit.
  if (n + 1 > size) {
    errno = ERANGE;
    return false;
  }
  memcpy(buf, cwd, n + 1);
  return true;
}

bool CvGetCurrentDirectory(unsigned size, char16_t* buf) {
  char cwd[kCvNarrowPathSize];
  if (buf == nullptr || size == 0 || !CurrentDirectory(cwd, sizeof(cwd))) return false;
  return CvUtf8To16(buf, static_cast<int>(size), cwd) > 0;
}

bool CvChDir(const char* path) { return ChangeDirectory(path); }

bool CvChDir(const char16_t* path) {
  char narrow[kCvNarrowPathSize];
  return CvWidePathToNarrow(path, narrow, sizeof(narrow)) && ChangeDirectory(narrow);
}

bool CvGetProcessPath(char* buf, int size) {
  if (buf == nullptr || size <= 0) return false;
  ssize_t n = readlink("/proc/self/exe", buf, static_cast<size_t>(size));
  // readlink adds no terminating zero and cuts silently, so a result equal to size may be
  // incomplete and leaves no room for the zero. A buffer of 16 bytes takes at most 15 characters.
  if (n <= 0 || n >= size) {
    buf[0] = 0;
    if (n >= size) errno = ENAMETOOLONG;
    return false;
  }
  buf[n] = 0;
  return true;
}

bool CvGetProcessPath(char16_t* buf, int size) {
  char narrow[kCvNarrowPathSize];
  if (buf == nullptr || size <= 0 || !CvGetProcessPath(narrow, sizeof(narrow))) return false;
  return CvUtf8To16(buf, size, narrow) > 0;
}

bool CvCreateDirectory(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return false;
  }
  if (mkdir(path, 0777) == 0) return true;
  // An existing folder counts as success, so repeated calls and two processes creating the same
  // folder both work; a plain file of that name is still a failure.
  if (errno == EEXIST && IsDir(path)) return true;
  return false;
}

bool CvMakeDir(const char* path, bool recursive) {
  if (!recursive) {
    if (CvCreateDirectory(path)) return true;
    K7Log(K7LOG_WARNING, "MakeDir error (%s)(%d)", path != nullptr ? path : "", errno);
    return false;
  }
  // The full path is tried first, so parents are visited only when needed. For /a/b/c with only /a
  // present, this fails, the call for /a/b succeeds at once, and the second attempt creates c.
  if (CvCreateDirectory(path)) return true;
  if (path == nullptr || path[0] == 0) return false;
  // A parent cut to the buffer would make folders of a wrong, shortened name.
  char parent[kCvNarrowPathSize];
  if (strlen(path) >= sizeof(parent)) {
    errno = ENAMETOOLONG;
    K7Log(K7LOG_WARNING, "mkdir error (%s)(%d)", path, errno);
    return false;
  }
  CvDirname(parent, sizeof(parent), path);
  // The parent text no longer changes at the top (a missing root): creation fails there.
  if (strcmp(parent, path) != 0 && strcmp(parent, ".") != 0 && parent[0] != 0) CvMakeDir(parent, true);
  // The result of the recursive call is not needed: if a parent is still missing, this attempt
  // fails too and its errno is the one logged.
  if (CvCreateDirectory(path)) return true;
  K7Log(K7LOG_WARNING, "mkdir error (%s)(%d)", path, errno);
  return false;
}
