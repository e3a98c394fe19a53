// Patchers sharing a patch as a swarm. N download proxies, each a process of its own set up as the
// patcher sets it up (its patch.g as the demo's: DHT and local discovery off; the proxy's own
// times), fetch one patch at the same moment from one web seed that sends at a fixed total rate,
// with a tracker through which they find each other. Side by side, the same N with peers
// impossible (the same torrent without its tracker). For each N it prints the web seed's bytes per
// client as a fraction of the patch, and the median and longest completion time (from the start
// of the processes to the end of the download), and the ratios of the two runs.
// Targets at N = 8: the web seed sends at most 0.3 of the patch per client with peers (falling as
// N grows), and the median client finishes in at most half the time of the run without peers.
//
//   build/bench/bench_swarm [OPTIONS] [PATCH_MIB [RATE_KIB [N ...]]]
//       defaults: 8 (plus 123,456 bytes, in 64 KiB pieces), 1024 KiB/s in all, N = 1 4 8 16.
//   Options, to compare other choices than the proxy's own:
//       --request-bytes B   the size of a web-seed connection's first ranges
//       --fixed-ranges      web-seed ranges stay at the library's size instead of following the rate
//       --queue-seconds S   the library's request queue time
// Everything runs in a private network namespace with loopback only; the clients' logs stay in
// build/bench-swarm/.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher/download/download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/patch_state.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"

namespace {

constexpr int kPieceBytes = 64 << 10;
constexpr const char* kPatchName = "100to101_pak";

// The demo's patch.g, as the sample install writes it.
constexpr const char* kPatchG =
    "webview\n    name http://127.0.0.1:1/launcher/index.html\n"
    "webLauncher\n    url0 http://127.0.0.1:1/launcher/channel.html\n"
    "dht_port 6991\nuse_dht false\nuse_lsd false\ndownload_method 0\ntest_mode 0\n";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One client: downloads the torrent in dir/patch_data and writes the moment its download ended
// (the steady clock is the machine's, shared by all processes) to dir/done.
int RunClient(const std::string& dir, const std::string& torrent, const RasterTuning& tuning) {
  if (chdir(dir.c_str()) != 0) return 2;
  auto* handler = new CvFileLogHandler("client.log", nullptr);
  CvSetLogHandler(handler);
  if (!GetPatchApp()->LoadConfigText(kPatchG, -1)) return 2;
  SetRasterTuning(tuning);
  PatchInfoList list(1);
  list[0].fileName = torrent.c_str();
  if (!CreateDownloadManager() || !GetDownloadManager()->Init("x^y", &list, 0)) return 3;
  GetDownloadManager()->StartThread();
  const double until = Now() + 1200;
  while (GetPatchApp()->state != PS_APPLYING && Now() < until) usleep(2000);
  const double done = Now();
  if (GetPatchApp()->state != PS_APPLYING) return 4;
  // The session goes at PS_APPLYING, as in the patcher: a finished client does not seed on.
  GetDownloadManager()->ReleaseProxy();
  DestroyDownloadManager();
  cvtest::WriteText("done", std::to_string(done));
  CvSetLogHandler(nullptr);
  delete handler;
  return 0;
}

int64_t WebSeedBytes(const std::string& statsFile) {
  try {
    nlohmann::json stats = nlohmann::json::parse(cvtest::ReadText(statsFile));
    return stats.value("content", nlohmann::json::object()).value(std::string("/") + kPatchName, int64_t{0});
  } catch (const std::exception&) {
    return -1;
  }
}

struct Run {
  double webSeedShare = -1;  // web-seed bytes per client / patch bytes
  double median = -1;
  double longest = -1;
  int failed = 0;      // clients that did not end with the whole patch
  int hashFailed = 0;  // "hash failed" lines in the clients' logs
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int CountLines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tuning as three words on a client's command line, and back.
std::vector<std::string> TuningWords(const RasterTuning& t) {
  return {std::to_string(t.webSeedRequestBytes), t.webSeedRangeFollowsRate ? "1" : "0",
          std::to_string(t.requestQueueSeconds)};
}
RasterTuning TuningOf(char** words) {
  RasterTuning t;
  t.webSeedRequestBytes = atoi(words[0]);
  t.webSeedRangeFollowsRate = atoi(words[1]) != 0;
  t.requestQueueSeconds = atoi(words[2]);
  return t;
}

Run RunClients(const std::string& exe, const std::string& root, const std::string& torrentFile, int n,
               const std::string& patch, const std::string& statsFile, const RasterTuning& tuning) {
  cvtest::RemoveTree(root);
  std::vector<std::string> dirs;
  for (int i = 0; i < n; ++i) {
    dirs.push_back(root + "/" + std::to_string(i));
    cvtest::MakeDirs(dirs.back() + "/patch_data");
    cvtest::WriteText(dirs.back() + "/patch_data/patch.torrent", cvtest::ReadText(torrentFile));
  }
  sync();
  const int64_t before = WebSeedBytes(statsFile);
  const std::vector<std::string> words = TuningWords(tuning);
  std::vector<HANDLE> children;
  const double start = Now();
  for (const std::string& dir : dirs) {
    const char* argv[] = {exe.c_str(), "--client",         dir.c_str(),      "patch.torrent",
                          words[0].c_str(), words[1].c_str(), words[2].c_str(), nullptr};
    children.push_back(CvStartProcess(exe.c_str(), argv, nullptr));
  }
  Run run;
  std::vector<double> times;
  for (size_t i = 0; i < children.size(); ++i) {
    int code = dltest::WaitChild(children[i], 1500 * 1000);
    std::string done = cvtest::ReadText(dirs[i] + "/done");
    bool whole = code == 0 && !done.empty() && cvtest::ReadText(dirs[i] + "/patch_data/" + kPatchName) == patch;
    if (!whole) {
      ++run.failed;
      fprintf(stderr, "client %s: exit %d, %s\n", dirs[i].c_str(), code, done.empty() ? "not done" : "wrong bytes");
    } else {
      times.push_back(atof(done.c_str()) - start);
    }
    run.hashFailed += CountLines(cvtest::ReadText(dirs[i] + "/client.log"), "hash failed");
  }
  // The servers write their statistics a few times a second.
  usleep(600 * 1000);
  const int64_t after = WebSeedBytes(statsFile);
  if (before >= 0 && after >= before)
    run.webSeedShare = static_cast<double>(after - before) / n / static_cast<double>(patch.size());
  if (!times.empty()) {
    run.median = Median(times);
    run.longest = *std::max_element(times.begin(), times.end());
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "--client") == 0) return RunClient(argv[2], argv[3], TuningOf(argv + 4));

