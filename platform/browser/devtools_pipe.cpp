// The browser client over the DevTools pipe.
#include "platform/browser/devtools_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

DevToolsPipe::~DevToolsPipe() { Stop(); }

bool DevToolsPipe::Start(const DevToolsOptions& options) {
  if (Running()) return true;
  int to_browser[2], from_browser[2];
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
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // 0-2 /dev/null, 3 the browser's command end, 4 its reply end; nothing else is inherited.
  int fds[5] = {-1, -1, -1, to_browser[0], from_browser[1]};
  process_ = CvStartProcessWithFds(options.chromium.c_str(), argv.data(), nullptr, fds, 5);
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
    closed_ = false;
  }
  reader_ = std::thread(&DevToolsPipe::ReadLoop, this);
  nlohmann::json version;
  if (!Call("Browser.getVersion", nlohmann::json::object(), std::string(), &version, 30000)) {
    K7Log(K7LOG_ERROR, "[CEF] the browser did not answer");
    Stop();
    return false;
  }
  K7Log(K7LOG_ALWAYS, "[CEF] browser %s", version.value("product", "").c_str());
  return true;
}

void DevToolsPipe::Stop() {
  if (process_ == nullptr) return;
  if (Running()) {
    nlohmann::json ignored;
    Call("Browser.close", nlohmann::json::object(), std::string(), &ignored, 3000);
  }
  {
    std::lock_guard<std::mutex> send(send_lock_);
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  // Without its command end the browser quits; a browser that does not is ended.
  if (CvWaitForSyncObject(process_, 5000) != kCvWaitSignaled) {
    K7Log(K7LOG_WARNING, "[CEF] the browser did not end; killing it");
    kill(static_cast<pid_t>(CvGetProcessId(process_)), SIGKILL);
    CvWaitForSyncObject(process_, 5000);
  }
  if (reader_.joinable()) reader_.join();
  if (read_fd_ >= 0) close(read_fd_);
  read_fd_ = -1;
  CvCloseSyncObject(process_);
  process_ = nullptr;
}

bool DevToolsPipe::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !closed_;
}

int DevToolsPipe::Send(const std::string& method, const nlohmann::json& params, const std::string& session) {
  std::lock_guard<std::mutex> send(send_lock_);
  int id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || write_fd_ < 0) return 0;
    id = next_id_++;
    pending_[id];
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = Dump(message);
  text.push_back('\0');
  if (!WriteAll(write_fd_, text.data(), text.size())) {
    K7Log(K7LOG_ERROR, "[CEF] pipe write failed (%s)", method.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    pending_.erase(id);
    return 0;
  }
  return id;
}

bool DevToolsPipe::Call(const std::string& method, const nlohmann::json& params, const std::string& session,
                        nlohmann::json* result, unsigned timeout_ms, std::string* error) {
  int id = Send(method, params, session);
  if (id == 0) {
    if (error != nullptr) *error = "pipe closed";
    return false;
  }
  std::unique_lock<std::mutex> hold(lock_);
  bool arrived = changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = pending_.find(id);
    return it == pending_.end() || it->second.done;
  });
  auto it = pending_.find(id);
  if (!arrived || it == pending_.end()) {
    if (it != pending_.end()) pending_.erase(it);
    if (error != nullptr) *error = arrived ? "pipe closed" : "timed out";
    K7Log(K7LOG_ERROR, "[CEF] %s: %s", method.c_str(), arrived ? "pipe closed" : "timed out");
    return false;
  }
  bool ok = it->second.ok;
  if (result != nullptr) *result = std::move(it->second.result);
  if (error != nullptr) *error = it->second.error;
  if (!ok) K7Log(K7LOG_ERROR, "[CEF] %s: %s", method.c_str(), it->second.error.c_str());
  pending_.erase(it);
  return ok;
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
  if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty() || closed_; }))
    return false;
  if (events_.empty()) return false;
  *event = std::move(events_.front());
  events_.pop_front();
  return true;
}

void DevToolsPipe::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(read_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
      nlohmann::json message = nlohmann::json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                                     buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      if (message.is_discarded() || !message.is_object()) continue;
      std::lock_guard<std::mutex> hold(lock_);
      auto id = message.find("id");
      if (id != message.end() && id->is_number_integer()) {
        auto it = pending_.find(id->get<int>());
        if (it == pending_.end()) continue;
        it->second.done = true;
        auto err = message.find("error");
        if (err != message.end()) {
          it->second.error = err->is_object() ? err->value("message", "error") : "error";
        } else {
          it->second.ok = true;
          auto res = message.find("result");
          it->second.result = res != message.end() ? std::move(*res) : nlohmann::json::object();
        }
      } else if (message.contains("method")) {
        events_.push_back(std::move(message));
      }
      changed_.notify_all();
    }
    buffer.erase(0, start);
  }
  Fail();
}

void DevToolsPipe::Fail() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  // Pending replies fail: their waiters find them gone.
  pending_.clear();
  changed_.notify_all();
}
