// Block heaps and the memory-manager object: totals on many threads, the library's module statistics,
// range checks of CopyMemoryRegion, usage reports, and the process counters.
#include "common/memory/block_heap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/module_allocator.h"
#include "common/memory/memory_manager.h"
#include "support/log_recorder.h"

namespace {

// RTLD_NOLOAD gives a handle to the copy already in the process, so the figures are those of the
// library under test and not of this program. dlclose then drops only the reference taken here. If
// the export is not found, the result stays all zeros.
ModuleMemoryInfo LibraryInfo() {
  void* library = dlopen("libcvcommon.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  auto read = reinterpret_cast<void (*)(ModuleMemoryInfo*)>(dlsym(library, "CryModuleGetMemoryInfo"));
  ModuleMemoryInfo info{};
  if (read != nullptr) read(&info);
  dlclose(library);
  return info;
}

TEST(MemoryManager, OneObjectForEveryCaller) {
  void* out = nullptr;
  CryGetIMemoryManagerInterface(&out);
  ASSERT_NE(out, nullptr);
  // The pointer travels through void*, so the cast is only valid if the export stored exactly an
  // IMemoryManager pointer.
  EXPECT_EQ(static_cast<IMemoryManager*>(out), GetMemoryManager());
  EXPECT_EQ(GetMemoryManager(), GetMemoryManager());
}

TEST(BlockHeap, EightThreadsGiveEverythingBack) {
  BlockHeap* heap = GetMemoryManager()->CreateBlockHeap(7);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->GetTotal(), 0);
  // Taken after the heap is created, and the second reading comes before the heap is deleted, so
  // the heap's own allocation is in neither difference.
  ModuleMemoryInfo before = LibraryInfo();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<MemoryBlock*> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 0 to 2999 and differ between threads: i = 100 in thread 2 gives 3722 %
        // 3000 = 722. Empty blocks occur too, for instance at i = 0 in thread 0.
        int size = (i * 37 + t * 11) % 3000;
        char name[32];
        snprintf(name, sizeof(name), "t%d-b%d", t, i);
        MemoryBlock* b = heap->AllocateBlock(size, name);
        if (b->GetSize() != size || std::strcmp(b->GetName(), name) != 0 || b->GetOwner() != heap) ++bad;
        // Filling with the thread number lets the check at the end detect a block that another
        // thread has written into.
        std::memset(b->GetData(), t, static_cast<size_t>(size));
        held.push_back(b);
        // Freeing the oldest block on every third pass mixes releases with allocations. 666 blocks
        // go this way, and the other 1334 stay for the content check below.
        if (i % 3 == 2) {
          delete held.front();
          held.erase(held.begin());
        }
      }
      for (MemoryBlock* b : held) {
        const char* d = static_cast<const char*>(b->GetData());
        for (int k = 0; k < b->GetSize(); ++k) {
          if (d[k] != t) {
            ++bad;
            break;
          }
        }
        delete b;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(heap->GetTotal(), 0);
  ModuleMemoryInfo after = LibraryInfo();
  // Each block is two allocations of the library (object and data) plus its name's string block.
  int made = after.allocationCount - before.allocationCount;
  int freed = after.freeCount - before.freeCount;
  // 8 * 2000 * 2 = 32000 is a lower bound, because string storage for the names may add
  // allocations of its own.
  EXPECT_GE(made, 8 * 2000 * 2);
  EXPECT_EQ(made, freed);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
  EXPECT_EQ(after.stringBytes, before.stringBytes);
  delete heap;
}

TEST(BlockHeap, TotalsAndCopyRanges) {
  BlockHeap* heap = GetMemoryManager()->CreateBlockHeap(0);
  MemoryBlock* b = heap->AllocateBlock(100, "hundred");
  EXPECT_EQ(heap->GetTotal(), 100);
  auto* data = static_cast<unsigned char*>(b->GetData());
  for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(i);

  cvtest::LogRecorder log;
  // The rows sit on the edges of a 100-byte block. An empty copy at offset 100 is valid, at 101 it
  // is not. In the SIZE_MAX rows offset plus length wraps, for example SIZE_MAX - 5 + 10 gives 4,
  // so a plain check of the sum against 100 would accept them.
  struct Row {
    size_t offset, length;
    bool copies;
  } rows[] = {
      {90, 10, true},  {0, 100, true},  {100, 0, true},   {90, 20, false},      {101, 0, false},
      {0, 101, false}, {SIZE_MAX - 5, 10, false},        {10, SIZE_MAX - 5, false}, {SIZE_MAX, 1, false},
  };
  for (const Row& row : rows) {
    unsigned char out[128];
    std::memset(out, 0xEE, sizeof(out));
    log.Clear();
    b->CopyMemoryRegion(out, row.offset, row.length);
    if (row.copies) {
      for (size_t i = 0; i < row.length; ++i) ASSERT_EQ(out[i], row.offset + i);
      // The byte after the copied range must keep its fill value. The buffer has 128 bytes, so
      // this index exists even for the full 100-byte copy.
      EXPECT_EQ(out[row.length], 0xEE);
      EXPECT_EQ(log.Count(), 0u);
    } else {
      EXPECT_EQ(out[0], 0xEE) << row.offset << "+" << row.length;
      EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "Bad CopyMemoryRegion range")) << row.offset << "+" << row.length;
    }
  }

  // A negative size is refused, reported, and changes nothing.
  log.Clear();
  EXPECT_EQ(heap->AllocateBlock(-1, "neg"), nullptr);
  EXPECT_EQ(heap->AllocateBlock(INT32_MIN, "neg"), nullptr);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "negative size"));
  EXPECT_EQ(heap->GetTotal(), 100);

  // A size of zero still yields a real block that must be deleted, and a null name reads back as
  // an empty string.
  MemoryBlock* empty = heap->AllocateBlock(0, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->GetName(), "");

  struct Visitor : IMemoryUsageVisitor {
    const void* object = nullptr;
    size_t bytes = 0;
    int calls = 0;
    void AddObject(const void* o, size_t n) override {
      object = o;
      bytes = n;
      ++calls;
    }
  } visitor;
  heap->ReportUsage(&visitor);
  // The heap reports itself once with the sum of its live blocks, 100 + 0, rather than once per
  // block.
  EXPECT_EQ(visitor.calls, 1);
  EXPECT_EQ(visitor.object, heap);
  EXPECT_EQ(visitor.bytes, 100u);

  delete b;
  delete empty;
  EXPECT_EQ(heap->GetTotal(), 0);
  delete heap;
}

