// TrackerHeap: the memory tracker's own heap (memory_tracker.h). Every tracked block, site record and
// map node of the tracker comes from here; the heap is made when the diagnostics library loads and
// gives everything back when it unloads.
//
// Memory is taken from the C allocator in 64 KiB slabs (a block of more than 16 KiB gets a slab of
// its own) and is never handed back before Destroy: a block that is freed is kept for a later block
// of the same size class and of the same kind, at the same address. So an address that once held a
// tracked block never becomes a block of the C run time while the heap lives, and the heap can tell
// for any address whether it is the start of one of its blocks of a kind (IsBlockStart).
//
// An optional byte cap (the slab bytes held) makes failure paths testable: the library reads it
// from the environment variable CV_TRACKER_HEAP_CAP (bytes; unset or 0: no cap) when it loads.
//
// Not thread-safe: the tracker's lock guards every call.
#pragma once

#include <cstddef>
#include <cstdint>

class TrackerHeap {
 public:
  enum Kind { kTracked = 0, kInternal = 1, kKinds = 2 };
  static constexpr size_t kSlabSize = 65536;
  static constexpr size_t kLargest = 16384;  // larger blocks get a slab of their own

  constexpr TrackerHeap() = default;
  TrackerHeap(const TrackerHeap&) = delete;
  TrackerHeap& operator=(const TrackerHeap&) = delete;

  void SetCap(size_t bytes) { cap_ = bytes; }
  // A 16-byte aligned block of at least n bytes; null when the cap or the C allocator refuses.
  void* Alloc(size_t n, Kind kind);
  // p must be a block of this heap; it is kept for a later block of its class and kind.
  void Free(void* p);
  // Whether p is the first byte of a block of this kind that was handed out at some time (live, or
  // freed and kept).
  bool IsBlockStart(const void* p, Kind kind) const;
  // Bytes of slabs held (what the cap counts).
  size_t HeldBytes() const { return held_; }
  // Gives every slab back to the C allocator.
  void Destroy();

 private:
  struct Slab;
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr int kSmallClasses = 64;           // 16 to 1024 bytes in 16-byte steps
  static constexpr int kClasses = kSmallClasses + 4;  // then 2, 4, 8 and 16 KiB
  static int ClassOf(size_t n);
  static size_t ClassSize(int c);

  Slab* NewSlab(size_t bytes, Kind kind, int cls, size_t stride);
  void Register(Slab* slab);
  Slab* Find(uintptr_t base) const;

  size_t cap_ = 0;
  size_t held_ = 0;
  FreeBlock* free_[kKinds][kClasses] = {};
  Slab* current_[kKinds][kClasses] = {};  // the slab that new blocks of the class are cut from
  Slab* large_free_ = nullptr;            // whole slabs of freed large blocks
  Slab* all_ = nullptr;
  // Open-addressing table of slab bases (64 KiB aligned), keyed by base >> 16.
  Slab** table_ = nullptr;
  size_t table_size_ = 0;
  size_t table_used_ = 0;
};
