// A recording stand-in for xdg-open, found first on PATH while the recorder lives: the desktop's
// real opener would start a browser. Tests of external links and the installer page read back
// what the desktop was asked to open, one argument a line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace cvtest {

class XdgOpenRecorder {
 public:
  XdgOpenRecorder() : record_(dir_.path() + "/opened") {
    const std::string script = dir_.path() + "/xdg-open";
    FILE* f = fopen(script.c_str(), "w");
    if (f != nullptr) {
      fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n", record_.c_str());
      fclose(f);
      chmod(script.c_str(), 0755);
      ok_ = true;
    }
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  ~XdgOpenRecorder() { setenv("PATH", saved_path_.c_str(), 1); }
  XdgOpenRecorder(const XdgOpenRecorder&) = delete;
  XdgOpenRecorder& operator=(const XdgOpenRecorder&) = delete;

  bool ok() const { return ok_; }

  // The lines opened, once at least count came (openers run on their own, in any order) or after
  // five seconds; a further tenth of a second lets a stray extra opener show.
  std::vector<std::string> Opened(size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 250 && lines.size() < count; ++i) {
      usleep(20000);
      lines = Lines();
    }
    usleep(100000);
    return Lines();
  }

 private:
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string line;
    for (char ch : ReadText(record_)) {
      if (ch != '\n') line += ch;
      else lines.push_back(line), line.clear();
    }
    return lines;
  }

  TempDir dir_;
  std::string record_;
  std::string saved_path_;
  bool ok_ = false;
};

}  // namespace cvtest
