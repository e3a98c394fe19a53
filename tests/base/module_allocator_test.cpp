// The per-module allocator, the module statistics of two modules, singletons and the auto-reset event.
#include "base/module_allocator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/auto_reset_event.h"
#include "base/cry_string.h"
#include "base/singleton.h"
#include "common/memory/cry_memory.h"
#include "common/memory/library_object.h"

namespace {

// Checks the module allocator's bookkeeping by taking a snapshot of the counters before and after
// a step and comparing the differences, so totals left by earlier tests do not matter. Own() takes
// the snapshot and fills the struct with 0xab first, so that a field the reader leaves unwritten
// shows up as garbage instead of passing for zero. The two-module test calls the same reader
// through this program and through libcvcommon.so to show that work in one leaves the other's
// record alone. The singleton tests share one instance slot and two tallies, so they reset the
// tallies they check and destroy what they create.
ModuleMemoryInfo Own() {
  ModuleMemoryInfo info;
  std::memset(&info, 0xab, sizeof(info));
  CryModuleGetMemoryInfo(&info);
  return info;
}

TEST(ModuleAllocator, AllocateCountsRequestSlackAndHeader) {
  ModuleMemoryInfo before = Own();
  EXPECT_EQ(before.reserved[0], 0);
  EXPECT_EQ(before.reserved[1], 0);
  void* p = ModuleAllocate(100);
  ModuleMemoryInfo after = Own();
  // The slack is part of bytesRequested: a request for 100 is recorded as 100 to 115, and the
  // block is 16 larger, so 116 to 131. The exact slack varies, so the later checks build on the
  // measured value.
  int64_t requested = after.bytesRequested - before.bytesRequested;
  EXPECT_EQ(after.allocationCount - before.allocationCount, 1);
  EXPECT_GE(requested, 100);
  EXPECT_LE(requested, 115);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, requested + 16);  // the block header
  EXPECT_EQ(ModuleGetSize(p), static_cast<size_t>(requested + 16));
  EXPECT_EQ(ModuleRelease(p), static_cast<size_t>(requested + 16));
  ModuleMemoryInfo freed = Own();
  EXPECT_EQ(freed.freeCount - after.freeCount, 1);
  EXPECT_EQ(freed.bytesFreed - after.bytesFreed, requested + 16);

  // Releasing null returns 0 and must not count as a free, or freeCount would drift away from
  // allocationCount.
  EXPECT_EQ(ModuleRelease(nullptr), 0u);
  ModuleMemoryInfo unchanged = Own();
  EXPECT_EQ(unchanged.freeCount, freed.freeCount);
  EXPECT_EQ(unchanged.bytesFreed, freed.bytesFreed);
}

TEST(ModuleAllocator, SlackStaysWithinFifteenBytes) {
  std::vector<void*> held;
  for (int i = 0; i < 200; ++i) {
    ModuleMemoryInfo before = Own();
    // Sizes run from 0 to 2587 in steps of 13, which gives many different remainders modulo 16 and
    // includes the empty request.
    size_t n = static_cast<size_t>(i * 13);
    // The blocks stay held until the loop ends, so later requests cannot simply be served from a
    // block just released.
    held.push_back(ModuleAllocate(n));
    int64_t slack = Own().bytesRequested - before.bytesRequested - static_cast<int64_t>(n);
    EXPECT_GE(slack, 0);
    EXPECT_LE(slack, 15);
  }
  for (void* p : held) ModuleRelease(p);
}

