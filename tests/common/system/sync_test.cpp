// Events, mutexes, semaphores and waits with the library's result convention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/system/sync.h"
#include "common/system/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 59.9 ms reads as 59, so a caller's lower bound has to leave
// room for that.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(SyncWait, UnsignalledEventTimesOutWith10000) {
  HANDLE e = CvCreateEvent(true);
  ASSERT_NE(e, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(CvWaitForSyncObject(e, 60), 10000u);
  // The bound sits 5 ms below the 60 asked for, so rounding does not fail the test but an early
  // return does. There is no upper bound, as a loaded machine may return late.
  EXPECT_GE(ElapsedMs(start), 55);
  EXPECT_EQ(CvWaitForSyncObject(e, 0), 10000u);
  EXPECT_TRUE(CvCloseSyncObject(e));
}

TEST(SyncWait, ManualAndAutoResetEvents) {
  HANDLE manual = CvCreateEvent(true), autoe = CvCreateEvent(false);
  EXPECT_TRUE(CvSetEvent(manual));
  EXPECT_TRUE(CvSetEvent(autoe));
  EXPECT_EQ(CvWaitForSyncObject(manual, 0), 0u);
  EXPECT_EQ(CvWaitForSyncObject(manual, 0), 0u) << "a manual-reset event stays set";
  EXPECT_EQ(CvWaitForSyncObject(autoe, 0), 0u);
  EXPECT_EQ(CvWaitForSyncObject(autoe, 0), 10000u) << "an auto-reset event is taken by one wait";
  EXPECT_TRUE(CvResetEvent(manual));
  EXPECT_EQ(CvWaitForSyncObject(manual, 0), 10000u);
  CvCloseSyncObject(manual);
  CvCloseSyncObject(autoe);
}

TEST(SyncWait, SignalFromAnotherThreadWakesTheWaiter) {
  HANDLE e = CvCreateEvent(false);
  std::thread t([e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CvSetEvent(e);
  });
  // An auto-reset event stays set until a wait takes it, so the result is 0 even if the other
  // thread sets it before this wait begins. The join precedes the close so that CvSetEvent does
  // not run on a closed handle.
  EXPECT_EQ(CvWaitForSyncObject(e, INFINITE), 0u);
  t.join();
  CvCloseSyncObject(e);
}

// The events are auto-reset, so each wait clears the one it reports and the next round finds just
// event i set. With manual-reset events index 0 would answer every round.
TEST(SyncWaitMultiple, AnyReturnsTheIndexOfTheSignalledObject) {
  HANDLE events[5];
  for (auto& e : events) e = CvCreateEvent(false);
  for (unsigned i = 0; i < 5; ++i) {
    CvSetEvent(events[i]);
    EXPECT_EQ(CvWaitForMultipleSyncObjects(5, events, false, 100), i);
  }
  // The lowest index wins when several are signalled.
  CvSetEvent(events[3]);
  // Set after event 3 on purpose: the answer 1 shows that the index decides, not the order of
  // signalling. That wait takes event 1 alone, so the next one gives 3 and the last finds nothing.
  CvSetEvent(events[1]);
  EXPECT_EQ(CvWaitForMultipleSyncObjects(5, events, false, 0), 1u);
  EXPECT_EQ(CvWaitForMultipleSyncObjects(5, events, false, 0), 3u);
  EXPECT_EQ(CvWaitForMultipleSyncObjects(5, events, false, 10), 10000u);
  for (auto& e : events) CvCloseSyncObject(e);
}

TEST(SyncWaitMultiple, AllWaitsForEveryObjectAndTakesThemTogether) {
  HANDLE events[3];
  for (auto& e : events) e = CvCreateEvent(false);
  CvSetEvent(events[0]);
  CvSetEvent(events[2]);
  EXPECT_EQ(CvWaitForMultipleSyncObjects(3, events, true, 30), 10000u);
  // Nothing was taken by the failed wait-all.
  EXPECT_EQ(CvWaitForSyncObject(events[0], 0), 0u);
  // The check above took event 0, so it is set again. Event 2 is still set from the start, which
  // leaves event 1 as the one the wait-all needs from the other thread.
  CvSetEvent(events[0]);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CvSetEvent(events[1]);
  });
  EXPECT_EQ(CvWaitForMultipleSyncObjects(3, events, true, 2000), 0u);
  t.join();
  for (auto& e : events) EXPECT_EQ(CvWaitForSyncObject(e, 0), 10000u) << "all three auto-reset events taken";
  // The same object twice in a wait-all is an error (1000), not a time-out (10000), although the
  // event is unset at this point.
  HANDLE twice[2] = {events[0], events[0]};
  EXPECT_EQ(CvWaitForMultipleSyncObjects(2, twice, true, 0), 1000u);
  for (auto& e : events) CvCloseSyncObject(e);
}

