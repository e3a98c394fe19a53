// The browser layer: the browser client's page, frames and input behind the table of C calls.
#include "platform/browser_layer/browser_layer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "platform/browser/screencast.h"

using nlohmann::json;

// Ties one page, its screencast and the view's callbacks together behind a C table, with all
// browsers sharing the single g_pipe. Initialize must start that pipe before CreateBrowser can
// succeed, and CreateBrowser lists a browser only once its page, frames and load are under way.
// Each DoMessageLoopWork drains the pipe's events, has each listed page translate them for
// Dispatch, and then paints waiting frames. Input and process messages go the other way, straight
// to the browser's page. The callback table is copied here, but its context stays the caller's.
struct CvBrowser {
  // Stays 0 until the browser is listed; given ids start at 1.
  int id = 0;
  CvBrowserClient client{};
  BrowserPage page;
  // Declared after page so that it is destroyed first: its destructor stops the screencast while
  // the page object still exists.
  Screencast cast;
  int status = -1;  // of the last load start
};

namespace {

constexpr const char* kDefaultBrowser = "/usr/bin/chromium";

// Pages and screencasts are handed the raw pointer, so the browsers must be closed before this is
// reset.
std::unique_ptr<DevToolsPipe> g_pipe;
// Browsers are made and closed on the user-interface thread; the lock covers the list for the
// process messages sent from other threads.
std::mutex g_lock;
std::vector<CvBrowser*> g_browsers;
int g_next_id = 1;

void CopyError(char* error, size_t size, const std::string& text) {
  if (error != nullptr && size > 0) snprintf(error, size, "%s", text.c_str());
}

int Initialize(const CvBrowserSettings* settings, char* error, size_t error_size) {
  // While the browser runs, a further call succeeds without looking at its settings.
  if (g_pipe != nullptr && g_pipe->Running()) return 1;
  DevToolsOptions options;
  if (settings != nullptr && settings->browser_path != nullptr && settings->browser_path[0] != 0)
    options.chromium = settings->browser_path;
  else
    options.chromium = kDefaultBrowser;
  // Checked before the start so that a missing or non-executable program gets its own error text.
  if (access(options.chromium.c_str(), X_OK) != 0) {
    CopyError(error, error_size, "no browser at " + options.chromium);
    return 0;
  }
  if (settings != nullptr && settings->user_data_path != nullptr) options.user_data_dir = settings->user_data_path;
  if (settings != nullptr && settings->user_agent != nullptr && settings->user_agent[0] != 0)
    options.extra_args.push_back(std::string("--user-agent=") + settings->user_agent);
  g_pipe = std::make_unique<DevToolsPipe>();
  if (!g_pipe->Start(options)) {
    // CreateBrowser and DoMessageLoopWork test g_pipe for null, so a pipe that failed to start is
    // not kept.
    g_pipe.reset();
    CopyError(error, error_size, "the browser " + options.chromium + " did not start");
    return 0;
  }
  return 1;
}

void CloseBrowser(CvBrowser* browser) {
  if (browser == nullptr) return;
  {
    // Leaves the list first, so the next DoMessageLoopWork no longer copies the pointer that is
    // deleted below.
    std::lock_guard<std::mutex> hold(g_lock);
    g_browsers.erase(std::remove(g_browsers.begin(), g_browsers.end(), browser), g_browsers.end());
  }
  // The screencast sends its stop command on the page's session, so it goes before the page
  // closes.
  browser->cast.Stop();
  browser->page.Close();
  delete browser;
}

void Shutdown() {
  std::vector<CvBrowser*> all;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // CloseBrowser takes g_lock itself and erases from g_browsers. Calling it with the lock held
    // would block for good, and looping over the list itself would break the iteration.
    all = g_browsers;
  }
  for (CvBrowser* b : all) CloseBrowser(b);
  if (g_pipe != nullptr) g_pipe->Stop();
  g_pipe.reset();
}

