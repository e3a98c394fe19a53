// Helpers of the engine tests: running code inside a temporary current folder, and a folder of
// recording stand-ins for the programs the patcher hands work to (xdg-open, pkexec), put first on
// PATH.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// A PE32 file with one section ".corvane" whose first 8 bytes are stamp, then filler bytes.
inline std::string StampedPeFile(int64_t stamp, size_t filler = 1200) {
  std::string pe(0x80, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = static_cast<char>(0x80);
  pe += std::string("PE\0\0", 4) + std::string(20, '\0');
  pe[0x86] = 1;                        // one section
  pe[0x94] = static_cast<char>(0xE0);  // size of the optional header
  pe += std::string(0xE0, '\0');
  pe[0x98] = 0x0B;                     // PE32
  pe[0x99] = 0x01;
  std::string section(40, '\0');
  section.replace(0, 8, ".corvane");
  section[16] = 8;
  size_t raw = pe.size() + 40;
  section[20] = static_cast<char>(raw & 0xFF);
  section[21] = static_cast<char>(raw >> 8);
  pe += section;
  for (int i = 0; i < 8; ++i) pe += static_cast<char>(static_cast<uint64_t>(stamp) >> (8 * i));
  return pe + std::string(filler, 'z');
}

}  // namespace cvtest
