// A whole patch run of the patcher program on a large sample: a 1 GiB game, two deltas of about
// 128 MiB each, the content servers unthrottled (tools/demo/run_demo.py in its own network
// namespace). Prints how long each state lasted, the download throughput (the delta bytes over the
// time from the first to the last byte served) against curl fetching the same files from the same
// kind of servers, and the apply state against cp plus md5sum of the delta bytes. The run's logs
// stay in build/bench-e2e/logs, the patcher's own log among them.
//
//   build/bench/bench_e2e_patch_run [BULK_MIB [UNIT_KIB]]     (defaults 1024 and 21845)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

const char* const kStates[] = {"PS_INIT", "PS_QUERY_SERVICE", "PS_QUERY_UPDATE_PATCHER", "PS_UNPACK",
                               "PS_QUERY_PATCH", "PS_VERIFY_MASTER_PAK", "PS_INIT_DOWNLOAD",
                               "PS_PRE_DOWNLOADING", "PS_DOWNLOADING", "PS_PAUSE", "PS_APPLYING",
                               "PS_COMPLETED"};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a shell command line (of fixed words and our own paths only); its exit status.
int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The delta files below the content folder: the pak of the first delta and the chunks of the second.
std::vector<std::string> DeltaFiles(const fs::path& content) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(content)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), content).string();
    if (rel.rfind("page/", 0) == 0) continue;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bulk = argc > 1 ? argv[1] : "1024";
  const std::string unit = argc > 2 ? argv[2] : "21845";
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path demo = build / "bench-e2e";
  const std::string driver = std::string(CV_SOURCE_DIR) + "/tools/demo/run_demo.py";
  const std::string serve = std::string(CV_SOURCE_DIR) + "/tools/test-servers/serve.py";
  const std::string python = CV_PYTHON3;

  std::printf("e2e patch run: sample of %s MiB bulk, unit %s KiB, content servers unthrottled\n", bulk.c_str(),
              unit.c_str());
  std::fflush(stdout);
  std::string run = python + " " + Quote(driver) + " --build " + Quote(build.string()) + " --demo " +
                    Quote(demo.string()) + " --bulk-mib " + bulk + " --unit-kib " + unit +
                    " --piece-kib 1024 --rate 0 --no-full --page-query '?nopause' --headless --timeout 1200";
  if (Shell(run + " > " + Quote((build / "bench-e2e.out").string()) + " 2>&1") != 0) {
    std::printf("the patch run failed: see %s\n", (build / "bench-e2e.out").c_str());
    Shell("tail -n 30 " + Quote((build / "bench-e2e.out").string()));
    return 1;
  }

  // Each state's time, from the driver's wall-clock record.
  nlohmann::json states = nlohmann::json::parse(ReadAll(demo / "logs" / "states.json"));
  std::printf("%-24s %10s\n", "state", "seconds");
  double applying = 0, completed = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    int n = states[i][1].get<int>();
    double t = states[i][0].get<double>();
    double next = i + 1 < states.size() ? states[i + 1][0].get<double>() : t;
    std::printf("%-24s %10.2f\n", n >= 0 && n < 12 ? kStates[n] : "?", next - t);
    if (n == 10) applying = t;
    if (n == 11) completed = t;
  }

  // Download: delta bytes over first to last byte served.
  const fs::path content = demo / "content";
  std::vector<std::string> files = DeltaFiles(content);
  uint64_t delta = 0;
  for (const std::string& f : files) delta += fs::file_size(content / f);
  double first = 0, last = 0;
  uint64_t served = 0;
  std::map<std::string, std::pair<double, double>> windows;  // per delta: first and last byte served
  std::istringstream log(ReadAll(demo / "logs" / "requests.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string event, server, path, status, bytes;
    double t = 0;
    words >> event >> t >> server >> path >> status >> bytes;
    // Only the delta files count: the page's own requests (its favicon, the site root) come
    // seconds before the download and would stretch its window.
    if (server.rfind("content", 0) != 0 || path.empty() ||
        !std::binary_search(files.begin(), files.end(), path.substr(1)))
      continue;
    // Each delta is a torrent of its own, its files under one top-level name.
    auto& window = windows[path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos
                                                                                  : path.find('/', 1) - 1)];
    if (event == "start") {
      if (first == 0 || t < first) first = t;
      if (window.first == 0 || t < window.first) window.first = t;
    }
    if (event == "end") {
      last = std::max(last, t);
      window.second = std::max(window.second, t);
      served += std::strtoull(bytes.c_str(), nullptr, 10);
    }
  }
  double download = last - first;
  double patcherRate = delta / download / 1048576.0;

  // Baseline: curl of the same files from two content servers over the same folder, one curl per
  // server with half the files each, side by side. Like the patcher, curl stores what it fetches,
  // in files on the same file system.
  const fs::path ready = demo / "curl.ready";
  fs::remove(ready);
  std::string servers = python + " " + Quote(serve) + " --service " + Quote((demo / "service").string()) +
                        " --content " + Quote(content.string()) + " --ready " + Quote(ready.string()) +
                        " --content-port 0 --content-port 0 --ignore-stdin & echo $! > " +
                        Quote((demo / "curl.pid").string());
  Shell(servers);
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) usleep(50000);
  std::map<std::string, int> ports;
  std::istringstream readyText(ReadAll(ready));
  for (std::string name; readyText >> name;) readyText >> ports[name];
  const fs::path fetched = demo / "curl-baseline";
  fs::remove_all(fetched);
  fs::create_directories(fetched);
  std::string curls;
  for (int s = 0; s < 2; ++s) {
    std::string urls;
    for (size_t i = s; i < files.size(); i += 2) {
      urls += " -o " + Quote((fetched / std::to_string(i)).string()) + " http://127.0.0.1:" +
              std::to_string(ports[s == 0 ? "content" : "content2"]) + "/" + files[i];
    }
    curls += "curl -s" + urls + " & ";
  }
  double t0 = Now();
  Shell(curls + "wait");
  double curlTime = Now() - t0;
  Shell("kill $(cat " + Quote((demo / "curl.pid").string()) + ")");
  fs::remove_all(fetched);
  double curlRate = delta / curlTime / 1048576.0;

  // Baseline of the apply state: cp of the delta bytes and md5sum of them.
  const fs::path copy = demo / "cp-baseline";
  fs::remove_all(copy);
  fs::create_directories(copy);
  std::string list;
  for (const std::string& f : files) list += " " + Quote((content / f).string());
  t0 = Now();
  Shell("cp" + list + " " + Quote(copy.string()) + " && md5sum" + list + " > /dev/null");
  double cpTime = Now() - t0;
  fs::remove_all(copy);
  double applyTime = completed - applying;

  // The sample is large: only the logs stay, the patcher's own among them.
  std::error_code ignored;
  fs::copy_file(demo / "home" / "Documents" / "Lumenfield" / "Patcher.log", demo / "logs" / "Patcher.log",
                fs::copy_options::overwrite_existing, ignored);
  for (const char* sub : {"trees", "content", "install", "service", "home", "tmp", "run"}) fs::remove_all(demo / sub);

  std::printf("\ndelta bytes %.1f MiB (served %.1f MiB)\n", delta / 1048576.0, served / 1048576.0);
  std::printf("download   patcher %.2f s = %.1f MiB/s   curl %.2f s = %.1f MiB/s   ratio %.2fx (target >= 0.7x)\n",
              download, patcherRate, curlTime, curlRate, patcherRate / curlRate);
  // Where the download's window goes: each torrent's own span and the waits between them.
  std::vector<std::pair<double, double>> spans;
  for (const auto& w : windows) spans.push_back(w.second);
  std::sort(spans.begin(), spans.end());
  double serving = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    serving += spans[i].second - spans[i].first;
    std::printf("           torrent %zu: %.2f s serving", i + 1, spans[i].second - spans[i].first);
    if (i > 0) std::printf(", after %.2f s with nothing served", spans[i].first - spans[i - 1].second);
    std::printf("\n");
  }
  // The torrents download one at a time: the waits between them are the hand-over from one torrent
  // to the next, not the data path.
  std::printf("           serving spans alone %.2f s = %.1f MiB/s, %.2fx curl (the waits left out)\n", serving,
              delta / serving / 1048576.0, delta / serving / 1048576.0 / curlRate);
  std::printf("apply      patcher %.2f s   cp + md5sum %.2f s   ratio %.2fx (target <= 3x)\n", applyTime, cpTime,
              applyTime / cpTime);
  return 0;
}
