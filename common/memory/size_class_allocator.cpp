#include "common/memory/size_class_allocator.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/memory/alloc_failure.h"
#include "common/memory/cry_memory.h"
#include "common/memory/private_heap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free class blocks, uncarved pool memory and the slack behind a request stay poisoned, so the
// sanitizer build catches overruns and uses after free inside the pools as well.
#define CV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CV_POISON(p, n) ((void)(p), (void)(n))
#define CV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// One thread's free blocks of each class and the totals of what it took and gave back.
struct SizeClassAllocator::ThreadCache {
  FreeBlock* head[kClassCount] = {};
  std::atomic<int> count[kClassCount] = {};  // read by FreeListLength on other threads
  ClassCounters counters[kClassCount];
  // Private-heap blocks this thread took and gave back, and its histogram of their requests.
  ClassCounters large;
  Counter histogramCount[kHistogramEntries];
  Counter histogramBytes[kHistogramEntries];
  SizeClassAllocator* owner = nullptr;
  ThreadCache* previous = nullptr;
  ThreadCache* next = nullptr;
};

namespace {

// The 16-byte header in front of every block. `epoch` is the flush generation the block was counted
// in, so that a flush is not undone by frees of blocks that were live before it.
struct BlockHeader {
  uint64_t size;
  uint32_t epoch;
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == SizeClassAllocator::kHeaderSize, "header size");

inline BlockHeader* HeaderOf(const void* p) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BlockHeader));
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Set while the process is ending after an allocation failure.
std::atomic<int> gFailing{0};
thread_local bool tFailing = false;

[[noreturn]] __attribute__((noinline)) void WaitForFailure() {
  // The failing thread's sink allocated (it must not): end at once rather than deadlock.
  if (tFailing) _exit(255);
  // Another thread is ending the process; never touch the pools again.
  for (;;) pause();
}

inline void CheckFailing() {
  if (__builtin_expect(gFailing.load(std::memory_order_relaxed) != 0, 0)) WaitForFailure();
}

// The calling thread's cache of the caching instance. The initial-exec model keeps this a plain
// thread-pointer-relative load; it puts the library's whole TLS block into static TLS, where a late
// dlopen finds only a few hundred bytes, so per-thread state beyond a few words goes behind a
// pointer, as the cache itself does (see also common/system/thread_slot.h).
using ThreadCache = SizeClassAllocator::ThreadCache;
thread_local ThreadCache* tCache __attribute__((tls_model("initial-exec"))) = nullptr;
// Marks a thread whose cache went back at its end: from then on it takes the class locks.
ThreadCache* const kEnded = reinterpret_cast<ThreadCache*>(uintptr_t{1});

std::atomic<bool> gCachingClaimed{false};
pthread_key_t gCacheKey;

using Counter = SizeClassAllocator::Counter;

inline void CountAllocation(SizeClassAllocator::ClassCounters& c, size_t s) {
  c.allocatedCount.Add(1);
  c.allocatedBytes.Add(static_cast<int64_t>(s));
}

inline void CountHistogram(SizeClassAllocator::ClassCounters& c, size_t n, int entry) {
  c.histogramCount[entry].Add(1);
  c.histogramBytes[entry].Add(static_cast<int64_t>(n));
}

inline void CountFree(SizeClassAllocator::ClassCounters& c, size_t s, bool older) {
  c.freedCount.Add(1);
  c.freedBytes.Add(static_cast<int64_t>(s));
  if (__builtin_expect(older, 0)) {
    c.olderFreedCount.Add(1);
    c.olderFreedBytes.Add(static_cast<int64_t>(s));
  }
}

void Fold(SizeClassAllocator::ClassCounters& into, const SizeClassAllocator::ClassCounters& from) {
  into.allocatedCount.Add(from.allocatedCount.Get());
  into.allocatedBytes.Add(from.allocatedBytes.Get());
  into.freedCount.Add(from.freedCount.Get());
  into.freedBytes.Add(from.freedBytes.Get());
  into.olderFreedCount.Add(from.olderFreedCount.Get());
  into.olderFreedBytes.Add(from.olderFreedBytes.Get());
  for (int i = 0; i < SizeClassAllocator::kClassHistogram; ++i) {
    into.histogramCount[i].Add(from.histogramCount[i].Get());
    into.histogramBytes[i].Add(from.histogramBytes[i].Get());
  }
}

