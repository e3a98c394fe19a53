// Per-thread scratch stacks: the push/pop/resize figures, refused negative lengths, one stack per
// thread, and stacks of ended threads given back.
#include "common/scratch/extended_stack.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/module_allocator.h"
#include "support/log_recorder.h"

namespace {

ModuleMemoryInfo LibraryInfo() {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the figures come
  // from the copy under test. The dlclose below just gives back the reference taken here.
  void* library = dlopen("libcvcommon.so", RTLD_NOW | RTLD_NOLOAD);
  auto read = reinterpret_cast<void (*)(ModuleMemoryInfo*)>(dlsym(library, "CryModuleGetMemoryInfo"));
  ModuleMemoryInfo info{};
  read(&info);
  dlclose(library);
  return info;
}

// Each test gets a manager of its own, and Destruct also frees a stack that the main thread still
// holds, so the next test can request one again.
class ExtendedStackTest : public ::testing::Test {
 protected:
  void SetUp() override { ExtendedStackManager::Instantiate(); }
  void TearDown() override { ExtendedStackManager::Destruct(); }
};

TEST_F(ExtendedStackTest, PushPopResize) {
  ExtendedStackManager* manager = ExtendedStackManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ExtendedStack::Get(), nullptr);
  ExtendedStack* stack = manager->Request(100);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(ExtendedStack::Get(), stack);
  EXPECT_EQ(manager->Stack(), stack);

  unsigned char* a = stack->Push(60);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5C, 60);
  // 60 + 50 is more than 100, so the push is refused as a whole and the 60 bytes stay in use. The
  // same goes for popping 80 when only 60 are in use.
  EXPECT_EQ(stack->Push(50), nullptr);
  EXPECT_EQ(stack->Remaining(), 40);
  stack->Pop(80);
  EXPECT_EQ(stack->Consumed(), 60);

  // A size below the 60 bytes in use is refused. Growing to 200 leaves 200 - 60 = 140 free.
  EXPECT_FALSE(stack->Resize(30));
  EXPECT_TRUE(stack->Resize(200));
  EXPECT_EQ(stack->Size(), 200);
  EXPECT_EQ(stack->Remaining(), 140);
  // Resizing may move the block, so the old pointer is not used from here on. The new push starts
  // at offset 60, which makes b - 60 the start of the block.
  unsigned char* b = stack->Push(10);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(b[i - 60], 0x5C) << "the bytes in use moved with the block";
  stack->Pop(10);
  stack->Pop(60);
  EXPECT_EQ(stack->Consumed(), 0);
  // A push of exactly the full size is accepted and starts at the beginning of the block again.
  EXPECT_EQ(stack->Push(200), b - 60);
}

TEST_F(ExtendedStackTest, NegativeLengthsAreRefused) {
  ExtendedStack* stack = ExtendedStackManager::GetInstance()->Request(100);
  ASSERT_NE(stack, nullptr);
  ASSERT_NE(stack->Push(30), nullptr);
  cvtest::LogRecorder log;
  struct Row {
    const char* what;
    int n;
  } rows[] = {{"minus one", -1}, {"minus consumed", -30}, {"minus a lot", -1000000}, {"int min", INT32_MIN}};
  for (const Row& row : rows) {
    log.Clear();
    EXPECT_EQ(stack->Push(row.n), nullptr) << row.what;
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "negative length")) << row.what;
    log.Clear();
    stack->Pop(row.n);
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "negative length")) << row.what;
    EXPECT_EQ(stack->Consumed(), 30) << row.what;
    EXPECT_EQ(stack->Remaining(), 70) << row.what;
    EXPECT_FALSE(stack->Resize(row.n)) << row.what;
    EXPECT_EQ(stack->Size(), 100);
  }
  // Uses a new thread because this one already has a stack, and a second request would be refused
  // for that reason instead of the negative length.
  std::thread([] {
    cvtest::LogRecorder inner;
    EXPECT_EQ(ExtendedStackManager::GetInstance()->Request(-5), nullptr);
    EXPECT_EQ(ExtendedStack::Get(), nullptr);
  }).join();
}

