// The client start: each launch kind through a real start of the sample client (tools/), which
// records its arguments, the token it decoded, its open descriptors and whether it took the
// client's lock; the start button's other outcomes (patch-only notice, legal popup, the hand-over
// to a fake launcher on its socket).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/system/named_mutex.h"
#include "common/system/time_utils.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/client_start.h"
#include "patcher/ui/client_token.h"
#include "patcher/ui/launcher_link.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui_window/recording_view.h"
#include "platform/system/message_box.h"
#include "platform/ui/window_messages.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Checks how the patcher hands over to the game client, mainly by two routes. For a real start the
// test program forks and runs itself again with a gtest filter; T_ environment variables tell
// SetUpLaunch in the child which launch to prepare, LaunchGameClient runs there, and the parent
// reads the exit code, the child's output and the client's record file. For the start button,
// StartGameClient runs in this process, with the exit call replaced by a counter and, where
// needed, a FakeLauncher thread on a socket. The routes share the global PatchApp type of state,
// so StartButton removes its parsers after a test.
std::string SelfExe() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  return exe;
}

// The launch a child sets up, from its environment.
void SetUpLaunch() {
  PatchApp* app = GetPatchApp();
  const char* kind = getenv("T_KIND");
  // An unset or unknown T_KIND sets no parser at all, which leaves the default launch with -k.
  std::string k = kind != nullptr ? kind : "default";
  app->state = getenv("T_STATE") != nullptr ? atoi(getenv("T_STATE")) : PS_COMPLETED;
  app->service.auth_ip = "10.1.2.3";
  // Wider than 16 bits: the token carries the low half, 0x2345, so the client has to record port
  // 9029.
  app->service.auth_port = 0x12345;
  app->auth_svc = 7;
  memset(app->login_key, 0, sizeof app->login_key);
  if (const char* key = getenv("T_KEY")) snprintf(app->login_key, sizeof app->login_key, "%s", key);
  if (k == "dummy") app->dummy_provider = new DummyProviderMarker();
  if (k == "region") {
    app->thailand_parser = new ThailandParser();
    app->thailand_parser->SetToken("inst-tok");
  }
  if (k == "nft") {
    app->nft_parser = new CorvaneNFTParser();
    app->nft_parser->SetLocale("ko");
    app->nft_parser->SetRegion("KR");
  }
  if (k == "orvel") {
    app->orvel_parser = new OrvelTokenParser();
    // The blank divides this text in two on the client's side: after -j come "1|2|3|_|_|_|x" and
    // "12301234" as separate arguments.
    app->orvel_parser->SetText("1|2|3|_|_|_|x 12301234");
    app->orvel_parser->Parse();
  }
  // The presence of T_RUN64 counts, not its value; the permission and the user's own setting are
  // switched on together.
  if (getenv("T_RUN64") != nullptr) {
    app->allow_64bit = true;
    app->user_settings.run_64bit_client = true;
  }
  SetClientStartExePathForTest(getenv("T_EXE"));
}

// What one child run left behind. The exit code stays -1 when the child was ended by a signal, and
// the record is the whole file, so it also holds earlier launches from the same folder.
struct Launch {
  int exit_code = -1;
  std::string record;
  std::string out;
};

// Runs the child entry with the environment given; waits for the client's record when one is due.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after the last match began, so overlapping matches would
  // count as well; the "--\n" counted here cannot overlap itself.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Runs a launch in a new process, because a start that succeeds ends the patcher. Pass