TEST(SyncWaitMultiple, BadArgumentsGive1000) {
  HANDLE e = CvCreateEvent(true);
  HANDLE bad[2] = {e, nullptr};
  EXPECT_EQ(CvWaitForMultipleSyncObjects(2, bad, false, 0), 1000u);
  EXPECT_EQ(CvWaitForMultipleSyncObjects(0, bad, false, 0), 1000u);
  EXPECT_EQ(CvWaitForSyncObject(INVALID_HANDLE_VALUE, 0), 1000u);
  // The array holds two handles, so a count of 65 has to be turned down before the elements are
  // read.
  EXPECT_EQ(CvWaitForMultipleSyncObjects(65, bad, false, 0), 1000u);
  CvCloseSyncObject(e);
  EXPECT_FALSE(CvCloseSyncObject(nullptr));
  EXPECT_FALSE(CvSetEvent(nullptr));
}

// Entries are counted per owner: two waits need two releases, and a third release fails. The
// checks of exclusion run in other threads because a wait by the owner would simply enter again.
TEST(SyncMutex, OwnershipRecursionAndRelease) {
  HANDLE m = CvCreateMutex();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CvWaitForSyncObject(m, 0), 0u);
  EXPECT_EQ(CvWaitForSyncObject(m, 0), 0u) << "the owner enters again";
  // 12345 is no result of a wait, so the value seen later must come from the call. The flag below
  // starts as true for the same reason.
  std::atomic<unsigned> other{12345};
  std::thread([&] { other = CvWaitForSyncObject(m, 20); }).join();
  EXPECT_EQ(other.load(), 10000u);
  std::atomic<bool> released_by_other{true};
  std::thread([&] { released_by_other = CvReleaseMutex(m); }).join();
  EXPECT_FALSE(released_by_other.load());
  EXPECT_TRUE(CvReleaseMutex(m));
  EXPECT_TRUE(CvReleaseMutex(m));
  EXPECT_FALSE(CvReleaseMutex(m));
  std::thread([&] {
    other = CvWaitForSyncObject(m, 20);
    CvReleaseMutex(m);
  }).join();
  EXPECT_EQ(other.load(), 0u);
  CvCloseSyncObject(m);
}

unsigned TakeAndEnd(void* m) {
  CvWaitForSyncObject(static_cast<HANDLE>(m), 0);
  return 7;  // ends while owning the mutex
}

// The second way for a thread to end. The exit code expected from it is 9; a 0 would mean that
// CvEndThread had returned.
unsigned TakeAndEndThread(void* m) {
  CvWaitForSyncObject(static_cast<HANDLE>(m), 0);
  CvEndThread(9);
  return 0;
}

TEST(SyncMutex, AbandonedMutexGives1000AndPassesOwnership) {
  for (CvThreadStart start : {&TakeAndEnd, &TakeAndEndThread}) {
    HANDLE m = CvCreateMutex();
    HANDLE t = CvBeginThread(start, m, 0);
    ASSERT_NE(t, nullptr);
    // The thread must have ended before the mutex is tried, so that the wait below meets a mutex
    // that is already abandoned and not one still owned.
    ASSERT_EQ(CvWaitForSyncObject(t, 5000), 0u);
    EXPECT_EQ(CvWaitForSyncObject(m, 1000), 1000u) << "abandoned";
    EXPECT_TRUE(CvReleaseMutex(m)) << "the waiter owns it now";
    EXPECT_EQ(CvWaitForSyncObject(m, 0), 0u) << "the abandonment is reported once";
    EXPECT_TRUE(CvReleaseMutex(m));
    unsigned code = 0;
    EXPECT_TRUE(CvGetExitCodeThread(t, &code));
    EXPECT_EQ(code, start == &TakeAndEnd ? 7u : 9u);
    CvCloseSyncObject(t);
    CvCloseSyncObject(m);
  }
}

TEST(SyncMutex, AbandonmentWakesAWaiterAlreadyWaiting) {
  HANDLE m = CvCreateMutex();
  HANDLE go = CvCreateEvent(true);
  struct Args {
    HANDLE m, go;
  } args{m, go};
  HANDLE t = CvBeginThread(
      [](void* p) -> unsigned {
        auto* a = static_cast<Args*>(p);
        CvWaitForSyncObject(a->m, INFINITE);
        CvWaitForSyncObject(a->go, INFINITE);
        return 0;
      },
      &args, 0);
  // Wait until the thread owns the mutex.
  while (CvWaitForSyncObject(m, 0) == 0) {
    // A result of 0 means this thread took the mutex itself, so it gives it back and lets the
    // other one try. The loop ends with 10000, once the other thread holds it.
    CvReleaseMutex(m);
    CrySleep(1);
  }
  std::thread waker([go] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CvSetEvent(go);
  });
  // Waiting before the owner ends: the end hands the mutex over with the abandonment.
  EXPECT_EQ(CvWaitForSyncObject(m, 5000), 1000u);
  EXPECT_TRUE(CvReleaseMutex(m));
  waker.join();
  CvWaitForSyncObject(t, 5000);
  CvCloseSyncObject(t);
  CvCloseSyncObject(go);
  CvCloseSyncObject(m);
}

