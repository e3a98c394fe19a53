// Opening a pak archive of 200,000 records (Pack::Open + ReadRecordTable: table read, every
// record decrypted, checked, indexed and filed in the folder tree) against the bare minimum in the
// same run: one pread of the same table plus its mbed TLS decryption, record by record. The
// archive is made in a temporary folder (sparse: only the table is written) and removed at the end.
// Target: at most 3x the baseline.
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/fs/pack.h"
#include "patcher/fs/pak_key.h"

namespace {

const uint8_t kBenchKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};
constexpr int kRecords = 200000;
constexpr int kPasses = 5;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : kRecords;
  if (records <= 0) records = kRecords;
  SetPakArchiveKey(kBenchKey);
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/bench_pak_XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  std::string path = folder + "/big.pak";
  {
    Pack pack;
    if (!pack.Open(path.c_str(), Pack::kOpenCreate)) return 1;
    char name[64];
    for (int i = 0; i < records; ++i) {
      std::snprintf(name, sizeof name, "objects/set%03d/part%02d/file%06d.dat", i % 500, i % 37, i);
      int64_t size = 100 + (i % 4000);
      pack.AddRecord(name, &size);
    }
    if (!pack.WriteRecordTable()) return 1;
  }

  double best = 1e9, bestBase = 1e9;
  std::vector<unsigned char> table;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    {
      Pack pack;
      if (!pack.Open(path.c_str(), Pack::kOpenReadOnly) || !pack.ReadRecordTable(nullptr)) return 1;
      if (pack.GetHeader().usedCount != records) return 1;
      best = std::min(best, Seconds(start));
    }

    start = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t fileSize = lseek(fd, 0, SEEK_END);
    int64_t tableBytes = PakTableBytes(records);
    table.resize(static_cast<size_t>(tableBytes));
    if (pread(fd, table.data(), table.size(), fileSize - 512 - tableBytes) != tableBytes) return 1;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, kBenchKey, 128);
    unsigned sum = 0;
    for (int i = 0; i < records; ++i) {
      unsigned char iv[16] = {};
      unsigned char* entry = table.data() + static_cast<size_t>(i) * 336;
      mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, 336, iv, entry, entry);
      sum += entry[0];
    }
    mbedtls_aes_free(&aes);
    close(fd);
    bestBase = std::min(bestBase, Seconds(start));
    if (sum == 0) std::printf(" ");
  }
  std::printf("pak open, %d records: %.1f ms; pread + decrypt of the table: %.1f ms; ratio %.2fx (target <= 3x)\n",
              records, best * 1e3, bestBase * 1e3, best / bestBase);
  unlink(path.c_str());
  rmdir(folder.c_str());
  ClearPakArchiveKey();
  return 0;
}
