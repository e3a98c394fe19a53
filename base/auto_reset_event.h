// AutoResetEvent: an unnamed event that lets exactly one wait through per Set and then resets itself.
// Kept for engine code that expects it; built on a mutex and a condition variable.
#pragma once

#include <condition_variable>
#include <mutex>

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set();
  void Reset();
  // Waits without a time limit.
  void Wait();
  // False exactly when the time ran out; a successful wait consumes the signal.
  bool Wait(unsigned milliseconds);

 private:
  std::mutex lock_;
  std::condition_variable signalled_cv_;
  bool signalled_ = false;
};
