// Region heaps over guarded buffers: a random mix of every operation checked against a model of what
// should be live, the figures of single calls, pointers and sizes that must be refused, regions too
// small for a heap, and the abort on a second free.
#include "common/memory/region_heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/module_allocator.h"
#include "common/memory/memory_manager.h"
#include "common/memory/region_space.h"
#include "support/log_recorder.h"

namespace {

// Writes that miss the region by more than this many bytes on either side go unnoticed by the
// guards.
constexpr size_t kGuard = 4096;
constexpr unsigned char kGuardByte = 0xA5;

// A buffer with guard bytes on both sides of the region handed to the heap.
class GuardedRegion {
 public:
  // The whole buffer gets the fill first and the guards are laid over both ends, so the region in
  // between keeps the fill value and RegionAll can later tell whether it was written.
  explicit GuardedRegion(size_t size, unsigned char fill = 0xCD) : size_(size), bytes_(size + 2 * kGuard, fill) {
    std::memset(bytes_.data(), kGuardByte, kGuard);
    std::memset(bytes_.data() + kGuard + size, kGuardByte, kGuard);
  }
  char* base() { return reinterpret_cast<char*>(bytes_.data() + kGuard); }
  size_t size() const { return size_; }
  // One index walks both guards, the second starting right behind the region, so an overrun of a
  // single byte is found.
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[kGuard + size_ + i] != kGuardByte) return false;
    }
    return true;
  }
  bool RegionAll(unsigned char value) const {
    for (size_t i = 0; i < size_; ++i) {
      if (bytes_[kGuard + i] != value) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// The heap works inside memory the caller owns, so the region must stay alive for as long as the
// heap is used.
RegionHeap* MakeHeap(void* base, size_t size) {
  return GetMemoryManager()->CreateRegionHeap(base, size, 0);
}

// What the model expects of one block: all of its size bytes hold the pattern.
struct Live {
  size_t size;
  unsigned char pattern;
};

// The model of one user of a heap: its live blocks and their contents.
class Model {
 public:
  // A fixed seed repeats the same sequence of choices on each run, so a failure can be reproduced
  // as long as a single thread uses the heap.
  Model(RegionHeap* heap, GuardedRegion& region, unsigned seed) : heap_(heap), region_(region), random_(seed) {}

  // Out of 100 steps about 40 allocate, 30 free, 15 resize and 15 resize with an alignment. With
  // no live block it always allocates, because RandomLive needs at least one.
  void Step() {
    int op = Pick(0, 99);
    if (live_.empty() || op < 40) {
      Allocate();
    } else if (op < 70) {
      Release(RandomLive());
    } else if (op < 85) {
      Resize(RandomLive());
    } else {
      ResizeAligned(RandomLive());
    }
  }

  // Release erases its entry even when the content check fails, since a failed ASSERT leaves only
  // the function it stands in. The loop therefore always ends.
  void ReleaseAll() {
    while (!live_.empty()) Release(live_.begin()->first);
  }

  size_t LiveCount() const { return live_.size(); }

 private:
  // Both bounds are included.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  size_t RandomSize() {
    // Mostly small, some large: every bin kind and the top get used.
    int kind = Pick(0, 9);
    // Half of the sizes are 0 to 240, four in ten are 241 to 4096, and the last tenth reaches
    // 40000.
    if (kind < 5) return static_cast<size_t>(Pick(0, 240));
    if (kind < 9) return static_cast<size_t>(Pick(241, 4096));
    return static_cast<size_t>(Pick(4097, 40000));
  }
  // The map must not be empty: the upper bound would be -1.
  char* RandomLive() {
    auto it = live_.begin();
    std::advance(it, Pick(0, static_cast<int>(live_.size()) - 1));
    return it->first;
  }

  // Must run before p is entered in live_, otherwise the lookup would find p itself and report an
  // overlap. The map is sorted by address and its blocks are already disjoint, so comparing with
  // the nearest block on either side covers them all.
  void CheckPlacement(char* p, size_t size, size_t alignment) {
    ASSERT_TRUE(heap_->IsInAddressRange(p));
    ASSERT_LE(p + size, region_.base() + region_.size());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    ASSERT_GE(heap_->UsableSize(p), size);
    // Disjoint from every other live block.
    auto next = live_.lower_bound(p);
    if (next != live_.end()) {
      ASSERT_LE(p + size, next->first);
    }
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + prev->second.size, p);
    }
  }

  void Fill(char* p, size_t size, unsigned char pattern) { std::memset(p, pattern, size); }
  void Verify(char* p, size_t size, unsigned char pattern) {
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(p[i]), pattern) << "byte " << i;
    }
  }

  // Takes a block from one of three entry points at random, checks where it lies, then fills it
  // with a fresh pattern and records it. The pattern is never 0, so it differs from cleared
  // memory.
  void Allocate() {
    size_t size = RandomSize();
    int how = Pick(0, 2);
    char* p = nullptr;
    size_t alignment = 16;
    if (how == 0) {
      p = static_cast<char*>(heap_->Malloc(size, 0));
    } else if (how == 1) {
      size_t count = static_cast<size_t>(Pick(1, 8));
      size_t each = size / count;
      // The division drops a remainder, so the size is recomputed: 100 bytes in 8 parts become 8 x
      // 12 = 96.
      size = count * each;
      p = static_cast<char*>(heap_->Calloc(count, each, 0));
      if (p != nullptr) {
        for (size_t i = 0; i < size; ++i) {
          ASSERT_EQ(p[i], 0) << "calloc byte " << i;
        }
      }
    } else {
      static const size_t kAlignments[] = {8, 16, 32, 48, 64, 100, 128, 256, 1024, 4096};
      size_t asked = kAlignments[Pick(0, 9)];
      // The alignment to expect is the next power of two, at least 16: asking for 8 gives 16, and
      // asking for 100 gives 128.
      alignment = 16;
      while (alignment < asked) alignment <<= 1;
      p = static_cast<char*>(heap_->Memalign(asked, size, 0));
    }
    if (p == nullptr) return;  // full: allowed
    CheckPlacement(p, size, alignment);
    unsigned char pattern = static_cast<unsigned char>(Pick(1, 255));
    Fill(p, size, pattern);
    live_[p] = {size, pattern};
  }

  void Release(char* p) {
    Live l = live_[p];
    Verify(p, l.size, l.pattern);
    live_.erase(p);
    // Read before the free, because a freed chunk reports no usable size. Free must return this
    // same number.
    size_t usable = heap_->UsableSize(p);
    ASSERT_EQ(heap_->Free(p), usable);
  }

  void Resize(char* p) {
    Live l = live_[p];
    Verify(p, l.size, l.pattern);
    size_t size = RandomSize();
    // Realloc to 0 frees the block and returns null, which the code below would take for a refusal
    // and then read freed memory.
    if (size == 0) size = 1;
    char* q = static_cast<char*>(heap_->Realloc(p, size, 0));
    if (q == nullptr) {
      Verify(p, l.size, l.pattern);  // unchanged
      return;
    }
    // The old entry goes first: q may equal p or overlap the old block, and CheckPlacement would
    // count that as a collision.
    live_.erase(p);
    // Only the common prefix survives: going from 300 to 100 bytes checks 100, and from 100 to 300
    // also 100. The fill below extends the pattern over the rest.
    Verify(q, std::min(size, l.size), l.pattern);
    CheckPlacement(q, size, 16);
    Fill(q, size, l.pattern);
    live_[q] = {size, l.pattern};
  }

  void ResizeAligned(char* p) {
    Live l = live_[p];
    size_t size = RandomSize();
    if (size == 0) size = 1;
    // Powers of two from 32 to 2048, so no rounding is needed before the placement check.
    size_t alignment = size_t{32} << Pick(0, 6);
    char* q = static_cast<char*>(heap_->ReallocAlign(p, size, alignment, 0));
    if (q == nullptr) {
      Verify(p, l.size, l.pattern);
      return;
    }
    live_.erase(p);
    Verify(q, std::min(size, l.size), l.pattern);
    CheckPlacement(q, size, alignment);
    Fill(q, size, l.pattern);
    live_[q] = {size, l.pattern};
  }

  RegionHeap* heap_;
  GuardedRegion& region_;
  std::mt19937 random_;
  // Ordered by address, which the neighbour check in CheckPlacement relies on.
  std::map<char*, Live> live_;
};

