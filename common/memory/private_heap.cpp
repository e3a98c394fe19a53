/*
 * Wraps malloc, realloc and free with a record in front of each block, which lets the heap know
 * sizes, enforce a cap and release everything at once. Alloc reserves bytes, allocates, then links
 * the record; Free undoes these steps in reverse. The mutex guards only the block list, while the
 * byte count and the settings are atomics. Create has to come before any allocation.
 */
#include "common/memory/private_heap.h"

#include <cstdlib>

// In front of every block: the links of the heap's block list (when tracked), the exact size asked
// for, and whether the block counts in the bytes held.
struct PrivateHeap::BlockRecord {
  BlockRecord* previous;
  BlockRecord* next;
  size_t size;
  size_t counted;
};
static_assert(sizeof(PrivateHeap::BlockRecord) == 4 * sizeof(void*), "blocks keep malloc's 16-byte alignment");

namespace {

inline PrivateHeap::BlockRecord* RecordOf(const void* p) {
  return reinterpret_cast<PrivateHeap::BlockRecord*>(const_cast<char*>(static_cast<const char*>(p))) - 1;
}

}  // namespace

PrivateHeap::~PrivateHeap() { Destroy(); }

bool PrivateHeap::Create(bool trackBlocks) {
  std::lock_guard<std::mutex> hold(lock_);
  if (created_.load(std::memory_order_relaxed)) return false;
  track_.store(trackBlocks, std::memory_order_relaxed);
  blocks_ = nullptr;
  held_.store(0, std::memory_order_relaxed);
  // Stored last with release order, so a thread that sees the heap as created through an acquire
  // load also sees the tracking mode set above.
  created_.store(true, std::memory_order_release);
  return true;
}

void PrivateHeap::Destroy() {
  std::lock_guard<std::mutex> hold(lock_);
  BlockRecord* record = blocks_;
  while (record != nullptr) {
    // Read before the free, because the link lies inside the block being released.
    BlockRecord* next = record->next;
    std::free(record);
    record = next;
  }
  blocks_ = nullptr;
  held_.store(0, std::memory_order_relaxed);
  created_.store(false, std::memory_order_release);
}

bool PrivateHeap::IsCreated() const { return created_.load(std::memory_order_acquire); }

void PrivateHeap::SetCap(size_t bytes) { cap_.store(bytes, std::memory_order_relaxed); }

size_t PrivateHeap::GetCap() const { return cap_.load(std::memory_order_relaxed); }

size_t PrivateHeap::GetBytesHeld() const { return held_.load(std::memory_order_relaxed); }

// Counts n more bytes held; false when the cap would be passed.
bool PrivateHeap::Reserve(size_t n) {
  size_t cap = cap_.load(std::memory_order_relaxed);
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the cap avoids overflow in held + n, and held > cap covers a cap lowered
    // below what is already held. With cap 100 and 60 held, 40 more bytes pass and 41 are refused.
    if (cap != 0 && (held > cap || n > cap - held)) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void PrivateHeap::Link(BlockRecord* record) {
  std::lock_guard<std::mutex> hold(lock_);
  record->previous = nullptr;
  record->next = blocks_;
  if (blocks_ != nullptr) blocks_->previous = record;
  blocks_ = record;
}

void PrivateHeap::Unlink(BlockRecord* record) {
  std::lock_guard<std::mutex> hold(lock_);
  if (record->previous != nullptr) record->previous->next = record->next; else blocks_ = record->next;
  if (record->next != nullptr) record->next->previous = record->previous;
}

void* PrivateHeap::Alloc(size_t n) {
  // The size test keeps the sum of record and n from wrapping round to a tiny allocation.
  if (!created_.load(std::memory_order_acquire) || n > SIZE_MAX - sizeof(BlockRecord)) return nullptr;
  bool track = track_.load(std::memory_order_relaxed);
  bool counted = track || cap_.load(std::memory_order_relaxed) != 0;
  // Reserving before malloc keeps threads that allocate at the same time from passing the cap
  // together; a failed malloc returns the reservation.
  if (counted && !Reserve(n)) return nullptr;
  auto* record = static_cast<BlockRecord*>(std::malloc(sizeof(BlockRecord) + n));
  if (record == nullptr) {
    if (counted) held_.fetch_sub(n, std::memory_order_relaxed);
    return nullptr;
  }
  record->size = n;
  // Remembered per block, because a cap may be set or removed during the block's life; Free must
  // subtract only what was added here.
  record->counted = counted ? 1 : 0;
  if (track) {
    Link(record);
  } else {
    record->previous = record->next = nullptr;
  }
  return record + 1;
}

void* PrivateHeap::ReAlloc(void* p, size_t n) {
  if (p == nullptr) return Alloc(n);
  if (!created_.load(std::memory_order_acquire) || n > SIZE_MAX - sizeof(BlockRecord)) return nullptr;
  BlockRecord* record = RecordOf(p);
  size_t old = record->size;
  bool counted = record->counted != 0;
  // Only the growth is reserved up front. A shrink is credited after realloc succeeds, so 100 to
  // 40 bytes gives back 60 at that point.
  if (counted && n > old && !Reserve(n - old)) return nullptr;
  bool track = track_.load(std::memory_order_relaxed);
  if (track) Unlink(record);  // unlinked while the C allocator moves it
  // The record moves along with the data, so the counted mark carries over; only the size and the
  // links need renewing.
  auto* moved = static_cast<BlockRecord*>(std::realloc(record, sizeof(BlockRecord) + n));
  if (moved == nullptr) {
    if (counted && n > old) held_.fetch_sub(n - old, std::memory_order_relaxed);
    // On failure the old record is still valid and goes back on the list, so that Destroy can find
    // it.
    if (track) Link(record);
    return nullptr;  // p stays valid with its old size
  }
  if (counted && n < old) held_.fetch_sub(old - n, std::memory_order_relaxed);
  moved->size = n;
  if (track) Link(moved);
  return moved + 1;
}

size_t PrivateHeap::Size(const void* p) const { return p != nullptr ? RecordOf(p)->size : 0; }

bool PrivateHeap::Free(void* p) {
  if (p == nullptr || !created_.load(std::memory_order_acquire)) return false;
  BlockRecord* record = RecordOf(p);
  // Unlinking and uncounting both read the record, so they must precede the free.
  if (track_.load(std::memory_order_relaxed)) Unlink(record);
  if (record->counted != 0) held_.fetch_sub(record->size, std::memory_order_relaxed);
  std::free(record);
  return true;
}
