/*
 * Hands out named memory blocks and counts the requested bytes per heap. The heap keeps no list of
 * its blocks: the caller owns each one, and the block holds a pointer back to its heap. Creation
 * adds the size to the heap's total and the block's destructor takes it off again through that
 * pointer.
 */
#include "common/memory/block_heap.h"

#include <cstring>

#include "base/module_allocator.h"
#include "common/log/log.h"

HeapObject::~HeapObject() = default;

void IMemoryUsageVisitor::BeginGroup(const char*) {}
void IMemoryUsageVisitor::EndGroup() {}
void IMemoryUsageVisitor::Reset() {}
size_t IMemoryUsageVisitor::GetTotalSize() const { return 0; }
size_t IMemoryUsageVisitor::GetObjectCount() const { return 0; }
bool IMemoryUsageVisitor::IsEnabled() const { return true; }

MemoryBlock::MemoryBlock(BlockHeap* owner, const char* name, void* data, int size)
    : owner_(owner), name_(name != nullptr ? name : ""), data_(data), size_(size) {}

MemoryBlock::~MemoryBlock() {
  ModuleRelease(data_);
  owner_->total_.fetch_sub(size_, std::memory_order_relaxed);
}

void* MemoryBlock::GetData() { return data_; }

int MemoryBlock::GetSize() { return size_; }

void MemoryBlock::CopyMemoryRegion(void* out, size_t offset, size_t length) {
  size_t size = static_cast<size_t>(size_);
  // Subtracting only after offset is known to fit avoids a wrapping sum: in a 16-byte block,
  // offset 12 with length 5 fails as 5 > 4.
  if (offset > size || length > size - offset) {
    K7Error("Bad CopyMemoryRegion range");
    return;
  }
  if (length != 0) std::memcpy(out, static_cast<const char*>(data_) + offset, length);
}

BlockHeap::~BlockHeap() = default;

MemoryBlock* BlockHeap::AllocateBlock(int size, const char* name) {
  // Must come before the cast to size_t, which would turn -1 into a huge request.
  if (size < 0) {
    K7Error("AllocateBlock: negative size %d refused", size);
    return nullptr;
  }
  void* data = ModuleAllocate(static_cast<size_t>(size));
  auto* block = new MemoryBlock(this, name, data, size);
  total_.fetch_add(size, std::memory_order_relaxed);
  return block;
}

void BlockHeap::Reserved1(int, int) {}

void BlockHeap::ReportUsage(IMemoryUsageVisitor* v) { v->AddObject(this, static_cast<size_t>(GetTotal())); }

void BlockHeap::Reserved2() {}