TEST(RegionHeap, RandomMixAgainstAModel) {
  GuardedRegion region(1 << 20);
  RegionHeap* heap = MakeHeap(region.base(), region.size());
  ASSERT_TRUE(heap->HasState());
  Model model(heap, region, 1234);
  for (int i = 0; i < 60000; ++i) {
    model.Step();
    // A failed ASSERT inside the model returns only from the model's own method, so the loop has
    // to stop itself.
    if (HasFatalFailure()) break;
  }
  // Shows that the run ended with blocks in use, so the release that follows has something to
  // merge.
  EXPECT_GT(model.LiveCount(), 0u);
  model.ReleaseAll();
  EXPECT_TRUE(region.GuardsIntact());
  // Everything given back merged again: one block nearly the size of the region fits.
  size_t big = region.size() - 2048;
  // The 2048 bytes left out give room for what the heap itself keeps in the region. If free
  // neighbours had stayed apart, no single piece would be this large.
  void* p = heap->Malloc(big, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(heap->UsableSize(p), big);
  std::memset(p, 0x11, big);
  size_t usable = heap->UsableSize(p);
  EXPECT_EQ(heap->Free(p), usable);
  EXPECT_TRUE(region.GuardsIntact());
  heap->Release();
}

// Each thread has a model that knows only its own blocks. Should the heap give two threads the
// same memory, one overwrites the other's pattern and Verify finds it.
TEST(RegionHeap, FourThreadsShareOneHeap) {
  GuardedRegion region(1 << 20);
  RegionHeap* heap = MakeHeap(region.base(), region.size());
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Different seeds, so the threads do not go through the same sequence of sizes.
      Model model(heap, region, 100 + t);
      for (int i = 0; i < 15000; ++i) model.Step();
      model.ReleaseAll();
      if (::testing::Test::HasFailure()) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(region.GuardsIntact());
  // Checked after the joins: the blocks of all four threads must have merged into one piece again.
  void* p = heap->Malloc(region.size() - 2048, 0);
  EXPECT_NE(p, nullptr);
  heap->Free(p);
  heap->Release();
}

TEST(RegionHeap, FiguresOfSingleCalls) {
  GuardedRegion region(64 * 1024);
  RegionHeap* heap = MakeHeap(region.base(), region.size());

  // An 8-byte size word in front of each block: 100 bytes asked, a 112-byte chunk, 104 usable.
  char* p = static_cast<char*>(heap->Malloc(100, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_TRUE(heap->IsInAddressRange(p));
  // 100 + 8 is 108, rounded up to a multiple of 16 gives 112, and less the size word leaves 104.
  EXPECT_EQ(heap->UsableSize(p), 104u);
  EXPECT_EQ(heap->UsableSize(heap->Malloc(0, 0)), 24u);  // the smallest chunk, 32 bytes

  // Too large for what is left: null, and the heap goes on.
  EXPECT_EQ(heap->Malloc(64 * 1024, 0), nullptr);
  void* q = heap->Malloc(1000, 0);
  EXPECT_NE(q, nullptr);

  // Free outside: 0; of a live block: its usable size.
  char outside[32];
  EXPECT_EQ(heap->Free(outside), 0u);
  // 1000 + 8 is 1008, already a multiple of 16, so nothing is added by rounding.
  EXPECT_EQ(heap->Free(q), 1000u);

  // Realloc of null is Malloc, to 0 frees.
  void* r = heap->Realloc(nullptr, 50, 0);
  ASSERT_NE(r, nullptr);
  // 50 + 8 is 58, rounded to 64, less 8.
  EXPECT_EQ(heap->UsableSize(r), 56u);
  EXPECT_EQ(heap->Realloc(r, 0, 0), nullptr);
  EXPECT_EQ(heap->UsableSize(r), 0u) << "a free chunk has no usable size";

  // Alignment: 64 as asked, 48 raised to 64.
  void* a64 = heap->Memalign(64, 100, 0);
  void* a48 = heap->Memalign(48, 100, 0);
  ASSERT_NE(a64, nullptr);
  ASSERT_NE(a48, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a64) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a48) % 64, 0u);
  EXPECT_EQ(heap->ReallocAlign(nullptr, 10, 256, 0) != nullptr, true);

  // Calloc: an overflowing product is null; 4 x 8 is 32 zero bytes even on dirty memory.
  EXPECT_EQ(heap->Calloc(65536, 65537, 0), nullptr);
  char* dirty = static_cast<char*>(heap->Malloc(32, 0));
  std::memset(dirty, 0x77, 32);
  heap->Free(dirty);
  char* zero = static_cast<char*>(heap->Calloc(4, 8, 0));
  // Both requests are for 32 bytes and so need the same chunk size. Getting the same address
  // proves that the cleared bytes are the ones just dirtied.
  ASSERT_EQ(zero, dirty) << "the freed block comes back";
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zero[i], 0);

  // Shrinking stays in place; growing the block in front of top stays in place too.
  char* g = static_cast<char*>(heap->Malloc(300, 0));
  std::memset(g, 0x42, 300);
  EXPECT_EQ(heap->Realloc(g, 100, 0), g);
  EXPECT_EQ(heap->Realloc(g, 5000, 0), g);
  // The shrink to 100 gave up the rest of the old contents, so only the first 100 bytes are still
  // promised after growing.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(g[i], 0x42);
  }
  EXPECT_TRUE(region.GuardsIntact());
  heap->Release();
}

