// The crash handler and the crash reporter, end to end: a crasher program crashes in the ways the
// table names, and the tests read its dump, crash text, log copy and upload.
#include "common/crash/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "common/crash/crash_secrets.h"
#include "crash_test_support.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

using crashtest::FilesEndingWith;
using crashtest::Lines;

using cvtest::ReadText;
using cvtest::TempDir;

namespace {

// Starts the crasher as a child process, lets it die by its signal, then checks what it left in a
// temporary folder: crash text, core dump, log copy and, with a local server, the posted form. Run
// returns once the child has ended; the text then goes through Lines and Frames to FrameOf, so
// that tests can look up frames by function name. Tests that need another program name, no symbols
// or no reporter run a private copy made by CopyCrasher. The CrashHandlerInstall tests call the
// handler in this process instead and have to undo its installation.
const std::string kCrasher = CV_CRASHER;
// CopyCrasher links this program under the fixed name cvcrashreport, whatever the file name in
// this path is.
const std::string kReporter = CV_CRASH_REPORTER;

// The result has no trailing slash, so callers add one before a file name.
std::string BinFolder() { return kCrasher.substr(0, kCrasher.rfind('/')); }

// A copy of the crasher named name in folder/bin, beside links to the libraries (and to the
// reporter when with_reporter); stripped of every symbol when strip.
std::string CopyCrasher(const TempDir& dir, const std::string& name, bool strip, bool with_reporter) {
  std::string bin = dir / "bin";
  mkdir(bin.c_str(), 0755);
  std::string copy = bin + "/" + name;
  // The two tools take their operands in opposite order: strip gets "-o 'copy' 'crasher'" and cp
  // gets "'crasher' 'copy'". The quotes keep a path with spaces in one piece.
  std::string cmd = (strip ? "strip --strip-all -o '" + copy + "' '" : "cp '") + kCrasher + (strip ? "'" : "' '" + copy + "'");
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  DIR* d = opendir(BinFolder().c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The name must start with "lib" and hold ".so" anywhere, so a versioned name such as
    // libx.so.1 is linked too.
    if (n.rfind("lib", 0) == 0 && n.find(".so") != std::string::npos)
      symlink((BinFolder() + "/" + n).c_str(), (bin + "/" + n).c_str());
  }
  closedir(d);
  // Leaving this link out is how a test gets a crasher without a reporter beside it.
  if (with_reporter) symlink(kReporter.c_str(), (bin + "/cvcrashreport").c_str());
  return copy;
}

// The frame lines between "Starting stack-walking" and "Ended stack-walking...".
std::vector<std::string> Frames(const std::vector<std::string>& lines) {
  std::vector<std::string> frames;
  bool in = false;
  for (const std::string& l : lines) {
    // The end marker is tested before a line is kept and the start marker after it, so neither
    // marker becomes a frame. Without an end marker, all lines after the start are returned.
    if (l.find("> Ended stack-walking...") != std::string::npos) break;
    // Cuts the "HH:MM:SS> " stamp, which is 8 + 2 = 10 characters. A shorter line after the start
    // marker would make substr throw.
    if (in) frames.push_back(l.substr(10));
    if (l.find("> Starting stack-walking") != std::string::npos) in = true;
  }
  return frames;
}

// The index of the first frame that names function, or -1.
int FrameOf(const std::vector<std::string>& frames, const std::string& function) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // The colon in front and the "()" behind make the name match whole: "Level1" does not match a
    // frame of Level10().
    if (frames[i].find(":(anonymous namespace)::" + function + "()") != std::string::npos ||
        frames[i].find(":" + function + "()") != std::string::npos)
      return static_cast<int>(i);
  }
  return -1;
}

