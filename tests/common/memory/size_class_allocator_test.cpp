// The size-class allocator on instances of its own (fresh figures, capped heaps) and through the
// library's CryMalloc family.
#include "common/memory/size_class_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/memory/alloc_failure.h"
#include "common/memory/cry_memory.h"
#include "common/memory/private_heap.h"

namespace {

using A = SizeClassAllocator;

// A fresh allocator over a heap of its own.
struct Fresh {
  explicit Fresh(size_t cap = 0) {
    heap.Create();
    heap.SetCap(cap);
    allocator = std::make_unique<A>(&heap);
  }
  PrivateHeap heap;
  std::unique_ptr<A> allocator;
};

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct SizeCase {
  size_t n;
  size_t blockSize;
  int sizeClass;  // -1: a private-heap block
  size_t classBytes;
};

// The figures restated for the 16-byte header (cry_memory.h).
const SizeCase kSizeCases[] = {
    {0, 16, 0, 16},      {1, 17, 1, 32},      {15, 31, 1, 32},     {16, 32, 1, 32},
    {17, 33, 2, 48},     {100, 116, 7, 128},  {112, 128, 7, 128},  {113, 129, 8, 144},
    {480, 496, 30, 496}, {481, 497, 31, 512}, {496, 512, 31, 512}, {497, 513, -1, 0},
    {4096, 4112, -1, 0},
};

TEST(SizeClassAllocator, BlockSizesClassesAndFiguresAfterTheFirstAllocation) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.n);
    Fresh f;
    A& a = *f.allocator;
    size_t allocated = 0;
    void* p = a.Allocate(c.n, &allocated);
    EXPECT_EQ(allocated, c.blockSize);
    EXPECT_EQ(A::GetSize(p), c.blockSize);
    EXPECT_EQ(Address(p) % 16, 0u);
    EXPECT_EQ(a.AllocatedBytes(), static_cast<int64_t>(c.blockSize));
    EXPECT_EQ(a.AllocatedCount(), 1);
    if (c.sizeClass >= 0) {
      EXPECT_EQ(A::ClassOf(c.blockSize), c.sizeClass);
      EXPECT_EQ(A::ClassSize(c.sizeClass), c.classBytes);
      EXPECT_EQ(a.FreeListLength(c.sizeClass), 63);
      EXPECT_EQ(a.UsedHeap(), 524288);
      EXPECT_EQ(a.PoolFreeBytes(), static_cast<int64_t>(524288 - c.classBytes));
      EXPECT_EQ(a.WastedBytes(), static_cast<int64_t>(c.classBytes - c.blockSize));
      EXPECT_EQ(f.heap.GetBytesHeld(), 524288u);
    } else {
      EXPECT_EQ(a.UsedHeap(), 0);
      EXPECT_EQ(a.ChunkCount(), 0);
      EXPECT_EQ(a.WastedBytes(), 0);
      EXPECT_EQ(f.heap.GetBytesHeld(), c.blockSize);  // exactly s bytes from the heap
    }
    EXPECT_EQ(a.Free(p), c.blockSize);
    EXPECT_EQ(a.AllocatedBytes(), 0);
    EXPECT_EQ(a.AllocatedCount(), 0);
    EXPECT_EQ(a.WastedBytes(), 0);
    EXPECT_EQ(a.PoolFreeBytes(), a.UsedHeap());
    if (c.sizeClass >= 0) {
      EXPECT_EQ(a.FreeListLength(c.sizeClass), 64);
    }
  }
}

TEST(SizeClassAllocator, FreeListIsLastInFirstOutAndRunsFollowInAddressOrder) {
  Fresh f;
  A& a = *f.allocator;
  size_t s;
  char* first = static_cast<char*>(a.Allocate(100, &s));
  char* second = static_cast<char*>(a.Allocate(100, &s));
  EXPECT_EQ(second - first, 128);  // block 2 of the run
  a.Free(second);
  EXPECT_EQ(a.Allocate(100, &s), second);
  // The next class refilled from the same chunk takes its run right behind the first run.
  char* other = static_cast<char*>(a.Allocate(0, &s));
  EXPECT_EQ(other - first, 64 * 128);
  EXPECT_EQ(a.ChunkCount(), 1);
}