// expect_client as false when no client is due, or the call spends the full five seconds waiting
// for a record.
Launch RunLaunch(const cvtest::TempDir& dir, const std::vector<std::string>& env, bool expect_client) {
  // Records pile up in one file, so a new one is recognised by the number of "--\n" marks growing,
  // not by the file being there.
  const size_t before = Count(cvtest::ReadText(dir / "client.txt"), "--\n");
  Launch result;
  std::string out = dir / "child.txt";
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, so the copy must stay allocated until the exec.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    setenv("CV_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("CV_SAMPLE_CLIENT_RECORD", (dir / "client.txt").c_str(), 1);
    // Output goes to a file that the parent reads afterwards. Codes 120 and 121 tell a failed
    // redirection from a failed exec, apart from the codes the tests expect.
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(120);
    // The exec gives the child a fresh PatchApp instead of the parent's copy; the disabled test
    // runs only because both flags name it.
    execl(SelfExe().c_str(), SelfExe().c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=ClientStartChild.DISABLED_Launch", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // waitpid covers the child alone, and the client may write its record after the patcher has
  // gone. The loop polls for up to 500 times 10 ms and then goes on without failing, leaving the
  // verdict to the caller's checks.
  for (int i = 0; expect_client && i < 500; ++i) {
    if (Count(cvtest::ReadText(dir / "client.txt"), "--\n") > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.record = cvtest::ReadText(dir / "client.txt");
  result.out = cvtest::ReadText(out);
  return result;
}

// A folder of the game with the sample client in it; returns the patcher's path in that folder.
std::string InstallClient(const cvtest::TempDir& dir, const char* folder) {
  cvtest::MakeDirs(dir / folder);
  cvtest::MakeDirs(dir / "run");
  std::string client = dir / (std::string(folder) + "/Lumenfield.exe");
  // A link is enough: the start finds the sample client under the game client's name, next to the
  // patcher path returned below. No patcher file is made there.
  EXPECT_EQ(symlink(CV_SAMPLE_CLIENT, client.c_str()), 0);
  return dir / (std::string(folder) + "/patcher");
}

// Collects the text after "arg=" in file order, over all launches in the record. For "arg=-k\n" at
// position 0 the line ends at 6, so 6 - 0 - 4 = 2 characters are taken.
std::vector<std::string> Args(const std::string& record) {
  std::vector<std::string> args;
  size_t pos = 0;
  while ((pos = record.find("arg=", pos)) != std::string::npos) {
    size_t end = record.find('\n', pos);
    args.push_back(record.substr(pos + 4, end - pos - 4));
    // Going on from the line's end keeps an "arg=" inside a value from being read as another
    // argument.
    pos = end;
  }
  return args;
}

}  // namespace

// ---- the child: a patcher at the moment of the start ----

// Log lines go to standard output at once, so they are there also when the start ends the process.
class PrintingLog : public cvtest::LogRecorder {
 public:
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    cvtest::LogRecorder::Log(level, fmt, args);
    printf("log: %s\n", entries.back().text.c_str());
    fflush(stdout);
  }
};

TEST(ClientStartChild, DISABLED_Launch) {
  PrintingLog log;
  SetUpLaunch();
  PatchApp* app = GetPatchApp();
  bool exists = false;
  // The patcher already has the client's named mutex open when the start begins; the launch table
  // still expects lock=1, so this must not keep the client from taking it.
  app->client_mutex = CvCreateNamedMutex(kClientMutexName, &exists);
  // A descriptor the client must not inherit.
  int leaked = open("/dev/null", O_RDONLY);
  printf("leaked fd=%d\n", leaked);
  fflush(stdout);
  LaunchGameClient();
  // Reached only when no start took place. The parent looks for this word to tell a refused start
  // from one that ended the process.
  printf("returned\n");
}

// ---- the launch kinds ----

TEST(ClientStart, LaunchKindsTable) {
  // Blanks, quotes and shell signs must arrive as one unchanged argument; splitting at blanks or
  // passing through a shell would break the comparison.
  const std::string key = "k3y with blanks; $(touch x) & 'q' \"z\"";
  struct Row {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> switches;
  } rows[] = {
      {"default with a key", {"T_KIND=default", "T_KEY=" + key}, {"-k", key}},
      {"default without a key", {"T_KIND=default"}, {"-k"}},
      {"dummy provider", {"T_KIND=dummy"}, {}},
      {"region", {"T_KIND=region"}, {"-y", "-locale", "en_sg", "-instant_token", "inst-tok"}},
      {"nft", {"T_KIND=nft", "T_KEY=nftkey"}, {"-k", "-locale", "ko", "-instant_token", "nftkey", "-region", "KR"}},
      {"orvel", {"T_KIND=orvel"}, {"-j", "1|2|3|_|_|_|x", "12301234"}},
  };
  for (const Row& r : rows) {
    cvtest::TempDir dir;
    std::vector<std::string> env = r.env;
    env.push_back("T_EXE=" + InstallClient(dir, "bin32"));
    Launch l = RunLaunch(dir, env, true);
    EXPECT_EQ(l.exit_code, 0) << r.what << l.out;
    std::vector<std::string> args = Args(l.record);
    // Stops the test before args[0] and begin() + 1 are used on an empty list.
    ASSERT_FALSE(args.empty()) << r.what << l.out;
    // The first argument is the token, which differs from run to run, so its length is checked
    // here and its decoded fields through the client's record.
    EXPECT_EQ(args[0].size(), 16u) << r.what;
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), r.switches) << r.what;
    EXPECT_NE(l.record.find("token=ok ip=10.1.2.3 port=9029 service=7\n"), std::string::npos) << r.what << l.record;
    EXPECT_NE(l.record.find("fds=0,1,2\n"), std::string::npos) << r.what << l.record;
    EXPECT_NE(l.record.find("lock=1\n"), std::string::npos) << r.what << l.record;
    EXPECT_NE(l.out.find("starting duskmere..."), std::string::npos) << r.what;
    EXPECT_EQ(l.out.find("returned"), std::string::npos) << r.what;
  }
}

