// The browser client over the DevTools pipe.
#include "platform/browser/devtools_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "common/log/log.h"
#include "common/system/process.h"
#include "common/system/sync.h"

namespace {

// A browser that has ended must not take the program down with it: SIGPIPE is blocked on this thread
// for the write, so a closed pipe shows as EPIPE, and the signal our own write raised is consumed.
bool WriteAll(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not ours, so it is left pending for whoever it
  // was meant for.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        // The zero timeout only polls: it takes the signal our write left pending. Without this,
        // restoring the old mask below would deliver it.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    // A pipe may accept only part of the text, so the loop goes on from the first unwritten byte.
    data += n;
    size -= static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// Text that is not valid UTF-8 gets replacement characters; the default handler would throw
// instead. A NUL inside a string is written as an escape, so it cannot be mistaken for the end of
// a message.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// What was waited for and how long: the command, and for a run of calls its name, its limit and
// how much of it had passed.
void LogPassedDeadline(const std::string& method, const CallDeadline& deadline, double waited) {
  if (deadline.what().empty()) {
    K7Log(K7LOG_ERROR, "[CEF] %s: timed out: no answer within %.1f s", method.c_str(), waited);
    return;
  }
  // With a 90 s limit of which earlier calls spent 70 s, this reports a limit of 90.0 s, about
  // 90.0 s passed and 20.0 s of them waiting for this command.
  K7Log(K7LOG_ERROR,
        "[CEF] %s: timed out waiting for %s: its limit of %.1f s passed after %.1f s (%.1f s of them waiting for this "
        "command)",
        deadline.what().c_str(), method.c_str(), deadline.limit_ms() / 1000.0, deadline.ElapsedSeconds(), waited);
}

// How the browser writes a frame event: the method first, then the frame's data.
constexpr char kFramePrefix[] = "{\"method\":\"Page.screencastFrame\",\"params\":{\"data\":\"";
// sizeof counts the terminating NUL, which does not occur at that place in a message.
constexpr size_t kFramePrefixSize = sizeof(kFramePrefix) - 1;

}  // namespace

DevToolsPipe::~DevToolsPipe() { Stop(); }

bool DevToolsPipe::Start(const DevToolsOptions& options) {
  if (Running()) return true;
  // The start's limit runs from here: a slow exec, a slow first answer and the first page's set-up
  // all spend it.
  const CallDeadline start_deadline("the browser's start", options.start_limit_ms);
  int to_browser[2], from_browser[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // the command end would keep the browser from seeing the pipe close.
  if (pipe2(to_browser, O_CLOEXEC) != 0) return false;
  if (pipe2(from_browser, O_CLOEXEC) != 0) {
    close(to_browser[0]);
    close(to_browser[1]);
    return false;
  }
  std::vector<std::string> args = {options.chromium,
                                   "--headless=new",
                                   "--remote-debugging-pipe",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--disable-breakpad",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--metrics-recording-only",
                                   "--mute-audio",
                                   "--password-store=basic",
                                   "--use-mock-keychain"};
  if (!options.user_data_dir.empty()) args.push_back("--user-data-dir=" + options.user_data_dir);
  for (const std::string& a : options.extra_args) args.push_back(a);
  args.push_back("about:blank");
  // The browser must not outlive the program, whatever ends it: setpriv gives it SIGKILL as its
  // parent-death signal and then becomes the browser (the signal survives the exec).
  std::string program = options.chromium;
  if (options.die_with_parent) {
    if (access(kSetpriv, X_OK) == 0) {
      // The browser's path, until now args[0], follows "--", so setpriv takes it as the command to
      // run and leaves the browser's flags alone.
      args.insert(args.begin(), {kSetpriv, "--pdeathsig", "KILL", "--"});
      program = kSetpriv;
    } else {
      K7Log(K7LOG_WARNING, "[CEF] %s missing: the browser may outlive the program", kSetpriv);
    }
  }
  std::vector<const char*> argv;
  // argv points into the strings of args, so args must not change from here until the process is
  // started.
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // 0-2 /dev/null, 3 the browser's command end, 4 its reply end; nothing else is inherited.
  int fds[5] = {-1, -1, -1, to_browser[0], from_browser[1]};
  process_ = CvStartProcessWithFds(program.c_str(), argv.data(), nullptr, fds, 5);
  // The browser's ends are closed here whether or not it started. If this process kept the reply
  // end's write side, the reader would never see end of file.
  close(to_browser[0]);
  close(from_browser[1]);
  if (process_ == nullptr) {
    K7Log(K7LOG_ERROR, "[CEF] failed to start the browser %s (%d)", options.chromium.c_str(), errno);
    close(to_browser[1]);
    close(from_browser[0]);
    return false;
  }
  write_fd_ = to_browser[1];
  read_fd_ = from_browser[0];
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Must come before the reader starts and before the first Call: SendWithMode refuses while
    // closed_ is set, and a later reset could overwrite the reader's own Fail.
    closed_ = false;
  }
  reader_ = std::thread(&DevToolsPipe::ReadLoop, this);
  nlohmann::json version;
  // The pipe accepts writes before the browser is up, so only an answer shows that it runs.
  if (!Call("Browser.getVersion", nlohmann::json::object(), std::string(), &version, start_deadline)) {
    K7Log(K7LOG_ERROR, "[CEF] the browser did not answer");
    End(false);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The copy keeps the original end, so time spent on the exec and the first answer is already
    // gone from what the first page gets.
    start_deadline_ = start_deadline;
    start_taken_ = false;
  }
  K7Log(K7LOG_ALWAYS, "[CEF] browser %s (answered after %.1f s)", version.value("product", "").c_str(),
        start_deadline.ElapsedSeconds());
  return true;
}

void DevToolsPipe::Stop() { End(true); }

void DevToolsPipe::End(bool ask_first) {
  // A null process_ makes a repeated End do nothing, so the destructor may follow an explicit
  // Stop.
  if (process_ == nullptr) return;
  if (ask_first && Running()) {
    nlohmann::json ignored;
    Call("Browser.close", nlohmann::json::object(), std::string(), &ignored, 3000);
  }
  {
    // Taking send_lock_ lets a write in progress finish before its descriptor is closed; the -1
    // then makes later sends return 0.
    std::lock_guard<std::mutex> send(send_lock_);
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  // Without its command end the browser quits; a browser that does not is ended. One that never
  // answered is ended at once: it may be stopped or hung, and nothing of it is worth waiting for.
  if (!ask_first && CvWaitForSyncObject(process_, 0) != kCvWaitSignaled)
    kill(static_cast<pid_t>(CvGetProcessId(process_)), SIGKILL);
  // The waits are bounded: 3 s for the close command, 5 s here and 5 s after the kill, 13 s
  // together at most.
  if (CvWaitForSyncObject(process_, 5000) != kCvWaitSignaled) {
    K7Log(K7LOG_WARNING, "[CEF] the browser did not end; killing it");
    kill(static_cast<pid_t>(CvGetProcessId(process_)), SIGKILL);
    CvWaitForSyncObject(process_, 5000);
  }
  // The reader leaves its loop at end of file and is joined before read_fd_ is closed, so it
  // cannot read from a descriptor number that has been reused.
  if (reader_.joinable()) reader_.join();
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = -1;
  CvCloseSyncObject(process_);
  process_ = nullptr;
}

bool DevToolsPipe::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  // This tells the state of the pipe, not of the process: it turns false when the reader reaches
  // end of file or a read error and calls Fail.
  return !closed_;
}

int DevToolsPipe::Send(const std::string& method, const nlohmann::json& params, const std::string& session) {
  return SendWithMode(method, params, session, ReplyMode::kDrop);
}

int DevToolsPipe::SendForReply(const std::string& method, const nlohmann::json& params, const std::string& session) {
  return SendWithMode(method, params, session, ReplyMode::kEvent);
}

int DevToolsPipe::SendWithMode(const std::string& method, const nlohmann::json& params, const std::string& session,
                               ReplyMode mode) {
  // Held from the choice of the id to the end of the write, so messages do not mix and ids go out
  // in rising order. lock_ is taken inside it and released before the write, which lets the reader
  // deliver replies while a write blocks.
  std::lock_guard<std::mutex> send(send_lock_);
  int id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || write_fd_ < 0) return 0;
    id = next_id_++;
    // The entry is made before the write because the reply can arrive before this thread runs
    // again; HandleMessage ignores a reply whose id it does not find.
    Reply& reply = pending_[id];
    reply.mode = mode;
    if (mode == ReplyMode::kEvent) {
      reply.method = method;
      reply.session = session;
    }
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = Dump(message);
  text.push_back('\0');
  if (!WriteAll(write_fd_, text.data(), text.size())) {
    K7Log(K7LOG_ERROR, "[CEF] pipe write failed (%s)", method.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    // No reply is expected for a failed write, so its entry must not stay behind.
    pending_.erase(id);
    return 0;
  }
  return id;
}

bool DevToolsPipe::Call(const std::string& method, const nlohmann::json& params, const std::string& session,
                        nlohmann::json* result, unsigned timeout_ms, std::string* error) {
  // The empty name selects the short form of the timeout message.
  return Call(method, params, session, result, CallDeadline(std::string(), timeout_ms), error);
}

bool DevToolsPipe::Call(const std::string& method, const nlohmann::json& params, const std::string& session,
                        nlohmann::json* result, const CallDeadline& deadline, std::string* error) {
  const auto sent = CallDeadline::Clock::now();
  // Three outcomes share id: -1 means the limit had passed and nothing was sent, 0 means the pipe
  // is closed or the write failed, and a positive number is a sent command.
  int id = deadline.Passed() ? -1 : SendWithMode(method, params, session, ReplyMode::kWait);
  if (id == 0) {
    if (error != nullptr) *error = "pipe closed";
    return false;
  }
  std::unique_lock<std::mutex> hold(lock_);
  // The condition is tested before sleeping, so a reply that came between the send and this lock
  // is not missed. A vanished entry means that Fail cleared the table; for id -1 the wait is
  // skipped and counts as a timeout.
  bool arrived = id > 0 && changed_.wait_until(hold, deadline.end(), [&] {
    auto it = pending_.find(id);
    return it == pending_.end() || it->second.done;
  });
  auto it = pending_.find(id);
  if (!arrived || it == pending_.end()) {
    // With the entry gone, a reply that comes after the limit is ignored by HandleMessage instead
    // of being kept for nobody.
    if (it != pending_.end()) pending_.erase(it);
    if (error != nullptr) *error = arrived ? "pipe closed" : "timed out";
    if (arrived) {
      K7Log(K7LOG_ERROR, "[CEF] %s: pipe closed", method.c_str());
    } else {
      const double waited = std::chrono::duration<double>(CallDeadline::Clock::now() - sent).count();
      LogPassedDeadline(method, deadline, id > 0 ? waited : 0.0);
    }
    return false;
  }
  bool ok = it->second.ok;
  // On an error reply this sets result to a JSON null, since HandleMessage fills only the error
  // text.
  if (result != nullptr) *result = std::move(it->second.result);
  if (error != nullptr) *error = it->second.error;
  if (!ok) K7Log(K7LOG_ERROR, "[CEF] %s: %s", method.c_str(), it->second.error.c_str());
  pending_.erase(it);
  return ok;
}

CallDeadline DevToolsPipe::TakeStartDeadline() {
  std::lock_guard<std::mutex> hold(lock_);
  // If the browser took 20 s of a 90 s limit to answer, the first caller has 70 s less whatever
  // has passed since; the next one gets a fresh 90 s.
  if (!start_taken_) {
    start_taken_ = true;
    return start_deadline_;
  }
  // The stored limit is 0 until a Start has succeeded, and then the configured default is used.
  const unsigned limit = start_deadline_.limit_ms() != 0 ? start_deadline_.limit_ms() : BrowserStartLimitMs();
  return CallDeadline("a page's set-up", limit);
}

bool DevToolsPipe::PollEvent(nlohmann::json* event) {
  std::lock_guard<std::mutex> hold(lock_);
  if (events_.empty()) return false;
  *event = std::move(events_.front());
  events_.pop_front();
  return true;
}

bool DevToolsPipe::WaitEvent(nlohmann::json* event, unsigned timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  // Closing the pipe also ends the wait, so a caller does not sit out its timeout for events that
  // cannot come.
  if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty() || closed_; }))
    return false;
  // Events queued before the pipe closed are still handed out; false comes only once the queue is
  // empty.
  if (events_.empty()) return false;
  *event = std::move(events_.front());
  events_.pop_front();
  return true;
}

