#include "patcher/fs/deflate_memory.h"

#include <cstdint>

#include "base/module_allocator.h"

voidpf DeflateAllocate(voidpf, uInt items, uInt size) {
  // Two 32-bit factors: the product always fits the 64-bit size_t.
  return ModuleAllocate(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void DeflateRelease(voidpf, voidpf address) { ModuleRelease(address); }

void* DeflateReallocate(void*, void* address, size_t items, size_t size) {
  size_t bytes;
  // SIZE_MAX is more than the memory manager hands out: it ends on the failure path.
  if (__builtin_mul_overflow(items, size, &bytes)) bytes = SIZE_MAX;
  return ModuleReallocate(address, bytes);
}

void UseModuleAllocator(z_stream* stream) {
  stream->zalloc = &DeflateAllocate;
  stream->zfree = &DeflateRelease;
  stream->opaque = nullptr;
}
