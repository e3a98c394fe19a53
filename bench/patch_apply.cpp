// Patch application, in the same run:
//   1. ApplyPatchCatalog of the same two deltas (100 MiB unpacked by default: one CompressZ piece
//      in chunks, one plain pak) into a small (200 MiB) and a large (2 GiB) master pak; the time
//      ratio large/small should stay at most 1.5.
//   2. The same against a baseline of zlib raw inflate of the compressed piece plus `cp -r` of the
//      unpacked files: at most 3x.
//   3. Installing a full patch of the large master's size is a sync of its bytes and one rename:
//      printed beside `cp` of the file.
// Sizes in MiB may be given: bench_patch_apply [delta [small [large]]]. Everything lives in a
// temporary folder under TMPDIR and is removed at the end.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/text/string_utils.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_key.h"
#include "support/test_files.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 16 * kMiB;
constexpr int kPasses = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes that compress about 2:1, different per seed.
std::string Data(int64_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = gen();
    s[i] = static_cast<char>(v);
    if (i + 1 < s.size()) s[i + 1] = static_cast<char>(v & 0x0F);
    if (i + 2 < s.size()) s[i + 2] = 'a';
    if (i + 3 < s.size()) s[i + 3] = static_cast<char>((v >> 8) & 0x0F);
  }
  return s;
}

// Writes size bytes as files of kFileSize below root/prefix (seed base), returns their names.
std::vector<std::string> WriteFiles(const std::string& root, const std::string& prefix, int64_t size, unsigned seed) {
  std::vector<std::string> names;
  for (int64_t done = 0, i = 0; done < size; done += kFileSize, ++i) {
    std::string name = prefix + "/f" + std::to_string(i) + ".dat";
    cvtest::MakeDirs(root + "/" + prefix);
    cvtest::WriteText(root + "/" + name, Data(std::min(kFileSize, size - done), seed + static_cast<unsigned>(i)));
    names.push_back(name);
  }
  return names;
}

bool PakFromFolder(const std::string& folder, const std::string& pak) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  if (!DuskmereFileSystem::CreatePak(pak.c_str(), false)) return false;
  if (fs->Mount("/src", folder.c_str(), false, nullptr) == nullptr) return false;
  if (fs->Mount("/build", pak.c_str(), true, nullptr) == nullptr) return false;
  bool ok = fs->CopyTree("/src/", "/build/");
  fs->UnmountByName("/build");
  fs->UnmountByName("/src");
  return ok;
}

double Run(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = system(cmd.c_str());
  return rc == 0 ? Seconds(start) : -1;
}