// k < 0: private-heap blocks, which have no class.
void AddUp(SizeClassAllocator::Summary& sum, int k, const SizeClassAllocator::ClassCounters& c) {
  int64_t liveCount = c.allocatedCount.Get() - c.freedCount.Get();
  int64_t liveBytes = c.allocatedBytes.Get() - c.freedBytes.Get();
  if (k >= 0) {
    sum.liveCount[k] += liveCount;
    sum.liveBytes[k] += liveBytes;
  }
  sum.countedCount += liveCount + c.olderFreedCount.Get();
  sum.countedBytes += liveBytes + c.olderFreedBytes.Get();
}

}  // namespace

void SizeClassAllocator::SpinLock::LockContended() {
  for (unsigned spins = 0;;) {
    while (busy_.load(std::memory_order_relaxed)) {
      if (spins < 128) {
        ++spins;
        CpuRelax();
      } else {
        sched_yield();
      }
    }
    if (!busy_.exchange(true, std::memory_order_acquire)) return;
  }
}

SizeClassAllocator::~SizeClassAllocator() {
  std::lock_guard<std::mutex> hold(refillLock_);
  ReleaseChunksLocked();
}

PrivateHeap* SizeClassAllocator::Heap() const {
  if (prepare_ != nullptr) prepare_();
  return heap_;
}

// ---- thread caches ----

inline ThreadCache* SizeClassAllocator::CacheOfThisThread() {
  ThreadCache* cache = tCache;
  if (__builtin_expect(cache != nullptr && cache != kEnded && cache->owner == this, 1)) return cache;
  if (cache != nullptr) return nullptr;  // ended, or the cache of the other instance
  return StartCache();
}

ThreadCache* SizeClassAllocator::StartCache() {
  ThreadCache* cache;
  int caching = caching_.load(std::memory_order_acquire);
  if (caching == 0) {
    std::lock_guard<std::mutex> hold(cachesLock_);
    caching = caching_.load(std::memory_order_relaxed);
    if (caching == 0) {
      bool claim = cachingRequested_ && !gCachingClaimed.exchange(true);
      if (claim && pthread_key_create(&gCacheKey, &ReleaseCacheAtThreadEnd) != 0) claim = false;
      caching = claim ? 1 : 2;
      caching_.store(caching, std::memory_order_release);
    }
  }
  if (caching != 1) return nullptr;
  void* memory = std::calloc(1, sizeof(ThreadCache));
  if (memory == nullptr) return nullptr;  // the thread goes through the class locks
  cache = new (memory) ThreadCache;
  cache->owner = this;
  {
    std::lock_guard<std::mutex> hold(cachesLock_);
    cache->next = caches_;
    if (caches_ != nullptr) caches_->previous = cache;
    caches_ = cache;
  }
  tCache = cache;
  pthread_setspecific(gCacheKey, cache);
  return cache;
}

void SizeClassAllocator::ReleaseCacheAtThreadEnd(void* memory) {
  auto* cache = static_cast<ThreadCache*>(memory);
  if (cache == nullptr || cache == kEnded) return;
  tCache = cache;
  cache->owner->ReleaseThreadCache();
  // Whatever the thread's remaining destructors free or allocate goes through the class locks.
  tCache = kEnded;
}

void SizeClassAllocator::ReleaseThreadCache() {
  ThreadCache* cache = tCache;
  if (cache == nullptr || cache == kEnded || cache->owner != this) return;
  tCache = nullptr;  // a later allocation of this thread starts a new cache
  pthread_setspecific(gCacheKey, nullptr);
  for (int k = 0; k < kClassCount; ++k) DrainCache(cache, k, 0);
  {
    std::lock_guard<std::mutex> hold(cachesLock_);
    for (int k = 0; k < kClassCount; ++k) Fold(retired_[k], cache->counters[k]);
    Fold(retiredLarge_, cache->large);
    for (int i = 0; i < kHistogramEntries; ++i) {
      histogramCount_[i].fetch_add(static_cast<uint64_t>(cache->histogramCount[i].Get()), std::memory_order_relaxed);
      histogramBytes_[i].fetch_add(static_cast<uint64_t>(cache->histogramBytes[i].Get()), std::memory_order_relaxed);
    }
    if (cache->previous != nullptr) cache->previous->next = cache->next; else caches_ = cache->next;
    if (cache->next != nullptr) cache->next->previous = cache->previous;
  }
  cache->~ThreadCache();
  std::free(cache);
}