// Fills class 31 until the first chunk's tail is 496 bytes: 15 full runs of 64 blocks and one run
// shortened to 63 (the usable 524,272 bytes minus 15 * 32,768 leave 32,752). Returns the tail start.
char* ExhaustChunkWithClass31(A& a, std::vector<void*>& held) {
  size_t s;
  char* usable = nullptr;
  for (int i = 0; i < 15 * 64 + 63; ++i) {
    char* p = static_cast<char*>(a.Allocate(496, &s));
    if (i == 0) usable = p - 16;
    held.push_back(p);
  }
  EXPECT_EQ(a.ChunkCount(), 1);
  EXPECT_EQ(a.FreeListLength(31), 0);
  return usable + 15 * 32768 + 63 * 512;
}

TEST(SizeClassAllocator, ChunkTailsLongerThanTheirRecordAreReused) {
  Fresh f;
  A& a = *f.allocator;
  std::vector<void*> held;
  char* tail = ExhaustChunkWithClass31(a, held);
  size_t s;
  // 496 bytes left: one block of class 28 (464) comes from it and leaves 32 bytes, which are kept...
  char* p28 = static_cast<char*>(a.Allocate(448, &s));
  EXPECT_EQ(p28 - 16, tail);
  EXPECT_EQ(a.FreeListLength(28), 0);  // a run shortened to one block
  // ...and give one class-1 block.
  char* p1 = static_cast<char*>(a.Allocate(16, &s));
  EXPECT_EQ(p1 - 16, tail + 464);
  EXPECT_EQ(a.ChunkCount(), 1);
  // Nothing is left: the next class needs a new chunk.
  a.Allocate(32, &s);
  EXPECT_EQ(a.ChunkCount(), 2);
  EXPECT_EQ(a.UsedHeap(), 2 * 524288);
}

TEST(SizeClassAllocator, TailsOfSixteenBytesAndRegionsTooShortForABlockAreDropped) {
  {
    Fresh f;
    A& a = *f.allocator;
    std::vector<void*> held;
    char* tail = ExhaustChunkWithClass31(a, held);
    size_t s;
    char* p29 = static_cast<char*>(a.Allocate(464, &s));  // 480 of 496: 16 bytes left, dropped
    EXPECT_EQ(p29 - 16, tail);
    a.Allocate(0, &s);
    EXPECT_EQ(a.ChunkCount(), 2);
  }
  {
    Fresh f;
    A& a = *f.allocator;
    std::vector<void*> held;
    ExhaustChunkWithClass31(a, held);
    size_t s;
    // The 496-byte region cannot hold a 512-byte block: dropped, the run comes from a new chunk.
    a.Allocate(496, &s);
    EXPECT_EQ(a.ChunkCount(), 2);
    EXPECT_EQ(a.FreeListLength(31), 63);
    // The region is gone: a small class is carved from the new chunk's tail, not from the old one.
    char* p0 = static_cast<char*>(a.Allocate(0, &s));
    EXPECT_EQ(a.ChunkCount(), 2);
    char* oldChunkEnd = static_cast<char*>(held[0]) - 32 + 524288;
    EXPECT_FALSE(p0 > static_cast<char*>(held[0]) && p0 < oldChunkEnd);
  }
}

TEST(SizeClassAllocator, ReallocAlwaysMovesAndKeepsTheCommonPrefix) {
  Fresh f;
  A& a = *f.allocator;
  struct Case {
    size_t from, to;
  } cases[] = {{100, 100}, {100, 104}, {100, 20}, {20, 3000}, {3000, 5000}, {3000, 10}, {0, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    size_t s;
    auto* p = static_cast<unsigned char*>(a.Allocate(c.from, &s));
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* q = static_cast<unsigned char*>(a.Reallocate(p, c.to, &s));
    EXPECT_NE(q, p);
    EXPECT_EQ(s, c.to + 16);
    for (size_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1));
    EXPECT_EQ(a.AllocatedCount(), 1);
    a.Free(q);
  }
  size_t s;
  void* fromNull = a.Reallocate(nullptr, 40, &s);
  EXPECT_EQ(s, 56u);
  a.Free(fromNull);
  EXPECT_EQ(a.AllocatedBytes(), 0);
}

