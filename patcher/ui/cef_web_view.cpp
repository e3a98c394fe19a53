// The first web view: the browser layer's start, the view's browser, its pixels, input, per-tick
// pump, the page bridge's messages and the configuration gate's failure side.
#include "patcher/ui/cef_web_view.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/cef_layer.h"
#include "patcher/ui/page_bridge.h"
#include "patcher/ui/web_view_choice.h"
#include "platform/browser/external_link.h"

using nlohmann::json;

namespace {

// Guards the three variables below, which InitializeCef, ShutdownCef and SetBrowserLayerFolder
// share. A view keeps its own copy of the layer pointer and calls through it without this lock.
std::mutex g_layer_lock;
const CvBrowserLayer* g_layer = nullptr;
bool g_layer_started = false;
std::string g_layer_folder;

PatcherBrowserClient* ClientOf(void* context) { return static_cast<PatcherBrowserClient*>(context); }

}  // namespace

// Measured from the latest successful load end. The comparison in Update is strict, so 0 allows no
// repeated call at all.
unsigned CefWebView::recall_window_ms = 10000;

// Read only while the layer is being started, so a folder set after a successful start has no
// effect until ShutdownCef has run. Null or empty selects the program's own folder.
void SetBrowserLayerFolder(const char* folder) {
  std::lock_guard<std::mutex> hold(g_layer_lock);
  g_layer_folder = folder != nullptr ? folder : "";
}

// Once started, the same layer is returned to every caller. A failure leaves g_layer_started
// false, so the next call goes through the whole start again.
const CvBrowserLayer* InitializeCef() {
  std::lock_guard<std::mutex> hold(g_layer_lock);
  if (g_layer_started) return g_layer;
  // The program is never started as one of the browser's own processes here: the browser starts
  // its helpers from its own program, so there is no child to detect.
  std::string path = (g_layer_folder.empty() ? ProgramFolder() : g_layer_folder) + "/" + kBrowserLayerName;
  std::string reason;
  const CvBrowserLayer* layer = LoadBrowserLayer(path, &reason);
  if (layer == nullptr) {
    K7Log(K7LOG_ERROR, "failed to initialize CEF: %s", reason.c_str());
    return nullptr;
  }
  // The browser's profile: the save-game folder's "Web". It keeps its '/' (no ToBackslashPath):
  // the browser takes the folder as a path of this system.
  char save[1024] = {0};
  std::string profile;
  if (CvGetSaveGameDir(save, sizeof(save))) {
    profile = std::string(save) + "/Web";
    if (!CvMakeDir(profile.c_str(), true)) K7Log(K7LOG_WARNING, "[CEF] profile folder %s not made", profile.c_str());
  }
  const char* agent = GetPatchApp()->allow_64bit ? "Duskmere; x64;" : "Duskmere; x86;";
  // Tests and packagers may name another browser program.
  const char* program = getenv("CV_BROWSER_PROGRAM");
  // The structure only borrows its texts: profile is a local string, so the pointers hold just for
  // the initialize call below. Without the environment variable program is null, and without a
  // save folder so is the profile.
  CvBrowserSettings settings = {program, profile.empty() ? nullptr : profile.c_str(), agent};
  char error[512] = {0};
  if (layer->initialize(&settings, error, sizeof(error)) == 0) {
    K7Log(K7LOG_ERROR, "failed to initialize CEF: %s", error);
    return nullptr;
  }
  // Published only after initialize succeeded, so ShutdownCef never shuts down a layer that did
  // not start.
  g_layer = layer;
  g_layer_started = true;
  return g_layer;
}

CryString ToBackslashPath(const char* path) {
  CryString copy(path != nullptr ? path : "");
  copy.ReplaceChar('/', '\\');
  return copy;
}

