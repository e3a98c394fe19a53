// The browser client's shared pieces on real headless Chromium, pages from a server on 127.0.0.1:
// the screencast frames as pixels, mouse clicks and the wheel's direction, main-frame loads and
// their failures, console lines, page-ward calls that fail, and new windows the page asks for.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_bridge/shared_browser.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/browser/external_link.h"
#include "platform/browser/screencast.h"
#include "support/test_files.h"
#include "support/xdg_open_recorder.h"

using nlohmann::json;

namespace {

DevToolsPipe*& g_pipe = cvtest::g_shared_browser;
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new cvtest::SharedBrowserEnvironment);

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // BGRA bytes read as 0xAARRGGBB
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
};

uint8_t* FrameBuffer(void* context, int width, int height) {
  auto* f = static_cast<Frame*>(context);
  f->width = width;
  f->height = height;
  f->pixels.assign(static_cast<size_t>(width) * height, 0);
  return reinterpret_cast<uint8_t*>(f->pixels.data());
}

// JPEG quality 90: each channel within a small distance.
bool Near(uint32_t a, uint32_t b, int tolerance = 24) { return cvtest::NearColour(a, b, tolerance); }

class BrowserClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(g_pipe, nullptr); }

  bool Open(const std::string& path) { return page_.Open(g_pipe, 800, 600, server_.Url(path)); }

  // Translates events until done holds (false after timeout_ms).
  bool PumpUntil(const std::function<bool()>& done, unsigned timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      json event;
      if (g_pipe->WaitEvent(&event, 20)) {
        PageEvent e = page_.Translate(event);
        if (e.kind != PageEvent::kNone) events_.push_back(e);
      }
    }
    return true;
  }
  int Count(PageEvent::Kind kind) const {
    int n = 0;
    for (const PageEvent& e : events_) n += e.kind == kind;
    return n;
  }
  const PageEvent* First(PageEvent::Kind kind) const {
    for (const PageEvent& e : events_)
      if (e.kind == kind) return &e;
    return nullptr;
  }
  bool Loaded() { return PumpUntil([&] { return Count(PageEvent::kLoadEnd) > 0; }); }
  json Eval(const std::string& script) {
    json value;
    EXPECT_TRUE(page_.Evaluate(script, &value)) << script;
    return value;
  }
  // Waits for a decoded frame whose pixel at x, y is near colour.
  bool FrameShows(Screencast* cast, Frame* frame, int x, int y, uint32_t colour) {
    return PumpUntil([&] {
      return cast->DecodeNewest(&FrameBuffer, frame, &frame->width, &frame->height) && frame->width > x &&
             frame->height > y && Near(frame->At(x, y), colour);
    });
  }

  cvtest::LocalHttp server_;
  BrowserPage page_;
  std::vector<PageEvent> events_;
};

TEST_F(BrowserClientTest, FramesShowThePageAtTheViewSize) {
  server_.Page("/", "<!doctype html><body style='margin:0;background:#3366cc'>"
                    "<div id=d style='position:absolute;left:0;top:0;width:100px;height:100px;background:#00ff00'></div>");
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Loaded());
  Screencast cast;
  ASSERT_TRUE(cast.Start(g_pipe, page_.session(), 800, 600));
  Frame frame;
  ASSERT_TRUE(FrameShows(&cast, &frame, 400, 300, 0x3366cc)) << "no frame of the page";
  EXPECT_EQ(frame.width, 800);
  EXPECT_EQ(frame.height, 600);
  EXPECT_TRUE(Near(frame.At(50, 50), 0x00ff00));
  // A change of the page reaches the frames.
  Eval("document.body.style.background = '#cc2200', 0");
  ASSERT_TRUE(FrameShows(&cast, &frame, 400, 300, 0xcc2200));
  EXPECT_GE(cast.frames_received(), cast.frames_decoded());
  cast.Stop();
}

