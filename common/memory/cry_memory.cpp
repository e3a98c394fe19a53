// The library's allocator instance over its private heap, and the exported C entry points.
#include "common/memory/cry_memory.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/memory/private_heap.h"
#include "common/memory/size_class_allocator.h"
#include "common/text/format.h"

namespace {

void PrepareLibraryHeap();

// Neither holder is ever destroyed: blocks may still be freed by other modules' static destructors
// after this library's own have run. The unload hook below gives the pool chunks back when nothing
// is live any more.
union LibraryHeapHolder {
  PrivateHeap heap;
  constexpr LibraryHeapHolder() : heap() {}
  ~LibraryHeapHolder() {}
};
constinit LibraryHeapHolder gHeapHolder;

union LibraryAllocatorHolder {
  SizeClassAllocator allocator;
  constexpr LibraryAllocatorHolder()
      : allocator(&gHeapHolder.heap, &PrepareLibraryHeap, SizeClassAllocator::ThreadCaching::kOn) {}
  ~LibraryAllocatorHolder() {}
};
constinit LibraryAllocatorHolder gAllocatorHolder;

std::once_flag gHeapOnce;
std::atomic<bool> gHeapReady{false};

// The heap is made on first use (and at the latest when the library is loaded); its optional cap
// comes from CV_PRIVATE_HEAP_CAP. It lives as long as the process, so it keeps no list of blocks.
void PrepareLibraryHeap() {
  if (gHeapReady.load(std::memory_order_acquire)) return;
  std::call_once(gHeapOnce, [] {
    gHeapHolder.heap.Create(false);
    if (const char* cap = std::getenv("CV_PRIVATE_HEAP_CAP")) {
      char* end = nullptr;
      unsigned long long bytes = std::strtoull(cap, &end, 10);
      if (end != cap && *end == 0) gHeapHolder.heap.SetCap(static_cast<size_t>(bytes));
    }
    gHeapReady.store(true, std::memory_order_release);
  });
}

inline PrivateHeap* LibraryHeap() {
  PrepareLibraryHeap();
  return gHeapHolder.heap.IsCreated() ? &gHeapHolder.heap : nullptr;
}

inline SizeClassAllocator& Allocator() { return gAllocatorHolder.allocator; }

}  // namespace

// CryMalloc and CryFree live beside the allocator's code so that its fast paths inline into them.
extern __attribute__((visibility("hidden"))) SizeClassAllocator* const gCvLibraryAllocator;
SizeClassAllocator* const gCvLibraryAllocator = &gAllocatorHolder.allocator;

