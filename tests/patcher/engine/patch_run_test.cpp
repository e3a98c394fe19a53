// The patch run and the patch states, in-process against the local servers (tools/test-servers).
//
// The page is a double that does what the page's SetConfig does (service and update addresses,
// messages cut to 511 bytes, downloader parameter) and opens the configuration gate, and that
// records the stage names it is told: a fake only until the web views exist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/system_checks.h"
#include "patcher/fs/mount_table.h"
#include "platform/ui/window_messages.h"
#include "support/locked_log.h"
#include "support/test_files.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"
#include "patcher/engine/raster_downloader.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;
using Lines = std::vector<std::string>;

using LockedLog = cvtest::LockedLog;

class PageDouble : public IPageView {
 public:
  explicit PageDouble(PatchApp* app) : app_(app) { GetPageLink()->Connect(this); }
  ~PageDouble() override { GetPageLink()->Connect(nullptr); }

  // What the page's SetConfig stores; then the gate opens.
  void SetConfig(const std::string& serverName, int serverPort, const std::string& cdn, const std::string& tessel) {
    char url[PatchClient::kUrlSize];
    CvFormatString(url, sizeof(url), "http://%s:%d/", serverName.c_str(), serverPort);
    app_->client.SetBaseUrl(url);
    CvFormatString(url, sizeof(url), "http://%s/", cdn.c_str());
    app_->client.SetUpdateUrl(url);
    for (int i = 0; i < PatchApp::kMessageCount; ++i) {
      std::string text = "<slot " + std::to_string(i) + ">";
      CvCopySafeUtf(app_->messages[i], PatchApp::kMessageSize, text.c_str());
    }
    app_->tessel_param = tessel.c_str();
    GetPageLink()->SignalConfig();
  }
  void LoadFailed() { GetPageLink()->SignalLoadFailed(); }

  int P2WStageChanged(const char* stageName) override {
    std::lock_guard<std::mutex> hold(lock_);
    names_.push_back(stageName);
    return 1;
  }
  Lines Names() {
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
  }

 private:
  PatchApp* app_;
  std::mutex lock_;
  Lines names_;
};

// Every WM_PATCH_STATE posted so far, as (old, new).
Pairs TakePosted() {
  Pairs pairs;
  CvWindowMessage msg;
  while (CvPeekWindowMessage(&msg)) {
    if (msg.message == WM_PATCH_STATE) pairs.push_back({static_cast<int>(msg.wparam), static_cast<int>(msg.lparam)});
  }
  return pairs;
}

std::string ServiceReply(const char* checkResult, const char* method, const std::string& ext) {
  return std::string("state;true|auth_ip;10.0.0.1|auth_port;7000|patcher_update;false|check_result;") + checkResult +
         "|license_version;3|download_method;" + method + "|ext;" + ext + "|";
}


class PatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers.ok());
    ASSERT_TRUE(CvInitWindowMessages());
    TakePosted();
    ASSERT_NE(getcwd(old_dir_, sizeof(old_dir_)), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    mkdir("patch_data", 0755);
    GetPageLink()->Reset();
    SetPatcherRevision(77);
  }
  void TearDown() override {
    DestroyDownloadManager();
    DestroyDuskmereFileSystem();
    GetPageLink()->Reset();
    CvShutdownWindowMessages();
    ASSERT_EQ(chdir(old_dir_), 0);
  }

  // One run from a fresh application object; the page hands over first.
  struct Outcome {
    bool result;
    Lines names;
    Pairs posted;
    Lines records;
  };
  Outcome Run(int testMode, int configMethod = -1, bool loadFails = false) {
    servers.ClearRecords();
    PatchApp app;
    app.config.test_mode = testMode;
    app.config.download_method = configMethod;
    PageDouble page(&app);
    if (loadFails) {
      page.LoadFailed();
    } else {
      page.SetConfig("127.0.0.1", servers.service_port(), "127.0.0.1:" + std::to_string(servers.content_port()), "tsl=1");
    }
    Outcome out;
    out.result = app.RunPatch();
    out.names = page.Names();
    out.posted = TakePosted();
    out.records = servers.Records();
    last_state_ = app.state;
    return out;
  }
  void Reset() {
    DestroyDownloadManager();
    DestroyDuskmereFileSystem();
    GetPageLink()->Reset();
    TakePosted();
    log.Clear();
  }

  cvtest::TestServers servers;
  cvtest::TempDir work;
  LockedLog log;
  int last_state_ = -1;
  char old_dir_[4096] = {};
};