// Moves the cache's blocks of class k beyond `keep` to the class's free list.
void SizeClassAllocator::DrainCache(ThreadCache* cache, int k, int keep) {
  int count = cache->count[k].load(std::memory_order_relaxed);
  if (count <= keep) return;
  FreeBlock* first = cache->head[k];
  FreeBlock* last = first;
  for (int i = 1; i < count - keep; ++i) last = last->next;
  cache->head[k] = last->next;
  cache->count[k].store(keep, std::memory_order_relaxed);
  CheckFailing();
  SizeClass& c = classes_[k];
  c.lock.lock();
  last->next = c.head;
  c.head = first;
  c.lock.unlock();
}

// The cache of class k is empty: takes a batch from the class (refilling it from the pool when it
// is empty too) and returns one block of it.
char* SizeClassAllocator::FillCache(ThreadCache* cache, int k, size_t s) {
  CheckFailing();
  SizeClass& c = classes_[k];
  c.lock.lock();
  char* block = TakeFromClass(k, s);
  FreeBlock* first = c.head;
  int taken = 0;
  FreeBlock* last = nullptr;
  for (FreeBlock* b = first; b != nullptr && taken < kCacheBatch - 1; b = b->next) {
    last = b;
    ++taken;
  }
  if (taken > 0) {
    c.head = last->next;
    last->next = nullptr;
  }
  c.lock.unlock();
  if (taken > 0) {
    cache->head[k] = first;
    cache->count[k].store(taken, std::memory_order_relaxed);
  }
  return block;
}

// Runs with class lock k held: one block from the class's free list, refilled when empty.
inline char* SizeClassAllocator::TakeFromClass(int k, size_t s) {
  SizeClass& c = classes_[k];
  if (c.head != nullptr) {
    char* block = reinterpret_cast<char*>(c.head);
    c.head = c.head->next;
    return block;
  }
  return Refill(k, s);
}

// ---- allocation ----

