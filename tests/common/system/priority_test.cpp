// Priority classes and thread priorities of this process: the class reaches every thread, a
// thread's priority is a step within the class, and neither setting undoes the other.
//
// Each case changes the priorities of the whole process, so it runs in a copy of this program
// started for it (a disabled test selected by its name); the copy's verdict is its exit code.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/std_thread.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;

namespace {

constexpr const char* kCopyVariable = "CV_TEST_PRIORITY_COPY";

int NiceOf(unsigned tid) {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  EXPECT_EQ(errno, 0) << "thread " << tid;
  return nice;
}

// The nice value of every thread of this process.
std::map<unsigned, int> NiceOfEveryThread() {
  std::map<unsigned, int> nices;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return nices;
  while (dirent* d = readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    unsigned tid = static_cast<unsigned>(atoi(d->d_name));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) nices[tid] = nice;
  }
  closedir(tasks);
  return nices;
}

// Whether this process may raise a thread's priority again after lowering it: a throwaway thread
// tries it on itself.
bool MayRaisePriorities() {
  bool may = false;
  std::thread([&] {
    if (setpriority(PRIO_PROCESS, 0, 1) == 0) may = setpriority(PRIO_PROCESS, 0, 0) == 0;
  }).join();
  return may;
}

// A thread the library starts, parked until the test ends; its handle names it.
struct ParkedThread {
  HANDLE go = CvCreateEvent(true);
  std::atomic<unsigned> tid{0};
  HANDLE thread = nullptr;
  ParkedThread() {
    thread = CvBeginThread(
        [](void* p) -> unsigned {
          auto* self = static_cast<ParkedThread*>(p);
          self->tid = CryGetCurrentThreadId();
          return CvWaitForSyncObject(self->go, INFINITE);
        },
        this, 0);
    EXPECT_NE(thread, nullptr);
    while (thread != nullptr && tid.load() == 0) std::this_thread::yield();
  }
  ~ParkedThread() {
    CvSetEvent(go);
    if (thread != nullptr) {
      EXPECT_EQ(CvWaitForSyncObject(thread, 30000), 0u);
      CvCloseSyncObject(thread);
    }
    CvCloseSyncObject(go);
  }
};

