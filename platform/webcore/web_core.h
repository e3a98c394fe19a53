// The web core: the browser layer the second web view is linked against (libcvwebcore.so). It
// keeps the shape that view needs: one core per process (started, pumped once per tick, shut down)
// and off-screen views of a fixed size, each with its page's newest picture, mouse input, the
// page's JavaScript object with its callbacks, property setting, global function calls and a text
// search of the shown page. Underneath is the browser client (platform/browser): headless Chromium
// over its DevTools pipe.
//
// Threads: the core, the views and every listener callback belong to the thread that calls
// CvWebCoreUpdate (the user-interface thread); callbacks come out of CvWebCoreUpdate only. Three
// calls may come from any thread: SetObjectProperty and CallJavascriptFunction go straight to the
// client's ordered send (so they reach the page in the order they were made), and RequestFind
// blocks its caller until the page answers or the browser is gone, its result being reported by
// the next CvWebCoreUpdate.
//
// Loads are reported per frame: begin when a frame's new document has committed, with the HTTP
// status of that document's response (0 when none came: an error page, a refused connection);
// finish when the main frame has stopped loading. The page's JavaScript object is made only in a
// main-frame document answered with 200, before the page's own scripts run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define CV_WEBCORE_API __attribute__((visibility("default")))

struct CvWebCoreConfig {
  std::string browser_path = "/usr/bin/chromium";
  std::string user_agent;
  // The browser's profile folder; made with its parents when missing.
  std::string user_data_path;
  std::string plugin_path;  // the plug-in folder: headless Chromium loads no plug-ins and ignores it
  // Extra browser switches (tests).
  std::vector<std::string> extra_args;
};

// A picture of the page: 32-bit BGRA, top row first, width x height pixels, pitch pixels a row.
struct CvWebCoreBuffer {
  const uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;
};

// The view's callbacks; every one defaults to nothing.
class CvWebCoreListener {
 public:
  virtual ~CvWebCoreListener() = default;
  virtual void OnChangeCursor(int /*cursor*/) {}
  // The page asked for an address in a new window (window.open, target=_blank).
  virtual void OnOpenExternalLink(const char* /*url*/, const char* /*source*/) {}
  virtual void OnChangeTargetUrl(const char* /*url*/) {}
  // A frame's new document has committed. main_frame: it is the page's top frame.
  virtual void OnBeginLoading(const char* /*url*/, const char* /*frame_name*/, int /*status*/,
                              const char* /*mime_type*/, bool /*main_frame*/) {}
  // The main frame has stopped loading.
  virtual void OnFinishLoading() {}
  // A function of a registered JavaScript object was called; args: a JSON array.
  virtual void OnJsCallback(const char* /*object*/, const char* /*callback*/, const nlohmann::json& /*args*/) {}
  // The page's renderer or the browser itself has gone.
  virtual void OnWebViewCrashed() {}
  virtual void OnPluginCrashed(const char* /*plugin*/) {}
  virtual void OnJsConsoleMessage(const char* /*message*/, int /*line*/, const char* /*source*/) {}
  virtual void OnGetFindResults(int /*request*/, int /*matches*/, int /*selection*/, int /*current*/, bool /*final*/) {}
};

class CvWebCoreView {
 public:
  virtual ~CvWebCoreView() = default;
  virtual void SetListener(CvWebCoreListener* listener) = 0;
  // Loads url in the main frame (frame_name, user and password are kept for the shape; only the
  // main frame is loaded). False when the browser refuses.
  virtual bool LoadUrl(const char* url, const char* frame_name, const char* user, const char* password) = 0;
  virtual void Focus() = 0;
  // Whether the main frame is loading (from its start until it has stopped).
  virtual bool IsLoading() const = 0;
  // The newest picture of the page (decoded now when a newer one came), or null before the first.
  virtual const CvWebCoreBuffer* Render() = 0;

  virtual void InjectMouseMove(int x, int y) = 0;
  // The left button at the last moved-to point.
  virtual void InjectMouseDown() = 0;
  virtual void InjectMouseUp() = 0;
  // A vertical scroll of delta (positive: up, towards the page's top) and a horizontal one.
  virtual void InjectMouseWheel(int delta_y, int delta_x) = 0;

  // The page's JavaScript object and the names of its functions whose calls are reported.
  virtual void CreateObject(const char* name) = 0;
  virtual void SetObjectCallback(const char* object, const char* callback) = 0;
  // Sets object[name] to value (a bool, number or string). Any thread.
  virtual void SetObjectProperty(const char* object, const char* name, const nlohmann::json& value) = 0;
  // Calls the page's global function (object empty) with string arguments. Any thread.
  virtual void CallJavascriptFunction(const char* object, const char* function, const std::vector<std::string>& args,
                                      const char* frame) = 0;

  // Counts text in the shown page's text; blocks until the page answers or the browser is gone
  // (then 0 matches); the next CvWebCoreUpdate reports the result as final. Any thread.
  virtual void RequestFind(int request, const char* text, bool forward, bool case_sensitive, bool find_next) = 0;
  virtual void StopFind(bool clear_selection) = 0;

  // Runs a script in the main frame and gives its value (checks and tests). Any thread.
  virtual bool Evaluate(const std::string& expression, nlohmann::json* value, unsigned timeout_ms = 10000) = 0;
};

// Starts the browser; false (logged) when it cannot be started.
CV_WEBCORE_API bool CvWebCoreInitialize(const CvWebCoreConfig& config);
CV_WEBCORE_API bool CvWebCoreIsRunning();
// The browser's process id (0 when none runs).
CV_WEBCORE_API unsigned CvWebCoreBrowserProcessId();
// Hands a web address (http or https only; any other is logged and refused) to the desktop's
// browser; true when it was handed over.
CV_WEBCORE_API bool CvWebCoreOpenExternalLink(const char* url);
// Views still open are closed, then the browser ends.
CV_WEBCORE_API void CvWebCoreShutdown();
// One pump: every waiting browser event is handled and the views' callbacks are made.
CV_WEBCORE_API void CvWebCoreUpdate();
// A view of width x height, or null without a running core.
CV_WEBCORE_API CvWebCoreView* CvWebCoreCreateView(int width, int height);
CV_WEBCORE_API void CvWebCoreDestroyView(CvWebCoreView* view);
