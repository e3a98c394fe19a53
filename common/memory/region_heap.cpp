/*
 * Puts a lock and address checks around a RegionSpace, the allocator whose state is created over
 * the caller's region. Each operation first rejects a missing state or a foreign pointer, then
 * takes the heap's critical section and forwards the call. The bounds and the state pointer are
 * set in the constructor and stay fixed until destruction, which is why these checks run before
 * locking.
 */
#include "common/memory/region_heap.h"

#include <cstring>

#include "common/log/log.h"
#include "common/memory/region_space.h"

RegionHeap::RegionHeap(void* base, size_t size)
    : base_(static_cast<char*>(base)), end_(static_cast<char*>(base) + size), space_(nullptr) {
  CvInitializeCriticalSection(&lock_, 0);
  space_ = RegionSpace::Create(base, size);
}

// The region is the caller's and is never given back; there is nothing else to release.
RegionHeap::~RegionHeap() {
  {
    // The inner scope ends the hold before the critical section is deleted below.
    CvCriticalSectionLock hold(&lock_);
    space_ = nullptr;
  }
  CvDeleteCriticalSection(&lock_);
}

// The object must come from new, and no member may be touched after this call.
void RegionHeap::Release() { delete this; }

void* RegionHeap::Calloc(size_t count, size_t size, int) {
  if (space_ == nullptr) return nullptr;
  CvCriticalSectionLock hold(&lock_);
  return space_->Calloc(count, size);
}

void* RegionHeap::Malloc(size_t size, int) {
  if (space_ == nullptr) return nullptr;
  CvCriticalSectionLock hold(&lock_);
  return space_->Malloc(size);
}

void* RegionHeap::Memalign(size_t alignment, size_t size, int) {
  if (space_ == nullptr) return nullptr;
  CvCriticalSectionLock hold(&lock_);
  return space_->Memalign(alignment, size);
}

size_t RegionHeap::Free(void* p) {
  if (p == nullptr || space_ == nullptr || !IsInAddressRange(p)) return 0;
  CvCriticalSectionLock hold(&lock_);
  return space_->Free(p);
}

size_t RegionHeap::UsableSize(void* p) {
  if (p == nullptr || space_ == nullptr || !IsInAddressRange(p)) return 0;
  CvCriticalSectionLock hold(&lock_);
  return space_->UsableSize(p);
}

void* RegionHeap::Realloc(void* p, size_t size, int extra) {
  if (p == nullptr) return Malloc(size, extra);
  if (size == 0) {
    // Free takes the lock itself, so this branch runs before the lock below is acquired.
    Free(p);
    return nullptr;
  }
  if (space_ == nullptr || !IsInAddressRange(p)) {
    K7Log(K7LOG_ERROR, "RegionHeap::Realloc: %p is not a block of this heap", p);
    return nullptr;
  }
  CvCriticalSectionLock hold(&lock_);
  return space_->Realloc(p, size);
}

void* RegionHeap::ReallocAlign(void* p, size_t size, size_t alignment, int extra) {
  if (p == nullptr) return Memalign(alignment, size, extra);
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  if (space_ == nullptr || !IsInAddressRange(p)) {
    K7Log(K7LOG_ERROR, "RegionHeap::ReallocAlign: %p is not a block of this heap", p);
    return nullptr;
  }
  CvCriticalSectionLock hold(&lock_);
  size_t usable = space_->UsableSize(p);
  // The new block is taken while p is still held, so the region must have room for both at once;
  // on failure p is untouched.
  void* fresh = space_->Memalign(alignment, size);
  if (fresh == nullptr) return nullptr;
  // Copies the smaller size: a block with 104 usable bytes copies 104 when growing to 200, and 50
  // when shrinking to 50.
  std::memcpy(fresh, p, usable < size ? usable : size);
  space_->Free(p);
  return fresh;
}
