// One page in the browser: its set-up, the page's events and the page-ward messages.
#include "platform/browser/browser_page.h"

#include "common/log/log.h"
#include "platform/browser/page_script.h"

using nlohmann::json;

namespace {

// The browser's net errors by name (its own numbering, which the views report).
struct NetError {
  // Stored without the "net::" prefix, which NetErrorNumber strips before it compares.
  const char* name;
  int number;
};
constexpr NetError kNetErrors[] = {
    {"ERR_FAILED", -2},
    {"ERR_ABORTED", -3},
    {"ERR_INVALID_ARGUMENT", -4},
    {"ERR_FILE_NOT_FOUND", -6},
    {"ERR_TIMED_OUT", -7},
    {"ERR_FILE_TOO_BIG", -8},
    {"ERR_UNEXPECTED", -9},
    {"ERR_ACCESS_DENIED", -10},
    {"ERR_NOT_IMPLEMENTED", -11},
    {"ERR_INSUFFICIENT_RESOURCES", -12},
    {"ERR_OUT_OF_MEMORY", -13},
    {"ERR_BLOCKED_BY_CLIENT", -20},
    {"ERR_NETWORK_CHANGED", -21},
    {"ERR_BLOCKED_BY_ADMINISTRATOR", -22},
    {"ERR_BLOCKED_BY_RESPONSE", -27},
    {"ERR_CONNECTION_CLOSED", -100},
    {"ERR_CONNECTION_RESET", -101},
    {"ERR_CONNECTION_REFUSED", -102},
    {"ERR_CONNECTION_ABORTED", -103},
    {"ERR_CONNECTION_FAILED", -104},
    {"ERR_NAME_NOT_RESOLVED", -105},
    {"ERR_INTERNET_DISCONNECTED", -106},
    {"ERR_SSL_PROTOCOL_ERROR", -107},
    {"ERR_ADDRESS_INVALID", -108},
    {"ERR_ADDRESS_UNREACHABLE", -109},
    {"ERR_CONNECTION_TIMED_OUT", -118},
    {"ERR_NAME_RESOLUTION_FAILED", -137},
    {"ERR_NETWORK_ACCESS_DENIED", -138},
    {"ERR_CERT_COMMON_NAME_INVALID", -200},
    {"ERR_CERT_DATE_INVALID", -201},
    {"ERR_CERT_AUTHORITY_INVALID", -202},
    {"ERR_INVALID_URL", -300},
    {"ERR_DISALLOWED_URL_SCHEME", -301},
    {"ERR_UNKNOWN_URL_SCHEME", -302},
    {"ERR_TOO_MANY_REDIRECTS", -310},
    {"ERR_UNSAFE_REDIRECT", -311},
    {"ERR_UNSAFE_PORT", -312},
    {"ERR_INVALID_RESPONSE", -320},
    {"ERR_EMPTY_RESPONSE", -324},
    {"ERR_RESPONSE_HEADERS_TOO_BIG", -325},
    {"ERR_HTTP_RESPONSE_CODE_FAILURE", -379},
};

// The browser ends a navigation with this error when it is dropped, for instance for a newer one,
// so Failed does not report it.
bool IsCancelled(const std::string& error_text) { return error_text == "net::ERR_ABORTED"; }

// An exception as a console line: "Uncaught " and the first line of its description (the stack
// stays out).
std::string ExceptionText(const json& details) {
  const json exception = details.value("exception", json::object());
  std::string description = exception.value("description", "");
  // A thrown Error has a description, but a thrown primitive may have only a value: throw 42
  // becomes "Uncaught 42". With neither, the value dumps as "null" and is left out below.
  if (description.empty()) {
    const json value = exception.value("value", json());
    description = value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Without a newline find gives npos and the whole description stays.
  description = description.substr(0, description.find('\n'));
  std::string text = details.value("text", "Uncaught");
  if (!description.empty() && description != "null") text += " " + description;
  return text;
}

}  // namespace

// The prefix is optional: "net::ERR_TIMED_OUT" and "ERR_TIMED_OUT" both give -7. An unknown or
// empty name gives -2, the same number as ERR_FAILED, so a caller that must tell them apart needs
// the text.
int NetErrorNumber(const std::string& error_text) {
  std::string name = error_text.compare(0, 5, "net::") == 0 ? error_text.substr(5) : error_text;
  for (const NetError& e : kNetErrors)
    if (name == e.name) return e.number;
  return -2;
}

BrowserPage::~BrowserPage() { Close(); }

std::string BrowserPage::OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end);
  // The browser leaves a scheme's default port out of its origins.
  if (origin.compare(0, 7, "http://") == 0 && origin.size() > 3 && origin.compare(origin.size() - 3, 3, ":80") == 0)
    origin.resize(origin.size() - 3);
  if (origin.compare(0, 8, "https://") == 0 && origin.size() > 4 && origin.compare(origin.size() - 4, 4, ":443") == 0)
    origin.resize(origin.size() - 4);
  return origin;
}

