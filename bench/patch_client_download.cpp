// Downloads from the local content server (tools/test-servers), in the same run:
//   1. PatchClient::DownloadFiles of one large file (1 GiB by default, or the size in MiB given as
//      the first argument) against `curl -o` of the same file from the same server; the client
//      should reach at least 0.9 of curl's rate.
//   2. The content server alone: 1 MiB byte ranges over one kept-alive connection (the bytes are
//      received and dropped), against the 1 GiB/s the later downloader benchmarks need of it.
// The file is made in a temporary folder and removed at the end; each side runs several passes in
// alternation and the best pass of each counts (the source file stays in the page cache).
#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "patcher/engine/patch_client.h"
#include "support/test_servers.h"

namespace {

constexpr int kPasses = 3;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

double ByClient(PatchClient& client, const std::string& out, int64_t size) {
  unlink(out.c_str());
  PatchInfo entry;
  entry.urlPath = "big.bin";
  entry.localFolder = "patch_data";
  entry.fileName = "big.bin";
  auto start = std::chrono::steady_clock::now();
  bool ok = client.DownloadFiles({entry});
  double t = Seconds(start);
  return ok && FileSize(out) == size ? t : -1;
}

double ByCurlTool(const std::string& url, const std::string& out, int64_t size) {
  unlink(out.c_str());
  std::string cmd = "curl -s -o '" + out + "' '" + url + "'";
  auto start = std::chrono::steady_clock::now();
  int rc = system(cmd.c_str());
  double t = Seconds(start);
  return rc == 0 && FileSize(out) == size ? t : -1;
}

size_t Drop(char*, size_t size, size_t count, void* total) {
  *static_cast<int64_t*>(total) += static_cast<int64_t>(size * count);
  return size * count;
}

// Rate in bytes/s of 1 MiB ranges read one after the other over one connection.
double RangeRate(const std::string& url, int64_t size) {
  CURL* h = curl_easy_init();
  int64_t received = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Drop);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  const int64_t piece = 1 << 20;
  auto start = std::chrono::steady_clock::now();
  long connects = 0;
  for (int64_t at = 0; at + piece <= size; at += piece) {
    std::string range = std::to_string(at) + "-" + std::to_string(at + piece - 1);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 206) {
      curl_easy_cleanup(h);
      return -1;
    }
    long n = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
    connects += n;
  }
  double t = Seconds(start);
  curl_easy_cleanup(h);
  if (connects != 1 || received != size / piece * piece) return -1;  // one connection, every byte
  return static_cast<double>(received) / t;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  int64_t size = mib << 20;
  cvtest::TestServers servers;
  if (!servers.ok()) {
    fprintf(stderr, "servers did not start\n");
    return 1;
  }
  cvtest::TempDir work;
  std::string big = servers.ContentDir() + "/big.bin";
  {
    FILE* f = fopen(big.c_str(), "wb");
    std::string block(1 << 20, 0);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int64_t i = 0; f != nullptr && i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
    if (f == nullptr || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", big.c_str());
      return 1;
    }
  }
  if (chdir(work.path().c_str()) != 0) return 1;
  mkdir("patch_data", 0755);
  PatchClient client;
  client.SetBaseUrl(servers.ContentUrl().c_str());
  if (!client.Open()) return 1;
  std::string out = work / "patch_data/big.bin";

  double best_client = 1e30, best_curl = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    double c = ByClient(client, out, size);
    double t = ByCurlTool(servers.ContentUrl() + "big.bin", out, size);
    if (c < 0 || t < 0) {
      fprintf(stderr, "a download failed (client %.3f s, curl %.3f s)\n", c, t);
      return 1;
    }
    best_client = std::min(best_client, c);
    best_curl = std::min(best_curl, t);
  }
  unlink(out.c_str());
  double mb = static_cast<double>(size) / (1 << 20);
  printf("download %lld MiB: PatchClient::DownloadFiles %.0f MiB/s, curl -o %.0f MiB/s, ratio %.2fx (target >= 0.9x)\n",
         static_cast<long long>(mib), mb / best_client, mb / best_curl, best_curl / best_client);

  double best_rate = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    double r = RangeRate(servers.ContentUrl() + "big.bin", size);
    if (r < 0) {
      fprintf(stderr, "range reading failed\n");
      return 1;
    }
    best_rate = std::max(best_rate, r);
  }
  printf("content server, 1 MiB ranges on one connection: %.2f GiB/s, ratio %.2fx to 1 GiB/s (target >= 1x)\n",
         best_rate / (1 << 30), best_rate / (1 << 30));
  return 0;
}