TEST(SizeClassAllocator, FreeOfNullChangesNothing) {
  Fresh f;
  A& a = *f.allocator;
  size_t s;
  void* p = a.Allocate(10, &s);
  EXPECT_EQ(a.Free(nullptr), 0u);
  EXPECT_EQ(a.AllocatedBytes(), 26);
  EXPECT_EQ(a.AllocatedCount(), 1);
  a.Free(p);
}

TEST(SizeClassAllocator, FlushIsNotUndoneByLaterFrees) {
  Fresh f;
  A& a = *f.allocator;
  size_t s;
  void* small = a.Allocate(100, &s);
  void* large = a.Allocate(1000, &s);
  a.Flush();
  EXPECT_EQ(a.AllocatedBytes(), 0);
  EXPECT_EQ(a.AllocatedCount(), 0);
  void* after = a.Allocate(10, &s);
  a.Free(small);
  a.Free(large);
  EXPECT_EQ(a.AllocatedBytes(), 26);
  EXPECT_EQ(a.AllocatedCount(), 1);
  a.Free(after);
  EXPECT_EQ(a.AllocatedBytes(), 0);
  EXPECT_EQ(a.AllocatedCount(), 0);
  // Pool figures are not flushed: they follow the live blocks.
  EXPECT_EQ(a.WastedBytes(), 0);
  EXPECT_EQ(a.PoolFreeBytes(), a.UsedHeap());
}

TEST(SizeClassAllocator, HistogramEntries) {
  struct Case {
    size_t n;
    int entry;
  } cases[] = {{0, 1},   {1, 1},    {2, 2},    {3, 2},        {4, 3},           {100, 7},
               {127, 7}, {128, 8},  {496, 9},  {511, 9},      {512, 10},        {1000, 10},
               {65536, 17}, {(size_t{1} << 31) - 1, 31}, {size_t{1} << 31, 0}, {SIZE_MAX, 0}};
  for (const Case& c : cases) EXPECT_EQ(A::HistogramEntry(c.n), c.entry) << c.n;

  Fresh f;
  A& a = *f.allocator;
  size_t s;
  std::vector<void*> held;
  for (size_t n : {0, 1, 100, 100, 1000}) held.push_back(a.Allocate(n, &s));
  uint64_t count, bytes;
  a.GetHistogramEntry(1, &count, &bytes);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes, 1u);
  a.GetHistogramEntry(7, &count, &bytes);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes, 200u);
  a.GetHistogramEntry(10, &count, &bytes);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 1000u);
  a.GetHistogramEntry(0, &count, &bytes);
  EXPECT_EQ(count, 0u);
  a.ResetHistogram();
  for (int i = 1; i < 32; ++i) {
    a.GetHistogramEntry(i, &count, &bytes);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
  }
  for (void* p : held) a.Free(p);
}

