// The patch window: start-up, messages, state reactions, the per-tick work, painting, dragging and
// the page's actions.
#include "patcher/ui/patch_window.h"

#include "common/log/log.h"
#include "common/system/desktop.h"
#include "common/system/process.h"
#include "common/text/format.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_state.h"
#include "patcher/engine/system_checks.h"
#include "patcher/resources/resource_files.h"
#include "patcher/ui/desktop_shortcut.h"
#include "patcher/ui/page_bridge.h"
#include "patcher/ui/user_settings.h"
#include "patcher/ui/web_view.h"
#include "patcher/ui/web_view_choice.h"
#include "platform/browser/external_link.h"
#include "platform/system/machine.h"
#include "platform/system/message_box.h"
#include "platform/ui/icon_file.h"
#include "platform/ui/keep_awake.h"
#include "platform/ui/message_box_sdl.h"
#include "platform/ui/sound.h"

namespace {

PatchWindow* g_window = nullptr;
int g_exit_code = 0;  // outlives the window: the program reads it after the shut-down

[[noreturn]] void TerminateProcess(int code) { CvTerminateCurrentProcess(code); }

bool FixedSizeLaunch(const PatchApp* app) { return app->orvel_parser != nullptr || app->dummy_provider != nullptr; }

bool MakeChosenWebView() { return UseCefWebView ? CreateCefWebView() : CreateWebView(); }

}  // namespace

void (*PatchWindow::terminate_process)(int code) = &TerminateProcess;
bool (*PatchWindow::make_web_view)() = &MakeChosenWebView;

PatchWindow::~PatchWindow() { Release(); }

bool PatchWindow::Init() {
  PatchApp* app = GetPatchApp();
  // 1. The video side stands in for the window class.
  if (!CvInitWindowVideo()) {
    K7Log(K7LOG_ERROR, "window: no display");
    CryMessageBox("Window Registration Failed!", "Error!", MB_OK | MB_ICONWARNING);
    return false;
  }
  // 2. The size, and the place CenterOnDesktop would give it: the window is made there, because a
  // move made right after creation is lost on a desktop without a window manager. It is made
  // hidden: the page may take seconds to start, and nothing of the window is seen meanwhile.
  if (FixedSizeLaunch(app)) {
    width_ = kFixedWidth;
    height_ = kFixedHeight;
  } else {
    width_ = app->view_width;
    height_ = app->view_height;
  }
  int desktop_w = 0, desktop_h = 0;
  CvGetDesktopSize(&desktop_w, &desktop_h);
  window_ = CvCreatePopupWindow(kTitle, width_, height_, (desktop_w - width_) / 2, (desktop_h - height_) / 2);
  if (window_ == nullptr) {
    K7Log(K7LOG_ERROR, "window: creation of %dx%d failed", width_, height_);
    CryMessageBox("Window Creation Failed!", "Error!", MB_OK | MB_ICONWARNING);
    CvShutdownWindowVideo();
    return false;
  }
  CvSetWindowProc(&PatchWindow::StaticWndProc);
  // With a screen, boxes are shown on it (unless answers are scripted).
  CvSetMessageBoxPresenter(&CvShowScreenMessageBox);
  // The class icon of step 1: here the window itself carries it, so it is set once the window exists.
  SetIcon();
  // 3. The window is still hidden, and a hidden window cannot be brought to the front: it comes to
  // the front when CenterOnDesktop shows it. The picture is the window's background from now on,
  // so the first frame anyone sees of the window is the picture, however long the page takes.
  size_t size = 0;
  const unsigned char* bytes =
      PatcherResource(app->orvel_parser != nullptr ? kResourceBackgroundOrvel : kResourceBackground, &size);
  if (bytes == nullptr || !CvDecodeBmp(bytes, size, &background_)) {
    K7Log(K7LOG_ERROR, "window: background picture unreadable");
  } else {
    CvSetWindowBackground(window_, background_);
  }
  // 5. The page starts loading here.
  bool made = make_web_view();
  WebView* view = made ? GetWebView() : nullptr;
  if (view != nullptr) {
    view->Create(this, 0, 0, width_, height_, UseCefWebView != 0, app->page_url.c_str());
  } else {
    K7Log(K7LOG_ERROR, "no web view");
  }
  // 6, 7.
  LoadUserSettings();
  MarkFirstRun();
  UserSettings* settings = GetUserSettings();
  int channel = app->channel_index;
  if (!NeedsServicePack() && !FixedSizeLaunch(app) && app->thailand_parser == nullptr && app->nft_parser == nullptr &&
      !app->config.patch_only && channel >= 0 && channel < PatchApp::kLauncherUrlCount &&
      settings->shortcut_made[channel] == 0) {
    if (CreateDesktopShortcut(this, app->launcher_urls[channel].c_str(), channel)) {
      settings->shortcut_made[channel] = 1;
      SaveUserSettings();
    } else {
      K7Log(K7LOG_ERROR, "%s", "Failed to create shortcut!");
    }
  }
  // 8. Shown already filled with its picture, then painted with whatever of the page is there.
  CenterOnDesktop();
  Paint();
  dragging_ = false;
  drag_enabled_ = true;
  return true;
}

