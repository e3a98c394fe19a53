/*
 * Routes the class-level new and delete operators to the module allocator. Plain, array and
 * nothrow forms go straight to ModuleAllocate and ModuleRelease, while the aligned forms pass
 * through two helpers that pick an allocator by alignment. Both helpers have to choose alike,
 * because a block must go back through the partner of the function that made it.
 */
#include "common/memory/library_object.h"

#include "base/module_allocator.h"
#include "common/memory/size_class_allocator.h"

namespace {

void* AllocateAligned(size_t n, std::align_val_t alignment) {
  size_t a = static_cast<size_t>(alignment);
  // Blocks are 16-byte aligned already; beyond 65,536 there is no aligned form.
  if (a <= 16) return ModuleAllocate(n);
  if (a > 65536) CryAllocationFailed(n);
  return ModuleAlignedAllocLarge(n, a);
}

void ReleaseAligned(void* p, std::align_val_t alignment) {
  // Same threshold as in AllocateAligned: alignment 16 pairs with ModuleRelease, 32 with the large
  // form. Changing one side alone would mismatch them.
  if (static_cast<size_t>(alignment) <= 16) {
    ModuleRelease(p);
  } else {
    ModuleAlignedFreeLarge(p);
  }
}

}  // namespace

void* CvLibraryObject::operator new(size_t n) { return ModuleAllocate(n); }
void* CvLibraryObject::operator new[](size_t n) { return ModuleAllocate(n); }
// The nothrow form needs no failure path of its own, since a failed allocation does not return.
void* CvLibraryObject::operator new(size_t n, const std::nothrow_t&) noexcept { return ModuleAllocate(n); }
void* CvLibraryObject::operator new[](size_t n, const std::nothrow_t&) noexcept { return ModuleAllocate(n); }
void* CvLibraryObject::operator new(size_t n, std::align_val_t alignment) { return AllocateAligned(n, alignment); }
void* CvLibraryObject::operator new[](size_t n, std::align_val_t alignment) { return AllocateAligned(n, alignment); }
void CvLibraryObject::operator delete(void* p) noexcept { ModuleRelease(p); }
void CvLibraryObject::operator delete[](void* p) noexcept { ModuleRelease(p); }
void CvLibraryObject::operator delete(void* p, const std::nothrow_t&) noexcept { ModuleRelease(p); }
void CvLibraryObject::operator delete[](void* p, const std::nothrow_t&) noexcept { ModuleRelease(p); }
void CvLibraryObject::operator delete(void* p, std::align_val_t alignment) noexcept { ReleaseAligned(p, alignment); }
void CvLibraryObject::operator delete[](void* p, std::align_val_t alignment) noexcept { ReleaseAligned(p, alignment); }