// Users are not counted: the first call stops the layer for everyone. Both variables are reset, so
// a second call does nothing and InitializeCef may start the layer anew.
void ShutdownCef() {
  std::lock_guard<std::mutex> hold(g_layer_lock);
  if (g_layer != nullptr && g_layer_started) g_layer->shutdown();
  g_layer_started = false;
  g_layer = nullptr;
}

// ---- PatcherBrowserClient ----

PatcherBrowserClient::PatcherBrowserClient(CefWebView* view, PatcherRenderHandler* render_handler)
    : view_(view), render_handler_(render_handler) {
  // The lambdas capture nothing, so they convert to plain function pointers, and the context is
  // their only way back to this object. The client must therefore stay at its address for as long
  // as the browser can call it.
  callbacks_.context = this;
  callbacks_.on_after_created = [](void* c, int id) { ClientOf(c)->OnAfterCreated(id); };
  callbacks_.on_load_start = [](void* c, int status, const char* url) { ClientOf(c)->OnLoadStart(status, url); };
  callbacks_.on_load_end = [](void* c, int status) { ClientOf(c)->OnLoadEnd(status); };
  callbacks_.on_load_error = [](void* c, int code, const char* text, const char* url) {
    ClientOf(c)->OnLoadError(code, text, url);
  };
  callbacks_.on_console_message = [](void* c, const char* message, const char* source, int line) {
    return ClientOf(c)->OnConsoleMessage(message, source, line) ? 1 : 0;
  };
  callbacks_.on_before_popup = [](void* c, const char* url) { return ClientOf(c)->OnBeforePopup(url) ? 1 : 0; };
  callbacks_.get_paint_buffer = [](void* c, int type, int width, int height) {
    return ClientOf(c)->render_handler()->BufferFor(type, width, height);
  };
  callbacks_.on_paint = [](void* c, int type, const uint8_t* pixels, int width, int height) {
    ClientOf(c)->render_handler()->OnPaint(type, pixels, width, height);
  };
  callbacks_.on_popup_show = [](void* c, int show) { ClientOf(c)->render_handler()->OnPopupShow(show != 0); };
  callbacks_.on_popup_size = [](void* c, int x, int y, int width, int height) {
    ClientOf(c)->render_handler()->OnPopupSize(x, y, width, height);
  };
  callbacks_.on_process_message = [](void* c, int id, const char* name, const char* args) {
    return ClientOf(c)->OnProcessMessageReceived(id, name, args) ? 1 : 0;
  };
}

void PatcherBrowserClient::OnAfterCreated(int browser_id) { browser_id_ = browser_id; }

void PatcherBrowserClient::OnLoadStart(int, const char*) {
  // Clears the error of an earlier load; otherwise OnLoadEnd would treat this page as failed too.
  view_->SetLoadError(0);
  OnPageLoadStart(view_);
}

void PatcherBrowserClient::OnLoadEnd(int) {
  page_loaded_ = true;
  if (view_->load_error() != 0) return;
  view_->SetShown();
  // Noted before the page-end work, so the time window for repeated calls is already running when
  // the page is asked for its settings.
  view_->NoteLoadEnd();
  OnPageLoadEnd(view_);
}

void PatcherBrowserClient::OnLoadError(int error_code, const char*, const char* failed_url) {
  // Whatever the browser shows instead is painted.
  page_loaded_ = true;
  // Zero means "no error" to OnLoadEnd and SignalConfig, so an error reported with code 0 is
  // stored as -2. It must be stored before SignalConfig, which reads it to choose between success
  // and failure.
  view_->SetLoadError(error_code != 0 ? error_code : -2);
  K7Log(K7LOG_ALWAYS, "[CEF] failed open page(%s)(%d)", failed_url != nullptr ? failed_url : "", error_code);
  view_->SignalConfig();
}

bool PatcherBrowserClient::OnConsoleMessage(const char* message, const char* source, int line) {
  K7Log(K7LOG_ALWAYS, "[CEF] %s(%d): %s", source != nullptr ? source : "", line, message != nullptr ? message : "");
  // The page lacks P2WSetConfig (yet): asked again on the next tick, within bounds.
  if (message != nullptr && strstr(message, "P2WSetConfig") != nullptr) view_->NoteSetConfigMentioned();
  return true;
}

