// Bulk copy, verification, CompressZ unpacking and patch application against the plain tools on
// the same bytes, in the same run (warm page cache: fixtures are synced, `sync` runs before each
// timed side, sides alternate, the best of several passes counts):
//   tree   : pak -> host vs `cp -r --preserve=timestamps` (target >= 0.8x); host -> pak with MD5
//            vs `cp -r` + `md5sum` summed (>= 1.0x); HashVerify vs `md5sum` (>= 0.95x).
//   unpack : DecompressZParts over four parts vs a plain zlib inflate loop over the same stream
//            (>= 0.95x).
//   patch  : a delta applied to a master (not sparse, equal deltas chained) against the floor of
//            its bare writes + fdatasync, ratio <= 1.5; mount and write-back times at two record
//            counts.
// Arguments (all optional): small-file count, big-file count, big-file MiB, unpack MiB, delta MiB,
// small master MiB, large master MiB, records, many records.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/file/file_time.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_key.h"
#include "patcher/fs/patch_pak.h"

namespace {

const uint8_t kBenchKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kPasses = 5;

// Uses the steady clock, so a change of the system time during a run cannot distort an interval.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fallback applies only when the argument is absent. Text that is not a number parses as 0 and
// is raised to 1, as are 0 and negative values, so divisors such as the record count are never
// zero.
int64_t Arg(int argc, char** argv, int i, int64_t fallback) {
  return argc > i ? std::max<int64_t>(1, std::atoll(argv[i])) : fallback;
}

// Starts a program, waits for it to end and reports whether it exited with 0. The argument strings
// are held by value because argv only points into them. The exit code starts at -1, so a code that
// is never filled in counts as failure.
bool Run(std::vector<std::string> args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  HANDLE child = CvStartProcess(argv[0], argv.data(), nullptr);
  if (child == nullptr) return false;
  CvWaitForSyncObject(child, 0xFFFFFFFFu);
  int code = -1;
  CvGetExitCodeProcess(child, &code);
  CvCloseSyncObject(child);
  return code == 0;
}

// Like Run, but with standard output sent to /dev/null, since md5sum prints a line for every file
// and that would swamp the results.
bool RunQuiet(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the stdio flush, so output buffered by the
    // parent before the fork is not printed twice, and the 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a repeatable pseudo-random stream: the same seed and length give the same bytes, which
// BenchPatch needs to write a delta's contents a second time. The seed's multiplier is odd, so
// different seeds start from different states.
void Fill(std::string& bytes, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    x = x * 1103515245u + 12345u;
    // The last word is cut to what is left: with 4098 bytes the final step at 4096 copies 2 bytes.
    std::memcpy(&bytes[i], &x, std::min<size_t>(4, bytes.size() - i));
  }
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Best time of each side over the passes, sides alternating, sync before each timed side.
void Compare(const char* what, const std::function<bool()>& ours, const std::function<bool()>& base,
             const std::function<void()>& reset, const char* target) {
  double bestOurs = 1e30, bestBase = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int side = 0; side < 2; ++side) {
      // True when it is our side's turn. Pass 0 runs ours then the baseline, pass 1 the baseline
      // then ours, so neither side profits from always going second.
      bool first = (pass + side) % 2 == 0;
      // Reset comes before sync and the clock, so the deletions and fresh files it makes are
      // flushed outside the timed part.
      reset();
      sync();
      auto start = std::chrono::steady_clock::now();
      bool ok = first ? ours() : base();
      double t = Seconds(start);
      // One failed run ends the whole comparison without a ratio, as a time from incomplete work
      // would mislead.
      if (!ok) {
        std::printf("%s: a run failed\n", what);
        return;
      }
      (first ? bestOurs : bestBase) = std::min(first ? bestOurs : bestBase, t);
    }
  }
  // The ratio is baseline time over ours, so above 1 means ours is faster: 2 s against 3 s prints
  // 1.50x.
  std::printf("%-44s ours %8.3f s  baseline %8.3f s  speed ratio %.2fx (target %s)\n", what, bestOurs, bestBase,
              bestBase / bestOurs, target);
}

// The temporary folder that holds all fixtures. main must fill it in before any of the benchmarks
// run, and removes it at the end.
std::string g_dir;

