// One page in the browser: its own browser context (cache and cookies in memory only), a target of
// the window's size, the page's session, the binding the page half calls and the page half itself
// (page_script.h), which every new document of the page gets before its own scripts.
//
// Calls from the page arrive as binding events. The binding reaches every frame and every script
// world, so a call counts only when it comes from the main frame's default context while that
// context shows the configured page's origin; any other is logged and dropped. The page's own
// messages (page load, console, new windows) are turned into PageEvents for the view.
//
// Loads count for the main frame only. Load start: the main frame's commit of a document of the
// configured origin that is no error page (the document's HTTP status with it). Load end: the
// load event. Load failure: the navigation's own error or the failed request of the main frame's
// document (the net error as its number), never a navigation cancelled by a newer one.
// New windows the page asks for are reported with their address and never kept: the new target is
// closed at once. Mouse input goes to the page as the browser's mouse events.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/browser/devtools_pipe.h"

struct PageEvent {
  // kLoadStarting and kLoadStopped: the main frame began and stopped loading (a load of any of its
  // documents; the stop comes after subframes and resources too).
  enum Kind { kNone, kCall, kLoadStart, kLoadEnd, kLoadFailed, kConsole, kFrame, kWindowOpen, kLoadStarting, kLoadStopped };
  Kind kind = kNone;
  // kCall: the command's name and its arguments (a JSON array).
  std::string name;
  nlohmann::json args;
  // kConsole: the message text; kLoadFailed: the error text (e.g. "net::ERR_CONNECTION_REFUSED").
  std::string text;
  // kLoadStart: the document's HTTP status (-1 when none was seen); kLoadFailed: the net error's
  // number (-2 for one not known by name).
  int code = 0;
  // kLoadStart, kLoadFailed: the document's address; kWindowOpen: the address asked for.
  std::string url;
  // kConsole: the script's address and line (1-based; 0 when unknown).
  std::string source;
  int line = 0;
};

// The number of a net error name ("net::ERR_CONNECTION_REFUSED" -> -102); -2 for one not known.
int NetErrorNumber(const std::string& error_text);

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
  // browser refuses any step or does not answer within deadline (null: the pipe's limit for a
  // page's set-up, TakeStartDeadline).
  bool Open(DevToolsPipe* pipe, int width, int height, const std::string& url,
            const std::string& first_script = std::string(), const CallDeadline* deadline = nullptr);
  // Open in two halves: the set-up, which leaves the page blank, and the start of the load. A view
  // makes its own calls to the page (its frames) in between: while a navigation waits for the
  // page's server the browser holds back commands to the page, so whatever needs an answer goes
  // first.
  bool Prepare(DevToolsPipe* pipe, int width, int height, const std::string& url,
               const std::string& first_script = std::string(), const CallDeadline* deadline = nullptr);
  bool Navigate();
  // Closes the target and its context.
  void Close();
  // Forgets the page without waiting for the browser: the closing commands are only sent (a
  // browser that let a set-up's limit pass is not waited for again).
  void Abandon();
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

  // Mouse input at x, y of the view, sent without waiting: a move; the left button pressed and
  // released (click count 1); the wheel, delta as the window gives it (positive: away from the
  // user, 120 a notch), which scrolls the page up.
  bool MouseMove(int x, int y);
  bool MouseDown(int x, int y);
  bool MouseUp(int x, int y);
  bool MouseWheel(int x, int y, int delta);

  // The origin ("scheme://host:port") of an address; empty for one without.
  static std::string OriginOf(const std::string& url);

 private:
  struct Context {
    std::string frame_id;
    std::string origin;
    bool is_default = false;
  };
  bool Deliver(const char* kind, const nlohmann::json& message);
  // Drops every id and record of the page (after Close or Abandon).
  void Forget();

  PageEvent Reply(const nlohmann::json& event);
  PageEvent Failed(const std::string& loader, const std::string& error_text, const std::string& url);
  bool Mouse(const char* type, int x, int y, const nlohmann::json& extra);

  DevToolsPipe* pipe_ = nullptr;
  std::string context_id_;
  std::string target_id_;
  std::string session_;
  std::string origin_;
  std::string url_;
  std::map<long long, Context> contexts_;
  int navigate_id_ = 0;
  // The main frame's document requests (loader id -> request id, and the statuses seen), and the
  // loader whose failure was reported already.
  std::map<std::string, std::string> document_requests_;
  std::map<std::string, int> document_status_;
  std::map<std::string, std::string> request_urls_;
  std::string failed_loader_;
};
