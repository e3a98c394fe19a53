// Helpers of the game file-system tests: the shared temporary folders, file helpers and log
// recorder, plus host files written with their folders made first.
#pragma once

#include <string>

#include "support/log_recorder.h"
#include "support/test_files.h"

namespace fstest {

inline void WriteHostFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) cvtest::MakeDirs(path.substr(0, slash));
  cvtest::WriteText(path, content);
}

}  // namespace fstest