TEST(ClientStart, Run64StartsTheClientInTheSiblingFolder) {
  cvtest::TempDir dir;
  InstallClient(dir, "bin64");
  cvtest::MakeDirs(dir / "Bin32");
  // The client exists only in bin64 while the patcher path lies in Bin32, so a good token proves
  // both the change of folder and that the capital B does not prevent it.
  Launch l = RunLaunch(dir, {"T_KIND=default", "T_RUN64=1", "T_EXE=" + dir / "Bin32/patcher"}, true);
  EXPECT_EQ(l.exit_code, 0) << l.out;
  EXPECT_NE(l.record.find("token=ok"), std::string::npos) << l.out;
}

// These paths do not exist on disk, so the results show the plain name rule: a last folder bin32,
// in either spelling, becomes bin64 for a 64-bit run, and another folder name stays.
TEST(ClientStart, ClientPathTable) {
  struct Row {
    const char* exe;
    bool run64;
    const char* want;
  } rows[] = {
      {"/g/bin32/patcher", false, "/g/bin32/Lumenfield.exe"},
      {"/g/bin32/patcher", true, "/g/bin64/Lumenfield.exe"},
      {"/g/Bin32/patcher", true, "/g/bin64/Lumenfield.exe"},
      // Only the executable's own folder changes.
      {"/bin32/games/bin32/patcher", true, "/bin32/games/bin64/Lumenfield.exe"},
      {"/bin32/games/client/patcher", true, "/bin32/games/client/Lumenfield.exe"},
  };
  for (const Row& r : rows) EXPECT_EQ(ClientExecutablePath(r.exe, r.run64), r.want) << r.exe;
}

// The start runs the client under the name the extraction writes it by; one that an older
// extraction left in other case (folder or name) is found as the host spells it, as the Windows
// file system would find it.
TEST(ClientStart, TheClientIsFoundInTheCaseTheInstallSpellsIt) {
  struct Row {
    const char* client;  // below the install, made; null: none
    bool run64;
    const char* want;  // below the install
  } rows[] = {
      {"bin64/Lumenfield.exe", true, "bin64/Lumenfield.exe"},
      {"bin64/lumenfield.exe", true, "bin64/lumenfield.exe"},
      {"Bin64/LUMENFIELD.EXE", true, "Bin64/LUMENFIELD.EXE"},
      {"bin32/lumenfield.exe", false, "bin32/lumenfield.exe"},
      {nullptr, true, "bin64/Lumenfield.exe"},
  };
  for (const Row& r : rows) {
    // A new folder for each row keeps one spelling from being found in the next. The last row has
    // no client and must still yield the standard name.
    cvtest::TempDir dir;
    cvtest::MakeDirs(dir / "bin32");
    if (r.client != nullptr) {
      const std::string client = r.client;
      cvtest::MakeDirs(dir / client.substr(0, client.find('/')));
      cvtest::WriteText(dir / client, "client");
    }
    EXPECT_EQ(ClientExecutablePath((dir / "bin32/patcher").c_str(), r.run64), dir / r.want)
        << (r.client != nullptr ? r.client : "no client");
  }
}

