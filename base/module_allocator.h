// The per-module allocator of the engine base and the module memory statistics.
//
// Every module that compiles the engine base in (cvcommon, the patcher, each test and bench program)
// has its own copy of these functions and of their counters. They add a few bytes of varying slack
// to each request, count what the module asked for, received and gave back, and publish the counts
// with the module's engine-string bytes through CryModuleGetMemoryInfo, which every such module
// exports under that plain name. In cvcommon they serve CvLibraryObject and the pool chunks; in the
// patcher the deflate library's work memory.
//
// None of these functions is exported except CryModuleGetMemoryInfo. Counters are 64-bit atomics;
// the first-use set-up is safe when threads race.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/module_api.h"

// The record filled by CryModuleGetMemoryInfo; the same layout in every module.
struct ModuleMemoryInfo {
  int64_t bytesRequested;   // bytes asked of CryMalloc (request + slack; realloc sizes)
  int64_t bytesAllocated;   // block sizes received (request + slack + the 16-byte block header)
  int64_t bytesFreed;       // block sizes given back
  int32_t allocationCount;
  int32_t freeCount;
  int64_t stringBytes;      // the module's engine-string bytes (cry_string.h)
  int64_t reserved[2];      // always zero
};
static_assert(sizeof(ModuleMemoryInfo) == 56, "the record layout is shared by every module");

CV_MODULE_EXPORT void CryModuleGetMemoryInfo(ModuleMemoryInfo* out);

// n bytes plus 0 to 15 bytes of slack from CryMalloc; never null.
void* ModuleAllocate(size_t n);
// count * size zeroed bytes; a product that overflows takes the allocation-failure path.
void* ModuleAllocateZeroed(size_t count, size_t size);
// p null: exactly ModuleAllocate(n). Otherwise CryRealloc(p, n) without slack; counts one free and
// one allocation.
void* ModuleReallocate(void* p, size_t n);
// Null: 0, nothing counted. Otherwise CryFree(p); returns the block size.
size_t ModuleRelease(void* p);
// CryGetMemSize(p).
size_t ModuleGetSize(void* p);

// alignment a power of two from 1 to 128; the distance to the block is kept in the byte before the
// returned address.
void* ModuleAlignedAlloc(size_t n, size_t alignment);
void ModuleAlignedFree(void* p);
// alignment a power of two from 1 to 65,536; half the distance to the block is kept as a 16-bit
// value before the returned address.
void* ModuleAlignedAllocLarge(size_t n, size_t alignment);
void ModuleAlignedFreeLarge(void* p);

// The memory manager's private heap, uncounted.
void* ModuleCrtMalloc(size_t n);
size_t ModuleCrtFree(void* p);
size_t ModuleCrtSize(void* p);

// Does nothing (kept for callers that expect the hook).
void ModuleMemoryNoop();

class IMemoryManager;
// The memory manager's interface object (common/memory/memory_manager.h), fetched once and kept.
IMemoryManager* GetMemoryManager();