// The views start the frames before the page's address loads: the empty document the page was
// made with is white and must never reach the view, however long the page's server takes.
TEST_F(BrowserClientTest, FramesStartedBeforeTheLoadShowOnlyThePage) {
  server_.Page("/", "<!doctype html><body style='margin:0;background:#3366cc'>");
  server_.HoldAnswers(true);
  ASSERT_TRUE(page_.Prepare(g_pipe, 800, 600, server_.Url("/"), std::string()));
  Screencast cast;
  ASSERT_TRUE(cast.Start(g_pipe, page_.session(), 800, 600, nullptr, true));
  ASSERT_TRUE(page_.Navigate());
  Frame frame;
  int decoded = 0, white = 0;
  // While the server holds its answer the browser paints its empty document.
  PumpUntil([&] {
    if (cast.DecodeNewest(&FrameBuffer, &frame, &frame.width, &frame.height)) {
      ++decoded;
      white += Near(frame.At(400, 300), 0xffffff);
    }
    return false;
  }, 1500);
  server_.HoldAnswers(false);
  ASSERT_TRUE(PumpUntil([&] {
    if (!cast.DecodeNewest(&FrameBuffer, &frame, &frame.width, &frame.height)) return false;
    ++decoded;
    white += Near(frame.At(400, 300), 0xffffff);
    return Near(frame.At(400, 300), 0x3366cc);
  }, 60000)) << "no frame of the page";
  EXPECT_EQ(white, 0) << white << " of " << decoded << " frames showed the empty document";
  cast.Stop();
}

TEST_F(BrowserClientTest, ClicksAndTheWheelReachThePage) {
  server_.Page("/", "<!doctype html><body style='margin:0;height:5000px'>"
                    "<button id=b style='position:absolute;left:100px;top:100px;width:200px;height:80px'"
                    " onclick='window.clicks=(window.clicks||0)+1'>b</button>");
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Loaded());
  page_.MouseMove(150, 130);
  page_.MouseDown(150, 130);
  page_.MouseUp(150, 130);
  ASSERT_TRUE(PumpUntil([&] { return Eval("window.clicks || 0") == 1; }));
  // Outside the button: no click.
  page_.MouseDown(500, 500);
  page_.MouseUp(500, 500);
  EXPECT_EQ(Eval("window.clicks || 0"), 1);
  // The wheel turned towards the user (negative delta) scrolls down, away from him back up.
  page_.MouseWheel(400, 300, -120);
  ASSERT_TRUE(PumpUntil([&] { return Eval("scrollY").get<double>() > 0; }, 5000));
  double down = Eval("scrollY").get<double>();
  page_.MouseWheel(400, 300, 120);
  ASSERT_TRUE(PumpUntil([&] { return Eval("scrollY").get<double>() < down; }, 5000));
}

TEST_F(BrowserClientTest, LoadStartCarriesTheStatusAndSubframesDoNotCount) {
  server_.Page("/", "<!doctype html><body><iframe src='/missing'></iframe>");
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Loaded());
  ASSERT_TRUE(PumpUntil([&] { return Count(PageEvent::kLoadStopped) > 0; }));
  ASSERT_EQ(Count(PageEvent::kLoadStart), 1);
  EXPECT_EQ(First(PageEvent::kLoadStart)->code, 200);
  EXPECT_EQ(First(PageEvent::kLoadStart)->url, server_.Url("/"));
  EXPECT_EQ(Count(PageEvent::kLoadFailed), 0);
  EXPECT_GE(Count(PageEvent::kLoadStarting), 1);
  // A missing main page with a body is a load with its status, not a failure.
  events_.clear();
  page_.Close();
  server_.Page("/gone", "<!doctype html><body>not here</body>", 404);
  ASSERT_TRUE(Open("/gone"));
  ASSERT_TRUE(Loaded());
  ASSERT_EQ(Count(PageEvent::kLoadStart), 1);
  EXPECT_EQ(First(PageEvent::kLoadStart)->code, 404);
  EXPECT_EQ(Count(PageEvent::kLoadFailed), 0);
}

