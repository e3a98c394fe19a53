// Directory searches and the removal of folders.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/file/file_object.h"
#include "common/file/file_utils.h"
#include "common/file/hidden_list.h"

namespace {

struct FindObject : CvHandleObject {
  FindObject() : CvHandleObject(CvHandleKind::kFind) {}
  ~FindObject() override {
    if (dir != nullptr) closedir(dir);
  }
  bool OnClose() override {
    if (dir != nullptr) closedir(dir);
    dir = nullptr;
    return true;
  }
  DIR* dir = nullptr;
  std::string pattern;
  bool match_all = false;
  std::unordered_set<std::string> hidden;  // the folder's hidden list, read once per search
};

// "*.*" and "*" match every name, as the Windows search does; other patterns match without regard
// to case, as there.
bool Matches(const FindObject* f, const char* name) {
  if (f->match_all) return true;
  return fnmatch(f->pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

void Fill(int dirfd, const char* name, const std::unordered_set<std::string>& hidden, dirent_t* entry) {
  memset(entry, 0, sizeof(*entry));
  size_t n = strlen(name);
  if (n > sizeof(entry->cFileName) - 1) n = sizeof(entry->cFileName) - 1;
  memcpy(entry->cFileName, name, n);
  struct statx sx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    entry->dwFileAttributes = CV_FILE_ATTRIBUTE_NORMAL;
    return;
  }
  unsigned attributes = 0;
  uint64_t size = sx.stx_size;
  if (S_ISLNK(sx.stx_mode)) {
    attributes |= CV_FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) attributes |= CV_FILE_ATTRIBUTE_DIRECTORY;
    size = 0;
  } else if (S_ISDIR(sx.stx_mode)) {
    attributes |= CV_FILE_ATTRIBUTE_DIRECTORY;
    size = 0;
  }
  if (!S_ISLNK(sx.stx_mode) && (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= CV_FILE_ATTRIBUTE_READONLY;
  if (hidden.count(name) != 0) attributes |= CV_FILE_ATTRIBUTE_HIDDEN;
  entry->dwFileAttributes = attributes == 0 ? CV_FILE_ATTRIBUTE_NORMAL : attributes;
  const auto& birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  entry->ftCreationTime = CvUnixToFileTime(birth.tv_sec, birth.tv_nsec);
  entry->ftLastAccessTime = CvUnixToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  entry->ftLastWriteTime = CvUnixToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  entry->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  entry->nFileSizeLow = static_cast<uint32_t>(size);
}

bool Next(FindObject* f, dirent_t* entry) {
  if (f->dir == nullptr) return false;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(f->dir);
    if (d == nullptr) {
      if (errno == 0) errno = ENOENT;
      return false;
    }
    if (Matches(f, d->d_name)) {
      Fill(dirfd(f->dir), d->d_name, f->hidden, entry);
      return true;
    }
  }
}

// Removes everything below the open folder fd, then the folder's entry name in parent.
void RemoveTree(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link (a junction) or something else that is no folder: only the entry goes.
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (struct dirent* d = readdir(dir)) {
    const char* n = d->d_name;
    struct stat st;
    if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders whose names begin with '.' are kept (and with them their parent).
      if (n[0] == '.') continue;
      RemoveTree(fd, n);
    } else {
      // Files, also those beginning with '.', and links, which are never followed.
      unlinkat(fd, n, 0);
    }
  }
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

HANDLE CvFindFirstFile(const char* pattern, dirent_t* entry) {
  if (pattern == nullptr || entry == nullptr) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  std::string p(pattern);
  size_t slash = p.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FindObject();
  f->match_all = name == "*.*" || name == "*";
  f->pattern = name;
  f->dir = opendir(dir.c_str());
  if (f->dir != nullptr) f->hidden = CvHiddenListNames(dirfd(f->dir));
  if (f->dir == nullptr || !Next(f, entry)) {
    int e = errno;
    f->Release();
    errno = e;
    return INVALID_HANDLE_VALUE;
  }
  return CvToHandle(f);
}

bool CvFindNextFile(HANDLE find, dirent_t* entry) {
  auto* f = CvHandleAs<FindObject>(find, CvHandleKind::kFind);
  if (f == nullptr || entry == nullptr) {
    errno = EBADF;
    return false;
  }
  return Next(f, entry);
}

void CvFindClose(HANDLE find) {
  if (CvHandleAs<FindObject>(find, CvHandleKind::kFind) != nullptr) CvCloseSyncObject(find);
}

HANDLE CvOpenDir(const char* dir, dirent_t* entry) {
  if (dir == nullptr) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  std::string pattern(dir);
  pattern += "/*.*";
  return CvFindFirstFile(pattern.c_str(), entry);
}

bool CvReadDir(HANDLE find, dirent_t* entry) {
  if (find == INVALID_HANDLE_VALUE) return false;
  return CvFindNextFile(find, entry);
}

void CvCloseDir(HANDLE find) { CvFindClose(find); }

void CvRemoveDir(const char* path, bool recursive) {
  if (path == nullptr || path[0] == 0) return;
  if (!recursive) {
    rmdir(path);
    return;
  }
  // Without trailing separators and "." parts: "link/" or "link/." would lead through a symbolic
  // link, where the system this stands in for reads the path as "link" itself.
  std::string p(path);
  for (;;) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    if (p.size() > 2 && p.back() == '.' && (p[p.size() - 2] == '/' || p[p.size() - 2] == '\\')) {
      p.pop_back();
      continue;
    }
    break;
  }
  RemoveTree(AT_FDCWD, p.c_str());
}
