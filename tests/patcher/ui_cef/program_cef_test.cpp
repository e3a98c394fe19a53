// The real patcher with its first web view: a temporary install with libcvbrowser.so beside the
// program, our page from a server on 127.0.0.1. Under Xvfb (SDL's x11 driver) the screen is read
// back with the xgrab tool; the browser must not outlive the program however it ends.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/resources/resource_files.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/program_test_support.h"
#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_bridge/shared_browser.h"
#include "patcher/ui_cef/x_window_watch.h"
#include "platform/ui/icon_file.h"
#include "platform/ui/window.h"
#include "support/test_files.h"
#include "support/xvfb.h"

namespace {

// A file of /proc, read whole; empty when it cannot be read. A process may end between the open
// and the read (ESRCH), which a stream would throw on: that is no failure, just a process gone.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The processes below pid (children, grandchildren, ...), by their parent links in /proc.
std::set<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* e = readdir(proc)) {
    pid_t p = static_cast<pid_t>(atoi(e->d_name));
    if (p <= 0) continue;
    std::string text = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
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
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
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
      std::string text = ReadProcFile("/proc/" + std::to_string(p) + "/stat");
      size_t close = text.rfind(')');
      if (close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z') alive.insert(p);
    }
    if (alive.empty() || waited >= timeout_ms) return alive;
    usleep(50000);
  }
}

pid_t ParentOf(pid_t pid) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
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
  ASSERT_TRUE(install_.WaitForLog("stage PS_QUERY_SERVICE"))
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

TEST_F(ProgramCefTest, UnderXvfbTheWindowIsFirstSeenWithItsBackgroundAndIcon) {
  size_t size = 0;
  const unsigned char* bytes = PatcherResource(kResourceBackground, &size);
  CvImage picture;
  ASSERT_TRUE(CvDecodeBmp(bytes, size, &picture));
  bytes = PatcherResource(kResourceIcon, &size);
  CvImage icon;
  ASSERT_TRUE(CvDecodeIcon(bytes, size, &icon));
  // A page whose picture is never answered never finishes loading, so it is never drawn.
  SilentService silent;
  server_.Page("/unfinished", "<!doctype html><html><body style='margin:0;background:#2050a0'><img src='http://127.0.0.1:" +
                                  std::to_string(silent.port()) + "/never.png'></body></html>");
  struct Case {
    const char* name;
    bool page_comes;
  } cases[] = {
      // The window shows its picture for as long as the page is not there.
      {"a page that never finishes loading", false},
      // The page arrives while the browser starts or soon after: the picture, then the page.
      {"a page that loads", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    cvtest::XWindowWatch watch(x.display());
    ASSERT_TRUE(watch.ok());
    WriteConfig(server_.Url(c.page_comes ? "/" : "/unfinished"));
    install_.SetEnv("SDL_VIDEODRIVER", "x11");
    install_.SetEnv("DISPLAY", x.display());
    cvtest::WriteText(install_.path("lsan.supp"), "leak:libdbus-1.so\n");
    install_.SetEnv("LSAN_OPTIONS", "suppressions=" + install_.path("lsan.supp"));
    pid_t pid = install_.Start({}, install_.path("stderr.txt"));
    ASSERT_NE(pid, 0);
    // Every look at the screen while the window is on it: each sample is the picture, or (once it
    // came) the page, never the black of an unpainted window. Looks go on for a second and a half
    // of the window being shown, and for the page until it is seen.
    int frames = 0, bad_frames = 0, page_frames = 0;
    std::string first_bad;
    auto shown_since = std::chrono::steady_clock::time_point();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      cvtest::XWindowWatch::Frame frame;
      if (!watch.Look(PatchWindow::kTitle, &frame) || !frame.viewable || frame.width < 800 || frame.height < 600) {
        ASSERT_EQ(frames, 0) << "the window went away\n" << cvtest::ReadText(install_.log());
        usleep(2000);
        continue;
      }
      if (frames++ == 0) shown_since = std::chrono::steady_clock::now();
      int on_page = 0, wrong = 0;
      std::string sample;
      for (int py = 3; py < 600; py += 29) {
        for (int px = 3; px < 800; px += 31) {
          uint32_t got = frame.At(px, py), want = picture.pixels[static_cast<size_t>(py) * picture.width + px];
          if (Near(got, want, 6)) continue;
          if (c.page_comes && Near(got, 0x2050a0)) {
            ++on_page;
            continue;
          }
          // Once loaded, the page is drawn as the browser paints it: on a busy machine its first
          // frames can still be the browser's white before the page's own first paint. Never the
          // black of an unpainted window.
          if (c.page_comes && Near(got, 0xffffff, 6)) continue;
          if (wrong++ == 0) {
            char text[96];
            snprintf(text, sizeof text, "frame %d at %d,%d: %06x, not %06x", frames, px, py, got, want);
            sample = text;
          }
        }
      }
      if (wrong > 0 && bad_frames++ == 0) first_bad = sample;
      if (on_page > 0) ++page_frames;
      bool long_enough = std::chrono::steady_clock::now() - shown_since > std::chrono::milliseconds(1500);
      if (long_enough && (!c.page_comes || page_frames > 0)) break;
    }
    EXPECT_GT(frames, 0) << "the window was never shown\n" << cvtest::ReadText(install_.log());
    EXPECT_EQ(bad_frames, 0) << bad_frames << " of " << frames << " looks showed no picture; " << first_bad;
    if (c.page_comes) {
      EXPECT_GT(page_frames, 0) << "the page never came over the picture";
    } else {
      EXPECT_EQ(page_frames, 0);
    }
    // The icon the desktop is offered is the program's icon group's largest picture.
    int icon_w = 0, icon_h = 0;
    std::vector<uint32_t> icon_pixels;
    ASSERT_TRUE(watch.Icon(PatchWindow::kTitle, &icon_w, &icon_h, &icon_pixels));
    EXPECT_EQ(icon_w, icon.width);
    EXPECT_EQ(icon_h, icon.height);
    EXPECT_TRUE(icon_pixels == icon.pixels) << "the window's icon is not icon group 163";
    kill(pid, SIGTERM);
    EXPECT_EQ(cvtest::Install::Wait(pid, 20000), 0) << cvtest::ReadText(install_.path("stderr.txt"));
  }
}

TEST_F(ProgramCefTest, AfterKillNineNoBrowserRemains) {
  WriteConfig(server_.Url("/"));
  install_.SetEnv("SDL_VIDEODRIVER", "offscreen");
  pid_t pid = install_.Start({}, install_.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(install_.WaitForLog("stage PS_QUERY_SERVICE")) << cvtest::ReadText(install_.log());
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
  EXPECT_EQ(cvtest::Install::Wait(pid, cvtest::kStartUpWaitMs), 255);
  std::string log = cvtest::ReadText(install_.log());
  EXPECT_NE(log.find("[CEF] failed open page(" + url + ")(-102)"), std::string::npos) << log;
  EXPECT_NE(log.find("[CEF] error load config"), std::string::npos) << log;
  EXPECT_TRUE(Survivors(children, 10000).empty());
}

}  // namespace
