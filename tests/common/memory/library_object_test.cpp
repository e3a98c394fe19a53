// Objects of the library's classes come from the library's own module allocator, whichever module
// writes the new-expression, while the process's global operator new stays untouched.
#include "common/memory/library_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/module_allocator.h"
#include "common/memory/cry_memory.h"

namespace {

using InfoFunction = void (*)(ModuleMemoryInfo*);

// Reads the figures kept by the copy of the library that is already in the process. RTLD_NOLOAD
// makes dlopen return a handle without loading anything, and dlclose gives back the reference that
// dlopen took.
ModuleMemoryInfo LibraryInfo() {
  void* library = dlopen("libcvcommon.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  auto read = reinterpret_cast<InfoFunction>(dlsym(library, "CryModuleGetMemoryInfo"));
  EXPECT_NE(read, nullptr);
  ModuleMemoryInfo info{};
  // With the symbol absent, the zeroed struct is returned and the failed expectation above reports
  // it, so the caller does not jump through a null pointer.
  if (read != nullptr) read(&info);
  dlclose(library);
  return info;
}

// The counterpart of LibraryInfo: the function is called by name instead of being looked up in the
// library's handle, which gives the second set of figures the tests compare with.
ModuleMemoryInfo OwnInfo() {
  ModuleMemoryInfo info{};
  CryModuleGetMemoryInfo(&info);
  return info;
}

struct Node : CvLibraryObject {
  explicit Node(int v) : value(v) {}
  int value;
  char payload[40];
};

// An alignment of 64 is above what plain operator new promises, so the new-expression picks the
// overloads that take an alignment. The size is padded from 100 bytes to a multiple of 64, which
// keeps array elements aligned too.
struct alignas(64) WideNode : CvLibraryObject {
  char bytes[100];
};

struct Throwing : CvLibraryObject {
  Throwing() { throw 7; }
  char bytes[24];
};

// The figures are running totals shared by the process, so the test compares differences between
// snapshots and not absolute values. A free raises freeCount and bytesFreed and leaves the
// allocation totals alone.
TEST(CvLibraryObject, NewAndDeleteGoThroughTheLibrarysModuleAllocator) {
  ModuleMemoryInfo libraryBefore = LibraryInfo();
  ModuleMemoryInfo ownBefore = OwnInfo();
  Node* node = new Node(5);
  EXPECT_EQ(node->value, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 16, 0u);
  // A block of the memory manager: its size is the request plus slack plus the 16-byte header.
  size_t size = CryGetMemSize(node);
  // The slack may be 0 to 15 bytes: a 44-byte Node would have to report between 60 and 75.
  EXPECT_GE(size, sizeof(Node) + 16);
  EXPECT_LE(size, sizeof(Node) + 16 + 15);
  ModuleMemoryInfo libraryAfter = LibraryInfo();
  EXPECT_EQ(libraryAfter.allocationCount, libraryBefore.allocationCount + 1);
  EXPECT_EQ(libraryAfter.bytesAllocated - libraryBefore.bytesAllocated, static_cast<int64_t>(size));
  delete node;
  ModuleMemoryInfo libraryFreed = LibraryInfo();
  EXPECT_EQ(libraryFreed.freeCount, libraryBefore.freeCount + 1);
  EXPECT_EQ(libraryFreed.bytesFreed - libraryBefore.bytesFreed, static_cast<int64_t>(size));
  // This program's own module allocator saw none of it.
  ModuleMemoryInfo ownAfter = OwnInfo();
  // Both counters must stand still here, or one of the two operators was bound to the wrong
  // module.
  EXPECT_EQ(ownAfter.allocationCount, ownBefore.allocationCount);
  EXPECT_EQ(ownAfter.freeCount, ownBefore.freeCount);
}

TEST(CvLibraryObject, ArraysOverAlignedTypesNothrowAndPlacement) {
  ModuleMemoryInfo before = LibraryInfo();
  // Array new makes one allocation for all three elements, so it counts once in the totals below.
  Node* nodes = new Node[3]{Node(1), Node(2), Node(3)};
  EXPECT_EQ(nodes[2].value, 3);
  delete[] nodes;

  WideNode* wide = new WideNode;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  wide->bytes[99] = 1;
  delete wide;
  WideNode* wides = new WideNode[4];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(&wides[i]) % 64, 0u);
  delete[] wides;

  Node* quiet = new (std::nothrow) Node(9);
  ASSERT_NE(quiet, nullptr);
  delete quiet;

  alignas(Node) unsigned char storage[sizeof(Node)];
  // The storage is on the stack and belongs to this function, so the object is ended by an
  // explicit destructor call. A delete here would hand a stack address to the allocator.
  Node* placed = new (storage) Node(4);
  EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(storage));
  placed->~Node();

  ModuleMemoryInfo after = LibraryInfo();
  // The four are Node[3], the single WideNode, WideNode[4] and the nothrow Node.
  EXPECT_EQ(after.allocationCount - before.allocationCount, 4);  // placement new takes nothing
  EXPECT_EQ(after.freeCount - before.freeCount, 4);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

// The memory is taken before the constructor runs. When it throws, the language calls the operator
// delete matching the new that was used, so one allocation and one free must show up although no
// delete is written.
TEST(CvLibraryObject, AConstructorThatThrowsGivesTheMemoryBack) {
  ModuleMemoryInfo before = LibraryInfo();
  int bytes = CryMemoryGetAllocatedSize();
  EXPECT_THROW(new Throwing, int);
  ModuleMemoryInfo after = LibraryInfo();
  EXPECT_EQ(after.allocationCount - before.allocationCount, 1);
  EXPECT_EQ(after.freeCount - before.freeCount, 1);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytes);
}

TEST(CvLibraryObject, GlobalNewIsNotReplaced) {
  int count = CryMemoryGetNumAllocated();
  // 200 characters do not fit in the string's internal buffer, so both the object and its text go
  // through the global operator new. A short text would test only the first.
  std::string* text = new std::string(200, 'x');
  EXPECT_EQ(CryMemoryGetNumAllocated(), count);
  delete text;
}

}  // namespace
