// The folder's ".hidden" list as the store of the hidden attribute.
#include "common/file/hidden_list.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kListName[] = ".hidden";

// A file's folder and its name in it. A path ending in "." or ".." (or the root) names its folder
// only through the resolved path, so that is split instead.
bool SplitPath(const char* path, std::string* folder, std::string* name) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return false;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") {
    char resolved[PATH_MAX];
    if (realpath(p.c_str(), resolved) == nullptr) return false;
    p = resolved;
    slash = p.rfind('/');
    if (p == "/") {
      errno = EINVAL;  // the root has no folder to be listed in
      return false;
    }
  }
  if (slash == std::string::npos) {
    *folder = ".";
    *name = p;
  } else {
    *folder = slash == 0 ? std::string("/") : p.substr(0, slash);
    *name = p.substr(slash + 1);
  }
  return true;
}

// A list line names the file when it is the name itself; a line ending in a carriage return (a
// list edited on another system) counts as well.
bool LineNames(const std::string& line, const std::string& name) {
  if (line == name) return true;
  return line.size() == name.size() + 1 && line.back() == '\r' && line.compare(0, name.size(), name) == 0;
}

// The list's text; false only when it exists and cannot be read. *mode receives its permissions
// (0 when there is no list).
bool ReadList(int dirfd, std::string* text, mode_t* mode) {
  text->clear();
  *mode = 0;
  int fd = openat(dirfd, kListName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  if (fstat(fd, &st) == 0) *mode = st.st_mode & 07777;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

bool WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// Replaces the list with text in one step: a new file beside it, flushed to the disc, renamed over
// it (so after a power cut the name holds the old list or the new one, never an empty file; a
// rename that did not reach the disc leaves the old list). An empty text removes the list.
bool ReplaceList(int dirfd, const std::string& text, mode_t mode) {
  if (text.empty()) return unlinkat(dirfd, kListName, 0) == 0 || errno == ENOENT;
  char temp[32];
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
    static const char kDigits[] = "0123456789abcdef";
    char suffix[13];
    for (int i = 0; i < 6; ++i) {
      suffix[2 * i] = kDigits[r[i] >> 4];
      suffix[2 * i + 1] = kDigits[r[i] & 15];
    }
    suffix[12] = 0;
    snprintf(temp, sizeof temp, "%s.%s", kListName, suffix);
    fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode != 0 ? mode : 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The umask narrowed a new file's mode; a list that existed keeps exactly its own.
  bool ok = (mode == 0 || fchmod(fd, mode) == 0) && WriteAll(fd, text) && fsync(fd) == 0;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && renameat(dirfd, temp, dirfd, kListName) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(dirfd, temp, 0);
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

std::unordered_set<std::string> CvHiddenListNames(int dirfd) {
  std::unordered_set<std::string> names;
  std::string text;
  mode_t mode;
  if (!ReadList(dirfd, &text, &mode)) return names;
  for (std::string& line : SplitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.insert(std::move(line));
  }
  return names;
}

bool CvHiddenListHas(const char* path) {
  std::string folder, name;
  if (!SplitPath(path, &folder, &name)) return false;
  int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  std::string text;
  mode_t mode;
  bool listed = false;
  if (ReadList(dirfd, &text, &mode)) {
    for (const std::string& line : SplitLines(text)) {
      if (LineNames(line, name)) {
        listed = true;
        break;
      }
    }
  }
  close(dirfd);
  return listed;
}

bool CvHiddenListSet(const char* path, bool hidden) {
  std::string folder, name;
  if (!SplitPath(path, &folder, &name)) return false;
  if (name.find('\n') != std::string::npos) {
    errno = EINVAL;  // no line can name it
    return false;
  }
  int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  // One writer per folder at a time, across threads and processes (each open of the folder is a
  // lock of its own). A file system without such locks still gets the one-step replacement.
  while (flock(dirfd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool ok = false;
  int e = 0;
  struct stat st;
  std::string text;
  mode_t mode = 0;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ReadList(dirfd, &text, &mode)) {
    e = errno;
  } else {
    std::vector<std::string> lines = SplitLines(text);
    bool listed = false;
    std::string kept;
    for (const std::string& line : lines) {
      if (LineNames(line, name)) {
        listed = true;
        continue;
      }
      kept += line;
      kept += '\n';
    }
    if (hidden == listed) {
      ok = true;  // nothing to change: the list is left as it is
    } else if (hidden) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      ok = ReplaceList(dirfd, text + name + "\n", mode);
      e = errno;
    } else {
      // A list that held only blank lines besides the name is left without any line.
      bool any = kept.find_first_not_of('\n') != std::string::npos;
      ok = ReplaceList(dirfd, any ? kept : std::string(), mode);
      e = errno;
    }
  }
  close(dirfd);  // also ends the lock
  if (!ok) errno = e;
  return ok;
}
