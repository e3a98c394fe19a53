// The application object in this process: the start-up chores, the main loop over the window
// messages, and a shut-down that stops the worker before anything it uses goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/text/string_utils.h"
#include "engine_test_support.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/mount_table.h"
#include "platform/ui/window_messages.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Exercises PatchApp in three groups: the file chores around start and shut-down, the message loop
// in Run, and the stopping of the worker thread. The message queue, the window procedure and the
// file system are process-wide, so they are set up and taken down around the tests that use them.
// The worker tests put a thread into app.worker_thread and let Run or Shutdown settle it. A worker
// that ignores the stop ends the whole process, so that case runs in a started copy of this
// program.
TEST(StartupChores, UpdateLeftoversAreNamesEndingInTheMarker) {
  // The rows mark the edges of the rule: "x.A___b" counts although text follows the marker, while
  // "notes___.txt" does not, its marker standing before the dot. With 14 characters after the dot
  // the marker ends on the 17th byte; with 16 it would end on the 19th and is missed.
  struct Row {
    const char* name;
    bool leftover;
  } rows[] = {
      {"libcvcommon.so___", true}, {"patcher___", true},       {"patcher.___", true},
      {"PATCHER.SO___", true},     {"x.A___b", true},          {"notes___.txt", false},
      {"patcher", false},          {"libcvcommon.so", false},  {"a.b/c___", false},
      {"a.b:c___", false},         {"x.0123456789abcdef___", false},  // the marker lies past the 17 bytes tested
      {"x.0123456789abcd___", true}, {"__", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsUpdateLeftover(r.name), r.leftover) << r.name;
}

TEST(StartupChores, LeftoversAreDeletedOthersStay) {
  cvtest::TempDir dir;
  for (const char* f : {"libcvcommon.so___", "patcher___", "patcher.___", "notes___.txt", "patcher", "libcvcommon.so"})
    cvtest::WriteText(dir / f, "x");
  // This name carries the marker too, so being a folder is what keeps it out of the count of 3.
  mkdir((dir / "folder.___").c_str(), 0755);
  EXPECT_EQ(DeleteUpdateLeftoversIn(dir.path().c_str()), 3);
  EXPECT_FALSE(cvtest::Exists(dir / "libcvcommon.so___"));
  EXPECT_FALSE(cvtest::Exists(dir / "patcher___"));
  EXPECT_FALSE(cvtest::Exists(dir / "patcher.___"));
  EXPECT_TRUE(cvtest::Exists(dir / "notes___.txt"));
  EXPECT_TRUE(cvtest::Exists(dir / "patcher"));
  EXPECT_TRUE(cvtest::Exists(dir / "libcvcommon.so"));
  EXPECT_TRUE(cvtest::Exists(dir / "folder.___")) << "folders are never deleted";
}

TEST(StartupChores, TruncationLeavesOneByte) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "game_pak", std::string(100000, 'p'));
  EXPECT_TRUE(TruncateToOneByte((dir / "game_pak").c_str()));
  EXPECT_EQ(cvtest::ReadText(dir / "game_pak"), "p");
  // A missing file gives false and must not come into being on the way, as it would if it were
  // opened with a create flag.
  EXPECT_FALSE(TruncateToOneByte((dir / "missing").c_str()));
  EXPECT_FALSE(cvtest::Exists(dir / "missing"));
}

TEST(StartupChores, ShutdownAfterAnInterruptedApplyTruncatesThePak) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "game_pak", std::string(4096, 'p'));
  PatchApp app;
  // Shutdown looks for game_pak below working_folder, so the folder has to be set as well as the
  // flag.
  CvCopyString(app.working_folder, sizeof(app.working_folder), dir.path().c_str());
  app.apply_interrupted = true;
  app.Shutdown();
  EXPECT_EQ(cvtest::ReadText(dir / "game_pak"), "p");
}

