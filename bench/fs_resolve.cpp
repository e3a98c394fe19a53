// Path resolution of typical game paths through the mount table, in nanoseconds per call:
// ResolvePath alone, the whole routing that Open performs before it reaches a file system
// (ResolvePath, NormalizeMountPath, FindMount), and MountPathToHostPath. The baseline, measured in
// the same run, is stat(2) of the host path that the mount path denotes (the system's own lookup
// of the same file).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path_helpers.h"
#include "patcher/fs/mount_table.h"

namespace {

// Builds a temporary folder tree, mounts its parts in a local table and creates one real file per
// sample path through that table. The same path list then goes through three timed lookups, and a
// parallel list of host paths, translated beforehand, goes through stat. Files, folders and mounts
// are taken down only after the last timing, because stat needs the files to exist.
constexpr int kRounds = 200000;

// Divides the total time by rounds times paths: six paths make 1,200,000 calls, so 0.12 s gives
// 100 ns. Loop and callback overhead is included for each measured side alike. The list must not
// be empty, or the divisor is zero.
template <class F>
double NsPerCall(const std::vector<std::string>& paths, F&& call) {
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& path : paths) call(path.c_str());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds * 1e9 / (static_cast<double>(kRounds) * static_cast<double>(paths.size()));
}

}  // namespace

int main() {
  // An unset or empty TMPDIR both fall back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/bench_fsr_XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer;
  // the final name is read back from it.
  std::vector<char> folderText(pattern.begin(), pattern.end());
  folderText.push_back('\0');
  if (mkdtemp(folderText.data()) == nullptr) return 1;
  std::string folder(folderText.data());
  std::string game = folder + "/game", master = folder + "/master", tmp = folder + "/tmp";
  mkdir(game.c_str(), 0755);
  mkdir(master.c_str(), 0755);
  mkdir(tmp.c_str(), 0755);

  DuskmereFileSystem table;
  table.Mount("/game", game.c_str(), false, nullptr);
  table.Mount("/master", master.c_str(), false, nullptr);
  table.Mount("/tmp", tmp.c_str(), true, nullptr);
  table.Mount("/", folder.c_str(), false, nullptr);

  const std::vector<std::string> paths = {
      "/game/bin32/Lumenfield.exe",
      "/master/data/levels/town/terrain.dat",
      "/game/Textures/Characters/Hero/hero_diffuse.dds",
      "/tmp/deleted.txt",
      "/Game\\Scripts\\Entities\\AI\\behaviour.lua",
      "/bin32/crynetwork.dll",
  };
  // The files exist, so that the baseline is a successful lookup.
  for (const std::string& p : paths) {
    // Only the mount folders exist so far, so opening for writing must also create parents such as
    // bin32; a null handle ends the run.
    FileHandle* handle = table.Open(p.c_str(), "wb", 0);
    if (handle == nullptr) return 1;
    table.Close(&handle);
  }
  std::vector<std::string> hostPaths;
  // Translated before timing, so the stat figure contains no mount table work.
  for (const std::string& p : paths) hostPaths.emplace_back(table.MountPathToHostPath(p.c_str(), 0).c_str());

  // Volatile, so the compiler must keep each update and cannot drop calls whose results are
  // otherwise unused.
  volatile size_t sink = 0;
  char out[kFsMaxPath];
  double resolve = NsPerCall(paths, [&](const char* p) { sink = sink + table.ResolvePath(p, out, 0, 0)[0]; });
  double route = NsPerCall(paths, [&](const char* p) {
    table.ResolvePath(p, out, 0, 0);
    // Continues from the text ResolvePath left in out, so the three steps form one chain.
    CryStringT<char> prepared = NormalizeMountPath(CryStringT<char>(out));
    sink = sink + reinterpret_cast<size_t>(table.FindMount(prepared.c_str()));
  });
  double toHost = NsPerCall(paths, [&](const char* p) { sink = sink + table.MountPathToHostPath(p, 0).GetLength(); });
  struct stat st;
  double statNs = NsPerCall(hostPaths, [&](const char* p) { sink = sink + static_cast<size_t>(stat(p, &st)); });

  for (const std::string& p : paths) table.RemoveFile(p.c_str());
  // Children come before their parents, so each folder is already empty when its turn comes.
  for (const char* p : {"/game/bin32", "/master/data/levels/town", "/master/data/levels", "/master/data",
                        "/game/textures/characters/hero", "/game/textures/characters", "/game/textures",
                        "/game/scripts/entities/ai", "/game/scripts/entities", "/game/scripts", "/bin32"}) {
    table.RemoveDir(p, false);
  }
  table.UnmountByName("/");
  table.UnmountByName("/game");
  table.UnmountByName("/master");
  table.UnmountByName("/tmp");
  rmdir(game.c_str());
  rmdir(master.c_str());
  rmdir(tmp.c_str());
  // Goes last, since rmdir refuses a folder that still has entries.
  rmdir(folder.c_str());

  std::printf("%zu typical game paths, %d rounds\n", paths.size(), kRounds);
  // A ratio below 1 means faster than stat: 50 ns against 200 ns prints 0.250x.
  std::printf("ResolvePath:                              %7.1f ns/call  (%.3fx of stat)\n", resolve, resolve / statNs);
  std::printf("routing of Open (resolve+normalise+find): %7.1f ns/call  (%.3fx of stat)\n", route, route / statNs);
  std::printf("MountPathToHostPath:                      %7.1f ns/call  (%.3fx of stat)\n", toHost, toHost / statNs);
  std::printf("baseline stat(2) of the host path:        %7.1f ns/call\n", statNs);
  return 0;
}