bool PatcherBrowserClient::OnBeforePopup(const char* target_url) {
  // The page never gets a second window; web addresses open in the desktop's browser.
  OpenExternalLink(target_url != nullptr ? target_url : "");
  return true;
}

bool PatcherBrowserClient::OnProcessMessageReceived(int browser_id, const char* name, const char* args_json) {
  if (browser_id != browser_id_ || name == nullptr) return false;
  // The last argument turns parse exceptions off: malformed text gives a discarded value, which
  // the next line turns into an empty list. So does valid JSON that is no array, such as {"a":1};
  // the command still runs, without arguments.
  json args = json::parse(args_json != nullptr ? args_json : "[]", nullptr, false);
  if (args.is_discarded() || !args.is_array()) args = json::array();
  return RunPageCommand(view_, name, args);
}

// ---- CefWebView ----

CefWebView::CefWebView() { layer_ = InitializeCef(); }

CefWebView::~CefWebView() {
  // Emptied first, so that later input and messages find no browser. The browser is closed before
  // its client and render handler are deleted, because its callbacks point at them, and the layer
  // stops last.
  CvBrowser* browser = browser_.exchange(nullptr);
  if (browser != nullptr && layer_ != nullptr) layer_->close_browser(browser);
  delete client_;
  delete render_handler_;
  if (layer_ != nullptr) ShutdownCef();
}

bool CefWebView::Create(PatchWindow* window, int x, int y, int width, int height, bool shown, const char* url) {
  window_ = window;
  rect_[0] = x;
  rect_[1] = y;
  rect_[2] = width;
  rect_[3] = height;
  shown_ = shown;
  // Both objects must exist before create_browser, which receives the client's callbacks; the
  // destructor deletes them, also when no browser was made.
  render_handler_ = new PatcherRenderHandler(width, height);
  client_ = new PatcherBrowserClient(this, render_handler_);
  CvBrowser* browser = layer_ != nullptr ? layer_->create_browser(client_->callbacks(), width, height, url) : nullptr;
  if (browser == nullptr) {
    // No page will come: the worker's wait ends with the failure.
    if (layer_ != nullptr) K7Log(K7LOG_ERROR, "[CEF] the browser could not show %s", url != nullptr ? url : "");
    load_error_ = -2;
    SignalConfig();
    return false;
  }
  // Pairs with the acquire loads elsewhere: a thread that sees the browser also sees the fields
  // set above. Until this store, input is dropped and SendMessage returns false.
  browser_.store(browser, std::memory_order_release);
  return true;
}

// Opens the worker's gate with the outcome held in load_error_, so callers set that first.
void CefWebView::SignalConfig() {
  if (load_error_ != 0) GetPageLink()->SignalLoadFailed();
  else GetPageLink()->SignalConfig();
}

void CefWebView::OnConfigWaitFailed() { K7Log(K7LOG_ERROR, "[CEF] error load config"); }

void CefWebView::NoteLoadEnd() {
  load_ended_ = true;
  load_end_time_ = std::chrono::steady_clock::now();
}

void CefWebView::Paint(CvPixels* back_buffer) {
  if (!shown_ || client_ == nullptr || browser_.load(std::memory_order_acquire) == nullptr || !client_->page_loaded())
    return;
  render_handler_->MergePopup();
  render_handler_->PaintInto(back_buffer, rect_[0], rect_[1]);
}

bool CefWebView::PaintCovers(int width, int height) const {
  if (!shown_ || client_ == nullptr || browser_.load(std::memory_order_acquire) == nullptr || !client_->page_loaded())
    return false;
  // The view must start at or before the window's origin and reach its far edges. With x at -10
  // and a width of 800, the frame has to supply 810 columns.
  return rect_[0] <= 0 && rect_[1] <= 0 && render_handler_->Covers(width - rect_[0], height - rect_[1]);
}

