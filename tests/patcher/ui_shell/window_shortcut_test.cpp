// The window's start-up decides on the desktop shortcut: made once per channel for the default
// launch, never for launcher, dummy-provider, region, NFT or patch-only starts. The window runs
// under SDL's offscreen driver; desktop, product-root (the shortcut's icon) and save-game folders are
// temporary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/path/paths.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/desktop_shortcut.h"
#include "patcher/ui/patch_window.h"
#include "platform/system/machine.h"
#include "platform/ui/window_messages.h"
#include "support/test_files.h"

namespace {

class WindowShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests bring their own view (or none): no browser is started.
    PatchWindow::make_web_view = [] { return false; };
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-test-bus", 1);
    setenv("CV_DESKTOP_DIR", desktop_.path().c_str(), 1);
    setenv("CV_PRODUCT_ROOT_DIR", product_root_.path().c_str(), 1);
    CvSetSaveGameDir(save_.path().c_str());
    app_ = GetPatchApp();
    app_->view_width = 800;
    app_->view_height = 600;
    app_->state = PS_INIT;
    app_->channel_index = 1;
    app_->launcher_urls[1] = "https://play.example.test/ka";
    app_->user_settings = UserSettings();
    ASSERT_TRUE(CvInitWindowMessages());
  }
  void TearDown() override {
    CvShutdownWindowMessages();
    app_->launcher_urls[1] = "";
    app_->channel_index = 0;
    app_->config.patch_only = false;
    CvSetSaveGameDir("");
    unsetenv("CV_PRODUCT_ROOT_DIR");
    unsetenv("CV_DESKTOP_DIR");
  }
  // One start of the window: made, then destroyed.
  void Start() {
    ASSERT_TRUE(app_->InitWindow());
    DestroyPatchWindow();
    // What the start left in the queue goes through the dispatch, which frees the data a message
    // carries (a launcher link left open by an earlier test posts its frames here).
    CvWindowMessage msg;
    while (CvPeekWindowMessage(&msg)) CvDispatchWindowMessage(&msg);
  }
  std::string Link() { return desktop_ / DesktopShortcut::FileName(1); }

  cvtest::TempDir desktop_, product_root_, save_;
  PatchApp* app_ = nullptr;
};

}  // namespace

TEST_F(WindowShortcut, MadeOnceForTheDefaultLaunch) {
  Start();
  ASSERT_TRUE(cvtest::Exists(Link()));
  EXPECT_NE(cvtest::ReadText(Link()).find("\nIcon=" + (product_root_ / "icons/Lumenfield.png") + "\n"), std::string::npos);
  EXPECT_EQ(app_->user_settings.shortcut_made[1], 1);
  EXPECT_EQ(cvtest::ReadText(save_ / "license.cfg").at(6), 1);
  // The next start of the channel reads the flag and makes no shortcut, even when it was removed.
  app_->user_settings = UserSettings();
  cvtest::RemoveTree(Link());
  Start();
  EXPECT_FALSE(cvtest::Exists(Link()));
}

TEST_F(WindowShortcut, NoneForOtherStarts) {
  struct Row {
    const char* what;
    void (*set)(PatchApp*);
    void (*clear)(PatchApp*);
  } rows[] = {
      {"launcher", [](PatchApp* a) { a->orvel_parser = new OrvelTokenParser; },
       [](PatchApp* a) { delete a->orvel_parser; a->orvel_parser = nullptr; }},
      {"dummy provider", [](PatchApp* a) { a->dummy_provider = new DummyProviderMarker; },
       [](PatchApp* a) { delete a->dummy_provider; a->dummy_provider = nullptr; }},
      {"region", [](PatchApp* a) { a->thailand_parser = new ThailandParser; },
       [](PatchApp* a) { delete a->thailand_parser; a->thailand_parser = nullptr; }},
      {"nft", [](PatchApp* a) { a->nft_parser = new CorvaneNFTParser; },
       [](PatchApp* a) { delete a->nft_parser; a->nft_parser = nullptr; }},
      {"patch only", [](PatchApp* a) { a->config.patch_only = true; }, [](PatchApp* a) { a->config.patch_only = false; }},
  };
  for (const Row& r : rows) {
    r.set(app_);
    app_->user_settings = UserSettings();
    Start();
    r.clear(app_);
    EXPECT_FALSE(cvtest::Exists(Link())) << r.what;
    EXPECT_EQ(app_->user_settings.shortcut_made[1], 0) << r.what;
  }
}

// The shortcut waits for the service pack only on a system whose version cannot be read, or on
// Windows XP before service pack 3; the kernel this runs on is neither, so the shortcut above is
// made.
TEST(WindowServicePack, OnlyAnUnreadableVersionOrAnOldXpNeedsIt) {
  constexpr CvSystemFamily kWindows = CvSystemFamily::kWindowsNt, kLinux = CvSystemFamily::kLinux;
  struct Row {
    bool read;
    CvSystemVersion version;
    bool needs;
  } rows[] = {
      {false, {kWindows, 0, 0, 0}, true},
      {false, {kWindows, 6, 1, 1}, true},
      {true, {kWindows, 5, 1, 0}, true},
      {true, {kWindows, 5, 1, 2}, true},
      {true, {kWindows, 5, 1, 3}, false},
      {true, {kWindows, 5, 1, 4}, false},
      {true, {kWindows, 6, 1, 0}, false},  // the run warns about Windows 7 without its service pack; the shortcut does not wait
      {true, {kWindows, 6, 0, 1}, false},
      {true, {kWindows, 5, 2, 0}, false},
      {true, {kWindows, 6, 2, 0}, false},
      {true, {kWindows, 0, 0, 0}, false},
      {true, {kLinux, 5, 1, 0}, false},  // a kernel with the numbers of XP
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PatchWindow::NeedsServicePack(r.read, r.version), r.needs)
        << (r.read ? "" : "unread ") << (r.version.family == kLinux ? "Linux " : "Windows ") << r.version.major << "."
        << r.version.minor << " sp" << r.version.service_pack;
  }
  CvSystemVersion running{};
  ASSERT_TRUE(CvGetSystemVersion(&running));
  EXPECT_FALSE(PatchWindow::NeedsServicePack(true, running)) << running.major << "." << running.minor;
  EXPECT_FALSE(PatchWindow::NeedsServicePack());
}