TEST(StartupChores, TheOldLogMovesIntoLogBackupsUnderItsTime) {
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv; later old_tz is only
  // compared with null.
  std::string saved = old_tz != nullptr ? old_tz : "";
  // The backup's name carries the log's modification time, so a fixed zone gives the same name on
  // every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  cvtest::TempDir dir;
  std::string log = dir / "Patcher.log";
  cvtest::WriteText(log, "old run\n");
  struct timeval times[2] = {{1714555800, 0}, {1714555800, 0}};  // 2024-05-01 09:30:00 UTC
  ASSERT_EQ(utimes(log.c_str(), times), 0);
  PatchApp app;
  // There is no LogBackups folder yet, so the move has to create it.
  app.BackupLogFile(log.c_str());
  EXPECT_FALSE(cvtest::Exists(log));
  EXPECT_EQ(cvtest::ReadText(dir / "LogBackups/Patcher Date(2024 05 01) Time(09 30 00).log"), "old run\n");
  // No log yet: nothing to move, nothing fails.
  app.BackupLogFile(log.c_str());
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(StartupChores, SixtyFourBitNeedsTheSwitch) {
  PatchApp app;
  // With the switch off the answer is false whatever the machine; the second call shows that the
  // flag is worked out anew from the current config.
  app.config.use_64binaries = false;
  app.Is64BitOs();
  EXPECT_FALSE(app.allow_64bit);
  app.config.use_64binaries = true;
  app.Is64BitOs();
  EXPECT_EQ(app.allow_64bit, sizeof(void*) == 8) << "this machine is 64-bit when the build is";
}

TEST(StartupChores, MessageDefaults) {
  PatchApp app;
  EXPECT_STREQ(app.messages[MSG_INSUFFICIENT_VOLUME], "not enough disk free space about %.1f%s");
  EXPECT_STREQ(app.messages[MSG_WARNING_MULTI_CLIENT], "Can not patch with multi client.");
  EXPECT_STREQ(app.messages[MSG_NEXT_MEDIA], "");
  EXPECT_EQ(app.state, PS_INIT);
  EXPECT_EQ(app.worker_thread, nullptr);
  EXPECT_EQ(app.login_key[0], 0);
}

// ---- the main loop ----

std::atomic<int> g_dispatched{0};
std::atomic<uintptr_t> g_last_wparam{0};
void RecordingProc(const CvWindowMessage* msg) {
  // Other messages are passed over, so they can not disturb the count of 50.
  if (msg->message == WM_USER + 1) {
    g_last_wparam = msg->wparam;
    ++g_dispatched;
  }
}

TEST(MainLoop, MessagesFromAnyThreadAreDispatchedUntilQuit) {
  ASSERT_TRUE(CvInitWindowMessages());
  CvSetWindowProc(&RecordingProc);
  g_dispatched = 0;
  PatchApp app;
  std::thread poster([] {
    for (uintptr_t i = 1; i <= 50; ++i) CvPostWindowMessage(WM_USER + 1, i, -static_cast<intptr_t>(i));
    // Posted last and from the same thread, so Run has to dispatch the 50 messages before it sees
    // the quit.
    CvPostQuitMessage(0);
  });
  EXPECT_FALSE(app.Run());
  poster.join();
  EXPECT_EQ(g_dispatched.load(), 50);
  EXPECT_EQ(g_last_wparam.load(), 50u) << "in order";
  CvSetWindowProc(nullptr);
  CvShutdownWindowMessages();
}

TEST(MainLoop, AnIdleWaitEndsWhenAMessageIsPosted) {
  ASSERT_TRUE(CvInitWindowMessages());
  CvWindowMessage msg;
  // Taking the messages out does not clear the wake-up that their posts left, hence the
  // zero-length wait after it.
  while (CvPeekWindowMessage(&msg)) {
  }
  CvWaitForWindowMessage(0);  // forget earlier posts
  auto t0 = std::chrono::steady_clock::now();
  CvWaitForWindowMessage(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(29)) << "nothing posted: the whole time";
  std::thread poster([] {
    usleep(50 * 1000);
    CvPostWindowMessage(WM_USER + 7, 1, 2);
  });
  t0 = std::chrono::steady_clock::now();
  // A lost wake-up would run the full 20 s and miss the 10 s bound, while a slow machine still
  // passes.
  CvWaitForWindowMessage(20000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  poster.join();
  ASSERT_TRUE(CvPeekWindowMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 7);
  // A post made before the wait ends it at once.
  CvPostWindowMessage(WM_USER + 7, 3, 4);
  t0 = std::chrono::steady_clock::now();
  CvWaitForWindowMessage(20000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  while (CvPeekWindowMessage(&msg)) {
  }
  CvShutdownWindowMessages();
}

TEST(MainLoop, ATickIsDueAfter25MsAlsoAcrossTheCounterWrap) {
  // The difference is taken in unsigned 32-bit arithmetic: from 0xFFFFFFF0 to 8 is 16 + 8 = 24 ms,
  // not yet due, and to 9 it is 25.
  EXPECT_FALSE(PatchApp::TickDue(1024, 1000));
  EXPECT_TRUE(PatchApp::TickDue(1025, 1000));
  EXPECT_FALSE(PatchApp::TickDue(8, 0xFFFFFFF0u));
  EXPECT_TRUE(PatchApp::TickDue(9, 0xFFFFFFF0u));
  // From 9 to 0xFFFFFFF0 is 4294967271 ms unsigned; as a signed number it would be -25 and the
  // tick would not be due.
  EXPECT_TRUE(PatchApp::TickDue(0xFFFFFFF0u, 9)) << "a long pause";
}

TEST(MainLoop, TheLoopForgetsAnEndedWorker) {
  ASSERT_TRUE(CvInitWindowMessages());
  PatchApp app;
  app.worker_thread = CvBeginThread([](void*) -> unsigned { return 0; }, nullptr, 0);
  ASSERT_NE(app.worker_thread, nullptr);
  // 200 ms is room for several 25 ms ticks, in which Run can notice the ended thread and set
  // last_tick.
  std::thread quitter([] {
    usleep(200 * 1000);
    CvPostQuitMessage(0);
  });
  EXPECT_FALSE(app.Run());
  quitter.join();
  EXPECT_EQ(app.worker_thread, nullptr);
  EXPECT_NE(app.last_tick, 0u);
  CvShutdownWindowMessages();
}

// ---- stopping ----

struct WorkerProbe {
  PatchApp* app;
  // No one sets this event, so the worker's infinite wait can end only through the stop request.
  HANDLE never;
  std::atomic<unsigned> wait_result{0};
  std::atomic<bool> file_system_alive_at_end{false};
};

unsigned WaitingWorker(void* arg) {
  auto* probe = static_cast<WorkerProbe*>(arg);
  probe->wait_result = probe->app->WaitOrStop(probe->never, INFINITE);
  // Still busy for a moment after the stop request: what it uses must still be there.
  usleep(100 * 1000);
  // Read just before the thread ends: a Shutdown that destroyed the file system without waiting
  // for the worker would leave false here.
  probe->file_system_alive_at_end = GetDuskmereFileSystem() != nullptr;
  return 0;
}

TEST(Stopping, ShutdownStopsTheWorkerBeforeDestroyingWhatItUses) {
  ASSERT_TRUE(CreateDuskmereFileSystem());
  PatchApp app;
  WorkerProbe probe{&app, CvCreateEvent(true)};
  app.worker_thread = CvBeginThread(&WaitingWorker, &probe, 0);
  ASSERT_NE(app.worker_thread, nullptr);
  app.Shutdown();
  EXPECT_EQ(probe.wait_result.load(), PatchApp::kStopped);
  EXPECT_TRUE(probe.file_system_alive_at_end.load());
  EXPECT_EQ(GetDuskmereFileSystem(), nullptr);
  EXPECT_EQ(app.worker_thread, nullptr);
  CvCloseSyncObject(probe.never);
}

TEST(Stopping, WaitsReportTheirObjectOrTheStop) {
  PatchApp app;
  HANDLE event = CvCreateEvent(true);
  EXPECT_EQ(app.WaitOrStop(event, 10), kCvWaitTimeout);
  CvSetEvent(event);
  EXPECT_EQ(app.WaitOrStop(event, 10), kCvWaitSignaled);
  EXPECT_FALSE(app.StopRequested());
  EXPECT_FALSE(app.SleepOrStop(1));
  app.RequestStop();
  EXPECT_TRUE(app.StopRequested());
  // The event was set and the stop requested, and the stop is reported: the reverse of
  // PageLink::WaitConfig, which takes its open gate first.
  EXPECT_EQ(app.WaitOrStop(event, INFINITE), PatchApp::kStopped) << "the stop request wins";
  EXPECT_TRUE(app.SleepOrStop(60000));
  CvCloseSyncObject(event);
}

// Runs only in the copy of this program started below.
TEST(Stopping, DISABLED_StuckWorkerChild) {
  const char* log = getenv("CV_TEST_STUCK_LOG");
  // Without the variable the test fails here, before Shutdown can end the test program itself.
  ASSERT_NE(log, nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(log, nullptr));
  static PatchApp app;
  app.SetWorkerStopTimeout(200);
  app.worker_thread = CvBeginThread([](void*) -> unsigned {
    CrySleep(60000);  // ignores the stop request
    return 0;
  }, nullptr, 0);
  app.Shutdown();
  // Reached only if Shutdown returns; 3 then tells the parent so, since it expects 255.
  _exit(3);
}

TEST(Stopping, AWorkerThatDoesNotStopEndsTheProcess) {
  cvtest::TempDir dir;
  std::string log = dir / "stuck.log";
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  setenv("CV_TEST_STUCK_LOG", log.c_str(), 1);
  // Both flags are needed: the filter picks the one child test, and a DISABLED_ test is skipped
  // without the other.
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=Stopping.DISABLED_StuckWorkerChild", nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  unsetenv("CV_TEST_STUCK_LOG");
  ASSERT_NE(child, nullptr);
  // 30 s is well short of the worker's 60 s sleep, so a child that waits for its worker to finish
  // fails here.
  ASSERT_EQ(CvWaitForSyncObject(child, 30000), 0u);
  int code = -1;
  ASSERT_TRUE(CvGetExitCodeProcess(child, &code));
  CvCloseSyncObject(child);
  EXPECT_EQ(code, 255);
  std::string text = cvtest::ReadText(log);
  EXPECT_NE(text.find("the worker did not stop within 200 ms; ending the process"), std::string::npos) << text;
  EXPECT_EQ(text.find("DestroyDownloadManager"), std::string::npos) << "nothing was destroyed under the worker";
}

}  // namespace
