// Test helper: a log handler that any thread may feed while it lives (the code under test logs from
// its worker, download and apply threads), keeping every line with its level.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/text/format.h"

namespace cvtest {

class LockedLog : public ICvLogHandler {
 public:
  LockedLog() { CvSetLogHandler(this); }
  ~LockedLog() override { CvSetLogHandler(nullptr); }
  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel level, const char* fmt, va_list args) override { Add(level, fmt, args); }
  void Warning(EValidatorModule, EValidatorSeverity, const char* fmt, va_list args) override {
    Add(K7LOG_WARNING, fmt, args);
  }
  void Error(const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back({K7LOG_ERROR, text});
  }
  void FlushLogToFile() override {}

  // How many lines at this level hold the text.
  int Count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& l : lines_) n += (l.first == level && l.second.find(text) != std::string::npos) ? 1 : 0;
    return n;
  }
  bool Has(int level, const std::string& text) const { return Count(level, text) > 0; }
  // Whether a line at any level holds the text.
  bool HasText(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& l : lines_)
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Every line with its level, for failure messages.
  std::string All() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const auto& l : lines_) all += std::to_string(l.first) + " " + l.second + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

 private:
  void Add(int level, const char* fmt, va_list args) {
    char text[4096];
    va_list copy;
    va_copy(copy, args);
    CvFormatStringV(text, sizeof(text), fmt, copy);
    va_end(copy);
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back({level, text});
  }
  mutable std::mutex lock_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace cvtest
