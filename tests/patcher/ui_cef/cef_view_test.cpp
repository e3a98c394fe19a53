// The first web view in the patch window, in this process: the real browser layer (libcvbrowser.so
// beside this program) and headless Chromium, pages from a server on 127.0.0.1, the window under
// SDL's offscreen driver. Mouse input is pushed as SDL events and the page is read back from the
// window surface.
#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/cef_web_view.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui/web_view_choice.h"
#include "patcher/ui_bridge/local_http.h"
#include "platform/ui/window.h"
#include "platform/ui/window_messages.h"
#include "support/locked_log.h"
#include "support/test_files.h"

namespace {

int g_terminated = 0;
void RecordTerminate(int code) { g_terminated = code == -1 ? 1 : 2; }

// JPEG quality 90: each channel within a small distance.
bool Near(uint32_t a, uint32_t b, int tolerance = 28) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -tolerance || d > tolerance) return false;
  }
  return true;
}

// The page's settings call, with the service on a port nobody answers (the tests stop before).
const char kSetConfig[] =
    "function P2WSetConfig() { patcherObject.SetConfig({serverName: '127.0.0.1', serverPort: 9, cdn: '127.0.0.1:9',"
    " legalVersion: 3}); }";

class CefViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-test-bus", 1);
    // The browser's profile goes below the save-game folder.
    setenv("CV_DOCUMENTS_DIR", docs_.path().c_str(), 1);
    app_ = GetPatchApp();
    app_->view_width = 800;
    app_->view_height = 600;
    app_->state = PS_INIT;
    memset(app_->login_key, 0, sizeof(app_->login_key));
    GetPageLink()->Reset();
    UseCefWebView = 1;
    SetBrowserLayerFolder(nullptr);
    CefWebView::recall_window_ms = 10000;
    PatchWindow::terminate_process = &RecordTerminate;
    ASSERT_TRUE(CvInitWindowMessages());
  }

  void TearDown() override {
    DestroyPatchWindow();
    CvShutdownWindowMessages();
    SetBrowserLayerFolder(nullptr);
    unsetenv("CV_BROWSER_PROGRAM");
    for (const char* name : {"CV_BROWSER_START_SECONDS", "CV_SLOW_BROWSER_START", "CV_SLOW_BROWSER_HOLD"}) unsetenv(name);
  }

  // The relay that makes the real browser slow (tests/patcher/ui_bridge/slow_browser.py).
  static std::string SlowBrowser() { return std::string(CV_SOURCE_DIR) + "/tests/patcher/ui_bridge/slow_browser.py"; }

  // Starts the window showing the page at path; the view is the first one.
  CefWebView* Open(const std::string& path) { return OpenUrl(server_.Url(path)); }
  CefWebView* OpenUrl(const std::string& url) {
    app_->page_url = url.c_str();
    EXPECT_TRUE(app_->InitWindow());
    view_ = dynamic_cast<CefWebView*>(GetWebView());
    EXPECT_NE(view_, nullptr);
    return view_;
  }

  // Runs the window's ticks (messages, then the per-tick update) until done holds.
  bool Tick(const std::function<bool()>& done, unsigned timeout_ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      CvWindowMessage msg;
      while (CvPeekWindowMessage(&msg))
        if (msg.message != WM_QUIT) CvDispatchWindowMessage(&msg);
      UpdatePatchWindow();
      ++ticks_;
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Configured() { return Tick([] { return GetPageLink()->ConfigArrived(); }); }

  uint32_t SurfaceAt(int x, int y) {
    CvImage image;
    if (!CvReadWindowSurface(GetPatchWindow()->window(), &image) || x >= image.width || y >= image.height) return 0xFF000000;
    return image.pixels[static_cast<size_t>(y) * image.width + x] & 0xFFFFFF;
  }
  bool SurfaceShows(int x, int y, uint32_t colour, unsigned timeout_ms = 10000) {
    return Tick([&] { return Near(SurfaceAt(x, y), colour); }, timeout_ms);
  }

  void PushMouse(Uint32 type, int x, int y) {
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = x;
      e.button.y = y;
    }
    ASSERT_EQ(SDL_PushEvent(&e), 1);
  }
  void Click(int x, int y) {
    PushMouse(SDL_MOUSEMOTION, x, y);
    PushMouse(SDL_MOUSEBUTTONDOWN, x, y);
    PushMouse(SDL_MOUSEBUTTONUP, x, y);
  }
  // The patch window's SDL id (the wheel's place is reported in desktop coordinates from it).
  static Uint32 WindowId() {
    for (Uint32 id = 1; id < 1000; ++id)
      if (SDL_GetWindowFromID(id) != nullptr) return id;
    return 0;
  }
  void PushWheel(int x, int y, int notches) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = WindowId();
    e.wheel.y = notches;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    e.wheel.mouseX = x;
    e.wheel.mouseY = y;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
  }

  cvtest::TempDir docs_;
  cvtest::LocalHttp server_;
  cvtest::LockedLog log_;
  PatchApp* app_ = nullptr;
  CefWebView* view_ = nullptr;
  int ticks_ = 0;
};

