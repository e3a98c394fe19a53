// Helpers shared by the tests that work on real files: a temporary folder under the test's TMPDIR
// and small whole-file helpers written without the code under test.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace cvtest {

namespace detail {
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}
}  // namespace detail

// Removes a file, or a folder with everything in it: depth first, links never followed.
inline void RemoveTree(const std::string& path) {
  nftw(path.c_str(), &detail::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder made with mkdtemp under TMPDIR; removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/cvtest-XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) {
      chmod(path_.c_str(), 0700);
      RemoveTree(path_);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes every folder of `path` that is missing (mode 0755).
inline void MakeDirs(const std::string& path) {
  std::string done;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!done.empty()) mkdir(done.c_str(), 0755);
    }
    if (i < path.size()) done.push_back(path[i]);
  }
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace cvtest