// A pointer the heap does not own must neither be read as a block nor written to. The resizing
// calls return null and log an error under their own name, while UsableSize and Free answer 0.
TEST(RegionHeap, PointersOutsideTheRegionAreRefused) {
  GuardedRegion region(64 * 1024);
  RegionHeap* heap = MakeHeap(region.base(), region.size());
  char foreign[256];
  std::memset(foreign, 0x5A, sizeof(foreign));
  cvtest::LogRecorder log;
  EXPECT_EQ(heap->Realloc(foreign, 64, 0), nullptr);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "RegionHeap::Realloc"));
  EXPECT_EQ(heap->ReallocAlign(foreign, 64, 64, 0), nullptr);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "RegionHeap::ReallocAlign"));
  EXPECT_EQ(heap->UsableSize(foreign), 0u);
  EXPECT_EQ(heap->Free(foreign), 0u);
  // One past the end is outside as well.
  EXPECT_FALSE(heap->IsInAddressRange(region.base() + region.size()));
  EXPECT_EQ(heap->Free(region.base() + region.size()), 0u);
  for (unsigned char c : foreign) {
    ASSERT_EQ(c, 0x5A);
  }
  // Nothing of the foreign memory was copied into a fresh block either: the heap is as empty as before.
  void* all = heap->Malloc(region.size() - 2048, 0);
  EXPECT_NE(all, nullptr);
  heap->Release();
}