// Builds a host tree, then times copying it into a pak, copying it out again and verifying it. The
// order matters: the second and third comparisons both read the pak filled between the first and
// the second.
void BenchTree(int64_t smallCount, int64_t bigCount, int64_t bigMib) {
  std::string src = g_dir + "/tree";
  std::printf("tree: %lld files of 4-64 KiB + %lld of %lld MiB\n", static_cast<long long>(smallCount),
              static_cast<long long>(bigCount), static_cast<long long>(bigMib));
  std::string bytes;
  for (int64_t i = 0; i < smallCount; ++i) {
    std::string folder = src + "/d" + std::to_string(i % 100);
    mkdir(src.c_str(), 0755);
    // Repeated for every file; once the folder exists the call just fails, and its result is
    // ignored.
    mkdir(folder.c_str(), 0755);
    // Sizes run from 4096 to 65535 bytes and are the same in each run: file 0 has 4096 bytes, file
    // 1 has 12015, and file 8 wraps round to 6008.
    bytes.resize(static_cast<size_t>(4096 + (i * 7919) % (61440)));
    Fill(bytes, static_cast<uint32_t>(i));
    WriteFile(folder + "/f" + std::to_string(i) + ".bin", bytes);
  }
  bytes.resize(static_cast<size_t>(bigMib * 1048576));
  for (int64_t i = 0; i < bigCount; ++i) {
    // Seeds start at 1000000 to keep the big files' contents apart from those of the small files,
    // which use their index as seed.
    Fill(bytes, static_cast<uint32_t>(1000000 + i));
    WriteFile(src + "/big" + std::to_string(i) + ".dat", bytes);
  }
  // clear alone keeps the capacity; shrink_to_fit asks for the big buffer to be given back before
  // anything is timed.
  bytes.clear();
  bytes.shrink_to_fit();
  sync();
  std::string pak = g_dir + "/tree.pak";
  std::string out = g_dir + "/out";
  std::string cpOut = g_dir + "/cpout";
  DuskmereFileSystem fs;
  fs.Mount("/src", src.c_str(), false, nullptr);
  // Puts an empty pak under /master. The old mount has to go first, because the archive file is
  // made anew beneath it; on the first call there is no such mount yet.
  auto resetPak = [&] {
    fs.UnmountByName("/master");
    DuskmereFileSystem::CreatePak(pak.c_str(), false);
    fs.Mount("/master", pak.c_str(), true, nullptr);
  };
  auto clearOut = [&] {
    Run({"/bin/rm", "-rf", out, cpOut});
    // Only out is made again. cpOut must stay absent, because cp -r would otherwise place the tree
    // inside it as cpout/tree and the paths in cpFiles would not exist.
    mkdir(out.c_str(), 0755);
  };
  // host -> pak with MD5 vs cp -r + md5sum.
  std::vector<std::string> md5Args = {"/usr/bin/md5sum"};
  // Takes the names from the mounted source whatever the root is, and only puts root in front.
  // That is how cpFiles can be listed before cp has made its copy.
  auto listFiles = [&](const std::string& root) {
    std::vector<std::string> files;
    FindList list;
    fs.FindFiles("/src/", &list, -1);
    for (const FindEntry& e : list) {
      if (!e.isDirectory) files.push_back(root + "/" + e.name.c_str());
    }
    return files;
  };
  std::vector<std::string> srcFiles = listFiles(src);
  std::vector<std::string> cpFiles = listFiles(cpOut);
  Compare(
      "host -> pak with MD5 vs cp -r + md5sum",
      [&] { return fs.CopyTree("/src/", "/master/"); },
      [&] {
        if (!Run({"/bin/cp", "-r", src, cpOut})) return false;
        std::vector<std::string> args = md5Args;
        args.insert(args.end(), cpFiles.begin(), cpFiles.end());
        return RunQuiet(args);
      },
      [&] {
        resetPak();
        clearOut();
      },
      ">= 1.0x");
  // pak -> host vs cp -r --preserve=timestamps, from a pak that holds the tree (written back).
  resetPak();
  if (!fs.CopyTree("/src/", "/master/")) std::printf("filling the pak failed\n");
  // Unmounting and mounting again makes the comparisons below start from the archive as stored,
  // not from state the copy left in memory.
  fs.UnmountByName("/master");
  fs.Mount("/master", pak.c_str(), true, nullptr);
  fs.Mount("/out", out.c_str(), true, nullptr);
  Compare(
      "pak -> host vs cp -r --preserve=timestamps", [&] { return fs.CopyTree("/master/", "/out/"); },
      [&] { return Run({"/bin/cp", "-r", "--preserve=timestamps", src, cpOut}); },
      [&] {
        // The mount is dropped before its host folder is deleted, and then made again on the new,
        // empty folder.
        fs.UnmountByName("/out");
        clearOut();
        fs.Mount("/out", out.c_str(), true, nullptr);
      },
      ">= 0.8x");
  // The baseline hashes the source files, which hold the same contents as the pak. Neither side
  // writes anything, so the reset is empty.
  Compare(
      "HashVerify vs md5sum", [&] { return fs.HashVerify("/master/"); },
      [&] {
        std::vector<std::string> args = md5Args;
        args.insert(args.end(), srcFiles.begin(), srcFiles.end());
        return RunQuiet(args);
      },
      [] {}, ">= 0.95x");
  fs.UnmountByName("/master");
  fs.UnmountByName("/out");
  Run({"/bin/rm", "-rf", out, cpOut, src, pak});
}

