// Logging: the line frame of every level, the cut at 4095 bytes, the echo, the sink protocol,
// whole lines under many threads and the allocation-failure route.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/memory/alloc_failure.h"
#include "common/memory/cry_memory.h"
#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "platform/system/message_box.h"
#include "support/test_files.h"

namespace {

// Installs a file sink for the duration of a test and removes it again.
class LogFile {
 public:
  // Building the handler already opens and empties the file, so a test must put nothing into it
  // beforehand that it wants to read back.
  explicit LogFile(const std::string& path, CvLogEchoFn echo = nullptr)
      : handler_(new CvFileLogHandler(path.c_str(), echo)), path_(path) {
    CvSetLogHandler(handler_);
  }
  ~LogFile() {
    // The sink is uninstalled before it is deleted, so the front functions do not keep a pointer
    // to a dead handler. Uninstalling also calls OnDetach, which needs a live object.
    CvSetLogHandler(nullptr);
    delete handler_;
  }
  // Tests call this while the handler still has the file open and without a flush, so they also
  // rely on each finished line reaching the file at once.
  std::string Text() const { return cvtest::ReadText(path_); }

 private:
  CvFileLogHandler* handler_;
  std::string path_;
};

// Shared by the tests that install Echo, and Echo only appends, so such a test has to clear it
// before it logs.
std::string g_echoed;
void Echo(const char* fmt, ...) {
  // The sink calls the echo with "%s" and the finished line.
  va_list args;
  va_start(args, fmt);
  ASSERT_STREQ(fmt, "%s");
  g_echoed += va_arg(args, const char*);
  va_end(args);
}

// Matches the shape of a time rather than its exact range. The tens digit of the seconds goes up
// to 6, so a leap second such as 23:59:60 still matches.
const char kTime[] = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

TEST(LogFrame, EveryLevelPrintsItsNameAndTheTime) {
  // 9 and -1 have no name of their own and must print as Unknown instead of indexing outside a
  // name table.
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "Comment"}, {1, "Message"}, {2, "Always"},  {3, "Warning"},
               {4, "Error"},   {5, "Input"},   {6, "InputResp"}, {9, "Unknown"}, {-1, "Unknown"}};
  for (const Case& c : cases) {
    // A fresh directory for each level keeps the file at one line, which the anchored match of the
    // whole text needs.
    cvtest::TempDir dir;
    {
      LogFile log(dir / "a.log");
      K7Log(static_cast<K7LogLevel>(c.level), "x=%d", 5);
      std::string expected = std::string("^\\[") + c.name + " " + kTime + "\\]x=5\n$";
      EXPECT_TRUE(std::regex_match(log.Text(), std::regex(expected))) << c.level << ": " << log.Text();
    }
  }
}

TEST(LogFrame, WarningErrorAndDefaultLevel) {
  cvtest::TempDir dir;
  LogFile log(dir / "a.log");
  K7Warning(VALIDATOR_MODULE_SYSTEM, VALIDATOR_WARNING, "bad value %s", "v");
  K7Error("failed %d", 7);
  K7Log("plain %s", "message");
  // The prefix is joined to the message with a colon and a space, and the doubled percent sign
  // prints as one: the line ends in "[CEF] page: 50%".
  K7LogPrefixed(K7LOG_ALWAYS, "[CEF] page", "%d%%", 50);
  std::string t = kTime;
  // One expression covers the whole file, so it also fixes the order of the four lines and rules
  // out extra ones. The third call names no level and must come out as Message.
  std::regex expected("^\\[Warning " + t + "\\]bad value v\n\\[Error " + t + "\\]failed 7\n\\[Message " + t +
                      "\\]plain message\n\\[Always " + t + "\\]\\[CEF\\] page: 50%\n$");
  EXPECT_TRUE(std::regex_match(log.Text(), expected)) << log.Text();
}

TEST(LogFrame, LongMessageIsCutTo4095BytesAndKeepsItsLineFeed) {
  cvtest::TempDir dir;
  LogFile log(dir / "a.log");
  std::string big(10000, 'z');
  // Log and Error reach the sink through different methods, with Error receiving finished text, so
  // the cut is checked on both routes.
  K7Log(K7LOG_MESSAGE, "%s", big.c_str());
  K7Error("%s", big.c_str());
  std::string text = log.Text();
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The 4095 bytes include the frame. "[Message hh:mm:ss]" takes 18 of them, which leaves 4077 for
  // the z characters, and the line feed follows at index 4095.
  EXPECT_EQ(first, 4095u);
  EXPECT_EQ(text.size(), 2u * 4096u);
  EXPECT_EQ(text[4096 + 4095], '\n');
  EXPECT_EQ(text[4094], 'z');
}