bool PatchWindow::NeedsServicePack() {
  CvSystemVersion version{};
  bool read = CvGetSystemVersion(&version);
  return NeedsServicePack(read, version);
}

bool PatchWindow::NeedsServicePack(bool version_read, const CvSystemVersion& version) {
  if (!version_read) return true;
  const ServicePackNeed* need = FindServicePackNeed(version);
  return need != nullptr && need->major == 5 && need->minor == 1;
}

void PatchWindow::StaticWndProc(const CvWindowMessage* msg) {
  if (g_window != nullptr && msg != nullptr) g_window->WndProc(*msg);
}

void PatchWindow::WndProc(const CvWindowMessage& msg) {
  WebView* view = GetWebView();
  switch (msg.message) {
    case WM_DESTROY:
      CvPostQuitMessage(0);
      break;
    case WM_PAINT:
      Paint();
      break;
    case WM_CLOSE:
      DestroyWindow();
      break;
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const CvCopyData*>(msg.lparam);
      if (data == nullptr) {
        K7Log(K7LOG_ERROR, "ERROR: wm_copydata is empty.");
        break;
      }
      // The copy the queue made ends with a terminator after its size bytes.
      GetPatchApp()->OnLaunchToken(static_cast<const char*>(data->data));
      break;
    }
    case WM_MOUSEMOVE: {
      int x = CvParamX(msg.lparam), y = CvParamY(msg.lparam), wx = 0, wy = 0;
      CvGetWindowRect(window_, &wx, &wy, nullptr, nullptr);
      Drag(wx + x, wy + y);
      if (view != nullptr) view->OnMouseMove(x, y);
      break;
    }
    case WM_LBUTTONDOWN: {
      int x = CvParamX(msg.lparam), y = CvParamY(msg.lparam), wx = 0, wy = 0;
      CvGetWindowRect(window_, &wx, &wy, nullptr, nullptr);
      BeginDrag(wx + x, wy + y);
      if (view != nullptr) view->OnLButtonDown(x, y);
      break;
    }
    case WM_LBUTTONUP: {
      EndDrag();
      if (view != nullptr) view->OnLButtonUp(CvParamX(msg.lparam), CvParamY(msg.lparam));
      break;
    }
    case WM_MOUSEWHEEL: {
      int wx = 0, wy = 0;
      CvGetWindowRect(window_, &wx, &wy, nullptr, nullptr);
      int delta = static_cast<int16_t>((msg.wparam >> 16) & 0xFFFF);
      if (view != nullptr) view->OnMouseWheel(CvParamX(msg.lparam) - wx, CvParamY(msg.lparam) - wy, delta);
      break;
    }
    case WM_PATCH_STATE:
      OnStateChanged(static_cast<int>(msg.lparam));
      break;
    default:
      break;
  }
}

void PatchWindow::Progress(int64_t step, int64_t goal) {
  WebView* view = GetWebView();
  if (view != nullptr) SetProgress(view, step, goal);
}

void PatchWindow::OnStateChanged(int new_state) {
  PatchApp* app = GetPatchApp();
  DownloadManager* manager = GetDownloadManager();
  int64_t done = 0, total = 0;
  switch (new_state) {
    case PS_VERIFY_MASTER_PAK:
    case PS_INIT_DOWNLOAD:
      Progress(0, 0);
      break;
    case PS_PRE_DOWNLOADING:
      if (manager != nullptr) manager->GetDownloadProgress(&done, &total, false);
      Progress(0, total);
      downloaded_ = true;
      // Without the page's settings the download waits; the page cannot have asked to pause yet.
      if (GetPageLink()->ConfigArrived()) app->SetState(PS_DOWNLOADING);
      break;
    case PS_APPLYING:
      if (manager != nullptr) {
        manager->GetDownloadProgress(&done, &total, false);
        manager->ReleaseProxy();
      }
      Progress(0, total);
      if (CreatePatchApplier()) StartPatchApplier();
      break;
    case PS_COMPLETED:
      if (downloaded_) {
        size_t size = 0;
        const unsigned char* bytes = PatcherResource(kResourceCompleteSound, &size);
        if (bytes == nullptr || !CvPlayWaveAsync(bytes, size)) K7Log(K7LOG_WARNING, "window: completion sound not played");
      }
      Progress(0, 0);
      break;
    default:
      break;
  }
}

