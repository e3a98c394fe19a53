// Downloads of one torrent's pieces from a web seed on the local content server
// (tools/test-servers, sending with sendfile), in the same run and to the same file system:
//   1. the torrent proxy behind the download manager against `curl -o` of the same bytes from the
//      same server: at least 0.7 of curl's throughput;
//   2. the external downloader module (libtessel.so) on the same file: at least 0.8 of curl's.
// The file is 1 GiB by default, or the size in MiB given as the first argument; a second argument
// (curl, torrent or module) runs that side alone, for a profiler's sake. Passes alternate
// (curl, torrent, module), three of each; the median of each counts. Printed: seconds, MiB/s and
// CPU seconds per GiB of each side (curl's from its process; the proxies' from this process, the
// server not counted), and the ratios. The torrent session runs in a private network namespace
// with loopback only.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/download/download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/patch_state.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"

namespace {

constexpr int kPasses = 3;

struct Pass {
  double seconds = -1;  // set-up included
  double download = -1;  // from the download's start to its end with the files closed (set-up apart)
  double cpu = 0;
  double setup = 0;     // Init
  double start = 0;     // the thread's start to the first payload byte
  double transfer = 0;  // first to last payload byte
  double tail = 0;      // last payload byte to the download's end (PS_APPLYING)
  double close = 0;     // the proxy's release after the end
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double Cpu(int who) {
  struct rusage u;
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void Clear(const std::string& work) {
  cvtest::RemoveTree(work + "/patch_data/big_pak_c0");
  unlink((work + "/patch_data/big_pak_c0.resume").c_str());
  unlink((work + "/patch_data/.state").c_str());
  sync();
}

Pass ByCurl(const std::string& url, const std::string& out, int64_t size) {
  unlink(out.c_str());
  sync();
  std::string cmd = "curl -s -o '" + out + "' '" + url + "'";
  double cpu0 = Cpu(RUSAGE_CHILDREN);
  double t0 = Now();
  int rc = system(cmd.c_str());
  Pass p;
  p.seconds = Now() - t0;
  p.download = p.transfer = p.seconds;
  p.cpu = Cpu(RUSAGE_CHILDREN) - cpu0;
  if (rc != 0 || FileSize(out) != size) p.seconds = p.download = -1;
  unlink(out.c_str());
  return p;
}

Pass ByManager(const std::string& work, const std::string& urls, int method, int64_t size) {
  Clear(work);
  PatchInfoList list(1);
  list[0].fileName = "big.torrent";
  GetPatchApp()->state = PS_INIT;
  double cpu0 = Cpu(RUSAGE_SELF);
  double t0 = Now();
  Pass p;
  if (!CreateDownloadManager() || !GetDownloadManager()->Init(urls.c_str(), &list, method)) {
    fprintf(stderr, "set-up failed\n");
    DestroyDownloadManager();
    return p;
  }
  p.setup = Now() - t0;
  double started = Now();
  GetDownloadManager()->StartThread();
  // Payload bytes as they arrive: the torrent proxy counts them per source; the module's progress
  // follows its writes.
  auto received = [&]() -> int64_t {
    IDownloaderProxy* proxy = GetDownloadManager()->Proxy();
    if (proxy == nullptr) return size;
    if (proxy->IsExternal() != 0) return GetDownloadManager()->GetProgress()->done.load();
    return static_cast<RasterDownloader*>(proxy)->Counters().Total();
  };
  double first = 0, last = 0;
  while (GetPatchApp()->state != PS_APPLYING) {
    if (Now() - t0 > 600) break;
    int64_t got = received();
    if (first == 0 && got > 0) first = Now();
    if (last == 0 && got >= size) last = Now();
    usleep(1000);
  }
  double t1 = Now();
  if (first == 0) first = t1;
  if (last == 0) last = t1;
  p.start = first - started;
  p.transfer = last - first;
  p.tail = t1 - last;
  GetDownloadManager()->ReleaseProxy();  // the files are closed once this returns
  p.seconds = Now() - t0;
  p.download = Now() - started;
  p.close = Now() - t1;
  p.cpu = Cpu(RUSAGE_SELF) - cpu0;
  DestroyDownloadManager();
  if (GetPatchApp()->state != PS_APPLYING || FileSize(work + "/patch_data/big_pak_c0") != size)
    p.seconds = p.download = -1;
  Clear(work);
  return p;
}

Pass Median(std::vector<Pass> v) {
  std::sort(v.begin(), v.end(), [](const Pass& a, const Pass& b) { return a.download < b.download; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? atoll(argv[1]) : 1024;
  const std::string only = argc > 2 ? argv[2] : "";
  const int64_t size = mib << 20;
  dltest::PrivateNetwork net;
  if (!net.ok()) {
    fprintf(stderr, "no private network namespace\n");
    return 1;
  }
  dltest::FastProxy fast;  // the application's settings at their defaults
  // The proxy's own times, as the program runs it: Init's wait for early disk errors is set-up, and
  // the end is seen once the finished torrent's resume data is written, not at a turn.
  SetRasterTuning(RasterTuning());
  cvtest::TestServers servers;
  if (!servers.ok()) {
    fprintf(stderr, "servers did not start\n");
    return 1;
  }
  cvtest::TempDir work;
  cvtest::MakeDirs(work / "patch_data");
  if (chdir(work.path().c_str()) != 0) return 1;
  {
    // One MiB of pattern repeated with a changing first word, so that no two pieces are equal.
    std::string block = cvtest::PatternBytes(1 << 20, 1);
    std::string path = servers.ContentDir() + "/big_pak_c0";
    FILE* f = fopen(path.c_str(), "wb");
    for (int64_t i = 0; i < mib; ++i) {
      memcpy(block.data(), &i, sizeof(i));
      fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
    libtorrent::file_storage fs;
    fs.add_file("big_pak_c0", size);
    libtorrent::create_torrent ct(fs, 4 << 20, libtorrent::create_torrent::v1_only);
    ct.add_url_seed(servers.ContentUrl());
    libtorrent::set_piece_hashes(ct, servers.ContentDir());
    std::vector<char> bytes;
    libtorrent::bencode(std::back_inserter(bytes), ct.generate());
    cvtest::WriteText("patch_data/big.torrent", std::string(bytes.begin(), bytes.end()));
  }
  // The module is built beside the patcher; this program lives in bench/.
  char exe[4096] = {};
  CvGetProcessPath(exe, sizeof(exe));
  std::string bin = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/../bin/libtessel.so";
  DownloadManager::SetExternalModulePath(bin);

  const std::string url = servers.ContentUrl() + "big_pak_c0";
  const std::string tesselUrls = servers.ContentUrl() + "^bench";
  std::vector<Pass> curl, torrent, tessel;
  for (int i = 0; i < kPasses; ++i) {
    if (only.empty() || only == "curl") curl.push_back(ByCurl(url, work / "curl.out", size));
    if (only.empty() || only == "torrent") torrent.push_back(ByManager(work.path(), "x^y", 0, size));
    if (only.empty() || only == "module") tessel.push_back(ByManager(work.path(), tesselUrls, 1, size));
    auto shown = [](const std::vector<Pass>& side) { return side.empty() ? 0.0 : side.back().download; };
    printf("pass %d: curl %.2f s, torrent %.2f s, module %.2f s (set-up apart)\n", i + 1, shown(curl), shown(torrent),
           shown(tessel));
  }
  double gib = static_cast<double>(size) / (1 << 30);
  double mibs = static_cast<double>(mib);
  printf("%lld MiB from one web seed on 127.0.0.1, median of %d passes:\n", static_cast<long long>(mib), kPasses);
  bool failed = false;
  auto line = [&](const char* name, const std::vector<Pass>& side) -> Pass {
    if (side.empty()) return Pass();
    Pass p = Median(side);
    if (p.download <= 0) {
      printf("%-16s a pass failed\n", name);
      failed = true;
      return Pass();
    }
    printf("%-16s %6.2f s  %7.1f MiB/s  %5.2f CPU s/GiB", name, p.download, mibs / p.download, p.cpu / gib);
    if (p.setup > 0)
      printf("  (before it: set-up %.2f s; start to first byte %.2f s, first to last byte %.2f s = %.1f MiB/s, "
             "then to the end %.2f s, close %.2f s)",
             p.setup, p.start, p.transfer, mibs / p.transfer, p.tail, p.close);
    printf("\n");
    return p;
  };
  Pass c = line("curl -o", curl);
  Pass t = line("torrent proxy", torrent);
  Pass m = line("external module", tessel);
  auto ratios = [&](const char* name, const Pass& p, const char* target) {
    if (c.download <= 0 || p.download <= 0) return;
    printf("%s / curl throughput: %.2fx from start to end (target %s); %.2fx first to last byte; %.2fx with the set-up\n",
           name, c.download / p.download, target, c.transfer / p.transfer, c.seconds / p.seconds);
  };
  ratios("torrent proxy", t, ">= 0.7");
  ratios("external module", m, ">= 0.8");
  return failed ? 1 : 0;
}
