// The browser client: Debian's Chromium started headless with its DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands on its fd 3 and writes replies and events on
// its fd 4, each message a JSON text ended by a NUL byte). Both web views link this library.
//
// One DevToolsPipe is one browser process. Any thread may send; sends are written whole and in
// the order they were made. A reader thread matches replies to their commands and queues events
// for the user-interface thread, which takes them in its per-tick pump (PollEvent). When the pipe
// closes every pending reply fails; the browser then ends by itself.
//
// Screencast frames take a shorter way: the reader acknowledges each at once (so the browser keeps
// sending) and hands the frame's base64 text, taken by a direct scan without parsing the ~74 KB
// message, to the frame sink attached for its session (screencast.h). Only frames of a session
// without a sink are queued as events.
//
// Limits: the browser's start (its process and its first answer) and the set-up of its first page
// share one generous limit (call_deadline.h), because a cold browser on a busy machine is slow at
// all of them; later calls have short limits of their own. A limit that passes is logged with the
// command waited for and how long.
//
// The browser is started with a parent-death signal (setpriv --pdeathsig), so it ends with the
// program however the program ends (kill -9 included). The signal follows the thread that started
// it: start the browser on a thread that lives as long as the program (the user-interface thread).
//
// Message texts are never logged whole: page calls carry the login key. Only method names and
// error texts reach the log.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/system/handle.h"
#include "platform/browser/call_deadline.h"

struct DevToolsOptions {
  std::string chromium = "/usr/bin/chromium";
  // The browser's profile folder (the save-game folder's "Web").
  std::string user_data_dir;
  std::vector<std::string> extra_args;
  // Starts the browser through setpriv with SIGKILL as its parent-death signal.
  bool die_with_parent = true;
  // The limit of the browser's start together with its first page's set-up.
  unsigned start_limit_ms = BrowserStartLimitMs();
};

// Receives the frames of one session's screencast on the pipe's reader thread. OnFrame must be
// quick: it keeps the text for the user-interface thread and returns.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // base64: the frame's JPEG as base64 text; metadata: the frame's metadata object (deviceWidth,
  // deviceHeight, offsetTop, pageScaleFactor, timestamp, ...).
  virtual void OnFrame(std::string&& base64, const nlohmann::json& metadata) = 0;
};

// A frame event taken apart by a direct scan of its text: the base64 data stays in place (data,
// size point into the text), only the small rest of the message is parsed.
struct ScannedFrame {
  const char* data = nullptr;
  size_t size = 0;
  std::string session;    // the page session it belongs to
  int ack_id = 0;         // the number the acknowledgement names
  nlohmann::json metadata;
};
// False when text is no frame event as the browser writes them (method first, then the data).
bool ScanScreencastFrame(const char* text, size_t size, ScannedFrame* out);

class DevToolsPipe {
 public:
  DevToolsPipe() = default;
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Starts the browser; false when it cannot be started or does not answer within the start's
  // limit (a browser that does not answer is ended at once).
  bool Start(const DevToolsOptions& options);
  // Asks the browser to close, closes the pipe and waits (bounded) for the process to end.
  void Stop();
  bool Running() const;

  // Sends a command (session: the attached target's session id, empty for the browser); returns
  // its id, or 0 when the pipe is closed. Its reply is dropped when it arrives.
  int Send(const std::string& method, const nlohmann::json& params, const std::string& session = std::string());
  // Sends a command whose reply is queued as an event when it arrives:
  // {"replyTo": id, "method": the command's method, "result": {...} or "error": "text",
  //  "sessionId": session}. Returns the id, or 0 when the pipe is closed.
  int SendForReply(const std::string& method, const nlohmann::json& params, const std::string& session);
  // Sends and waits for the reply. result gets the reply's "result"; error (may be null) the
  // protocol's error text. False on an error reply, a closed pipe or after timeout_ms.
  bool Call(const std::string& method, const nlohmann::json& params, const std::string& session,
            nlohmann::json* result, unsigned timeout_ms = 10000, std::string* error = nullptr);
  // The same within what is left of a run's limit; a call made after the limit is not sent.
  bool Call(const std::string& method, const nlohmann::json& params, const std::string& session,
            nlohmann::json* result, const CallDeadline& deadline, std::string* error = nullptr);

  // The limit for a page's set-up: the first call gets the rest of the browser's start limit (the
  // first page is part of the start), later ones a limit of the same length of their own.
  CallDeadline TakeStartDeadline();

  // The next queued event ({"method", "params", "sessionId"}); false when none is waiting.
  bool PollEvent(nlohmann::json* event);
  // The same, waiting up to timeout_ms for one.
  bool WaitEvent(nlohmann::json* event, unsigned timeout_ms);

  // Frames of session go to sink from now on (acknowledged by the reader); Detach waits for a
  // frame being handed over, so the sink may go once it returns.
  void AttachFrameSink(const std::string& session, FrameSink* sink);
  void DetachFrameSink(const std::string& session);

  // The browser's process id (0 when none runs).
  unsigned ProcessId() const;

 private:
  enum class ReplyMode { kWait, kDrop, kEvent };
  int SendWithMode(const std::string& method, const nlohmann::json& params, const std::string& session,
                   ReplyMode mode);
  void ReadLoop();
  // A frame message taken by a direct scan; false when the message is no frame of an attached session.
  bool TakeFrame(const char* text, size_t size);
  void HandleMessage(nlohmann::json&& message);
  void Fail();
  // Closes the pipe and waits for the browser to end; ask_first: asks it to close first (a browser
  // that never answered is not asked, it is ended at once).
  void End(bool ask_first);

  HANDLE process_ = nullptr;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex send_lock_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = true;
  int next_id_ = 1;
  CallDeadline start_deadline_{std::string(), 0};
  bool start_taken_ = true;
  struct Reply {
    ReplyMode mode = ReplyMode::kWait;
    std::string method;
    std::string session;
    bool done = false;
    bool ok = false;
    nlohmann::json result;
    std::string error;
  };
  std::map<int, Reply> pending_;
  std::deque<nlohmann::json> events_;

  std::mutex sink_lock_;
  std::map<std::string, FrameSink*> sinks_;
};
