// The library's exported memory functions: blocks, private heap, statistics, the export list and
// the failure path of the library's own heap.
#include "common/memory/cry_memory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory/alloc_failure.h"

namespace {

TEST(CryMalloc, ReportsBlockSizesAndCountsThem) {
  int bytes = CryMemoryGetAllocatedSize();
  int count = CryMemoryGetNumAllocated();
  size_t allocated = 0;
  void* p = CryMalloc(100, allocated);
  EXPECT_EQ(allocated, 116u);
  EXPECT_EQ(CryGetMemSize(p), 116u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytes + 116);
  EXPECT_EQ(CryMemoryGetNumAllocated(), count + 1);
  EXPECT_EQ(CryFree(p), 116u);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytes);
  EXPECT_EQ(CryMemoryGetNumAllocated(), count);
  EXPECT_EQ(CryFree(nullptr), 0u);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), bytes);
}

TEST(CryMalloc, EveryBlockIsSixteenByteAligned) {
  std::vector<void*> held;
  for (size_t n = 0; n < 1200; n += 7) {
    size_t s;
    void* p = CryMalloc(n, s);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    EXPECT_EQ(s, n + 16);
    held.push_back(p);
  }
  for (void*& p : held) {
    size_t s;
    p = CryRealloc(p, 33, s);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  }
  for (void* p : held) CryFree(p);
}

TEST(CryMalloc, ReallocFromNullAndShrinking) {
  size_t s;
  auto* p = static_cast<char*>(CryRealloc(nullptr, 10, s));
  EXPECT_EQ(s, 26u);
  std::memcpy(p, "0123456789", 10);
  auto* q = static_cast<char*>(CryRealloc(p, 4, s));
  EXPECT_NE(p, q);
  EXPECT_EQ(s, 20u);
  EXPECT_EQ(std::string(q, 4), "0123");
  CryFree(q);
}

TEST(CryMalloc, FlushAllThenFreeingOlderBlocksNeverWrapsTheTotals) {
  std::vector<void*> older;
  for (size_t n : {10, 200, 5000}) {
    size_t s;
    older.push_back(CryMalloc(n, s));
  }
  EXPECT_EQ(CryFlushAll(), 0);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), 0);
  EXPECT_EQ(CryMemoryGetNumAllocated(), 0);
  size_t s;
  void* newer = CryMalloc(50, s);
  for (void* p : older) CryFree(p);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), 66);
  EXPECT_EQ(CryMemoryGetNumAllocated(), 1);
  CryFree(newer);
  EXPECT_EQ(CryMemoryGetAllocatedSize(), 0);
  EXPECT_EQ(CryMemoryGetNumAllocated(), 0);
}

TEST(CryMalloc, PoolFiguresFollowClassBlocks) {
  size_t first;
  void* warm = CryMalloc(1, first);  // the pools hold at least one chunk from here on
  int used = CryGetUsedHeapSize();
  int poolFree = CryGetWastedHeapPoolSize();
  int wasted = CryGetWastedHeapSize();
  EXPECT_EQ(used % 524288, 0);
  EXPECT_GT(used, 0);
  size_t s;
  void* p = CryMalloc(1, s);  // 17 bytes in a 32-byte class block
  if (CryGetUsedHeapSize() == used) {
    EXPECT_EQ(CryGetWastedHeapPoolSize(), poolFree - 32);
  }
  EXPECT_EQ(CryGetWastedHeapSize(), wasted + 15);
  CryFree(p);
  EXPECT_EQ(CryGetWastedHeapSize(), wasted);
  EXPECT_EQ(CryGetWastedHeapPoolSize() - CryGetUsedHeapSize(), poolFree - used);
  CryFree(warm);
  EXPECT_EQ(CryGetWastedHeapPoolSize() - CryGetUsedHeapSize(), poolFree - used + 32);
}

TEST(PrivateHeapWrappers, KeepExactSizes) {
  void* p = CrySystemCrtMalloc(1234);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(CrySystemCrtSize(p), 1234u);
  std::memset(p, 0x5a, 1234);
  void* q = CrySystemCrtRealloc(p, 40000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(CrySystemCrtSize(q), 40000u);
  EXPECT_EQ(static_cast<unsigned char*>(q)[1233], 0x5a);
  EXPECT_EQ(CrySystemCrtFree(q), 40000u);

  void* m = ModuleAlloc(nullptr, 100);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CrySystemCrtSize(m), 100u);
  m = ModuleAlloc(m, 300);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CrySystemCrtSize(m), 300u);
  EXPECT_EQ(ModuleAlloc(m, 0), nullptr);
  EXPECT_EQ(ModuleAlloc(nullptr, 0), nullptr);
}

TEST(PrivateHeapWrappers, LargestChunkIsWholeMebibytesUpTo99) {
  int largest = GetMaxContinueousHeapChunkSize();
  EXPECT_GT(largest, 0);
  EXPECT_LE(largest, 103809024);
  EXPECT_EQ(largest % 1048576, 0);
}

