// Reading one 1 GiB record of a pak archive through the mount table, against pread of the same
// bytes of the archive file with the same piece size, in the same run: 4 KiB pieces (the engine's
// 1 MiB windows read ahead; target at least 1.5x the speed of 4 KiB preads) and 1 MiB pieces
// (target at least 0.8x the speed of plain reads). Both sides read the same bytes of the same file
// from the page cache; the two sides run their passes in alternation and each side's median pass
// counts. The size in MiB may be given as the first argument.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pak_key.h"

namespace {

const uint8_t kBenchKey[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr int kPasses = 7;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

uint64_t Fold(const unsigned char* data, int64_t n, uint64_t sum) {
  for (int64_t i = 0; i < n; i += 64) sum += data[i];
  return sum;
}

double ThroughTable(DuskmereFileSystem& table, unsigned char* buffer, int64_t piece, int64_t expected, uint64_t* sum) {
  auto start = std::chrono::steady_clock::now();
  FileHandle* handle = table.Open("/bench/big.bin", "rb", 0);
  if (handle == nullptr) return -1;
  int64_t total = 0, n;
  while ((n = table.Read(handle, buffer, piece)) > 0) {
    *sum = Fold(buffer, n, *sum);
    total += n;
  }
  table.Close(&handle);
  double t = Seconds(start);
  return total == expected ? t : -1;
}

double PlainPread(const std::string& path, int64_t offset, unsigned char* buffer, int64_t piece, int64_t expected,
                  uint64_t* sum) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  while (total < expected) {
    ssize_t n = pread(fd, buffer, static_cast<size_t>(std::min(piece, expected - total)), offset + total);
    if (n <= 0) break;
    *sum = Fold(buffer, n, *sum);
    total += n;
  }
  close(fd);
  double t = Seconds(start);
  return total == expected ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (mib <= 0) mib = 1024;
  const int64_t size = mib * 1048576;
  SetPakArchiveKey(kBenchKey);
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/bench_pak_XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  std::string path = folder + "/read.pak";
  int64_t offset = 0;
  {
    Pack pack;
    if (!pack.Open(path.c_str(), Pack::kOpenCreate)) return 1;
    int64_t small = 1000;
    pack.AddRecord("first.bin", &small);  // the big record does not start the file
    PakFileEntry* record = pack.AddRecord("big.bin", &size);
    std::vector<char> chunk(1048576);
    int64_t pos = 0;
    for (int64_t i = 0; pos < size; ++i) {
      std::memset(chunk.data(), static_cast<int>(i), chunk.size());
      if (pack.WriteEntryData(record, chunk.data(), static_cast<int64_t>(chunk.size()), &pos) <= 0) return 1;
    }
    offset = static_cast<int64_t>(record->offset);
    if (!pack.WriteRecordTable()) return 1;
  }
  DuskmereFileSystem table;
  if (table.Mount("/bench", path.c_str(), false, nullptr) == nullptr) return 1;
  std::vector<unsigned char> buffer(1048576);
  uint64_t sum = 0;
  double plainMedian[2] = {0, 0};
  for (int64_t piece : {int64_t(4096), int64_t(1048576)}) {
    std::vector<double> times, baseTimes;
    for (int pass = 0; pass < kPasses; ++pass) {
      double t = ThroughTable(table, buffer.data(), piece, size, &sum);
      double b = PlainPread(path, offset, buffer.data(), piece, size, &sum);
      if (t < 0 || b < 0) return 1;
      times.push_back(t);
      baseTimes.push_back(b);
    }
    const double median = Median(times), medianBase = Median(baseTimes);
    double speed = medianBase / median;
    plainMedian[piece == 4096 ? 0 : 1] = medianBase;
    std::printf("%lld MiB record in %lld-byte reads: mount table %.0f MiB/s, pread %.0f MiB/s; speed ratio %.2fx (target %s)\n",
                static_cast<long long>(mib), static_cast<long long>(piece), mib / median, mib / medianBase, speed,
                piece == 4096 ? ">= 1.5x" : ">= 0.8x");
  }
  // Every byte the table serves in small pieces is first copied by the kernel into the thread's
  // window, at the speed of a plain 1 MiB pread; only the copy out of the window comes on top. So
  // this ratio bounds what the table can reach in 4 KiB pieces on this machine.
  std::printf("bound for 4096-byte reads through a window: 4096-byte pread time / 1048576-byte pread time = %.2fx\n",
              plainMedian[0] / plainMedian[1]);
  table.UnmountByName("/bench");
  unlink(path.c_str());
  rmdir(folder.c_str());
  ClearPakArchiveKey();
  return sum == 42 ? 2 : 0;
}