// These values break sums that are not checked. Adding the 8-byte size word to SIZE_MAX wraps to
// 7, and an alignment of 2^63 + 1 has no next power of two in 64 bits. Either could turn a huge
// request into a small block.
TEST(RegionHeap, HugeSizesAndAlignmentsAreNull) {
  GuardedRegion region(64 * 1024);
  RegionHeap* heap = MakeHeap(region.base(), region.size());
  char* p = static_cast<char*>(heap->Malloc(64, 0));
  std::memset(p, 0x33, 64);
  struct Row {
    const char* what;
    std::function<void*()> call;
  };
  const size_t top = SIZE_MAX;
  // The lambdas run in the loop below, one after another on the same heap, so a row that damaged
  // the heap or p would show in the rows and checks after it.
  std::vector<Row> rows = {
      {"malloc max", [&] { return heap->Malloc(top, 0); }},
      {"malloc max-8", [&] { return heap->Malloc(top - 8, 0); }},
      {"malloc max-30", [&] { return heap->Malloc(top - 30, 0); }},
      {"malloc 2^63", [&] { return heap->Malloc(size_t{1} << 63, 0); }},
      {"calloc wraps", [&] { return heap->Calloc(top / 2, 3, 0); }},
      {"calloc max x 1", [&] { return heap->Calloc(top, 1, 0); }},
      {"memalign 2^63", [&] { return heap->Memalign(size_t{1} << 63, 16, 0); }},
      {"memalign 2^63+1", [&] { return heap->Memalign((size_t{1} << 63) + 1, 16, 0); }},
      {"memalign max", [&] { return heap->Memalign(top, 16, 0); }},
      {"memalign size max", [&] { return heap->Memalign(64, top - 40, 0); }},
      {"memalign 1 MiB", [&] { return heap->Memalign(size_t{1} << 20, 16, 0); }},
      {"realloc max", [&] { return heap->Realloc(p, top, 0); }},
      {"realloc max-8", [&] { return heap->Realloc(p, top - 8, 0); }},
      {"reallocalign max", [&] { return heap->ReallocAlign(p, 16, top, 0); }},
      {"reallocalign size", [&] { return heap->ReallocAlign(p, top - 20, 64, 0); }},
  };
  for (const Row& row : rows) EXPECT_EQ(row.call(), nullptr) << row.what;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(p[i], 0x33) << "the block survives every refusal";
  }
  // 64 + 8 is 72, rounded to 80, less 8: the block still has its first size.
  EXPECT_EQ(heap->UsableSize(p), 72u);
  EXPECT_TRUE(region.GuardsIntact());
  heap->Release();
}