// The service query carries this machine's MAC text (empty when it has no default route).
std::string MachineMacText() {
  char text[32] = "";
  GetMacAddressText(text, sizeof text);
  return text;
}
const std::string kServicesLine =
    "service GET /PatchWebServer/Services/List.aspx?mac=" + MachineMacText() + "&patcher_version=77 HTTP/1.1";
const std::string kPatchesLine = "service GET /PatchWebServer/Patches/List.aspx?patch_value=0 HTTP/1.1";

TEST_F(PatchRunTest, TestModesAndAnEmptyList) {
  servers.ServiceFile("services.txt", ServiceReply("true", "raster", "x^y"));
  servers.ServiceFile("patches/default.txt", "");
  struct Case {
    int testMode;
    Lines names;
    Pairs posted;
    Lines records;
  } cases[] = {
      {3, {"PS_QUERY_SERVICE", "PS_COMPLETED"}, {{0, 1}, {1, 11}}, {kServicesLine}},
      {2, {"PS_QUERY_SERVICE", "PS_APPLYING"}, {{0, 1}, {1, 10}}, {kServicesLine}},
      {4, {"PS_QUERY_SERVICE", "PS_APPLYING"}, {{0, 1}, {1, 10}}, {kServicesLine}},
      {0, {"PS_QUERY_SERVICE", "PS_QUERY_PATCH", "PS_COMPLETED"}, {{0, 1}, {1, 4}, {4, 11}}, {kServicesLine, kPatchesLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.testMode);
    // What a run cut short after its last patch leaves: gone once a run finds nothing to patch.
    mkdir("patch_data", 0755);
    cvtest::WriteText("patch_data/.state", "engine state");
    cvtest::WriteText("patch_data/1to2_pak.resume", "resume data");
    Outcome out = Run(c.testMode);
    EXPECT_EQ(cvtest::Exists("patch_data"), c.testMode != 0);
    EXPECT_TRUE(out.result) << log.All();
    EXPECT_EQ(out.names, c.names);
    EXPECT_EQ(out.posted, c.posted);
    EXPECT_EQ(out.records, c.records);
    ASSERT_NE(GetDownloadManager(), nullptr);
    EXPECT_EQ(GetDownloadManager()->Proxy(), nullptr);  // no download set up
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "#_version: 77")) << log.All();
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "#rev: 0"));
    Reset();
  }
}

