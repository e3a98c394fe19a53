// The second web view on real Chromium: the page bridge at load, the worker's wait for the page's
// settings in either order, the failures (a page without 200, a closed port, a SetConfig without
// its argument) with their log lines and the reinstall box, frames inside the page that neither
// fail nor rescue it, the same-origin policy, state notifications from other threads, and the
// plug-in folder the view's start makes.
#include "patcher/ui/awesomium_web_view.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/system/sync.h"
#include "common/text/string_utils.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/web_view_choice.h"
#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_webcore/web_core_fixture.h"
#include "platform/system/message_box.h"
#include "support/locked_log.h"
#include "support/test_files.h"

using nlohmann::json;

namespace {

const char kPage[] = R"HTML(<!doctype html><html><body><p>Lumenfield</p>
<script>
  window.seen = [];
  function P2WStageChanged(name) { seen.push(name); }
  function P2WSetConfig(arg) {
    window.setConfigArg = arg;
    if (window.config !== undefined) patcherObject.SetConfig.apply(patcherObject, window.config);
  }
  window.config = [{serverName: '127.0.0.1', serverPort: 8080, cdn: 'cdn.test', legalVersion: 9}];
  console.log('page ready', 7);
</script>
EXTRA
</body></html>)HTML";

std::string PageWith(const std::string& extra) {
  std::string page = kPage;
  page.replace(page.find("EXTRA"), 5, extra);
  return page;
}

using cvtest::ClosedPort;

// The engine's view of the page, as the window connects it.
class Forwarder : public IPageView {
 public:
  explicit Forwarder(WebView* view) : view_(view) {}
  int P2WStageChanged(const char* name) override { return view_->P2WStageChanged(name); }
  void OnConfigWaitFailed() override { view_->OnConfigWaitFailed(); }

 private:
  WebView* view_;
};

class SecondView : public ::testing::Test {
 protected:
  void SetUp() override {
    UseCefWebView = 0;
    GetPageLink()->Reset();
    app_ = GetPatchApp();
    memset(app_->login_key, 0, sizeof(app_->login_key));
    app_->channel_index = 1;
    CvCopyString(app_->working_folder, sizeof(app_->working_folder), work_.path().c_str());
    view_ = std::make_unique<AwesomiumWebView>();
    forwarder_ = std::make_unique<Forwarder>(view_.get());
    GetPageLink()->Connect(forwarder_.get());
    stop_ = CvCreateEvent(true);
  }
  void TearDown() override {
    CvSetEvent(stop_);
    if (worker_.joinable()) {
      // A worker still in the failure search needs the ticks that report it.
      cvtest::PumpUntil([&] { return done_.load(); }, 5000);
      worker_.join();
    }
    GetPageLink()->Connect(nullptr);
    view_.reset();
    app_->working_folder[0] = 0;
    CvCloseSyncObject(stop_);
    UseCefWebView = 1;
  }

  void Open(const std::string& url) { view_->Create(nullptr, 0, 0, 800, 600, false, url.c_str()); }
  void StartWorker() {
    worker_ = std::thread([this] {
      result_ = GetPageLink()->WaitConfig(stop_);
      done_ = true;
    });
  }
  json Eval(const std::string& script) {
    json value;
    EXPECT_TRUE(view_->core_view()->Evaluate(script, &value)) << script;
    return value;
  }

  PatchApp* app_ = nullptr;
  cvtest::TempDir work_;
  cvtest::LocalHttp server_;
  std::unique_ptr<AwesomiumWebView> view_;
  std::unique_ptr<Forwarder> forwarder_;
  HANDLE stop_ = nullptr;
  std::thread worker_;
  std::atomic<bool> done_{false};
  PageLink::ConfigResult result_ = PageLink::kStopped;
};

TEST_F(SecondView, AWorkerWaitingFirstIsReleasedByThePagesSetConfig) {
  cvtest::LockedLog log;
  server_.Page("/", PageWith(""));
  StartWorker();
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return done_.load(); })) << log.All();
  EXPECT_EQ(result_, PageLink::kConfigArrived);
  EXPECT_EQ(view_->status(), 200);
  EXPECT_TRUE(view_->shown());
  EXPECT_EQ(view_->page_legal_version, 9);
  EXPECT_EQ(app_->client.GetBaseUrl(), "http://127.0.0.1:8080/");
  // The page was asked with the one argument it is always given, and got its load-start properties.
  EXPECT_EQ(Eval("setConfigArg"), "dummy");
  EXPECT_EQ(Eval("JSON.stringify([patcherObject.isFromWeb, patcherObject.channelling, patcherObject.step, patcherObject.goal])"),
            "[false,\"ka\",0,0]");
  // The page's console, with its source and line.
  EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "[AWE] " + server_.Url("/") + "(10): page ready 7")) << log.All();
  EXPECT_FALSE(log.HasText("failed open page"));
}

