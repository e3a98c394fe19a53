// A program that installs the crash handler and crashes three calls deep in the way its first
// argument names. The crash-handler tests run it (also renamed and stripped) and read what it
// leaves behind.
//
//   crasher <kind> <dump folder> [--log <name>] [--full] [--restart <delay>] [--secret <text>]
//           [--browser <program>] [--big-text] [--semaphore] [--ignore-children]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crash/crash_handler.h"
#include "common/crash/crash_secrets.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/std_thread.h"
#include "common/system/sync.h"
#include "common/system/thread.h"

namespace {

struct Options {
  std::string kind;
  std::string folder;
  std::string log = "Patcher.log";
  bool full = false;
  int restart = -1;
  std::string secret;
  std::string browser;
  bool big_text = false;
  bool semaphore = false;
};

Options g_options;
std::atomic<int> g_ready{0};
std::atomic<bool> g_waiter_started{false};

// Keeps a buffer alive in the frame: the compiler must assume it is read.
void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  Keep(const_cast<char*>(pad));
  if (depth >= 0) return Recurse(depth + 1) + pad[0];  // always: the depth only grows
  return 0;
}

__attribute__((noinline)) void Crash(const std::string& kind) {
  if (kind == "deref_zero") {
    DerefZeroCrash();
  } else if (kind == "read_fault") {
    volatile int* p = reinterpret_cast<volatile int*>(0x10);
    Keep(reinterpret_cast<const void*>(static_cast<intptr_t>(*p)));
  } else if (kind == "null_call") {
    void (*volatile fn)() = nullptr;
    fn();
  } else if (kind == "pure_call") {
    PureCallCrash();
  } else if (kind == "invalid_param") {
    InvalidParamCrash();
  } else if (kind == "divide_zero") {
    volatile int zero = 0;
    volatile int r = 10 / zero;
    Keep(reinterpret_cast<const void*>(static_cast<intptr_t>(r)));
  } else if (kind == "stack_overflow") {
    Recurse(0);
  }
}

__attribute__((noinline)) void Level3(const std::string& kind) {
  // The registered secret in the crashing frame, as bytes and as UTF-16.
  char secret[128] = {};
  char16_t wide[128] = {};
  for (size_t i = 0; i < g_options.secret.size() && i < 127; ++i) {
    secret[i] = g_options.secret[i];
    wide[i] = static_cast<unsigned char>(g_options.secret[i]);
  }
  Keep(secret);
  Keep(wide);
  Crash(kind);
  Keep(secret);
}

__attribute__((noinline)) void Level2(const std::string& kind) {
  Level3(kind);
  Keep(&kind);
}

__attribute__((noinline)) void Level1(const std::string& kind) {
  Level2(kind);
  Keep(&kind);
}

unsigned ThreadMain(void* arg) {
  const std::string& kind = *static_cast<std::string*>(arg);
  if (kind == "deref_zero") {
    // Two threads crash at once.
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
  }
  Level1(kind);
  return 0;
}

unsigned SemaphoreWaiter(void* arg) {
  HANDLE semaphore = static_cast<HANDLE>(arg);
  g_waiter_started = true;
  if (CvWaitForSyncObject(semaphore, 60000) == 0) {
    FILE* f = fopen((g_options.folder + "/semaphore.released").c_str(), "w");
    if (f != nullptr) fclose(f);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Options& o = g_options;
  o.kind = argv[1];
  o.folder = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) o.log = argv[++i];
    else if (a == "--full") o.full = true;
    else if (a == "--restart" && i + 1 < argc) o.restart = atoi(argv[++i]);
    else if (a == "--secret" && i + 1 < argc) o.secret = argv[++i];
    else if (a == "--browser" && i + 1 < argc) o.browser = argv[++i];
    else if (a == "--big-text") o.big_text = true;
    else if (a == "--semaphore") o.semaphore = true;
    else if (a == "--ignore-children") signal(SIGCHLD, SIG_IGN);
  }
  if (o.restart >= 0) {
    std::string marker = o.folder + "/crashed.once";
    if (CvFileExists(marker.c_str())) {
      FILE* f = fopen((o.folder + "/restarted").c_str(), "w");
      if (f != nullptr) fclose(f);
      return 0;
    }
    FILE* f = fopen(marker.c_str(), "w");
    if (f != nullptr) fclose(f);
  }

  CvFileLogHandler log((o.folder + "/" + o.log).c_str(), nullptr);
  CvSetLogHandler(&log);
  K7Log(K7LOG_ALWAYS, "crasher: %s", o.kind.c_str());
  if (!o.secret.empty()) K7Log(K7LOG_ALWAYS, "login key %s", o.secret.c_str());

  if (!InitExceptionHandler(o.log.c_str(), o.folder.c_str(), o.full)) return 3;
  if (!o.secret.empty()) CvAddCrashReportSecret(o.secret.data(), o.secret.size());
  if (o.restart >= 0) SetAutomaticRestartAfterCrash(true, o.restart);
  SetUIScriptLastCallMethodLog("page.onClick");
  if (o.big_text) SetLastBuildLightLog(std::string(5 << 20, 'L'));
  if (!o.browser.empty()) {
    const char* child_argv[] = {o.browser.c_str(), "60", nullptr};
    HANDLE child = CvStartProcess(o.browser.c_str(), child_argv, nullptr);
    FILE* f = fopen((o.folder + "/browser.pid").c_str(), "w");
    if (f != nullptr) {
      fprintf(f, "%u\n", CvGetProcessId(child));
      fclose(f);
    }
  }
  if (o.semaphore) {
    HANDLE semaphore = CvCreateSemaphore(1);
    SetSemaphoreHandle(semaphore);
    SetSemaphoreWaitResult(0);
    CvBeginThread(&SemaphoreWaiter, semaphore, 0);
    // The handler closes the handle once it released it, so the waiter must be inside its wait before
    // the crash: a late wait would look up an object already freed. A loaded machine can start the
    // thread late, hence the pause after its first step.
    while (!g_waiter_started) usleep(1000);
    usleep(100000);
  }

  if (o.kind == "stack_overflow") {
    HANDLE t = CvBeginThread(&ThreadMain, &o.kind, 256 * 1024);
    CvWaitForSyncObject(t, 60000);
    return 4;
  }
  if (o.kind == "std_thread_stack_overflow") {
    // A thread started as a std::thread rather than by CvBeginThread, with the default stack.
    static std::string kind = "stack_overflow";
    CvThread t([] { Level1(kind); });
    t.join();
    return 4;
  }
  if (o.kind == "two_threads") {
    static std::string kind = "deref_zero";
    HANDLE a = CvBeginThread(&ThreadMain, &kind, 0);
    HANDLE b = CvBeginThread(&ThreadMain, &kind, 0);
    CvWaitForSyncObject(a, 60000);
    CvWaitForSyncObject(b, 60000);
    return 4;
  }
  Level1(o.kind);
  return 4;
}
