// Reads what the crash text needs from a crash dump: the crashed thread's registers and signal,
// the fault details and the texts of the handler's own note.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/crash/crash_text.h"

struct CrashDump {
  CvCrashFacts facts;  // its text pointers point into the strings below
  pid_t tid = 0;
  pid_t pid = 0;
  uint64_t time = 0;
  std::string program_name;
  std::string program_path;
  std::string crash_name;
  std::string status;
  std::string ui_last_call;
  std::string ui_removed_widget;
  std::string last_build_light;
};

// False when the file is not a dump the handler wrote.
bool ReadCrashDump(const char* path, CrashDump* out);
