// The patch window under SDL's offscreen video driver: pictures read back from the window surface,
// pushed mouse events, state changes from several threads, the page's pause and resume, the
// completion sound through the disk audio driver and the keep-awake ticks.
#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "patcher/engine/download_manager.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/resources/resource_files.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui_window/recording_view.h"
#include "platform/ui/keep_awake.h"
#include "platform/ui/window.h"
#include "platform/ui/window_messages.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

int g_terminated = 0;
void RecordTerminate(int code) { g_terminated = code == -1 ? 1 : 2; }

// What the window was like while its page was being made (seen from the web view's creation).
bool g_shown_while_page_made = true;
bool g_presented_while_page_made = true;
bool NoteWindowWhilePageIsMade() {
  CvWindow* window = GetPatchWindow()->window();
  CvImage shot;
  g_shown_while_page_made = CvIsWindowShown(window);
  g_presented_while_page_made = CvReadWindowSurface(window, &shot);
  return false;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests bring their own view (or none): no browser is started.
    PatchWindow::make_web_view = [] { return false; };
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // No system bus here: the keep-awake call takes its no-bus path in every run.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/cv-test-bus", 1);
    app_ = GetPatchApp();
    app_->view_width = 1000;
    app_->view_height = 700;
    app_->state = PS_INIT;
    GetPageLink()->Reset();
    PatchWindow::terminate_process = &RecordTerminate;
    g_terminated = 0;
    ASSERT_TRUE(CvInitWindowMessages());
  }

  void TearDown() override {
    DestroyPatchWindow();
    DestroyDownloadManager();
    Pump();
    CvShutdownWindowMessages();
    delete app_->orvel_parser;
    app_->orvel_parser = nullptr;
    delete app_->dummy_provider;
    app_->dummy_provider = nullptr;
    app_->state = PS_INIT;
  }

  // Starts the window with a recording view in place of the page.
  PatchWindow* Open() {
    EXPECT_TRUE(app_->InitWindow());
    view_ = new cvtest::RecordingView;
    InstallWebView(view_);
    return GetPatchWindow();
  }

  // Dispatches every queued message; the states seen on the way are appended to states. SDL ends
  // a round of polling at the events that were queued when it began, so messages posted while
  // dispatching come in the next round.
  void Pump(std::vector<int>* states = nullptr, bool* quit = nullptr) {
    CvWindowMessage msg;
    for (int round = 0; round < 3; ++round) {
      while (CvPeekWindowMessage(&msg)) {
        if (msg.message == WM_QUIT) {
          if (quit != nullptr) *quit = true;
          continue;
        }
        if (msg.message == WM_PATCH_STATE && states != nullptr) states->push_back(static_cast<int>(msg.lparam));
        CvDispatchWindowMessage(&msg);
      }
    }
  }

  static CvImage Background(int id) {
    size_t size = 0;
    const unsigned char* bytes = PatcherResource(id, &size);
    CvImage image;
    EXPECT_TRUE(CvDecodeBmp(bytes, size, &image));
    return image;
  }

  PatchApp* app_ = nullptr;
  cvtest::RecordingView* view_ = nullptr;
};

TEST_F(WindowTest, HiddenWhileThePageIsMadeThenShownWithTheBackground) {
  PatchWindow::make_web_view = &NoteWindowWhilePageIsMade;
  ASSERT_TRUE(app_->InitWindow());
  PatchWindow* window = GetPatchWindow();
  // The browser may take seconds to start: nothing of the window is on the screen meanwhile.
  EXPECT_FALSE(g_shown_while_page_made);
  EXPECT_FALSE(g_presented_while_page_made);
  EXPECT_TRUE(CvIsWindowShown(window->window()));
  // Its first frame is the picture (the 1000x700 window is larger: black beyond it).
  CvImage shot;
  ASSERT_TRUE(CvReadWindowSurface(window->window(), &shot));
  CvImage want = Background(kResourceBackground);
  ASSERT_EQ(shot.width, 1000);
  for (int y = 0; y < 700; y += 37) {
    for (int x = 0; x < 1000; x += 41) {
      uint32_t expected = x < want.width && y < want.height ? want.pixels[y * want.width + x] : 0;
      ASSERT_EQ(shot.pixels[y * shot.width + x], expected) << x << "," << y;
    }
  }
}