TEST_F(ExtendedStackTest, OneStackPerThread) {
  ExtendedStackManager* manager = ExtendedStackManager::GetInstance();
  ExtendedStack* mine = manager->Request(64);
  ASSERT_NE(mine, nullptr);
  cvtest::LogRecorder log;
  // A second request on the same thread gets null and leaves the first stack in place. The message
  // names the new size before the old one.
  EXPECT_EQ(manager->Request(128), nullptr);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, "already exists! (request, previous)(128, 64)\n"));
  ExtendedStack* other = nullptr;
  std::thread([&] {
    other = manager->Request(32);
    EXPECT_EQ(ExtendedStack::Get(), other);
    EXPECT_EQ(manager->Stack(), other);
  }).join();
  // The pointer is compared by value only, since the stack behind it was released when its thread
  // ended.
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  EXPECT_EQ(ExtendedStack::Get(), mine);
  EXPECT_EQ(manager->Count(), 1) << "the ended thread's stack is gone";
}

TEST_F(ExtendedStackTest, EndedThreadsGiveTheirStacksBack) {
  ExtendedStackManager* manager = ExtendedStackManager::GetInstance();
  ModuleMemoryInfo before = LibraryInfo();
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([manager] {
        ExtendedStack* s = manager->Request(4096);
        ASSERT_NE(s, nullptr);
        std::memset(s->Push(4096), 1, 4096);
        // All 4096 bytes are in use when the stack grows, so this also covers giving back the
        // smaller block.
        ASSERT_TRUE(s->Resize(8192));
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(manager->Count(), 0);
  ModuleMemoryInfo after = LibraryInfo();
  // Differences are compared because the library may hold other memory throughout the test.
  EXPECT_EQ(after.allocationCount - before.allocationCount, after.freeCount - before.freeCount);
  // Eight rounds of eight threads with at least three allocations each make 192. This proves that
  // the counters saw the work, since two differences of 0 would also be equal.
  EXPECT_GE(after.allocationCount - before.allocationCount, 64 * 3);
  EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, after.bytesFreed - before.bytesFreed);
}

// Does without the fixture because it has to see the state before the first Instantiate: no
// manager, and a thread index of 0xFFFFFFFF.
TEST(ExtendedStackManagerLife, DestructFreesWhatIsLeftAndAllowsANewStart) {
  EXPECT_EQ(ExtendedStackManager::GetInstance(), nullptr);
  EXPECT_EQ(ExtendedStack::TLS_INDEX, 0xFFFFFFFFu);
  ExtendedStackManager::Instantiate();
  ExtendedStackManager* first = ExtendedStackManager::GetInstance();
  ExtendedStackManager::Instantiate();
  // A second Instantiate keeps the existing manager and is not counted, so the single Destruct
  // below is enough to remove it.
  EXPECT_EQ(ExtendedStackManager::GetInstance(), first);
  EXPECT_NE(ExtendedStack::TLS_INDEX, 0xFFFFFFFFu);
  // This stack is left in place on purpose. The main thread does not end here, so Destruct has to
  // free it, and the later request on the same thread works only if no trace of it remains.
  ASSERT_NE(first->Request(10), nullptr);
  ExtendedStackManager::Destruct();
  EXPECT_EQ(ExtendedStackManager::GetInstance(), nullptr);
  EXPECT_EQ(ExtendedStack::TLS_INDEX, 0xFFFFFFFFu);
  EXPECT_EQ(ExtendedStack::Get(), nullptr);
  ExtendedStackManager::Destruct();  // nothing to do
  ExtendedStackManager::Instantiate();
  EXPECT_NE(ExtendedStackManager::GetInstance()->Request(10), nullptr);
  ExtendedStackManager::Destruct();
}

}  // namespace