CvBrowser* CreateBrowser(const CvBrowserClient* client, int width, int height, const char* url) {
  if (g_pipe == nullptr || !g_pipe->Running() || client == nullptr || url == nullptr || width <= 0 || height <= 0)
    return nullptr;
  auto* browser = new CvBrowser;
  browser->client = *client;
  // The page and its frames share one set-up limit; the first browser's is what the start left.
  // The frames are started before the load, which may wait long for the page's server.
  const CallDeadline setup = g_pipe->TakeStartDeadline();
  // The order matters: Prepare makes the session that the screencast needs, and the first step
  // that fails skips the rest.
  if (!browser->page.Prepare(g_pipe.get(), width, height, url, std::string(), &setup) ||
      !browser->cast.Start(g_pipe.get(), browser->page.session(), width, height, &setup) ||
      !browser->page.Navigate()) {
    // With the set-up limit used up, the page is abandoned before its destructor runs.
    if (setup.Passed()) browser->page.Abandon();
    delete browser;
    return nullptr;
  }
  K7Log(K7LOG_MESSAGE, "[CEF] page set up %.1f s into %s", setup.ElapsedSeconds(), setup.what().c_str());
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // A failed creation returns earlier and uses up no id, and ids of closed browsers are not
    // given out again.
    browser->id = g_next_id++;
    g_browsers.push_back(browser);
  }
  // Called with g_lock released, since the callback may enter calls that take it. It runs before
  // this function returns, so the view learns the id before it has the pointer.
  if (client->on_after_created != nullptr) client->on_after_created(client->context, browser->id);
  return browser;
}

int BrowserId(CvBrowser* browser) { return browser != nullptr ? browser->id : -1; }

void Dispatch(CvBrowser* b, const PageEvent& e) {
  const CvBrowserClient& c = b->client;
  switch (e.kind) {
    case PageEvent::kCall:
      if (c.on_process_message != nullptr) {
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // would throw. The text lives only until the callback returns.
        std::string args = e.args.dump(-1, ' ', false, json::error_handler_t::replace);
        c.on_process_message(c.context, b->id, e.name.c_str(), args.c_str());
      }
      break;
    case PageEvent::kLoadStart:
      // Kept because the load's end reports the status of its start: a start with 404 makes
      // on_load_end get 404. Before any start it is -1.
      b->status = e.code;
      if (c.on_load_start != nullptr) c.on_load_start(c.context, e.code, e.url.c_str());
      break;
    case PageEvent::kLoadEnd:
      if (c.on_load_end != nullptr) c.on_load_end(c.context, b->status);
      break;
    case PageEvent::kLoadFailed:
      if (c.on_load_error != nullptr) c.on_load_error(c.context, e.code, e.text.c_str(), e.url.c_str());
      break;
    case PageEvent::kConsole:
      // The message is logged when the view has no callback or its callback returns 0.
      if (c.on_console_message == nullptr || c.on_console_message(c.context, e.text.c_str(), e.source.c_str(), e.line) == 0)
        K7Log(K7LOG_ALWAYS, "console: %s", e.text.c_str());
      break;
    case PageEvent::kWindowOpen:
      // The window itself is closed by the page whatever the answer.
      if (c.on_before_popup != nullptr) c.on_before_popup(c.context, e.url.c_str());
      break;
    default:
      break;
  }
}

// The place the view gave for the frame being decoded.
struct PaintTarget {
  CvBrowser* browser;
  uint8_t* pixels;
};

// Called by the decoder once the frame's size is known. The place is kept in the target so that
// on_paint gets the same pointer; a null makes DecodeNewest return false, and on_paint is not
// called.
uint8_t* PaintBuffer(void* context, int width, int height) {
  auto* t = static_cast<PaintTarget*>(context);
  const CvBrowserClient& c = t->browser->client;
  t->pixels = c.get_paint_buffer != nullptr ? c.get_paint_buffer(c.context, CV_PET_VIEW, width, height) : nullptr;
  return t->pixels;
}

