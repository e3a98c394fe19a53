// One page in the browser: its own browser context (cache and cookies in memory only), a target of
// the window's size, the page's session, the binding the page half calls and the page half itself
// (page_script.h), which every new document of the page gets before its own scripts.
//
// Calls from the page arrive as binding events. The binding reaches every frame and every script
// world, so a call counts only when it comes from the main frame's default context while that
// context shows the configured page's origin; any other is logged and dropped. The page's own
// messages (page load, console) are turned into PageEvents for the view.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/browser/devtools_pipe.h"

struct PageEvent {
  enum Kind { kNone, kCall, kLoadStart, kLoadEnd, kLoadFailed, kConsole, kFrame };
  Kind kind = kNone;
  // kCall: the command's name and its arguments (a JSON array).
  std::string name;
  nlohmann::json args;
  // kConsole: the message text; kLoadFailed: the error text.
  std::string text;
};

class BrowserPage {
 public:
  // Payloads of page calls above this many bytes are refused.
  static constexpr size_t kMaxCallBytes = 64 * 1024;

  BrowserPage() = default;
  ~BrowserPage();
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  // Makes the context and the target of width x height, prepares the page half and starts loading
  // url. first_script (when given) runs in every new document before the page half. False when the
  // browser refuses any step.
  bool Open(DevToolsPipe* pipe, int width, int height, const std::string& url,
            const std::string& first_script = std::string());
  // Closes the target and its context.
  void Close();
  bool IsOpen() const { return !session_.empty(); }
  const std::string& session() const { return session_; }
  const std::string& target_id() const { return target_id_; }

  // Turns one pipe event into a page event (kNone when it is not this page's or not one of
  // interest). Refused calls are logged here.
  PageEvent Translate(const nlohmann::json& event);

  // Page-ward messages, sent without waiting: the page calls the global function name with the
  // given strings as arguments; the page sets patcherObject[key] to a bool, number or string.
  bool CallFunction(const std::string& name, const std::vector<std::string>& args);
  bool SetData(const std::string& key, const nlohmann::json& value);
  // Runs a script in the main frame and waits for its value (tests and the views' checks).
  bool Evaluate(const std::string& expression, nlohmann::json* value, unsigned timeout_ms = 10000);

  // The origin ("scheme://host:port") of an address; empty for one without.
  static std::string OriginOf(const std::string& url);

 private:
  struct Context {
    std::string frame_id;
    std::string origin;
    bool is_default = false;
  };
  bool Deliver(const char* kind, const nlohmann::json& message);

  DevToolsPipe* pipe_ = nullptr;
  std::string context_id_;
  std::string target_id_;
  std::string session_;
  std::string origin_;
  std::map<long long, Context> contexts_;
};
