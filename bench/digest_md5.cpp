// MD5 throughput of the common library against OpenSSL's MD5 in the same run: 256 MiB hashed in
// 1 MiB pieces through the three-step interface, as the copy engine feeds file data. Each side runs
// several times in alternation; the best pass of each counts.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "common/digest/md5.h"

namespace {

constexpr size_t kPiece = 1 << 20;
// Must stay a multiple of kPiece, since both sides hash whole pieces only, and of 8, since main
// fills the buffer in 8-byte steps.
constexpr size_t kTotal = 256 * kPiece;
constexpr int kPasses = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Ours(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  // Context setup and the final padding are timed too, on both sides alike; against 256 MiB they
  // hardly count.
  auto start = std::chrono::steady_clock::now();
  MD5Context context;
  MD5Init(&context);
  for (size_t offset = 0; offset < kTotal; offset += kPiece)
    MD5Update(&context, data.data() + offset, static_cast<unsigned>(kPiece));
  MD5Final(digest, &context);
  return Seconds(start);
}

double OpenSsl(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  auto start = std::chrono::steady_clock::now();
  MD5_CTX context;
  MD5_Init(&context);
  for (size_t offset = 0; offset < kTotal; offset += kPiece)
    MD5_Update(&context, data.data() + offset, kPiece);
  MD5_Final(digest, &context);
  return Seconds(start);
}

}  // namespace

int main() {
  std::vector<unsigned char> data(kTotal);
  // The fixed seed gives the same bytes, and so the same digest, on every run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kTotal; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }

  unsigned char ours_digest[16], openssl_digest[16];
  double best_ours = 1e9, best_openssl = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    double t = OpenSsl(data, openssl_digest);
    if (t < best_openssl) best_openssl = t;
    t = Ours(data, ours_digest);
    if (t < best_ours) best_ours = t;
  }
  // Speed means nothing if the results differ, so a mismatch ends the run with status 1 before any
  // rate is printed. Every pass hashes the same data, so comparing the last digests is enough.
  if (std::memcmp(ours_digest, openssl_digest, 16) != 0) {
    std::printf("digest_md5: DIGESTS DIFFER\n");
    return 1;
  }

  const double mib = static_cast<double>(kTotal) / (1 << 20);
  // Rates, not times, are divided, so above 1 means the common library is faster: 0.40 s against
  // 0.35 s gives 640 and 731.4 MiB/s, a ratio of 0.875. The ratio is only printed and does not
  // change the exit status.
  const double ours_rate = mib / best_ours, openssl_rate = mib / best_openssl;
  // Room for 32 hex digits and the terminating null.
  char text[33];
  FormatDigest(ours_digest, text);
  std::printf("digest_md5: 256 MiB in 1 MiB pieces, best of %d passes (digest %s)\n", kPasses, text);
  std::printf("  cvcommon MD5Update : %8.1f MiB/s\n", ours_rate);
  std::printf("  OpenSSL  MD5_Update: %8.1f MiB/s\n", openssl_rate);
  std::printf("  ratio (cvcommon / OpenSSL throughput): %.3f (target >= 0.85)\n", ours_rate / openssl_rate);
  return 0;
}