namespace {

void PrepareFork() { Allocator().PrepareFork(); }
void FinishFork() { Allocator().FinishFork(); }

__attribute__((constructor(101))) void CreateLibraryHeapAtLoad() {
  PrepareLibraryHeap();
  pthread_atfork(&PrepareFork, &FinishFork, &FinishFork);
}

__attribute__((destructor(101))) void ReleasePoolsAtUnload() { Allocator().ReleaseChunksIfIdle(); }

// The statistics lock: readers add 1 and wait while a writer (bits 16 to 23) is inside.
std::atomic<uint32_t> gStatsLock{0};

void StatsReadLock() {
  gStatsLock.fetch_add(1, std::memory_order_acquire);
  while ((gStatsLock.load(std::memory_order_acquire) & 0x00FF0000u) != 0) sched_yield();
}

void StatsReadUnlock() { gStatsLock.fetch_sub(1, std::memory_order_release); }

int ClampToInt(int64_t value) {
  if (value < 0) return 0;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

}  // namespace


void* CryRealloc(void* p, size_t n, size_t& allocated) { return Allocator().Reallocate(p, n, &allocated); }


size_t CryGetMemSize(void* p) { return SizeClassAllocator::GetSize(p); }

void* CrySystemCrtMalloc(size_t n) {
  PrivateHeap* heap = LibraryHeap();
  return heap != nullptr ? heap->Alloc(n) : nullptr;
}

void* CrySystemCrtRealloc(void* p, size_t n) {
  PrivateHeap* heap = LibraryHeap();
  return heap != nullptr ? heap->ReAlloc(p, n) : nullptr;
}

size_t CrySystemCrtSize(void* p) { return gHeapHolder.heap.Size(p); }

size_t CrySystemCrtFree(void* p) {
  size_t size = gHeapHolder.heap.Size(p);
  PrivateHeap* heap = LibraryHeap();
  if (heap != nullptr) heap->Free(p);
  return size;
}

void* ModuleAlloc(void* p, unsigned n) {
  PrivateHeap* heap = LibraryHeap();
  if (heap == nullptr) return nullptr;
  if (n != 0) return p == nullptr ? heap->Alloc(n) : heap->ReAlloc(p, n);
  if (p != nullptr) heap->Free(p);
  return nullptr;
}

int GetMaxContinueousHeapChunkSize() {
  PrivateHeap* heap = LibraryHeap();
  if (heap == nullptr) return 0;
  const size_t kStep = 1048576;
  int last = 0;
  for (size_t size = kStep; size <= 99 * kStep; size += kStep) {
    void* probe = heap->Alloc(size);
    if (probe == nullptr) break;
    heap->Free(probe);
    last = static_cast<int>(size);
  }
  return last;
}

int CryMemoryGetAllocatedSize() { return ClampToInt(Allocator().AllocatedBytes()); }

int CryMemoryGetNumAllocated() { return ClampToInt(Allocator().AllocatedCount()); }

int CryFlushAll() {
  Allocator().Flush();
  return 0;
}

int CryGetUsedHeapSize() { return ClampToInt(Allocator().UsedHeap()); }

int CryGetWastedHeapSize() { return ClampToInt(Allocator().WastedBytes()); }

int CryGetWastedHeapPoolSize() { return ClampToInt(Allocator().PoolFreeBytes()); }

int CryMemoryGetPoolSize() {
  StatsReadLock();
  StatsReadUnlock();
  return 0;
}

int CryStats(char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  StatsReadLock();
  size_t used = 0;
  auto append = [&](const char* text, size_t length) {
    size_t room = outSize - 1 - used;
    if (length > room) length = room;
    std::memcpy(out + used, text, length);
    used += length;
  };
  static const char kHead[] = "\nTotal Allocation Size Table -- \n";
  append(kHead, sizeof(kHead) - 1);
  for (int i = 1; i < SizeClassAllocator::kHistogramEntries; ++i) {
    uint64_t count = 0;
    uint64_t bytes = 0;
    Allocator().GetHistogramEntry(i, &count, &bytes);
    char line[128];
    // The library's plain formatter; its "l" is 32 bits wide, so the 64-bit count takes "ll".
    int length = cv_snprintf(line, sizeof(line), "< 2^%d \t : %llu \t (%.3fMB)\n", i,
                             static_cast<unsigned long long>(count),
                             static_cast<double>(bytes) * 0.0009765625 * 0.0009765625);
    if (length > 0) append(line, static_cast<size_t>(length));
  }
  out[used] = 0;
  StatsReadUnlock();
  return 0;
}

void CryResetMemoryAllocProfile() {
  StatsReadLock();
  Allocator().ResetHistogram();
  StatsReadUnlock();
}

void CryCleanup() {
  uint32_t expected = 0;
  while (!gStatsLock.compare_exchange_weak(expected, 0x10000u, std::memory_order_acquire)) {
    expected = 0;
    sched_yield();
  }
  gStatsLock.fetch_sub(0x10000u, std::memory_order_release);
}

bool CryGetAllocProfileEntry(int i, unsigned long long* count, unsigned long long* bytes) {
  if (i < 1 || i >= SizeClassAllocator::kHistogramEntries) return false;
  uint64_t n = 0;
  uint64_t b = 0;
  Allocator().GetHistogramEntry(i, &n, &b);
  if (count != nullptr) *count = n;
  if (bytes != nullptr) *bytes = b;
  return true;
}