TEST(ClientStart, MissingClientEndsWith255) {
  cvtest::TempDir dir;
  cvtest::MakeDirs(dir / "bin32");
  cvtest::MakeDirs(dir / "run");
  Launch l = RunLaunch(dir, {"T_KIND=default", "T_EXE=" + dir / "bin32/patcher"}, false);
  // An exit code of -1 is seen by the parent as its low eight bits, 255; the button tests below
  // see the -1 itself.
  EXPECT_EQ(l.exit_code, 255) << l.out;
  EXPECT_EQ(l.record, "");
}

TEST(ClientStart, NothingStartsBeforePatchingIsComplete) {
  cvtest::TempDir dir;
  std::string exe = InstallClient(dir, "bin32");
  // T_STATE=10 replaces the completed state. The start then returns, the child's test ends
  // normally, and the exit code is 0 although no client ran.
  Launch l = RunLaunch(dir, {"T_KIND=default", "T_STATE=10", "T_EXE=" + exe}, false);
  EXPECT_EQ(l.exit_code, 0);
  EXPECT_NE(l.out.find("returned"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("only when patching is complete"), std::string::npos) << l.out;
  EXPECT_EQ(l.record, "");
}

TEST(ClientStart, TwoStartsTwoTokens) {
  cvtest::TempDir dir;
  std::string exe = InstallClient(dir, "bin32");
  RunLaunch(dir, {"T_KIND=dummy", "T_EXE=" + exe}, true);
  Launch second = RunLaunch(dir, {"T_KIND=dummy", "T_EXE=" + exe}, true);
  std::vector<std::string> args = Args(second.record);
  // The dummy kind adds no switches, so the record of both launches holds exactly two arguments,
  // one token from each.
  ASSERT_EQ(args.size(), 2u) << second.record;
  // The texts must differ while the decoded address, port and service agree: the difference comes
  // from the token's random bytes.
  EXPECT_NE(args[0], args[1]);
  ClientTokenFields a, b;
  ASSERT_TRUE(DecodeClientToken(args[0].c_str(), &a));
  ASSERT_TRUE(DecodeClientToken(args[1].c_str(), &b));
  EXPECT_EQ(memcmp(a.ip, b.ip, 4), 0);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.service, b.service);
}

TEST(ClientArgs, TextForm) {
  PatchApp* app = GetPatchApp();
  memset(app->login_key, 0, sizeof app->login_key);
  snprintf(app->login_key, sizeof app->login_key, "abc");
  char small[24] = "untouched";
  // The text would be 16 + 7 = 23 characters and fit 24 bytes with its end mark, yet the size is
  // refused, and before anything is written.
  EXPECT_STREQ(BuildClientArgs(small, sizeof small), "");
  EXPECT_STREQ(small, "untouched");
  char buffer[2048];
  std::string text = BuildClientArgs(buffer, sizeof buffer);
  EXPECT_EQ(text.size(), 16u + 7u) << text;
  EXPECT_EQ(text.substr(16), " -k abc");
  memset(app->login_key, 0, sizeof app->login_key);
  text = BuildClientArgs(buffer, sizeof buffer);
  EXPECT_EQ(text.substr(16), " -k");
}

// ---- the start button in this process ----

