// PatchWindow: the patcher's one window. A borderless window showing the background picture with
// the web page drawn over it; the user drags it with the left button anywhere on it; mouse input
// also goes to the page. It reacts to the patch state changes the engine posts (WM_PATCH_STATE),
// and on every main-loop tick pumps the web view, reports progress to the page, repaints and keeps
// the machine awake. It also carries the page's small actions (minimise, close, pause, resume).
//
// The application object creates it at start-up (PatchApp::InitWindow) and destroys it at
// shut-down (DestroyPatchWindow); everything here runs on the user-interface thread.
#pragma once

#include <cstdint>

#include "platform/system/machine.h"
#include "platform/ui/window.h"
#include "platform/ui/window_messages.h"

class PatchWindow {
 public:
  static constexpr const char* kTitle = "Lumenfield Patcher";
  static constexpr int kFixedWidth = 800;
  static constexpr int kFixedHeight = 640;
  static constexpr int kKeepAwakeTicks = 100;

  PatchWindow() = default;
  ~PatchWindow();
  PatchWindow(const PatchWindow&) = delete;
  PatchWindow& operator=(const PatchWindow&) = delete;

  bool Init();
  static void StaticWndProc(const CvWindowMessage* msg);
  void WndProc(const CvWindowMessage& msg);
  void OnStateChanged(int new_state);
  void Update();
  void Paint();

  // ---- the page's actions ----
  bool Minimize();
  // Ends the patcher: 255 at once, or through the window's close and the shut-down while a patch
  // is being applied, so the files being written are marked and cut.
  void Close();
  bool Pause();
  bool Resume();
  bool StartDownload();

  // ---- user settings, client start (their own modules) ----
  void LoadUserSettings();
  void SaveUserSettings();
  void MarkFirstRun();
  bool StartClient();
  void LaunchClient();
  // Whether the system lacks the service pack the desktop shortcut waits for: its version cannot be
  // read, or it is Windows XP before service pack 3 (the XP row of the service-pack warning's
  // table). The running system's kernel release is in no row, so here it is false.
  static bool NeedsServicePack();
  static bool NeedsServicePack(bool version_read, const CvSystemVersion& version);

  // ---- dragging (desktop coordinates) ----
  void BeginDrag(int screen_x, int screen_y);
  void Drag(int screen_x, int screen_y);
  void EndDrag();
  // The legal popup was shown: the window stays where it is for the rest of the run.
  void DisableDrag() { drag_enabled_ = false; }

  // Centres the window on the desktop and shows it.
  void CenterOnDesktop();
  // A new size, the window not moved; the back buffer and the background follow.
  void Resize(int width, int height);
  // Opens the publisher's installer page (the configuration's installer_page) in the desktop's
  // browser; true in any case, as the page expects.
  bool OpenInstallerPage();
  void Release();

  CvWindow* window() const { return window_; }
  bool downloaded() const { return downloaded_; }
  int exit_code() const { return exit_code_; }
  int keep_awake_calls() const { return keep_awake_calls_; }
  int paints() const { return paints_; }

  // How the process ends itself (tests replace it).
  static void (*terminate_process)(int code);
  // How the window makes its web view: the chosen one (tests that bring their own view replace it).
  static bool (*make_web_view)();

 private:
  void Progress(int64_t step, int64_t goal);
  void DestroyWindow();
  void SetIcon();

  CvWindow* window_ = nullptr;
  CvImage background_;
  int width_ = 0;
  int height_ = 0;
  bool downloaded_ = false;
  bool dragging_ = false;
  bool drag_enabled_ = false;
  int drag_x_ = 0;
  int drag_y_ = 0;
  int ticks_ = 0;
  int keep_awake_calls_ = 0;
  int paints_ = 0;
  int exit_code_ = 0;
};

bool CreatePatchWindow();
PatchWindow* GetPatchWindow();
// The exit code the window asks of the program (0 unless the page closed it).
int PatchWindowExitCode();
// A byte count for display into out (size bytes): above 1 GiB "%.1fGB", above 1 MiB "%.1fMB",
// above 1 KiB "%.1fKB" (the quotient in single precision), else "%dB". Returns out.
char* FormatByteSize(char* out, int size, uint64_t bytes);
