// A time limit shared by a run of calls to the browser. A cold browser on a busy machine is slow at
// everything it does first (its start, the first page's target, session and domains), so that whole
// run gets one generous limit instead of a short one per call; each call of the run waits only for
// what is left. Once a page runs, its calls get short limits of their own again.
//
// A run that passes its limit is logged by the pipe with the run's name, the command waited for and
// how long (devtools_pipe.h).
#pragma once

#include <chrono>
#include <string>

class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A limit of limit_ms from now for the run named what (empty: a single call, named by its
  // command in the log).
  CallDeadline(std::string what, unsigned limit_ms);

  const std::string& what() const { return what_; }
  unsigned limit_ms() const { return limit_ms_; }
  // What has passed since the run began.
  double ElapsedSeconds() const;
  bool Passed() const { return Clock::now() >= end_; }
  Clock::time_point end() const { return end_; }

 private:
  std::string what_;
  Clock::time_point begin_;
  Clock::time_point end_;
  unsigned limit_ms_;
};

// The limit of the browser's start together with its first page's set-up: CV_BROWSER_START_SECONDS
// when set to a whole number of seconds from 1 to 3600, else kDefaultBrowserStartMs.
constexpr unsigned kDefaultBrowserStartMs = 90000;
unsigned BrowserStartLimitMs();