// Lists the stacks in a dump with the eu-stack tool, which has to be on the path. Its error output
// is merged in, so when a name is not found the failure message shows what the tool said.
std::string EuStack(const std::string& dump) {
  std::string out;
  FILE* p = popen(("eu-stack --core='" + dump + "' 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One way to crash and what it must leave behind. The name is passed to the crasher as its first
// argument, and code is kept as text because it is compared with the crash text as printed.
struct Kind {
  const char* name;
  int signal;
  const char* code;
  const char* description;  // the description line's first part, up to "\r"
  const char* second;       // its second part; empty: none
};

// The signal alone does not fix the exception code: SIGSEGV stands for 0xC0000005 on a bad access
// but for 0xC00000FD on a stack overflow. The three access rows differ in their second part, which
// tells write, read and execute apart and gives the address.
const Kind kKinds[] = {
    {"deref_zero", SIGSEGV, "0xC0000005", "EXCEPTION_ACCESS_VIOLATION",
     "Attempt to write data to address 0x00000000\r\nThe memory could not be \"written\""},
    {"read_fault", SIGSEGV, "0xC0000005", "EXCEPTION_ACCESS_VIOLATION",
     "Attempt to read from address 0x00000010\r\nThe memory could not be \"read\""},
    {"null_call", SIGSEGV, "0xC0000005", "EXCEPTION_ACCESS_VIOLATION",
     "Attempt to execute code at address 0x00000000\r\nThe memory could not be \"executed\""},
    {"pure_call", SIGABRT, "0x40000015", "Unknown", ""},
    {"invalid_param", SIGABRT, "0x40000015", "Unknown", ""},
    {"divide_zero", SIGFPE, "0xC0000094", "EXCEPTION_INT_DIVIDE_BY_ZERO", ""},
    {"stack_overflow", SIGSEGV, "0xC00000FD", "EXCEPTION_STACK_OVERFLOW", ""},
    {"std_thread_stack_overflow", SIGSEGV, "0xC00000FD", "EXCEPTION_STACK_OVERFLOW", ""},
};

TEST(CrashReport, EachKindLeavesItsCrashTextAndAReadableDump) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // A fresh folder for each row, so the dump count and the crash text below belong to this row
    // alone.
    TempDir dir;
    auto r = crashtest::Run(kCrasher, {k.name, dir.path()});
    EXPECT_TRUE(r.Signalled(k.signal)) << "ends by its own signal, status " << r.status;

    std::string text = ReadText(dir / "patcher.crash");
    std::vector<std::string> lines = Lines(text);
    // Stops the test before lines[0] to lines[3] are indexed in a text that is too short.
    ASSERT_GT(lines.size(), 12u) << text;
    // The tail is [\s\S]* because a dot does not match "\r" in this regex grammar, and the
    // description line ends with one.
    std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]> [\\s\\S]*");
    for (const std::string& l : lines) {
      // Only lines with their first ">" at index 8 are held to the stamp format; continuation
      // lines, such as the second part of a description, carry no stamp.
      if (l.find('>') == 8) {
        EXPECT_TRUE(std::regex_match(l, stamp)) << l;
      }
    }
    EXPECT_EQ(lines[0].substr(10), "<CRITICAL EXCEPTION>");
    EXPECT_EQ(lines[1].substr(10), std::string("Exception Code: ") + k.code);
    EXPECT_TRUE(std::regex_match(lines[2].substr(10), std::regex("Exception Addr: 0x0033:0x[0-9a-f]{8,16}"))) << lines[2];
    // The text has "\r\n" after the first part and Lines splits at "\n" only, so the "\r" stays at
    // the end of this line.
    std::string description = std::string("Exception Description: ") + k.description + "\r";
    EXPECT_EQ(lines[3].substr(10), description);
    if (k.second[0] != 0) {
      // The second part spans several lines, so it is looked for in the whole text and not in the
      // split lines.
      EXPECT_NE(text.find(std::string(k.description) + "\r\n" + k.second + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Cannot Initialize Symbol Engine!"), std::string::npos);
    EXPECT_NE(text.find("> Dumping X64 registers\n"), std::string::npos);
    EXPECT_NE(text.find("> UI last call method : \npage.onClick\n\n"), std::string::npos);

    std::vector<std::string> frames = Frames(lines);
    ASSERT_FALSE(frames.empty());
    std::vector<std::string> dumps = FilesEndingWith(dir.path(), ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    struct stat st;
    stat(dumps[0].c_str(), &st);
    // The dump may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string eu = EuStack(dumps[0]);

    // A recursion fills the whole walk up to its limit, so the Level frames are not looked for and
    // the row ends here.
    if (std::string(k.description) == "EXCEPTION_STACK_OVERFLOW") {
      EXPECT_EQ(frames.size(), 256u) << "the walk stops at 256 frames";
      EXPECT_GE(FrameOf(frames, "Recurse"), 0);
      EXPECT_NE(eu.find("Recurse"), std::string::npos) << eu;
      continue;
    }
    int l1 = FrameOf(frames, "Level1"), l2 = FrameOf(frames, "Level2"), l3 = FrameOf(frames, "Level3");
    // FrameOf gives -1 when the name is missing; stopping here keeps frames[l3] below within
    // range.
    ASSERT_GE(l3, 0) << k.name << "\n" << text;
    // The walk lists the innermost frame first: with Level3 at index 2, Level2 must be at 3 and
    // Level1 at 4, with nothing between them.
    EXPECT_EQ(l2, l3 + 1) << text;
    EXPECT_EQ(l1, l2 + 1) << text;
    EXPECT_NE(frames[l3].find("diag_crasher>diag_crasher /"), std::string::npos) << frames[l3];
    EXPECT_TRUE(std::regex_search(frames[l3], std::regex("crasher\\.cpp\\([1-9][0-9]*\\):"))) << frames[l3];
    // The same functions must be found by an independent tool, which shows that the dump itself
    // can be read and not only the crash text.
    for (const char* f : {"Level1", "Level2", "Level3"}) EXPECT_NE(eu.find(f), std::string::npos) << eu;
  }
}

TEST(CrashReport, SignalLineNamesTheSignalAndItsCode) {
  TempDir dir;
  crashtest::Run(kCrasher, {"deref_zero", dir.path()});
  std::string text = ReadText(dir / "patcher.crash");
  EXPECT_NE(text.find("> Signal: SIGSEGV, code 1\n"), std::string::npos) << text;  // SEGV_MAPERR
}

TEST(CrashReport, TwoThreadsCrashingAtOnceLeaveOneReport) {
  TempDir dir;
  auto r = crashtest::Run(kCrasher, {"two_threads", dir.path()});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  EXPECT_EQ(FilesEndingWith(dir.path(), ".dmp").size(), 1u);
  // The one walk must hold both Level1 and ThreadMain, so it is the stack of a crashing thread and
  // not that of the main thread.
  std::vector<std::string> frames = Frames(Lines(ReadText(dir / "patcher.crash")));
  EXPECT_GE(FrameOf(frames, "Level1"), 0);
  EXPECT_GE(FrameOf(frames, "ThreadMain"), 0);
}

TEST(CrashReport, GameClientNameAndItsLogCopy) {
  // The game client's log is copied whole below 24576 bytes, else as head and tail.
  for (size_t size : {size_t{24575}, size_t{24576}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string program = CopyCrasher(dir, "Lumenfield.exe", false, true);
    std::string folder = dir / "dumps";
    cvtest::MakeDirs(folder);
    std::string log;
    // Cycling through the alphabet makes neighbouring bytes differ, so a slice taken at a wrong
    // offset does not compare equal.
    for (size_t i = 0; log.size() < size; ++i) log += static_cast<char>('a' + i % 26);
    cvtest::WriteText(folder + "/duskmere.LOG", log);
    auto r = crashtest::Run(program, {"deref_zero", folder, "--log", "Game.log"});
    EXPECT_TRUE(r.Signalled(SIGSEGV));
    // The crash text takes its name from the log name, in lower case and with another extension:
    // Game.log gives game.crash.
    std::string text = ReadText(folder + "/game.crash");
    std::vector<std::string> frames = Frames(Lines(text));
    int l3 = FrameOf(frames, "Level3");
    ASSERT_GE(l3, 0) << text;
    EXPECT_NE(frames[l3].find("Lumenfield.exe>Lumenfield /"), std::string::npos) << frames[l3];
    // The suffix match is case-sensitive, so duskmere.LOG, the source of the copy, is not in this
    // list.
    std::vector<std::string> copies = FilesEndingWith(folder, ".log");
    std::string copy;
    for (const std::string& c : copies) {
      if (c.find("-") != std::string::npos && c.find("Game.log") == std::string::npos) copy = ReadText(c);
    }
    // At exactly 24576 bytes the two parts meet without gap or overlap: 16384 of head + 8192 of
    // tail = 24576. The copy still differs from the log, by its two headings.
    if (size < 24576) {
      EXPECT_EQ(copy, log);
    } else {
      EXPECT_EQ(copy, "\n========== LOG HEAD ==========\n" + log.substr(0, 16384) + "\n========== LOG TAIL ==========\n" +
                          log.substr(log.size() - 8192));
    }
  }
}

// Here the reporter is present but the program has no symbols, so the walk still gives several
// frames, each as a bare address.
TEST(CrashReport, StrippedProgramGivesAddressFrames) {
  TempDir dir;
  std::string program = CopyCrasher(dir, "crasher", true, true);
  auto r = crashtest::Run(program, {"deref_zero", dir.path()});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  std::string text = ReadText(dir / "patcher.crash");
  EXPECT_NE(text.find("> Cannot Initialize Symbol Engine!\n"), std::string::npos) << text;
  std::vector<std::string> frames = Frames(Lines(text));
  ASSERT_GE(frames.size(), 4u) << text;
  // rfind with position 0 tests for a prefix.
  for (const std::string& f : frames) EXPECT_EQ(f.rfind("function=0x", 0), 0u) << f;
}

TEST(CrashReport, WithoutTheReporterTheHandlerWritesWhatNeedsNoSymbols) {
  TempDir dir;
  std::string program = CopyCrasher(dir, "crasher", false, false);
  auto r = crashtest::Run(program, {"read_fault", dir.path()});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  std::string text = ReadText(dir / "patcher.crash");
  std::vector<std::string> lines = Lines(text);
  ASSERT_GT(lines.size(), 5u) << text;
  EXPECT_EQ(lines[1].substr(10), "Exception Code: 0xC0000005");
  EXPECT_NE(text.find("Attempt to read from address 0x00000010"), std::string::npos);
  EXPECT_NE(text.find("> Cannot Initialize Symbol Engine!\n"), std::string::npos);
  std::vector<std::string> frames = Frames(lines);
  // Without a reporter the text has a single frame, given by its address, but the start and end
  // markers are still written, so Frames works on it unchanged.
  ASSERT_EQ(frames.size(), 1u) << text;
  EXPECT_EQ(frames[0].rfind("function=0x", 0), 0u);
  EXPECT_NE(text.find("> Ended stack-walking...\n"), std::string::npos);
}

// Launch tokens on the command line and in the environment are never captured; a registered
// login key in the crashing frame and in the log is wiped from every report file and the upload.
TEST(CrashReport, TokensReachNoReportByteAndTheUploadCarriesTheFiles) {
  // Three distinct values, so that a failure message tells which way a token got through.
  const std::string arg_token = "ARGTOKEN-7f3a9c21d8e4";
  const std::string env_token = "ENVTOKEN-b5e2c8f1a9d3";
  const std::string key = "LOGINKEY-4c9e1f7a2b6d";
  TempDir dir;
  crashtest::FormServer server;
  auto r = crashtest::Run(kCrasher, {"deref_zero", dir.path(), "--log", "Diag_Crasher.log", "--secret", key, "--launch-token", arg_token},
               {"CV_CRASH_UPLOAD_URL=" + server.Url(), "CV_LAUNCH_TOKEN=" + env_token});
  EXPECT_TRUE(r.Signalled(SIGSEGV));

  std::vector<std::string> dumps = FilesEndingWith(dir.path(), ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  std::string id = dumps[0].substr(dumps[0].rfind('/') + 1);
  // Drops ".dmp", 4 characters. What is left is the report's id, which the log copy and the
  // uploaded file names share.
  id.resize(id.size() - 4);
  std::string dump = ReadText(dumps[0]);
  std::string text = ReadText(dir / "diag_crasher.crash");
  std::string log_copy = ReadText(dir / (id + ".log"));
  // The wipe keeps the length, one asterisk for each byte of the key. Finding the asterisks proves
  // that the key had been there, which its absence alone would not.
  EXPECT_NE(log_copy.find("login key " + std::string(key.size(), '*')), std::string::npos) << log_copy;
  EXPECT_NE(dump.find(std::string(key.size(), '*')), std::string::npos) << "the key was in the frame and is wiped";
  for (const std::string* file : {&dump, &text, &log_copy}) {
    for (const std::string& t : {arg_token, env_token, key}) EXPECT_FALSE(crashtest::Holds(*file, t)) << t;
  }

  // Must stop the test on failure, because Forms().at(0) below throws when nothing was posted.
  ASSERT_EQ(server.Connections(), 1);
  for (const std::string& body : server.Bodies()) {
    for (const std::string& t : {arg_token, env_token, key}) EXPECT_FALSE(crashtest::Holds(body, t)) << t;
  }
  auto form = server.Forms().at(0);
  // The posted parts must equal the files on disk byte for byte, so what is uploaded is the wiped
  // content.
  EXPECT_EQ(form["dump_file"].data, dump);
  EXPECT_EQ(form["dump_file"].file_name, id + ".dmp");
  EXPECT_EQ(form["crash_file"].data, text);
  EXPECT_EQ(form["crash_file"].file_name, "diag_crasher.crash");
  EXPECT_EQ(form["process_name"].data, "diag_crasher");
  EXPECT_EQ(form["log_file"].data, log_copy);
  EXPECT_EQ(form["log_file"].file_name, id + ".log");
}

TEST(CrashReport, NothingIsUploadedUnsetWithFullDumpOrOverFourMebibytes) {
  struct Case {
    const char* name;
    bool set_url;
    std::vector<std::string> extra;
    // Whether a copy of the log is expected beside the dump; the full dump row leaves none.
    bool log_copy;
  } cases[] = {
      {"unset", false, {}, true},
      {"full dump", true, {"--full"}, false},
      {"over 4 MiB", true, {"--big-text"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    crashtest::FormServer server;
    std::vector<std::string> args = {"deref_zero", dir.path(), "--log", "diag_crasher.log"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<std::string> env;
    if (c.set_url) env.push_back("CV_CRASH_UPLOAD_URL=" + server.Url());
    auto r = crashtest::Run(kCrasher, args, env);
    EXPECT_TRUE(r.Signalled(SIGSEGV));
    // Counts accepted connections and not finished forms, so even an upload that was begun and
    // dropped would fail here.
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(cvtest::Exists(dir / "diag_crasher.crash"));
    EXPECT_EQ(FilesEndingWith(dir.path(), ".dmp").size(), 1u);
    // The program's own diag_crasher.log is one of them, so 2 means that a copy was made and 1
    // that none was.
    EXPECT_EQ(FilesEndingWith(dir.path(), ".log").size(), c.log_copy ? 2u : 1u);
  }
}

TEST(CrashReport, SilentServerStillLetsTheCrashEnd) {
  TempDir dir;
  crashtest::FormServer server(true);
  auto r = crashtest::Run(kCrasher, {"deref_zero", dir.path()}, {"CV_CRASH_UPLOAD_URL=" + server.Url()});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  EXPECT_EQ(server.Connections(), 1);
  // The bound is well above the 5 s limit, to leave room for the crash, the walk and a slow
  // machine.
  EXPECT_LT(r.seconds, 20.0) << "the upload gives up after 5 s";
  EXPECT_TRUE(cvtest::Exists(dir / "patcher.crash"));
}

// A program that ignores SIGCHLD has its children reaped by the system: the handler still waits
// for the reporter's end instead of taking it for a failed start and writing over its text.
TEST(CrashReport, ReporterIsAwaitedWhenTheProgramIgnoresItsChildren) {
  TempDir dir;
  auto r = crashtest::Run(kCrasher, {"deref_zero", dir.path(), "--ignore-children"});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  std::string text = ReadText(dir / "patcher.crash");
  EXPECT_EQ(text.find("Cannot Initialize Symbol Engine!"), std::string::npos) << text;
  EXPECT_GE(FrameOf(Frames(Lines(text)), "Level1"), 0) << text;
}

// Reads the state letter from /proc. The name stands in parentheses and may hold a ")" itself, so
// the last one is searched for: in "42 (a) b) S 1" the state is two characters after it, "S". A
// zombie, "Z", counts as ended, since it stays listed until its parent reaps it.
bool Alive(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t p = stat.rfind(')');
  return p != std::string::npos && stat.size() > p + 2 && stat[p + 2] != 'Z';
}

TEST(CrashReport, OwnBrowserChildIsEndedAStrangerIsKept) {
  TempDir dir;
  std::string browser = dir / "AwesomiumProcess.exe";
  ASSERT_EQ(system(("cp /bin/sleep '" + browser + "'").c_str()), 0);
  // The stranger runs the same file but is a child of this test and not of the crasher, so only
  // its parentage sets it apart.
  pid_t stranger = fork();
  if (stranger == 0) {
    execl(browser.c_str(), browser.c_str(), "60", static_cast<char*>(nullptr));
    // Reached only when execl fails; it keeps the child from running on as a second copy of the
    // tests.
    _exit(127);
  }
  auto r = crashtest::Run(kCrasher, {"deref_zero", dir.path(), "--browser", browser});
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  pid_t own = static_cast<pid_t>(atoi(ReadText(dir / "browser.pid").c_str()));
  // atoi gives 0 for a missing or empty pid file, which stops the test here.
  ASSERT_GT(own, 0);
  // The child may end a little after the crasher, so it gets up to 100 x 20 ms = 2 s.
  for (int i = 0; i < 100 && Alive(own); ++i) usleep(20000);
  EXPECT_FALSE(Alive(own)) << "the crashed process's own child is ended";
  EXPECT_TRUE(Alive(stranger)) << "another process of that name is kept";
  // Ended and reaped here, or it would sleep on for its 60 s after the test.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

TEST(CrashReport, SemaphoreIsReleasedAndTheProgramRestartsAfterItsEnd) {
  TempDir dir;
  auto r = crashtest::Run(kCrasher, {"deref_zero", dir.path(), "--semaphore", "--restart", "1"});
  // Taken right after Run has seen the end of the child, so the delay is measured from the end of
  // the process and not from its crash.
  auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Signalled(SIGSEGV));
  EXPECT_TRUE(cvtest::Exists(dir / "semaphore.released"));
  std::string restarted = dir / "restarted";
  // Waits up to 200 x 25 ms = 5 s for a restart that was asked for after 1 s.
  for (int i = 0; i < 200 && !cvtest::Exists(restarted); ++i) usleep(25000);
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  EXPECT_TRUE(cvtest::Exists(restarted));
  // The clock starts slightly after the real end, so a correct delay of 1 s can measure a little
  // less; 0.9 allows for that.
  EXPECT_GE(after, 0.9) << "the delay counts from the crashed process's end";
}

// In this process: installation, refusals and the outside dump request. Nothing crashes here.
class CrashHandlerInstall : public ::testing::Test {
 protected:
  // Handlers belong to the whole process, so each test has to remove them or the next one would
  // find a handler already installed.
  void TearDown() override { CleanupExceptionHandler(); }
};

TEST_F(CrashHandlerInstall, MakesTheFolderRefusesLongPathsAndKeepsTheFirstHandler) {
  TempDir dir;
  cvtest::LogRecorder log;
  // The added name alone has 240 characters, so the full path is longer still.
  std::string long_folder = dir.path() + "/" + std::string(240, 'd');
  EXPECT_FALSE(InitExceptionHandler("Patcher.log", long_folder.c_str(), false));
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "too long")) << log.All();
  EXPECT_FALSE(cvtest::Exists(long_folder));

  std::string nested = dir / "a/b/c";
  EXPECT_TRUE(InitExceptionHandler("Patcher.log", nested.c_str(), false));
  EXPECT_TRUE(cvtest::Exists(nested));
  struct sigaction sa;
  sigaction(SIGSEGV, nullptr, &sa);
  // The address of the installed function serves as its identity in the comparisons below.
  void* first = reinterpret_cast<void*>(sa.sa_sigaction);
  EXPECT_TRUE(sa.sa_flags & SA_ONSTACK);
  std::string other = dir / "other";
  EXPECT_TRUE(InitExceptionHandler("Other.log", other.c_str(), true)) << "a second call keeps the first";
  // The second call returns true but has no effect: its folder is not even created.
  EXPECT_FALSE(cvtest::Exists(other));
  sigaction(SIGSEGV, nullptr, &sa);
  EXPECT_EQ(reinterpret_cast<void*>(sa.sa_sigaction), first);
  // SA_ONSTACK works only with an alternate stack set for the thread. Without one, a handler could
  // not run after a stack overflow, as no room is left on the normal stack.
  stack_t alt;
  sigaltstack(nullptr, &alt);
  EXPECT_FALSE(alt.ss_flags & SS_DISABLE);
  EXPECT_GE(alt.ss_size, 64u * 1024);
  CleanupExceptionHandler();
  sigaction(SIGSEGV, nullptr, &sa);
  EXPECT_NE(reinterpret_cast<void*>(sa.sa_sigaction), first);
}

TEST_F(CrashHandlerInstall, CreateDumpWritesTheRequestBlock) {
  TempDir dir;
  ASSERT_TRUE(InitExceptionHandler("Crash-Probe.log", dir.path().c_str(), false));
  // The second pass needs the block to be written again: its middle byte must go from 1 to 0.
  for (bool full : {true, false}) {
    ASSERT_TRUE(CreateDump(full));
    // The shared memory name is the log name in lower case without its extension: Crash-Probe.log
    // gives /crash-probe.
    int fd = shm_open("/crash-probe", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Filled with 9, which no check below accepts, so a byte that was not read cannot pass for a
    // valid one.
    unsigned char block[3] = {9, 9, 9};
    EXPECT_EQ(read(fd, block, 3), 3);
    close(fd);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1], full ? 1 : 0);
    EXPECT_EQ(block[2], 0);
  }
  // Shared memory outlives the process that made it, so the name has to be removed by hand.
  shm_unlink("/crash-probe");
}

TEST(CrashReportSecrets, SizesOutsideTheTableAreRefused) {
  cvtest::LogRecorder log;
  // Lengths 3 and 1025 are refused and 4 is accepted; a null pointer is refused even with a valid
  // length.
  EXPECT_FALSE(CvAddCrashReportSecret("abc", 3));
  EXPECT_FALSE(CvAddCrashReportSecret(nullptr, 8));
  std::string big(1025, 'k');
  EXPECT_FALSE(CvAddCrashReportSecret(big.data(), big.size()));
  EXPECT_EQ(log.All().find("kkkk"), std::string::npos) << "a refused secret is never logged";
  EXPECT_TRUE(CvAddCrashReportSecret("abcd", 4));
  // Adding the same secret again counts as success.
  EXPECT_TRUE(CvAddCrashReportSecret("abcd", 4)) << "kept once";
}

}  // namespace