// The common case in a few instructions and no saved registers: a class block from this thread's
// cache. Everything else goes to AllocateSlow.
inline void* SizeClassAllocator::AllocateImpl(size_t n, size_t* allocated) {
  if (__builtin_expect(n <= kMaxClassBlock - kHeaderSize, 1)) {
    ThreadCache* cache = tCache;
    if (__builtin_expect(cache != nullptr && cache != kEnded, 1) && cache->owner == this) {
      size_t s = n + kHeaderSize;
      int k = ClassOf(s);
      FreeBlock* head = cache->head[k];
      if (__builtin_expect(head != nullptr, 1)) {
        cache->head[k] = head->next;
        cache->count[k].store(cache->count[k].load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        uint32_t epoch = epoch_.load(std::memory_order_relaxed);  // read before counting (see Flush)
        ClassCounters& c = cache->counters[k];
        CountAllocation(c, s);
        CountHistogram(c, n, HistogramEntry(n));
        auto* header = reinterpret_cast<BlockHeader*>(head);
        header->size = n;
        header->epoch = epoch;
        char* p = reinterpret_cast<char*>(head) + kHeaderSize;
        CV_UNPOISON(p, n);
        if (allocated != nullptr) *allocated = s;
        return p;
      }
    }
  }
  return AllocateSlow(n, allocated);
}

void* SizeClassAllocator::AllocateSlow(size_t n, size_t* allocated) {
  if (n > SIZE_MAX - kHeaderSize) CryAllocationFailed(n);
  size_t s = n + kHeaderSize;
  void* p = s <= kMaxClassBlock ? AllocateClassBlock(n, s) : AllocateHeapBlock(n, s);
  if (allocated != nullptr) *allocated = s;
  return p;
}

// The cached fast paths take no lock, so they need no look at the failure state; every path that
// takes a lock looks first (CheckFailing), so that a sink that allocates cannot wait on a lock its
// own failing thread holds.
inline void* SizeClassAllocator::AllocateClassBlock(size_t n, size_t s) {
  int k = ClassOf(s);
  int entry = HistogramEntry(n);
  char* block;
  uint32_t epoch;
  if (ThreadCache* cache = CacheOfThisThread()) {
    FreeBlock* head = cache->head[k];
    if (head != nullptr) {
      cache->head[k] = head->next;
      cache->count[k].store(cache->count[k].load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      block = reinterpret_cast<char*>(head);
    } else {
      block = FillCache(cache, k, s);
    }
    // The generation is read before the block is counted (see Flush).
    epoch = epoch_.load(std::memory_order_relaxed);
    CountAllocation(cache->counters[k], s);
    CountHistogram(cache->counters[k], n, entry);
  } else {
    CheckFailing();
    SizeClass& c = classes_[k];
    c.lock.lock();
    block = TakeFromClass(k, s);
    CountAllocation(c.counters, s);
    CountHistogram(c.counters, n, entry);
    epoch = epoch_.load(std::memory_order_relaxed);
    c.lock.unlock();
  }
  auto* header = reinterpret_cast<BlockHeader*>(block);
  header->size = n;
  header->epoch = epoch;
  char* p = block + kHeaderSize;
  CV_UNPOISON(p, n);
  return p;
}

void* SizeClassAllocator::AllocateHeapBlock(size_t n, size_t s) {
  CheckFailing();
  int entry = HistogramEntry(n);
  ThreadCache* cache = CacheOfThisThread();
  if (entry != 0) {
    if (cache != nullptr) {
      cache->histogramCount[entry].Add(1);
      cache->histogramBytes[entry].Add(static_cast<int64_t>(n));
    } else {
      histogramCount_[entry].fetch_add(1, std::memory_order_relaxed);
      histogramBytes_[entry].fetch_add(n, std::memory_order_relaxed);
    }
  }
  PrivateHeap* heap = Heap();
  void* raw = heap != nullptr ? heap->Alloc(s) : nullptr;
  if (raw == nullptr) CryAllocationFailed(s);
  uint32_t epoch;
  if (cache != nullptr) {
    epoch = epoch_.load(std::memory_order_relaxed);
    CountAllocation(cache->large, s);
  } else {
    largeLock_.lock();
    CountAllocation(large_, s);
    epoch = epoch_.load(std::memory_order_relaxed);
    largeLock_.unlock();
  }
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = n;
  header->epoch = epoch;
  return static_cast<char*>(raw) + kHeaderSize;
}

// Runs with class lock k held.
char* SizeClassAllocator::Refill(int k, size_t s) {
  const size_t b = ClassSize(k);
  const size_t wanted = kRunBlocks * b;
  std::lock_guard<std::mutex> hold(refillLock_);
  char* run = nullptr;
  size_t runLength = 0;
  if (regions_ != nullptr) {
    Region* region = regions_;
    char* start = reinterpret_cast<char*>(region);
    char* end = region->end;
    regions_ = region->next;
    CV_POISON(start, sizeof(Region));
    size_t c = static_cast<size_t>(end - start);
    if (c >= b) {
      runLength = c >= wanted ? wanted : (c / b) * b;
      run = start;
      size_t rest = c - runLength;
      if (rest > kRegionRecord) PushRegion(start + runLength, end);
    }
    // A region shorter than one block is dropped: the run comes from a new chunk.
  }
  if (run == nullptr) {
    char* usable = NewChunk(s);
    run = usable;
    runLength = wanted;
    PushRegion(usable + wanted, reinterpret_cast<Chunk*>(usable - kChunkHeader)->end);
  }
  size_t count = runLength / b;
  SizeClass& c = classes_[k];
  if (count > 1) {
    // Blocks 2 to the last go to the front of the free list in address order.
    for (size_t i = 1; i < count; ++i) {
      char* block = run + i * b;
      CV_UNPOISON(block, kHeaderSize);
      reinterpret_cast<FreeBlock*>(block)->next =
          i + 1 < count ? reinterpret_cast<FreeBlock*>(block + b) : c.head;
    }
    c.head = reinterpret_cast<FreeBlock*>(run + b);
  }
  CV_UNPOISON(run, kHeaderSize);
  return run;
}

// Runs with the refill lock held. A failure leaves lists and totals as they were and ends the process.
char* SizeClassAllocator::NewChunk(size_t s) {
  PrivateHeap* heap = Heap();
  char* chunk = heap != nullptr ? static_cast<char*>(heap->Alloc(kChunkSize)) : nullptr;
  if (chunk == nullptr) CryAllocationFailed(s);
  auto* record = reinterpret_cast<Chunk*>(chunk);
  record->end = chunk + kChunkSize;
  record->previous = chunks_;
  chunks_ = record;
  chunkCount_.fetch_add(1, std::memory_order_relaxed);
  CV_POISON(chunk + kChunkHeader, kChunkSize - kChunkHeader);
  return chunk + kChunkHeader;
}

void SizeClassAllocator::PushRegion(char* start, char* end) {
  CV_UNPOISON(start, sizeof(Region));
  auto* region = reinterpret_cast<Region*>(start);
  region->end = end;
  region->unused = nullptr;
  region->next = regions_;
  regions_ = region;
}

// ---- release ----

// The common case: a class block back to this thread's cache. Everything else goes to FreeSlow.
inline size_t SizeClassAllocator::FreeImpl(void* p) {
  if (__builtin_expect(p != nullptr, 1)) {
    BlockHeader* header = HeaderOf(p);
    size_t s = header->size + kHeaderSize;
    ThreadCache* cache = tCache;
    if (__builtin_expect(s <= kMaxClassBlock && cache != nullptr && cache != kEnded, 1) && cache->owner == this) {
      int k = ClassOf(s);
      int count = cache->count[k].load(std::memory_order_relaxed) + 1;
      if (__builtin_expect(count <= 2 * kCacheBatch, 1)) {
        CV_POISON(p, ClassSize(k) - kHeaderSize);
        CountFree(cache->counters[k], s, header->epoch != epoch_.load(std::memory_order_relaxed));
        auto* block = reinterpret_cast<FreeBlock*>(header);
        block->next = cache->head[k];
        cache->head[k] = block;
        cache->count[k].store(count, std::memory_order_relaxed);
        return s;
      }
    }
  }
  return FreeSlow(p);
}

size_t SizeClassAllocator::FreeSlow(void* p) {
  if (p == nullptr) return 0;
  BlockHeader* header = HeaderOf(p);
  size_t n = header->size;
  size_t s = n + kHeaderSize;
  uint32_t epoch = header->epoch;
  if (s <= kMaxClassBlock) {
    int k = ClassOf(s);
    CV_POISON(p, ClassSize(k) - kHeaderSize);
    auto* block = reinterpret_cast<FreeBlock*>(header);
    if (ThreadCache* cache = CacheOfThisThread()) {
      CountFree(cache->counters[k], s, epoch != epoch_.load(std::memory_order_relaxed));
      block->next = cache->head[k];
      cache->head[k] = block;
      int count = cache->count[k].load(std::memory_order_relaxed) + 1;
      cache->count[k].store(count, std::memory_order_relaxed);
      if (count > 2 * kCacheBatch) DrainCache(cache, k, kCacheBatch);
    } else {
      CheckFailing();
      SizeClass& c = classes_[k];
      c.lock.lock();
      CountFree(c.counters, s, epoch != epoch_.load(std::memory_order_relaxed));
      block->next = c.head;
      c.head = block;
      c.lock.unlock();
    }
  } else {
    if (ThreadCache* cache = CacheOfThisThread()) {
      CountFree(cache->large, s, epoch != epoch_.load(std::memory_order_relaxed));
    } else {
      largeLock_.lock();
      CountFree(large_, s, epoch != epoch_.load(std::memory_order_relaxed));
      largeLock_.unlock();
    }
    heap_->Free(header);
  }
  return s;
}

void* SizeClassAllocator::Allocate(size_t n, size_t* allocated) { return AllocateImpl(n, allocated); }

size_t SizeClassAllocator::Free(void* p) { return FreeImpl(p); }

void* SizeClassAllocator::Reallocate(void* p, size_t n, size_t* allocated) {
  if (p == nullptr) return AllocateImpl(n, allocated);
  size_t old = HeaderOf(p)->size;
  void* moved = AllocateImpl(n, allocated);
  std::memcpy(moved, p, old < n ? old : n);
  FreeImpl(p);
  return moved;
}

size_t SizeClassAllocator::GetSize(const void* p) { return HeaderOf(p)->size + kHeaderSize; }

// Lock order: class locks (ascending), the large-block lock, the refill lock, the cache list lock.
void SizeClassAllocator::PrepareFork() {
  LockAll();
  refillLock_.lock();
  cachesLock_.lock();
}

void SizeClassAllocator::FinishFork() {
  cachesLock_.unlock();
  refillLock_.unlock();
  UnlockAll();
}

// ---- the library's entry points (the instance is made in cry_memory.cpp) ----

extern __attribute__((visibility("hidden"))) SizeClassAllocator* const gCvLibraryAllocator;

struct SizeClassAllocatorAccess {
  static void* Allocate(size_t n, size_t* allocated) { return gCvLibraryAllocator->AllocateImpl(n, allocated); }
  static size_t Free(void* p) { return gCvLibraryAllocator->FreeImpl(p); }
};

void* CryMalloc(size_t n, size_t& allocated) { return SizeClassAllocatorAccess::Allocate(n, &allocated); }

size_t CryFree(void* p) { return SizeClassAllocatorAccess::Free(p); }

// ---- figures ----

void SizeClassAllocator::LockAll() const {
  for (const SizeClass& c : classes_) c.lock.lock();
  largeLock_.lock();
}

void SizeClassAllocator::UnlockAll() const {
  largeLock_.unlock();
  for (int k = kClassCount - 1; k >= 0; --k) classes_[k].lock.unlock();
}

void SizeClassAllocator::Sum(Summary& sum) const {
  for (int k = 0; k < kClassCount; ++k) AddUp(sum, k, classes_[k].counters);
  std::lock_guard<std::mutex> hold(cachesLock_);
  for (int k = 0; k < kClassCount; ++k) AddUp(sum, k, retired_[k]);
  AddUp(sum, -1, retiredLarge_);
  for (const ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
    for (int k = 0; k < kClassCount; ++k) AddUp(sum, k, cache->counters[k]);
    AddUp(sum, -1, cache->large);
  }
  AddUp(sum, -1, large_);
}

void SizeClassAllocator::ReleaseChunksLocked() {
  PrivateHeap* heap = heap_;
  Chunk* chunk = chunks_;
  while (chunk != nullptr) {
    Chunk* previous = chunk->previous;
    CV_UNPOISON(chunk, kChunkSize);
    if (heap != nullptr) heap->Free(chunk);
    chunk = previous;
  }
  chunks_ = nullptr;
  regions_ = nullptr;
  chunkCount_.store(0, std::memory_order_relaxed);
  for (SizeClass& c : classes_) c.head = nullptr;
}

bool SizeClassAllocator::ReleaseChunksIfIdle() {
  {
    std::lock_guard<std::mutex> hold(cachesLock_);
    if (caches_ != nullptr) return false;  // other threads may hold blocks of the chunks
  }
  LockAll();
  bool idle = LiveClassBlocks() == 0;
  if (idle) {
    std::lock_guard<std::mutex> hold(refillLock_);
    ReleaseChunksLocked();
  }
  UnlockAll();
  return idle;
}

int64_t SizeClassAllocator::AllocatedBytes() const {
  Summary sum;
  Sum(sum);
  return sum.countedBytes - flushBytes_.load(std::memory_order_relaxed);
}

int64_t SizeClassAllocator::AllocatedCount() const {
  Summary sum;
  Sum(sum);
  return sum.countedCount - flushCount_.load(std::memory_order_relaxed);
}

// Takes the totals as they stand as the new zero and starts a new generation: blocks of earlier
// generations are not subtracted when they are freed. The totals are read before the generation
// changes, so a block racing with the flush can only stay counted, never make a figure negative.
void SizeClassAllocator::Flush() {
  LockAll();
  Summary sum;
  Sum(sum);
  flushCount_.store(sum.countedCount, std::memory_order_relaxed);
  flushBytes_.store(sum.countedBytes, std::memory_order_relaxed);
  epoch_.store(epoch_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  UnlockAll();
}

int64_t SizeClassAllocator::UsedHeap() const {
  return static_cast<int64_t>(chunkCount_.load(std::memory_order_relaxed)) * static_cast<int64_t>(kChunkSize);
}

int64_t SizeClassAllocator::WastedBytes() const {
  Summary sum;
  Sum(sum);
  int64_t total = 0;
  for (int k = 0; k < kClassCount; ++k) total += sum.liveCount[k] * static_cast<int64_t>(ClassSize(k)) - sum.liveBytes[k];
  return total;
}

int64_t SizeClassAllocator::PoolFreeBytes() const {
  Summary sum;
  Sum(sum);
  int64_t total = UsedHeap();
  for (int k = 0; k < kClassCount; ++k) total -= sum.liveCount[k] * static_cast<int64_t>(ClassSize(k));
  return total;
}

int64_t SizeClassAllocator::LiveClassBlocks() const {
  Summary sum;
  Sum(sum);
  int64_t total = 0;
  for (int k = 0; k < kClassCount; ++k) total += sum.liveCount[k];
  return total;
}

int SizeClassAllocator::ChunkCount() const { return chunkCount_.load(std::memory_order_relaxed); }

int SizeClassAllocator::FreeListLength(int k) const {
  if (k < 0 || k >= kClassCount) return 0;
  const SizeClass& c = classes_[k];
  c.lock.lock();
  int length = 0;
  for (FreeBlock* block = c.head; block != nullptr; block = block->next) ++length;
  c.lock.unlock();
  std::lock_guard<std::mutex> hold(cachesLock_);
  for (const ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
    length += cache->count[k].load(std::memory_order_relaxed);
  }
  return length;
}

void SizeClassAllocator::GetHistogramEntry(int i, uint64_t* count, uint64_t* bytes) const {
  uint64_t n = 0;
  uint64_t b = 0;
  if (i >= 1 && i < kHistogramEntries) {
    n = histogramCount_[i].load(std::memory_order_relaxed);
    b = histogramBytes_[i].load(std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> hold(cachesLock_);
      for (const ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
        n += static_cast<uint64_t>(cache->histogramCount[i].Get());
        b += static_cast<uint64_t>(cache->histogramBytes[i].Get());
      }
    }
    if (i < kClassHistogram) {
      auto add = [&](const ClassCounters& c) {
        n += static_cast<uint64_t>(c.histogramCount[i].Get());
        b += static_cast<uint64_t>(c.histogramBytes[i].Get());
      };
      for (const SizeClass& c : classes_) add(c.counters);
      std::lock_guard<std::mutex> hold(cachesLock_);
      for (const ClassCounters& c : retired_) add(c);
      for (const ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
        for (const ClassCounters& c : cache->counters) add(c);
      }
    }
  }
  if (count != nullptr) *count = n;
  if (bytes != nullptr) *bytes = b;
}

// Owners keep adding to their histogram counters without a lock; a reset racing with an allocation
// may lose that one count.
void SizeClassAllocator::ResetHistogram() {
  for (int i = 0; i < kHistogramEntries; ++i) {
    histogramCount_[i].store(0, std::memory_order_relaxed);
    histogramBytes_[i].store(0, std::memory_order_relaxed);
  }
  auto clear = [](ClassCounters& c) {
    for (int i = 0; i < kClassHistogram; ++i) {
      c.histogramCount[i].Set(0);
      c.histogramBytes[i].Set(0);
    }
  };
  for (SizeClass& c : classes_) clear(c.counters);
  std::lock_guard<std::mutex> hold(cachesLock_);
  for (ClassCounters& c : retired_) clear(c);
  for (ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
    for (ClassCounters& c : cache->counters) clear(c);
    for (int i = 0; i < kHistogramEntries; ++i) {
      cache->histogramCount[i].Set(0);
      cache->histogramBytes[i].Set(0);
    }
  }
}

// ---- the failure path ----

namespace {

void DefaultFailureSink(const char* message) {
  size_t length = std::strlen(message);
  ssize_t ignored = write(STDERR_FILENO, message, length);
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

std::atomic<CryAllocFailureSink> gSink{nullptr};

}  // namespace

CryAllocFailureSink CrySetAllocFailureSink(CryAllocFailureSink sink) {
  CryAllocFailureSink previous = gSink.exchange(sink, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &DefaultFailureSink;
}

void CryAllocationFailed(size_t blockSize) {
  if (tFailing) _exit(255);
  tFailing = true;
  if (gFailing.exchange(1, std::memory_order_acq_rel) != 0) {
    for (;;) pause();  // another thread is already ending the process
  }
  // Built on the stack: nothing here may allocate.
  char message[96];
  static const char kHead[] = "*** Memory allocation for ";
  static const char kTail[] = " bytes failed ****";
  char digits[24];
  int count = 0;
  unsigned long long value = blockSize;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t at = 0;
  std::memcpy(message, kHead, sizeof(kHead) - 1);
  at += sizeof(kHead) - 1;
  while (count > 0) message[at++] = digits[--count];
  std::memcpy(message + at, kTail, sizeof(kTail));
  CryAllocFailureSink sink = gSink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : &DefaultFailureSink)(message);
  _exit(255);
}
