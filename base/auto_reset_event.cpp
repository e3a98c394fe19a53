/*
 * The flag, guarded by the mutex, carries the signal and the condition variable merely wakes a
 * waiter, so a Set made before anyone waits is kept, while several Sets before a wait count as
 * one.
 */
#include "base/auto_reset_event.h"

#include <chrono>

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
  }
  signalled_cv_.notify_one();
}

void AutoResetEvent::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  signalled_ = false;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  signalled_cv_.wait(hold, [this] { return signalled_; });
  signalled_ = false;
}

bool AutoResetEvent::Wait(unsigned milliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!signalled_cv_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return signalled_; })) {
    return false;
  }
  signalled_ = false;
  return true;
}