TEST(LogFrame, EchoGetsTheWholeLineAndPercentSignsUnchanged) {
  cvtest::TempDir dir;
  g_echoed.clear();
  LogFile log(dir / "a.log", &Echo);
  // The percent signs arrive through an argument, so they are plain text by the time the line is
  // built. Using that line as a format again would try to expand the "%d".
  K7Log(K7LOG_ALWAYS, "%s", "100% done %d");
  EXPECT_TRUE(std::regex_match(g_echoed, std::regex(std::string("^\\[Always ") + kTime + "\\]100% done %d\n$")))
      << g_echoed;
  EXPECT_EQ(g_echoed, log.Text());
}

TEST(LogFile, ANewHandlerEmptiesAnExistingFile) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "a.log", "old contents\n");
  {
    CvFileLogHandler handler((dir / "a.log").c_str(), nullptr);
    EXPECT_TRUE(handler.IsFileOpen());
    EXPECT_EQ(cvtest::ReadText(dir / "a.log"), "");
  }
}

TEST(LogFile, WidePathAndUnopenableFile) {
  cvtest::TempDir dir;
  std::string path = dir / "wide.log";
  // Widens byte by byte, which gives a correct UTF-16 path only while the path is plain ASCII.
  std::u16string wide(path.begin(), path.end());
  {
    CvFileLogHandler handler(wide.c_str(), nullptr);
    CvSetLogHandler(&handler);
    K7Log(K7LOG_MESSAGE, "through the wide path");
    CvSetLogHandler(nullptr);
  }
  EXPECT_NE(cvtest::ReadText(path).find("]through the wide path\n"), std::string::npos);

  // A file that cannot be opened leaves an echo-only sink.
  g_echoed.clear();
  // The directory "missing" is not created, so opening the file fails.
  CvFileLogHandler echo_only((dir / "missing/x.log").c_str(), &Echo);
  EXPECT_FALSE(echo_only.IsFileOpen());
  CvSetLogHandler(&echo_only);
  K7Log(K7LOG_MESSAGE, "echo only");
  CvSetLogHandler(nullptr);
  EXPECT_NE(g_echoed.find("]echo only\n"), std::string::npos);
}

TEST(LogSink, NoSinkMeansNoEffectAndNoFormatting) {
  CvSetLogHandler(nullptr);
  // Formatting this argument would read through an invalid pointer.
  const char* poison = reinterpret_cast<const char*>(static_cast<uintptr_t>(1));
  K7Error("%s", poison);
  K7Log(K7LOG_ERROR, "%s", poison);
  K7LogPrefixed(K7LOG_ERROR, "p", "%s", poison);
  K7LogFlushToFile();
  EXPECT_EQ(CvGetLogHandler(), nullptr);
}

struct RecordingSink : ICvLogHandler {
  std::vector<std::string> calls;
  void OnAttach() override { calls.push_back("attach"); }
  void OnDetach() override { calls.push_back("detach"); }
  // Records the raw format and leaves the argument list untouched, which is why the test can pass
  // nullptr as the list to K7LogV.
  void Log(K7LogLevel level, const char* fmt, va_list) override { calls.push_back("log " + std::to_string(level) + " " + fmt); }
  void Warning(EValidatorModule m, EValidatorSeverity s, const char*, va_list) override {
    calls.push_back("warning " + std::to_string(m) + " " + std::to_string(s));
  }
  void Error(const char* text) override { calls.push_back(std::string("error ") + text); }
  void FlushLogToFile() override { calls.push_back("flush"); }
  void Update() override { calls.push_back("update"); }
};

TEST(LogSink, FrontFunctionsForwardAndInstallingCallsAttachAndDetach) {
  RecordingSink a, b;
  CvSetLogHandler(&a);
  EXPECT_EQ(CvGetLogHandler(), &a);
  K7Log("m");
  K7LogV(K7LOG_INPUT, "i", nullptr);
  K7Warning(VALIDATOR_MODULE_SYSTEM, VALIDATOR_WARNING, "w");
  // Error takes finished text, so the front function has to format first: the sink records "error
  // e1", not "error e%d".
  K7Error("e%d", 1);
  K7LogFlushToFile();
  K7LogUpdate();
  K7LogToFile("ignored by the base body");
  // Replacing a sink detaches the old one without a separate removal, so the last entry of a is
  // "detach" although nullptr is only set while b is installed.
  CvSetLogHandler(&b);
  CvSetLogHandler(nullptr);
  std::vector<std::string> expected_a = {"attach", "log 1 m", "log 5 i", "warning 15 1", "error e1", "flush", "update", "detach"};
  EXPECT_EQ(a.calls, expected_a);
  std::vector<std::string> expected_b = {"attach", "detach"};
  EXPECT_EQ(b.calls, expected_b);
}

