// Host folder access with the system's calls: openat2 with RESOLVE_BENEATH keeps every path below
// its mount's folder; where the kernel lacks openat2 the path is walked one part at a time without
// following any symbolic link.
#include "patcher/fs/host_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace host_io {
namespace {

std::atomic<bool> g_forceWalk{false};

int CallOpenat2(int dirFd, const char* path, int oflags, int mode) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(oflags | O_CLOEXEC);
  how.mode = (oflags & (O_CREAT | O_TMPFILE)) ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Whether the kernel offers openat2 (and no filter refuses it), probed once.
bool Openat2Available() {
  static const bool available = [] {
    int fd = CallOpenat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return available;
}

// After a failed open of part below dirFd: a symbolic link met there counts as leaving the folder.
int RefusedIfLink(int dirFd, const std::string& part, int error) {
  struct stat st;
  if (fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return EXDEV;
  return error == ELOOP ? EXDEV : error;
}

// Opens relative below dirFd by walking its parts without following symbolic links.
int WalkBeneath(int dirFd, const char* relative, int oflags, int mode) {
  std::string path(relative);
  size_t start = 0;
  int current = dup(dirFd);
  if (current < 0) return -1;
  while (true) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    if (part.empty() || part == ".") {
      if (last) {
        // The folder itself.
        int fd = openat(current, ".", oflags | O_CLOEXEC | O_NOFOLLOW, mode);
        int saved = errno;
        close(current);
        errno = saved;
        return fd;
      }
      start = slash + 1;
      continue;
    }
    if (part == "..") {
      close(current);
      errno = EXDEV;
      return -1;
    }
    int next;
    if (last) {
      next = openat(current, part.c_str(), oflags | O_CLOEXEC | O_NOFOLLOW, mode);
    } else {
      next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }
    int saved = errno;
    if (next < 0) {
      // A symbolic link met on the way cannot be checked here: refuse it as leaving the folder.
      saved = RefusedIfLink(current, part, saved);
      close(current);
      errno = saved;
      return -1;
    }
    close(current);
    if (last) return next;
    current = next;
    start = slash + 1;
  }
}

bool ResolvesBeneath() { return !g_forceWalk.load(std::memory_order_relaxed) && Openat2Available(); }

int OpenBeneathRaw(int dirFd, const char* relative, int oflags, int mode) {
  const char* rel = (relative == nullptr || *relative == '\0') ? "." : relative;
  if (ResolvesBeneath()) {
    return CallOpenat2(dirFd, rel, oflags, mode);
  }
  return WalkBeneath(dirFd, rel, oflags, mode);
}

// Splits "a/b/c" into the folder "a/b" and the name "c".
void SplitLast(const std::string& path, std::string* folder, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
  } else {
    *folder = path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Lists the folder open at `fd` ("." and ".." left out; a link counts as a file) and closes fd.
// False with errno when it cannot be read as a folder.
bool ListAndClose(int fd, std::vector<FolderEntry>* entries) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool isFolder = false;
    if (entry->d_type == DT_DIR) {
      isFolder = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isFolder = S_ISDIR(st.st_mode);
    }
    entries->push_back(FolderEntry{entry->d_name, isFolder});
  }
  closedir(dir);
  return true;
}

bool RemoveContents(int dirFd) {
  // The listing reads through a descriptor of its own: dirFd stays open for the removals.
  int fd = dup(dirFd);
  if (fd < 0) return false;
  std::vector<FolderEntry> entries;
  if (!ListAndClose(fd, &entries)) return false;
  bool all = true;
  for (auto& [name, isFolder] : entries) {
    if (!isFolder) {
      if (unlinkat(dirFd, name.c_str(), 0) != 0) all = false;
      continue;
    }
    if (name[0] == '.') {
      all = false;  // folders beginning with '.' are kept, and so is their parent
      continue;
    }
    int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      all = false;
      continue;
    }
    bool emptied = RemoveContents(sub);
    close(sub);
    if (!emptied || unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  return all;
}

// pread/pwrite until `length` bytes moved, the file ended (reads) or an error came: returns the
// bytes moved, -1 when the first call failed.
template <typename Buffer, typename Call>
int64_t TransferAt(int fd, Buffer* buffer, int64_t length, int64_t offset, Call call) {
  int64_t done = 0;
  while (done < length) {
    // One call moves at most about 2 GiB on Linux; larger requests loop.
    size_t chunk = static_cast<size_t>(length - done > (int64_t{1} << 30) ? (int64_t{1} << 30) : length - done);
    ssize_t n = call(fd, buffer + done, chunk, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

void ForcePartWalk(bool on) { g_forceWalk.store(on, std::memory_order_relaxed); }

PathKind StatPath(const char* path, int* error) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    if (error) *error = path == nullptr ? EINVAL : errno;
    return PathKind::Missing;
  }
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISREG(st.st_mode)) return PathKind::Regular;
  return PathKind::Other;
}

int OpenFolder(const char* path) {
  int fd;
  do {
    fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenBeneath(int rootFd, const char* relative, int oflags, int mode) {
  return OpenBeneathRaw(rootFd, relative, oflags, mode);
}

bool StaysBeneath(int rootFd, const char* relative) {
  std::string path(relative ? relative : "");
  std::string done;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string::npos;
    std::string part = path.substr(start, last ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      if (part == "..") {
        errno = EXDEV;
        return false;
      }
      int parent = OpenBeneathRaw(rootFd, done.c_str(), O_PATH | O_DIRECTORY, 0);
      if (parent < 0) {
        // The prefix was checked: it is no folder (a file), so nothing below it exists.
        if (errno == EXDEV || errno == ELOOP) {
          errno = EXDEV;
          return false;
        }
        return true;
      }
      struct stat st;
      bool exists = fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      close(parent);
      if (!exists) return true;
      std::string next = done.empty() ? part : done + "/" + part;
      if (S_ISLNK(st.st_mode)) {
        // Part by part no link can be checked: every one is refused, as the opens refuse them.
        int target = ResolvesBeneath() ? OpenBeneathRaw(rootFd, next.c_str(), O_PATH, 0) : -1;
        if (target < 0) {
          errno = EXDEV;
          return false;
        }
        close(target);
      }
      done = next;
    }
    if (last) break;
    start = slash + 1;
  }
  return true;
}

bool MakeFoldersBeneath(int rootFd, const char* relative) {
  std::string path(relative ? relative : "");
  std::string done;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      if (part == "..") {
        errno = EXDEV;
        return false;
      }
      int parent = OpenBeneathRaw(rootFd, done.c_str(), O_PATH | O_DIRECTORY, 0);
      if (parent < 0) return false;
      int rc = mkdirat(parent, part.c_str(), 0755);
      int saved = errno;
      close(parent);
      if (rc != 0 && saved != EEXIST) {
        errno = saved;
        return false;
      }
      done = done.empty() ? part : done + "/" + part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The whole chain must now be a folder below the root.
  int check = OpenBeneathRaw(rootFd, done.c_str(), O_PATH | O_DIRECTORY, 0);
  if (check < 0) return false;
  close(check);
  return true;
}

bool RemoveFileBeneath(int rootFd, const char* relative) {
  std::string folder, name;
  SplitLast(relative ? relative : "", &folder, &name);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  int parent = OpenBeneathRaw(rootFd, folder.c_str(), O_PATH | O_DIRECTORY, 0);
  if (parent < 0) return false;
  struct stat st;
  int rc = -1;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
    } else {
      rc = unlinkat(parent, name.c_str(), 0);
    }
  }
  int saved = errno;
  close(parent);
  errno = saved;
  return rc == 0;
}

namespace {

// The process's umask, read without changing it (umask(2) can only be read by setting it, which
// would race with the threads that create files). 022 when it cannot be read.
mode_t CurrentUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// 1 when the file's first bytes are the ELF magic or "#!", 0 when not, -1 when it cannot be read.
int ProgramHead(int fd) {
  unsigned char head[4] = {};
  const int64_t n = ReadAt(fd, head, sizeof head, 0);
  if (n < 0) return -1;
  const bool elf = n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  return elf || script ? 1 : 0;
}

// The execute bits a program of mode gets: wherever it has read bits, less those the umask takes.
mode_t RunBits(mode_t mode) { return ((mode & 0444) >> 2) & ~CurrentUmask(); }

// RenameBeneath's mode for the file name in parent before it is moved over a file of mode
// old->st_mode (null: none is there). The file is opened without following a link and changed
// through that descriptor; the name must still hold it afterwards.
bool SetMovedMode(int parent, const char* name, const struct stat* old, bool program) {
  int fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat own;
  bool ok = fstat(fd, &own) == 0;
  if (ok && !S_ISREG(own.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok) {
    // The old file's bits keep what the player allowed (a game client stays executable), but
    // never run as its owner or group: a copy does not hand those rights on. A program whose
    // last copy was cut before its run bits were set must not pass that mode on for ever.
    mode_t mode = (old != nullptr ? old->st_mode : own.st_mode) & 0777;
    if (!program) {
      const int head = ProgramHead(fd);
      ok = head >= 0;
      program = head > 0;
    }
    if (ok && program) mode |= RunBits(mode);
    if (ok && (own.st_mode & 07777) != mode) ok = fchmod(fd, mode) == 0;
  }
  struct stat now;
  if (ok && (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != own.st_dev ||
             now.st_ino != own.st_ino)) {
    errno = ESTALE;  // swapped since: what would be moved is not what got the mode
    ok = false;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool RenameBeneath(int rootFd, const char* from, const char* to, RenameMode mode) {
  std::string fromFolder, fromName, toFolder, toName;
  SplitLast(from ? from : "", &fromFolder, &fromName);
  SplitLast(to ? to : "", &toFolder, &toName);
  for (const std::string* name : {&fromName, &toName}) {
    if (name->empty() || *name == "." || *name == "..") {
      errno = EINVAL;
      return false;
    }
  }
  int fromParent = OpenBeneathRaw(rootFd, fromFolder.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fromParent < 0) return false;
  // Most renames stay in their folder: it is opened once.
  int toParent = toFolder == fromFolder ? fromParent : OpenBeneathRaw(rootFd, toFolder.c_str(), O_PATH | O_DIRECTORY, 0);
  int rc = -1;
  if (toParent >= 0) {
    struct stat st;
    const bool replaces = fstatat(toParent, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
    } else if (mode == RenameMode::kOwn ||
               SetMovedMode(fromParent, fromName.c_str(), replaces && S_ISREG(st.st_mode) ? &st : nullptr,
                            mode == RenameMode::kProgram)) {
      rc = renameat(fromParent, fromName.c_str(), toParent, toName.c_str());
    }
  }
  int saved = errno;
  close(fromParent);
  if (toParent >= 0 && toParent != fromParent) close(toParent);
  errno = saved;
  return rc == 0;
}

bool RemoveFolderBeneath(int rootFd, const char* relative, bool recursive) {
  std::string folder, name;
  SplitLast(relative ? relative : "", &folder, &name);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;  // the mount's own folder is never removed through it
    return false;
  }
  int parent = OpenBeneathRaw(rootFd, folder.c_str(), O_PATH | O_DIRECTORY, 0);
  if (parent < 0) return false;
  bool ok = true;
  if (recursive) {
    int self = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (self < 0) {
      int saved = errno;
      close(parent);
      errno = saved;
      return false;
    }
    RemoveContents(self);
    close(self);
  }
  ok = unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  int saved = errno;
  close(parent);
  errno = saved;
  return ok;
}

bool ListFolderBeneath(int rootFd, const char* relative, std::vector<FolderEntry>* entries) {
  int fd = OpenBeneathRaw(rootFd, relative, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  return ListAndClose(fd, entries);
}

bool MatchCaseBeneath(int rootFd, const std::string& relative, std::string* matched, bool* whole) {
  std::string done;
  bool changed = false;
  bool all = true;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    bool last = slash == std::string::npos;
    std::string part = relative.substr(start, last ? std::string::npos : slash - start);
    if (part.empty()) {
      if (last) break;
      start = slash + 1;
      continue;
    }
    int parent = OpenBeneathRaw(rootFd, done.c_str(), O_PATH | O_DIRECTORY, 0);
    bool found = false;
    if (parent >= 0) {
      struct stat st;
      found = fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      close(parent);
    }
    if (!found && parent >= 0) {
      std::vector<FolderEntry> entries;
      if (ListFolderBeneath(rootFd, done.c_str(), &entries)) {
        for (const FolderEntry& entry : entries) {
          if (strcasecmp(entry.name.c_str(), part.c_str()) == 0) {
            part = entry.name;
            found = true;
            changed = true;
            break;
          }
        }
      }
    }
    done = done.empty() ? part : done + "/" + part;
    if (!found) {
      // Nothing further can exist below a missing part: the rest stays as spelled.
      if (!last) done += relative.substr(slash);
      all = false;
      break;
    }
    if (last) break;
    start = slash + 1;
  }
  *matched = done;
  if (whole != nullptr) *whole = all && !done.empty();
  return changed;
}

bool AllowRunIfProgram(int fd) {
  const int program = ProgramHead(fd);
  if (program <= 0) return program == 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const mode_t mode = st.st_mode & 0777;
  const mode_t runnable = mode | RunBits(mode);
  return runnable == mode || fchmod(fd, runnable) == 0;
}

int64_t ReadAt(int fd, void* buffer, int64_t length, int64_t offset) {
  return TransferAt(fd, static_cast<char*>(buffer), length, offset, pread);
}

int64_t WriteAt(int fd, const void* buffer, int64_t length, int64_t offset) {
  return TransferAt(fd, static_cast<const char*>(buffer), length, offset, pwrite);
}

int64_t DescriptorSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFile(int fdA, int fdB) {
  struct stat a, b;
  return fstat(fdA, &a) == 0 && fstat(fdB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Sync(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SyncData(int fd) {
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);  // never retried on EINTR: the descriptor is gone either way on Linux
}

int OpenBeneathNoLinks(int rootFd, const char* relative, int oflags) {
  const char* rel = (relative == nullptr || *relative == '\0') ? "." : relative;
  // The part walk follows no link already.
  if (!ResolvesBeneath()) return WalkBeneath(rootFd, rel, oflags, 0);
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(oflags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, rootFd, rel, &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

bool SyncFolderBeneath(int rootFd, const char* relative) {
  const int fd = OpenBeneathRaw(rootFd, relative, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  const bool ok = Sync(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool SyncFileSystemOf(int rootFd) {
  // A descriptor opened for the path alone is refused by syncfs: the folder is opened for reading.
  const int fd = OpenBeneathRaw(rootFd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = syncfs(fd);
  } while (rc != 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc == 0;
}

bool CreateFolder(const char* path, int* error) {
  if (mkdir(path, 0755) == 0) return true;
  int saved = errno;
  struct stat st;
  if (saved == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (error) *error = saved;
  return false;
}

}  // namespace host_io