TEST_F(WindowTest, ResizeKeepsThePlaceAndTheBackBufferFollows) {
  PatchWindow* window = Open();
  int x0, y0;
  CvGetWindowRect(window->window(), &x0, &y0, nullptr, nullptr);
  CvImage picture = Background(kResourceBackground);
  struct Case {
    const char* name;
    int width, height;
    bool taken;
  } cases[] = {
      {"smaller than the picture", 640, 480, true},
      {"larger than the picture", 1024, 768, true},
      {"no width", 0, 480, false},
      {"a negative height", 640, -1, false},
      {"smaller again", 300, 200, true},
  };
  int want_w = 1000, want_h = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->Resize(c.width, c.height);
    if (c.taken) {
      want_w = c.width;
      want_h = c.height;
    }
    int x, y, w, h;
    CvGetWindowRect(window->window(), &x, &y, &w, &h);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
    EXPECT_EQ(w, want_w);
    EXPECT_EQ(h, want_h);
    window->Update();
    CvImage shot;
    ASSERT_TRUE(CvReadWindowSurface(window->window(), &shot));
    ASSERT_EQ(shot.width, want_w);
    ASSERT_EQ(shot.height, want_h);
    auto at = [&](int px, int py) { return shot.pixels[static_cast<size_t>(py) * shot.width + px]; };
    EXPECT_EQ(at(5, 5), picture.pixels[5 * picture.width + 5]);
    int cx = std::min(want_w, picture.width) - 1, cy = std::min(want_h, picture.height) - 1;
    EXPECT_EQ(at(cx, cy), picture.pixels[cy * picture.width + cx]);
    // Beyond the picture the new back buffer is black; the page is drawn at the new size.
    if (want_w > picture.width) {
      EXPECT_EQ(at(want_w - 1, want_h - 1), 0u);
    }
    EXPECT_EQ(at(want_w / 3, want_h / 3), cvtest::RecordingView::kPageColour);
  }
}

TEST(FormatByteSize, UnitsAndTheirBoundaries) {
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {1024, "1024B"},
      {1025, "1.0KB"},
      {1536, "1.5KB"},
      {1048576, "1024.0KB"},
      {1048577, "1.0MB"},
      {1073741824, "1024.0MB"},
      {1073741825, "1.0GB"},
      {4294967295ull, "4.0GB"},
      {4294967296ull, "4.0GB"},
      {6442450944ull, "6.0GB"},
      // Single precision: the count is rounded to a float before the division, which takes these
      // two back below the half-way mark of the last digit (in double: "1.1GB" and "1000.1MB").
      {1127428916ull, "1.0GB"},
      {1048628430ull, "1000.0MB"},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(FormatByteSize(out, sizeof out, c.bytes), out);
    EXPECT_STREQ(out, c.want) << c.bytes;
  }
  // The text is cut to the room given, and always ended.
  char small[4];
  FormatByteSize(small, sizeof small, 1536);
  EXPECT_STREQ(small, "1.5");
}