TEST(CryStats, WritesTheHeaderAndThirtyOneLines) {
  CryResetMemoryAllocProfile();
  std::vector<char> buffer(4096, 'x');
  EXPECT_EQ(CryStats(buffer.data(), buffer.size()), 0);
  std::string text(buffer.data());
  ASSERT_EQ(text.rfind("\nTotal Allocation Size Table -- \n", 0), 0u) << text;
  std::istringstream lines(text.substr(std::strlen("\nTotal Allocation Size Table -- \n")));
  std::string line;
  int i = 0;
  while (std::getline(lines, line)) {
    ++i;
    std::string expected = "< 2^" + std::to_string(i) + " \t : 0 \t (0.000MB)";
    // Other threads of this process do not allocate, so a reset profile reads all zeros.
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(i, 31);

  size_t s;
  void* p = CryMalloc(100, s);
  void* q = CryMalloc(3 << 20, s);
  CryStats(buffer.data(), buffer.size());
  text = buffer.data();
  EXPECT_NE(text.find("\n< 2^7 \t : 1 \t (0.000MB)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n< 2^22 \t : 1 \t (3.000MB)\n"), std::string::npos) << text;
  unsigned long long count = 0, bytes = 0;
  EXPECT_TRUE(CryGetAllocProfileEntry(22, &count, &bytes));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 3u << 20);
  EXPECT_FALSE(CryGetAllocProfileEntry(32, &count, &bytes));
  CryFree(p);
  CryFree(q);
  CryResetMemoryAllocProfile();
}

TEST(CryStats, StaysWithinTheBufferItIsGiven) {
  for (size_t size : {size_t{1}, size_t{2}, size_t{10}, size_t{40}, size_t{200}}) {
    std::vector<char> buffer(size + 16, '#');
    CryStats(buffer.data(), size);
    EXPECT_EQ(std::strlen(buffer.data()), size - 1);
    for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "overrun at " << i;
  }
  CryStats(nullptr, 100);  // nothing to write into
}

TEST(CryStats, LockEntriesReturn) {
  EXPECT_EQ(CryMemoryGetPoolSize(), 0);
  CryCleanup();
  CryCleanup();
}

// A child forked while other threads allocate must find no allocator lock held by a thread it does
// not have.
TEST(CryMalloc, ForkedChildrenCanAllocateWhileOtherThreadsWork) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own malloc (under the private heap) does not take its locks around fork, so a
  // child can hang inside it when a worker held one; glibc's malloc does.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with threads";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&stop, t] {
      std::vector<void*> held;
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        size_t s;
        held.push_back(CryMalloc((i * 53 + t) % 2000, s));
        if (held.size() > 300) {
          for (void* p : held) CryFree(p);
          held.clear();
        }
      }
      for (void* p : held) CryFree(p);
    });
  }
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a deadlock shows as a killed child
      for (int j = 0; j < 2000; ++j) {
        size_t s;
        CryFree(CryMalloc(static_cast<size_t>(j % 700), s));
      }
      _exit(CryMemoryGetNumAllocated() >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures, 0);
}

// Every export other modules rely on must stay visible under its plain (or typed) name.
TEST(Exports, TheMemoryManagerExportsStayVisible) {
  void* library = dlopen("libcvcommon.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {
      "CryMalloc", "CryRealloc", "CryFree", "CryGetMemSize",
      "CrySystemCrtMalloc", "CrySystemCrtRealloc", "CrySystemCrtSize", "CrySystemCrtFree",
      "_Z11ModuleAllocPvj", "GetMaxContinueousHeapChunkSize",
      "CryMemoryGetAllocatedSize", "CryMemoryGetNumAllocated", "CryFlushAll", "CryGetUsedHeapSize",
      "CryGetWastedHeapSize", "CryGetWastedHeapPoolSize", "CryMemoryGetPoolSize", "CryStats",
      "CryResetMemoryAllocProfile", "CryCleanup", "CryModuleGetMemoryInfo", "CrySetAllocFailureSink",
  };
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  // The engine base's own helpers are not part of the library's interface.
  for (const char* hidden : {"_Z14ModuleAllocatem", "_Z13ModuleReleasePv"}) {
    EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
  }
  dlclose(library);
}

// The library's own heap, capped through the environment when the library is loaded: the threadsafe
// death-test style starts the test program afresh, so the child loads the library with the cap.
class CappedLibraryHeapDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("CV_PRIVATE_HEAP_CAP", "8388608", 1);
  }
  void TearDown() override { unsetenv("CV_PRIVATE_HEAP_CAP"); }
};

TEST_F(CappedLibraryHeapDeathTest, ALargeBlockBeyondTheCapEndsTheProcess) {
  EXPECT_EXIT(
      {
        size_t s;
        CryMalloc(16 << 20, s);
      },
      testing::ExitedWithCode(255), "^\\*\\*\\* Memory allocation for 16777232 bytes failed \\*\\*\\*\\*\n$");
}

TEST_F(CappedLibraryHeapDeathTest, SmallBlocksRunningOutOfChunksEndTheProcess) {
  EXPECT_EXIT(
      {
        for (;;) {
          size_t s;
          CryMalloc(200, s);
        }
      },
      testing::ExitedWithCode(255), "Memory allocation for 216 bytes failed");
}

TEST_F(CappedLibraryHeapDeathTest, TheLargestChunkFollowsTheCap) {
  EXPECT_EXIT(
      {
        int largest = GetMaxContinueousHeapChunkSize();
        _exit(largest >= 1048576 && largest <= 8388608 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A sink that allocates breaks its contract; the allocator must still end the process rather than
// wait forever on the class lock that the failing refill holds.
void AllocatingSink(const char* message) {
  ssize_t w = write(STDERR_FILENO, message, std::strlen(message));
  (void)w;
  size_t s;
  CryMalloc(200, s);
  w = write(STDERR_FILENO, "\nreturned\n", 10);
}

TEST_F(CappedLibraryHeapDeathTest, ASinkThatAllocatesDoesNotDeadlock) {
  EXPECT_EXIT(
      {
        CrySetAllocFailureSink(&AllocatingSink);
        for (;;) {
          size_t s;
          CryMalloc(200, s);
        }
      },
      testing::ExitedWithCode(255), "^\\*\\*\\* Memory allocation for 216 bytes failed \\*\\*\\*\\*$");
}

}  // namespace