namespace {

// Presses the start button in this process. The exit hook is a plain function pointer, so the
// counters it changes are static and SetUp resets the count for each test.
class StartButton : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = GetPatchApp();
    view_ = new cvtest::RecordingView();
    InstallWebView(view_);
    setenv("CV_RUNTIME_DIR", run_.path().c_str(), 1);
    PatchWindow::terminate_process = &RecordExit;
    exits_ = 0;
    // The folder "none" is not made, so a start that gets this far finds no client and ends in
    // RecordExit instead of replacing the test.
    SetClientStartExePathForTest((run_ / "none/patcher").c_str());
    app_->state = PS_COMPLETED;
    // Equal versions mean no legal popup; a test that wants one raises the page's version.
    app_->service.license_version = 3;
    view_->page_legal_version = 3;
  }
  void TearDown() override {
    LauncherDisconnect();
    DestroyWebView();
    delete app_->thailand_parser;
    // PatchApp outlives the fixture, so a parser left behind would change the launch kind in later
    // tests.
    app_->thailand_parser = nullptr;
    delete app_->orvel_parser;
    app_->orvel_parser = nullptr;
    app_->config.patch_only = false;
    SetClientStartExePathForTest(nullptr);
    unsetenv("CV_RUNTIME_DIR");
    CvSetMessageBoxAnswers(nullptr);
  }
  static void RecordExit(int code) {
    ++exits_;
    last_exit_ = code;
  }
  // Puts a token with the given time in its third field. An earlier parser is not freed here, so a
  // caller that sets a second token deletes the first one before.
  void SetOrvelToken(uint64_t time) {
    app_->orvel_parser = new OrvelTokenParser();
    std::string text = "1|2|" + std::to_string(time) + "|_|_|_|x 12301234";
    app_->orvel_parser->SetText(text.c_str());
    ASSERT_TRUE(app_->orvel_parser->Parse());
  }

  PatchApp* app_ = nullptr;
  cvtest::RecordingView* view_ = nullptr;
  cvtest::TempDir run_;
  static inline int exits_ = 0;
  static inline int last_exit_ = 0;
};

// A launcher on the socket of its title: records the frames it gets and answers each token
// request with a frame of its own.
class FakeLauncher {
 public:
  explicit FakeLauncher(const std::string& folder) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/" + kLauncherWindowTitle;
    strcpy(addr.sun_path, path.c_str());
    // A socket file remains after its socket is closed, and bind would then fail; the test with
    // two launchers in turn uses the same path twice.
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening begins before the thread does, so a press can connect as soon as the constructor
    // returns.
    listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeLauncher() {
    // The shutdowns wake the thread from recv or accept; without them join could wait forever.
    // With no connection client_ is still -1 and the first call just fails.
    shutdown(client_.load(), SHUT_RDWR);
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  void WaitFrames(size_t n) {
    for (int i = 0; i < 500 && Frames().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  // Serves a single connection until it closes. A frame is two 32-bit numbers, the second being
  // the body's length, followed by the body.
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    client_.store(c);
    for (;;) {
      uint32_t head[2];
      if (recv(c, head, 8, MSG_WAITALL) != 8) break;
      std::string body(head[1], 0);
      if (head[1] > 0 && recv(c, body.data(), head[1], MSG_WAITALL) != static_cast<ssize_t>(head[1])) break;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Stored as number, text up to the first zero byte, and full body length, so a test can
        // check the length apart from the text.
        frames_.push_back(std::to_string(head[0]) + ":" + body.c_str() + ":" + std::to_string(head[1]));
      }
      if (strcmp(body.c_str(), kLauncherTokenRequest) == 0) {
        const char answer[] = "4|5|6|_|_|_|y 12311234";
        // The length counts the closing zero: 22 characters and one more make 23. MSG_NOSIGNAL
        // keeps a connection closed by the patcher from ending the test with SIGPIPE.
        uint32_t h[2] = {0, sizeof answer};
        send(c, h, 8, MSG_NOSIGNAL);
        send(c, answer, sizeof answer, MSG_NOSIGNAL);
      }
    }
    close(c);
  }

  int fd_ = -1;
  std::atomic<int> client_{-1};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> frames_;
};

}  // namespace

