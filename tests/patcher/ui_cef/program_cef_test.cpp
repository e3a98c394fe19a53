// The real patcher with its first web view: a temporary install with libcvbrowser.so beside the
// program, our page from a server on 127.0.0.1. Under Xvfb (SDL's x11 driver) the screen is read
// back with the xgrab tool; the browser must not outlive the program however it ends.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/ui/program_test_support.h"
#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_bridge/shared_browser.h"
#include "support/test_files.h"
#include "support/xvfb.h"

namespace {

// The processes below pid (children, grandchildren, ...), by their parent links in /proc.
std::set<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* e = readdir(proc)) {
    pid_t p = static_cast<pid_t>(atoi(e->d_name));
    if (p <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z') links.emplace_back(p, parent);
  }
  closedir(proc);
  std::set<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, parent] : links)
      if ((parent == pid || found.count(parent) != 0) && found.insert(p).second) grew = true;
  }
  return found;
}

std::string CommandOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == 0) c = ' ';
  return text;
}

// Waits until none of pids is alive any more (at most timeout_ms); the ones still there.
std::set<pid_t> Survivors(const std::set<pid_t>& pids, int timeout_ms) {
  std::set<pid_t> alive;
  for (int waited = 0;; waited += 50) {
    alive.clear();
    for (pid_t p : pids) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      if (close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z') alive.insert(p);
    }
    if (alive.empty() || waited >= timeout_ms) return alive;
    usleep(50000);
  }
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

bool AnyBrowser(const std::set<pid_t>& pids) {
  for (pid_t p : pids)
    if (CommandOf(p).find("chromium") != std::string::npos) return true;
  return false;
}

// A service that takes connections and never answers: the run stays at its first query.
class SilentService {
 public:
  SilentService() { fd_ = cvtest::ListenOnLoopback(&port_); }
  ~SilentService() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The page: a colour, a log line per state and the settings pointing at the silent service.
std::string Page(int service_port) {
  return "<!doctype html><html><body style='margin:0;background:#2050a0'><script>\n"
         "function P2WStageChanged(name) { console.log('stage ' + name); }\n"
         "function P2WSetConfig() {\n"
         "  console.log('props ' + JSON.stringify([patcherObject.isFromWeb, patcherObject.channelling,"
         " patcherObject.step, patcherObject.goal]));\n"
         "  patcherObject.SetConfig({serverName: '127.0.0.1', serverPort: " +
         std::to_string(service_port) + ", cdn: '127.0.0.1:9', legalVersion: 1});\n}\n</script></body></html>";
}

struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t At(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return (static_cast<uint8_t>(rgb[i]) << 16) | (static_cast<uint8_t>(rgb[i + 1]) << 8) | static_cast<uint8_t>(rgb[i + 2]);
  }
};

bool Grab(const std::string& display, const std::string& file, Picture* out) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    execl(CV_XGRAB, "xgrab", file.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::string bytes = cvtest::ReadText(file);
  std::istringstream in(bytes);
  std::string magic;
  int max = 0;
  in >> magic >> out->width >> out->height >> max;
  in.get();
  out->rgb = bytes.substr(static_cast<size_t>(in.tellg()));
  return magic == "P6" && out->rgb.size() == static_cast<size_t>(out->width) * out->height * 3;
}

// JPEG quality 90: each channel within a small distance.
bool Near(uint32_t a, uint32_t b, int tolerance = 28) { return cvtest::NearColour(a, b, tolerance); }

class ProgramCefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's video driver and display are the install's, not what this process was given.
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("DISPLAY");
    ASSERT_TRUE(cvtest::CopyFile(cvtest::BuildFolder() + "/libcvbrowser.so", install_.bin() + "/libcvbrowser.so"));
    server_.Page("/", Page(service_.port()));
  }
  void WriteConfig(const std::string& url) {
    cvtest::WriteText(install_.root() + "/patch.g",
                      "webview\n    name " + url + "\nwebLauncher\n    url0 http://127.0.0.1:9/channel.html\n");
  }

  cvtest::Install install_;
  cvtest::LocalHttp server_;
  SilentService service_;
};

