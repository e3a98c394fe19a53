// Helpers of the bulk copy, patch application and CompressZ tests: the process-wide file system
// with the test archive key, host trees written and read back, pak trees read through a mount,
// and a copy of this program started to run one DISABLED_ entry.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "common/digest/md5.h"
#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "patcher/fs/mount_table.h"
#include "patcher/pak/pak_test_support.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace bulktest {

using Tree = std::map<std::string, std::string>;  // relative name -> bytes

inline std::string Md5Of(const std::string& bytes) {
  unsigned char d[16];
  md5(bytes.data(), static_cast<int>(bytes.size()), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

inline void WriteHostTree(const std::string& root, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    std::string path = root + "/" + name;
    cvtest::MakeDirs(path.substr(0, path.rfind('/')));
    cvtest::WriteText(path, bytes);
  }
}

// Every regular file below root, by relative name.
inline Tree ReadHostTree(const std::string& root, const std::string& prefix = "") {
  Tree tree;
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (dir == nullptr) return tree;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Tree sub = ReadHostTree(root, rel);
      tree.insert(sub.begin(), sub.end());
    } else {
      tree[rel] = cvtest::ReadText(root + "/" + rel);
    }
  }
  closedir(dir);
  return tree;
}

// A pak record as read through a mount: bytes, stored MD5 (empty when none) and times.
struct Record {
  std::string bytes;
  std::string md5;
  uint64_t written = 0;
  bool operator==(const Record& o) const { return bytes == o.bytes && md5 == o.md5; }
};
using PakTree = std::map<std::string, Record>;

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.bytes.size() << " bytes, md5 " << Hex(Md5Of(r.bytes)) << ", stored " << Hex(r.md5) << "}";
}

inline PakTree ReadPakTree(DuskmereFileSystem& fs, const std::string& mount) {
  PakTree tree;
  FindList list;
  fs.FindFiles((mount + "/").c_str(), &list, -1);
  for (const FindEntry& e : list) {
    if (e.isDirectory) continue;
    std::string path = mount + "/" + e.name.c_str();
    FileHandle* h = fs.Open(path.c_str(), "rb", 0);
    if (h == nullptr) {
      tree[e.name.c_str()].bytes = "<cannot open>";
      continue;
    }
    Record r;
    int64_t size = fs.GetHandleSize(h);
    r.bytes.resize(static_cast<size_t>(size));
    if (size > 0) r.bytes.resize(static_cast<size_t>(fs.Read(h, r.bytes.data(), size)));
    uint8_t d[16];
    if (fs.GetMd5(h, d)) r.md5.assign(reinterpret_cast<char*>(d), 16);
    r.written = fs.GetWriteTime(h);
    fs.Close(&h);
    tree[e.name.c_str()] = r;
  }
  return tree;
}

// Builds a pak at path holding tree (records with the digests of their bytes).
inline void BuildPak(DuskmereFileSystem* fs, const std::string& scratch, const std::string& path, const Tree& tree) {
  cvtest::RemoveTree(scratch);
  cvtest::MakeDirs(scratch);
  WriteHostTree(scratch, tree);
  ASSERT_TRUE(DuskmereFileSystem::CreatePak(path.c_str(), false));
  ASSERT_NE(fs->Mount("/build_src", scratch.c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs->Mount("/build", path.c_str(), true, nullptr), nullptr);
  ASSERT_TRUE(fs->CopyTree("/build_src/", "/build/"));
  ASSERT_TRUE(fs->UnmountByName("/build"));
  ASSERT_TRUE(fs->UnmountByName("/build_src"));
}

// What a master pak file holds: nothing (it does not mount) or its tree.
struct MasterState {
  bool mounts = false;
  PakTree tree;
};

inline MasterState ReadMaster(DuskmereFileSystem* fs, const std::string& path) {
  MasterState state;
  IFileSystemIO* mounted = fs->Mount("/check", path.c_str(), false, nullptr);
  if (mounted == nullptr) return state;
  state.mounts = true;
  state.tree = ReadPakTree(*fs, "/check");
  fs->Unmount(mounted);
  return state;
}

// Bytes of a tree, with the MD5 each record would get from a host copy.
inline PakTree Expected(const Tree& tree) {
  PakTree out;
  for (const auto& [name, bytes] : tree) out[name] = Record{bytes, Md5Of(bytes), 0};
  return out;
}

// Runs Suite.DISABLED_name in a copy of this program; its exit code (-1 when it did not end).
inline int RunChild(const std::string& testName, int timeoutMs = 120000) {
  char exe[4096];
  if (!CvGetProcessPath(exe, sizeof exe)) return -1;
  std::string filter = "--gtest_filter=" + testName;
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  if (child == nullptr) return -1;
  if (CvWaitForSyncObject(child, static_cast<unsigned>(timeoutMs)) != 0u) {
    CvCloseSyncObject(child);
    return -1;
  }
  int code = -1;
  CvGetExitCodeProcess(child, &code);
  CvCloseSyncObject(child);
  return code;
}

}  // namespace bulktest