void BenchUnpack(int64_t mib) {
  std::string input = g_dir + "/unpack.in";
  std::string bytes(static_cast<size_t>(mib * 1048576), '\0');
  Fill(bytes, 42);
  for (size_t i = 0; i < bytes.size(); i += 8192) std::memset(&bytes[i], 'z', 4096);  // half compressible
  WriteFile(input, bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  std::string base = g_dir + "/unpack.z";
  struct stat st;
  stat(input.c_str(), &st);
  // Four parts: the stream size is unknown before packing, so pack once whole to size the parts.
  CompressZFile(input.c_str(), (base + "_whole").c_str(), 6, 0);
  struct stat whole;
  stat((base + "_whole").c_str(), &whole);
  // Rounded up so that four parts are enough: a 10-byte stream gives parts of 3, 3, 3 and 1, while
  // rounding down to 2 would need a fifth.
  const int64_t part = (whole.st_size + 3) / 4;
  CompressZFile(input.c_str(), base.c_str(), 6, part);
  std::vector<std::string> parts;
  for (int i = 0; i < 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d", i);
    parts.push_back(base + name);
  }
  // These pointers refer to the strings in parts, which must stay unchanged until the last pass is
  // over.
  std::vector<const char*> list;
  for (const std::string& p : parts) list.push_back(p.c_str());
  std::string out = g_dir + "/unpack.out";
  sync();
  std::printf("unpack: %lld MiB in four parts of %lld bytes\n", static_cast<long long>(mib), static_cast<long long>(part));
  Compare(
      "DecompressZParts vs a plain zlib loop", [&] { return DecompressZParts(list.data(), 4, out.c_str()); },
      [&] {
        // The same stream read whole from the single-file copy, inflated with 2 MiB buffers.
        FILE* in = std::fopen((base + "_whole").c_str(), "rb");
        FILE* o = std::fopen(out.c_str(), "wb");
        if (in == nullptr || o == nullptr) return false;
        std::vector<unsigned char> a(2097152), b(2097152);
        // Passes over the first 24 bytes of the file, so that inflate starts at the deflate data.
        std::fread(a.data(), 1, 24, in);
        z_stream zs{};
        // Negative window bits select raw deflate with a 32 KiB window, so zlib expects no header
        // or checksum of its own.
        inflateInit2(&zs, -15);
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
          // Input is refilled only once it is used up. One block of input can fill the output
          // buffer several times, and each turn goes on from where inflate stopped.
          if (zs.avail_in == 0) {
            zs.avail_in = static_cast<uInt>(std::fread(a.data(), 1, a.size(), in));
            zs.next_in = a.data();
            if (zs.avail_in == 0) break;
          }
          zs.next_out = b.data();
          zs.avail_out = static_cast<uInt>(b.size());
          rc = inflate(&zs, Z_NO_FLUSH);
          if (rc != Z_OK && rc != Z_STREAM_END) break;
          std::fwrite(b.data(), 1, b.size() - zs.avail_out, o);
        }
        inflateEnd(&zs);
        std::fclose(in);
        std::fclose(o);
        // Input that ends early leaves rc at Z_OK, so a cut-off stream counts as a failed run.
        return rc == Z_STREAM_END;
      },
      [&] { unlink(out.c_str()); }, ">= 0.95x");
  for (const std::string& p : parts) unlink(p.c_str());
  unlink((base + "_whole").c_str());
  unlink(input.c_str());
  unlink(out.c_str());
}