TEST_F(ProgramCefTest, UnderXvfbThePageIsShownCentredAndConfiguresTheRun) {
  cvtest::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  WriteConfig(server_.Url("/"));
  install_.SetEnv("SDL_VIDEODRIVER", "x11");
  install_.SetEnv("DISPLAY", x.display());
  // SDL's X11 driver keeps a block of the D-Bus library to the end; the sanitizer build must not
  // count that one against the program.
  cvtest::WriteText(install_.path("lsan.supp"), "leak:libdbus-1.so\n");
  install_.SetEnv("LSAN_OPTIONS", "suppressions=" + install_.path("lsan.supp"));
  pid_t pid = install_.Start({}, install_.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  // The page's settings released the worker, whose first state reached the page.
  ASSERT_TRUE(install_.WaitForLog("stage PS_QUERY_SERVICE", 30000))
      << cvtest::ReadText(install_.log()) << cvtest::ReadText(install_.path("stderr.txt"));
  std::string log = cvtest::ReadText(install_.log());
  EXPECT_NE(log.find("props [false,\"cv\",0,0]"), std::string::npos) << log;
  // The 800x600 window in the middle of the 1024x768 screen shows the page.
  Picture shot;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    ASSERT_TRUE(Grab(x.display(), install_.path("shot.ppm"), &shot));
    shown = Near(shot.At(512, 384), 0x2050a0) && Near(shot.At(120, 92), 0x2050a0) && Near(shot.At(903, 675), 0x2050a0);
    if (!shown) usleep(50000);
  }
  EXPECT_TRUE(shown) << std::hex << shot.At(512, 384) << " " << shot.At(120, 92);
  EXPECT_EQ(shot.At(100, 70), 0u) << "the window is not centred";
  EXPECT_EQ(shot.At(930, 700), 0u) << "the window is not centred";
  std::set<pid_t> children = Descendants(pid);
  EXPECT_TRUE(AnyBrowser(children));
  // SIGTERM closes the window: the shut-down runs and the browser ends with the program.
  kill(pid, SIGTERM);
  EXPECT_EQ(cvtest::Install::Wait(pid, 20000), 0) << cvtest::ReadText(install_.path("stderr.txt"));
  EXPECT_NE(cvtest::ReadText(install_.log()).find("patch window destroyed"), std::string::npos);
  EXPECT_TRUE(Survivors(children, 10000).empty());
}

TEST_F(ProgramCefTest, AfterKillNineNoBrowserRemains) {
  WriteConfig(server_.Url("/"));
  install_.SetEnv("SDL_VIDEODRIVER", "offscreen");
  pid_t pid = install_.Start({}, install_.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(install_.WaitForLog("stage PS_QUERY_SERVICE", 30000)) << cvtest::ReadText(install_.log());
  std::set<pid_t> children = Descendants(pid);
  ASSERT_TRUE(AnyBrowser(children));
  // A browser that hangs would not notice its pipe closing: stopped, only the parent-death signal
  // can end it.
  for (pid_t p : children)
    if (ParentOf(p) == pid && CommandOf(p).find("chromium") != std::string::npos) kill(p, SIGSTOP);
  kill(pid, SIGKILL);
  cvtest::Install::Wait(pid, 10000);
  std::set<pid_t> left = Survivors(children, 10000);
  std::string names;
  for (pid_t p : left) names += std::to_string(p) + " " + CommandOf(p) + "\n";
  EXPECT_TRUE(left.empty()) << names;
  for (pid_t p : left) kill(p, SIGKILL);
}

TEST_F(ProgramCefTest, AnUnreachablePageEndsTheRunWithItsLines) {
  int closed_port;
  {
    cvtest::LocalHttp gone;
    closed_port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  WriteConfig(url);
  install_.SetEnv("SDL_VIDEODRIVER", "offscreen");
  pid_t pid = install_.Start({}, install_.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  std::set<pid_t> children;
  for (int i = 0; i < 100 && !AnyBrowser(children); ++i) {
    children = Descendants(pid);
    usleep(20000);
  }
  EXPECT_EQ(cvtest::Install::Wait(pid, 30000), 255);
  std::string log = cvtest::ReadText(install_.log());
  EXPECT_NE(log.find("[CEF] failed open page(" + url + ")(-102)"), std::string::npos) << log;
  EXPECT_NE(log.find("[CEF] error load config"), std::string::npos) << log;
  EXPECT_TRUE(Survivors(children, 10000).empty());
}

}  // namespace