// Random allocations, reallocations and frees on several threads; every block carries a pattern of
// its owner that is checked before it is touched again. Afterwards every figure is back at its start.
void RandomWork(void* (*allocate)(void*, size_t), void* (*reallocate)(void*, void*, size_t),
                void (*release)(void*, void*), void* context, int seed, int operations) {
  std::mt19937 random(seed);
  struct Held {
    unsigned char* p = nullptr;
    size_t n = 0;
    unsigned char tag = 0;
  };
  std::vector<Held> slots(64);
  auto fill = [](Held& h) {
    for (size_t i = 0; i < h.n; ++i) h.p[i] = static_cast<unsigned char>(h.tag + i);
  };
  auto check = [](const Held& h, size_t upTo) {
    for (size_t i = 0; i < upTo; ++i) {
      if (h.p[i] != static_cast<unsigned char>(h.tag + i)) return false;
    }
    return true;
  };
  auto size = [&random]() -> size_t {
    unsigned pick = random() % 100;
    if (pick < 80) return random() % 497;    // class blocks
    if (pick < 95) return random() % 4096;   // both kinds
    return 4096 + random() % 100000;         // heap blocks
  };
  for (int op = 0; op < operations; ++op) {
    Held& h = slots[random() % slots.size()];
    unsigned action = random() % 3;
    if (h.p == nullptr) {
      h.n = size();
      h.p = static_cast<unsigned char*>(allocate(context, h.n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(h.p) % 16, 0u);
      h.tag = static_cast<unsigned char>(random());
      fill(h);
    } else if (action == 0) {
      size_t n = size();
      ASSERT_TRUE(check(h, h.n));
      auto* moved = static_cast<unsigned char*>(reallocate(context, h.p, n));
      size_t kept = std::min(n, h.n);
      h.p = moved;
      h.n = kept;
      ASSERT_TRUE(check(h, kept));
      h.n = n;
      fill(h);
    } else {
      ASSERT_TRUE(check(h, h.n));
      release(context, h.p);
      h.p = nullptr;
    }
  }
  for (Held& h : slots) {
    if (h.p == nullptr) continue;
    ASSERT_TRUE(check(h, h.n));
    release(context, h.p);
  }
}

TEST(SizeClassAllocator, ThreadsAllocatingAtRandomLeaveTheFiguresAsTheyFoundThem) {
  Fresh f;
  A& a = *f.allocator;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a, t] {
      RandomWork([](void* c, size_t n) { size_t s; return static_cast<A*>(c)->Allocate(n, &s); },
                 [](void* c, void* p, size_t n) { size_t s; return static_cast<A*>(c)->Reallocate(p, n, &s); },
                 [](void* c, void* p) { static_cast<A*>(c)->Free(p); }, &a, 1000 + t, 20000);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(a.AllocatedBytes(), 0);
  EXPECT_EQ(a.AllocatedCount(), 0);
  EXPECT_EQ(a.LiveClassBlocks(), 0);
  EXPECT_EQ(a.WastedBytes(), 0);
  EXPECT_EQ(a.PoolFreeBytes(), a.UsedHeap());
  EXPECT_EQ(static_cast<int64_t>(f.heap.GetBytesHeld()), a.UsedHeap());  // only the chunks remain
  int64_t freeBlocks = 0;
  for (int k = 0; k < A::kClassCount; ++k) freeBlocks += a.FreeListLength(k) * static_cast<int64_t>(A::ClassSize(k));
  EXPECT_LE(freeBlocks, a.UsedHeap());
  EXPECT_TRUE(a.ReleaseChunksIfIdle());
  EXPECT_EQ(f.heap.GetBytesHeld(), 0u);
}

TEST(CryMalloc, ThreadsAllocatingAtRandomLeaveTheLibraryTotalsAsTheyFoundThem) {
  int bytesBefore = CryMemoryGetAllocatedSize();
  int countBefore = CryMemoryGetNumAllocated();
  int wastedBefore = CryGetWastedHeapSize();
  int64_t poolFreeBefore = static_cast<int64_t>(CryGetWastedHeapPoolSize()) - CryGetUsedHeapSize();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      RandomWork([](void*, size_t n) { size_t s; return CryMalloc(n, s); },
                 [](void*, void* p, size_t n) { size_t s; return CryRealloc(p, n, s); },
                 [](void*, void* p) { CryFree(p); }, nullptr, 2000 + t, 20000);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytesBefore);
  EXPECT_EQ(CryMemoryGetNumAllocated(), countBefore);
  EXPECT_EQ(CryGetWastedHeapSize(), wastedBefore);
  // The threads have ended: their cached blocks are free blocks of the pools again.
  EXPECT_EQ(static_cast<int64_t>(CryGetWastedHeapPoolSize()) - CryGetUsedHeapSize(), poolFreeBefore);
}

// Blocks made on one thread and released on another, with the makers gone before the release:
// the figures of the library's thread caches still add up.
TEST(CryMalloc, BlocksFreedOnOtherThreadsAfterTheirMakersEnded) {
  int bytesBefore = CryMemoryGetAllocatedSize();
  int countBefore = CryMemoryGetNumAllocated();
  int wastedBefore = CryGetWastedHeapSize();
  std::vector<std::vector<void*>> made(4);
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&made, t] {
      for (int i = 0; i < 3000; ++i) {
        size_t s;
        size_t n = static_cast<size_t>((i * 37 + t) % 700);
        auto* p = static_cast<unsigned char*>(CryMalloc(n, s));
        std::memset(p, t + 1, n);
        made[t].push_back(p);
      }
    });
  }
  for (std::thread& t : makers) t.join();
  EXPECT_EQ(CryMemoryGetNumAllocated(), countBefore + 12000);
  std::vector<std::thread> releasers;
  for (int t = 0; t < 4; ++t) {
    releasers.emplace_back([&made, t] {
      for (void* p : made[(t + 1) % 4]) {
        if (CryGetMemSize(p) > 16 && static_cast<unsigned char*>(p)[0] != ((t + 1) % 4) + 1) std::abort();
        CryFree(p);
      }
    });
  }
  for (std::thread& t : releasers) t.join();
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytesBefore);
  EXPECT_EQ(CryMemoryGetNumAllocated(), countBefore);
  EXPECT_EQ(CryGetWastedHeapSize(), wastedBefore);
}

