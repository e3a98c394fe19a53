// One page in the browser: its set-up, the page's events and the page-ward messages.
#include "platform/browser/browser_page.h"

#include "common/log/log.h"
#include "platform/browser/page_script.h"

using nlohmann::json;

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
                       const std::string& first_script) {
  Close();
  pipe_ = pipe;
  origin_ = OriginOf(url);
  json result;
  if (!pipe->Call("Target.createBrowserContext", {{"disposeOnDetach", true}}, "", &result)) return false;
  context_id_ = result.value("browserContextId", "");
  // newWindow: a headless target takes its size only in a window of its own.
  if (!pipe->Call("Target.createTarget",
                  {{"url", "about:blank"}, {"width", width}, {"height", height}, {"newWindow", true},
                   {"browserContextId", context_id_}},
                  "", &result)) {
    Close();
    return false;
  }
  target_id_ = result.value("targetId", "");
  if (!pipe->Call("Target.attachToTarget", {{"targetId", target_id_}, {"flatten", true}}, "", &result)) {
    Close();
    return false;
  }
  session_ = result.value("sessionId", "");
  // Without the metrics override an 800x600 window shows an 800x513 page.
  bool ok = pipe->Call("Page.enable", json::object(), session_, &result) &&
            pipe->Call("Runtime.enable", json::object(), session_, &result) &&
            pipe->Call("Network.enable", json::object(), session_, &result) &&
            pipe->Call("Emulation.setDeviceMetricsOverride",
                       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_,
                       &result) &&
            pipe->Call("Runtime.addBinding", {{"name", kPageBindingName}}, session_, &result) &&
            (first_script.empty() ||
             pipe->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", first_script}}, session_, &result)) &&
            pipe->Call("Page.addScriptToEvaluateOnNewDocument", {{"source", PageHalfScript()}}, session_, &result);
  if (!ok) {
    Close();
    return false;
  }
  // The navigation's own failure (no server, refused) comes back as an event of the page.
  if (pipe->Send("Page.navigate", {{"url", url}}, session_) == 0) {
    Close();
    return false;
  }
  return true;
}

void BrowserPage::Close() {
  if (pipe_ == nullptr) return;
  json ignored;
  if (!target_id_.empty() && pipe_->Running()) pipe_->Call("Target.closeTarget", {{"targetId", target_id_}}, "", &ignored, 5000);
  if (!context_id_.empty() && pipe_->Running())
    pipe_->Call("Target.disposeBrowserContext", {{"browserContextId", context_id_}}, "", &ignored, 5000);
  target_id_.clear();
  context_id_.clear();
  session_.clear();
  contexts_.clear();
  pipe_ = nullptr;
}

PageEvent BrowserPage::Translate(const json& event) {
  PageEvent out;
  if (session_.empty() || event.value("sessionId", "") != session_) return out;
  const std::string method = event.value("method", "");
  const json params = event.value("params", json::object());
  if (method == "Runtime.executionContextCreated") {
    const json& c = params.value("context", json::object());
    const json aux = c.value("auxData", json::object());
    Context ctx;
    ctx.frame_id = aux.value("frameId", "");
    ctx.is_default = aux.value("isDefault", false);
    ctx.origin = c.value("origin", "");
    contexts_[c.value("id", 0LL)] = ctx;
    // A new document of the configured page in the main frame is the page's load start: its page
    // half has run, so the properties sent now land on the new patcherObject.
    if (ctx.frame_id == target_id_ && ctx.is_default && !origin_.empty() && ctx.origin == origin_)
      out.kind = PageEvent::kLoadStart;
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", 0LL));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    if (params.value("name", "") != kPageBindingName) return out;
    auto it = contexts_.find(params.value("executionContextId", 0LL));
    bool main_frame = it != contexts_.end() && it->second.frame_id == target_id_ && it->second.is_default &&
                      !origin_.empty() && it->second.origin == origin_;
    if (!main_frame) {
      K7Log(K7LOG_ERROR, "[CEF] refused a page call from another frame or origin (%s)",
            it != contexts_.end() ? it->second.origin.c_str() : "unknown context");
      return out;
    }
    const std::string payload = params.value("payload", "");
    if (payload.size() > kMaxCallBytes) {
      K7Log(K7LOG_ERROR, "[CEF] refused a page call of %zu bytes", payload.size());
      return out;
    }
    json call = json::parse(payload, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call["name"].is_string() || !call["args"].is_array()) {
      K7Log(K7LOG_ERROR, "[CEF] refused a malformed page call");
      return out;
    }
    out.kind = PageEvent::kCall;
    out.name = call["name"].get<std::string>();
    out.args = std::move(call["args"]);
  } else if (method == "Page.loadEventFired") {
    out.kind = PageEvent::kLoadEnd;
  } else if (method == "Page.frameNavigated") {
    // A main-frame navigation that failed shows the browser's error page.
    const json frame = params.value("frame", json::object());
    if (frame.value("id", "") == target_id_ && frame.contains("unreachableUrl")) {
      out.kind = PageEvent::kLoadFailed;
      out.text = "unreachable";
    }
  } else if (method == "Runtime.consoleAPICalled") {
    out.kind = PageEvent::kConsole;
    for (const json& a : params.value("args", json::array())) {
      if (!out.text.empty()) out.text.push_back(' ');
      if (a.contains("value") && a["value"].is_string()) out.text += a["value"].get<std::string>();
      else if (a.contains("value")) out.text += a["value"].dump(-1, ' ', false, json::error_handler_t::replace);
      else out.text += a.value("description", "");
    }
  }
  return out;
}

bool BrowserPage::Deliver(const char* kind, const json& message) {
  if (pipe_ == nullptr || session_.empty()) return false;
  // The message goes to the page as a JSON literal, never spliced into script text.
  std::string expression = std::string("window.") + kPageReceiverName + "(\"" + kind + "\"," +
                           message.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  return pipe_->Send("Runtime.evaluate", {{"expression", expression}}, session_) != 0;
}

bool BrowserPage::CallFunction(const std::string& name, const std::vector<std::string>& args) {
  json message = {{"fname", name}};
  if (!args.empty()) message["fargs"] = args;
  return Deliver("FunctionCall", message);
}

bool BrowserPage::SetData(const std::string& key, const json& value) { return Deliver("SetData", {{key, value}}); }

bool BrowserPage::Evaluate(const std::string& expression, json* value, unsigned timeout_ms) {
  if (pipe_ == nullptr || session_.empty()) return false;
  json result;
  if (!pipe_->Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_, &result,
                   timeout_ms))
    return false;
  if (result.contains("exceptionDetails")) return false;
  if (value != nullptr) *value = result["result"].value("value", json());
  return true;
}