TEST_F(CefViewTest, AClickRunsTheCommandAndRepaintsTheButtonAndTheWheelScrolls) {
  server_.Page("/", std::string(R"HTML(<!doctype html><html><body style="margin:0;background:#2050a0">
<button id=b style="position:absolute;left:100px;top:100px;width:200px;height:80px;border:0;background:#00c000"
  onclick="this.style.background='#c00000'; patcherObject.SetLoginKey('clicked', 'kb')"></button>
<div style="height:5000px"></div>
<script>)HTML") + kSetConfig +
                        "\naddEventListener('scroll', function () { console.log('scrolled to ' + scrollY); });</script>");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Configured()) << log_.All();
  ASSERT_TRUE(SurfaceShows(150, 130, 0x00c000)) << "the page never showed: " << std::hex << SurfaceAt(150, 130);
  EXPECT_TRUE(Near(SurfaceAt(600, 400), 0x2050a0));
  Click(150, 130);
  ASSERT_TRUE(Tick([&] { return strcmp(app_->login_key, "clicked") == 0; })) << log_.All();
  EXPECT_EQ(app_->channel_index, 2);
  EXPECT_TRUE(SurfaceShows(150, 130, 0xc00000)) << std::hex << SurfaceAt(150, 130);
  // A notch towards the user scrolls the page down.
  PushWheel(400, 300, -1);
  ASSERT_TRUE(Tick([&] { return log_.HasText("scrolled to "); })) << log_.All();
  EXPECT_FALSE(log_.HasText("scrolled to 0"));
  // The button went up with the page.
  EXPECT_TRUE(SurfaceShows(150, 130, 0x2050a0));
}

TEST_F(CefViewTest, ASelectPickerIsDrawnInThePage) {
  server_.Page("/", std::string(R"HTML(<!doctype html><html><body style="margin:0;background:#ffffff">
<select id=s style="position:absolute;left:100px;top:100px;width:200px;height:30px">
<option style="background:#ff00ff;height:40px">first</option><option style="background:#ff00ff;height:40px">second</option>
</select><script>)HTML") + kSetConfig + "</script>");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Configured());
  ASSERT_TRUE(SurfaceShows(20, 20, 0xffffff));
  EXPECT_FALSE(Near(SurfaceAt(150, 160), 0xff00ff));
  Click(150, 115);
  // The open picker lies below the select, inside the page's frames.
  EXPECT_TRUE(Tick([&] {
    for (int y = 135; y < 220; y += 5)
      if (Near(SurfaceAt(150, y), 0xff00ff)) return true;
    return false;
  })) << "no picker below the select";
}

TEST_F(CefViewTest, ALateP2WSetConfigIsReached) {
  // The function comes only after the load end's call has looked for it, however fast or slow the
  // machine is: the first look finds nothing.
  server_.Page("/", R"HTML(<!doctype html><body><script>
var looked = false;
function setConfig() {
  patcherObject.SetConfig({serverName: '127.0.0.1', serverPort: 9, cdn: '127.0.0.1:9', legalVersion: 3});
}
Object.defineProperty(window, 'P2WSetConfig', {configurable: true, get: function () {
  if (looked) return setConfig;
  looked = true;
  return undefined;
}});
</script>)HTML");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Configured()) << log_.All();
  EXPECT_GE(view_->recalls(), 1);
  EXPECT_TRUE(log_.HasText("P2WSetConfig is not defined"));
  EXPECT_EQ(view_->page_legal_version, 3);
}

TEST_F(CefViewTest, AMissingP2WSetConfigIsAskedAgainOnlyWithinItsWindow) {
  CefWebView::recall_window_ms = 700;
  server_.Page("/", "<!doctype html><body>no settings here");
  ASSERT_NE(Open("/"), nullptr);
  // The first call comes at the load end, which a busy machine can hold back for many seconds; the
  // window is counted from there.
  ASSERT_TRUE(Tick([&] { return log_.HasText("P2WSetConfig is not defined"); }, 60000))
      << "the page's load never ended: " << log_.All();
  ASSERT_TRUE(Tick([&] { return log_.HasText("P2WSetConfig is not called again"); }, 60000)) << log_.All();
  int recalls = view_->recalls();
  int ticks = ticks_;
  // At most one call a tick while the window was open, and none after it.
  EXPECT_GE(recalls, 1);
  EXPECT_LE(recalls, ticks);
  Tick([] { return false; }, 500);
  EXPECT_EQ(view_->recalls(), recalls);
  EXPECT_EQ(log_.Count(K7LOG_WARNING, "P2WSetConfig is not called again"), 1);
  EXPECT_FALSE(GetPageLink()->ConfigArrived());
}

// A cold browser on a busy machine: it starts late and its first page's set-up waits longer for an
// answer than a later call is allowed to. The start and the set-up share one generous limit, so the
// page still comes.
TEST_F(CefViewTest, ABrowserSlowToStartStillShowsThePage) {
  setenv("CV_BROWSER_PROGRAM", SlowBrowser().c_str(), 1);
  setenv("CV_SLOW_BROWSER_START", "2", 1);
  setenv("CV_SLOW_BROWSER_HOLD", "Page.enable=12", 1);
  server_.Page("/", std::string("<!doctype html><body style='margin:0;background:#2050a0'><script>") + kSetConfig +
                        "</script>");
  auto start = std::chrono::steady_clock::now();
  ASSERT_NE(Open("/"), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12)) << "the browser was not slow";
  ASSERT_TRUE(Configured()) << log_.All();
  EXPECT_TRUE(SurfaceShows(400, 300, 0x2050a0)) << std::hex << SurfaceAt(400, 300);
  EXPECT_EQ(view_->page_legal_version, 3);
  EXPECT_FALSE(log_.HasText("timed out")) << log_.All();
}

