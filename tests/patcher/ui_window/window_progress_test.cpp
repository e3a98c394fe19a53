// The progress the window sends the page on each tick, by patch state: the counter each state reads,
// the states that send nothing, and an apply that has done nothing yet, which is sent as step 1.
#include <cstdlib>

#include <gtest/gtest.h>

#include "patcher/engine/download_manager.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/mount_table.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui_window/recording_view.h"

namespace {

class WindowProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No system bus here: a keep-awake call would take its no-bus path.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-test-bus", 1);
    app_ = GetPatchApp();
    saved_state_ = app_->state;
    ASSERT_TRUE(CreateDuskmereFileSystem());
    view_ = new cvtest::RecordingView;
    InstallWebView(view_);
  }
  void TearDown() override {
    DestroyWebView();
    DestroyDownloadManager();
    DestroyDuskmereFileSystem();
    MasterPakProgress()->done = 0;
    MasterPakProgress()->total = 0;
    app_->state = saved_state_;
  }

  PatchApp* app_ = nullptr;
  int saved_state_ = PS_INIT;
  cvtest::RecordingView* view_ = nullptr;
};

TEST_F(WindowProgressTest, EachTickSendsTheCounterOfTheState) {
  struct Case {
    const char* name;
    int state;
    uint64_t fs_done, fs_total;          // the file system's counter (unpacking, applying)
    uint32_t master_done, master_total;  // the master pak check's
    bool manager;                        // a download manager (without a proxy yet)
    const char* step;                    // "" when no progress is sent
    const char* goal;
  } cases[] = {
      {"unpacking", PS_UNPACK, 10, 100, 0, 0, false, "d:10", "d:100"},
      {"unpacking done", PS_UNPACK, 100, 100, 0, 0, false, "", ""},
      {"master pak check", PS_VERIFY_MASTER_PAK, 0, 0, 3, 7, false, "d:3", "d:7"},
      {"master pak check done", PS_VERIFY_MASTER_PAK, 0, 0, 7, 7, false, "", ""},
      {"downloading without a manager", PS_DOWNLOADING, 0, 0, 0, 0, false, "", ""},
      {"downloading before the proxy reports", PS_DOWNLOADING, 0, 0, 0, 0, true, "", ""},
      {"applying, nothing done yet", PS_APPLYING, 0, 500, 0, 0, false, "d:1", "d:500"},
      {"applying", PS_APPLYING, 250, 500, 0, 0, false, "d:250", "d:500"},
      {"applying past the total", PS_APPLYING, 600, 500, 0, 0, false, "d:500", "d:500"},
      {"querying the patch list", PS_QUERY_PATCH, 10, 100, 3, 7, false, "", ""},
      {"paused", PS_PAUSE, 10, 100, 3, 7, true, "", ""},
      {"completed", PS_COMPLETED, 10, 100, 3, 7, false, "", ""},
  };
  PatchWindow window;  // not shown: the tick's progress needs no screen
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCounter* counter = GetDuskmereFileSystem()->GetProgressCounter();
    counter->done = c.fs_done;
    counter->total = c.fs_total;
    MasterPakProgress()->done = c.master_done;
    MasterPakProgress()->total = c.master_total;
    if (c.manager) {
      ASSERT_TRUE(CreateDownloadManager());
      GetDownloadManager()->GetProgress()->done.store(40);
      GetDownloadManager()->GetProgress()->total.store(90);
    }
    app_->state = c.state;
    view_->data.clear();
    window.Update();
    EXPECT_EQ(view_->Value("step"), c.step);
    EXPECT_EQ(view_->Value("goal"), c.goal);
    DestroyDownloadManager();
  }
}

}  // namespace