TEST_F(PatchRunTest, TwoPatchesReachTheDownload) {
  // The patch-info files are torrents of the pieces: the download manager sets its proxy up from
  // them (the torrent session is made paused; nothing is fetched before the download starts).
  cvtest::TempDir pieces;
  const std::string torrentA =
      cvtest::MakeTorrent(pieces.path(), "0to5_pak_c0", {{"", cvtest::PatternBytes(40000, 1)}}, 16384, {}, {}, "");
  const std::string torrentB =
      cvtest::MakeTorrent(pieces.path(), "5to6_pak_c0", {{"", cvtest::PatternBytes(20000, 2)}}, 16384, {}, {}, "");
  RasterTuning tuning;
  tuning.addWaitMs = 50;
  SetRasterTuning(tuning);
  servers.ServiceFile("patches/default.txt", "0to5_pak;/patch/0to5_pak|5to6_pak;/patch/5to6_pak|");
  servers.ServiceFile("patch/0to5_pak", torrentA);
  servers.ServiceFile("patch/5to6_pak", torrentB);
  const std::string ext = "http://127.0.0.1:1/t1^http://127.0.0.1:1/t2";
  struct Case {
    int configMethod;
    const char* serviceMethod;
    int method;
  } cases[] = {
      {1, "raster", 1},   // the configuration wins
      {-1, "pvr", 1},     // else the service
      {-1, "other", 0},   // neither says: torrent
      {0, "pvr", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceMethod);
    cvtest::RemoveTree("patch_data");
    mkdir("patch_data", 0755);
    servers.ServiceFile("services.txt", ServiceReply("true", c.serviceMethod, ext));
    Outcome out = Run(0, c.configMethod);
    EXPECT_TRUE(out.result) << log.All();
    EXPECT_EQ(out.names, (Lines{"PS_QUERY_SERVICE", "PS_QUERY_PATCH", "PS_INIT_DOWNLOAD", "PS_PRE_DOWNLOADING"}));
    EXPECT_EQ(out.posted, (Pairs{{0, 1}, {1, 4}, {4, 6}, {6, 7}}));
    EXPECT_EQ(out.records, (Lines{kServicesLine, kPatchesLine, "service GET /patch/0to5_pak HTTP/1.1",
                                  "service GET /patch/5to6_pak HTTP/1.1",
                                  "service GET /PatchWebServer/Drivers/List.aspx HTTP/1.1"}));
    EXPECT_EQ(cvtest::ReadText("patch_data/0to5_pak"), torrentA);
    EXPECT_EQ(cvtest::ReadText("patch_data/5to6_pak"), torrentB);
    DownloadManager* manager = GetDownloadManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->Urls(), "http://127.0.0.1:1/t1|http://127.0.0.1:1/t2^tsl=1");
    ASSERT_NE(manager->Proxy(), nullptr);
    EXPECT_EQ(manager->Proxy()->IsExternal(), c.method == 1 ? 1 : 0);
    EXPECT_TRUE(manager->ProxyReady());
    EXPECT_EQ(manager->GetProgress()->total.load(), 60000);  // both patches' pieces
    EXPECT_EQ(manager->ThreadStarts(), 0);  // the window starts the download, not the run
    EXPECT_EQ(last_state_, PS_PRE_DOWNLOADING);
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "download method - [" + std::to_string(c.method) + "]")) << log.All();
    EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "fetched [2] patch info(s)"));
    Reset();
  }
}