TEST_F(StartButton, PatchOnlyRegionShowsInfoAndStartsNothing) {
  app_->thailand_parser = new ThailandParser();
  app_->config.patch_only = true;
  app_->config.patch_only_message = "patch only";
  cvtest::LogRecorder log;
  // The box count runs on through the process, so the test compares with the value before the
  // press.
  int boxes = CvMessageBoxCount();
  EXPECT_FALSE(StartGameClient());
  EXPECT_EQ(CvMessageBoxCount(), boxes + 1);
  EXPECT_TRUE(log.Contains("Info")) << "caption";
  EXPECT_EQ(exits_, 0);
}

TEST_F(StartButton, LegalPopupOnceThenTheStart) {
  view_->page_legal_version = 4;
  EXPECT_TRUE(StartGameClient());
  EXPECT_EQ(exits_, 0);
  bool popup = false;
  for (const std::string& i : view_->input) popup = popup || i.find("P2WPopupLegal") != std::string::npos;
  EXPECT_TRUE(popup);
  // Accepted: the next press goes on to the start (here: no client, so 255).
  app_->service.license_version = 4;
  StartGameClient();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(last_exit_, -1);
}

TEST_F(StartButton, YoungLauncherTokenStartsAtOnce) {
  // One below the limit: an age of 1499 starts at once, while 1500 in the next test goes to the
  // launcher.
  SetOrvelToken(CvGetCurrentFileTime() - 1499);
  StartGameClient();
  EXPECT_EQ(exits_, 1);
}

TEST_F(StartButton, OldAndFutureTokensGoToTheLauncher) {
  ASSERT_TRUE(CvInitWindowMessages());
  for (uint64_t time : {CvGetCurrentFileTime() - 1500, CvGetCurrentFileTime() + 100}) {
    // Drops the link to the previous pass's launcher, so the next press has to find the new one.
    LauncherDisconnect();
    delete app_->orvel_parser;
    SetOrvelToken(time);
    FakeLauncher launcher(run_.path());
    EXPECT_TRUE(StartGameClient());
    EXPECT_TRUE(StartGameClient());
    launcher.WaitFrames(3);
    std::vector<std::string> frames = launcher.Frames();
    // The first press sends the contact and a request, the second only a request over the same
    // link: three frames, two of them answered.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::string("0:") + kLauncherFirstContact + ":37");
    EXPECT_EQ(frames[1], std::string("0:") + kLauncherTokenRequest + ":37");
    EXPECT_EQ(frames[2], frames[1]);
    EXPECT_EQ(exits_, 0);
    // The launcher's answers come back as WM_COPYDATA.
    int copies = 0;
    for (int i = 0; i < 500 && copies < 2; ++i) {
      // The answers arrive through the launcher's thread and the socket, so the queue is drained
      // repeatedly until both are seen or about five seconds pass.
      CvWindowMessage msg;
      while (CvPeekWindowMessage(&msg)) {
        if (msg.message == WM_COPYDATA) {
          const auto* data = reinterpret_cast<const CvCopyData*>(msg.lparam);
          EXPECT_STREQ(static_cast<const char*>(data->data), "4|5|6|_|_|_|y 12311234");
          ++copies;
        }
        CvDispatchWindowMessage(&msg);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(copies, 2);
  }
}

TEST_F(StartButton, NoLauncherLogsAndSearchesAgain) {
  SetOrvelToken(CvGetCurrentFileTime() - 5000);
  {
    cvtest::LogRecorder log;
    EXPECT_TRUE(StartGameClient());
    EXPECT_TRUE(log.Contains("ERROR: failed to find Orvel Launcher Window."));
  }
  FakeLauncher launcher(run_.path());
  // The failed search is not remembered: this press finds the launcher and sends the first contact
  // and the request, two frames.
  EXPECT_TRUE(StartGameClient());
  launcher.WaitFrames(2);
  EXPECT_EQ(launcher.Frames().size(), 2u);
  EXPECT_EQ(exits_, 0);
}
