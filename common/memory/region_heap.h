// Region heaps: a lock-protected general-purpose heap that lives entirely inside a memory region
// given by the caller (the allocator itself is region_space.h). Made by
// IMemoryManager::CreateRegionHeap (memory_manager.h) and ended with Release(); nothing in the patch
// run uses them.
//
// Every block is 16-byte aligned and has an 8-byte size word in front of it (Malloc(100) gives 104
// usable bytes). The heap never grows beyond its region: a request that does not fit returns null
// and the heap stays usable. A region smaller than RegionSpace::kMinRegionSize gets no heap state:
// every operation then returns null or 0 and touches no byte of the region.
//
// Pointers outside the region: Free and UsableSize return 0, Realloc and ReallocAlign return null
// and log the refusal; the pointer stays as it was. A pointer inside the region that is not a live
// block (a second free, for example) ends the process through abort().
//
// Each heap serialises its operations with its own critical section; IsInAddressRange reads only the
// fixed bounds.
#pragma once

#include <cstddef>

#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"
#include "common/system/critical_section.h"

class RegionSpace;

class CVCOMMON_API IRegionHeap {
 public:
  virtual void Release() = 0;
  virtual bool IsInAddressRange(const void* p) = 0;
  virtual void* Calloc(size_t count, size_t size, int extra) = 0;
  virtual void* Malloc(size_t size, int extra) = 0;
  virtual size_t Free(void* p) = 0;
  virtual void* Realloc(void* p, size_t size, int extra) = 0;
  virtual void* ReallocAlign(void* p, size_t size, size_t alignment, int extra) = 0;
  virtual void* Memalign(size_t alignment, size_t size, int extra) = 0;
  virtual size_t UsableSize(void* p) = 0;
  virtual ~IRegionHeap() = default;
};

class CVCOMMON_API RegionHeap final : public CvLibraryObject, public IRegionHeap {
 public:
  RegionHeap(void* base, size_t size);
  ~RegionHeap() override;
  RegionHeap(const RegionHeap&) = delete;
  RegionHeap& operator=(const RegionHeap&) = delete;

  // Destroys and frees the object; the region itself stays the caller's.
  void Release() override;
  // base <= p < base + size.
  bool IsInAddressRange(const void* p) override {
    const char* c = static_cast<const char*>(p);
    return c >= base_ && c < end_;
  }
  // count * size zeroed bytes; null when the product overflows or does not fit.
  void* Calloc(size_t count, size_t size, int extra) override;
  void* Malloc(size_t size, int extra) override;
  // Returns the usable size the block had; 0 (nothing freed) outside the region.
  size_t Free(void* p) override;
  // p null: Malloc. size 0: Free, null. Else resized in place or moved; null leaves p valid.
  void* Realloc(void* p, size_t size, int extra) override;
  // p null: Memalign. size 0: Free, null. Else a new aligned block with min(usable, size) bytes
  // of p, p freed; null leaves p valid.
  void* ReallocAlign(void* p, size_t size, size_t alignment, int extra) override;
  // Alignments of 16 or less are plain Malloc; others are raised to a power of two (at least 32).
  void* Memalign(size_t alignment, size_t size, int extra) override;
  // 0 outside the region.
  size_t UsableSize(void* p) override;

  // Whether the region was large enough for a heap state.
  bool HasState() const { return space_ != nullptr; }

 private:
  char* base_;
  char* end_;
  CvCriticalSection lock_;
  RegionSpace* space_;
};
