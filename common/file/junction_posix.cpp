// Junctions as symbolic links to folders, created under a cross-process lock.
#include "common/file/junction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/file/file_object.h"
#include "common/file/file_utils.h"
#include "common/system/lock_file.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/text/code_page.h"
#include "common/text/murmur_hash3.h"
#include "common/text/number_text.h"

namespace {

// The target as the link stores it: separators collapsed to '/', no trailing separator.
std::string LinkText(const char* target) {
  std::string t(strlen(target) + 1, '\0');
  CvToUnixPath(t.data(), static_cast<int>(t.size()), target);
  t.resize(strlen(t.c_str()));
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

// The lock that serialises junction creation for one target across processes: an flock on a file
// in the runtime folder named by the 128-bit MurmurHash3 of the target's UTF-16 bytes
// (common/system/lock_file.h).
class JunctionLock {
 public:
  explicit JunctionLock(const std::string& target) {
    char16_t wide[kCvNarrowPathSize];
    int units = CvUtf8To16(wide, kCvNarrowPathSize, target.c_str());
    if (units <= 0) return;
    char digest[16];
    murmur3_128(wide, (units - 1) * 2, 0, digest);
    char hex[33];
    if (!CvToHexStr(digest, 16, hex, sizeof(hex))) return;
    fd_ = CvOpenLockFile(hex, true);
  }
  ~JunctionLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool ReadLink(const char* link, std::string* out) {
  char buf[kCvNarrowPathSize];
  ssize_t n = readlink(link, buf, sizeof(buf));
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf))) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

bool LogCannotCreate(const char* link, int error) {
  K7Log(K7LOG_ERROR, "can't create file(%s) due to:%d", link, error);
  errno = error;
  return false;
}

}  // namespace

bool CvIsJunctionTo(const char* link, const char* target) {
  if (link == nullptr || target == nullptr) return false;
  struct stat st;
  if (lstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string stored;
  return ReadLink(link, &stored) && stored == LinkText(target);
}

bool CvCreateJunction(const char* link, const char16_t* target) {
  if (link == nullptr || link[0] == 0 || target == nullptr) {
    errno = EINVAL;
    return false;
  }
  char narrow[kCvNarrowPathSize];
  if (!CvWidePathToNarrow(target, narrow, sizeof(narrow))) return false;
  std::string text = LinkText(narrow);
  if (text.empty()) {
    errno = EINVAL;
    return false;
  }

  JunctionLock lock(text);
  if (!lock.held()) return false;

  // Without trailing separators the link itself is looked at, not what it leads to.
  std::string at(link);
  while (at.size() > 1 && at.back() == '/') at.pop_back();

  struct stat st;
  if (lstat(at.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::string stored;
      if (ReadLink(at.c_str(), &stored) && stored == text) return true;
      // A junction to somewhere else: replaced below in one step.
    } else if (S_ISDIR(st.st_mode)) {
      // An empty folder gives way to the junction; anything else stays and the creation fails.
      if (rmdir(at.c_str()) != 0) return LogCannotCreate(link, errno);
    } else {
      return LogCannotCreate(link, EEXIST);
    }
  } else {
    char parent[kCvNarrowPathSize];
    if (at.size() >= sizeof(parent)) return LogCannotCreate(link, ENAMETOOLONG);
    CvDirname(parent, sizeof(parent), at.c_str());
    if (strcmp(parent, ".") != 0) CvMakeDir(parent, true);
  }

  // Made under a temporary name and renamed over link, so that link is always either the old
  // entry or the complete junction.
  std::string tmp = at + ".cvjunction-" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(text.c_str(), tmp.c_str()) != 0) return LogCannotCreate(link, errno);
  if (rename(tmp.c_str(), at.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return LogCannotCreate(link, e);
  }
  return true;
}

unsigned CvGetJunctionOriginDir(const char* link, char* buf, int size) {
  if (link == nullptr) return EINVAL;
  std::string at(link);
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return static_cast<unsigned>(errno);
  if (!S_ISLNK(st.st_mode)) return EINVAL;
  std::string stored;
  if (!ReadLink(at.c_str(), &stored)) return static_cast<unsigned>(errno != 0 ? errno : ENAMETOOLONG);
  if (buf == nullptr || size <= 0 || stored.size() + 1 > static_cast<size_t>(size)) return ENAMETOOLONG;
  memcpy(buf, stored.c_str(), stored.size() + 1);
  return 0;
}
