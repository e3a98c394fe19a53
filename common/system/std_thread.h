// CvThread: a std::thread whose body runs set up as the common library's own threads are (see
// CvThreadStarting in common/system/thread.h), so that a crash on it, a stack overflow included,
// is reported like one on any other thread. Every std::thread of the system is one of these; the
// thread pools of the libraries the system calls (libtorrent, libcurl, SDL, TBB) are theirs.
#pragma once

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/system/thread.h"

class CvThread {
 public:
  CvThread() noexcept = default;
  template <typename F, typename... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CvThread>)
  explicit CvThread(F&& f, Args&&... args)
      : thread_(&CvThread::Run<std::decay_t<F>, std::decay_t<Args>...>, std::forward<F>(f),
                std::forward<Args>(args)...) {}
  CvThread(CvThread&&) noexcept = default;
  CvThread& operator=(CvThread&&) noexcept = default;

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

 private:
  struct Setup {
    Setup() { CvThreadStarting(); }
    ~Setup() { CvThreadEnding(); }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;
  };
  template <typename F, typename... Args>
  static void Run(F f, Args... args) {
    Setup setup;
    std::invoke(std::move(f), std::move(args)...);
  }

  std::thread thread_;
};
