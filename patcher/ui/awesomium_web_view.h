// The second web view: the page through the web core (libcvwebcore.so, linked at load time), used
// when the first view's browser layer is not beside the program. It draws the core's picture of the
// page into the window, forwards the mouse, pumps the core once per tick, serves the page bridge
// through the core's JavaScript object callbacks, and tells the worker whether the page came.
//
// A load counts by its main frame only: the begin of a main-frame document keeps that document's
// HTTP status (200 makes patcherObject and sends the load-start properties; any other is logged),
// and the finish either shows the page and asks it for its settings or, without 200, opens the
// configuration gate as failed. The worker then searches the shown page for "connection reset"
// (a reinstall box when found) before the run ends.
//
// Threads: everything runs on the user-interface thread (the core's callbacks come out of Update)
// except P2WStageChanged and the property setters, which go straight to the core's ordered send
// from any thread, and OnConfigWaitFailed, which runs on the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/system/handle.h"
#include "patcher/ui/web_view.h"
#include "platform/webcore/web_core.h"

class AwesomiumWebView : public WebView, public CvWebCoreListener {
 public:
  // The find request of the failure search.
  static constexpr int kFindRequest = 101;
  // The reinstall message's texts: Korean, Japanese, English.
  enum { kStringReinstallKo = 104, kStringReinstallJa = 105, kStringReinstallEn = 106 };
  static const char* StringResource(int id);

  // The plug-in folder handed to the core: bin32/plugins under the working folder (the current
  // folder before the start-up has set one); empty when neither is known.
  static std::string PluginFolder();

  // Starts the web core (InitializeAwesomium); config: where the browser is and its switches. The
  // plug-in folder is made here, also when the core was started already.
  explicit AwesomiumWebView(const CvWebCoreConfig* config = nullptr);
  ~AwesomiumWebView() override;

  bool Create(PatchWindow* window, int x, int y, int width, int height, bool shown, const char* url) override;
  void Paint(CvPixels* back_buffer) override;
  void OnMouseMove(int x, int y) override;
  void OnLButtonDown(int x, int y) override;
  void OnLButtonUp(int x, int y) override;
  void OnMouseWheel(int x, int y, int delta) override;
  void Update() override;
  void OnConfigWaitFailed() override;

  int P2WStageChanged(const char* state_name) override;
  void P2WPopupLegal() override;
  void P2WSetConfig() override;
  void SetDataString(const char* key, const char* text) override;
  void SetDataDouble(const char* key, double number) override;
  void SetDataBool(const char* key, bool flag) override;

  void SignalFind();
  int status() const { return status_.load(); }
  bool shown() const { return shown_; }
  CvWebCoreView* core_view() const { return view_; }

  // ---- the core's callbacks ----
  void OnOpenExternalLink(const char* url, const char* source) override;
  void OnBeginLoading(const char* url, const char* frame_name, int status, const char* mime_type,
                      bool main_frame) override;
  void OnFinishLoading() override;
  void OnJsCallback(const char* object, const char* callback, const nlohmann::json& args) override;
  void OnWebViewCrashed() override;
  void OnPluginCrashed(const char* plugin) override;
  void OnJsConsoleMessage(const char* message, int line, const char* source) override;
  void OnGetFindResults(int request, int matches, int selection, int current, bool final) override;

 private:
  bool InitializeAwesomium(const CvWebCoreConfig* config);
  void ShutdownAwesomium();
  // The page is gone for good: the gate opens as failed (once).
  void FailLoad();

  CvWebCoreView* view_ = nullptr;
  std::string object_name_ = "patcherObject";
  HANDLE find_gate_ = nullptr;
  // The HTTP status of the main frame's last document (-1: none yet, or a refused SetConfig).
  std::atomic<int> status_{-1};
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool shown_ = false;
  PatchWindow* window_ = nullptr;
  bool owns_core_ = false;
  std::atomic<bool> crashed_{false};
};