TEST_F(PatchRunTest, FailuresEndTheRunWithTheirBox) {
  servers.ServiceFile("patches/default.txt", "0to5_pak;/patch/0to5_pak|");
  const std::string good = ServiceReply("true", "raster", "x^y");
  struct Case {
    const char* name;
    std::string reply;
    std::string faults;
    bool closedPort;
    const char* logged;
    const char* box;  // text of the box shown, null for none
  } cases[] = {
      {"service port closed", good, "{}", true, "Failed Query Service Info!", "<slot 1>"},
      {"a key missing", "state;true|auth_ip;1|auth_port;1|patcher_update;false|check_result;true|license_version;1|ext;x|",
       "{}", false, "Failed Query Service Info!", "<slot 1>"},
      {"check_result false", ServiceReply("false", "raster", "x^y"), "{}", false, "check_result false", "<slot 1>"},
      {"status 500", good, R"({"/PatchWebServer/Services/List.aspx": {"status": 500}})", false, "HTTP status 500", "<slot 1>"},
      {"patch-info 404", good, "{}", false, "Failed to download patch info files!", "<slot 4>"},
      {"patch list 404", good, R"({"/PatchWebServer/Patches/List.aspx": {"status": 404, "body": "<html/>"}})", false,
       "Failed Query PatchInfo Info!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers.ServiceFile("services.txt", c.reply);
    servers.SetFaults(c.faults);
    int port = c.closedPort ? 1 : servers.service_port();  // nothing listens on port 1 of the loopback
    servers.ClearRecords();
    PatchApp app;
    PageDouble page(&app);
    page.SetConfig("127.0.0.1", port, "127.0.0.1", "");
    EXPECT_FALSE(app.RunPatch());
    EXPECT_TRUE(log.Has(K7LOG_ERROR, c.logged)) << log.All();
    if (c.box != nullptr) {
      EXPECT_TRUE(log.Has(K7LOG_ALWAYS, std::string("MessageBox [error] ") + c.box)) << log.All();
    } else {
      EXPECT_FALSE(log.Has(K7LOG_ALWAYS, "MessageBox")) << log.All();
    }
    struct stat st;
    EXPECT_NE(stat("patch_data/0to5_pak", &st), 0);  // nothing half-downloaded left
    Reset();
  }
}

TEST_F(PatchRunTest, ARefusedSelfUpdateFailsTheRunAsADownload) {
  servers.ServiceFile("services.txt", "state;true|auth_ip;10.0.0.1|auth_port;7000|patcher_update;true|check_result;true|"
                                      "license_version;3|download_method;raster|ext;x^y|");
  for (int i = 1; i < PatchClient::kPatcherFileCount; ++i)
    servers.ContentFile(PatchClient::kPatcherFiles[i], std::string(1500, static_cast<char>('a' + i)));
  cvtest::TempDir installed;
  PatchApp app;
  app.self_update_folder = installed.path();  // no key is configured: nothing may arrive here
  PageDouble page(&app);
  page.SetConfig("127.0.0.1", servers.service_port(), "127.0.0.1:" + std::to_string(servers.content_port()), "");
  EXPECT_FALSE(app.RunPatch());
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "self-update refused: no update key is configured")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "failed to update the patcher")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "MessageBox [error] <slot 3>")) << log.All();
  EXPECT_EQ(page.Names(), (Lines{"PS_QUERY_SERVICE", "PS_QUERY_UPDATE_PATCHER"}));
  EXPECT_FALSE(cvtest::Exists(installed / "patcher"));
}

TEST_F(PatchRunTest, FailedPageLoadEndsTheRun) {
  Outcome out = Run(3, -1, true);
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.names.empty());
  EXPECT_TRUE(out.records.empty());
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "the page failed to load"));
}

TEST_F(PatchRunTest, SettingsBeforeOrAfterTheWait) {
  servers.ServiceFile("services.txt", ServiceReply("true", "raster", "x^y"));
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "after");
    PatchApp app;
    app.config.test_mode = 3;
    PageDouble page(&app);
    auto hand_over = [&] { page.SetConfig("127.0.0.1", servers.service_port(), "127.0.0.1", ""); };
    if (before) hand_over();
    bool result = false;
    std::thread worker([&] { result = app.RunPatch(); });
    if (!before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(page.Names().empty());  // still waiting
      hand_over();
    }
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(page.Names(), (Lines{"PS_QUERY_SERVICE", "PS_COMPLETED"}));
    Reset();
  }
}

