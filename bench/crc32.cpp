// CRC-32 throughput of Crc32Gen against zlib's crc32 in the same run, over 8 MiB: the plain CRC
// and the lower-case CRC (which lowers each byte first). Each side runs several times in
// alternation; the best pass counts.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/hash/crc32.h"

namespace {

constexpr size_t kBytes = 8 << 20;
constexpr int kPasses = 7;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<char> data(kBytes);
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<char>(rng());
  Crc32Gen gen;
  double best_zlib = 1e9, best_plain = 1e9, best_lower = 1e9;
  uLong zlib_crc = 0;
  uint32_t plain = 0, lower = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = std::chrono::steady_clock::now();
    zlib_crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(kBytes));
    double t = Seconds(start);
    if (t < best_zlib) best_zlib = t;
    start = std::chrono::steady_clock::now();
    plain = gen.GetCRC32(data.data(), static_cast<int>(kBytes), 0xFFFFFFFFu);
    t = Seconds(start);
    if (t < best_plain) best_plain = t;
    start = std::chrono::steady_clock::now();
    lower = gen.GetCRC32Lowercase(data.data(), static_cast<int>(kBytes), 0xFFFFFFFFu);
    t = Seconds(start);
    if (t < best_lower) best_lower = t;
  }
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  std::printf("crc32: %zu MiB, best of %d passes\n", kBytes >> 20, kPasses);
  std::printf("  zlib crc32           : %8.1f MiB/s\n", mib / best_zlib);
  std::printf("  GetCRC32             : %8.1f MiB/s  ratio %.3f (target >= 0.95)%s\n", mib / best_plain,
              best_zlib / best_plain, plain == zlib_crc ? "" : "  RESULT DIFFERS");
  std::printf("  GetCRC32Lowercase    : %8.1f MiB/s  ratio %.3f (target >= 0.5) (crc %08x)\n", mib / best_lower,
              best_zlib / best_lower, lower);
  return plain == zlib_crc ? 0 : 1;
}