// A block returned to a class, whichever way (thread cache or class list), is handed out again:
// a thread that keeps freeing and allocating one size does not make the pools grow.
TEST(CryMalloc, ReusesFreedBlocksInsteadOfGrowing) {
  int used = CryGetUsedHeapSize();
  for (int round = 0; round < 200; ++round) {
    std::vector<void*> held;
    for (int i = 0; i < 500; ++i) {
      size_t s;
      held.push_back(CryMalloc(static_cast<size_t>(i % 300), s));
    }
    for (void* p : held) CryFree(p);
  }
  EXPECT_LE(CryGetUsedHeapSize(), used + 4 * 524288);
}

// ---- The failure path ----

const char kFailure8M[] = "\\*\\*\\* Memory allocation for 8388624 bytes failed \\*\\*\\*\\*";

TEST(SizeClassAllocatorDeathTest, CappedHeapRefusingALargeBlockEndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Fresh f(4 << 20);
        size_t s;
        f.allocator->Allocate(8 << 20, &s);
      },
      testing::ExitedWithCode(255), kFailure8M);
}

TEST(SizeClassAllocatorDeathTest, ARefillWithoutAChunkEndsTheProcessWithTheBlockSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Fresh f(600000);  // room for one chunk only
        std::vector<void*> held;
        ExhaustChunkWithClass31(*f.allocator, held);
        size_t s;
        f.allocator->Allocate(496, &s);  // the 496-byte tail cannot hold it: needs a second chunk
      },
      testing::ExitedWithCode(255), "\\*\\*\\* Memory allocation for 512 bytes failed \\*\\*\\*\\*");
}

TEST(SizeClassAllocatorDeathTest, ASizeWhoseHeaderOverflowsFailsInsteadOfGivingAShortBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t n : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 15}) {
    EXPECT_EXIT(
        {
          Fresh f;
          size_t s;
          f.allocator->Allocate(n, &s);
        },
        testing::ExitedWithCode(255), "Memory allocation for [0-9]+ bytes failed");
  }
  EXPECT_EXIT(
      {
        size_t s;
        CryMalloc(SIZE_MAX - 4, s);
      },
      testing::ExitedWithCode(255), "Memory allocation for 18446744073709551611 bytes failed");
}

void MarkingSink(const char* message) {
  static const char kMark[] = "sink got: ";
  ssize_t w = write(STDERR_FILENO, kMark, sizeof(kMark) - 1);
  w = write(STDERR_FILENO, message, strlen(message));
  w = write(STDERR_FILENO, "\n", 1);
  (void)w;
}

TEST(SizeClassAllocatorDeathTest, TheInstalledSinkReceivesTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CrySetAllocFailureSink(&MarkingSink);
        Fresh f(4 << 20);
        size_t s;
        f.allocator->Allocate(8 << 20, &s);
      },
      testing::ExitedWithCode(255), std::string("sink got: ") + kFailure8M);
}

#if defined(__SANITIZE_ADDRESS__)
// Free blocks and the bytes behind a request stay poisoned inside the pools.
TEST(SizeClassAllocatorDeathTest, TheSanitizerSeesOverrunsAndUsesAfterFreeInsideThePools) {
  EXPECT_DEATH(
      {
        size_t s;
        volatile char* p = static_cast<char*>(CryMalloc(24, s));
        p[24] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        size_t s;
        volatile char* p = static_cast<char*>(CryMalloc(24, s));
        CryFree(const_cast<char*>(p));
        p[0] = 1;
      },
      "use-after-poison");
}
#endif

TEST(SizeClassAllocator, SetSinkReturnsThePreviousOne) {
  CryAllocFailureSink original = CrySetAllocFailureSink(&MarkingSink);
  EXPECT_NE(original, nullptr);
  EXPECT_EQ(CrySetAllocFailureSink(nullptr), &MarkingSink);
  EXPECT_EQ(CrySetAllocFailureSink(original), original);  // null restored the default
}

}  // namespace
