// The copy workers' queue: a blocking first-in first-out queue of completion keys.
//
// The bulk copy engine posts one key per task (the task's address) and one key 0 per worker to
// end it; workers take keys in the order they were posted, so every task posted before the end
// keys is done before a worker ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class CopyPort {
 public:
  void Post(uintptr_t key) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      keys_.push_back(key);
    }
    ready_.notify_one();
  }

  // Blocks until a key is there.
  uintptr_t Take() {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [this] { return !keys_.empty(); });
    uintptr_t key = keys_.front();
    keys_.pop_front();
    return key;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<uintptr_t> keys_;
};