// A thread the library knows nothing of (a plain std::thread), parked until the test ends.
struct ForeignThread {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<unsigned> tid{0};
  std::thread thread;
  ForeignThread() {
    thread = std::thread([this] {
      tid = static_cast<unsigned>(gettid());
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [this] { return release; });
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~ForeignThread() {
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    thread.join();
  }
};

// Runs the disabled test name in a copy of this program; its exit code, its report in *report.
int RunInCopy(const std::string& name, std::string* report) {
  TempDir dir;
  char exe[4096];
  EXPECT_TRUE(CvGetProcessPath(exe, sizeof exe));
  std::string filter = "--gtest_filter=" + name;
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
  int out = open((dir / "report").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(out, 0);
  int fds[] = {-1, out, out};
  setenv(kCopyVariable, "1", 1);
  HANDLE copy = CvStartProcessWithFds(exe, argv, nullptr, fds, 3);
  unsetenv(kCopyVariable);
  close(out);
  if (copy == nullptr) {
    ADD_FAILURE() << "the copy did not start, errno " << errno;
    return -1;
  }
  EXPECT_EQ(CvWaitForSyncObject(copy, 120000), 0u);
  int code = -1;
  EXPECT_TRUE(CvGetExitCodeProcess(copy, &code));
  CvCloseSyncObject(copy);
  *report = ReadText(dir / "report");
  return code;
}

// Runs the copy and takes over its verdict.
void ExpectCopyPasses(const std::string& name) {
  std::string report;
  int code = RunInCopy(name, &report);
  if (code == 0 && report.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
  EXPECT_EQ(code, 0) << report;
}

#define ONLY_IN_THE_COPY()                                                          \
  if (getenv(kCopyVariable) == nullptr) GTEST_SKIP() << "runs in a started copy"; \
  unsetenv(kCopyVariable)

// ---- the cases, each run in a copy ----

TEST(CvPriorities, DISABLED_ClassReachesEveryThreadAndKeepsThreadPriorities) {
  ONLY_IN_THE_COPY();
  if (!MayRaisePriorities()) GTEST_SKIP() << "this process may not raise priorities";
  const HANDLE self = CvGetCurrentProcess();
  const HANDLE me = CvGetCurrentThread();
  const unsigned main_tid = CryGetCurrentThreadId();
  ASSERT_EQ(main_tid, static_cast<unsigned>(getpid())) << "runs on the process's first thread";
  ParkedThread library;
  ForeignThread foreign;
  unsigned long mask = 0;
  ASSERT_TRUE(CvGetProcessAffinityMask(self, &mask, nullptr));

  struct Step {
    const char* what;
    std::function<bool()> act;
    unsigned priority_class;
    int main_nice, library_nice, other_nice;  // other: every thread but these two
    int main_priority, library_priority;
  } steps[] = {
      {"as started", [] { return true; }, 0x20, 0, 0, 0, 0, 0},
      {"library thread one step down", [&] { return CvSetThreadPriority(library.thread, -1); }, 0x20, 0, 1, 0, 0, -1},
      {"class below normal", [&] { return CvSetPriorityClass(self, 0x4000); }, 0x4000, 10, 11, 10, 0, -1},
      {"main thread time-critical", [&] { return CvSetThreadPriority(me, 15); }, 0x4000, -20, 11, 10, 15, -1},
      {"affinity set", [&] { CvSetAffinity(static_cast<int64_t>(mask)); return true; }, 0x4000, 10, 11, 10, 0, -1},
      {"main thread two steps up", [&] { return CvSetThreadPriority(me, 2); }, 0x4000, 8, 11, 10, 2, -1},
      {"class above normal", [&] { return CvSetPriorityClass(self, 0x8000); }, 0x8000, -7, -4, -5, 2, -1},
      {"library thread idle", [&] { return CvSetThreadPriority(library.thread, -15); }, 0x8000, -7, 19, -5, 2, -15},
      {"class high", [&] { return CvSetPriorityClass(self, 0x80); }, 0x80, -12, 19, -10, 2, -15},
      {"class normal", [&] { return CvSetPriorityClass(self, 0x20); }, 0x20, -2, 19, 0, 2, -15},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(s.act()) << "errno " << errno;
    EXPECT_EQ(CvGetPriorityClass(self), s.priority_class);
    EXPECT_EQ(static_cast<int>(CvGetThreadPriority(me)), s.main_priority);
    EXPECT_EQ(static_cast<int>(CvGetThreadPriority(library.thread)), s.library_priority);
    std::map<unsigned, int> nices = NiceOfEveryThread();
    EXPECT_EQ(nices.count(foreign.tid), 1u);
    for (const auto& [tid, nice] : nices) {
      int expected = tid == main_tid ? s.main_nice : tid == library.tid ? s.library_nice : s.other_nice;
      EXPECT_EQ(nice, expected) << "thread " << tid << (tid == foreign.tid ? " (not the library's)" : "");
    }
  }

  // The main thread stands two steps up: threads started now begin at normal priority within the
  // class, not at their creator's.
  ASSERT_EQ(NiceOf(main_tid), -2);
  ParkedThread started_later;
  EXPECT_EQ(NiceOf(started_later.tid), 0);
  EXPECT_EQ(static_cast<int>(CvGetThreadPriority(started_later.thread)), 0);
  std::atomic<int> std_thread_nice{100};
  CvThread([&] { std_thread_nice = getpriority(PRIO_PROCESS, 0); }).join();
  EXPECT_EQ(std_thread_nice.load(), 0);
  // A priority set right after the start stays.
  ParkedThread set_at_once;
  EXPECT_TRUE(CvSetThreadPriority(set_at_once.thread, 1));
  EXPECT_EQ(NiceOf(set_at_once.tid), -1);
}

TEST(CvPriorities, DISABLED_EveryClassWithEveryThreadPriority) {
  ONLY_IN_THE_COPY();
  if (!MayRaisePriorities()) GTEST_SKIP() << "this process may not raise priorities";
  const HANDLE self = CvGetCurrentProcess();
  const unsigned main_tid = CryGetCurrentThreadId();
  ParkedThread library;
  const int priorities[] = {-15, -2, -1, 0, 1, 2, 15};
  struct Row {
    unsigned priority_class;
    int nice[7];  // of a thread at each of the priorities above
  } rows[] = {
      {0x40, {19, 18, 17, 16, 15, 14, -20}},     {0x4000, {19, 12, 11, 10, 9, 8, -20}},
      {0x20, {19, 2, 1, 0, -1, -2, -20}},        {0x8000, {19, -3, -4, -5, -6, -7, -20}},
      {0x80, {19, -8, -9, -10, -11, -12, -20}},  {0x100, {19, -15, -16, -17, -18, -19, -20}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << r.priority_class);
    ASSERT_TRUE(CvSetPriorityClass(self, r.priority_class)) << "errno " << errno;
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(CvSetThreadPriority(library.thread, priorities[i])) << priorities[i];
      EXPECT_EQ(NiceOf(library.tid), r.nice[i]) << priorities[i];
      EXPECT_EQ(static_cast<int>(CvGetThreadPriority(library.thread)), priorities[i]);
      EXPECT_EQ(CvGetPriorityClass(self), r.priority_class) << priorities[i];
      EXPECT_EQ(NiceOf(main_tid), r.nice[3]) << "the other thread stays at normal";
    }
    // Values the system does not take as thread priorities.
    for (int wrong : {3, -3, 6, -7, 14, 16, -16, 100}) {
      errno = 0;
      EXPECT_FALSE(CvSetThreadPriority(library.thread, wrong)) << wrong;
      EXPECT_EQ(errno, EINVAL) << wrong;
      EXPECT_EQ(NiceOf(library.tid), r.nice[6]) << wrong;
    }
  }
  for (unsigned wrong : {0u, 0x10u, 0x200u, 0x12345u}) {
    errno = 0;
    EXPECT_FALSE(CvSetPriorityClass(self, wrong)) << wrong;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CvGetPriorityClass(self), 0x100u);
  }
  errno = 0;
  HANDLE event = CvCreateEvent(true);
  EXPECT_FALSE(CvSetThreadPriority(event, 0)) << "no thread";
  EXPECT_EQ(CvGetThreadPriority(event), 0x7FFFFFFFu);
  CvCloseSyncObject(event);
}

TEST(CvPriorities, DISABLED_RaisingBeyondWhatTheProcessMayFailsAndChangesNothing) {
  ONLY_IN_THE_COPY();
  if (geteuid() == 0) {
    // Give up what lets root raise priorities, and nothing else: as another user the copy could
    // lose its way to /proc (a chroot whose root only root may enter), which the test is not about.
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    for (__u32* set : {&caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective, &caps[CAP_TO_INDEX(CAP_SYS_NICE)].permitted,
                       &caps[CAP_TO_INDEX(CAP_SYS_NICE)].inheritable})
      *set &= ~CAP_TO_MASK(CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
  }
  if (MayRaisePriorities()) GTEST_SKIP() << "this process may raise priorities";
  const HANDLE self = CvGetCurrentProcess();
  const unsigned main_tid = CryGetCurrentThreadId();
  ParkedThread library;
  EXPECT_TRUE(CvSetPriorityClass(self, 0x4000)) << "lowering needs no right, errno " << errno;
  EXPECT_EQ(NiceOf(main_tid), 10);
  EXPECT_EQ(NiceOf(library.tid), 10);

  errno = 0;
  EXPECT_FALSE(CvSetPriorityClass(self, 0x20));
  EXPECT_TRUE(errno == EACCES || errno == EPERM) << errno;
  EXPECT_EQ(CvGetPriorityClass(self), 0x4000u);
  EXPECT_EQ(NiceOf(main_tid), 10);
  EXPECT_EQ(NiceOf(library.tid), 10);

  errno = 0;
  EXPECT_FALSE(CvSetThreadPriority(library.thread, 1));
  EXPECT_TRUE(errno == EACCES || errno == EPERM) << errno;
  EXPECT_EQ(NiceOf(library.tid), 10);
  EXPECT_EQ(CvGetThreadPriority(library.thread), 0u);

  EXPECT_TRUE(CvSetThreadPriority(library.thread, -1));
  EXPECT_EQ(NiceOf(library.tid), 11);
  EXPECT_TRUE(CvSetPriorityClass(self, 0x40));
  EXPECT_EQ(NiceOf(main_tid), 16);
  EXPECT_EQ(NiceOf(library.tid), 17);
  EXPECT_EQ(CvGetPriorityClass(self), 0x40u);
  EXPECT_EQ(static_cast<int>(CvGetThreadPriority(library.thread)), -1);
}

// ---- this process starts the copies ----

TEST(CvPriorities, ClassReachesEveryThreadAndKeepsThreadPriorities) {
  ExpectCopyPasses("CvPriorities.DISABLED_ClassReachesEveryThreadAndKeepsThreadPriorities");
}

TEST(CvPriorities, EveryClassWithEveryThreadPriority) {
  ExpectCopyPasses("CvPriorities.DISABLED_EveryClassWithEveryThreadPriority");
}

TEST(CvPriorities, RaisingBeyondWhatTheProcessMayFailsAndChangesNothing) {
  ExpectCopyPasses("CvPriorities.DISABLED_RaisingBeyondWhatTheProcessMayFailsAndChangesNothing");
}

}  // namespace
