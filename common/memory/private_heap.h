// PrivateHeap: a heap object of the common library over the C allocator.
//
// It keeps the exact size of every block, can be destroyed as a whole (every block still held goes
// back, when it tracks its blocks), and can be given a byte cap so that failure paths can be
// exercised. The library's own heap (behind CrySystemCrtMalloc and the allocator's pool chunks) is
// created when the library is loaded and lives as long as the process, without a block list; its cap
// comes from the environment variable CV_PRIVATE_HEAP_CAP (a byte count, read once when the heap is
// made; unset or 0 means no cap). The crash-report upload makes a temporary heap of its own.
//
// Each block carries a 32-byte record in front of it (links of the heap's block list, the size and
// whether it counts against the cap), so the pointers handed out are 16-byte aligned. The cap counts
// the bytes asked for, not the records.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "common/cvcommon_api.h"

class CVCOMMON_API PrivateHeap {
 public:
  constexpr PrivateHeap() = default;
  ~PrivateHeap();
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // False when the heap already exists. Otherwise makes a growable heap with no cap. A heap that
  // tracks its blocks gives them all back on Destroy; one that does not (the library's own heap, which
  // lives as long as the process) takes and gives back blocks without any lock of its own.
  bool Create(bool trackBlocks = true);
  // Gives back every block still held (when tracked) and makes the heap absent again.
  void Destroy();
  bool IsCreated() const;

  // Blocks are refused once the bytes held would exceed the cap (0: no cap). The bytes held are
  // counted for blocks taken while the heap tracks its blocks or has a cap.
  void SetCap(size_t bytes);
  size_t GetCap() const;
  size_t GetBytesHeld() const;

  // Null when the heap is absent or refuses. Alloc(0) gives a valid block of size 0.
  void* Alloc(size_t n);
  // p null allocates; on failure p stays valid and null is returned.
  void* ReAlloc(void* p, size_t n);
  // Exact size asked for when p was allocated; 0 for null.
  size_t Size(const void* p) const;
  // False for null or an absent heap.
  bool Free(void* p);

  struct BlockRecord;

 private:
  bool Reserve(size_t n);
  void Link(BlockRecord* record);
  void Unlink(BlockRecord* record);

  mutable std::mutex lock_;          // the block list
  BlockRecord* blocks_ = nullptr;    // guarded by lock_
  std::atomic<bool> created_{false};
  std::atomic<bool> track_{true};
  std::atomic<size_t> cap_{0};
  std::atomic<size_t> held_{0};
};
