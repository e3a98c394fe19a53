// The web core over the browser client: the one browser, its views and the per-tick pump.
#include "platform/webcore/web_core.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <set>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/browser/page_script.h"
#include "platform/webcore/load_tracker.h"

using nlohmann::json;

namespace {

// Runs first in every new document: a top document not answered with 200 loses the binding, so
// the page half that follows makes no patcherObject there and such a page can call nothing. The
// navigation entry carries the document's own status (0 for an error page).
const char kObjectGate[] = R"JS((function () {
  if (window !== window.top) return;
  var entry = performance.getEntriesByType('navigation')[0];
  if (!entry || entry.responseStatus !== 200) delete window.)JS"
                           "__cvPatcherSend"
                           R"JS(;
})();
)JS";

std::string Literal(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

class ViewImpl;

struct Core {
  DevToolsPipe pipe;
  std::vector<ViewImpl*> views;
  bool crash_reported = false;
};

Core* g_core = nullptr;

class ViewImpl : public CvWebCoreView {
 public:
  ViewImpl(DevToolsPipe* pipe, int width, int height) : pipe_(pipe), width_(width), height_(height) {}
  ~ViewImpl() override { page_.Close(); }

  void SetListener(CvWebCoreListener* listener) override { listener_ = listener; }

  bool LoadUrl(const char* url, const char*, const char*, const char*) override {
    if (!page_.IsOpen()) {
      if (!page_.Open(pipe_, width_, height_, url != nullptr ? url : "", kObjectGate)) return false;
      tracker_.SetMainFrame(page_.target_id());
      return true;
    }
    return pipe_->Send("Page.navigate", {{"url", url != nullptr ? url : ""}}, page_.session()) != 0;
  }

  void Focus() override {
    if (page_.IsOpen()) pipe_->Send("Page.bringToFront", json::object(), page_.session());
  }

  bool IsLoading() const override { return tracker_.loading(); }

  const CvWebCoreBuffer* Render() override { return nullptr; }

  void InjectMouseMove(int x, int y) override {
    mouse_x_ = x;
    mouse_y_ = y;
  }
  void InjectMouseDown() override {}
  void InjectMouseUp() override {}
  void InjectMouseWheel(int, int) override {}

  void CreateObject(const char* name) override {
    std::lock_guard<std::mutex> hold(lock_);
    objects_.insert(name);
  }
  void SetObjectCallback(const char* object, const char* callback) override {
    std::lock_guard<std::mutex> hold(lock_);
    callbacks_.insert(std::string(object) + "." + callback);
  }

  void SetObjectProperty(const char* object, const char* name, const json& value) override {
    // The page half holds the one object the page has; others have no place to go.
    if (strcmp(object, "patcherObject") != 0) return;
    page_.SetData(name, value);
  }

  void CallJavascriptFunction(const char* object, const char* function, const std::vector<std::string>& args,
                              const char*) override {
    if (object != nullptr && object[0] != 0) return;
    page_.CallFunction(function, args);
  }

  void RequestFind(int request, const char* text, bool, bool case_sensitive, bool) override {
    std::string needle = text != nullptr ? text : "";
    // The page's text as the user sees it; the needle goes in as a JSON literal.
    std::string expression =
        "(function(t){var s=document.body?document.body.innerText:'';" +
        std::string(case_sensitive ? "" : "s=s.toLowerCase();t=t.toLowerCase();") +
        "if(!t)return 0;var n=0,i=0;while((i=s.indexOf(t,i))>=0){n++;i+=t.length;}return n;})(" + Literal(needle) + ")";
    json value;
    int matches = 0;
    // No time limit: the reply comes, or the browser goes and the pipe fails the call.
    if (page_.Evaluate(expression, &value, UINT_MAX) && value.is_number_integer()) matches = value.get<int>();
    std::lock_guard<std::mutex> hold(lock_);
    finds_.push_back({request, matches});
  }

  void StopFind(bool) override {}

  bool Evaluate(const std::string& expression, json* value, unsigned timeout_ms) override {
    return page_.Evaluate(expression, value, timeout_ms);
  }

  // ---- the pump ----

  void Handle(const json& event) {
    if (!page_.IsOpen() || event.value("sessionId", "") != page_.session()) return;
    const std::string method = event.value("method", "");
    const json params = event.value("params", json::object());
    PageEvent e = page_.Translate(event);
    if (listener_ == nullptr) return;
    if (e.kind == PageEvent::kCall) {
      bool known;
      {
        std::lock_guard<std::mutex> hold(lock_);
        known = objects_.count("patcherObject") != 0 && callbacks_.count("patcherObject." + e.name) != 0;
      }
      if (known) listener_->OnJsCallback("patcherObject", e.name.c_str(), e.args);
      return;
    }
    if (method == "Runtime.consoleAPICalled") {
      std::string source;
      int line = 0;
      const json frames = params.value("stackTrace", json::object()).value("callFrames", json::array());
      if (!frames.empty()) {
        source = frames[0].value("url", "");
        line = frames[0].value("lineNumber", 0) + 1;
      }
      listener_->OnJsConsoleMessage(e.text.c_str(), line, source.c_str());
      return;
    }
    if (method == "Runtime.exceptionThrown") {
      const json details = params.value("exceptionDetails", json::object());
      std::string text = details.value("exception", json::object()).value("description", details.value("text", ""));
      listener_->OnJsConsoleMessage(text.c_str(), details.value("lineNumber", 0) + 1, details.value("url", "").c_str());
      return;
    }
    if (method == "Page.windowOpen") {
      listener_->OnOpenExternalLink(params.value("url", "").c_str(), page_.target_id().c_str());
      return;
    }
    if (method == "Inspector.targetCrashed") {
      listener_->OnWebViewCrashed();
      return;
    }
    LoadNote note = tracker_.Take(method, params);
    if (note.kind == LoadNote::kBegin) {
      listener_->OnBeginLoading(note.url.c_str(), note.frame_name.c_str(), note.status, note.mime_type.c_str(),
                                note.main_frame);
    } else if (note.kind == LoadNote::kFinish) {
      listener_->OnFinishLoading();
    }
  }

  void DeliverFinds() {
    std::deque<std::pair<int, int>> done;
    {
      std::lock_guard<std::mutex> hold(lock_);
      done.swap(finds_);
    }
    for (const auto& f : done) {
      if (listener_ != nullptr) listener_->OnGetFindResults(f.first, f.second, 0, f.second > 0 ? 1 : 0, true);
    }
  }

  void BrowserGone() {
    if (listener_ != nullptr) listener_->OnWebViewCrashed();
  }

 private:
  DevToolsPipe* pipe_;
  BrowserPage page_;
  LoadTracker tracker_;
  CvWebCoreListener* listener_ = nullptr;
  int width_;
  int height_;
  int mouse_x_ = 0;
  int mouse_y_ = 0;
  std::mutex lock_;
  std::set<std::string> objects_;
  std::set<std::string> callbacks_;
  std::deque<std::pair<int, int>> finds_;
};

}  // namespace