TEST(ModuleAllocator, ReallocateCountsOneFreeAndOneAllocation) {
  void* p = ModuleAllocate(40);
  std::memcpy(p, "0123456789", 10);
  // The old block's size has to be read before reallocation, since p is no longer valid
  // afterwards; it is the amount bytesFreed must grow by.
  size_t oldSize = ModuleGetSize(p);
  ModuleMemoryInfo before = Own();
  void* q = ModuleReallocate(p, 300);
  ModuleMemoryInfo after = Own();
  EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
  EXPECT_EQ(after.allocationCount - before.allocationCount, 1);
  EXPECT_EQ(after.freeCount - before.freeCount, 1);
  EXPECT_EQ(after.bytesRequested - before.bytesRequested, 300);  // no slack on reallocation
  // 300 requested bytes plus the 16-byte header, exact because reallocation adds no slack.
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, 316);
  EXPECT_EQ(after.bytesFreed - before.bytesFreed, static_cast<int64_t>(oldSize));
  ModuleRelease(q);

  ModuleMemoryInfo b2 = Own();
  void* r = ModuleReallocate(nullptr, 100);  // exactly ModuleAllocate, slack included
  ModuleMemoryInfo a2 = Own();
  EXPECT_EQ(a2.allocationCount - b2.allocationCount, 1);
  EXPECT_EQ(a2.freeCount, b2.freeCount);
  EXPECT_GE(a2.bytesRequested - b2.bytesRequested, 100);
  ModuleRelease(r);
}