TEST_F(PatchRunTest, ShutDownWhileWaitingEndsTheWorkerAtOnce) {
  PatchApp app;
  PageDouble page(&app);
  bool result = false;
  std::thread worker([&] { result = app.RunPatch(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  app.RequestStop();
  worker.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  EXPECT_TRUE(result);  // not a failure: the process is not ended under the shut-down
  EXPECT_TRUE(page.Names().empty());
  EXPECT_TRUE(servers.Records().empty());
}

TEST_F(PatchRunTest, ShutDownDuringATransferEndsTheRunQuietly) {
  servers.ServiceFile("services.txt", ServiceReply("true", "raster", "x^y"));
  servers.SetFaults(R"({"/PatchWebServer/Services/List.aspx": {"stall": 0}})");
  PatchApp app;
  app.config.test_mode = 3;
  PageDouble page(&app);
  page.SetConfig("127.0.0.1", servers.service_port(), "127.0.0.1", "");
  bool result = false;
  std::thread worker([&] { result = app.RunPatch(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.RequestStop();
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(log.Has(K7LOG_ALWAYS, "MessageBox")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ALWAYS, "patch run stopped")) << log.All();
}

// ---- SetState ----

TEST_F(PatchRunTest, RepeatedStatePostsAndCallsNothing) {
  PatchApp app;
  PageDouble page(&app);
  EXPECT_EQ(app.SetState(PS_QUERY_SERVICE), 1);
  EXPECT_EQ(app.SetState(PS_QUERY_SERVICE), 0);
  EXPECT_EQ(page.Names(), (Lines{"PS_QUERY_SERVICE"}));
  EXPECT_EQ(TakePosted(), (Pairs{{0, 1}}));
  EXPECT_EQ(log.Count(K7LOG_ALWAYS, "ERROR: duplicate state (1)"), 1);
  EXPECT_EQ(log.Count(K7LOG_ALWAYS, "NOTICE: set state (1)"), 2);
}

// The window answers PS_PRE_DOWNLOADING's message with PS_DOWNLOADING from its own thread, while
// the worker that set PS_PRE_DOWNLOADING may not yet have told the page: the page must still hear
// the states in the order they were set (a page that heard them the other way round showed "ready"
// during the whole download, with its Pause button off).
class SlowPage : public PageDouble {
 public:
  using PageDouble::PageDouble;
  int P2WStageChanged(const char* stageName) override {
    // The worker's call is the slow one: another thread's state change comes meanwhile.
    if (std::string(stageName) == "PS_PRE_DOWNLOADING") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return PageDouble::P2WStageChanged(stageName);
  }
};

TEST_F(PatchRunTest, ThePageHearsStatesInTheOrderTheyWereSet) {
  PatchApp app;
  SlowPage page(&app);
  app.state = PS_INIT_DOWNLOAD;
  std::thread worker([&] { app.SetState(PS_PRE_DOWNLOADING); });
  // The window thread: as soon as the state is stored, the next one follows.
  while (app.state != PS_PRE_DOWNLOADING) std::this_thread::yield();
  app.SetState(PS_DOWNLOADING);
  worker.join();
  EXPECT_EQ(page.Names(), (Lines{"PS_PRE_DOWNLOADING", "PS_DOWNLOADING"}));
  TakePosted();
}

TEST_F(PatchRunTest, RacingDownloadStartsStartOneThread) {
  ASSERT_TRUE(CreateDownloadManager());
  DownloadManager* manager = GetDownloadManager();
  PatchApp app;
  PageDouble page(&app);
  constexpr int kThreads = 8;
  // Many rounds, so that a check and a store made apart would be caught racing.
  for (int round = 0; round < 50; ++round) {
    app.state = PS_PRE_DOWNLOADING;
    int before = manager->ThreadStarts();
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        app.SetState(PS_DOWNLOADING);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(manager->ThreadStarts() - before, 1) << "round " << round;
    ASSERT_EQ(TakePosted(), (Pairs{{PS_PRE_DOWNLOADING, PS_DOWNLOADING}})) << "round " << round;
  }
  // From the pause the download thread goes on by itself: nothing is started.
  app.state = PS_PAUSE;
  int before = manager->ThreadStarts();
  app.SetState(PS_DOWNLOADING);
  EXPECT_EQ(manager->ThreadStarts(), before);
  EXPECT_EQ(TakePosted(), (Pairs{{PS_PAUSE, PS_DOWNLOADING}}));
}

TEST_F(PatchRunTest, PostedChangesFormOneChain) {
  // Threads moving the state at once: the window must see every change in the order the state
  // took them, each starting where the last one ended.
  PatchApp app;
  PageDouble page(&app);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int k = 0; k < 200; ++k) app.SetState(1 + (i + k) % 6);
    });
  }
  for (auto& t : threads) t.join();
  Pairs posted = TakePosted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.front().first, PS_INIT);
  for (size_t i = 1; i < posted.size(); ++i) {
    ASSERT_EQ(posted[i].first, posted[i - 1].second) << "change " << i;
    ASSERT_NE(posted[i].first, posted[i].second);
  }
  EXPECT_EQ(posted.back().second, app.state);
}

}  // namespace
