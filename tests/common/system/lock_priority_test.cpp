/*
 * Drives the lock-order checker, the stack traces it logs and the thread names. Entering pushes a
 * priority on the calling thread's own stack and leaving takes it out again; a priority entered
 * over a higher one is logged as an error but still pushed. Stacks of two or more priorities also
 * go to a callback, once per distinct stack for the whole process. Scenarios therefore run on
 * fresh threads to get empty records, and the tests with a callback use different priorities so
 * that one does not use up another's report.
 */
#include "common/system/lock_priority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/system/thread.h"
#include "support/log_recorder.h"

namespace {

using Manager = PriortyRecordManager;

// The recorder, safe to log into from several threads at once.
class LockedRecorder : public cvtest::LogRecorder {
 public:
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    // The base class appends to a plain vector, which several threads must not do at once. The
    // tests read the entries without this lock, so they have to join their threads first.
    std::lock_guard<std::mutex> guard(lock_);
    cvtest::LogRecorder::Log(level, fmt, args);
  }
  void Warning(EValidatorModule module, EValidatorSeverity severity, const char* fmt, va_list args) override {
    std::lock_guard<std::mutex> guard(lock_);
    cvtest::LogRecorder::Warning(module, severity, fmt, args);
  }

 private:
  std::mutex lock_;
};

// Each scenario runs on a thread of its own, so it starts without a record and leaves none in use.
template <typename F>
void OnNewThread(F f) {
  std::thread t(f);
  // Joining here lets scenarios capture the test's locals by reference and makes everything the
  // thread logged visible to the checks that follow.
  t.join();
}

// Installs a callback for the scope of a test and removes it after.
struct CallbackScope {
  explicit CallbackScope(Manager::HistoryCallback callback) { Manager::SetPushHistoryCallback(std::move(callback)); }
  // The callbacks capture locals of the test by reference. The scope object has to be declared
  // after those locals, so that it is destroyed first and no call can reach a dead variable.
  ~CallbackScope() { Manager::SetPushHistoryCallback(nullptr); }
};

int ErrorsContaining(const cvtest::LogRecorder& log, const std::string& text) {
  int n = 0;
  for (const auto& e : log.entries) {
    if (e.level == K7LOG_ERROR && e.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(LockPriorityTest, NamesTable) {
  EXPECT_STREQ(LockPrioName[0], "LPRIO_NONE");
  EXPECT_STREQ(LockPrioName[3], "LPRIO_OP_REALM");
  EXPECT_STREQ(LockPrioName[5], "LPRIO_OPMAP_QUEUE");
  EXPECT_STREQ(LockPrioName[139], "LPRIO_NFT_LOCK");
  // Giving rfind the position 0 lets it match only at the start of the name, which makes this a
  // prefix test.
  for (const char* name : LockPrioName) EXPECT_EQ(std::string(name).rfind("LPRIO_", 0), 0u) << name;
}

TEST(LockPriorityTest, LowerPriorityOverHigherIsLogged) {
  LockedRecorder log;
  OnNewThread([] {
    EXPECT_TRUE(Manager::EnterLockPriority(3));
    EXPECT_TRUE(Manager::EnterLockPriority(5));
    Manager::LeaveLockPriority(5);
    Manager::LeaveLockPriority(3);
  });
  EXPECT_EQ(ErrorsContaining(log, "LockPriority"), 0) << log.All();

  OnNewThread([] {
    EXPECT_TRUE(Manager::EnterLockPriority(5));
    // The violation is reported, not refused: the call returns true and 3 is on the stack, so it
    // needs its own leave like any other entry.
    EXPECT_TRUE(Manager::EnterLockPriority(3));
    Manager::LeaveLockPriority(3);
    Manager::LeaveLockPriority(5);
  });
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "LockPriority 3:LPRIO_OP_REALM over 5:LPRIO_OPMAP_QUEUE!")) << log.All();
  // The line is followed by the stack trace: one line per frame.
  size_t at = 0;
  while (at < log.entries.size() && log.entries[at].text.find("over 5:") == std::string::npos) ++at;
  // Entries at other levels may stand between the violation and its trace, so the search goes on
  // to the next error. If the violation was never logged, next ends up past the end and the
  // assertion stops the test before the index is used.
  size_t next = at + 1;
  while (next < log.entries.size() && log.entries[next].level != K7LOG_ERROR) ++next;
  ASSERT_LT(next, log.entries.size());
  EXPECT_EQ(log.entries[next].text.substr(0, 4), "\t0: ") << log.All();
}

TEST(LockPriorityTest, EachBadStackReachesTheCallbackOnce) {
  LockedRecorder log;
  std::atomic<int> calls{0};
  // If the once-only rule broke, several threads could be in the callback together. The mutex
  // keeps the copy whole, so the test would fail on the count and not crash.
  std::mutex seen_lock;
  Manager::LockHistory seen;
  CallbackScope scope([&](Manager::LockHistory& h) {
    ++calls;
    std::lock_guard<std::mutex> guard(seen_lock);
    seen = h;
  });
  constexpr int kThreads = 8;
  // The barrier releases the eight threads together, so that they compete to be first to report
  // the same stack.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Manager::EnterLockPriority(17);
      Manager::EnterLockPriority(16);
      Manager::LeaveLockPriority(16);
      Manager::LeaveLockPriority(17);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen.stack, (std::vector<uint16_t>{17, 16}));
  // The second entry is shifted by one before the XOR, which makes the order count: {17, 16} gives
  // 17 ^ 32 = 49, while {16, 17} would give 16 ^ 34 = 50.
  EXPECT_EQ(seen.hash, 17u ^ (16u << 1));
  // Each thread enters both priorities before it leaves either, so whichever thread comes first
  // makes its report while entering.
  EXPECT_EQ(seen.entering, 1);
  // Every thread still logged its violation.
  EXPECT_EQ(ErrorsContaining(log, "LockPriority 16:LPRIO_SPECIALTY_MANAGER over 17:LPRIO_CC_CHAT!"), kThreads);

  // The same stack again, later: logged, not reported.
  OnNewThread([] {
    Manager::EnterLockPriority(17);
    Manager::EnterLockPriority(16);
    Manager::LeaveLockPriority(16);
    Manager::LeaveLockPriority(17);
  });
  // This thread started with an empty record, yet the count stays at 1: the memory of reported
  // stacks is shared and outlives the threads that filled it.
  EXPECT_EQ(calls.load(), 1);
}

