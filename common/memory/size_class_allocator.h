// SizeClassAllocator: the engine behind CryMalloc, CryRealloc and CryFree (cry_memory.h).
//
// The library holds one instance over its private heap; a test or a tool may create its own instance
// over a heap of its own (for example a capped one) and watch its figures from a clean start. The
// block layout and the figures are those described at the top of cry_memory.h.
//
// Locks: one per class (its free list and the counters of blocks taken under it), one for the chunk
// and region lists (taken only while a class lock is held, never the other way round), one for the
// large-block counters, one for the list of thread caches. An allocation failure ends the process
// (alloc_failure.h); it never returns null.
//
// Thread caches: the library's instance keeps, per thread and class, a short list of free blocks
// that the thread takes and gives back without any lock or locked instruction; such a list is filled
// from and drained into the class's free list in batches under the class lock. Blocks on these lists
// count as free blocks of their class in every figure. Only one instance per process (the library's)
// can use thread caches; other instances take the class lock for every block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/cvcommon_api.h"

class PrivateHeap;

class CVCOMMON_API SizeClassAllocator {
 public:
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kClassStep = 16;
  static constexpr int kClassCount = 32;
  static constexpr size_t kMaxClassBlock = kClassStep * kClassCount;  // 512
  static constexpr size_t kChunkSize = 524288;
  static constexpr size_t kChunkHeader = 16;
  static constexpr int kRunBlocks = 64;
  // An uncarved tail must be longer than its record (three pointer-sized words) to be kept.
  static constexpr size_t kRegionRecord = 24;
  static constexpr int kHistogramEntries = 32;
  // A thread cache takes this many blocks of a class at once and keeps at most twice as many.
  static constexpr int kCacheBatch = 32;

  // Class of a block of size s (1 to 512), and the bytes a block of class k occupies.
  static constexpr int ClassOf(size_t blockSize) { return static_cast<int>((blockSize - 1) / kClassStep); }
  static constexpr size_t ClassSize(int k) { return kClassStep * (k + 1); }
  // Histogram entry of a request of n bytes; 0 when it is not counted (n >= 2^31).
  static constexpr int HistogramEntry(size_t n) {
    return n >= (size_t{1} << 31) ? 0 : (n < 2 ? 1 : 64 - __builtin_clzll(n));
  }

  enum class ThreadCaching { kOff, kOn };

  // `heap` supplies the pool chunks and the large blocks; it must outlive the allocator. `prepare`,
  // when set, runs before every use of the heap (the library creates its heap on first use).
  // kOn is honoured for the first instance that asks for it only, and that instance must live until
  // the process ends.
  constexpr explicit SizeClassAllocator(PrivateHeap* heap, void (*prepare)() = nullptr,
                                        ThreadCaching caching = ThreadCaching::kOff)
      : heap_(heap), prepare_(prepare), cachingRequested_(caching == ThreadCaching::kOn) {}
  // Gives every pool chunk back to the heap. Blocks still live become invalid.
  ~SizeClassAllocator();
  SizeClassAllocator(const SizeClassAllocator&) = delete;
  SizeClassAllocator& operator=(const SizeClassAllocator&) = delete;

  void* Allocate(size_t n, size_t* allocated);
  void* Reallocate(void* p, size_t n, size_t* allocated);
  size_t Free(void* p);
  static size_t GetSize(const void* p);

  // Gives the pool chunks back when no class block is live and no thread caches blocks; false
  // (nothing done) otherwise.
  bool ReleaseChunksIfIdle();

  // Figures (see cry_memory.h), as 64-bit values.
  int64_t AllocatedBytes() const;
  int64_t AllocatedCount() const;
  void Flush();
  int64_t UsedHeap() const;
  int64_t WastedBytes() const;
  int64_t PoolFreeBytes() const;
  int64_t LiveClassBlocks() const;
  int ChunkCount() const;
  // Free blocks of class k: those on its free list plus those held by thread caches.
  int FreeListLength(int k) const;
  void GetHistogramEntry(int i, uint64_t* count, uint64_t* bytes) const;
  void ResetHistogram();

  // Gives the calling thread's cached blocks back to the class lists (also done when a thread ends).
  void ReleaseThreadCache();

  // Around fork(): every lock is taken before and released after in both processes, so that a child
  // never inherits a lock held by a thread that does not exist there.
  void PrepareFork();
  void FinishFork();

  // Spin lock of a class: uncontended it costs one exchange and one store.
  class SpinLock {
   public:
    constexpr SpinLock() = default;
    void lock() {
      if (!busy_.exchange(true, std::memory_order_acquire)) return;
      LockContended();
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

   private:
    void LockContended();
    std::atomic<bool> busy_{false};
  };

