// Helpers of the crash-handler tests: running the crasher as a child, reading what it leaves, and
// a small HTTP server on 127.0.0.1 that keeps every multipart form posted to it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/test_files.h"

namespace crashtest {

// Runs a program as a child and reports how it ended, lists and splits the files it left, and
// collects the forms it posts. Run blocks until the child is gone, while FormServer answers on a
// thread of its own, so a child can upload during the wait. Each request goes through ReadRequest
// and ParseForm, and the raw bytes and the parsed form are stored together under one mutex, from
// which the getters hand out copies.
struct RunResult {
  // The raw status from waitpid. Its default of 0 reads as a normal exit, so Signalled is false
  // for it.
  int status = 0;
  double seconds = 0;
  bool Signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs program with args (argv[0] is the program) and the extra environment entries; waits for
// its end.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, so each entry needs a copy of its own. This runs in
    // the child, so the test's environment is unchanged.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Ends a child whose program could not be started. It counts as a normal exit with 127, so
    // Signalled is false for every signal.
    _exit(127);
  }
  RunResult r;
  waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// Splits at "\n" and keeps any "\r". Empty lines are kept but a final newline adds none:
// "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The entries of folder whose names end with suffix.
inline std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // A name must be longer than the suffix, so a file called just ".dmp" is left out. The order
    // is that of the folder, not sorted.
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(folder + "/" + n);
  }
  closedir(d);
  return out;
}

// Puts a zero byte after each character, which is little-endian UTF-16 for ASCII input only: "ab"
// becomes 61 00 62 00.
inline std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Looks for the secret both as plain bytes and as UTF-16, since a dump can hold a string in either
// form.
inline bool Holds(const std::string& data, const std::string& secret) {
  return data.find(secret) != std::string::npos || data.find(Utf16(secret)) != std::string::npos;
}

// For a part sent without a file name, file_name is empty.
struct FormPart {
  std::string file_name;
  std::string data;
};

// A form-collecting HTTP server on 127.0.0.1 (a port of the system's choice). A silent server
// reads requests and never answers.
class FormServer {
 public:
  // The port is bound before the thread starts, so Url can be used as soon as the constructor
  // returns.
  explicit FormServer(bool silent = false) : silent_(silent) {
    listener_ = cvtest::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FormServer() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the listener
    // closed, as the thread polls it until its end.
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/auto_upload_dump.php"; }
  int Connections() const { return connections_.load(); }
  std::vector<std::map<std::string, FormPart>> Forms() {
    std::lock_guard<std::mutex> g(lock_);
    return forms_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }
  // Runs on the server's thread for each request once it is read, before any answer: the client
  // is still inside its transfer.
  void OnRequest(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(lock_);
    on_request_ = std::move(hook);
  }

 private:
  void Serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      // Close-on-exec keeps the connection out of programs that a test starts meanwhile; an
      // inherited copy would hold it open after close.
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before anything is read, so a client that connects and sends nothing is seen too.
      ++connections_;
      std::string request = ReadRequest(c);
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> g(lock_);
        bodies_.push_back(request);
        forms_.push_back(ParseForm(request));
        // Copied so that it can run after the lock is released; a hook that calls Forms or Bodies
        // would otherwise deadlock.
        hook = on_request_;
      }
      if (hook) hook();
      if (silent_) {
        // Kept open until the server stops, so the client meets silence and not a closed
        // connection.
        held.push_back(c);
        continue;
      }
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (write(c, kReply, sizeof(kReply) - 1) < 0) {
      }
      close(c);
    }
    for (int c : held) close(c);
  }

  static std::string ReadRequest(int c) {
    std::string data;
    char buf[65536];
    size_t header_end = std::string::npos;
    // The full size of the request, unknown until a Content-Length is seen. Without one, reading
    // goes on until the client closes or sends nothing for 3 s.
    size_t want = std::string::npos;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string head = data.substr(0, header_end);
          // Header names may come in any case, so the searches below work on a lower-case copy.
          for (auto& ch : head) ch = static_cast<char>(tolower(ch));
          size_t cl = head.find("content-length:");
          // Header, blank line and body together: a header end at 200 and a length of 1000 give
          // 200 + 4 + 1000 = 1204. The 15 skips "content-length:".
          if (cl != std::string::npos) want = header_end + 4 + std::stoul(head.substr(cl + 15));
          // A client that sends this header may hold its body back until it gets the interim
          // answer.
          if (head.find("expect: 100-continue") != std::string::npos) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (write(c, kContinue, sizeof(kContinue) - 1) < 0) {
            }
          }
        }
      }
      if (want != std::string::npos && data.size() >= want) break;
    }
    return data;
  }

  static std::map<std::string, FormPart> ParseForm(const std::string& request) {
    std::map<std::string, FormPart> parts;
    size_t b = request.find("boundary=");
    size_t header_end = request.find("\r\n\r\n");
    if (b == std::string::npos || header_end == std::string::npos) return parts;
    size_t b_end = request.find("\r\n", b);
    // In the body each boundary has two more dashes in front: "boundary=XY" gives "--XY". The 9
    // skips "boundary=".
    std::string boundary = "--" + request.substr(b + 9, b_end - b - 9);
    size_t at = request.find(boundary, header_end);
    while (at != std::string::npos) {
      // Skips the line break after the boundary. After the last boundary the 2 skips its closing
      // "--" instead; no blank line follows, so the loop ends.
      size_t head_start = at + boundary.size() + 2;
      size_t head_end = request.find("\r\n\r\n", head_start);
      if (head_end == std::string::npos) break;
      // The line break before a boundary belongs to the boundary, so it is searched for with it
      // and stays out of the data.
      size_t next = request.find("\r\n" + boundary, head_end);
      if (next == std::string::npos) break;
      std::string head = request.substr(head_start, head_end - head_start);
      auto field = [&](const std::string& key) {
        // The text name=" also occurs inside filename=", so the lookup of "name" relies on it
        // coming first in the part's header.
        size_t k = head.find(key + "=\"");
        if (k == std::string::npos) return std::string();
        size_t s = k + key.size() + 2;
        return head.substr(s, head.find('"', s) - s);
      };
      FormPart part;
      part.file_name = field("filename");
      part.data = request.substr(head_end + 4, next - head_end - 4);
      parts[field("name")] = part;
      // Steps over the line break to the dashes of the next boundary.
      at = next + 2;
    }
    return parts;
  }

  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Guards forms_, bodies_ and on_request_, which the server thread and the test share.
  std::mutex lock_;
  std::vector<std::map<std::string, FormPart>> forms_;
  // Whole requests, headers included; an index here matches the same index in forms_.
  std::vector<std::string> bodies_;
  std::function<void()> on_request_;
};

}  // namespace crashtest
