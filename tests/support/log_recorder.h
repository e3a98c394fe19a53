// Test helper: a log handler that keeps every message it receives, formatted, while it lives, so
// that tests can check what the code under test logged and at which level.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/text/format.h"

namespace cvtest {

class LogRecorder : public ICvLogHandler {
 public:
  enum Kind { kLog, kWarning, kError };
  struct Entry {
    Kind kind;
    int level;     // K7LOG_WARNING for warnings, K7LOG_ERROR for errors
    int module;    // kWarning
    int severity;  // kWarning
    std::string text;
  };

  LogRecorder() { CvSetLogHandler(this); }
  ~LogRecorder() override { CvSetLogHandler(nullptr); }

  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    entries.push_back({kLog, level, 0, 0, Format(fmt, args)});
  }
  void Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt,
               va_list args) override {
    entries.push_back({kWarning, K7LOG_WARNING, module, severity, Format(fmt, args)});
  }
  void Error(const char* text) override { entries.push_back({kError, K7LOG_ERROR, 0, 0, text}); }
  void FlushLogToFile() override {}

  // The texts of the validator warnings, in order.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      if (e.kind == kWarning) out.push_back(e.text);
    }
    return out;
  }
  bool Contains(const std::string& text) const {
    for (const Entry& e : entries) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool ContainsAt(K7LogLevel level, const std::string& text) const {
    for (const Entry& e : entries) {
      if (e.level == level && e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() const { return entries.size(); }
  void Clear() { entries.clear(); }
  std::string All() const {
    std::string all;
    for (const Entry& e : entries) all += e.text + "\n";
    return all;
  }

  std::vector<Entry> entries;

 private:
  static std::string Format(const char* fmt, va_list args) {
    std::vector<char> buf(1 << 16);
    va_list copy;
    va_copy(copy, args);
    int n = CvFormatStringV(buf.data(), static_cast<int>(buf.size()), fmt, copy);
    va_end(copy);
    return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
};

}  // namespace cvtest
