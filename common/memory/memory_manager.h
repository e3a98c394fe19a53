// The memory-manager interface object: one process-wide IMemoryManager, fetched with
// CryGetIMemoryManagerInterface (or an engine-base module's GetMemoryManager()), that reports the
// process's memory counters and makes heap objects: block heaps (named blocks from the general
// allocator, block_heap.h) and region heaps (a heap inside a caller's memory region, region_heap.h).
//
// The object has no state and may be used from any thread; it lives as long as the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cvcommon_api.h"

class BlockHeap;
class RegionHeap;

// The process's memory counters, in bytes (fault count: faults). On this platform:
//   PageFaultCount      minor + major page faults (getrusage)
//   WorkingSetSize      resident set (VmRSS), PeakWorkingSetSize its peak (VmHWM)
//   PagefileUsage       private memory charged to the process: anonymous resident + swapped
//                       (RssAnon + VmSwap); PeakPagefileUsage the largest value read so far
//   the four pool quotas are 0 (there are no such pools); the last five fields are always 0.
struct ProcessMemoryCounters {
  uint64_t PageFaultCount;
  uint64_t PeakWorkingSetSize;
  uint64_t WorkingSetSize;
  uint64_t QuotaPeakPagedPoolUsage;
  uint64_t QuotaPagedPoolUsage;
  uint64_t QuotaPeakNonPagedPoolUsage;
  uint64_t QuotaNonPagedPoolUsage;
  uint64_t PagefileUsage;
  uint64_t PeakPagefileUsage;
  uint64_t Reserved[5];
};
static_assert(sizeof(ProcessMemoryCounters) == 14 * 8, "fourteen 64-bit fields");

class CVCOMMON_API IMemoryManager {
 public:
  // Clears *out, then fills the first nine fields; false (record cleared) when they cannot be read.
  virtual bool GetProcessMemoryCounters(ProcessMemoryCounters* out) = 0;
  // A new block heap with total 0; kind is ignored. The caller deletes it.
  virtual BlockHeap* CreateBlockHeap(int kind) = 0;
  // A new region heap over [base, base + size); extra is ignored. The caller ends it with Release().
  virtual RegionHeap* CreateRegionHeap(void* base, size_t size, int extra) = 0;

 protected:
  ~IMemoryManager() = default;
};

// Stores the address of the library's IMemoryManager in *out.
CVCOMMON_C_API void CryGetIMemoryManagerInterface(void** out);