TEST(MemoryManager, CountersFollowTouchedMemory) {
  IMemoryManager* manager = GetMemoryManager();
  ProcessMemoryCounters before;
  // Filled with ones so that the zeros expected below prove the call wrote those fields.
  std::memset(&before, 0xFF, sizeof(before));
  ASSERT_TRUE(manager->GetProcessMemoryCounters(&before));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(before.Reserved[i], 0u);
  EXPECT_EQ(before.QuotaPagedPoolUsage, 0u);
  EXPECT_EQ(before.QuotaPeakPagedPoolUsage, 0u);
  EXPECT_EQ(before.QuotaNonPagedPoolUsage, 0u);
  EXPECT_EQ(before.QuotaPeakNonPagedPoolUsage, 0u);
  EXPECT_GT(before.WorkingSetSize, 0u);
  EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);

  const size_t kSize = size_t{64} << 20;
  void* block = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  // With huge pages one fault could bring in 2 MiB, and the fault count checked below would stay
  // far too low.
  madvise(block, kSize, MADV_NOHUGEPAGE);
  // Writing one byte per page makes it resident and private. 64 MiB are 16384 pages, so the bounds
  // of 16000 faults and 48 MiB leave some slack. volatile keeps the stores from being dropped.
  for (size_t i = 0; i < kSize; i += 4096) static_cast<volatile char*>(block)[i] = 1;
  ProcessMemoryCounters after{};
  ASSERT_TRUE(manager->GetProcessMemoryCounters(&after));
  EXPECT_GE(after.PageFaultCount, before.PageFaultCount + 16000);
  EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + (48u << 20));
  EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
  EXPECT_GE(after.PagefileUsage, before.PagefileUsage + (48u << 20));
  EXPECT_GE(after.PeakPagefileUsage, after.PagefileUsage);
  munmap(block, kSize);

  // The peak of the private bytes stays after the memory is gone.
  ProcessMemoryCounters later{};
  ASSERT_TRUE(manager->GetProcessMemoryCounters(&later));
  EXPECT_LT(later.PagefileUsage, after.PagefileUsage);
  EXPECT_GE(later.PeakPagefileUsage, after.PagefileUsage);
}

}  // namespace