bool BrowserPage::Open(DevToolsPipe* pipe, int width, int height, const std::string& url,
                       const std::string& first_script, const CallDeadline* deadline) {
  // The load starts only after the whole set-up succeeded; a failed Prepare has already dropped
  // the page.
  return Prepare(pipe, width, height, url, first_script, deadline) && Navigate();
}

bool BrowserPage::Prepare(DevToolsPipe* pipe, int width, int height, const std::string& url,
                          const std::string& first_script, const CallDeadline* deadline) {
  // Lets one object be opened again. It must come before the fields are set, because closing
  // clears pipe_ and the ids.
  Close();
  pipe_ = pipe;
  origin_ = OriginOf(url);
  url_ = url;
  // One limit for the whole set-up: a cold browser is slow at every one of these first commands.
  const CallDeadline setup = deadline != nullptr ? *deadline : pipe->TakeStartDeadline();
  json result;
  // Each answer lands in the shared result, so an id has to be read out before the next call. An
  // empty session addresses the browser itself, session_ the page.
  auto call = [&](const char* method, const json& params, const std::string& session) {
    return pipe->Call(method, params, session, &result, setup);
  };
  // Close waits for answers, which would add further delay once the limit has passed, so a late
  // browser gets Abandon instead. Both clear the ids of a half-made page.
  auto fail = [&] {
    if (setup.Passed()) Abandon();
    else Close();
    return false;
  };
  // disposeOnDetach makes the browser drop the context when the connection ends, even if Close
  // never ran.
  if (!call("Target.createBrowserContext", {{"disposeOnDetach", true}}, "")) return fail();
  context_id_ = result.value("browserContextId", "");
  // New targets are announced, so a window the page opens can be closed at once.
  if (!call("Target.setDiscoverTargets", {{"discover", true}}, "")) return fail();
  // newWindow: a headless target takes its size only in a window of its own.
  if (!call("Target.createTarget",
            {{"url", "about:blank"}, {"width", width}, {"height", height}, {"newWindow", true},
             {"browserContextId", context_id_}},
            ""))
    return fail();
  // The target starts on about:blank, so the binding and the scripts are in place before the
  // configured page's first document exists.
  target_id_ = result.value("targetId", "");
  // Flat mode puts the page's messages on the same pipe, marked with a sessionId; Translate sorts
  // them by it.
  if (!call("Target.attachToTarget", {{"targetId", target_id_}, {"flatten", true}}, "")) return fail();
  session_ = result.value("sessionId", "");
  // Without the metrics override an 800x600 window shows an 800x513 page.
  bool ok = call("Page.enable", json::object(), session_) && call("Runtime.enable", json::object(), session_) &&
            call("Network.enable", json::object(), session_) &&
            call("Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_) &&
            call("Runtime.addBinding", {{"name", kPageBindingName}}, session_) &&
            (first_script.empty() ||
             call("Page.addScriptToEvaluateOnNewDocument", {{"source", first_script}}, session_)) &&
            call("Page.addScriptToEvaluateOnNewDocument", {{"source", PageHalfScript()}}, session_);
  // The chain stops at the first refused command, and one failure gives up the whole page.
  if (!ok) return fail();
  return true;
}

// Needs a successful Prepare, which sets session_ and url_. True means only that the command was
// sent; whether the page loads is learned later through Translate.
bool BrowserPage::Navigate() {
  if (pipe_ == nullptr || session_.empty()) return false;
  // The navigation's own failure (no server, refused) comes back as an event of the page.
  navigate_id_ = pipe_->SendForReply("Page.navigate", {{"url", url_}}, session_);
  // An id of 0 means the command could not be sent, so the prepared page is closed. Any other id
  // is kept for Reply to match the browser's answer.
  if (navigate_id_ != 0) return true;
  Close();
  return false;
}

// May be called repeatedly: after the first time pipe_ is null and nothing happens. The destructor
// and Prepare rely on this.
void BrowserPage::Close() {
  if (pipe_ == nullptr) return;
  json ignored;
  // The target goes before the context that holds it. Each call waits at most 5000 ms, and Running
  // is asked again before the second because the browser may have ended meanwhile. The answers do
  // not matter, since the page is forgotten either way.
  if (!target_id_.empty() && pipe_->Running()) pipe_->Call("Target.closeTarget", {{"targetId", target_id_}}, "", &ignored, 5000);
  if (!context_id_.empty() && pipe_->Running())
    pipe_->Call("Target.disposeBrowserContext", {{"browserContextId", context_id_}}, "", &ignored, 5000);
  Forget();
}

void BrowserPage::Abandon() {
  if (pipe_ == nullptr) return;
  // Sent in order without waiting: should the browser come back, it closes the page itself.
  if (!target_id_.empty()) pipe_->Send("Target.closeTarget", {{"targetId", target_id_}});
  if (!context_id_.empty()) pipe_->Send("Target.disposeBrowserContext", {{"browserContextId", context_id_}});
  Forget();
}

// An empty session_ makes IsOpen false and Translate ignore events still on their way. The pipe is
// only let go, not closed, as the page does not own it. origin_ and url_ stay until the next
// Prepare overwrites them.
void BrowserPage::Forget() {
  target_id_.clear();
  context_id_.clear();
  session_.clear();
  contexts_.clear();
  document_requests_.clear();
  document_status_.clear();
  request_urls_.clear();
  failed_loader_.clear();
  navigate_id_ = 0;
  pipe_ = nullptr;
}

// Both routes of a load failure end here: the answer to Page.navigate and Network.loadingFailed.
// For a refused connection with loader "L1", whichever comes first is reported with code -102 and
// the second returns kNone. Failures without a loader id cannot be matched and are each reported.
PageEvent BrowserPage::Failed(const std::string& loader, const std::string& error_text, const std::string& url) {
  PageEvent out;
  // One failure per navigation: the navigation's error and its document's failed request are
  // both reported by the browser.
  if (IsCancelled(error_text) || (!loader.empty() && loader == failed_loader_)) return out;
  failed_loader_ = loader;
  out.kind = PageEvent::kLoadFailed;
  out.text = error_text;
  out.code = NetErrorNumber(error_text);
  out.url = url;
  return out;
}

PageEvent BrowserPage::Reply(const json& event) {
  PageEvent out;
  const std::string method = event.value("method", "");
  const json result = event.value("result", json::object());
  // The id check ignores the answer to any navigation but the latest. A successful one has no
  // errorText and yields kNone, since the load start is taken from Page.frameNavigated.
  if (method == "Page.navigate" && event.value("replyTo", 0) == navigate_id_) {
    const std::string error = result.value("errorText", "");
    if (!error.empty()) return Failed(result.value("loaderId", ""), error, url_);
  } else if (method == "Runtime.evaluate" && result.contains("exceptionDetails")) {
    // A page-ward call that failed (its function missing, say) is reported like a console message.
    const json details = result["exceptionDetails"];
    out.kind = PageEvent::kConsole;
    out.text = ExceptionText(details);
    // The browser counts lines from 0 and PageEvent from 1; a missing number becomes -1 + 1 = 0,
    // which stands for unknown.
    out.line = details.value("lineNumber", -1) + 1;
  }
  return out;
}

PageEvent BrowserPage::Translate(const json& event) {
  PageEvent out;
  if (session_.empty()) return out;
  const std::string method = event.value("method", "");
  // This event concerns the browser rather than the page and carries no sessionId, so it has to be
  // handled before the session filter below.
  if (method == "Target.targetCreated" && !event.contains("sessionId")) {
    // A window the page opened: its own context holds only the page, so any other page in it is one.
    const json info = event["params"].value("targetInfo", json::object());
    const std::string id = info.value("targetId", "");
    // The context test spares pages of other contexts, the id test this page itself, and the type
    // test workers and other targets that are no windows.
    if (info.value("browserContextId", "") == context_id_ && id != target_id_ && info.value("type", "") == "page") {
      K7Log(K7LOG_ALWAYS, "[CEF] closed a window opened by the page");
      pipe_->Send("Target.closeTarget", {{"targetId", id}});
    }
    return out;
  }
  // Several pages can share one pipe; events of another session are left alone.
  if (event.value("sessionId", "") != session_) return out;
  if (event.contains("replyTo")) return Reply(event);
  const json params = event.value("params", json::object());
  if (method == "Runtime.executionContextCreated") {
    const json& c = params.value("context", json::object());
    const json aux = c.value("auxData", json::object());
    // These records let a binding call be traced to its frame, world and origin. isDefault is
    // false for isolated script worlds, so their calls are refused.
    Context ctx;
    ctx.frame_id = aux.value("frameId", "");
    ctx.is_default = aux.value("isDefault", false);
    ctx.origin = c.value("origin", "");
    contexts_[c.value("id", 0LL)] = ctx;
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", 0LL));
  } else if (method == "Runtime.executionContextsCleared") {
    // The browser clears all contexts together when the page's document is replaced; old ids must
    // not vouch for later calls.
    contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    if (params.value("name", "") != kPageBindingName) return out;
    auto it = contexts_.find(params.value("executionContextId", 0LL));
    // The main frame of a page target has the target's own id, so comparing with target_id_ rules
    // out subframes. An unknown context or a configured address without an origin fails as well.
    bool main_frame = it != contexts_.end() && it->second.frame_id == target_id_ && it->second.is_default &&
                      !origin_.empty() && it->second.origin == origin_;
    if (!main_frame) {
      K7Log(K7LOG_ERROR, "[CEF] refused a page call from another frame or origin (%s)",
            it != contexts_.end() ? it->second.origin.c_str() : "unknown context");
      return out;
    }
    const std::string payload = params.value("payload", "");
    // A payload of exactly 65536 bytes passes and one of 65537 is refused, before any parsing is
    // done.
    if (payload.size() > kMaxCallBytes) {
      K7Log(K7LOG_ERROR, "[CEF] refused a page call of %zu bytes", payload.size());
      return out;
    }
    // Parsing with exceptions off gives a discarded value for bad JSON. The object test must come
    // before the lookups, which would throw on other types; a missing key reads as null and fails
    // its type test.
    json call = json::parse(payload, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call["name"].is_string() || !call["args"].is_array()) {
      K7Log(K7LOG_ERROR, "[CEF] refused a malformed page call");
      return out;
    }
    out.kind = PageEvent::kCall;
    out.name = call["name"].get<std::string>();
    out.args = std::move(call["args"]);
  } else if (method == "Network.requestWillBeSent") {
    // Subframes load documents too, but with their own frame id, so they are left out here.
    if (params.value("type", "") == "Document" && params.value("frameId", "") == target_id_) {
      const std::string loader = params.value("loaderId", "");
      // A redirect sends this event again under the same ids, so the later address replaces the
      // earlier one.
      document_requests_[loader] = params.value("requestId", "");
      request_urls_[params.value("requestId", "")] = params.value("documentURL", "");
      // Only the navigations still in flight matter.
      while (document_requests_.size() > 8) document_requests_.erase(document_requests_.begin());
      while (request_urls_.size() > 8) request_urls_.erase(request_urls_.begin());
    }
  } else if (method == "Network.responseReceived") {
    if (params.value("type", "") == "Document" && params.value("frameId", "") == target_id_) {
      // Kept by loader id, because the commit in Page.frameNavigated names the loader and not the
      // request.
      document_status_[params.value("loaderId", "")] = params["response"].value("status", -1);
      while (document_status_.size() > 8) document_status_.erase(document_status_.begin());
    }
  } else if (method == "Network.loadingFailed") {
    const std::string request = params.value("requestId", "");
    // The failure event names only its request, so the loader is found by searching the recorded
    // documents. A failed image or script matches none and yields kNone.
    for (const auto& [loader, id] : document_requests_) {
      if (id != request) continue;
      // A cancelled request is no failure, whatever its error text says.
      if (params.value("canceled", false)) return out;
      auto url = request_urls_.find(request);
      return Failed(loader, params.value("errorText", ""), url != request_urls_.end() ? url->second : url_);
    }
  } else if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    // Only the main frame's commit counts; a subframe has another id and a parentId.
    if (frame.value("id", "") != target_id_ || frame.contains("parentId")) return out;
    // An error page's commit is no load start: the failure stands.
    if (frame.contains("unreachableUrl")) return out;
    const std::string url = frame.value("url", "");
    if (origin_.empty() || OriginOf(url) != origin_) {
      K7Log(K7LOG_WARNING, "[CEF] the page went to another origin; it is not served");
      return out;
    }
    out.kind = PageEvent::kLoadStart;
    out.url = url;
    // The status was stored when the response arrived, before this commit. A server's 404 document
    // that commits is thus a load start with code 404, not a load failure, and the view has to
    // look at the code.
    auto status = document_status_.find(frame.value("loaderId", ""));
    out.code = status != document_status_.end() ? status->second : -1;
  } else if (method == "Page.loadEventFired") {
    out.kind = PageEvent::kLoadEnd;
  } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
    if (params.value("frameId", "") == target_id_)
      out.kind = method == "Page.frameStartedLoading" ? PageEvent::kLoadStarting : PageEvent::kLoadStopped;
  } else if (method == "Page.windowOpen") {
    // Only reports the address. The window itself is closed by the Target.targetCreated branch.
    out.kind = PageEvent::kWindowOpen;
    out.url = params.value("url", "");
  } else if (method == "Page.screencastFrame") {
    // A frame without a sink: acknowledged, so the browser goes on, and dropped.
    pipe_->Send("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, session_);
  } else if (method == "Runtime.consoleAPICalled") {
    out.kind = PageEvent::kConsole;
    // Arguments are joined with single spaces: console.log("n", 5) gives "n 5". Objects sent
    // without a value show their description instead.
    for (const json& a : params.value("args", json::array())) {
      if (!out.text.empty()) out.text.push_back(' ');
      if (a.contains("value") && a["value"].is_string()) out.text += a["value"].get<std::string>();
      else if (a.contains("value")) out.text += a["value"].dump(-1, ' ', false, json::error_handler_t::replace);
      else out.text += a.value("description", "");
    }
    const json frames = params.value("stackTrace", json::object()).value("callFrames", json::array());
    if (!frames.empty()) {
      out.source = frames[0].value("url", "");
      out.line = frames[0].value("lineNumber", -1) + 1;
    }
  } else if (method == "Runtime.exceptionThrown") {
    const json details = params.value("exceptionDetails", json::object());
    out.kind = PageEvent::kConsole;
    out.text = ExceptionText(details);
    out.source = details.value("url", "");
    out.line = details.value("lineNumber", -1) + 1;
  }
  return out;
}

