// Heap objects of the library over the C allocator: exact sizes, caps, destruction as a whole.
#include "common/memory/private_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Without Create there is nothing to allocate from, so both calls give null. A refused second
// Create leaves the heap usable, and Destroy returns the object to a state from which Create works
// again.
TEST(PrivateHeap, AbsentUntilCreatedAndCreatedOnlyOnce) {
  PrivateHeap heap;
  EXPECT_FALSE(heap.IsCreated());
  EXPECT_EQ(heap.Alloc(10), nullptr);
  EXPECT_EQ(heap.ReAlloc(nullptr, 10), nullptr);
  EXPECT_TRUE(heap.Create());
  EXPECT_FALSE(heap.Create());
  EXPECT_TRUE(heap.IsCreated());
  heap.Destroy();
  EXPECT_FALSE(heap.IsCreated());
  EXPECT_TRUE(heap.Create());
}

TEST(PrivateHeap, KeepsExactSizesAndAlignment) {
  PrivateHeap heap;
  heap.Create();
  // The sizes lie on both sides of the 16-byte step. Size must report the request and not a
  // rounded value: 17 stays 17. Zero bytes still give a real block, which has to be freed like the
  // others.
  for (size_t n : {0, 1, 15, 16, 17, 100, 4096, 100000}) {
    void* p = heap.Alloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(heap.Size(p), n);
    std::memset(p, 0x3c, n);
    EXPECT_EQ(heap.GetBytesHeld(), n);
    EXPECT_TRUE(heap.Free(p));
    EXPECT_EQ(heap.GetBytesHeld(), 0u);
  }
  // Null is accepted by both calls: it has size 0, and freeing it reports false.
  EXPECT_EQ(heap.Size(nullptr), 0u);
  EXPECT_FALSE(heap.Free(nullptr));
}

// Growing from 100 to 50000 must carry over the first 100 bytes, and shrinking to 10 keeps the
// first 10. The block may move each time, so p is replaced by the result.
TEST(PrivateHeap, ReallocKeepsContentsAndSizes) {
  PrivateHeap heap;
  heap.Create();
  auto* p = static_cast<unsigned char*>(heap.Alloc(100));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
  p = static_cast<unsigned char*>(heap.ReAlloc(p, 50000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.Size(p), 50000u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);
  p = static_cast<unsigned char*>(heap.ReAlloc(p, 10));
  EXPECT_EQ(heap.Size(p), 10u);
  // The old size has been taken off the count: 10 bytes are held, not 50010.
  EXPECT_EQ(heap.GetBytesHeld(), 10u);
  EXPECT_EQ(p[9], 9);
  heap.Free(p);
}

// Bytes held never pass the cap, and a refused call changes nothing. The sums run 600, then 600 +
// 400 = 1000, which is allowed because the cap itself may be reached.
TEST(PrivateHeap, TheCapRefusesWithoutLosingTheBlock) {
  PrivateHeap heap;
  heap.Create();
  heap.SetCap(1000);
  void* a = heap.Alloc(600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap.Alloc(500), nullptr);  // 1100 > 1000
  void* b = heap.Alloc(400);            // exactly the cap
  ASSERT_NE(b, nullptr);
  void* empty = heap.Alloc(0);  // zero bytes still fit at the cap
  EXPECT_NE(empty, nullptr);
  heap.Free(empty);
  std::memset(a, 7, 600);
  // 700 + 400 would be 1100. On null the caller still owns a, as with the C realloc, so its size
  // and last byte are checked next.
  EXPECT_EQ(heap.ReAlloc(a, 700), nullptr);  // would pass the cap
  EXPECT_EQ(heap.Size(a), 600u);             // a is still valid and unchanged
  EXPECT_EQ(static_cast<unsigned char*>(a)[599], 7);
  void* smaller = heap.ReAlloc(a, 100);
  ASSERT_NE(smaller, nullptr);
  // 100 for the shrunk block plus 400 for b. The 450 asked for next make 950, below the cap.
  EXPECT_EQ(heap.GetBytesHeld(), 500u);
  EXPECT_NE(heap.Alloc(450), nullptr);  // room again
  heap.Destroy();                       // gives back everything still held
  EXPECT_EQ(heap.GetBytesHeld(), 0u);
}

// Whether a block counts is settled when it is allocated. The 300 bytes taken before the cap stay
// out of the sum, so 400 fits under 500, while 200 more would make 600.
TEST(PrivateHeap, AnUntrackedHeapStillCountsAgainstItsCap) {
  PrivateHeap heap;
  heap.Create(false);
  void* uncounted = heap.Alloc(300);  // no cap yet: not counted
  EXPECT_EQ(heap.GetBytesHeld(), 0u);
  heap.SetCap(500);
  void* counted = heap.Alloc(400);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(heap.Alloc(200), nullptr);
  heap.Free(uncounted);  // never counted, so it does not disturb the bytes held
  EXPECT_EQ(heap.GetBytesHeld(), 400u);
  heap.Free(counted);
  EXPECT_EQ(heap.GetBytesHeld(), 0u);
}

// Sizes run from 0 to 2999 and differ between threads. A third of the blocks is freed at once and
// the rest at the end, so allocations and frees from different threads overlap.
TEST(PrivateHeap, ManyThreadsShareOneHeap) {
  PrivateHeap heap;
  heap.Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&heap, t] {
      std::vector<void*> held;
      for (int i = 0; i < 2000; ++i) {
        size_t n = static_cast<size_t>((i * 31 + t) % 3000);
        void* p = heap.Alloc(n);
        // A wrong result ends the whole process at once.
        if (p == nullptr || heap.Size(p) != n) std::abort();
        held.push_back(p);
        if (i % 3 == 0) {
          heap.Free(held.back());
          held.pop_back();
        }
      }
      for (void* p : held) heap.Free(p);
    });
  }
  for (std::thread& t : threads) t.join();
  // Read after the joins, when no thread can still change the count. A lost update in the shared
  // sum would leave it off zero.
  EXPECT_EQ(heap.GetBytesHeld(), 0u);
}

}  // namespace
