// Critical sections: recursion, exclusion across threads, try-enter, leaves by a thread that does not
// own the section, the step from one thread to several while a section is held, condition-variable
// sleeps from inside a recursion, and thread ids after a fork.
#include <gtest/gtest.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/system/critical_section.h"
#include "common/system/current_tid.h"
#include "common/system/thread.h"

namespace {

unsigned KernelTid() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// Whether another thread holds cs right now, as seen from a fresh thread.
bool HeldElsewhere(CvCriticalSection* cs) {
  bool entered = false;
  std::thread([&] {
    entered = CvTryEnterCriticalSection(cs);
    if (entered) CvLeaveCriticalSection(cs);
  }).join();
  return !entered;
}

TEST(CvCriticalSections, RecursionIsCountedAndReleasedByTheLastLeave) {
  CvCriticalSection cs;
  CvInitializeCriticalSection(&cs, 0);
  CvEnterCriticalSection(&cs);
  EXPECT_TRUE(CvTryEnterCriticalSection(&cs)) << "the owner enters again without waiting";
  {
    CvCriticalSectionLock hold(&cs);
    EXPECT_EQ(cs.recursion, 3);
  }
  EXPECT_EQ(cs.recursion, 2);
  CvLeaveCriticalSection(&cs);
  EXPECT_TRUE(CvIsCriticalSectionLocked(&cs));
  EXPECT_TRUE(HeldElsewhere(&cs));
  CvLeaveCriticalSection(&cs);
  EXPECT_FALSE(CvIsCriticalSectionLocked(&cs));
  EXPECT_EQ(cs.owner, 0u);
  EXPECT_FALSE(HeldElsewhere(&cs));
  CvDeleteCriticalSection(&cs);
}

TEST(CvCriticalSections, OwnerIsTheKernelThreadId) {
  CvCriticalSection cs;
  CvInitializeCriticalSection(&cs, 0);
  CvEnterCriticalSection(&cs);
  EXPECT_EQ(cs.owner, KernelTid());
  CvLeaveCriticalSection(&cs);
  unsigned other_tid = 0, other_owner = 0;
  std::thread([&] {
    CvCriticalSectionLock hold(&cs);
    other_tid = KernelTid();
    other_owner = cs.owner;
  }).join();
  EXPECT_EQ(other_owner, other_tid);
  EXPECT_NE(other_tid, KernelTid());
  CvDeleteCriticalSection(&cs);
}

// A leave from a thread that does not hold the section must neither release it under its owner nor
// change the owner's count.
TEST(CvCriticalSections, LeaveByAnotherThreadChangesNothing) {
  CvCriticalSection cs;
  CvInitializeCriticalSection(&cs, 0);
  CvEnterCriticalSection(&cs);
  CvEnterCriticalSection(&cs);
  std::thread([&] {
    CvLeaveCriticalSection(&cs);
    CvLeaveCriticalSection(&cs);
    CvLeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(cs.recursion, 2);
  EXPECT_TRUE(HeldElsewhere(&cs));
  CvLeaveCriticalSection(&cs);
  EXPECT_TRUE(HeldElsewhere(&cs));
  CvLeaveCriticalSection(&cs);
  EXPECT_FALSE(HeldElsewhere(&cs));
  // A leave of a free section leaves it free.
  CvLeaveCriticalSection(&cs);
  EXPECT_EQ(cs.lock, 0);
  EXPECT_FALSE(HeldElsewhere(&cs));
  CvDeleteCriticalSection(&cs);
}

// Threads add to a plain counter inside nested entries; any entry that let two threads in at once
// loses increments. Rows without and with spinning, and with try-enter loops beside blocking entries.
TEST(CvCriticalSections, ExcludesAcrossThreads) {
  struct Row {
    int spin_count;
    bool try_enter;
  };
  const Row rows[] = {{0, false}, {4000, false}, {0, true}, {4000, true}};
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  for (const Row& row : rows) {
    CvCriticalSection cs;
    CvInitializeCriticalSection(&cs, row.spin_count);
    long counter = 0;
    int nested_seen_wrong = 0;
    std::atomic<int> try_failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (row.try_enter && t % 2 == 0) {
            while (!CvTryEnterCriticalSection(&cs)) {
              ++try_failures;
              std::this_thread::yield();
            }
          } else {
            CvEnterCriticalSection(&cs);
          }
          {
            CvCriticalSectionLock nested(&cs);
            long seen = counter;
            counter = seen + 1;
            if (cs.recursion != 2 || cs.owner != CvCurrentTid()) ++nested_seen_wrong;
          }
          CvLeaveCriticalSection(&cs);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds) << "spin " << row.spin_count << " try " << row.try_enter;
    EXPECT_EQ(nested_seen_wrong, 0);
    EXPECT_EQ(cs.lock, 0);
    EXPECT_EQ(cs.owner, 0u);
    CvDeleteCriticalSection(&cs);
  }
}

// A section entered while the process had one thread (no atomic operations then) must still keep
// out a thread started afterwards, and its leave must wake that thread.
TEST(CvCriticalSections, HeldAcrossTheFirstThreadStart) {
  if (!__libc_single_threaded) GTEST_SKIP() << "the process already runs several threads";
  CvCriticalSection cs;
  CvInitializeCriticalSection(&cs, 0);
  CvEnterCriticalSection(&cs);
  std::atomic<bool> tried{false}, entered{false}, try_result{true};
  std::thread waiter([&] {
    try_result = CvTryEnterCriticalSection(&cs);
    tried = true;
    CvEnterCriticalSection(&cs);
    entered = true;
    CvLeaveCriticalSection(&cs);
  });
  while (!tried) std::this_thread::yield();
  EXPECT_FALSE(try_result.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load()) << "the thread entered a section held by another";
  CvLeaveCriticalSection(&cs);
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(cs.lock, 0);
  CvDeleteCriticalSection(&cs);
}

struct CvForm {
  void (*init)(CvConditionVariable*);
  int (*sleep)(CvConditionVariable*, CvCriticalSection*, unsigned);
  void (*wake)(CvConditionVariable*);
  void (*destroy)(CvConditionVariable*);
  const char* name;
};

// A sleep from inside a recursion leaves the section completely (the waker gets in) and comes back
// with the same depth; a sleep by a thread that does not hold the section fails at once.
TEST(CvConditionVariables, SleepLeavesEveryLevelAndRestoresThem) {
  const CvForm forms[] = {
      {InitializeConditionVariable_fn, SleepConditionVariableCS_fn, WakeConditionVariable_fn,
       DestroyConditionVariable_fn, "system"},
      {CvFallbackInitConditionVariable, CvFallbackSleepConditionVariable, CvFallbackWakeConditionVariable,
       CvFallbackDestroyConditionVariable, "fallback"},
  };
  for (const CvForm& f : forms) {
    CvConditionVariable cv;
    CvCriticalSection cs;
    CvInitializeCriticalSection(&cs, 0);
    f.init(&cv);
    EXPECT_EQ(f.sleep(&cv, &cs, 10), 0) << f.name << ": sleeping without the section";
    bool flag = false;  // under the section
    std::atomic<bool> sleeper_in{false};
    std::atomic<int> result{-1}, depth_after{-1};
    std::thread sleeper([&] {
      CvEnterCriticalSection(&cs);
      CvEnterCriticalSection(&cs);
      CvEnterCriticalSection(&cs);
      sleeper_in = true;
      int r = 2;
      while (!flag && r == 2) r = f.sleep(&cv, &cs, 5000);
      result = r;
      depth_after = CvIsCriticalSectionLocked(&cs) ? cs.recursion : 0;
      for (int i = 0; i < 3; ++i) CvLeaveCriticalSection(&cs);
    });
    while (!sleeper_in) std::this_thread::yield();
    // The waker gets in only once the sleeper let go of all three levels.
    bool got_in = false;
    for (int tries = 0; tries < 4000 && !got_in; ++tries) {
      got_in = CvTryEnterCriticalSection(&cs);
      if (!got_in) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(got_in) << f.name << ": the sleeper kept the section";
    if (got_in) {
      flag = true;
      f.wake(&cv);
      CvLeaveCriticalSection(&cs);
    }
    sleeper.join();
    EXPECT_EQ(result.load(), 2) << f.name;
    EXPECT_EQ(depth_after.load(), 3) << f.name;
    EXPECT_FALSE(HeldElsewhere(&cs)) << f.name;
    f.destroy(&cv);
    CvDeleteCriticalSection(&cs);
  }
}

TEST(CvCurrentThreadIds, ForkedChildHasItsOwnId) {
  const unsigned parent = CvCurrentTid();
  EXPECT_EQ(parent, KernelTid());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CvCriticalSection cs;
    CvInitializeCriticalSection(&cs, 0);
    CvEnterCriticalSection(&cs);
    bool ok = CvCurrentTid() == KernelTid() && CvCurrentTid() != parent && cs.owner == KernelTid();
    CvLeaveCriticalSection(&cs);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