TEST_F(WindowTest, InstallerPageOpensOnlyAWebAddress) {
  // xdg-open is found on PATH: a recording stand-in there shows what the desktop was asked to open
  // (the real one would start a browser).
  cvtest::TempDir dir;
  const std::string record = dir.path() + "/opened";
  const std::string script = dir.path() + "/xdg-open";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n", record.c_str());
  fclose(f);
  chmod(script.c_str(), 0755);
  std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  PatchWindow* window = Open();
  struct Case {
    const char* setting;
    bool opened;
  } cases[] = {
      {"file:///etc/passwd", false},
      {"", false},
      {"/usr/bin/xterm", false},
      {"https://installer.example.test/get?os=linux&x=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    app_->config.installer_page = c.setting;
    cvtest::LogRecorder log;
    EXPECT_TRUE(window->OpenInstallerPage());
    if (!c.opened) {
      EXPECT_FALSE(log.entries.empty()) << "a page not opened is logged";
    }
  }
  setenv("PATH", saved.c_str(), 1);
  app_->config.installer_page = "";
  // Only the web address reached the desktop, whole, as one argument.
  std::string opened;
  for (int i = 0; i < 250 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    opened = cvtest::ReadText(record);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cvtest::ReadText(record), "https://installer.example.test/get?os=linux&x=1\n");
}

TEST_F(WindowTest, SizeAndBackgroundFollowTheLaunchKind) {
  struct Case {
    const char* name;
    bool orvel;
    bool dummy;
    int width, height, background;
  } cases[] = {
      {"default launch", false, false, 1000, 700, kResourceBackground},
      {"Orvel launcher", true, false, 800, 640, kResourceBackgroundOrvel},
      {"dummy provider", false, true, 800, 640, kResourceBackground},
  };
  CvImage b184 = Background(kResourceBackground), b185 = Background(kResourceBackgroundOrvel);
  ASSERT_EQ(b184.width, 800);
  ASSERT_EQ(b184.height, 640);
  ASSERT_NE(b184.pixels[0], b185.pixels[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->orvel_parser = c.orvel ? new OrvelTokenParser : nullptr;
    app_->dummy_provider = c.dummy ? new DummyProviderMarker : nullptr;
    PatchWindow* window = Open();
    ASSERT_NE(window, nullptr);
    int x, y, w, h, dw, dh;
    CvGetWindowRect(window->window(), &x, &y, &w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    ASSERT_TRUE(CvGetDesktopSize(&dw, &dh));
    EXPECT_EQ(x, (dw - w) / 2);
    EXPECT_EQ(y, (dh - h) / 2);
    window->Update();
    CvImage shot;
    ASSERT_TRUE(CvReadWindowSurface(window->window(), &shot));
    ASSERT_EQ(shot.width, c.width);
    const CvImage& want = c.background == kResourceBackground ? b184 : b185;
    // Around the page the picture shows; the page is drawn over it.
    for (int py : {5, 300, 630}) {
      EXPECT_EQ(shot.pixels[py * shot.width + 5], want.pixels[py * want.width + 5]) << "row " << py;
    }
    EXPECT_EQ(shot.pixels[(c.height / 3) * shot.width + c.width / 3], cvtest::RecordingView::kPageColour);
    DestroyPatchWindow();
    delete app_->orvel_parser;
    app_->orvel_parser = nullptr;
    delete app_->dummy_provider;
    app_->dummy_provider = nullptr;
  }
}

// Pushes a left-button drag from (x0, y0) by (dx, dy) in window coordinates.
void PushDrag(int x0, int y0, int dx, int dy) {
  SDL_Event e;
  SDL_zero(e);
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x0;
  e.button.y = y0;
  SDL_PushEvent(&e);
  SDL_zero(e);
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x0 + dx;
  e.motion.y = y0 + dy;
  SDL_PushEvent(&e);
  SDL_zero(e);
  e.type = SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x0 + dx;
  e.button.y = y0 + dy;
  SDL_PushEvent(&e);
}

TEST_F(WindowTest, DragMovesTheWindowUntilTheLegalPopup) {
  PatchWindow* window = Open();
  int x0, y0;
  CvGetWindowRect(window->window(), &x0, &y0, nullptr, nullptr);
  PushDrag(10, 10, 20, 15);
  Pump();
  int x1, y1;
  CvGetWindowRect(window->window(), &x1, &y1, nullptr, nullptr);
  EXPECT_EQ(x1, x0 + 20);
  EXPECT_EQ(y1, y0 + 15);
  // The page sees the same input in window coordinates.
  ASSERT_EQ(view_->input.size(), 3u);
  EXPECT_EQ(view_->input[0], "down 10 10");
  EXPECT_EQ(view_->input[1], "move 30 25");

  window->DisableDrag();
  PushDrag(10, 10, 40, 40);
  Pump();
  int x2, y2;
  CvGetWindowRect(window->window(), &x2, &y2, nullptr, nullptr);
  EXPECT_EQ(x2, x1);
  EXPECT_EQ(y2, y1);
  EXPECT_EQ(view_->input.size(), 6u);
}

TEST_F(WindowTest, WheelReachesThePageAtThePointer) {
  PatchWindow* window = Open();
  (void)window;
  SDL_Event e;
  SDL_zero(e);
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = -2;
  e.wheel.mouseX = 50;
  e.wheel.mouseY = 60;
  e.wheel.windowID = 0;
  SDL_PushEvent(&e);
  Pump();
  ASSERT_EQ(view_->input.size(), 1u);
  // Without a window id the place is taken as on the desktop and made relative to the window.
  int x, y;
  CvGetWindowRect(window->window(), &x, &y, nullptr, nullptr);
  EXPECT_EQ(view_->input[0], "wheel " + std::to_string(50 - x) + " " + std::to_string(60 - y) + " -240");
}

TEST_F(WindowTest, StatesFromSeveralThreadsArriveInOrder) {
  Open();
  const int sequence[] = {PS_QUERY_SERVICE, PS_QUERY_PATCH, PS_VERIFY_MASTER_PAK, PS_INIT_DOWNLOAD};
  // Each state is set by another thread, one after the other.
  for (int i = 0; i < 4; ++i) {
    std::thread([&, i] { app_->SetState(sequence[i]); }).join();
  }
  std::vector<int> seen;
  Pump(&seen);
  EXPECT_EQ(seen, std::vector<int>(std::begin(sequence), std::end(sequence)));
  ASSERT_EQ(view_->stages.size(), 4u);
  EXPECT_EQ(view_->stages[3], "PS_INIT_DOWNLOAD");
  // Progress is reset by the master pak check and the download's start.
  EXPECT_EQ(view_->Value("step"), "d:0");
  EXPECT_EQ(view_->Value("goal"), "d:0");
}

TEST_F(WindowTest, PreDownloadingMovesOnOnlyWithThePageSettings) {
  for (bool config : {false, true}) {
    SCOPED_TRACE(config ? "settings arrived" : "no settings");
    GetPageLink()->Reset();
    app_->state = PS_INIT_DOWNLOAD;
    ASSERT_TRUE(CreateDownloadManager());
    GetDownloadManager()->GetProgress()->total.store(5000);
    Open();
    if (config) GetPageLink()->SignalConfig();
    app_->SetState(PS_PRE_DOWNLOADING);
    Pump();
    EXPECT_TRUE(GetPatchWindow()->downloaded());
    EXPECT_EQ(view_->Value("goal"), "d:5000");
    EXPECT_EQ(app_->state, config ? PS_DOWNLOADING : PS_PRE_DOWNLOADING);
    EXPECT_EQ(GetDownloadManager()->ThreadStarts(), config ? 1 : 0);
    DestroyPatchWindow();
    DestroyDownloadManager();
    Pump();
  }
}

TEST_F(WindowTest, PauseOnlyWhileDownloadingResumeOnlyWhenPaused) {
  struct Case {
    const char* name;
    bool manager;
    int state;
    bool pause;  // else resume
    int want_state;
    int want_calls;
  } cases[] = {
      {"pause while downloading", true, PS_DOWNLOADING, true, PS_PAUSE, 1},
      {"pause before the download's thread", true, PS_PRE_DOWNLOADING, true, PS_PRE_DOWNLOADING, 0},
      {"pause while applying", true, PS_APPLYING, true, PS_APPLYING, 0},
      {"pause without a download manager", false, PS_DOWNLOADING, true, PS_DOWNLOADING, 0},
      {"resume when paused", true, PS_PAUSE, false, PS_DOWNLOADING, 1},
      {"resume while downloading", true, PS_DOWNLOADING, false, PS_DOWNLOADING, 0},
      {"resume when completed", true, PS_COMPLETED, false, PS_COMPLETED, 0},
      {"resume without a download manager", false, PS_PAUSE, false, PS_PAUSE, 0},
  };
  PatchWindow* window = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.manager) {
      ASSERT_TRUE(CreateDownloadManager());
    }
    app_->state = c.state;
    cvtest::LogRecorder log;
    if (c.pause) window->Pause();
    else window->Resume();
    EXPECT_EQ(app_->state, c.want_state);
    if (c.manager) {
      EXPECT_EQ(c.pause ? GetDownloadManager()->pauseCalls : GetDownloadManager()->resumeCalls, c.want_calls);
    }
    EXPECT_EQ(log.Contains(c.pause ? "Pause refused" : "Resume refused"), c.want_calls == 0);
    DestroyDownloadManager();
    Pump();
  }
}

TEST_F(WindowTest, CloseEndsAtOnceExceptWhileApplying) {
  PatchWindow* window = Open();
  ASSERT_TRUE(CreateDownloadManager());
  app_->state = PS_DOWNLOADING;
  window->Close();
  EXPECT_EQ(g_terminated, 1);
  EXPECT_EQ(GetDownloadManager()->saveResumeCalls, 1);

  // While applying the window closes through the shut-down instead, and the program ends with 255.
  g_terminated = 0;
  app_->state = PS_APPLYING;
  window->Close();
  EXPECT_EQ(g_terminated, 0);
  bool quit = false;
  Pump(nullptr, &quit);
  EXPECT_TRUE(quit);
  EXPECT_EQ(PatchWindowExitCode(), 255);
  EXPECT_EQ(window->window(), nullptr);
}

TEST_F(WindowTest, CopyDataWithoutDataIsLogged) {
  Open();
  cvtest::LogRecorder log;
  ASSERT_TRUE(CvPostCopyData(1, nullptr, 0));
  Pump();
  EXPECT_TRUE(log.Contains("ERROR: wm_copydata is empty."));
}

TEST_F(WindowTest, CompletionSoundOnlyAfterADownload) {
  cvtest::TempDir dir;
  std::string file = dir.path() + "/audio.raw";
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
  struct stat st;
  // A run without a download: no sound, so the audio device is never even opened.
  Open();
  app_->state = PS_APPLYING;
  app_->SetState(PS_COMPLETED);
  Pump();
  EXPECT_NE(stat(file.c_str(), &st), 0);
  DestroyPatchWindow();

  // A run that downloaded: the sound is played once.
  Open();
  ASSERT_TRUE(CreateDownloadManager());
  GetPatchWindow()->OnStateChanged(PS_PRE_DOWNLOADING);
  app_->state = PS_APPLYING;
  app_->SetState(PS_COMPLETED);
  Pump();
  for (int i = 0; i < 100 && (stat(file.c_str(), &st) != 0 || st.st_size == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  unsetenv("SDL_DISKAUDIOFILE");
}

TEST_F(WindowTest, KeepAwakeOnEveryHundredthTick) {
  PatchWindow* window = Open();
  cvtest::LogRecorder log;
  for (int i = 0; i < 99; ++i) window->Update();
  EXPECT_EQ(window->keep_awake_calls(), 0);
  window->Update();
  EXPECT_EQ(window->keep_awake_calls(), 1);
  for (int i = 0; i < 100; ++i) window->Update();
  EXPECT_EQ(window->keep_awake_calls(), 2);
  EXPECT_EQ(view_->updates, 200);
  EXPECT_EQ(window->paints(), 201);  // one at start-up
  // Without a bus the machine may sleep: said once, not every hundred ticks.
  int said = 0;
  for (const auto& e : log.entries) {
    said += e.text.find("keep-awake") != std::string::npos;
  }
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(CvSystemKeptAwake());
}

}  // namespace