void DevToolsPipe::AttachFrameSink(const std::string& session, FrameSink* sink) {
  std::lock_guard<std::mutex> hold(sink_lock_);
  // The map holds a plain pointer and does not own the sink, which must stay alive until
  // DetachFrameSink returns. A second sink for the same session replaces the first.
  sinks_[session] = sink;
}

void DevToolsPipe::DetachFrameSink(const std::string& session) {
  // TakeFrame holds this lock during OnFrame, which is what makes detaching wait. For the same
  // reason OnFrame must not attach or detach sinks: the mutex is not recursive, and the reader
  // would block on itself.
  std::lock_guard<std::mutex> hold(sink_lock_);
  sinks_.erase(session);
}

unsigned DevToolsPipe::ProcessId() const { return process_ != nullptr ? CvGetProcessId(process_) : 0; }

bool ScanScreencastFrame(const char* text, size_t size, ScannedFrame* out) {
  if (size <= kFramePrefixSize || memcmp(text, kFramePrefix, kFramePrefixSize) != 0) return false;
  const char* data = text + kFramePrefixSize;
  // Base64 has no quotation marks, so the first one found ends the data.
  const char* data_end = static_cast<const char*>(memchr(data, '"', size - kFramePrefixSize));
  if (data_end == nullptr) return false;
  // The rest of the message without the data is small: metadata, the frame's number, the session.
  std::string rest(text, kFramePrefixSize);
  // Joining the prefix to the closing quote and what follows gives the same message with an empty
  // "data" string, which is still valid JSON and cheap to parse.
  rest.append(data_end, static_cast<size_t>(text + size - data_end));
  nlohmann::json message = nlohmann::json::parse(rest, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  const nlohmann::json params = message.value("params", nlohmann::json::object());
  // This points into the caller's text and holds only while that text is unchanged; TakeFrame
  // copies the data before ReadLoop alters its buffer.
  out->data = data;
  out->size = static_cast<size_t>(data_end - data);
  out->session = message.value("sessionId", "");
  // Two fields have the name sessionId: the one at the top is the page session's text, the one in
  // params is the number to acknowledge.
  out->ack_id = params.value("sessionId", 0);
  out->metadata = params.value("metadata", nlohmann::json::object());
  return true;
}

bool DevToolsPipe::TakeFrame(const char* text, size_t size) {
  ScannedFrame frame;
  if (!ScanScreencastFrame(text, size, &frame)) return false;
  std::lock_guard<std::mutex> hold(sink_lock_);
  auto it = sinks_.find(frame.session);
  // Returning false sends the message back to ReadLoop, which parses it whole and queues it as an
  // ordinary event. It is not acknowledged here.
  if (it == sinks_.end()) return false;
  // Acknowledged before anything else, so the browser renders the next one meanwhile.
  SendWithMode("Page.screencastFrameAck", {{"sessionId", frame.ack_id}}, frame.session, ReplyMode::kDrop);
  it->second->OnFrame(std::string(frame.data, frame.size), frame.metadata);
  return true;
}

void DevToolsPipe::HandleMessage(nlohmann::json&& message) {
  std::lock_guard<std::mutex> hold(lock_);
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    auto it = pending_.find(id->get<int>());
    // Nobody waits for this id any more, for example because its Call passed its limit.
    if (it == pending_.end()) return;
    Reply& reply = it->second;
    // An error reply to a plain Send is dropped here too, without a log line.
    if (reply.mode == ReplyMode::kDrop) {
      pending_.erase(it);
      return;
    }
    auto err = message.find("error");
    std::string error;
    if (err != message.end()) error = err->is_object() ? err->value("message", "error") : "error";
    if (reply.mode == ReplyMode::kEvent) {
      nlohmann::json event = {{"replyTo", it->first}, {"method", reply.method}};
      if (err != message.end()) {
        event["error"] = error;
      } else {
        auto res = message.find("result");
        event["result"] = res != message.end() ? std::move(*res) : nlohmann::json::object();
      }
      if (!reply.session.empty()) event["sessionId"] = reply.session;
      pending_.erase(it);
      events_.push_back(std::move(event));
    } else {
      // The entry stays in the table: the waiting Call takes the result out and erases it.
      reply.done = true;
      if (err != message.end()) {
        reply.error = error;
      } else {
        reply.ok = true;
        auto res = message.find("result");
        reply.result = res != message.end() ? std::move(*res) : nlohmann::json::object();
      }
    }
  } else if (message.contains("method")) {
    // A message with a method and no integer id is an event of the browser's own.
    events_.push_back(std::move(message));
  } else {
    return;
  }
  // Callers of Call and WaitEvent sleep on the same condition variable, so all are woken and each
  // tests its own condition; waking just one could pick the wrong thread.
  changed_.notify_all();
}

