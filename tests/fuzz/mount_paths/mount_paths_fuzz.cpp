// Mount-table path operations over a scratch tree that holds links leading out of the install
// (relative and absolute, dangling, looping, and one leading from a mount into its neighbour),
// with the current folder at the install root as the patcher sets it. Each input is a list of
// operations and paths. Nothing outside the mounts may be created, read, changed or handed out:
// the folder beside the install keeps its exact listing, no open handle refers to a file outside,
// and every host path handed out lies inside the mount it came from.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/path_helpers.h"
#include "fuzz/fuzz_support.h"
#include "patcher/fs/mount_table.h"

namespace {

std::string g_base;
std::string g_install;
std::string g_outside;
std::vector<std::string> g_outside_listing;
std::set<std::pair<dev_t, ino_t>> g_outside_files;
DuskmereFileSystem* g_table = nullptr;
IFileSystemIO* g_game = nullptr;  // the "/game" mount

std::vector<std::string>* g_collect = nullptr;
int CollectEntry(const char* path, const struct stat* st, int, struct FTW*) {
  g_collect->push_back(std::string(path) + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                       std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec));
  return 0;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> out;
  g_collect = &out;
  nftw(folder.c_str(), &CollectEntry, 16, FTW_PHYS);
  return out;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  remove(path);
  return 0;
}

