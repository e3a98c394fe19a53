// Reading one large host file through the game file system's mount table in 64 KiB reads, against
// plain read(2) of the same file with the same piece size, in the same run. The file (1 GiB by
// default, or the size in MiB given as the first argument) is made in a temporary folder and
// removed at the end; both sides read it from the page cache. Each side runs several passes in
// alternation; the best pass of each counts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/fs/mount_table.h"

namespace {

constexpr int64_t kPiece = 64 * 1024;
constexpr int kPasses = 4;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t Fold(const unsigned char* data, int64_t n, uint64_t sum) {
  // Touch one byte per cache line so that neither side can skip the data.
  for (int64_t i = 0; i < n; i += 64) sum += data[i];
  return sum;
}

double ThroughTable(DuskmereFileSystem& table, unsigned char* buffer, int64_t expected, uint64_t* sum) {
  auto start = std::chrono::steady_clock::now();
  FileHandle* handle = table.Open("/bench/big.bin", "rb", 0);
  if (handle == nullptr) return -1;
  int64_t total = 0;
  int64_t n;
  while ((n = table.Read(handle, buffer, kPiece)) > 0) {
    *sum = Fold(buffer, n, *sum);
    total += n;
  }
  table.Close(&handle);
  double t = Seconds(start);
  return total == expected ? t : -1;
}

double PlainRead(const std::string& path, unsigned char* buffer, int64_t expected, uint64_t* sum) {
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int64_t total = 0;
  ssize_t n;
  while ((n = read(fd, buffer, kPiece)) > 0) {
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
  const int64_t size = mib * 1024 * 1024;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/bench_fs_XXXXXX";
  std::vector<char> folderText(pattern.begin(), pattern.end());
  folderText.push_back('\0');
  if (mkdtemp(folderText.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string folder(folderText.data());
  std::string path = folder + "/big.bin";

  std::vector<unsigned char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 131 + 7);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = out >= 0;
  for (int64_t done = 0; written && done < size; done += static_cast<int64_t>(chunk.size())) {
    written = write(out, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  if (out >= 0) close(out);
  if (!written) {
    std::fprintf(stderr, "could not write %lld MiB in %s\n", static_cast<long long>(mib), folder.c_str());
    unlink(path.c_str());
    rmdir(folder.c_str());
    return 1;
  }

  DuskmereFileSystem table;
  if (table.Mount("/bench", folder.c_str(), false, nullptr) == nullptr) {
    std::fprintf(stderr, "mount failed\n");
    return 1;
  }
  unsigned char* buffer = static_cast<unsigned char*>(table.AllocBuffer(kPiece));
  uint64_t sumTable = 0, sumPlain = 0;
  double bestTable = 1e30, bestPlain = 1e30;
  // One warm-up read of each so that both start from the page cache.
  PlainRead(path, buffer, size, &sumPlain);
  ThroughTable(table, buffer, size, &sumTable);
  for (int pass = 0; pass < kPasses; ++pass) {
    uint64_t a = 0, b = 0;
    double plain = PlainRead(path, buffer, size, &a);
    double through = ThroughTable(table, buffer, size, &b);
    if (plain < 0 || through < 0 || a != b) {
      std::fprintf(stderr, "read failed or data differs\n");
      return 1;
    }
    if (plain < bestPlain) bestPlain = plain;
    if (through < bestTable) bestTable = through;
  }
  void* raw = buffer;
  table.FreeBuffer(&raw);
  table.UnmountByName("/bench");
  unlink(path.c_str());
  rmdir(folder.c_str());

  const double gib = static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
  std::printf("file: %lld MiB, 64 KiB reads, best of %d passes\n", static_cast<long long>(mib), kPasses);
  std::printf("plain read(2):          %8.3f s  %8.2f GiB/s\n", bestPlain, gib / bestPlain);
  std::printf("mount table Read:       %8.3f s  %8.2f GiB/s\n", bestTable, gib / bestTable);
  std::printf("ratio (mount table throughput / plain read): %.3fx (target >= 0.9x)\n", bestPlain / bestTable);
  return 0;
}
