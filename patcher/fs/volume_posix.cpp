// The install volume with the system's calls: statfs for the file-system kind, sysfs for the
// device's logical block size.
#include "patcher/fs/volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Magic numbers of statfs (linux/magic.h) of the file systems that can hold an install.
constexpr unsigned long kAccepted[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x01021994,  // tmpfs
    0x794C7630,  // overlay
    0x2FC12FC1,  // zfs
};

bool ReadNumber(const char* path, unsigned long* value) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char text[64] = {};
  bool ok = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!ok) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text) return false;
  *value = v;
  return true;
}

// The nearest existing folder or file at or above path: the volume of a path that does not exist
// yet is the one of its nearest existing parent, as the drive of a path is on Windows.
bool NearestExisting(const char* path, std::string* out) {
  std::string current(path);
  while (true) {
    struct stat st;
    if (stat(current.c_str(), &st) == 0) {
      *out = current;
      return true;
    }
    while (!current.empty() && current.back() == '/') current.pop_back();
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) {
      if (current.empty() || current == ".") return false;
      current = ".";
    } else {
      current = slash == 0 ? "/" : current.substr(0, slash);
    }
  }
}

}  // namespace

bool FsIsInstallVolume(const char* path) {
  std::string existing;
  struct statfs info;
  if (path == nullptr || !NearestExisting(path, &existing) || statfs(existing.c_str(), &info) != 0) return false;
  unsigned long type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul;
  for (unsigned long accepted : kAccepted) {
    if (type == accepted) return true;
  }
  return false;
}

uint32_t FsVolumeSectorSize(const char* path) {
  std::string existing;
  struct stat st;
  if (path == nullptr || !NearestExisting(path, &existing) || stat(existing.c_str(), &st) != 0) return 0;
  unsigned major = major(st.st_dev);
  unsigned minor = minor(st.st_dev);
  // Devices without a block device behind them (tmpfs, overlay, network) have major 0.
  if (major == 0) return 512;
  char sysPath[128];
  unsigned long size = 0;
  // A partition's own folder has no queue; its parent device's folder has.
  std::snprintf(sysPath, sizeof sysPath, "/sys/dev/block/%u:%u/queue/logical_block_size", major, minor);
  if (ReadNumber(sysPath, &size) && size != 0) return static_cast<uint32_t>(size);
  std::snprintf(sysPath, sizeof sysPath, "/sys/dev/block/%u:%u/../queue/logical_block_size", major, minor);
  if (ReadNumber(sysPath, &size) && size != 0) return static_cast<uint32_t>(size);
  return 512;
}