void PatchWindow::Update() {
  WebView* view = GetWebView();
  if (view != nullptr) view->Update();
  uint64_t done = 0, total = 0;
  int64_t ddone = 0, dtotal = 0;
  DownloadManager* manager = GetDownloadManager();
  switch (GetPatchApp()->state) {
    case PS_UNPACK:
      if (GetFileSystemProgress(&done, &total) && done < total) Progress(static_cast<int64_t>(done), static_cast<int64_t>(total));
      break;
    case PS_VERIFY_MASTER_PAK:
      if (GetMasterPakProgress(&done, &total) && done < total) Progress(static_cast<int64_t>(done), static_cast<int64_t>(total));
      break;
    case PS_DOWNLOADING:
      if (manager != nullptr && manager->GetDownloadProgress(&ddone, &dtotal, true)) Progress(ddone, dtotal);
      break;
    case PS_APPLYING:
      if (GetFileSystemProgress(&done, &total)) {
        if (done > total) done = total;
        if (done == 0) done = 1;
        Progress(static_cast<int64_t>(done), static_cast<int64_t>(total));
      }
      break;
    default:
      break;
  }
  Paint();
  if (++ticks_ >= kKeepAwakeTicks) {
    ticks_ = 0;
    ++keep_awake_calls_;
    CvKeepSystemAwake();
  }
}

void PatchWindow::Paint() {
  CvPixels back;
  if (window_ == nullptr || !CvBeginPaint(window_, &back)) return;
  WebView* view = GetWebView();
  // A page that covers the whole window hides the background: it is not drawn underneath.
  bool covered = view != nullptr && view->PaintCovers(back.width, back.height);
  if (background_.width > 0 && !covered) CvCopyPixels(background_.View(), &back, 0, 0);
  if (view != nullptr) view->Paint(&back);
  CvPresent(window_);
  ++paints_;
}

bool PatchWindow::Minimize() {
  CvMinimizeWindow(window_);
  return true;
}

void PatchWindow::Close() {
  PatchApp* app = GetPatchApp();
  if (app->state == PS_APPLYING) {
    // Stopping mid-write needs the shut-down: the applier stops at a safe point and the files it
    // was writing are marked and cut. The program then ends with 255 as a page close does.
    K7Log(K7LOG_ALWAYS, "close while applying: stopping the apply first");
    exit_code_ = 255;
    g_exit_code = 255;
    CvPostWindowMessage(WM_CLOSE, 0, 0);
    return;
  }
  DownloadManager* manager = GetDownloadManager();
  if (manager != nullptr) manager->SaveResumeData();
  app->CloseMutexes();
  app->CloseSemaphore();
  terminate_process(-1);
}

bool PatchWindow::Pause() {
  PatchApp* app = GetPatchApp();
  DownloadManager* manager = GetDownloadManager();
  if (app->state != PS_DOWNLOADING || manager == nullptr) {
    K7Log(K7LOG_WARNING, "Pause refused: not downloading (state %d)", static_cast<int>(app->state));
    return true;
  }
  manager->Pause();
  app->SetState(PS_PAUSE);
  return true;
}

bool PatchWindow::Resume() {
  PatchApp* app = GetPatchApp();
  DownloadManager* manager = GetDownloadManager();
  if (app->state != PS_PAUSE || manager == nullptr) {
    K7Log(K7LOG_WARNING, "Resume refused: not paused (state %d)", static_cast<int>(app->state));
    return true;
  }
  manager->Resume();
  app->SetState(PS_DOWNLOADING);
  return true;
}

bool PatchWindow::StartDownload() {
  GetPatchApp()->SetState(PS_DOWNLOADING);
  return true;
}

void PatchWindow::BeginDrag(int screen_x, int screen_y) {
  drag_x_ = screen_x;
  drag_y_ = screen_y;
  dragging_ = true;
}

