// CvLibraryObject: base class of the common library's own classes, so that their objects come from
// the library's allocator and are counted by the library's module statistics.
//
// Derive a class of the common library from it (publicly, first base). `new` and `delete` of such a
// class then go through the library's own module allocator (ModuleAllocate / ModuleRelease of
// cvcommon's copy of the engine base, on top of CryMalloc), wherever the expression is compiled: the
// operators are out-of-line exports of the library, so an object made by another module and deleted
// inside the library (or the other way round) always pairs the same allocator. The process's global
// operator new is never replaced.
//
// Never returns null (an allocation failure ends the process); never throws.
#pragma once

#include <cstddef>
#include <new>

#include "common/cvcommon_api.h"

class CVCOMMON_API CvLibraryObject {
 public:
  static void* operator new(size_t n);
  static void* operator new[](size_t n);
  static void* operator new(size_t n, const std::nothrow_t&) noexcept;
  static void* operator new[](size_t n, const std::nothrow_t&) noexcept;
  static void* operator new(size_t n, std::align_val_t alignment);
  static void* operator new[](size_t n, std::align_val_t alignment);
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;
  static void operator delete[](void* p, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, std::align_val_t alignment) noexcept;
  static void operator delete[](void* p, std::align_val_t alignment) noexcept;

  // Placement forms stay available for derived classes.
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void* operator new[](size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
  static void operator delete[](void*, void*) noexcept {}

 protected:
  CvLibraryObject() = default;
  ~CvLibraryObject() = default;
};
