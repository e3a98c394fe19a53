// Helpers of the game file-system tests: temporary folders, whole-file reads and writes on the
// host, and a log sink that keeps every message for inspection.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/text/format.h"

namespace fstest {

// A fresh folder under the test's TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cvfs_XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    char* made = mkdtemp(text.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
          RemoveTree(path + "/" + entry->d_name);
        }
        closedir(dir);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

inline void MakeDirs(const std::string& path) {
  std::string done;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!done.empty()) mkdir(done.c_str(), 0755);
    }
    if (i < path.size()) done.push_back(path[i]);
  }
}

inline void WriteHostFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool HostExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Keeps every message; installed for the lifetime of the object.
class LogRecorder : public ICvLogHandler {
 public:
  LogRecorder() { CvSetLogHandler(this); }
  ~LogRecorder() override { CvSetLogHandler(nullptr); }

  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel level, const char* fmt, va_list args) override { Keep(level, fmt, args); }
  void Warning(EValidatorModule, EValidatorSeverity, const char* fmt, va_list args) override {
    Keep(K7LOG_WARNING, fmt, args);
  }
  void Error(const char* text) override { lines_.push_back({K7LOG_ERROR, text}); }
  void FlushLogToFile() override {}

  bool Contains(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool ContainsAt(K7LogLevel level, const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() const { return lines_.size(); }
  void Clear() { lines_.clear(); }
  std::string All() const {
    std::string all;
    for (const auto& line : lines_) all += line.text + "\n";
    return all;
  }

 private:
  struct Line {
    K7LogLevel level;
    std::string text;
  };
  void Keep(K7LogLevel level, const char* fmt, va_list args) {
    char text[4096];
    CvFormatStringV(text, sizeof text, fmt, args);
    lines_.push_back({level, text});
  }
  std::vector<Line> lines_;
};

}  // namespace fstest
