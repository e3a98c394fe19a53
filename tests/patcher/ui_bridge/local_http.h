// A small HTTP server on 127.0.0.1 for the browser tests: fixed pages by path, answered from a
// thread of its own on a port the system chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/loopback_listener.h"

namespace cvtest {

class LocalHttp {
 public:
  LocalHttp() {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalHttp() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  // status: the HTTP status the page is answered with (200, 404, ...).
  void Page(const std::string& path, const std::string& html, int status = 200) {
    std::lock_guard<std::mutex> hold(lock_);
    pages_[path] = {html, status};
  }
  // While held, requests are taken but not answered (a slow page server); letting go answers them.
  void HoldAnswers(bool hold) { held_ = hold; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string path = "/";
      size_t sp = request.find(' ');
      if (sp != std::string::npos) path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      std::string body, status = "200 OK";
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = pages_.find(path);
        if (it != pages_.end()) {
          body = it->second.first;
          status = std::to_string(it->second.second) + (it->second.second == 200 ? " OK" : " Status");
        } else {
          status = "404 Not Found";
        }
      }
      // A hold ends when the server goes, so a test's end does not wait for it.
      while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // The browser may have given up on the connection: that must not end the test program.
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::mutex lock_;
  std::map<std::string, std::pair<std::string, int>> pages_;
  std::thread thread_;
};

}  // namespace cvtest
