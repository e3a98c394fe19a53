// Block heaps: named memory blocks from the common library's allocator, with a running total per
// heap. Made by IMemoryManager::CreateBlockHeap (memory_manager.h); nothing in the patch run uses
// them. A heap's total changes by atomic add, so blocks may be made and destroyed on any thread; a
// block must be destroyed before its heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/cry_string.h"
#include "common/cvcommon_api.h"
#include "common/memory/library_object.h"

class BlockHeap;

// Base of the heap objects: the only virtual operation is the destructor.
class CVCOMMON_API HeapObject : public CvLibraryObject {
 public:
  virtual ~HeapObject();
};

// What BlockHeap::ReportUsage reports to. Only AddObject (the seventh operation) is called by the
// library; the others are there for visitors that group what they are shown, and do nothing unless
// a visitor overrides them.
class CVCOMMON_API IMemoryUsageVisitor {
 public:
  virtual void BeginGroup(const char* name);
  virtual void EndGroup();
  virtual void Reset();
  virtual size_t GetTotalSize() const;
  virtual size_t GetObjectCount() const;
  virtual bool IsEnabled() const;
  // One object of `bytes` bytes.
  virtual void AddObject(const void* object, size_t bytes) = 0;

 protected:
  ~IMemoryUsageVisitor() = default;
};

class CVCOMMON_API MemoryBlock : public HeapObject {
 public:
  // Gives the data back and lowers the owner's total.
  ~MemoryBlock() override;
  virtual void* GetData();
  virtual int GetSize();
  // Copies [offset, offset + length) of the block to out; a range that does not lie inside the
  // block (an offset that wraps included) copies nothing and reports "Bad CopyMemoryRegion range".
  virtual void CopyMemoryRegion(void* out, size_t offset, size_t length);

  const char* GetName() const { return name_.c_str(); }
  BlockHeap* GetOwner() const { return owner_; }

 private:
  friend class BlockHeap;
  MemoryBlock(BlockHeap* owner, const char* name, void* data, int size);

  BlockHeap* owner_;
  CryStringT<char> name_;
  void* data_;
  int size_;
};

class CVCOMMON_API BlockHeap : public HeapObject {
 public:
  BlockHeap() = default;
  // Frees the heap object only; its blocks are not touched.
  ~BlockHeap() override;
  // A new block of size bytes named by a copy of name (null: no name). A negative size is refused:
  // null, reported through K7Error.
  virtual MemoryBlock* AllocateBlock(int size, const char* name);
  // Kept for the operation table's order; does nothing.
  virtual void Reserved1(int, int);
  // Calls v->AddObject(this heap, its total).
  virtual void ReportUsage(IMemoryUsageVisitor* v);
  // Kept for the operation table's order; does nothing.
  virtual void Reserved2();

  // The total size of the live blocks (bytes).
  int GetTotal() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend class MemoryBlock;
  std::atomic<int32_t> total_{0};
};