void PatchWindow::Drag(int screen_x, int screen_y) {
  if (!drag_enabled_ || !dragging_) return;
  int x = 0, y = 0;
  CvGetWindowRect(window_, &x, &y, nullptr, nullptr);
  CvMoveWindow(window_, x + screen_x - drag_x_, y + screen_y - drag_y_);
  drag_x_ = screen_x;
  drag_y_ = screen_y;
}

void PatchWindow::EndDrag() { dragging_ = false; }

void PatchWindow::CenterOnDesktop() {
  if (window_ == nullptr) return;
  int desktop_w = 0, desktop_h = 0;
  if (CvGetDesktopSize(&desktop_w, &desktop_h)) {
    int w = 0, h = 0;
    CvGetWindowRect(window_, nullptr, nullptr, &w, &h);
    CvMoveWindow(window_, (desktop_w - w) / 2, (desktop_h - h) / 2);
  }
  CvShowWindow(window_);
  CvRaiseWindow(window_);
}

void PatchWindow::Resize(int width, int height) {
  if (window_ == nullptr) return;
  if (!CvResizeWindow(window_, width, height)) {
    K7Log(K7LOG_ERROR, "window: resize to %dx%d refused", width, height);
    return;
  }
  width_ = width;
  height_ = height;
}

void PatchWindow::SetIcon() {
  size_t size = 0;
  const unsigned char* bytes = PatcherResource(kResourceIcon, &size);
  CvImage icon;
  if (bytes == nullptr || !CvDecodeIcon(bytes, size, &icon) || !CvSetWindowIcon(window_, icon))
    K7Log(K7LOG_WARNING, "window: icon not set");
}

bool PatchWindow::OpenInstallerPage() {
  // The address is a setting; only a web address goes out, to the desktop's browser.
  const char* url = GetPatchApp()->config.installer_page.c_str();
  if (url[0] == 0) {
    K7Log(K7LOG_WARNING, "no installer page configured (installer_page)");
    return true;
  }
  OpenExternalLink(url);
  return true;
}

void PatchWindow::DestroyWindow() {
  if (window_ == nullptr) return;
  // The window's end posts the quit message, which ends the main loop. It is posted before the
  // video side stops: SDL drops events pushed while it winds the video down.
  CvWindowMessage destroyed = {WM_DESTROY, 0, 0};
  WndProc(destroyed);
  Release();
}

void PatchWindow::Release() {
  if (window_ == nullptr) return;
  CvSetMessageBoxPresenter(nullptr);
  CvSetWindowProc(nullptr);
  CvDestroyWindow(window_);
  window_ = nullptr;
  background_ = CvImage();
  CvShutdownWindowVideo();
}

bool CreatePatchWindow() {
  if (g_window != nullptr) return false;
  g_window = new PatchWindow;
  return true;
}

PatchWindow* GetPatchWindow() { return g_window; }

int PatchWindowExitCode() { return g_exit_code; }

char* FormatByteSize(char* out, int size, uint64_t bytes) {
  // The quotients are single precision, as the figures the page shows have always been.
  constexpr uint64_t kGiB = 1073741824, kMiB = 1048576, kKiB = 1024;
  if (bytes > kGiB) {
    CvFormatString(out, size, "%.1fGB", static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kGiB)));
  } else if (bytes > kMiB) {
    CvFormatString(out, size, "%.1fMB", static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kMiB)));
  } else if (bytes > kKiB) {
    CvFormatString(out, size, "%.1fKB", static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kKiB)));
  } else {
    CvFormatString(out, size, "%dB", static_cast<int>(bytes));
  }
  return out;
}

namespace {

// The engine tells the page of state changes through the view in use, from any thread.
class StageForwarder : public IPageView {
 public:
  int P2WStageChanged(const char* stage_name) override {
    WebView* view = GetWebView();
    return view != nullptr ? view->P2WStageChanged(stage_name) : 0;
  }
  void OnConfigWaitFailed() override {
    WebView* view = GetWebView();
    if (view != nullptr) view->OnConfigWaitFailed();
  }
};

StageForwarder g_forwarder;

}  // namespace

bool PatchApp::InitWindow() {
  if (!CreatePatchWindow()) return false;
  GetPageLink()->Connect(&g_forwarder);
  return g_window->Init();
}

void UpdatePatchWindow() {
  if (g_window != nullptr) g_window->Update();
}

void DestroyPatchWindow() {
  if (g_window == nullptr) return;
  GetPageLink()->Connect(nullptr);
  DestroyWebView();
  CvShutdownSound();
  delete g_window;
  g_window = nullptr;
  K7Log(K7LOG_ALWAYS, "patch window destroyed");
}