  struct FreeBlock {
    FreeBlock* next;
  };
  struct Counter {
    // Written only by the owner (the holder of a lock, or a cache's thread), read anywhere: plain
    // loads and stores, no locked instructions.
    std::atomic<int64_t> value{0};
    void Add(int64_t d) { value.store(value.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }
    int64_t Get() const { return value.load(std::memory_order_relaxed); }
    void Set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  };
  static constexpr int kClassHistogram = 10;  // a class request is below 512 bytes: entries 1 to 9
  // The running totals of one class kept by one owner (a class lock, or a thread cache), all
  // monotonic: allocations, all frees, and the frees of blocks allocated before the last flush. Live
  // blocks are allocations minus frees; the flushed figures add the older frees back and subtract the
  // value taken at the flush.
  struct ClassCounters {
    Counter allocatedCount;
    Counter allocatedBytes;
    Counter freedCount;
    Counter freedBytes;
    Counter olderFreedCount;
    Counter olderFreedBytes;
    Counter histogramCount[kClassHistogram];
    Counter histogramBytes[kClassHistogram];
  };
  struct Summary {
    int64_t liveCount[kClassCount] = {};
    int64_t liveBytes[kClassCount] = {};
    int64_t countedCount = 0;  // live blocks plus frees of older blocks
    int64_t countedBytes = 0;
  };
  struct ThreadCache;

 private:
  struct Region {
    char* end;
    void* unused;
    Region* next;
  };
  struct Chunk {
    char* end;
    Chunk* previous;
  };
  struct alignas(64) SizeClass {
    mutable SpinLock lock;
    FreeBlock* head = nullptr;
    ClassCounters counters;  // of blocks taken and given back under the lock
  };

  // The library's own entry points reach these directly; hidden so that they can be inlined there.
  friend struct SizeClassAllocatorAccess;
#define CV_MEMORY_HIDDEN __attribute__((visibility("hidden")))
  CV_MEMORY_HIDDEN void* AllocateImpl(size_t n, size_t* allocated);
  CV_MEMORY_HIDDEN size_t FreeImpl(void* p);
  CV_MEMORY_HIDDEN __attribute__((noinline)) void* AllocateSlow(size_t n, size_t* allocated);
  CV_MEMORY_HIDDEN __attribute__((noinline)) size_t FreeSlow(void* p);
  CV_MEMORY_HIDDEN void* AllocateClassBlock(size_t n, size_t s);
  CV_MEMORY_HIDDEN void* AllocateHeapBlock(size_t n, size_t s);
  CV_MEMORY_HIDDEN char* TakeFromClass(int k, size_t s);
  CV_MEMORY_HIDDEN char* FillCache(ThreadCache* cache, int k, size_t s);
  CV_MEMORY_HIDDEN void DrainCache(ThreadCache* cache, int k, int keep);
  CV_MEMORY_HIDDEN ThreadCache* CacheOfThisThread();
  CV_MEMORY_HIDDEN __attribute__((noinline)) ThreadCache* StartCache();
  CV_MEMORY_HIDDEN char* Refill(int k, size_t s);
  CV_MEMORY_HIDDEN char* NewChunk(size_t s);
  CV_MEMORY_HIDDEN void PushRegion(char* start, char* end);
  CV_MEMORY_HIDDEN void ReleaseChunksLocked();
  CV_MEMORY_HIDDEN void LockAll() const;
  CV_MEMORY_HIDDEN void UnlockAll() const;
  CV_MEMORY_HIDDEN void Sum(Summary& sum) const;
  CV_MEMORY_HIDDEN static void ReleaseCacheAtThreadEnd(void* cache);
#undef CV_MEMORY_HIDDEN

 public:
  PrivateHeap* Heap() const;

 private:
  PrivateHeap* heap_;
  void (*prepare_)();
  bool cachingRequested_;
  std::atomic<int> caching_{0};  // 0 not decided, 1 on, 2 off
  SizeClass classes_[kClassCount];
  std::atomic<uint32_t> epoch_{0};

  // Chunks and regions.
  std::mutex refillLock_;
  Chunk* chunks_ = nullptr;
  Region* regions_ = nullptr;
  std::atomic<int> chunkCount_{0};

  // Large blocks: counted under their own lock.
  mutable SpinLock largeLock_;
  ClassCounters large_;  // its histogram part is unused: large requests count in histogram*_
  std::atomic<uint64_t> histogramCount_[kHistogramEntries] = {};
  std::atomic<uint64_t> histogramBytes_[kHistogramEntries] = {};

  // Thread caches, and the totals of threads that have ended.
  mutable std::mutex cachesLock_;
  ThreadCache* caches_ = nullptr;
  ClassCounters retired_[kClassCount];
  ClassCounters retiredLarge_;
  // Totals at the last flush.
  std::atomic<int64_t> flushCount_{0};
  std::atomic<int64_t> flushBytes_{0};
};

// The failure path shared by the memory manager: reports the block size through the sink and ends
// the process. Never returns.
[[noreturn]] CVCOMMON_API void CryAllocationFailed(size_t blockSize);
