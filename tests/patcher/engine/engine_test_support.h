// Helpers of the engine tests: running code inside a temporary current folder, and a folder of
// recording stand-ins for the programs the patcher hands work to (xdg-open, pkexec), put first on
// PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/file/file_utils.h"
#include "support/test_files.h"

namespace cvtest {

// Makes the folder the current directory while it lives.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    CvCurrentDir(before_, sizeof(before_));
    CvChDir(dir.c_str());
  }
  ~InFolder() { CvChDir(before_); }

 private:
  char before_[4096];
};

// A folder with scripts named like the programs given; each appends its arguments, one per line
// and then a line "--", to <folder>/<name>.record. PATH starts with the folder while it lives.
class RecordingPrograms {
 public:
  explicit RecordingPrograms(std::initializer_list<const char*> names) {
    const char* old = getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    for (const char* name : names) {
      std::string script = dir_ / name;
      WriteText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.record\"\necho -- >> \"$0.record\"\n");
      chmod(script.c_str(), 0755);
    }
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingPrograms() { setenv("PATH", old_path_.c_str(), 1); }

  // What the program recorded, waiting up to 10 s for a first call to finish.
  std::string Record(const char* name, bool wait = true) const {
    std::string path = dir_ / (std::string(name) + ".record");
    for (int i = 0; wait && i < 1000 && ReadText(path).find("--\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadText(path);
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace cvtest