  std::vector<std::string> args(argv + 1, argv + argc);
  RasterTuning tuning;  // the proxy's own
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--fixed-ranges") {
      tuning.webSeedRangeFollowsRate = false;
      args.erase(args.begin());
    } else if (args.size() >= 2 && args[0] == "--request-bytes") {
      tuning.webSeedRequestBytes = atoi(args[1].c_str());
      args.erase(args.begin(), args.begin() + 2);
    } else if (args.size() >= 2 && args[0] == "--queue-seconds") {
      tuning.requestQueueSeconds = atoi(args[1].c_str());
      args.erase(args.begin(), args.begin() + 2);
    } else {
      fprintf(stderr, "unknown option %s\n", args[0].c_str());
      return 2;
    }
  }
  const int64_t mib = !args.empty() ? atoll(args[0].c_str()) : 8;
  const int64_t rate = (args.size() > 1 ? atoll(args[1].c_str()) : 1024) * 1024;
  std::vector<int> counts;
  for (size_t i = 2; i < args.size(); ++i) counts.push_back(atoi(args[i].c_str()));
  if (counts.empty()) counts = {1, 4, 8, 16};

  dltest::PrivateNetwork net;
  if (!net.ok()) {
    fprintf(stderr, "no private network namespace\n");
    return 1;
  }
  char exe[4096] = {};
  CvGetProcessPath(exe, sizeof(exe));
  const std::string bin = std::string(exe).substr(0, std::string(exe).rfind('/'));
  const std::string work = bin + "/../bench-swarm";
  cvtest::RemoveTree(work);
  cvtest::MakeDirs(work);
  const std::string statsFile = work + "/stats.json";
  cvtest::TestServers servers(
      {"--rate", std::to_string(rate), "--stats", statsFile, "--request-log", work + "/requests.log"});
  if (!servers.ok()) {
    fprintf(stderr, "servers did not start\n");
    return 1;
  }
  const std::string patch = cvtest::PatternBytes(static_cast<size_t>((mib << 20) + 123456), 100);
  const std::string seed = servers.ContentUrl();
  cvtest::MakeTorrent(servers.ContentDir(), kPatchName, {{"", patch}}, kPieceBytes, {seed},
                      {servers.ContentUrl() + "announce"}, work + "/swarm.torrent");
  cvtest::MakeTorrent(servers.ContentDir(), kPatchName, {{"", patch}}, kPieceBytes, {seed}, {},
                      work + "/alone.torrent");

  printf("patch %zu bytes in %d KiB pieces, one web seed sending %lld KiB/s in all; web-seed ranges of %d bytes "
         "at first, %s; request queue time %d s\n",
         patch.size(), kPieceBytes >> 10, static_cast<long long>(rate >> 10), tuning.webSeedRequestBytes,
         tuning.webSeedRangeFollowsRate ? "then following the rate" : "fixed", tuning.requestQueueSeconds);
  printf("%4s | %-34s | %-34s | %s\n", "N", "with peers: web seed/client, median, longest",
         "peers impossible: same", "with/without: web seed, median");
  bool failed = false;
  for (int n : counts) {
    Run swarm =
        RunClients(exe, work + "/swarm-" + std::to_string(n), work + "/swarm.torrent", n, patch, statsFile, tuning);
    Run alone =
        RunClients(exe, work + "/alone-" + std::to_string(n), work + "/alone.torrent", n, patch, statsFile, tuning);
    printf("%4d | %6.2fx %8.1f s %8.1f s          | %6.2fx %8.1f s %8.1f s          | %5.2fx %5.2fx", n,
           swarm.webSeedShare, swarm.median, swarm.longest, alone.webSeedShare, alone.median, alone.longest,
           alone.webSeedShare > 0 ? swarm.webSeedShare / alone.webSeedShare : 0.0,
           alone.median > 0 ? swarm.median / alone.median : 0.0);
    if (swarm.failed + alone.failed > 0) printf("  FAILED clients: %d, %d", swarm.failed, alone.failed);
    if (swarm.hashFailed + alone.hashFailed > 0) printf("  hash failures: %d, %d", swarm.hashFailed, alone.hashFailed);
    printf("\n");
    fflush(stdout);
    failed = failed || swarm.failed + alone.failed > 0;
  }
  printf("targets at N = 8: web seed <= 0.30x of the patch per client with peers, falling as N grows; median with "
         "peers <= 0.5x of the median without\n");
  return failed ? 1 : 0;
}