TEST(ModuleAllocator, ZeroedAndAlignedForms) {
  // Count times size, 7 * 9 = 63 bytes, all of which must read as zero.
  auto* z = static_cast<unsigned char*>(ModuleAllocateZeroed(7, 9));
  for (int i = 0; i < 63; ++i) ASSERT_EQ(z[i], 0);
  ModuleRelease(z);

  // Alignment 1 and size 0 are legal here: even an empty request must return a non-null, aligned
  // pointer that can be freed.
  for (size_t alignment : {1, 2, 4, 8, 16, 32, 64, 128}) {
    for (size_t n : {0, 1, 100, 1000}) {
      void* p = ModuleAlignedAlloc(n, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      std::memset(p, 0x77, n);
      ModuleAlignedFree(p);
    }
  }
  for (size_t alignment : {1, 16, 256, 4096, 65536}) {
    for (size_t n : {0, 10, 5000}) {
      void* p = ModuleAlignedAllocLarge(n, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      std::memset(p, 0x55, n);
      // Each aligned form is paired with its own free function; blocks from the large form go back
      // through ModuleAlignedFreeLarge.
      ModuleAlignedFreeLarge(p);
    }
  }
  ModuleAlignedFree(nullptr);
  ModuleAlignedFreeLarge(nullptr);
  // Refused alignments return null: 3 is not a power of two, and 256 and 131072 are twice the
  // largest alignment exercised above for their form.
  EXPECT_EQ(ModuleAlignedAlloc(10, 3), nullptr);
  EXPECT_EQ(ModuleAlignedAlloc(10, 256), nullptr);
  EXPECT_EQ(ModuleAlignedAllocLarge(10, 131072), nullptr);

  void* crt = ModuleCrtMalloc(77);
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(ModuleCrtSize(crt), 77u);
  EXPECT_EQ(ModuleCrtFree(crt), 77u);
  ModuleMemoryNoop();
}

TEST(ModuleAllocator, AllocatedAndFreedBalanceAfterMixedWork) {
  ModuleMemoryInfo before = Own();
  std::vector<void*> held;
  for (int i = 0; i < 500; ++i) held.push_back(ModuleAllocate(static_cast<size_t>(i * 31 % 3000)));
  // The loop variable is a reference so that the new pointer replaces the old one in the vector;
  // otherwise the release loop would free stale pointers. With 500 allocations and 500
  // reallocations, both counts grow by 1000.
  for (void*& p : held) p = ModuleReallocate(p, 64);
  for (void* p : held) ModuleRelease(p);
  ModuleMemoryInfo after = Own();
  EXPECT_EQ(after.allocationCount - before.allocationCount, after.freeCount - before.freeCount);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

TEST(ModuleAllocator, ByteTotalsBeyondTheOldFoldKeepTheirFullValue) {
  ModuleMemoryInfo before = Own();
  // 600 << 20 is 629,145,600, so the pair comes to 1,258,291,200 bytes. A total folded at the
  // limit would miss the lower bound below.
  const size_t big = 600u << 20;  // two of them pass 1,073,741,823
  void* a = ModuleAllocate(big);
  void* b = ModuleAllocate(big);
  ModuleRelease(a);
  ModuleRelease(b);
  ModuleMemoryInfo after = Own();
  EXPECT_GE(after.bytesRequested - before.bytesRequested, static_cast<int64_t>(2 * big));
  // Up to 15 bytes of slack for each of the two blocks.
  EXPECT_LE(after.bytesRequested - before.bytesRequested, static_cast<int64_t>(2 * big + 30));
  EXPECT_EQ(after.bytesFreed - before.bytesFreed, after.bytesAllocated - before.bytesAllocated);
}

// The engine base is compiled into this program and into libcvcommon.so: each keeps its own
// counters and string-byte counter, and each answers through its own CryModuleGetMemoryInfo.
TEST(ModuleStatistics, TwoModulesKeepSeparateRecords) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the test reads the copy
  // this program runs with. The handle still takes a reference, which dlclose gives back at the
  // end.
  void* library = dlopen("libcvcommon.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto libraryRead = reinterpret_cast<void (*)(ModuleMemoryInfo*)>(dlsym(library, "CryModuleGetMemoryInfo"));
  // A null name gives a handle that searches the program first and then its libraries. If the
  // program did not export the function, the lookup would find the library's copy and the
  // inequality below would fail.
  void* self = dlopen(nullptr, RTLD_NOW);
  auto ownRead = reinterpret_cast<void (*)(ModuleMemoryInfo*)>(dlsym(self, "CryModuleGetMemoryInfo"));
  ASSERT_NE(libraryRead, nullptr);
  ASSERT_NE(ownRead, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(libraryRead), reinterpret_cast<void*>(ownRead));
  EXPECT_EQ(reinterpret_cast<void*>(ownRead), reinterpret_cast<void*>(&CryModuleGetMemoryInfo));

  ModuleMemoryInfo libraryBefore{}, ownBefore{};
  libraryRead(&libraryBefore);
  ownRead(&ownBefore);

  // Work in this module only.
  std::vector<void*> held;
  for (int i = 0; i < 10; ++i) held.push_back(ModuleAllocate(50));
  CryString text("a string block of this module");
  ModuleMemoryInfo libraryMid{}, ownMid{};
  libraryRead(&libraryMid);
  ownRead(&ownMid);
  EXPECT_EQ(ownMid.allocationCount - ownBefore.allocationCount, 10);
  // The text has 29 characters and its block adds 13 more bytes. String blocks are tallied apart
  // from module allocations, which is why allocationCount grew by 10 and not 11.
  EXPECT_EQ(ownMid.stringBytes - ownBefore.stringBytes, 29 + 13);
  EXPECT_EQ(libraryMid.allocationCount, libraryBefore.allocationCount);
  EXPECT_EQ(libraryMid.stringBytes, libraryBefore.stringBytes);

  // Work in the library only (its own classes allocate through its module allocator).
  struct LibraryThing : CvLibraryObject {
    char bytes[64];
  };
  // The new expression uses the operator inherited from CvLibraryObject, so the allocation lands
  // in the library's counters although the type is defined here.
  LibraryThing* thing = new LibraryThing;
  ModuleMemoryInfo libraryAfter{}, ownAfter{};
  libraryRead(&libraryAfter);
  ownRead(&ownAfter);
  EXPECT_EQ(libraryAfter.allocationCount - libraryMid.allocationCount, 1);
  EXPECT_EQ(ownAfter.allocationCount, ownMid.allocationCount);
  delete thing;
  for (void* p : held) ModuleRelease(p);
  dlclose(self);
  dlclose(library);
}

// The first use sets the counters up once even when threads race into it. The threadsafe death-test
// style runs this in a fresh copy of the program, where nothing has used the module allocator yet.
TEST(ModuleAllocatorDeathTest, RacingFirstUseLosesNoCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict travels in the exit code, because the counters belong to the child process. _exit
  // ends it without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          // The threads spin without yielding so that they reach the allocator as close together
          // as possible once go is set. Eight threads with 1000 pairs each must give exactly 8000
          // allocations and 8000 frees.
          threads.emplace_back([&go] {
            while (!go.load()) {
            }
            for (int i = 0; i < 1000; ++i) ModuleRelease(ModuleAllocate(24));
          });
        }
        go = true;
        for (std::thread& t : threads) t.join();
        ModuleMemoryInfo info;
        CryModuleGetMemoryInfo(&info);
        _exit(info.allocationCount == 8000 && info.freeCount == 8000 && info.bytesFreed == info.bytesAllocated ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- singleton ----

std::atomic<int> gConstructed{0};
// Atomic, like gConstructed, because constructors may run on several threads at once if Create
// fails to keep them out.
std::atomic<int> gDestroyed{0};

struct Service : singleton<Service> {
  explicit Service(int v = 0) : value(v) { gConstructed.fetch_add(1); }
  virtual ~Service() { gDestroyed.fetch_add(1); }
  int value;
};

// Throws an int, which is the type EXPECT_THROW names. The CvLibraryObject base supplies the
// allocation operators, so a block lost during the failed construction can show in the global
// block count.
struct Failing : singleton<Failing>, CvLibraryObject {
  Failing() { throw 3; }
};

TEST(Singleton, CreateRefusesASecondInstanceAndDestroyClears) {
  gConstructed = 0;
  gDestroyed = 0;
  EXPECT_EQ(singleton<Service>::Instance(), nullptr);
  singleton<Service>::Destroy();  // nothing to destroy
  EXPECT_EQ(gDestroyed.load(), 0);
  EXPECT_TRUE(singleton<Service>::Create(5));
  Service* first = singleton<Service>::Instance();
  ASSERT_NE(first, nullptr);
  // The refused call must not construct a temporary Service either: the value stays 5 and
  // gConstructed stays 1.
  EXPECT_FALSE(singleton<Service>::Create(6));
  EXPECT_EQ(singleton<Service>::Instance(), first);
  EXPECT_EQ(first->value, 5);
  EXPECT_EQ(gConstructed.load(), 1);
  singleton<Service>::Destroy();
  EXPECT_EQ(singleton<Service>::Instance(), nullptr);
  EXPECT_EQ(gDestroyed.load(), 1);
}

TEST(Singleton, RacingCreatesMakeExactlyOneInstance) {
  gConstructed = 0;
  std::atomic<int> successes{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value since the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (singleton<Service>::Create(t)) successes.fetch_add(1);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(gConstructed.load(), 1);
  // Empties the shared slot again, so that a later Create(), or a repeated run of these tests,
  // does not find an instance.
  singleton<Service>::Destroy();
}

TEST(Singleton, AThrowingConstructorLeavesNoInstanceAndNoMemory) {
  int blocks = CryMemoryGetNumAllocated();
  EXPECT_THROW(singleton<Failing>::Create(), int);
  EXPECT_EQ(singleton<Failing>::Instance(), nullptr);
  EXPECT_EQ(CryMemoryGetNumAllocated(), blocks);
}

// ---- AutoResetEvent ----

TEST(AutoResetEvent, OneSetLetsOneWaitThrough) {
  AutoResetEvent event;
  // A new event starts unsignalled, and a zero timeout makes Wait a poll.
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  // Reset drops a signal nobody has taken yet, so the wait times out.
  event.Reset();
  EXPECT_FALSE(event.Wait(10));
}

TEST(AutoResetEvent, WakesAWaitingThread) {
  AutoResetEvent event;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    event.Wait();
    woke = true;
  });
  // Gives the waiter 20 ms to block. If it starts later than that the test still holds, because a
  // signal set early stays pending until a wait takes it.
  usleep(20000);
  EXPECT_FALSE(woke.load());
  event.Set();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(event.Wait(0));  // the signal was consumed
}

}  // namespace
