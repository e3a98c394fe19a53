// The web core over the browser client: the one browser, its views and the per-tick pump.
#include "platform/webcore/web_core.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/browser/external_link.h"
#include "platform/browser/page_script.h"
#include "platform/browser/screencast.h"
#include "platform/webcore/load_tracker.h"

using nlohmann::json;

namespace {

// Runs first in every new document: a top document not answered with 200 loses the binding, so
// the page half that follows makes no patcherObject there and such a page can call nothing. The
// navigation entry carries the document's own status (0 for an error page).
std::string ObjectGate() {
  return std::string(R"JS((function () {
  if (window !== window.top) return;
  var entry = performance.getEntriesByType('navigation')[0];
  if (!entry || entry.responseStatus !== 200) delete window.)JS") +
         kPageBindingName + ";\n})();\n";
}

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
  ~ViewImpl() override {
    screencast_.Stop();
    page_.Close();
  }

  void SetListener(CvWebCoreListener* listener) override { listener_ = listener; }

  bool LoadUrl(const char* url, const char*, const char*, const char*) override {
    if (!page_.IsOpen()) {
      // The page and its frames share one set-up limit; the first view's is what the start left.
      const CallDeadline setup = pipe_->TakeStartDeadline();
      if (!page_.Prepare(pipe_, width_, height_, url != nullptr ? url : "", ObjectGate(), &setup)) return false;
      tracker_.SetMainFrame(page_.target_id());
      // Frames flow once the page is in front with focus, which the screencast's start gives it;
      // started before the load, which may wait long for the page's server.
      screencast_.Start(pipe_, page_.session(), width_, height_, &setup);
      K7Log(K7LOG_MESSAGE, "[CEF] page set up %.1f s into %s", setup.ElapsedSeconds(), setup.what().c_str());
      return page_.Navigate();
    }
    return pipe_->Send("Page.navigate", {{"url", url != nullptr ? url : ""}}, page_.session()) != 0;
  }

  void Focus() override {
    if (page_.IsOpen()) pipe_->Send("Page.bringToFront", json::object(), page_.session());
  }

  bool IsLoading() const override { return tracker_.loading(); }

  const CvWebCoreBuffer* Render() override {
    int w = 0, h = 0;
    if (screencast_.DecodeNewest(&ViewImpl::FrameBuffer, this, &w, &h)) {
      buffer_.pixels = pixels_.data();
      buffer_.width = w;
      buffer_.height = h;
      buffer_.pitch = w;
    }
    return buffer_.pixels != nullptr ? &buffer_ : nullptr;
  }

  void InjectMouseMove(int x, int y) override {
    mouse_x_ = x;
    mouse_y_ = y;
    if (page_.IsOpen()) page_.MouseMove(x, y);
  }
  void InjectMouseDown() override {
    if (page_.IsOpen()) page_.MouseDown(mouse_x_, mouse_y_);
  }
  void InjectMouseUp() override {
    if (page_.IsOpen()) page_.MouseUp(mouse_x_, mouse_y_);
  }
  void InjectMouseWheel(int delta_y, int) override {
    if (page_.IsOpen()) page_.MouseWheel(mouse_x_, mouse_y_, delta_y);
  }

  void CreateObject(const char* name) override {
    std::lock_guard<std::mutex> hold(lock_);
    objects_.insert(name);
  }
  void SetObjectCallback(const char* object, const char* callback) override {
    std::lock_guard<std::mutex> hold(lock_);
    callbacks_.insert(std::string(object) + "." + callback);
  }

  void SetObjectProperty(const char* object, const char* name, const json& value) override {
    // The page half makes the one object a page has (patcherObject); others have no place to go.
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
    if (!page_.IsOpen()) return;
    // The page sees every event (new windows are announced outside its session).
    PageEvent e = page_.Translate(event);
    if (listener_ != nullptr) {
      switch (e.kind) {
        case PageEvent::kCall: {
          bool known;
          {
            std::lock_guard<std::mutex> hold(lock_);
            known = objects_.count("patcherObject") != 0 && callbacks_.count("patcherObject." + e.name) != 0;
          }
          if (known) listener_->OnJsCallback("patcherObject", e.name.c_str(), e.args);
          return;
        }
        case PageEvent::kConsole:
          listener_->OnJsConsoleMessage(e.text.c_str(), e.line, e.source.c_str());
          return;
        case PageEvent::kWindowOpen:
          listener_->OnOpenExternalLink(e.url.c_str(), page_.target_id().c_str());
          return;
        default:
          break;
      }
    }
    if (event.value("sessionId", "") != page_.session() || event.contains("replyTo")) return;
    const std::string method = event.value("method", "");
    if (method == "Inspector.targetCrashed") {
      if (listener_ != nullptr) listener_->OnWebViewCrashed();
      return;
    }
    LoadNote note = tracker_.Take(method, event.value("params", json::object()));
    if (listener_ == nullptr) return;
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
  // The frame's own size: the buffer follows it (it only grows, so a frame never reallocates it
  // after the first of its size).
  static uint8_t* FrameBuffer(void* context, int width, int height) {
    auto* self = static_cast<ViewImpl*>(context);
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (self->pixels_.size() < pixels) self->pixels_.resize(pixels);
    return reinterpret_cast<uint8_t*>(self->pixels_.data());
  }

  DevToolsPipe* pipe_;
  BrowserPage page_;
  Screencast screencast_;
  std::vector<uint32_t> pixels_;
  CvWebCoreBuffer buffer_;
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

bool CvWebCoreOpenExternalLink(const char* url) { return OpenExternalLink(url != nullptr ? url : ""); }

unsigned CvWebCoreBrowserProcessId() { return g_core != nullptr ? g_core->pipe.ProcessId() : 0; }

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