TEST(LockPriorityTest, ReleasesOutOfOrderRemoveTheRightEntry) {
  LockedRecorder log;
  std::vector<Manager::LockHistory> reports;
  CallbackScope scope([&](Manager::LockHistory& h) { reports.push_back(h); });
  OnNewThread([] {
    Manager::EnterLockPriority(30);
    Manager::EnterLockPriority(50);
    Manager::EnterLockPriority(50);
    Manager::LeaveLockPriority(30);  // 50 and 50 remain
    Manager::LeaveLockPriority(50);  // the topmost 50
    Manager::EnterLockPriority(20);  // below 50: a violation over the stack {50, 20}
    Manager::LeaveLockPriority(20);
    Manager::LeaveLockPriority(50);
  });
  EXPECT_EQ(ErrorsContaining(log, "not held"), 0) << log.All();
  EXPECT_EQ(ErrorsContaining(log, "LockPriority 20:LPRIO_PLAYER_SESSION over 50:LPRIO_CC_GAME_SCHEDULE!"), 1)
      << log.All();
  // Leaving reports each new stack of two or more (entering 0), entering reports the violation.
  bool found = false;
  for (const auto& r : reports) {
    if (r.entering == 1) {
      EXPECT_EQ(r.stack, (std::vector<uint16_t>{50, 20}));
      // For {50, 20} this is 50 ^ 40 = 26. A hash that still carried a trace of the released 30 or
      // of the second 50 would differ.
      EXPECT_EQ(r.hash, 50u ^ (20u << 1));  // recomputed after the out-of-order release
      found = true;
    }
  }
  // The checks in the loop run only for a report made while entering; without this line the test
  // would pass if there were none.
  EXPECT_TRUE(found);
  EXPECT_EQ(ErrorsContaining(log, "trace empty"), 0) << log.All();
}