void DoMessageLoopWork() {
  if (g_pipe == nullptr) return;
  // A copy is walked so that the callbacks run with g_lock free and may create browsers; one
  // created meanwhile gets its first events in the next round.
  std::vector<CvBrowser*> all;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    all = g_browsers;
  }
  json event;
  // Events are drained before any frame is painted. Each one is offered to every browser in the
  // copy, and kNone means that page has nothing to report.
  while (g_pipe->PollEvent(&event)) {
    for (CvBrowser* b : all) {
      PageEvent e = b->page.Translate(event);
      if (e.kind != PageEvent::kNone) Dispatch(b, e);
    }
  }
  for (CvBrowser* b : all) {
    if (!b->cast.HasNewFrame()) continue;
    PaintTarget target = {b, nullptr};
    int width = 0, height = 0;
    if (b->cast.DecodeNewest(&PaintBuffer, &target, &width, &height) && b->client.on_paint != nullptr)
      b->client.on_paint(b->client.context, CV_PET_VIEW, target.pixels, width, height);
  }
}

void SendMouseMove(CvBrowser* browser, int x, int y, int) {
  if (browser != nullptr) browser->page.MouseMove(x, y);
}

void SendMouseClick(CvBrowser* browser, int x, int y, int mouse_up, int) {
  if (browser == nullptr) return;
  if (mouse_up != 0) browser->page.MouseUp(x, y);
  else browser->page.MouseDown(x, y);
}

void SendMouseWheel(CvBrowser* browser, int x, int y, int, int delta_y) {
  if (browser != nullptr) browser->page.MouseWheel(x, y, delta_y);
}

// Takes no lock on the browser, so the caller must make sure it is not closed during the call.
// Unknown names and malformed arguments return 0 before anything is sent.
int SendProcessMessage(CvBrowser* browser, const char* name, const char* args_json) {
  if (browser == nullptr || name == nullptr || args_json == nullptr) return 0;
  // The last argument turns exceptions off; a bad text comes back as a discarded value, tested
  // next.
  json args = json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return 0;
  const std::string kind = name;
  if (kind == "FunctionCall") {
    auto fname = args.find("fname");
    if (fname == args.end() || !fname->is_string()) return 0;
    std::vector<std::string> fargs;
    // The page's function gets strings only, so other values go as their JSON text: 5 becomes "5"
    // and true becomes "true". A missing fargs means no arguments.
    for (const json& a : args.value("fargs", json::array())) fargs.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return browser->page.CallFunction(fname->get<std::string>(), fargs) ? 1 : 0;
  }
  if (kind == "SetData") {
    bool ok = true;
    // SetData stands left of && so that it runs for the remaining keys after a failure. If "a"
    // fails and "b" succeeds, both were tried and the result is 0; an empty object gives 1.
    for (auto it = args.begin(); it != args.end(); ++it) ok = browser->page.SetData(it.key(), it.value()) && ok;
    return ok ? 1 : 0;
  }
  return 0;
}

// Filled by position, so the entries must keep the order of the struct's fields.
const CvBrowserLayer kLayer = {
    CV_BROWSER_LAYER_VERSION, &Initialize,    &Shutdown,      &CreateBrowser,  &CloseBrowser,      &BrowserId,
    &DoMessageLoopWork,       &SendMouseMove, &SendMouseClick, &SendMouseWheel, &SendProcessMessage,
};

}  // namespace

// The version must match exactly. The table is static, so the pointer holds as long as the library
// stays loaded, and the caller frees nothing.
extern "C" __attribute__((visibility("default"))) const CvBrowserLayer* CvBrowserLayerGet(int version) {
  return version == CV_BROWSER_LAYER_VERSION ? &kLayer : nullptr;
}