// A page server that is slow to answer: the page's set-up needs no answer from it (the browser holds
// back commands to a page whose load waits), so the set-up ends while the server still holds the
// page, and the page is shown once it comes.
TEST_F(CefViewTest, ASlowPageServerDoesNotHoldUpTheSetUp) {
  // Room for the start on a busy machine; a set-up waiting for the page would pass it.
  setenv("CV_BROWSER_START_SECONDS", "40", 1);
  server_.Page("/", std::string("<!doctype html><body style='margin:0;background:#2050a0'><script>") + kSetConfig +
                        "</script>");
  server_.HoldAnswers(true);
  ASSERT_NE(Open("/"), nullptr);
  EXPECT_FALSE(log_.HasText("timed out")) << log_.All();
  EXPECT_FALSE(GetPageLink()->ConfigArrived());
  server_.HoldAnswers(false);
  ASSERT_TRUE(Tick([] { return GetPageLink()->ConfigArrived(); }, 60000)) << log_.All();
  EXPECT_TRUE(SurfaceShows(400, 300, 0x2050a0)) << std::hex << SurfaceAt(400, 300);
  EXPECT_EQ(view_->page_legal_version, 3);
}

// A SetConfig without its object is no settings: the page is asked again, and its next answer
// configures the run.
TEST_F(CefViewTest, ASetConfigWithoutItsObjectIsAskedAgain) {
  server_.Page("/", R"HTML(<!doctype html><body><script>
var asked = 0;
function P2WSetConfig() {
  if (++asked == 1) { patcherObject.SetConfig('serverName'); return; }
  patcherObject.SetConfig({serverName: '127.0.0.1', serverPort: 9, cdn: '127.0.0.1:9', legalVersion: 3});
}</script>)HTML");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Tick([&] { return log_.HasText("SetConfig() no argument."); })) << log_.All();
  ASSERT_TRUE(Configured()) << log_.All();
  EXPECT_GE(view_->recalls(), 1);
  EXPECT_EQ(view_->page_legal_version, 3);
  EXPECT_EQ(app_->client.GetBaseUrl(), "http://127.0.0.1:9/");
}

TEST_F(CefViewTest, NewWindowsOpenOnlyWebAddressesOutside) {
  cvtest::TempDir bin;
  const std::string record = bin.path() + "/opened";
  cvtest::WriteText(bin.path() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  chmod((bin.path() + "/xdg-open").c_str(), 0755);
  std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  server_.Page("/", std::string(R"HTML(<!doctype html><body style="margin:0">
<a id=a href="https://example.test/blank" target="_blank">blank</a>
<button style="position:absolute;left:0;top:100px;width:300px;height:100px" onclick="
  window.open('http://example.test/opened'); window.open('file:///etc/passwd'); document.getElementById('a').click();
"></button><script>)HTML") + kSetConfig + "</script>");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Configured());
  Click(150, 150);
  std::vector<std::string> lines;
  Tick([&] {
    lines.clear();
    std::string got = cvtest::ReadText(record), line;
    for (char ch : got) {
      if (ch != '\n') line += ch;
      else lines.push_back(line), line.clear();
    }
    return lines.size() >= 2;
  });
  Tick([] { return false; }, 500);
  setenv("PATH", saved.c_str(), 1);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"http://example.test/opened", "https://example.test/blank"}));
}

