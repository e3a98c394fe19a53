/*
 * Passes this module's allocations to the memory manager and keeps running totals of them. The
 * functions that count call SetUp first, because the first call zeroes the totals. Plain, zeroed
 * and aligned requests all go through ModuleAllocate, which adds up to 15 bytes of slack, while
 * reallocation goes to the manager directly. Both aligned variants store the way back to the block
 * just before the pointer they return, in different formats, so each pointer needs its own
 * variant's free function.
 */
#include "base/module_allocator.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "base/cry_string.h"
#include "common/memory/cry_memory.h"
#include "common/memory/memory_manager.h"
#include "common/memory/size_class_allocator.h"

namespace {

// This module's counters. Kept as 64-bit values, so the full sums need no fold-over.
struct ModuleCounters {
  std::atomic<int> state{0};  // 0 not set up, 1 being set up, 2 ready
  std::atomic<uint32_t> pad{0};
  std::atomic<int64_t> bytesRequested{0};
  std::atomic<int64_t> bytesAllocated{0};
  std::atomic<int64_t> bytesFreed{0};
  std::atomic<int32_t> allocationCount{0};
  std::atomic<int32_t> freeCount{0};
};
constinit ModuleCounters gCounters;

uint32_t ReadTimeStamp() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<uint32_t>(__builtin_ia32_rdtsc());
#else
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&gCounters));
#endif
}

void SetUpSlow() {
  int expected = 0;
  // Only the thread that moves the state from 0 to 1 does the set-up. Its release store of 2 pairs
  // with the acquire loads, so whoever sees 2 also sees the zeroed counters.
  if (gCounters.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    gCounters.bytesRequested.store(0, std::memory_order_relaxed);
    gCounters.bytesAllocated.store(0, std::memory_order_relaxed);
    gCounters.bytesFreed.store(0, std::memory_order_relaxed);
    gCounters.allocationCount.store(0, std::memory_order_relaxed);
    gCounters.freeCount.store(0, std::memory_order_relaxed);
    gCounters.pad.store(ReadTimeStamp() % 15 + 1, std::memory_order_relaxed);
    gCounters.state.store(2, std::memory_order_release);
    return;
  }
  // Another thread is setting up: its zeroing must not wipe what this thread counts next.
  while (gCounters.state.load(std::memory_order_acquire) != 2) sched_yield();
}

inline void SetUp() {
  if (gCounters.state.load(std::memory_order_acquire) != 2) SetUpSlow();
}

inline void Count(std::atomic<int64_t>& counter, int64_t value) { counter.fetch_add(value, std::memory_order_relaxed); }

}  // namespace

void* ModuleAllocate(size_t n) {
  SetUp();
  uint32_t pad = gCounters.pad.load(std::memory_order_relaxed);
  // Only the low four bits count: a pad of 37 gives 5, so a request for 100 bytes asks for 105.
  size_t slack = pad & 15;
  // A request whose slack would overflow is passed on as the largest size, which the memory manager
  // refuses (the failure path) instead of giving a short block.
  size_t m = n > SIZE_MAX - slack ? SIZE_MAX : n + slack;
  size_t allocated = 0;
  void* block = CryMalloc(m, allocated);
  gCounters.allocationCount.fetch_add(1, std::memory_order_relaxed);
  Count(gCounters.bytesAllocated, static_cast<int64_t>(allocated));
  Count(gCounters.bytesRequested, static_cast<int64_t>(m));
  // Racing threads may lose each other's update; that only changes the slack.
  uint32_t next = pad == 0 ? 0
                           : static_cast<uint32_t>(pad * static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)) *
                                                   static_cast<uint32_t>(m)) % 107;
  // The remainder lies between 0 and 106. Once it is 0 it stays 0, and later requests get no
  // slack.
  gCounters.pad.store(next, std::memory_order_relaxed);
  return block;
}

void* ModuleAllocateZeroed(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    SetUp();
    CryAllocationFailed(SIZE_MAX);
  }
  void* block = ModuleAllocate(total);
  // Clears the requested bytes only, not the slack behind them.
  std::memset(block, 0, total);
  return block;
}

void* ModuleReallocate(void* p, size_t n) {
  if (p == nullptr) return ModuleAllocate(n);
  SetUp();
  // The old size has to be read first, because p may no longer be valid after the reallocation.
  size_t old = CryGetMemSize(p);
  size_t allocated = 0;
  void* block = CryRealloc(p, n, allocated);
  gCounters.freeCount.fetch_add(1, std::memory_order_relaxed);
  gCounters.allocationCount.fetch_add(1, std::memory_order_relaxed);
  Count(gCounters.bytesAllocated, static_cast<int64_t>(allocated));
  Count(gCounters.bytesRequested, static_cast<int64_t>(n));
  // Counted as one free and one allocation. The mask clears the top bit, so the size cannot turn
  // negative in the signed total.
  Count(gCounters.bytesFreed, static_cast<int64_t>(old & (SIZE_MAX >> 1)));
  return block;
}