// zlib raw inflate of a CompressZ stream's parts, output dropped.
double Inflate(const std::vector<std::string>& parts) {
  auto start = std::chrono::steady_clock::now();
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  std::vector<unsigned char> in(1 << 20), out(1 << 20);
  bool header = true;
  int rc = Z_OK;
  for (const std::string& part : parts) {
    FILE* f = fopen(part.c_str(), "rb");
    if (f == nullptr) return -1;
    size_t n;
    while (rc != Z_STREAM_END && (n = fread(in.data(), 1, in.size(), f)) > 0) {
      size_t skip = header ? static_cast<size_t>(kCompressZHeaderBytes) : 0;
      header = false;
      z.next_in = in.data() + skip;
      z.avail_in = static_cast<uInt>(n - skip);
      while (z.avail_in > 0 && rc != Z_STREAM_END) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
      }
    }
    fclose(f);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t deltaMiB = argc > 1 ? atoll(argv[1]) : 100;
  int64_t smallMiB = argc > 2 ? atoll(argv[2]) : 200;
  int64_t largeMiB = argc > 3 ? atoll(argv[3]) : 2048;
  cvtest::TempDir dir;
  uint8_t key[16];
  std::random_device rd;
  for (uint8_t& b : key) b = static_cast<uint8_t>(rd());
  SetPakArchiveKey(key);
  CreateDuskmereFileSystem();
  PatchApp* app = GetPatchApp();

  // The deltas: half replaces master files, half is new; one CompressZ piece in 16 MiB chunks.
  const std::string stash = dir / "stash";
  cvtest::MakeDirs(stash);
  cvtest::MakeDirs(dir / "d1");
  cvtest::MakeDirs(dir / "d2");
  WriteFiles(dir / "d1", "game/a", deltaMiB * kMiB / 2, 1000);
  WriteFiles(dir / "d2", "game/new", deltaMiB * kMiB / 2, 2000);
  cvtest::WriteText(dir / "d1/bin32/lumenfield.exe", "client");
  if (!PakFromFolder(dir / "d1", dir / "d1.pak") || !PakFromFolder(dir / "d2", stash + "/2to3_pak") ||
      !CompressZFile((dir / "d1.pak").c_str(), (stash + "/1to2_pak_c").c_str(), 6, 16 * kMiB)) {
    fprintf(stderr, "could not build the deltas\n");
    return 1;
  }
  PatchCatalog catalog;
  std::vector<std::string> parts;
  for (uint32_t i = 0;; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "1to2_pak_c%02u", i);
    if (!cvtest::Exists(stash + "/" + name)) break;
    catalog[{1, 2, i}] = name;
    parts.push_back(stash + "/" + name);
  }
  catalog[{2, 3, 0}] = "2to3_pak";

  printf("patch application: deltas of %lld MiB unpacked (%zu chunks + one plain pak), passes %d, best counts\n",
         static_cast<long long>(deltaMiB), parts.size(), kPasses);
  double small = 0, large = 0;
  for (int64_t masterMiB : {smallMiB, largeMiB}) {
    std::string install = dir / ("install" + std::to_string(masterMiB));
    cvtest::MakeDirs(install + "/src");
    WriteFiles(install + "/src", "game/a", masterMiB * kMiB, 1);
    cvtest::WriteText(install + "/src/bin32/lumenfield.exe", "client");
    if (!PakFromFolder(install + "/src", install + "/game_pak")) return 1;
    cvtest::RemoveTree(install + "/src");
    CvCopyString(app->working_folder, sizeof(app->working_folder), install.c_str());
    double best = -1;
    for (int pass = 0; pass < kPasses; ++pass) {
      if (Run("cp -r '" + stash + "' '" + install + "/patch_data'") < 0) return 1;
      CvChDir(install.c_str());
      app->state = PS_APPLYING;
      auto start = std::chrono::steady_clock::now();
      int32_t rc = ApplyPatchCatalog(catalog);
      double t = Seconds(start);
      if (rc != 0) {
        fprintf(stderr, "apply failed\n");
        return 1;
      }
      if (best < 0 || t < best) best = t;
    }
    printf("  ApplyPatches into a %5lld MiB master: %.3f s\n", static_cast<long long>(masterMiB), best);
    (masterMiB == smallMiB ? small : large) = best;
    if (masterMiB == largeMiB) {
      // 3. A full patch of the large master's size: a sync and one rename against cp of the file,
      // once over the old master (whose blocks the file system then frees) and once into a free
      // name. The copy made just before is all in the page cache, so the sync writes all of it:
      // the worst case; a download is mostly written out by the time it is installed.
      std::string full = install + "/full_pak";
      double cp = Run("cp '" + install + "/game_pak' '" + full + "'");
      if (Run("cp '" + full + "' '" + install + "/full2_pak'") < 0) return 1;
      CvChDir(install.c_str());
      int64_t mib = CvGetFileSize("game_pak") / kMiB;
      auto start = std::chrono::steady_clock::now();
      bool ok = InstallFullPatchPak("full_pak");
      double over = Seconds(start);
      CvRenameFile("game_pak", "game_pak_old");
      start = std::chrono::steady_clock::now();
      ok = InstallFullPatchPak("full2_pak") && ok;
      double fresh = Seconds(start);
      printf("  install a %lld MiB full patch: %.6f s over the old master, %.6f s into a free name; cp of the file %.3f s "
             "(ratios %.4f, %.5f)%s\n",
             static_cast<long long>(mib), over, fresh, cp, over / cp, fresh / cp, ok ? "" : " FAILED");
    }
    CvChDir(dir.path().c_str());
    cvtest::RemoveTree(install);
  }
  printf("  ratio large/small master: %.2f (target at most 1.5)\n", large / small);

  // 2. Baseline: raw inflate of the compressed piece plus cp -r of the unpacked files.
  double inflateBest = -1, cpBest = -1;
  for (int pass = 0; pass < kPasses; ++pass) {
    double t = Inflate(parts);
    if (t >= 0 && (inflateBest < 0 || t < inflateBest)) inflateBest = t;
    cvtest::RemoveTree(dir / "copy");
    t = Run("cp -r '" + dir / "d1" + "' '" + dir / "copy" + "' && cp -r '" + dir / "d2" + "/.' '" + dir / "copy" + "'");
    if (t >= 0 && (cpBest < 0 || t < cpBest)) cpBest = t;
  }
  printf("  baseline: zlib raw inflate %.3f s + cp -r %.3f s = %.3f s\n", inflateBest, cpBest, inflateBest + cpBest);
  printf("  ratio ApplyPatches (small master) / baseline: %.2f (target at most 3)\n", small / (inflateBest + cpBest));
  printf("  ratio ApplyPatches (large master) / baseline: %.2f (target at most 3)\n", large / (inflateBest + cpBest));
  DestroyDuskmereFileSystem();
  ClearPakArchiveKey();
  return 0;
}