// A master of masterMib MiB in `records` records, written by the engine, with every byte on disc.
void MakeMaster(DuskmereFileSystem& fs, const std::string& path, int64_t masterMib, int64_t records) {
  DuskmereFileSystem::CreatePak(path.c_str(), false);
  fs.Mount("/make", path.c_str(), true, nullptr);
  // Rounded down: 200 MiB in 20000 records gives 10485 bytes each. MakeDelta and BenchPatch repeat
  // this formula and must agree with it, or the records would no longer be replaced in place.
  const int64_t each = masterMib * 1048576 / records;
  std::string bytes(static_cast<size_t>(each), '\0');
  for (int64_t i = 0; i < records; ++i) {
    Fill(bytes, static_cast<uint32_t>(i));
    // The name depends on the index alone, so MakeDelta can name the same record again.
    std::string name = "/make/d" + std::to_string(i % 200) + "/r" + std::to_string(i) + ".bin";
    FileHandle* h = fs.Open(name.c_str(), "wb", 0);
    fs.Reserve(h, each);
    fs.Write(h, bytes.data(), each);
    fs.Close(&h);
  }
  fs.UnmountByName("/make");
}

// A delta of deltaMib MiB rewriting records spread over the master (same sizes: in place).
void MakeDelta(DuskmereFileSystem& fs, const std::string& path, int64_t masterMib, int64_t records, int64_t deltaMib,
               uint32_t round) {
  DuskmereFileSystem::CreatePak(path.c_str(), false);
  fs.Mount("/make", path.c_str(), true, nullptr);
  const int64_t each = masterMib * 1048576 / records;
  // At least one record, even if a single one is larger than the delta. 20 MiB in records of 10485
  // bytes gives 2000.
  const int64_t count = std::max<int64_t>(1, deltaMib * 1048576 / each);
  std::string bytes(static_cast<size_t>(each), '\0');
  for (int64_t k = 0; k < count; ++k) {
    // Spreads the picks evenly: 2000 out of 20000 takes records 0, 10, 20 and so on, and the index
    // stays below records.
    int64_t i = k * records / count;
    // The round enters the seed, so each delta brings new contents for the same records.
    Fill(bytes, static_cast<uint32_t>(i + round * 7777777));
    std::string name = "/make/d" + std::to_string(i % 200) + "/r" + std::to_string(i) + ".bin";
    FileHandle* h = fs.Open(name.c_str(), "wb", 0);
    fs.Reserve(h, each);
    fs.Write(h, bytes.data(), each);
    fs.Close(&h);
  }
  fs.UnmountByName("/make");
}

void BenchPatch(int64_t masterMib, int64_t records, int64_t deltaMib) {
  std::string master = g_dir + "/master.pak";
  std::string delta = g_dir + "/delta.pak";
  // ApplyPatchPak is given a mount name and no file system, so the master is mounted in the
  // process-wide one, which has to exist first.
  CreateDuskmereFileSystem();
  DuskmereFileSystem& fs = *GetDuskmereFileSystem();
  MakeMaster(fs, master, masterMib, records);
  std::printf("patch: %lld MiB delta into a %lld MiB master of %lld records\n", static_cast<long long>(deltaMib),
              static_cast<long long>(masterMib), static_cast<long long>(records));
  const int64_t each = masterMib * 1048576 / records;
  const int64_t count = std::max<int64_t>(1, deltaMib * 1048576 / each);
  uint32_t round = 0;
  double bestApply = 1e30, bestFloor = 1e30;
  std::string bytes(static_cast<size_t>(each), '\0');
  for (int pass = 0; pass < kPasses; ++pass) {
    ++round;
    // Building and syncing the delta stays outside the timing; the clock covers mount, apply and
    // unmount.
    MakeDelta(fs, delta, masterMib, records, deltaMib, round);
    sync();
    auto start = std::chrono::steady_clock::now();
    fs.Mount("/master", master.c_str(), true, nullptr);
    bool ok = ApplyPatchPak("/master", delta.c_str());
    fs.UnmountByName("/master");
    double t = Seconds(start);
    if (!ok) std::printf("apply failed\n");
    bestApply = std::min(bestApply, t);
    // The floor: the same bytes at the same places (the records' own: the master was written in
    // order with sector-rounded rooms), then fdatasync.
    sync();
    start = std::chrono::steady_clock::now();
    // The master is unmounted by now, so its file can be written directly. The writes repeat the
    // contents just applied, which leaves the records as the patch left them for the next pass.
    int fd = open(master.c_str(), O_WRONLY | O_CLOEXEC);
    for (int64_t k = 0; k < count; ++k) {
      int64_t i = k * records / count;
      Fill(bytes, static_cast<uint32_t>(i + round * 7777777));
      // Each record's room is its size rounded up to 512: 10485 becomes 10752, so record 10 starts
      // at 107520.
      if (pwrite(fd, bytes.data(), bytes.size(), i * ((each + 511) & ~int64_t{511})) < 0) break;
    }
    fdatasync(fd);
    close(fd);
    bestFloor = std::min(bestFloor, Seconds(start));
  }
  std::printf("%-44s apply %8.3f s  bare writes + fdatasync %8.3f s  cost ratio %.2f (target <= 1.5)\n",
              "ApplyPatchPak incl. mount and write-back", bestApply, bestFloor, bestApply / bestFloor);
  DestroyDuskmereFileSystem();
  unlink(delta.c_str());
  unlink(master.c_str());
}

