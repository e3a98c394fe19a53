// The developer check routines, each run in a copy of this program (a child process) whose
// temporary folder is a fresh test folder, so that what a routine does to its process (the current
// folder, standard output, the log) and to the disk stays with that child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/typeinfo/dev_checks.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Runs the disabled entry `test` of this program with the temporary folder at `temp`; its standard
// output goes to `out`. Returns the exit status (-1 when it did not exit normally).
int RunChild(const std::string& test, const std::string& temp, const std::string& out) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  const std::string filter = "--gtest_filter=DevChecksChild." + test;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    if (f == nullptr) _exit(120);
    setenv("CV_TEMP_DIR", temp.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    execl(exe, exe, "--gtest_also_run_disabled_tests", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ----- entries run only by the tests below ------------------------------------------------------

TEST(DevChecksChild, DISABLED_InlineString) { DevCheckInlineString(); }

TEST(DevChecksChild, DISABLED_Log) {
  std::string path = std::string(getenv("CV_TEMP_DIR")) + "/dev.log";
  auto* handler = new CvFileLogHandler(path.c_str(), nullptr);
  CvSetLogHandler(handler);
  DevCheckLog();
  CvSetLogHandler(nullptr);
  delete handler;
}

TEST(DevChecksChild, DISABLED_RemoveFolder) { DevCheckRemoveFolder(); }
TEST(DevChecksChild, DISABLED_LibraryRemoveFolder) { DevCheckLibraryRemoveFolder(); }

TEST(DevChecksChild, DISABLED_WorkingFolder) {
  DevCheckWorkingFolder();
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  printf("cwd=%s\n", cwd);
}

TEST(DevChecksChild, DISABLED_MacAddress) {
  cvtest::LogRecorder log;
  DevCheckMacAddressAgain();
  DevCheckMacAddress();
  DevCheckNothing();
  int count = 0;
  for (const auto& e : log.entries) count += e.text.find("not built yet") != std::string::npos;
  printf("not-built lines=%d\n", count);
  char text[32] = "unchanged";
  printf("result=%d text=%s\n", GetMacAddressText(text, sizeof text) ? 1 : 0, text);
}

// ----- the tests --------------------------------------------------------------------------------

TEST(DevChecks, InlineStringLinesOnStandardOutput) {
  cvtest::TempDir dir;
  ASSERT_EQ(RunChild("DISABLED_InlineString", dir.path(), dir / "out.txt"), 0);
  const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ012hellow2";
  std::string out = cvtest::ReadText(dir / "out.txt");
  EXPECT_NE(out.find(line + "\n" + line + "\n"), std::string::npos) << out;
}

TEST(DevChecks, LogLinesAtAlways) {
  cvtest::TempDir dir;
  ASSERT_EQ(RunChild("DISABLED_Log", dir.path(), dir / "out.txt"), 0);
  std::string log = cvtest::ReadText(dir / "dev.log");
  std::regex want(
      "\\[Always [0-9:]+\\]test!!!\n\\[Always [0-9:]+\\]test2!!!\n\\[Always [0-9:]+\\]test3!!!\n");
  EXPECT_TRUE(std::regex_search(log, want)) << log;
}

TEST(DevChecks, FolderRemovalsTakeOnlyAnEmptyFolder) {
  for (const char* entry : {"DISABLED_RemoveFolder", "DISABLED_LibraryRemoveFolder"}) {
    SCOPED_TRACE(entry);
    cvtest::TempDir empty;
    mkdir((empty / "test_rem").c_str(), 0755);
    ASSERT_EQ(RunChild(entry, empty.path(), empty / "out.txt"), 0);
    EXPECT_FALSE(cvtest::Exists(empty / "test_rem"));

    cvtest::TempDir full;
    cvtest::MakeDirs(full / "test_rem/inner");
    cvtest::WriteText(full / "test_rem/keep.txt", "keep");
    ASSERT_EQ(RunChild(entry, full.path(), full / "out.txt"), 0);
    EXPECT_EQ(cvtest::ReadText(full / "test_rem/keep.txt"), "keep");
    EXPECT_TRUE(cvtest::Exists(full / "test_rem/inner"));

    cvtest::TempDir none;
    ASSERT_EQ(RunChild(entry, none.path(), none / "out.txt"), 0);
  }
}

TEST(DevChecks, WorkingFolderIsAboveTheProgramFolder) {
  cvtest::TempDir dir;
  ASSERT_EQ(RunChild("DISABLED_WorkingFolder", dir.path(), dir / "out.txt"), 0);
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string above = exe;
  above = above.substr(0, above.rfind('/'));
  above = above.substr(0, above.rfind('/'));
  char real[PATH_MAX];
  ASSERT_NE(realpath(above.c_str(), real), nullptr);
  EXPECT_NE(cvtest::ReadText(dir / "out.txt").find("cwd=" + std::string(real) + "\n"), std::string::npos)
      << cvtest::ReadText(dir / "out.txt");
}

// The checks hand on the engine's own MAC text: what this process reads of the same machine.
TEST(DevChecks, MacAddressEntryGivesTheEnginesText) {
  cvtest::TempDir dir;
  ASSERT_EQ(RunChild("DISABLED_MacAddress", dir.path(), dir / "out.txt"), 0);
  std::string out = cvtest::ReadText(dir / "out.txt");
  EXPECT_NE(out.find("not-built lines=0\n"), std::string::npos) << out;
  char text[32] = "unchanged";
  bool found = GetMacAddressText(text, sizeof text);
  EXPECT_NE(out.find(std::string("result=") + (found ? "1" : "0") + " text=" + text + "\n"), std::string::npos) << out;
}

}  // namespace
