// The operations every web view offers the window and the page bridge: the page's rectangle drawn
// into a back buffer, mouse input, the per-tick pump, and the page-ward calls (P2W functions and
// patcherObject properties). The view in use is chosen once per process (UseCefWebView,
// web_view_choice.h) and made by the window (CreateCefWebView or CreateWebView); GetWebView gives
// it, or null while there is none, in which case every view call is skipped.
#pragma once

#include <cstdint>

#include "platform/ui/window.h"

class PatchWindow;

class WebView {
 public:
  virtual ~WebView() = default;
  virtual bool Create(PatchWindow* window, int x, int y, int width, int height, bool shown, const char* url) = 0;
  // Draws the page over back_buffer at the view's rectangle (once the page has been shown).
  virtual void Paint(CvPixels* back_buffer) = 0;
  // Whether the next Paint covers every pixel of a back buffer of width x height (the window then
  // leaves its background out).
  virtual bool PaintCovers(int /*width*/, int /*height*/) const { return false; }
  virtual void OnMouseMove(int x, int y) = 0;
  virtual void OnLButtonDown(int x, int y) = 0;
  virtual void OnLButtonUp(int x, int y) = 0;
  virtual void OnMouseWheel(int x, int y, int delta) = 0;
  virtual void Update() = 0;

  virtual int P2WStageChanged(const char* state_name) = 0;
  virtual void P2WPopupLegal() = 0;
  virtual void P2WSetConfig() = 0;
  virtual void SetDataString(const char* key, const char* text) = 0;
  virtual void SetDataDouble(const char* key, double number) = 0;
  virtual void SetDataBool(const char* key, bool flag) = 0;
  // The worker's wait for the page's settings ended with a failed load (worker thread).
  virtual void OnConfigWaitFailed() {}
  // The page's SetConfig came without its one object and was refused (user-interface thread): the
  // first view asks the page again as it does a page that lacks P2WSetConfig.
  virtual void OnConfigRefused() {}

  // The page's legal-terms version from its last SetConfig (0 before).
  int32_t page_legal_version = 0;
  // Set until the first SetLang that finds a launch parser.
  bool lang_pending = true;
};

// The two kinds of view; false when one exists already or the layer cannot be used.
bool CreateCefWebView();
bool CreateWebView();
WebView* GetWebView();
// Makes view the one in use (owned from now on); the one before is deleted.
void InstallWebView(WebView* view);
void DestroyWebView();
