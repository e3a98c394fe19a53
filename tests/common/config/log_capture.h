// Test helper: a log sink that keeps every message it receives, formatted, for the duration of a
// scope.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/text/format.h"

// Makes itself the log handler when constructed and sets the handler to null when destroyed, so a
// capture nested in another does not put the outer one back. Each log, warning or error call in
// between adds one Entry in call order, with the fields its kind does not use left at 0.
class LogCapture : public ICvLogHandler {
 public:
  enum Kind { kLog, kWarning, kError };
  struct Entry {
    Kind kind;
    int level;     // kLog
    int module;    // kWarning
    int severity;  // kWarning
    std::string text;
  };

  LogCapture() { CvSetLogHandler(this); }
  ~LogCapture() override { CvSetLogHandler(nullptr); }

  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    entries.push_back({kLog, level, 0, 0, Format(fmt, args)});
  }
  void Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt,
               va_list args) override {
    entries.push_back({kWarning, 0, module, severity, Format(fmt, args)});
  }
  void Error(const char* text) override { entries.push_back({kError, 0, 0, 0, text}); }
  void FlushLogToFile() override {}

  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      if (e.kind == kWarning) out.push_back(e.text);
    }
    return out;
  }

  std::vector<Entry> entries;

 private:
  static std::string Format(const char* fmt, va_list args) {
    std::vector<char> buf(1 << 16);
    va_list copy;
    // Reading a va_list uses it up, so the formatter gets a copy and the caller's list stays as it
    // was.
    va_copy(copy, args);
    // A result of zero or below gives an empty text.
    int n = CvFormatStringV(buf.data(), static_cast<int>(buf.size()), fmt, copy);
    va_end(copy);
    return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
};