TEST_F(BrowserClientTest, AnUnreachablePageFailsOnceWithItsNetError) {
  // A port nobody listens on: bound and closed again.
  int port;
  {
    cvtest::LocalHttp gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(page_.Open(g_pipe, 800, 600, url));
  ASSERT_TRUE(PumpUntil([&] { return Count(PageEvent::kLoadFailed) > 0; }));
  // Whatever else the browser reports of it, the failure comes once and no load starts.
  PumpUntil([] { return false; }, 500);
  ASSERT_EQ(Count(PageEvent::kLoadFailed), 1);
  EXPECT_EQ(First(PageEvent::kLoadFailed)->code, -102);
  EXPECT_EQ(First(PageEvent::kLoadFailed)->text, "net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(First(PageEvent::kLoadFailed)->url, url);
  EXPECT_EQ(Count(PageEvent::kLoadStart), 0);
}

TEST_F(BrowserClientTest, NetErrorNames) {
  struct Case {
    const char* text;
    int number;
  } cases[] = {{"net::ERR_CONNECTION_REFUSED", -102}, {"net::ERR_NAME_NOT_RESOLVED", -105},
               {"net::ERR_CONNECTION_RESET", -101},   {"ERR_TIMED_OUT", -7},
               {"net::ERR_SOMETHING_NEW", -2},        {"", -2}};
  for (const Case& c : cases) EXPECT_EQ(NetErrorNumber(c.text), c.number) << c.text;
}

TEST_F(BrowserClientTest, ConsoleLinesAndFailedCallsAreReported) {
  server_.Page("/", "<!doctype html><body><script>\nconsole.log('hello', 3);\nfunction P2WOk() {}\n</script>");
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Loaded());
  ASSERT_TRUE(PumpUntil([&] { return Count(PageEvent::kConsole) > 0; }));
  const PageEvent* log = First(PageEvent::kConsole);
  EXPECT_EQ(log->text, "hello 3");
  EXPECT_EQ(log->source, server_.Url("/"));
  EXPECT_EQ(log->line, 2);
  events_.clear();
  // A page-ward call of a function the page lacks comes back as a console line naming it.
  ASSERT_TRUE(page_.CallFunction("P2WMissing", {}));
  ASSERT_TRUE(page_.CallFunction("P2WOk", {}));
  Eval("setTimeout(function () { throw new Error('late failure'); }, 0), 0");
  ASSERT_TRUE(PumpUntil([&] { return Count(PageEvent::kConsole) >= 2; }));
  PumpUntil([] { return false; }, 300);
  std::vector<std::string> lines;
  for (const PageEvent& e : events_)
    if (e.kind == PageEvent::kConsole) lines.push_back(e.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Uncaught ReferenceError: P2WMissing is not defined",
                                             "Uncaught Error: late failure"}));
}

TEST_F(BrowserClientTest, NewWindowsAreReportedAndClosed) {
  server_.Page("/", "<!doctype html><body>"
                    "<a id=a href='http://127.0.0.1:9/blank' target=_blank>x</a>");
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Loaded());
  Eval("window.open('http://127.0.0.1:9/opened'), document.getElementById('a').click(), 0");
  ASSERT_TRUE(PumpUntil([&] { return Count(PageEvent::kWindowOpen) >= 2; }));
  std::vector<std::string> urls;
  for (const PageEvent& e : events_)
    if (e.kind == PageEvent::kWindowOpen) urls.push_back(e.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:9/opened", "http://127.0.0.1:9/blank"}));
  // The new targets are gone again: only the page is left in its context.
  auto pages = [&] {
    json result;
    EXPECT_TRUE(g_pipe->Call("Target.getTargets", json::object(), "", &result));
    int n = 0;
    for (const json& t : result.value("targetInfos", json::array())) n += t.value("type", "") == "page" && t.value("url", "").find(":9/") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(PumpUntil([&] { return pages() == 0; }, 5000)) << "a window the page opened is still there";
}

}  // namespace

namespace {

// External links go to xdg-open, found on PATH: a recording stand-in there shows what was opened.
TEST(ExternalLink, OnlyWebAddressesReachXdgOpen) {
  cvtest::XdgOpenRecorder opener;
  ASSERT_TRUE(opener.ok());
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"http://example.test/a?b=c&d", true}, {"HTTPS://example.test/", true},   {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},             {"javascript:alert(1)", false},     {"ftp://example.test/", false},
      {"http://a.test/\nx", false},          {" http://a.test/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenExternalLink(c.url), c.opened) << c.url;
  // The openers run on their own, in any order; the scheme reaches them in lower case.
  std::vector<std::string> lines = opener.Opened(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"http://example.test/a?b=c&d", "https://example.test/"}));
}

}  // namespace