TEST(LogSecurity, LogsModuleAndTextAndAnswersTheBox) {
  cvtest::TempDir dir;
  LogFile log(dir / "a.log");
  // The counter runs for the whole process, so the test compares against its starting value
  // instead of expecting 1.
  int boxes = CvMessageBoxCount();
  K7LogS(true, "checksum %d", 3);
  EXPECT_EQ(CvMessageBoxCount(), boxes + 1);
  std::string text = log.Text();
  // The caller is this test program.
  EXPECT_NE(text.find("]test_common_log : checksum 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MessageBox [Security] checksum 3"), std::string::npos) << text;
}

TEST(LogThreads, LinesOfManyThreadsStayWhole) {
  cvtest::TempDir dir;
  const int kThreads = 8, kLines = 1500;
  {
    LogFile log(dir / "a.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) K7Log(K7LOG_MESSAGE, "thread %d line %d %s", t, i, "payload-payload-payload-payload");
      });
    for (auto& th : threads) th.join();
  }
  std::string text = cvtest::ReadText(dir / "a.log");
  std::regex line(std::string("\\[Message ") + kTime + "\\]thread ([0-9]+) line ([0-9]+) payload-payload-payload-payload");
  // Holds the line number expected next from each thread. A lost, repeated or reordered line shows
  // up as a mismatch with it.
  std::vector<int> next(kThreads, 0);
  size_t start = 0, count = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    // Continues from the number actually read, so one gap is reported once and not again for every
    // later line of that thread.
    next[t] = i + 1;
    ++count;
    start = end + 1;
  }
  // Catches lines missing at the end of a thread's output, which the running numbers cannot show:
  // 8 * 1500 = 12000.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// Runs only in the copy of this program started below, whose library heap has a small cap: disabled
// so that an ordinary run does not list it.
TEST(LogAllocationFailure, DISABLED_ChildRun) {
  const char* path = getenv("CV_TEST_ALLOC_LOG");
  ASSERT_NE(path, nullptr) << "only runs as the started copy";
  auto* handler = new CvFileLogHandler(path, nullptr);
  CvSetLogHandler(handler);
  size_t got = 0;
  CryMalloc(static_cast<size_t>(64) << 20, got);  // refused by the capped heap: logs and ends the process
  // Reached only if the allocation returned. 3 differs from the 255 the parent expects, so the two
  // outcomes cannot be confused.
  _exit(3);
}

TEST(LogAllocationFailure, InstallingASinkRoutesFailuresIntoTheLog) {
  cvtest::TempDir dir;
  std::string path = dir / "a.log";
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  // The child inherits both variables, and the cap is read when the library is loaded, so they
  // must be set before the start. 8388608 bytes are 8 MiB, far below the 64 MiB the child asks
  // for.
  setenv("CV_PRIVATE_HEAP_CAP", "8388608", 1);
  setenv("CV_TEST_ALLOC_LOG", path.c_str(), 1);
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=LogAllocationFailure.DISABLED_ChildRun", nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  // Cleared before the first assertion on the child, so a failure there cannot leave the cap
  // behind for processes started by later tests.
  unsetenv("CV_PRIVATE_HEAP_CAP");
  unsetenv("CV_TEST_ALLOC_LOG");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(CvWaitForSyncObject(child, 60000), 0u);
  int code = -1;
  ASSERT_TRUE(CvGetExitCodeProcess(child, &code));
  CvCloseSyncObject(child);
  EXPECT_EQ(code, 255);
  std::string text = cvtest::ReadText(path);
  EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\\[Error ") + kTime + "\\]\\*\\*\\* Memory allocation for [0-9]+ bytes failed")))
      << text;

  // Removing the sink gives the allocator its previous sink back.
  CvFileLogHandler handler((dir / "b.log").c_str(), nullptr);
  // The setter returns the sink it replaces, so setting nullptr and putting the result back is how
  // the current sink is read. The same pair is used twice more below.
  CryAllocFailureSink before = CrySetAllocFailureSink(nullptr);
  CrySetAllocFailureSink(before);
  CvSetLogHandler(&handler);
  CryAllocFailureSink installed = CrySetAllocFailureSink(nullptr);
  CrySetAllocFailureSink(installed);
  EXPECT_NE(installed, before);
  installed("*** direct call ***");
  EXPECT_NE(cvtest::ReadText(dir / "b.log").find("]*** direct call ***\n"), std::string::npos);
  CvSetLogHandler(nullptr);
  CryAllocFailureSink after = CrySetAllocFailureSink(nullptr);
  CrySetAllocFailureSink(after);
  EXPECT_EQ(after, before);
}

}  // namespace