// Creation still returns an object, but one without state, and the calls on it give null or 0. The
// caller must ask HasState or be ready for null.
TEST(RegionHeap, RegionsTooSmallForAHeapTouchNothing) {
  const size_t min = RegionSpace::kMinRegionSize;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{536}, min - 1}) {
    GuardedRegion region(size);
    RegionHeap* heap = MakeHeap(region.base(), region.size());
    EXPECT_FALSE(heap->HasState()) << size;
    EXPECT_EQ(heap->Malloc(0, 0), nullptr);
    EXPECT_EQ(heap->Calloc(1, 1, 0), nullptr);
    EXPECT_EQ(heap->Memalign(64, 1, 0), nullptr);
    EXPECT_EQ(heap->Realloc(nullptr, 1, 0), nullptr);
    EXPECT_EQ(heap->ReallocAlign(nullptr, 1, 64, 0), nullptr);
    // The pointer at base + 16 has to lie inside the region, which the sizes 0 and 1 cannot offer.
    if (size > 32) {
      EXPECT_EQ(heap->Free(region.base() + 16), 0u);
      EXPECT_EQ(heap->UsableSize(region.base() + 16), 0u);
      EXPECT_EQ(heap->Realloc(region.base() + 16, 8, 0), nullptr);
    }
    heap->Release();
    // Looked at after Release, so creation, refused calls and release are all covered.
    EXPECT_TRUE(region.RegionAll(0xCD)) << "no byte of a " << size << "-byte region is written";
    EXPECT_TRUE(region.GuardsIntact());
  }
  // At the minimum the heap exists, whatever the alignment of the region, and a small block fits.
  for (size_t shift = 0; shift < 16; ++shift) {
    // The buffer is longer by the shift, so the region handed over still ends exactly where the
    // back guard starts. Shifts 0 to 15 go through all offsets within a 16-byte step.
    GuardedRegion region(min + shift);
    RegionHeap* heap = MakeHeap(region.base() + shift, min);
    EXPECT_TRUE(heap->HasState());
    void* p = heap->Malloc(0, 0);
    EXPECT_NE(p, nullptr) << shift;
    if (p != nullptr) {
      // The smallest chunk has 32 bytes, 24 of them usable, and Free reports those.
      EXPECT_EQ(heap->Free(p), 24u);
    }
    heap->Release();
    EXPECT_TRUE(region.GuardsIntact());
  }
}

TEST(RegionHeapDeathTest, SecondFreeAborts) {
  // In this style the child starts the test program anew and runs up to the statement, instead of
  // going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The argument selects the surroundings of b at its first free: 0 leaves both neighbours in use,
  // 1 frees the one before it, 2 the one behind it. Merging changes what is recorded around b, so
  // the second free has to be noticed in all three.
  auto run = [](int neighbour) {
    static GuardedRegion region(64 * 1024);
    RegionHeap* heap = MakeHeap(region.base(), region.size());
    void* a = heap->Malloc(100, 0);
    void* b = heap->Malloc(100, 0);
    void* c = heap->Malloc(100, 0);
    heap->Malloc(100, 0);  // keeps c away from top
    if (neighbour == 1) heap->Free(a);  // b merges into a free neighbour on its first free
    if (neighbour == 2) heap->Free(c);
    heap->Free(b);
    heap->Free(b);
  };
  // The empty pattern matches any output, so only the death of the process is tested.
  EXPECT_DEATH(run(0), "");
  EXPECT_DEATH(run(1), "");
  EXPECT_DEATH(run(2), "");
  // A pointer into the middle of a block is no block either.
  EXPECT_DEATH(
      {
        static GuardedRegion region(64 * 1024);
        RegionHeap* heap = MakeHeap(region.base(), region.size());
        char* p = static_cast<char*>(heap->Malloc(200, 0));
        heap->Free(p + 40);
      },
      "");
}

}  // namespace