void BenchMountWriteBack(int64_t records) {
  std::string master = g_dir + "/records.pak";
  DuskmereFileSystem fs;
  // About 1 MiB per 1000 records keeps each one near 1 KiB, so the record count and not the amount
  // of data drives the times.
  MakeMaster(fs, master, std::max<int64_t>(1, records / 1000), records);
  double bestMount = 1e30, bestBack = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    IFileSystemIO* m = fs.Mount("/master", master.c_str(), true, nullptr);
    bestMount = std::min(bestMount, Seconds(start));
    if (m == nullptr) return;
    // A mount that changed nothing is not written back: one record's times change, so the
    // unmount rewrites the whole table.
    FileHandle* h = fs.Open("/master/d0/r0.bin", "rb", 0);
    // Adding the pass number makes the times differ from those set in the pass before, so each
    // unmount has a change to write.
    FileTimes times = {CvU64ToFileTime(116444736000000000ull + pass), CvU64ToFileTime(116444736000000000ull + pass)};
    if (h != nullptr) fs.SetFileTimes(h, &times);
    fs.Close(&h);
    start = std::chrono::steady_clock::now();
    fs.UnmountByName("/master");
    bestBack = std::min(bestBack, Seconds(start));
  }
  std::printf("%-44s mount %8.3f s  write-back %8.3f s\n", (std::to_string(records) + " records").c_str(), bestMount,
              bestBack);
  unlink(master.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t smallCount = Arg(argc, argv, 1, 10000);
  const int64_t bigCount = Arg(argc, argv, 2, 5);
  const int64_t bigMib = Arg(argc, argv, 3, 200);
  const int64_t unpackMib = Arg(argc, argv, 4, 512);
  const int64_t deltaMib = Arg(argc, argv, 5, 20);
  const int64_t smallMaster = Arg(argc, argv, 6, 200);
  const int64_t largeMaster = Arg(argc, argv, 7, 2048);
  const int64_t records = Arg(argc, argv, 8, 20000);
  const int64_t manyRecords = Arg(argc, argv, 9, 200000);
  // Has to come before the first pak is created or mounted.
  SetPakArchiveKey(kBenchKey);
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp needs the six X at the end and replaces them in
  // place, so g_dir then holds the real path.
  g_dir = std::string(base && *base ? base : "/tmp") + "/bench_bulk_XXXXXX";
  if (mkdtemp(g_dir.data()) == nullptr) return 1;
  BenchTree(smallCount, bigCount, bigMib);
  BenchUnpack(unpackMib);
  BenchPatch(smallMaster, records, deltaMib);
  // With the same delta and record count but a larger master, the records grow and fewer are
  // rewritten: with the defaults 195 instead of 2000.
  BenchPatch(largeMaster, records, deltaMib);
  BenchMountWriteBack(records);
  BenchMountWriteBack(manyRecords);
  // Also clears what a benchmark that returned early left behind.
  Run({"/bin/rm", "-rf", g_dir});
  return 0;
}