void DevToolsPipe::ReadLoop() {
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no message end
  for (;;) {
    // Read straight into the buffer's free end: a frame message spans several reads.
    if (buffer.capacity() - buffer.size() < 65536) buffer.reserve(buffer.size() * 2 + 65536);
    size_t old_size = buffer.size();
    // The string is stretched over its whole capacity so that read may write into it, then cut
    // back to the bytes that arrived. At least 65536 bytes are free here.
    buffer.resize(buffer.capacity());
    ssize_t n = read(read_fd_, buffer.data() + old_size, buffer.size() - old_size);
    buffer.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, when no write end of the reply pipe is left open; other read errors end
    // the loop as well.
    if (n <= 0) break;
    size_t start = 0;
    for (;;) {
      // The search resumes at scanned, so a large message arriving in many reads is not searched
      // from its beginning each time.
      const char* end_mark = static_cast<const char*>(memchr(buffer.data() + scanned, '\0', buffer.size() - scanned));
      if (end_mark == nullptr) {
        scanned = buffer.size();
        break;
      }
      size_t end = static_cast<size_t>(end_mark - buffer.data());
      if (!TakeFrame(buffer.data() + start, end - start)) {
        nlohmann::json message = nlohmann::json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                                       buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        // A text that does not parse to a JSON object is skipped, and reading goes on after its
        // NUL.
        if (!message.is_discarded() && message.is_object()) HandleMessage(std::move(message));
      }
      start = end + 1;
      scanned = start;
    }
    // Complete messages are removed in one go and the unfinished tail moves to the front. With 100
    // bytes and NULs at 39 and 79, start is 80 and scanned 100; 20 bytes remain and scanned
    // becomes 20.
    buffer.erase(0, start);
    scanned -= start;
  }
  Fail();
}

void DevToolsPipe::Fail() {
  std::lock_guard<std::mutex> hold(lock_);
  // closed_ is set under the same lock as the clearing, so SendWithMode cannot add an entry
  // afterwards that nothing would answer. Queued events are kept for PollEvent and WaitEvent.
  closed_ = true;
  // Pending replies fail: their waiters find them gone.
  pending_.clear();
  changed_.notify_all();
}