TEST_F(SecondView, SetConfigBeforeTheWaitReleasesItAtOnce) {
  server_.Page("/", PageWith(""));
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return GetPageLink()->ConfigArrived(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetPageLink()->WaitConfig(stop_), PageLink::kConfigArrived);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

struct LoadCase {
  const char* name;
  int page_status;  // 0: the page's port is closed
  const char* page_extra;
  int frame_status;  // 0: no frame
  bool fails;
  bool reinstall_box;
};

class SecondViewLoads : public SecondView, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SecondViewLoads, OnlyTheMainFramesStatusDecides) {
  const LoadCase& c = GetParam();
  cvtest::LockedLog log;
  std::string extra = c.page_extra;
  if (c.frame_status != 0) {
    server_.Page("/frame", "<!doctype html><p>a frame</p>", c.frame_status);
    extra += "<iframe src='/frame'></iframe>";
  }
  std::string url;
  if (c.page_status != 0) {
    server_.Page("/page", PageWith(extra), c.page_status);
    url = server_.Url("/page");
  } else {
    url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/page";
  }
  int boxes = CvMessageBoxCount();
  StartWorker();
  Open(url);
  if (c.fails) {
    ASSERT_TRUE(cvtest::PumpUntil([&] { return done_.load(); })) << log.All();
    EXPECT_EQ(result_, PageLink::kPageFailed);
    int status = c.page_status;
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "[AWE] failed open page(" + url + ")(" + std::to_string(status) + ")")) << log.All();
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "[AWE] loading failed(" + std::to_string(status) + ")")) << log.All();
    EXPECT_TRUE(log.Has(K7LOG_ERROR, "[AWE] error load config")) << log.All();
    EXPECT_FALSE(view_->shown());
    EXPECT_EQ(CvMessageBoxCount() - boxes, c.reinstall_box ? 1 : 0);
    if (c.reinstall_box) {
      // The default launch's text.
      EXPECT_TRUE(log.Has(K7LOG_ALWAYS, std::string("MessageBox [] ") +
                                            AwesomiumWebView::StringResource(AwesomiumWebView::kStringReinstallKo)))
          << log.All();
    }
    if (c.page_status != 0) {
      EXPECT_EQ(Eval("typeof patcherObject"), "undefined");
    }
  } else {
    ASSERT_TRUE(cvtest::PumpUntil([&] { return done_.load(); })) << log.All();
    EXPECT_EQ(result_, PageLink::kConfigArrived);
    EXPECT_FALSE(log.HasText("[AWE] failed open page")) << log.All();
    EXPECT_FALSE(log.HasText("[AWE] loading failed")) << log.All();
    EXPECT_TRUE(view_->shown());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondViewLoads,
    ::testing::Values(LoadCase{"PageWith404Frame", 200, "", 404, false, false},
                      LoadCase{"Page404With200Frame", 404, "", 200, true, false},
                      LoadCase{"Page404ConnectionReset", 404, "<p>Error: Connection Reset by peer</p>", 0, true, true},
                      LoadCase{"Page500", 500, "", 0, true, false},
                      LoadCase{"ClosedPort", 0, "", 0, true, false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(SecondView, ASetConfigWithoutItsArgumentFailsTheWait) {
  cvtest::LockedLog log;
  server_.Page("/", PageWith("<script>window.config = [];</script>"));
  StartWorker();
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return done_.load(); })) << log.All();
  EXPECT_EQ(result_, PageLink::kPageFailed);
  EXPECT_EQ(view_->status(), -1);
  EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "[AWE] ERROR: jsSetConfig() no argument.")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "[AWE] error load config")) << log.All();
}

// The view's start makes the plug-in folder under the working folder, with its parents, whether the
// core was started by it or before it; one that cannot be made is logged and the view goes on.
TEST_F(SecondView, ThePluginFolderIsMadeUnderTheWorkingFolder) {
  auto is_folder = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  EXPECT_TRUE(is_folder(work_ / "bin32/plugins"));

  const std::string deeper = work_ / "not/yet/there";
  CvCopyString(app_->working_folder, sizeof(app_->working_folder), deeper.c_str());
  {
    cvtest::LockedLog log;
    AwesomiumWebView second;
    EXPECT_TRUE(is_folder(deeper + "/bin32/plugins"));
    AwesomiumWebView again;  // the folder there already
    EXPECT_TRUE(is_folder(deeper + "/bin32/plugins"));
    EXPECT_FALSE(log.Has(K7LOG_WARNING, "[AWE] plug-in folder")) << log.All();
  }

  const std::string blocked = work_ / "blocked";
  cvtest::MakeDirs(blocked);
  cvtest::WriteText(blocked + "/bin32", "a file where the folder goes");
  CvCopyString(app_->working_folder, sizeof(app_->working_folder), blocked.c_str());
  cvtest::LockedLog log;
  AwesomiumWebView third;
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "[AWE] plug-in folder " + blocked + "/bin32/plugins not made")) << log.All();
  EXPECT_TRUE(CvWebCoreIsRunning()) << "the core is left as it was";
}

