// Whether a folder is the mount point of a removable block device: the mount table of this
// process (/proc/self/mountinfo) and the device's "removable" flag in sysfs.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text/string_utils.h"
#include "patcher/engine/disc_install.h"

namespace {

// Mount points in mountinfo escape blanks and a few more characters as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool Removable(const std::string& sysDir) {
  std::ifstream f(sysDir + "/removable");
  int flag = 0;
  return f >> flag && flag == 1;
}

}  // namespace

bool RemovableMountDevice(const char* folder, char* device, int size) {
  char real[PATH_MAX];
  if (realpath(folder, real) == nullptr) return false;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream in(line);
    std::string id, parent, major, root, mountPoint;
    if (!(in >> id >> parent >> major >> root >> mountPoint) || Unescape(mountPoint) != real) continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    if (!(tail >> type >> source) || source.rfind("/dev/", 0) != 0) continue;
    std::string name = source.substr(source.rfind('/') + 1);
    char sys[PATH_MAX];
    if (realpath(("/sys/class/block/" + name).c_str(), sys) == nullptr) continue;
    std::string dir = sys;
    // A partition's flag sits on its disc.
    if (!Removable(dir) && !Removable(dir.substr(0, dir.rfind('/')))) continue;
    CvCopySafeUtf(device, size, source.c_str());
    return true;
  }
  return false;
}