// The count starts at 0 and may reach 3. Releasing 2 gives 2; releasing 2 more would give 4 and is
// refused as a whole, which the next call proves by reporting 2 as the previous count. One more
// makes 3, enough for exactly three waits.
TEST(SyncSemaphore, CountsAndLimits) {
  HANDLE s = CvCreateSemaphore(3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CvWaitForSyncObject(s, 0), 10000u) << "starts at 0";
  int previous = -1;
  EXPECT_TRUE(CvReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(CvReleaseSemaphore(s, 2, &previous)) << "beyond the maximum";
  EXPECT_TRUE(CvReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CvWaitForSyncObject(s, 0), 0u);
  EXPECT_EQ(CvWaitForSyncObject(s, 0), 10000u);
  EXPECT_FALSE(CvReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(CvCreateSemaphore(0), nullptr);
  CvCloseSyncObject(s);
}

TEST(SignalAndWait, SignalsThenWaits) {
  HANDLE a = CvCreateEvent(false), b = CvCreateEvent(false);
  std::atomic<unsigned> seen{0};
  std::thread t([&] {
    seen = CvWaitForSyncObject(a, 2000);
    CvSetEvent(b);
  });
  EXPECT_EQ(CvSignalAndWait(a, b, 2000), 0u);
  t.join();
  EXPECT_EQ(seen.load(), 0u);
  // Releasing a mutex and waiting in one step.
  HANDLE m = CvCreateMutex();
  CvWaitForSyncObject(m, 0);
  // The other thread has already taken event a, so the wait part times out. The mutex is released
  // all the same: a failed wait does not undo the signal.
  EXPECT_EQ(CvSignalAndWait(m, a, 10), 10000u);
  std::atomic<unsigned> got{1};
  std::thread([&] {
    got = CvWaitForSyncObject(m, 0);
    CvReleaseMutex(m);
  }).join();
  EXPECT_EQ(got.load(), 0u) << "the mutex was released";
  EXPECT_EQ(CvSignalAndWait(m, a, 0), 1000u) << "releasing a mutex not owned fails";
  CvCloseSyncObject(a);
  CvCloseSyncObject(b);
  CvCloseSyncObject(m);
}

TEST(PulseEvent, ReleasesOnlyTheWaitersOfThatMoment) {
  for (bool manual : {true, false}) {
    HANDLE e = CvCreateEvent(manual);
    // Each thread reports "waiting" and starts to wait in one step, so the pulse finds all three.
    // The wait must outlast the main thread's way to the pulse on a loaded machine; the threads
    // the pulse leaves (auto-reset) end by this time-out.
    HANDLE ready = CvCreateSemaphore(3);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        if (CvSignalAndWait(ready, e, 3000) == 0) ++woken;
      });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(CvWaitForSyncObject(ready, 5000), 0u);
    EXPECT_TRUE(CvPulseEvent(e));
    for (auto& t : threads) t.join();
    // A pulse of a manual-reset event frees all three waiters, one of an auto-reset event a single
    // waiter; the other two run into their 3000 ms time-out and are not counted.
    EXPECT_EQ(woken.load(), manual ? 3 : 1) << (manual ? "manual" : "auto");
    EXPECT_EQ(CvWaitForSyncObject(e, 0), 10000u) << "left unsignalled";
    CvCloseSyncObject(ready);
    CvCloseSyncObject(e);
  }
}

// Four threads with 500 waits each match the 2000 single releases, and the maximum is far above
// that, so no release is refused. A lost count would show as a wait that times out and a sum below
// 2000.
TEST(SyncWait, ManyThreadsShareASemaphoreWithoutLosingCounts) {
  HANDLE s = CvCreateSemaphore(1000000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k)
        if (CvWaitForSyncObject(s, 2000) == 0) ++taken;
    });
  for (int k = 0; k < 2000; ++k) CvReleaseSemaphore(s, 1, nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 2000);
  EXPECT_EQ(CvWaitForSyncObject(s, 0), 10000u);
  CvCloseSyncObject(s);
}

}  // namespace