TEST_F(SecondView, TheSameOriginPolicyStaysOn) {
  cvtest::LocalHttp other;
  other.Page("/secret", "<!doctype html><p id=s>service answer</p>");
  server_.Page("/", PageWith("<iframe src='" + other.Url("/secret") + "'></iframe>"));
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return GetPageLink()->ConfigArrived(); }));
  EXPECT_EQ(Eval("(function(){try{var d=document.querySelector('iframe').contentDocument;"
                 "return d===null?'blocked':d.body.innerText}catch(e){return 'blocked'}})()"),
            "blocked");
}

TEST_F(SecondView, StateNotificationsFromOtherThreadsArriveInOrder) {
  server_.Page("/", PageWith(""));
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return GetPageLink()->ConfigArrived(); }));
  // No tick runs while the threads call: the calls do not wait for one.
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) GetPageLink()->P2WStageChanged(("A" + std::to_string(i)).c_str());
  });
  a.join();
  std::thread b([&] { GetPageLink()->P2WStageChanged("B"); });
  b.join();
  json seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    seen = Eval("JSON.stringify(seen)");
  } while (seen.get<std::string>().find("\"B\"") == std::string::npos && std::chrono::steady_clock::now() < end);
  json list = json::parse(seen.get<std::string>());
  ASSERT_EQ(list.size(), 21u) << seen;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(list[i], "A" + std::to_string(i));
  EXPECT_EQ(list[20], "B");
}

// The page's picture in the window, the mouse at the last moved-to point, the wheel's direction,
// and new windows handed to the desktop's browser for web addresses only.
TEST_F(SecondView, ThePageIsDrawnAndTakesTheMouse) {
  cvtest::TempDir bin;
  const std::string record = bin.path() + "/opened";
  cvtest::WriteText(bin.path() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  chmod((bin.path() + "/xdg-open").c_str(), 0755);
  const std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + saved_path).c_str(), 1);

  server_.Page("/", PageWith("<style>body{margin:0;height:5000px;background:#3366cc}</style>"
                             "<button style='position:absolute;left:100px;top:100px;width:200px;height:80px;"
                             "background:#00ff00;border:0' onclick='window.clicks=(window.clicks||0)+1'>b</button>"));
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return GetPageLink()->ConfigArrived() && view_->shown(); }));
  CvImage back;
  back.width = 800;
  back.height = 600;
  auto near = [](uint32_t pixel, uint32_t rgb) {
    for (int shift : {0, 8, 16}) {
      int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((rgb >> shift) & 0xFF);
      if (a - b > 24 || b - a > 24) return false;
    }
    return true;
  };
  // Painted over a black back buffer until a frame shows the page.
  ASSERT_TRUE(cvtest::PumpUntil([&] {
    back.pixels.assign(800 * 600, 0);
    CvPixels pixels = back.View();
    view_->Paint(&pixels);
    return near(back.pixels[500 * 800 + 600], 0x3366cc);
  }));
  EXPECT_TRUE(near(back.pixels[140 * 800 + 200], 0x00ff00));

  // The buttons go where the mouse last moved, whatever point they carry.
  view_->OnMouseMove(150, 130);
  view_->OnLButtonDown(700, 500);
  view_->OnLButtonUp(700, 500);
  ASSERT_TRUE(cvtest::PumpUntil([&] { return Eval("window.clicks || 0") == 1; }));
  // A wheel turned towards the user scrolls the page down.
  view_->OnMouseWheel(400, 300, -120);
  ASSERT_TRUE(cvtest::PumpUntil([&] { return Eval("scrollY").get<double>() > 0; }));

  Eval("window.open('http://example.test/news'); window.open('file:///etc/passwd'); 0");
  std::string opened;
  cvtest::PumpUntil([&] { return (opened = cvtest::ReadText(record)).find('\n') != std::string::npos; }, 5000);
  cvtest::PumpUntil([] { return false; }, 300);  // a second opener, were there one, has started by now
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(cvtest::ReadText(record), "http://example.test/news\n");
}

// A search the page never answers ends when the browser goes, and so does the worker's wait.
TEST_F(SecondView, TheFailureSearchEndsWithTheBrowser) {
  cvtest::LockedLog log;
  server_.Page("/", PageWith(""));
  Open(server_.Url("/"));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return GetPageLink()->ConfigArrived(); }));
  // The page stops answering.
  ASSERT_TRUE(view_->core_view()->Evaluate("setTimeout(function(){for(;;){}}, 0), 0", nullptr));
  std::thread searching([&] {
    view_->OnConfigWaitFailed();
    done_ = true;
  });
  cvtest::PumpUntil([] { return false; }, 500);
  EXPECT_FALSE(done_.load()) << "the search should be waiting for the page";
  unsigned pid = CvWebCoreBrowserProcessId();
  ASSERT_NE(pid, 0u);
  kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(cvtest::PumpUntil([&] { return done_.load(); }));
  searching.join();
  EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "[AWE] web view crashed")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "[AWE] error load config")) << log.All();
  GetPageLink()->Connect(nullptr);
  view_.reset();
  ASSERT_TRUE(cvtest::WebCoreEnvironment::Restart());
}

}  // namespace