size_t ModuleRelease(void* p) {
  SetUp();
  if (p == nullptr) return 0;
  size_t size = CryFree(p);
  gCounters.freeCount.fetch_add(1, std::memory_order_relaxed);
  Count(gCounters.bytesFreed, static_cast<int64_t>(size));
  return size;
}

size_t ModuleGetSize(void* p) { return CryGetMemSize(p); }

void* ModuleAlignedAlloc(size_t n, size_t alignment) {
  if (alignment == 0 || alignment > 128 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (n > SIZE_MAX - alignment) {
    SetUp();
    CryAllocationFailed(SIZE_MAX);
  }
  auto* block = static_cast<unsigned char*>(ModuleAllocate(n + alignment));
  // d is never 0, so there is always a byte before the result to hold it, and it is at most
  // alignment, which the enlarged request covers. With alignment 16, a block address ending in 8
  // hex gives 8 and one ending in 0 gives 16.
  size_t d = alignment - reinterpret_cast<uintptr_t>(block) % alignment;  // 1 to alignment
  unsigned char* result = block + d;
  result[-1] = static_cast<unsigned char>(d);  // 128 still fits a byte
  return result;
}

void ModuleAlignedFree(void* p) {
  if (p == nullptr) return;
  auto* result = static_cast<unsigned char*>(p);
  ModuleRelease(result - result[-1]);
}

void* ModuleAlignedAllocLarge(size_t n, size_t alignment) {
  if (alignment == 0 || alignment > 65536 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (n > SIZE_MAX - alignment - 1) {
    SetUp();
    CryAllocationFailed(SIZE_MAX);
  }
  auto* block = static_cast<unsigned char*>(ModuleAllocate(n + alignment - 1 + 2));
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t aligned = (start + alignment - 1 + 2) & ~static_cast<uintptr_t>(alignment - 1);
  auto* result = reinterpret_cast<unsigned char*>(aligned);
  // Halving lets offsets up to 65536 fit 16 bits, but is exact only for an even offset, so the
  // block must start at an even address. With alignment 4096 and a block at 4104, the result is
  // 8192, the offset 4088 and the stored value 2044.
  uint16_t half = static_cast<uint16_t>((aligned - start) / 2);
  std::memcpy(result - 2, &half, sizeof(half));
  return result;
}

void ModuleAlignedFreeLarge(void* p) {
  if (p == nullptr) return;
  auto* result = static_cast<unsigned char*>(p);
  uint16_t half;
  std::memcpy(&half, result - 2, sizeof(half));
  ModuleRelease(result - 2 * static_cast<size_t>(half));
}

// The CRT calls run the set-up but leave this module's totals unchanged.
void* ModuleCrtMalloc(size_t n) {
  SetUp();
  return CrySystemCrtMalloc(n);
}

size_t ModuleCrtFree(void* p) {
  SetUp();
  return CrySystemCrtFree(p);
}

size_t ModuleCrtSize(void* p) {
  SetUp();
  return CrySystemCrtSize(p);
}

void ModuleMemoryNoop() {}

void CryModuleGetMemoryInfo(ModuleMemoryInfo* out) {
  if (out == nullptr) return;
  // The totals are read one by one, so while other threads allocate they need not belong to the
  // same moment.
  out->bytesRequested = gCounters.bytesRequested.load(std::memory_order_relaxed);
  out->bytesAllocated = gCounters.bytesAllocated.load(std::memory_order_relaxed);
  out->bytesFreed = gCounters.bytesFreed.load(std::memory_order_relaxed);
  out->allocationCount = gCounters.allocationCount.load(std::memory_order_relaxed);
  out->freeCount = gCounters.freeCount.load(std::memory_order_relaxed);
  // String blocks come straight from CryMalloc, so they are not part of the totals above.
  out->stringBytes = static_cast<int64_t>(GetStringBytes());
  out->reserved[0] = 0;
  out->reserved[1] = 0;
}

IMemoryManager* GetMemoryManager() {
  SetUp();
  // Fetched once, on the first call; a function-local static is initialized by one thread while
  // others wait. Later calls return the same pointer.
  static IMemoryManager* const manager = [] {
    void* out = nullptr;
    CryGetIMemoryManagerInterface(&out);
    return static_cast<IMemoryManager*>(out);
  }();
  return manager;
}
