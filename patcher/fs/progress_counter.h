// The byte counter of copies, unpacking and patch application: one per mount table.
//
// The patch engine and the disc install set total; the copy workers and the unpackers add what
// they finished; the window polls total and done from its own thread. done only ever grows, with
// a 64-bit atomic add, so readers on other threads see whole values.
#pragma once

#include <atomic>
#include <cstdint>

class ProgressCounter {
 public:
  using ProgressCallback = void (*)(float ratio);

  // Adds amount to done (0 does nothing); then, when a callback is set, calls it with done / total,
  // or 1.0 once done passes total.
  void Add(int64_t amount) {
    if (amount == 0) return;
    uint64_t now = done.fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed) +
                   static_cast<uint64_t>(amount);
    ProgressCallback call = callback.load(std::memory_order_acquire);
    if (call == nullptr) return;
    uint64_t all = total.load(std::memory_order_relaxed);
    call(now <= all && all != 0 ? static_cast<float>(static_cast<double>(now) / static_cast<double>(all)) : 1.0f);
  }

  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> done{0};
  std::atomic<ProgressCallback> callback{nullptr};
};
