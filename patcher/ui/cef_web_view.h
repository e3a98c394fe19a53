// CefWebView: the first web view. The page is shown through the browser layer (libcvbrowser.so,
// loaded on first use from beside the program): it renders off-screen, its frames are drawn into
// the patch window, the window's mouse input goes to it, the layer is pumped once per tick, and
// the page bridge's messages travel both ways. The worker's wait for the page's settings is the
// engine's page link; a page that cannot be shown opens it with a failure.
//
// Made by CreateCefWebView (the window's start-up, when the layer is beside the program) and kept
// until the window goes. Everything but the page-ward calls and OnConfigWaitFailed runs on the
// user-interface thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cry_string.h"
#include "patcher/ui/cef_render_handler.h"
#include "patcher/ui/web_view.h"
#include "platform/browser_layer/browser_layer.h"

class CefWebView;

// The browser's side of the view: its identity, the load state and the page's commands.
class PatcherBrowserClient {
 public:
  PatcherBrowserClient(CefWebView* view, PatcherRenderHandler* render_handler);

  const CvBrowserClient* callbacks() const { return &callbacks_; }
  PatcherRenderHandler* render_handler() const { return render_handler_; }
  int browser_id() const { return browser_id_; }
  bool page_loaded() const { return page_loaded_; }

  void OnAfterCreated(int browser_id);
  void OnLoadStart(int http_status, const char* url);
  void OnLoadEnd(int http_status);
  void OnLoadError(int error_code, const char* error_text, const char* failed_url);
  bool OnConsoleMessage(const char* message, const char* source, int line);
  bool OnBeforePopup(const char* target_url);
  bool OnProcessMessageReceived(int browser_id, const char* name, const char* args_json);

 private:
  CefWebView* view_;
  PatcherRenderHandler* render_handler_;
  CvBrowserClient callbacks_{};
  int browser_id_ = -1;
  bool page_loaded_ = false;
};

class CefWebView : public WebView {
 public:
  // How long after the load end a page that lacks P2WSetConfig is asked again (tests shorten it).
  static unsigned recall_window_ms;

  CefWebView();
  ~CefWebView() override;

  bool Create(PatchWindow* window, int x, int y, int width, int height, bool shown, const char* url) override;
  void Paint(CvPixels* back_buffer) override;
  bool PaintCovers(int width, int height) const override;
  void OnMouseMove(int x, int y) override;
  void OnLButtonDown(int x, int y) override;
  void OnLButtonUp(int x, int y) override;
  void OnMouseWheel(int x, int y, int delta) override;
  void Update() override;

  int P2WStageChanged(const char* state_name) override;
  void P2WPopupLegal() override;
  void P2WSetConfig() override;
  void SetDataString(const char* key, const char* text) override;
  void SetDataDouble(const char* key, double number) override;
  void SetDataBool(const char* key, bool flag) override;
  void OnConfigWaitFailed() override;
  void OnConfigRefused() override { recall_pending_ = true; }

  // The configuration gate's failure side: the page could not be shown.
  void SignalConfig();

  // ---- the client's notes to the view ----
  void SetLoadError(int code) { load_error_ = code; }
  int load_error() const { return load_error_; }
  void SetShown() { shown_ = true; }
  void NoteLoadEnd();
  void NoteSetConfigMentioned() { recall_pending_ = true; }

  bool initialized() const { return layer_ != nullptr; }
  PatcherBrowserClient* client() const { return client_; }
  PatcherRenderHandler* render_handler() const { return render_handler_; }
  int recalls() const { return recalls_; }

 private:
  bool SendMessage(const char* name, const nlohmann::json& args);

  const CvBrowserLayer* layer_ = nullptr;
  PatcherRenderHandler* render_handler_ = nullptr;
  PatcherBrowserClient* client_ = nullptr;
  std::atomic<CvBrowser*> browser_{nullptr};
  int load_error_ = 0;
  int rect_[4] = {0, 0, 0, 0};
  bool shown_ = false;
  PatchWindow* window_ = nullptr;
  // P2WSetConfig asked again on the tick after a console message named it or a SetConfig was
  // refused.
  bool recall_pending_ = false;
  bool load_ended_ = false;
  bool recall_warned_ = false;
  int recalls_ = 0;
  std::chrono::steady_clock::time_point load_end_time_;
};

// The layer: loaded, resolved and its browser started; false with the reason logged as
// "failed to initialize CEF". ShutdownCef ends the browser (the library stays loaded).
const CvBrowserLayer* InitializeCef();
void ShutdownCef();
// Where the layer is looked for (the program's folder; tests point elsewhere).
void SetBrowserLayerFolder(const char* folder);
// A copy of path with every '/' made '\\' (null: empty), the form a Windows folder setting takes.
// The views' own folders keep their '/': the browser here is given paths of this system.
CryString ToBackslashPath(const char* path);