bool BrowserPage::Deliver(const char* kind, const json& message) {
  // True means that the message was sent, not that the page handled it. For SetData with key "k"
  // and value 1 the expression ends in ("SetData",{"k":1}).
  if (pipe_ == nullptr || session_.empty()) return false;
  // The message goes to the page as a JSON literal, never spliced into script text.
  std::string expression = std::string("window.") + kPageReceiverName + "(\"" + kind + "\"," +
                           message.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  // The reply comes back as an event: a failure in the page is reported as a console message.
  return pipe_->SendForReply("Runtime.evaluate", {{"expression", expression}}, session_) != 0;
}

bool BrowserPage::CallFunction(const std::string& name, const std::vector<std::string>& args) {
  json message = {{"fname", name}};
  // fargs is left out entirely when there are no arguments, so the receiver gets a message with
  // fname alone.
  if (!args.empty()) message["fargs"] = args;
  return Deliver("FunctionCall", message);
}

bool BrowserPage::SetData(const std::string& key, const json& value) { return Deliver("SetData", {{key, value}}); }

// Blocks until the answer or the time limit, unlike the page-ward messages. On failure *value is
// left untouched.
bool BrowserPage::Evaluate(const std::string& expression, json* value, unsigned timeout_ms) {
  if (pipe_ == nullptr || session_.empty()) return false;
  json result;
  if (!pipe_->Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_, &result,
                   timeout_ms))
    return false;
  // A script that throws still gets a normal answer, so the exception has to be looked for
  // separately.
  if (result.contains("exceptionDetails")) return false;
  // An undefined result has no value field and comes out as null. Callers that need only success
  // may pass a null pointer.
  if (value != nullptr) *value = result["result"].value("value", json());
  return true;
}

bool BrowserPage::Mouse(const char* type, int x, int y, const json& extra) {
  if (pipe_ == nullptr || session_.empty()) return false;
  json params = {{"type", type}, {"x", x}, {"y", y}, {"modifiers", 0}};
  // Extra fields are merged last, so one with the same key would replace the common value.
  for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
  return pipe_->Send("Input.dispatchMouseEvent", params, session_) != 0;
}

bool BrowserPage::MouseMove(int x, int y) { return Mouse("mouseMoved", x, y, json::object()); }

bool BrowserPage::MouseDown(int x, int y) {
  // button names the one that changed, while buttons is a bit mask of those held after the event:
  // 1 for the left on a press, 0 on its release.
  return Mouse("mousePressed", x, y, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
}

bool BrowserPage::MouseUp(int x, int y) {
  return Mouse("mouseReleased", x, y, {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

// One notch up, delta 120, is sent as deltaY -120 and scrolls the page up.
bool BrowserPage::MouseWheel(int x, int y, int delta) {
  // The window's delta is positive away from the user (up); the browser's deltaY positive scrolls down.
  return Mouse("mouseWheel", x, y, {{"deltaX", 0}, {"deltaY", -delta}});
}