TEST(LockPriorityTest, LeavingWhatIsNotHeldChangesNothing) {
  LockedRecorder log;
  OnNewThread([] {
    Manager::EnterLockPriority(10);
    // The stack is {10}, so 11 has nothing to remove. If this leave took the top entry instead,
    // both leaves of 10 would find the stack empty and the message counted below would appear
    // twice.
    Manager::LeaveLockPriority(11);
    Manager::LeaveLockPriority(10);
    Manager::LeaveLockPriority(10);
  });
  EXPECT_EQ(ErrorsContaining(log, "LockPriority 11:LPRIO_WEB_SESSION_NET_SEND"), 0);
  EXPECT_EQ(ErrorsContaining(log, "LockPriority 11:LPRIO_STREAM_SESSION_NET_SEND not held!"), 1) << log.All();
  // 10 was still held, so its first release is quiet and only the second finds the stack empty.
  EXPECT_EQ(ErrorsContaining(log, "LockPriority trace empty! 10:LPRIO_WEB_SESSION missing!"), 1) << log.All();
}

TEST(LockPriorityTest, LeaveBeforeAnyEnter) {
  LockedRecorder log;
  OnNewThread([] {
    // The thread's record has to come into being here, in a leave, and with the right thread id: a
    // wrong id would make the following enter fail with a "not match" error.
    Manager::LeaveLockPriority(5);
    EXPECT_TRUE(Manager::EnterLockPriority(5));
    Manager::LeaveLockPriority(5);
  });
  EXPECT_EQ(ErrorsContaining(log, "LockPriority trace empty! 5:LPRIO_OPMAP_QUEUE missing!"), 1) << log.All();
  EXPECT_EQ(ErrorsContaining(log, "not match"), 0) << log.All();
}

TEST(LockPriorityTest, PrioritiesOutsideTheTable) {
  LockedRecorder log;
  OnNewThread([] {
    EXPECT_FALSE(Manager::EnterLockPriority(140));
    // The stack stores 16-bit values, so the range has to be checked before a priority is
    // narrowed. Otherwise 65536 would turn into 0 and pass for a valid priority.
    EXPECT_FALSE(Manager::EnterLockPriority(0xFFFFFFFFu));
    Manager::LeaveLockPriority(140);
    EXPECT_TRUE(Manager::EnterLockPriority(139));
    Manager::LeaveLockPriority(139);
  });
  EXPECT_EQ(ErrorsContaining(log, "EnterLockPriority priority out of range! 140"), 1) << log.All();
  EXPECT_EQ(ErrorsContaining(log, "LeaveLockPriority priority out of range! 140"), 1) << log.All();
  // The leave of 140 ran on an empty stack, so this shows that the range check comes first and
  // ends the call.
  EXPECT_EQ(ErrorsContaining(log, "trace empty"), 0) << log.All();

  // A record used directly, without the manager. It carries this thread's id, so the calls below
  // get past the thread check and reach the range check.
  PriorityLockRecord record(CryGetCurrentThreadId());
  EXPECT_FALSE(record.EnterLockPriority(140));
  EXPECT_TRUE(record.stack.stack.empty());
  record.LeaveLockPriority(200);
  EXPECT_EQ(ErrorsContaining(log, "LeaveLockPriority priority out of range! 200"), 1) << log.All();
}

TEST(LockPriorityTest, AnotherThreadsRecordIsLeftAlone) {
  LockedRecorder log;
  const uint32_t self = CryGetCurrentThreadId();
  PriorityLockRecord record(self + 1);
  EXPECT_FALSE(record.EnterLockPriority(4));
  record.LeaveLockPriority(4);
  EXPECT_TRUE(record.stack.stack.empty());
  EXPECT_EQ(record.stack.hash, 0u);
  // The calling thread comes first and the record's owner second: on thread 100 the message ends
  // in 100/101.
  const std::string ids = std::to_string(self) + "/" + std::to_string(self + 1);
  EXPECT_EQ(ErrorsContaining(log, "EnterLockPriority thread it not match! " + ids), 1) << log.All();
  EXPECT_EQ(ErrorsContaining(log, "LeaveLockPriority thread it not match! " + ids), 1) << log.All();
}

