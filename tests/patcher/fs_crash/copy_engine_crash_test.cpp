// A stack overflow on a copy worker or on the throughput reporter still leaves a crash report:
// a copy of this program installs the crash handler and copies a tree while its log sink recurses
// without end on the thread in question.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/crash/crash_handler.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "patcher/fs/mount_table.h"
#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

std::thread::id g_main_thread;

__attribute__((noinline, noclone)) int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  asm volatile("" : : "r"(pad) : "memory");
  if (depth >= 0) return Recurse(depth + 1) + pad[0];  // always: the depth only grows
  return 0;
}

// A log sink that overflows the stack of the thread that writes a given line. A copy worker writes
// "Failed to open dst file" for a target it cannot create, and only the reporter writes its
// throughput line; when the reporter is meant, the worker's line holds the copy past the
// reporter's first second instead.
class OverflowingLog : public ICvLogHandler {
 public:
  explicit OverflowingLog(bool on_worker) : on_worker_(on_worker) {}
  void OnAttach() override {}
  void OnDetach() override {}
  void Log(K7LogLevel, const char* fmt, va_list) override {
    if (std::this_thread::get_id() == g_main_thread) return;
    if (strstr(fmt, "Failed to open dst file") != nullptr) {
      if (on_worker_) Recurse(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    if (!on_worker_ && strstr(fmt, " sec(") != nullptr) Recurse(0);
  }
  void Warning(EValidatorModule, EValidatorSeverity, const char*, va_list) override {}
  void Error(const char*) override {}
  void FlushLogToFile() override {}

 private:
  bool on_worker_;
};

// The started copy: CV_TEST_CRASH_DIR holds src/ and receives the report; CV_TEST_CRASH_ON names
// the thread ("worker" or "reporter").
TEST(CopyEngineCrash, DISABLED_Child) {
  const char* base = getenv("CV_TEST_CRASH_DIR");
  const char* on = getenv("CV_TEST_CRASH_ON");
  ASSERT_NE(base, nullptr) << "only runs as the started copy";
  ASSERT_NE(on, nullptr);
  g_main_thread = std::this_thread::get_id();
  std::string dir = base;
  ASSERT_TRUE(InitExceptionHandler("Patcher.log", (dir + "/report").c_str(), false));
  OverflowingLog log(strcmp(on, "worker") == 0);
  CvSetLogHandler(&log);
  DuskmereFileSystem fs;
  ASSERT_NE(fs.Mount("/src", (dir + "/src").c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs.Mount("/out", (dir + "/out").c_str(), true, nullptr), nullptr);
  fs.CopyTree("/src/", "/out/");
  CvSetLogHandler(nullptr);
  ADD_FAILURE() << "the copy ended without a crash";
}

TEST(CopyEngineCrash, StackOverflowOnAnEngineThreadLeavesACrashReport) {
  for (const char* on : {"worker", "reporter"}) {
    SCOPED_TRACE(on);
    TempDir dir;
    cvtest::MakeDirs(dir / "src");
    cvtest::MakeDirs(dir / "out");
    WriteText(dir / "src/a.bin", std::string(1000, 'a'));
    cvtest::MakeDirs(dir / "src/sub");
    WriteText(dir / "src/sub/b.bin", std::string(1000, 'b'));
    WriteText(dir / "out/sub", "a file where the target's folder belongs");  // a target that cannot be created
    setenv("CV_TEST_CRASH_DIR", dir.path().c_str(), 1);
    setenv("CV_TEST_CRASH_ON", on, 1);
    char exe[4096];
    ASSERT_TRUE(CvGetProcessPath(exe, sizeof exe));
    const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=CopyEngineCrash.DISABLED_Child",
                          nullptr};
    HANDLE child = CvStartProcess(exe, argv, nullptr);
    unsetenv("CV_TEST_CRASH_DIR");
    unsetenv("CV_TEST_CRASH_ON");
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(CvWaitForSyncObject(child, 120000), 0u) << "the copy did not end";
    int code = -1;
    CvGetExitCodeProcess(child, &code);
    CvCloseSyncObject(child);
    EXPECT_EQ(code, 128 + SIGSEGV) << "ends by its own signal";
    std::string text = ReadText(dir / "report/patcher.crash");
    EXPECT_NE(text.find("Exception Description: EXCEPTION_STACK_OVERFLOW"), std::string::npos) << text;
    EXPECT_NE(text.find("Recurse"), std::string::npos) << "the overflowing frames are named\n" << text;
  }
}

}  // namespace