void CefWebView::OnMouseMove(int x, int y) {
  // A browser exists only if layer_ made it, so this one test covers both pointers.
  if (CvBrowser* b = browser_.load(std::memory_order_acquire)) layer_->send_mouse_move(b, x, y, 0);
}

void CefWebView::OnLButtonDown(int x, int y) {
  if (CvBrowser* b = browser_.load(std::memory_order_acquire)) layer_->send_mouse_click(b, x, y, 0, 1);
}

void CefWebView::OnLButtonUp(int x, int y) {
  if (CvBrowser* b = browser_.load(std::memory_order_acquire)) layer_->send_mouse_click(b, x, y, 1, 1);
}

// The delta is narrowed to a signed 16-bit value, so 65416 reaches the layer as -120.
void CefWebView::OnMouseWheel(int x, int y, int delta) {
  if (CvBrowser* b = browser_.load(std::memory_order_acquire))
    layer_->send_mouse_wheel(b, x, y, 0, static_cast<int16_t>(delta));
}

void CefWebView::Update() {
  if (layer_ == nullptr) return;
  layer_->do_message_loop_work();
  if (!recall_pending_) return;
  // Cleared before the checks, so a mention that comes before the load end is dropped, not saved,
  // while one caused by the call below can ask again.
  recall_pending_ = false;
  // Once per tick at most, and only until the settings came or the window after the load end is
  // over; a page that never defines the function is not asked for ever.
  if (!load_ended_ || GetPageLink()->ConfigArrived()) return;
  auto since = std::chrono::steady_clock::now() - load_end_time_;
  if (since < std::chrono::milliseconds(recall_window_ms)) {
    ++recalls_;
    P2WSetConfig();
  } else if (!recall_warned_) {
    recall_warned_ = true;
    K7Log(K7LOG_WARNING, "[CEF] the page gave no settings within %u ms of its load; P2WSetConfig is not called again",
          recall_window_ms);
  }
}

bool CefWebView::SendMessage(const char* name, const json& args) {
  CvBrowser* b = browser_.load(std::memory_order_acquire);
  if (b == nullptr) return false;
  // Invalid UTF-8 is replaced instead of making dump throw, so a badly encoded text still reaches
  // the page.
  std::string text = args.dump(-1, ' ', false, json::error_handler_t::replace);
  return layer_->send_process_message(b, name, text.c_str()) != 0;
}

int CefWebView::P2WStageChanged(const char* state_name) {
  // The explicit array keeps fargs a list even for one text: state "X" is sent as
  // {"fargs":["X"],"fname":"P2WStageChanged"}.
  return SendMessage("FunctionCall", {{"fname", "P2WStageChanged"}, {"fargs", json::array({state_name != nullptr ? state_name : ""})}}) ? 1 : 0;
}

void CefWebView::P2WPopupLegal() { SendMessage("FunctionCall", {{"fname", "P2WPopupLegal"}}); }

void CefWebView::P2WSetConfig() { SendMessage("FunctionCall", {{"fname", "P2WSetConfig"}}); }

void CefWebView::SetDataString(const char* key, const char* text) {
  // The nested braces make a one-member object, {"key":"text"}. Text may be null, but key may not,
  // since it becomes the member's name.
  SendMessage("SetData", {{key, text != nullptr ? text : ""}});
}

// JSON has no NaN or infinity; such a number is sent as null.
void CefWebView::SetDataDouble(const char* key, double number) { SendMessage("SetData", {{key, number}}); }

void CefWebView::SetDataBool(const char* key, bool flag) { SendMessage("SetData", {{key, flag}}); }

// Refuses when a view of either kind is installed. True does not mean the layer started: without
// it the view is still installed, and its Create reports the failure.
bool CreateCefWebView() {
  if (GetWebView() != nullptr) return false;
  InstallWebView(new CefWebView);
  return true;
}
