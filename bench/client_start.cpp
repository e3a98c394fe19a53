// The client start: from LaunchClient (command line, token, mutexes, spawn with descriptors 0..2)
// to the sample client's first instruction, against a bare posix_spawn of the same client, both
// measured in this run. The client's first act is writing one byte to standard output, which is a
// pipe here for the time of each start.
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "patcher/engine/patch_app.h"
#include "patcher/ui/client_start.h"
#include "patcher/ui/patch_window.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void NoExit(int) {}

// Milliseconds from start() to the ping byte on the pipe that is standard output meanwhile.
template <typename Start>
double TimeToPing(Start start) {
  int p[2];
  if (pipe(p) != 0) exit(1);
  int saved = dup(1);
  fflush(stdout);
  dup2(p[1], 1);
  close(p[1]);
  auto t0 = Clock::now();
  start();
  dup2(saved, 1);
  close(saved);
  char byte = 0;
  if (read(p[0], &byte, 1) != 1) {
    fprintf(stderr, "no ping from the client\n");
    exit(1);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(p[0]);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char folder[] = "/tmp/bench-client-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  std::string bin = std::string(folder) + "/bin32";
  mkdir(bin.c_str(), 0755);
  std::string client = bin + "/Lumenfield.exe";
  if (symlink(CV_SAMPLE_CLIENT, client.c_str()) != 0) return 1;
  setenv("CV_SAMPLE_CLIENT_PING", "1", 1);
  setenv("CV_RUNTIME_DIR", folder, 1);

  PatchApp* app = GetPatchApp();
  app->state = PS_COMPLETED;
  app->service.auth_ip = "127.0.0.1";
  app->service.auth_port = 7000;
  snprintf(app->login_key, sizeof app->login_key, "bench-key");
  PatchWindow::terminate_process = &NoExit;
  SetClientStartExePathForTest((bin + "/patcher").c_str());

  const int kStarts = 200;
  std::vector<double> launch, bare;
  for (int i = 0; i < kStarts; ++i) {
    launch.push_back(TimeToPing([] { LaunchGameClient(); }));
    pid_t pid = 0;
    bare.push_back(TimeToPing([&] {
      char* argv[] = {const_cast<char*>(client.c_str()), nullptr};
      if (posix_spawn(&pid, client.c_str(), nullptr, nullptr, argv, environ) != 0) exit(1);
    }));
    waitpid(pid, nullptr, 0);
  }
  double l = Median(launch), b = Median(bare);
  printf("LaunchClient to the client's first instruction: %.3f ms median of %d (%.2fx the baseline; target at most 1.2x)\n",
         l, kStarts, l / b);
  printf("baseline (bare posix_spawn of the same client): %.3f ms median of %d\n", b, kStarts);
  unlink(client.c_str());
  rmdir(bin.c_str());
  for (const char* name : {"k7LumenfieldPatch", "Lumenfield"}) unlink((std::string(folder) + "/" + name).c_str());
  rmdir(folder);
  return 0;
}