bool CvWebCoreInitialize(const CvWebCoreConfig& config) {
  if (g_core != nullptr) return true;
  DevToolsOptions options;
  options.chromium = config.browser_path;
  options.user_data_dir = config.user_data_path;
  if (!config.user_data_path.empty()) CvMakeDir(config.user_data_path.c_str(), true);
  if (!config.user_agent.empty()) options.extra_args.push_back("--user-agent=" + config.user_agent);
  for (const std::string& a : config.extra_args) options.extra_args.push_back(a);
  auto* core = new Core;
  if (!core->pipe.Start(options)) {
    delete core;
    return false;
  }
  g_core = core;
  return true;
}

bool CvWebCoreIsRunning() { return g_core != nullptr && g_core->pipe.Running(); }

void CvWebCoreShutdown() {
  if (g_core == nullptr) return;
  for (ViewImpl* view : g_core->views) delete view;
  g_core->views.clear();
  g_core->pipe.Stop();
  delete g_core;
  g_core = nullptr;
}

void CvWebCoreUpdate() {
  if (g_core == nullptr) return;
  json event;
  while (g_core->pipe.PollEvent(&event)) {
    for (ViewImpl* view : g_core->views) view->Handle(event);
  }
  for (ViewImpl* view : g_core->views) view->DeliverFinds();
  if (!g_core->crash_reported && !g_core->pipe.Running()) {
    g_core->crash_reported = true;
    for (ViewImpl* view : g_core->views) view->BrowserGone();
  }
}

CvWebCoreView* CvWebCoreCreateView(int width, int height) {
  if (g_core == nullptr || !g_core->pipe.Running()) return nullptr;
  auto* view = new ViewImpl(&g_core->pipe, width, height);
  g_core->views.push_back(view);
  return view;
}

void CvWebCoreDestroyView(CvWebCoreView* view) {
  if (g_core == nullptr || view == nullptr) return;
  auto it = std::find(g_core->views.begin(), g_core->views.end(), view);
  if (it == g_core->views.end()) return;
  g_core->views.erase(it);
  delete static_cast<ViewImpl*>(view);
}
