// The folders of the system: freedesktop defaults with environment overrides.
#include "platform/system/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Resolves a folder id to a path and, on request, makes the folder. Resolve tries the override
// variable first, then the XDG source, then a default under the home folder; an empty string means
// "unknown" and becomes false in CvGetFolder. Nothing is cached, so a changed environment shows on
// the next call. This table is indexed by the enum value, so its order must follow CvFolder.
const char* const kOverrides[] = {"CV_PRODUCT_ROOT_DIR", "CV_DOCUMENTS_DIR", "CV_TEMP_DIR",
                                  "CV_RUNTIME_DIR",      "CV_CONFIG_DIR",    "CV_DESKTOP_DIR"};

// A variable set to an empty string counts as unset, so callers fall through to the next source.
const char* Env(const char* name) {
  const char* v = getenv(name);
  return (v != nullptr && v[0] != 0) ? v : nullptr;
}

// HOME wins over the password database. The pw_dir pointer leads into the local buf, so it must be
// copied into the returned string.
std::string Home() {
  if (const char* h = Env("HOME")) return h;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result != nullptr && result->pw_dir != nullptr)
    return result->pw_dir;
  return std::string();
}

// The size check keeps the root folder "/" from becoming an empty string, which would read as
// "unknown".
std::string TrimSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A folder of the user-dirs.dirs file (XDG_DOCUMENTS_DIR="$HOME/Documents"), or empty.
std::string UserDir(const char* key, const std::string& home) {
  std::string config = Env("XDG_CONFIG_HOME") ? Env("XDG_CONFIG_HOME") : home + "/.config";
  FILE* f = fopen((config + "/user-dirs.dirs").c_str(), "re");
  if (f == nullptr) return std::string();
  std::string result;
  char line[1024];
  size_t key_len = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The '=' test makes the whole key match, not just a prefix of a longer one.
    if (strncmp(line, key, key_len) != 0 || line[key_len] != '=') continue;
    std::string value = line + key_len + 1;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With home "/home/user", "$HOME/Documents" becomes "/home/user/Documents".
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    // A relative value is dropped, so the caller uses its own default. The first line with the key
    // decides either way.
    if (!value.empty() && value[0] == '/') result = value;
    break;
  }
  fclose(f);
  return result;
}

std::string TempDir() {
  if (const char* t = Env("TMPDIR")) return t;
  return "/tmp";
}

std::string Resolve(CvFolder folder) {
  // The unsigned cast turns a negative id into a large number, so one comparison guards both ends
  // of the table. It relies on the desktop being the last enum value.
  if (static_cast<unsigned>(folder) > CV_FOLDER_DESKTOP) return std::string();
  if (const char* o = Env(kOverrides[folder])) return TrimSlashes(o);
  std::string home = Home();
  switch (folder) {
    case CV_FOLDER_PRODUCT_ROOT:
      if (const char* d = Env("XDG_DATA_HOME")) return TrimSlashes(d);
      return home.empty() ? std::string() : home + "/.local/share";
    case CV_FOLDER_DOCUMENTS: {
      std::string d = UserDir("XDG_DOCUMENTS_DIR", home);
      if (!d.empty()) return TrimSlashes(d);
      return home.empty() ? std::string() : home + "/Documents";
    }
    case CV_FOLDER_TEMP:
      return TrimSlashes(TempDir());
    case CV_FOLDER_RUNTIME:
      if (const char* r = Env("XDG_RUNTIME_DIR")) return TrimSlashes(r) + "/corvane";
      // The user id keeps users apart in a shared temporary folder, for example
      // "/tmp/corvane-1000".
      return TrimSlashes(TempDir()) + "/corvane-" + std::to_string(getuid());
    case CV_FOLDER_CONFIG:
      if (const char* c = Env("XDG_CONFIG_HOME")) return TrimSlashes(c) + "/corvane";
      return home.empty() ? std::string() : home + "/.config/corvane";
    case CV_FOLDER_DESKTOP: {
      std::string d = UserDir("XDG_DESKTOP_DIR", home);
      if (!d.empty()) return TrimSlashes(d);
      return home.empty() ? std::string() : home + "/Desktop";
    }
  }
  return std::string();
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Only the last one gets mode; parents
// get 0755.
bool MakeFolders(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported when a plain file has the name, so the result is checked to be a
  // folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool CvGetFolder(CvFolder folder, char* buf, int size, bool create) {
  if (buf == nullptr || size <= 0) return false;
  buf[0] = 0;
  std::string path = Resolve(folder);
  if (path.empty() || path.size() + 1 > static_cast<size_t>(size)) return false;
  if (create) {
    bool runtime = folder == CV_FOLDER_RUNTIME;
    if (!MakeFolders(path, runtime ? 0700 : 0755)) return false;
    if (runtime) {
      // Lock files of this user only: the folder must be ours and closed to others.
      struct stat st;
      // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a
      // folder.
      if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        errno = EACCES;
        return false;
      }
      // mkdir leaves the mode of an existing folder alone. A 0755 folder has 055 left under this
      // mask and is narrowed here.
      if ((st.st_mode & 077) != 0) chmod(path.c_str(), 0700);
    }
  }
  memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

const char* CvFolderOverrideVariable(CvFolder folder) {
  if (static_cast<unsigned>(folder) > CV_FOLDER_DESKTOP) return nullptr;
  return kOverrides[folder];
}