void RemoveScratch() {
  delete g_table;
  g_table = nullptr;
  if (!g_base.empty()) nftw(g_base.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Write(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
  fputs(text, f);
  fclose(f);
}

void Link(const std::string& target, const std::string& at) {
  FUZZ_CHECK(symlink(target.c_str(), at.c_str()) == 0 || errno == EEXIST, "cannot link %s", at.c_str());
}

ino_t g_game_inode = 0;

// Puts back what earlier inputs removed inside the install, so that every input meets the links,
// and mounts "/game" again when its folder was removed and made anew.
void BuildInstall() {
  for (const std::string& folder : {g_install, g_install + "/game", g_install + "/data"}) mkdir(folder.c_str(), 0755);
  if (access((g_install + "/data/a.txt").c_str(), F_OK) != 0) Write(g_install + "/data/a.txt", "inside");
  if (access((g_install + "/game/g.txt").c_str(), F_OK) != 0) Write(g_install + "/game/g.txt", "game");
  Link("../outside", g_install + "/out");
  Link(g_outside, g_install + "/abs_out");
  Link("../outside/new_folder", g_install + "/dangling_out");
  Link(g_outside + "/absent", g_install + "/dangling_abs");
  Link("loop_b", g_install + "/loop_a");
  Link("loop_a", g_install + "/loop_b");
  Link("data", g_install + "/inside_link");
  Link("../data", g_install + "/game/up");
  Link("../../outside", g_install + "/game/out");
  Link("../../outside/secret.txt", g_install + "/game/secret_link");
  struct stat st;
  if (g_table != nullptr && stat((g_install + "/game").c_str(), &st) == 0 && st.st_ino != g_game_inode) {
    g_table->UnmountByName("/game");
    g_game = g_table->Mount("/game", (g_install + "/game").c_str(), true, nullptr);
    FUZZ_CHECK(g_game != nullptr, "cannot mount game");
    g_game_inode = st.st_ino;
  }
}

// Whether a host path, as far as it exists, lies inside `root` (links resolved).
bool InsideOnHost(const std::string& path, const std::string& root) {
  std::string probe = path;
  char real[PATH_MAX];
  while (realpath(probe.c_str(), real) == nullptr) {
    size_t slash = probe.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    probe.resize(slash);
  }
  const std::string r(real);
  return r == root || r.compare(0, root.size() + 1, root + "/") == 0;
}

void CheckHandle(FileHandle* handle, const std::string& path) {
  if (handle == nullptr) return;
  const int fd = g_table->GetHostDescriptor(handle);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    FUZZ_CHECK(g_outside_files.count({st.st_dev, st.st_ino}) == 0, "\"%s\" opened a file outside", path.c_str());
  }
  const char* host = g_table->GetHandleHostPath(handle);
  FUZZ_CHECK(host != nullptr && InsideOnHost(host, g_install), "\"%s\" opened outside the install", path.c_str());
}

// A host path handed out must lie inside the folder of the mount that answered.
void CheckHostPath(const CryStringT<char>& host, const std::string& path, const std::string& root) {
  if (host.IsEmpty()) return;
  FUZZ_CHECK(InsideOnHost(host.c_str(), root), "\"%s\" handed out \"%s\"", path.c_str(), host.c_str());
}

std::string PathFrom(fuzz::Input& in) {
  static const char* const kStarts[] = {"/", "/game/", "/out/", "/game/out/", "/game/up/", "../", "/loop_a/",
                                        "/dangling_out", "/game/secret_link", "\\", "", "/abs_out/", "/game/../../"};
  std::string path = kStarts[in.Byte() % (sizeof kStarts / sizeof kStarts[0])];
  path += in.Until(0);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cvfuzz-mount-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(pattern.c_str(), real) != nullptr, "no scratch folder");
  g_base = real;
  atexit(RemoveScratch);
  g_install = g_base + "/install";
  g_outside = g_base + "/outside";
  for (const std::string& folder : {g_outside, g_outside + "/sub"}) mkdir(folder.c_str(), 0755);
  Write(g_outside + "/secret.txt", "secret");
  Write(g_outside + "/sub/deep.txt", "deep");
  BuildInstall();
  for (const std::string& path : {g_outside, g_outside + "/secret.txt", g_outside + "/sub", g_outside + "/sub/deep.txt"}) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) g_outside_files.insert({st.st_dev, st.st_ino});
  }
  g_outside_listing = Listing(g_outside);
  FUZZ_CHECK(chdir(g_install.c_str()) == 0, "cannot enter the install");
  g_table = new DuskmereFileSystem;
  FUZZ_CHECK(g_table->Mount("/", g_install.c_str(), true, nullptr) != nullptr, "cannot mount the install");
  g_game = g_table->Mount("/game", (g_install + "/game").c_str(), true, nullptr);
  FUZZ_CHECK(g_game != nullptr, "cannot mount game");
  g_table->MountScriptsDev("data");
  FUZZ_CHECK(g_table->GetScriptsDevMountPoint() != nullptr, "cannot mount scripts_dev");
  struct stat st;
  if (stat((g_install + "/game").c_str(), &st) == 0) g_game_inode = st.st_ino;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_table == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  BuildInstall();
  fuzz::Input in(data, size);
  for (int step = 0; step < 16 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    const std::string path = PathFrom(in);
    const char* p = path.c_str();
    switch (op % 14) {
      case 0: g_table->MakeDirectory(p, op & 0x10); break;
      case 1: {
        static const char* const kModes[] = {"rb", "wb", "ab", "r+b", "w+", "a+", "wbx", "r"};
        FileHandle* handle = g_table->Open(p, kModes[(op >> 4) % 8], 0);
        CheckHandle(handle, path);
        if (handle != nullptr) {
          g_table->Write(handle, "x", 1);
          g_table->Close(&handle);
        }
        break;
      }
      case 2: g_table->RemoveFile(p); break;
      case 3: g_table->RemoveDir(p, op & 0x10); break;
      case 4: g_table->GetFileSize(p); break;
      case 5: g_table->FileExists(p, false); break;
      case 6: g_table->Crc32OfFile(p); break;
      case 7: {
        uint8_t md5[16];
        g_table->GetMd5OfFile(p, md5);
        break;
      }
      case 8: {
        FindPosition position;
        FindList* list = g_table->FindFirst(p, &position);
        g_table->FindClose(list);
        break;
      }
      case 9: {
        FindList list;
        g_table->FindFiles(p, &list, static_cast<int32_t>(op >> 4) % 3 - 1);
        break;
      }
      case 10: {
        // The table answers from the mount named by the path's first folder.
        CryStringT<char> prepared = NormalizeMountPath(CryStringT<char>(p));
        const bool game = strncmp(prepared.c_str(), "/game/", 6) == 0;
        const std::string root = game ? g_install + "/game" : g_install;
        CheckHostPath(g_table->MountPathToHostPath(p, 0), path, root);
        CheckHostPath(g_table->MountPathToHostPath(p, ResolveKeepPath), path, root);
        break;
      }
      case 11: {
        const std::string other = PathFrom(in);
        g_table->CopySingleFile(p, other.c_str());
        break;
      }
      case 12: {
        CheckHostPath(g_game->ResolveHostPath(p), path, g_install + "/game");
        break;
      }
      default: {
        const int32_t flags = op & 0x10 ? ResolveKeepPath : 0;
        char out[kFsMaxPath];
        g_table->ResolvePath(p, out, flags, 0);
        FUZZ_CHECK(strnlen(out, sizeof out) < sizeof out, "resolved path not terminated");
        // The simpler mapping: lower case, '/' only, one for each run.
        g_table->ResolvePathSimple(p, out, flags);
        FUZZ_CHECK(strnlen(out, sizeof out) < sizeof out, "simply resolved path not terminated");
        for (const char* c = out; *c != '\0'; ++c) {
          FUZZ_CHECK(!(*c >= 'A' && *c <= 'Z') && *c != '\\', "\"%s\" simply resolved to \"%s\"", p, out);
          FUZZ_CHECK(!(c[0] == '/' && c[1] == '/'), "\"%s\" simply resolved to \"%s\"", p, out);
        }
        // The scripts_dev step alone: a path below game/scripts/ leaves no "game/scripts" behind,
        // any other stays as it was.
        g_table->ResolveScriptsDevPath(p, out);
        FUZZ_CHECK(strnlen(out, sizeof out) < sizeof out, "redirected path not terminated");
        if (strncasecmp(p, "game/scripts/", 13) == 0) {
          FUZZ_CHECK(strncmp(out, "/scripts_dev/", 13) == 0 && strcasestr(out, "game/scripts") == nullptr,
                     "\"%s\" redirected to \"%s\"", p, out);
        } else {
          FUZZ_CHECK(strncmp(out, p, sizeof out - 1) == 0, "\"%s\" changed to \"%s\"", p, out);
        }
        break;
      }
    }
  }
  FUZZ_CHECK(Listing(g_outside) == g_outside_listing, "the folder beside the install changed");
  return 0;
}