TEST_F(CefViewTest, ThePageCountsOnlyForItsMainFrame) {
  // A subframe that is missing fails nothing; the page's settings still come.
  server_.Page("/", std::string("<!doctype html><body><iframe src='/missing'></iframe><script>") + kSetConfig +
                        "</script>");
  ASSERT_NE(Open("/"), nullptr);
  ASSERT_TRUE(Configured()) << log_.All();
  Tick([] { return false; }, 300);
  EXPECT_FALSE(log_.HasText("failed open page"));
  EXPECT_EQ(view_->load_error(), 0);
}

// The worker's wait, made on a thread of its own as the worker does.
class WorkerWait {
 public:
  WorkerWait() : thread_([this] { result_ = GetPageLink()->WaitConfig(nullptr); done_ = true; }) {}
  ~WorkerWait() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  PageLink::ConfigResult result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  PageLink::ConfigResult result_ = PageLink::kStopped;
  std::thread thread_;
};

TEST_F(CefViewTest, TheSettingsReleaseTheWorkerBeforeOrAfterItsWait) {
  server_.Page("/", std::string("<!doctype html><body><script>") + kSetConfig + "</script>");
  {
    // The worker waits first.
    WorkerWait wait;
    ASSERT_NE(Open("/"), nullptr);
    ASSERT_TRUE(Configured());
    ASSERT_TRUE(Tick([&] { return wait.done(); }, 5000));
    EXPECT_EQ(wait.result(), PageLink::kConfigArrived);
  }
  // The settings came first: the wait returns at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetPageLink()->WaitConfig(nullptr), PageLink::kConfigArrived);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(log_.HasText("error load config"));
}

// Every way the page cannot be shown ends the worker's wait with the failure and its lines.
TEST_F(CefViewTest, APageThatCannotBeShownFailsTheWait) {
  int closed_port;
  {
    cvtest::LocalHttp gone;
    closed_port = gone.port();
  }
  cvtest::TempDir garbage;
  cvtest::WriteText(garbage.path() + "/libcvbrowser.so", "this is no library");
  cvtest::TempDir empty;
  const std::string slow = SlowBrowser();
  struct Case {
    const char* name;
    std::string layer_folder;  // empty: beside this program
    const char* browser;       // null: the system's
    std::string url;
    std::vector<std::string> lines;
    std::vector<std::pair<const char*, const char*>> env;
  } cases[] = {
      {"closed port", "", nullptr, "http://127.0.0.1:" + std::to_string(closed_port) + "/",
       {"[CEF] failed open page(http://127.0.0.1:" + std::to_string(closed_port) + "/)(-102)"}, {}},
      {"layer that is no library", garbage.path(), nullptr, server_.Url("/"), {"failed to initialize CEF: "}, {}},
      {"layer missing", empty.path(), nullptr, server_.Url("/"), {"failed to initialize CEF: "}, {}},
      {"browser that does not start", "", "/bin/false", server_.Url("/"), {"failed to initialize CEF: "}, {}},
      // The start's limit ends these, with what was waited for; nothing hangs.
      {"browser that never answers",
       "",
       slow.c_str(),
       server_.Url("/"),
       {"[CEF] the browser's start: timed out waiting for Browser.getVersion: its limit of 3.0 s passed after",
        "failed to initialize CEF: "},
       {{"CV_BROWSER_START_SECONDS", "3"}, {"CV_SLOW_BROWSER_START", "600"}}},
      {"browser that stops answering in the page's set-up",
       "",
       slow.c_str(),
       server_.Url("/"),
       {"[CEF] the browser's start: timed out waiting for "},
       {{"CV_BROWSER_START_SECONDS", "8"}, {"CV_SLOW_BROWSER_HOLD", "Page.enable=never"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetPageLink()->Reset();
    log_.Clear();
    SetBrowserLayerFolder(c.layer_folder.empty() ? nullptr : c.layer_folder.c_str());
    if (c.browser != nullptr) setenv("CV_BROWSER_PROGRAM", c.browser, 1);
    else unsetenv("CV_BROWSER_PROGRAM");
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    WorkerWait wait;
    ASSERT_NE(OpenUrl(c.url), nullptr);
    ASSERT_TRUE(Tick([&] { return wait.done(); }, 15000)) << log_.All();
    for (const auto& [name, value] : c.env) unsetenv(name);
    EXPECT_EQ(wait.result(), PageLink::kPageFailed);
    for (const std::string& line : c.lines) EXPECT_TRUE(log_.HasText(line)) << line << "\n" << log_.All();
    EXPECT_TRUE(log_.Has(K7LOG_ERROR, "[CEF] error load config")) << log_.All();
    DestroyPatchWindow();
  }
}

}  // namespace