TEST(LockPriorityTest, StackChecks) {
  PriorityLockRecord::LockStack two;
  two.stack = {60, 61};
  two.hash = 60u ^ (61u << 1);
  PriorityLockRecord::LockStack one;
  one.stack = {60};
  one.hash = 60;
  EXPECT_TRUE(Manager::StackChecked(two));  // no callback: nothing to report
  int calls = 0;
  CallbackScope scope([&](Manager::LockHistory&) { ++calls; });
  // A single lock has no order to check, so such a stack counts as checked even though it was
  // never recorded.
  EXPECT_TRUE(Manager::StackChecked(one));
  EXPECT_FALSE(Manager::StackChecked(two));
  // StackChecked only asks, while CheckStack records the stack and returns true to the first
  // caller alone. That is why the same question is answered false before this call and true after
  // it.
  EXPECT_TRUE(Manager::CheckStack(two));
  EXPECT_FALSE(Manager::CheckStack(two));
  EXPECT_TRUE(Manager::StackChecked(two));
  Manager::LockHistory history;
  Manager::PushHistory(history);
  // The one call comes from PushHistory. Asking about a stack or recording it does not run the
  // callback.
  EXPECT_EQ(calls, 1);
}

// Kept out of line so that it is a frame of its own.
[[gnu::noinline]] int TraceFromHere(std::vector<Manager::LockRecord>* frames) {
  // The call must stay on the very next line, with nothing in between, not even a comment: the
  // expected line number is this one plus one.
  const int line = __LINE__ + 1;
  PrintStackTrace("trace requested by the test", true, frames);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return line;
}

TEST(LockPriorityTest, FramesNameTheCaller) {
  cvtest::LogRecorder log;
  std::vector<Manager::LockRecord> frames;
  const int line = TraceFromHere(&frames);
  bool found = false;
  for (const auto& f : frames) {
    if (f.function.find("TraceFromHere") == std::string::npos) continue;
    found = true;
    EXPECT_NE(f.file.find("lock_priority_test.cpp"), std::string::npos) << f.file;
    // A return address lies behind the call and may already belong to the following line. The
    // frame must still name the line of the call itself.
    EXPECT_EQ(f.line, static_cast<uint32_t>(line));
  }
  EXPECT_TRUE(found) << log.All();
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "trace requested by the test"));
  // The logged frame: "\t<i>: <function>, <file>(<line>), 0x<address>".
  const std::string where = "lock_priority_test.cpp(" + std::to_string(line) + "), 0x";
  bool logged = false;
  for (const auto& e : log.entries) {
    // Both texts must be in the same entry; a function name in one frame and the location in
    // another would prove nothing.
    if (e.text.find("TraceFromHere") != std::string::npos && e.text.find(where) != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged) << log.All();

  // Without logging, frames are still collected and nothing is logged.
  log.Clear();
  std::vector<Manager::LockRecord> quiet;
  PrintStackTrace("not logged", false, &quiet);
  EXPECT_FALSE(quiet.empty());
  EXPECT_EQ(log.Count(), 0u) << log.All();
}

std::string Comm(uint32_t tid) {
  // This is the kernel's own copy of the name, separate from the one CryThreadGetName returns. The
  // entry vanishes when the thread ends, and the result is then an empty string.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadNameTest, NamesAreStoredAndKept) {
  std::atomic<uint32_t> other_id{0};
  // Holds the other thread in its loop until the checks are over, because its name under /proc can
  // be read only while it lives.
  std::atomic<bool> done{false};
  std::thread other([&] {
    other_id = CryGetCurrentThreadId();
    EXPECT_STREQ(CryThreadGetName(other_id), "");
    // The id 0xFFFFFFFF means the calling thread: the name turns up under this thread's real id
    // below.
    CryThreadSetName(0xFFFFFFFFu, "worker-self");
    while (!done) CrySleep(1);
  });
  while (CryThreadGetName(other_id.load())[0] == 0) CrySleep(1);
  EXPECT_STREQ(CryThreadGetName(other_id), "worker-self");
  EXPECT_EQ(Comm(other_id), "worker-self");

  const char* before = CryThreadGetName(other_id);
  CryThreadSetName(other_id, "renamed-by-main-thread");
  EXPECT_STREQ(CryThreadGetName(other_id), "renamed-by-main-thread");
  // The full name has 22 characters. The library keeps them all, while the kernel's copy ends
  // after "renamed-by-main", which is exactly 15.
  EXPECT_EQ(Comm(other_id), "renamed-by-main");  // the system keeps 15 bytes
  EXPECT_STREQ(before, "worker-self");  // an earlier answer stays readable after the rename
  done = true;
  other.join();
  // The number is far above any thread id Linux hands out. An unknown thread gives an empty
  // string, not null, so callers can read the result without a check.
  EXPECT_STREQ(CryThreadGetName(0x7FFFFFF0u), "");
}

}  // namespace
