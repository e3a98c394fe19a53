// The common library's general-purpose allocator: CryMalloc and its relatives, the private-heap
// wrappers and the allocation statistics.
//
// Every engine-string block, every configuration node and text, every object of the common library
// (through CvLibraryObject) and the patcher's module allocator come from here. Small blocks are
// carved from pool chunks into 16-byte size classes, each class with its own free list and lock;
// larger blocks and the pool chunks come from the library's private heap (private_heap.h).
//
// Block layout on x86_64. Every block carries a 16-byte header in front of the pointer the caller
// receives (so that the pointer stays 16-byte aligned); the header keeps the requested size n.
// The figures that follow from that header:
//   - block size s = n + 16: the value CryMalloc reports, CryGetMemSize returns and CryFree returns;
//   - 32 size classes of 16-byte steps: a block with s <= 512 (n <= 496) belongs to class
//     (s - 1) / 16 and occupies exactly 16 * (class + 1) bytes; CryMalloc(0) is a 16-byte class-0
//     block, CryMalloc(496) a class-31 block of 512 bytes, CryMalloc(497) a 513-byte heap block;
//   - a class is refilled with a run of up to 64 blocks from a 512 KiB pool chunk whose first
//     16 bytes hold the chunk's end and its link in the chunk list (usable: 524,272 bytes);
//   - an uncarved tail of a chunk is kept for later runs only when it is longer than 24 bytes (the
//     three pointer-sized words of its record), i.e. 32 bytes or more; 16 bytes are dropped;
//   - waste per class block is at most 15 bytes plus the header.
// After the very first class-k allocation of a fresh allocator, 63 blocks of class k are free (on its
// free list, or part of them in the allocating thread's cache), the used heap is 524,288 and the pool
// free size is 524,288 - 16 * (k + 1).
//
// Each thread keeps a short cache of free blocks per class (size_class_allocator.h), so the common
// case takes and gives back a block without a lock; the figures count cached blocks as free.
//
// Allocation never yields null: a failure (the heap refuses, or n + 16 overflows) reports
// "*** Memory allocation for %lu bytes failed ****" through the allocation-failure sink
// (alloc_failure.h) without allocating and ends the process with exit code 255.
#pragma once

#include <cstddef>

#include "common/cvcommon_api.h"

// Allocation. `allocated` receives the block size s = n + 16.
CVCOMMON_C_API void* CryMalloc(size_t n, size_t& allocated);
// p null: as CryMalloc. Otherwise a new block, min(old n, new n) bytes copied, p freed; the block
// always moves.
CVCOMMON_C_API void* CryRealloc(void* p, size_t n, size_t& allocated);
// Releases p and returns its block size; 0 for null.
CVCOMMON_C_API size_t CryFree(void* p);
// Block size s of a live block of CryMalloc.
CVCOMMON_C_API size_t CryGetMemSize(void* p);

// The library's private heap (blocks of exactly the size asked for). Null when the heap is missing
// or refuses.
CVCOMMON_C_API void* CrySystemCrtMalloc(size_t n);
CVCOMMON_C_API void* CrySystemCrtRealloc(void* p, size_t n);
CVCOMMON_C_API size_t CrySystemCrtSize(void* p);
// Returns the size the block had.
CVCOMMON_C_API size_t CrySystemCrtFree(void* p);
// One entry for the three heap operations: n != 0 and p null allocates, n != 0 and p set
// reallocates, n == 0 frees p (result null). Exported with its C++ (typed) name.
CVCOMMON_API void* ModuleAlloc(void* p, unsigned n);
// Largest block of whole MiB (1 to 99) the private heap can give at the moment; 0 when none.
CVCOMMON_C_API int GetMaxContinueousHeapChunkSize();

// Statistics (figures as in the comment at the top; totals are snapshots).
CVCOMMON_C_API int CryMemoryGetAllocatedSize();   // sum of s over blocks counted since the last flush
CVCOMMON_C_API int CryMemoryGetNumAllocated();    // number of those blocks
// Sets the two figures above to 0. Blocks that were live at the flush are not subtracted again when
// they are freed later, so the figures never drop below zero. (A flush racing with frees on other
// threads may leave the figures off by the blocks in flight; they are reported as 0 at the least.)
CVCOMMON_C_API int CryFlushAll();
CVCOMMON_C_API int CryGetUsedHeapSize();          // 524,288 per pool chunk ever obtained
CVCOMMON_C_API int CryGetWastedHeapSize();        // sum over live class blocks of (class size - s)
CVCOMMON_C_API int CryGetWastedHeapPoolSize();    // pool bytes not held by live class blocks
CVCOMMON_C_API int CryMemoryGetPoolSize();        // passes the statistics lock as a reader; 0
// Writes the request-size histogram as text into out (at most outSize bytes, always terminated when
// outSize > 0; about 1.5 KB hold all of it): "\nTotal Allocation Size Table -- \n", then for i = 1 to
// 31 the line "< 2^i \t : <count> \t (<bytes in MB, three decimals>MB)\n". Returns 0.
CVCOMMON_C_API int CryStats(char* out, size_t outSize);
CVCOMMON_C_API void CryResetMemoryAllocProfile();
// Returns once no reader of the statistics is inside.
CVCOMMON_C_API void CryCleanup();

// Histogram entry i (1 to 31) counts requests with 2^(i-1) <= n < 2^i (entry 1 also n = 0); requests
// of 2^31 bytes and more are not counted. Reads one entry; false for i outside 1..31.
CVCOMMON_C_API bool CryGetAllocProfileEntry(int i, unsigned long long* count, unsigned long long* bytes);
