// Threads, processes, the shell stand-in and the self-restart.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/critical_section.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "common/system/thread.h"
#include "common/system/time_utils.h"
#include "support/test_files.h"

using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;

namespace {

// The number of threads of this process.
int ThreadsOfThisProcess() {
  // The task folder has one entry per thread, named by its id; the names starting with a dot are
  // the folder itself and its parent.
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* d = readdir(tasks))
    if (d->d_name[0] != '.') ++n;
  closedir(tasks);
  return n;
}

TEST(CvThreads, BeginWaitExitCodeAndIds) {
  std::atomic<unsigned> tid{0};
  HANDLE t = CvBeginThread(
      [](void* p) -> unsigned {
        static_cast<std::atomic<unsigned>*>(p)->store(CryGetCurrentThreadId());
        return 42;
      },
      &tid, 64 * 1024);
  ASSERT_NE(t, nullptr);
  // The wait for the end comes first: only then are the exit code and the id stored by the thread
  // final.
  EXPECT_EQ(CvWaitForSyncObject(t, 5000), 0u);
  unsigned code = 0;
  EXPECT_TRUE(CvGetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(tid.load(), 0u);
  EXPECT_NE(tid.load(), CryGetCurrentThreadId());
  EXPECT_EQ(CvWaitForSyncObject(t, 0), 0u) << "an ended thread stays signalled";
  CvCloseSyncObject(t);
  EXPECT_EQ(CvBeginThread(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(CvGetCurrentThread(), CvGetCurrentThread());
  // The handle of the current thread is not the caller's to close, so the close is refused. The
  // line above shows that repeated calls give the same handle.
  EXPECT_FALSE(CvCloseSyncObject(CvGetCurrentThread()));
}

// Closing the handle gives up the caller's reference and does not end the thread, which goes on
// waiting for the event.
TEST(CvThreads, HandleClosedWhileTheThreadRuns) {
  HANDLE go = CvCreateEvent(true);
  HANDLE t = CvBeginThread([](void* p) -> unsigned { return CvWaitForSyncObject(static_cast<HANDLE>(p), 5000); }, go, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CvCloseSyncObject(t));
  CvSetEvent(go);
  // With the handle closed there is nothing left to wait on, so this pause gives the thread time
  // to leave its wait before the event is closed.
  CrySleep(20);
  CvCloseSyncObject(go);
}

// The settings are applied at once, while a new thread may not have got going yet. Fifty starts
// give that window many chances to show. The threads are parked on the event, so none can end
// before it has been set up.
TEST(CvThreads, PriorityAndAffinityCanBeSetRightAfterTheStart) {
  unsigned long process_mask = 0;
  ASSERT_TRUE(CvGetProcessAffinityMask(CvGetCurrentProcess(), &process_mask, nullptr));
  HANDLE go = CvCreateEvent(true);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 50; ++i) {
    HANDLE t = CvBeginThread([](void* p) -> unsigned { return CvWaitForSyncObject(static_cast<HANDLE>(p), 10000); }, go, 0);
    ASSERT_NE(t, nullptr);
    threads.push_back(t);
    // Lowering the priority needs no privilege.
    EXPECT_TRUE(CvSetThreadPriority(t, -1)) << i;
    // 0x7FFFFFFF is the answer when the priority cannot be read; it cannot be confused with a real
    // one such as -1.
    EXPECT_NE(CvGetThreadPriority(t), 0x7FFFFFFFu) << i;
    // The call returns the mask that was in force before. A new thread starts with the process's
    // mask, so setting that same mask must also return it.
    EXPECT_EQ(CvSetThreadAffinityMask(t, static_cast<uint64_t>(process_mask)), static_cast<uint64_t>(process_mask)) << i;
  }
  // The event is manual-reset, so this one call releases all fifty threads.
  CvSetEvent(go);
  for (HANDLE t : threads) {
    EXPECT_EQ(CvWaitForSyncObject(t, 10000), 0u);
    CvCloseSyncObject(t);
  }
  CvCloseSyncObject(go);
}

// The sleeps cover whole and broken milliseconds and one below a millisecond. Just a lower bound
// is checked, a little under the time asked for, since a loaded machine may wake the thread late.
TEST(CvThreads, SleepUSleepAndCpus) {
  struct Case {
    unsigned us;
    long min_us;
  } cases[] = {{2500, 2400}, {3000, 2900}, {12345, 12300}, {150, 140}};
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    CvUSleep(c.us);
    long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_GE(took, c.min_us) << c.us;
  }
  int a = 0, b = 0, c = 0;
  CvGetNumCPUs(&a, &b, &c);
  EXPECT_GE(b, 1);
  EXPECT_EQ(b, c);
  // Integer division: 8 processors give 4, and a single one gives 0, so the first value may be 0.
  EXPECT_EQ(a, b / 2);
  CvGetNumCPUs(nullptr, nullptr, nullptr);
}

TEST(CvThreads, AffinityAndPriority) {
  unsigned long process_mask = 0, system_mask = 0;
  ASSERT_TRUE(CvGetProcessAffinityMask(CvGetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_NE(process_mask, 0ul);
  uint64_t mask = 0;
  EXPECT_TRUE(CvGetThreadAffinityMask(CvGetCurrentThread(), mask));
  // The thread's mask is compared in its low 32 bits: on a machine with more processors than that,
  // the bits above are cut from the process's mask first.
  EXPECT_EQ(mask, process_mask & 0xFFFFFFFFull);
  // Bind a helper thread to its first allowed processor and back.
  unsigned long first = process_mask & (~process_mask + 1);
  std::atomic<uint64_t> previous{0};
  std::thread([&] {
    // Done in a helper thread that ends right after, so neither the binding nor the lowered
    // priority stays with the main thread. Raising the priority again could need a privilege.
    previous = CvSetThreadAffinityMask(CvGetCurrentThread(), static_cast<uint64_t>(first));
    EXPECT_TRUE(CvSetThreadPriority(CvGetCurrentThread(), -2));
    EXPECT_EQ(static_cast<int>(CvGetThreadPriority(CvGetCurrentThread())), -2);
  }).join();
  EXPECT_EQ(previous.load(), static_cast<uint64_t>(process_mask));
  // Normal class when the tests run at the normal nice value (not under "nice ctest").
  errno = 0;
  // getpriority may return -1 as a proper nice value, so failure shows in errno alone, which is
  // why it is cleared before the call.
  if (getpriority(PRIO_PROCESS, 0) == 0 && errno == 0) {
    EXPECT_EQ(CvGetPriorityClass(CvGetCurrentProcess()), 0x20u);
  }
  EXPECT_FALSE(CvSetPriorityClass(CvGetCurrentProcess(), 0x12345));
  CvSetThreadName("cv-test-thread");
}

TEST(CvThreads, ProcessAffinityBindsThreadsAlreadyRunning) {
  unsigned long process_mask = 0;
  ASSERT_TRUE(CvGetProcessAffinityMask(CvGetCurrentProcess(), &process_mask, nullptr));
  // The lowest set bit: adding 1 to the complement negates the mask, and the AND keeps the one bit
  // both share. With 0b1100 the complement plus 1 ends in 0100, which leaves 0b0100, processor 2.
  unsigned long first = process_mask & (~process_mask + 1);
  // The lowest bit equals the whole mask when it is the sole one. Binding to it would then change
  // nothing and the test could not tell success from failure.
  if (first == process_mask) GTEST_SKIP() << "only one processor allowed here";
  // A thread that runs before the mask is set and reports its own mask after.
  HANDLE set = CvCreateEvent(true);
  std::atomic<uint64_t> seen{0};
  std::thread other([&] {
    CvWaitForSyncObject(set, 10000);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Id 0 means the calling thread, so this reads the mask of a thread that existed before the
    // change. On failure seen stays 0, which no valid mask equals, and the comparison fails.
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return;
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
      if (CPU_ISSET(i, &cpus)) m |= 1ull << i;
    seen = m;
  });
  EXPECT_TRUE(CvSetProcessAffinityMask(CvGetCurrentProcess(), first));
  CvSetEvent(set);
  other.join();
  EXPECT_EQ(seen.load(), static_cast<uint64_t>(first));
  // The full mask is given back, since the binding holds for the whole process and would otherwise
  // carry over into the tests that follow.
  EXPECT_TRUE(CvSetProcessAffinityMask(CvGetCurrentProcess(), process_mask));
  CvCloseSyncObject(set);
}

// Entries are counted: after two, one leave still holds the section and the second frees it. The
// locked query answers for the calling thread, so another thread gets false while the section is
// held, and its attempt to enter fails too.
TEST(CvCriticalSections, LockedByTheCallingThreadOnly) {
  CvCriticalSection cs;
  CvInitializeCriticalSection(&cs, 400);
  EXPECT_FALSE(CvIsCriticalSectionLocked(&cs));
  CvEnterCriticalSection(&cs);
  CvEnterCriticalSection(&cs);
  EXPECT_TRUE(CvIsCriticalSectionLocked(&cs));
  std::atomic<bool> seen{true}, entered{true};
  std::thread([&] {
    seen = CvIsCriticalSectionLocked(&cs);
    entered = CvTryEnterCriticalSection(&cs);
  }).join();
  EXPECT_FALSE(seen.load());
  EXPECT_FALSE(entered.load());
  CvLeaveCriticalSection(&cs);
  EXPECT_TRUE(CvIsCriticalSectionLocked(&cs));
  CvLeaveCriticalSection(&cs);
  EXPECT_FALSE(CvIsCriticalSectionLocked(&cs));
  CvDeleteCriticalSection(&cs);
}

// One set of condition variable functions, so that the same test body runs on either
// implementation. The test reads a result of 2 from sleep as woken and 1 as timed out.
struct CvForm {
  void (*init)(CvConditionVariable*);
  int (*sleep)(CvConditionVariable*, CvCriticalSection*, unsigned);
  void (*wake)(CvConditionVariable*);
  void (*wake_all)(CvConditionVariable*);
  void (*destroy)(CvConditionVariable*);
  const char* name;
};

TEST(CvConditionVariables, WakeOneAndWakeAllInBothForms) {
  CvForm forms[] = {
      {InitializeConditionVariable_fn, SleepConditionVariableCS_fn, WakeConditionVariable_fn,
       WakeAllConditionVariable_fn, DestroyConditionVariable_fn, "system"},
      {CvFallbackInitConditionVariable, CvFallbackSleepConditionVariable, CvFallbackWakeConditionVariable,
       CvFallbackWakeAllConditionVariable, CvFallbackDestroyConditionVariable, "fallback"},
  };
  for (const CvForm& f : forms) {
    for (bool all : {false, true}) {
      CvConditionVariable cv;
      CvCriticalSection cs;
      CvInitializeCriticalSection(&cs, 0);
      f.init(&cv);
      std::atomic<int> woken{0}, waiting{0}, timed_out{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
          CvEnterCriticalSection(&cs);
          // Counted while the section is held. The section becomes free again only when the thread
          // sleeps, so the main thread cannot read 3 while one of them is still on its way to the
          // wait.
          ++waiting;
          // Long enough that a loaded machine still wakes the waiters before their time runs out.
          int r = f.sleep(&cv, &cs, 1000);
          EXPECT_TRUE(CvIsCriticalSectionLocked(&cs)) << "the section is entered again";
          if (r == 2) ++woken;
          if (r == 1) ++timed_out;
          CvLeaveCriticalSection(&cs);
        });
      // All three inside the wait: each entered the section and left it by sleeping.
      for (;;) {
        CvEnterCriticalSection(&cs);
        bool ready = waiting.load() == 3;
        CvLeaveCriticalSection(&cs);
        if (ready) break;
        CrySleep(1);
      }
      CrySleep(20);
      // The wake is sent with the section held, so a woken thread can return from its sleep only
      // after the leave below.
      CvEnterCriticalSection(&cs);
      if (all) f.wake_all(&cv);
      else f.wake(&cv);
      CvLeaveCriticalSection(&cs);
      for (auto& t : threads) t.join();
      // With a single wake one thread returns woken and the other two time out after their 1000
      // ms, so the two counters add up to 3 in either case.
      EXPECT_EQ(woken.load(), all ? 3 : 1) << f.name << (all ? " wake-all" : " wake");
      EXPECT_EQ(timed_out.load(), all ? 0 : 2) << f.name;
      f.destroy(&cv);
      CvDeleteCriticalSection(&cs);
    }
  }
}

TEST(CvProcesses, StartWaitAndExitCodes) {
  const char* t_argv[] = {"true", nullptr};
  HANDLE t = CvStartProcess("/bin/true", t_argv, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(CvWaitForSyncObject(t, 5000), 0u);
  int code = -1;
  EXPECT_TRUE(CvGetExitCodeProcess(t, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(CvGetProcessId(t), 0u);
  CvCloseSyncObject(t);
  // No argument vector is given here: the start has to work without one.
  HANDLE f = CvStartProcess("/bin/false", nullptr, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(CvWaitForSyncObject(f, 5000), 0u);
  EXPECT_TRUE(CvGetExitCodeProcess(f, &code));
  EXPECT_EQ(code, 1);
  CvCloseSyncObject(f);
  // A program that cannot be run is reported by the start itself, as a null handle, and not by an
  // exit code later.
  EXPECT_EQ(CvStartProcess("/nonexistent/program", nullptr, nullptr), nullptr);
  EXPECT_EQ(CvGetCurrentProcessId(), static_cast<unsigned>(getpid()));
  EXPECT_EQ(CvGetProcessId(CvGetCurrentProcess()), static_cast<unsigned>(getpid()));
}

// The thread ids of process pid.
std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  // An empty list stands for a process that has no task folder any more.
  if (tasks == nullptr) return tids;
  while (dirent* d = readdir(tasks))
    if (d->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(d->d_name)));
  closedir(tasks);
  return tids;
}

// A child with threads of its own: it says it is ready once they run, then waits to be killed.
TEST(CvProcesses, DISABLED_ThreadedChild) {
  const char* marker = getenv("CV_TEST_THREADED_CHILD_READY");
  // Without the variable the test ends at once; a run that includes disabled tests would otherwise
  // stay here for good.
  if (marker == nullptr) return;
  for (int i = 0; i < 3; ++i) {
    std::thread([] {
      for (;;) pause();
    }).detach();
  }
  while (ThreadsOfThisProcess() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Written only when the first thread and the three others are listed, so a parent that sees the
  // marker finds at least four threads.
  cvtest::WriteText(marker, "ready");
  for (;;) pause();
}

TEST(CvProcesses, PriorityAndAffinityActOnAStartedChild) {
  TempDir dir;
  std::string marker = dir / "ready";
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof exe));
  // The variable is set just around the start: the child inherits it, and this process does not
  // keep it for later tests.
  setenv("CV_TEST_THREADED_CHILD_READY", marker.c_str(), 1);
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=CvProcesses.DISABLED_ThreadedChild",
                        nullptr};
  HANDLE child = CvStartProcess(exe, argv, nullptr);
  unsetenv("CV_TEST_THREADED_CHILD_READY");
  ASSERT_NE(child, nullptr);
  pid_t pid = static_cast<pid_t>(CvGetProcessId(child));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Exists(marker)) << "the child did not start its threads";

  // Every thread of the child takes the class. One of them (not the first) stands a step down
  // within the child's class, as the child would have set it: it keeps that step.
  std::vector<pid_t> child_threads = ThreadsOf(pid);
  ASSERT_GE(child_threads.size(), 4u);
  // The last thread listed is taken, or the first if the last is the process's main thread. A
  // thread other than the main one shows that the class is applied per thread.
  pid_t stepped = child_threads.back() != pid ? child_threads.back() : child_threads.front();
  // Linux sets the nice value of the one thread with this id. Nice 1 is one step below the normal
  // class's 0.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(stepped), 1), 0);
  unsigned own_class = CvGetPriorityClass(CvGetCurrentProcess());
  int own_nice = getpriority(PRIO_PROCESS, 0);
  struct Case {
    unsigned priority_class;
    // The nice value a thread at normal priority has in this class. The stepped thread is expected
    // one higher: 11 in the first class, 17 in the second. The order goes downwards, from 10 to
    // 16, so neither step raises a priority.
    int nice;
  } lower[] = {{0x4000, 10}, {0x40, 16}};  // raising it would need a privilege
  for (const Case& c : lower) {
    EXPECT_TRUE(CvSetPriorityClass(child, c.priority_class)) << c.priority_class << " errno " << errno;
    EXPECT_EQ(CvGetPriorityClass(child), c.priority_class);
    for (pid_t tid : ThreadsOf(pid)) {
      errno = 0;
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), tid == stepped ? c.nice + 1 : c.nice)
          << "class " << c.priority_class << " thread " << tid;
    }
  }
  // A call that ignored its handle and acted on the caller would show here, as the caller's class
  // and nice value were noted before.
  EXPECT_EQ(CvGetPriorityClass(CvGetCurrentProcess()), own_class) << "this process keeps its own";
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_nice);

  unsigned long own_mask = 0;
  ASSERT_TRUE(CvGetProcessAffinityMask(CvGetCurrentProcess(), &own_mask, nullptr));
  unsigned long first = own_mask & (~own_mask + 1);
  // With a single allowed processor the binding would change nothing, so this part is left out.
  if (first != own_mask) {
    EXPECT_TRUE(CvSetProcessAffinityMask(child, first)) << "errno " << errno;
    unsigned long child_mask = 0;
    EXPECT_TRUE(CvGetProcessAffinityMask(child, &child_mask, nullptr));
    EXPECT_EQ(child_mask, first);
    // Every thread of the child, not only its first.
    int threads = 0;
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    while (dirent* d = readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      cpu_set_t set;
      // The kernel is asked about each thread by its id, independently of the library's own query
      // above, which gives one mask for the process.
      ASSERT_EQ(sched_getaffinity(atoi(d->d_name), sizeof set, &set), 0);
      EXPECT_EQ(CPU_COUNT(&set), 1) << "thread " << d->d_name;
      // The number of trailing zeros turns the one-bit mask into a processor number: 0b100 gives
      // 2.
      EXPECT_TRUE(CPU_ISSET(__builtin_ctzl(first), &set)) << "thread " << d->d_name;
      ++threads;
    }
    closedir(tasks);
    // Guards the loop above: with no or too few entries its checks would prove nothing.
    EXPECT_GE(threads, 4);
    unsigned long after = 0;
    ASSERT_TRUE(CvGetProcessAffinityMask(CvGetCurrentProcess(), &after, nullptr));
    EXPECT_EQ(after, own_mask) << "this process keeps its own";
  }

  // Once the child has ended its id is no longer its own: nothing acts on it.
  kill(pid, SIGKILL);
  // The calls below need the end of the child to be noticed, and the wait on its handle confirms
  // it.
  ASSERT_EQ(CvWaitForSyncObject(child, 30000), 0u);
  errno = 0;
  EXPECT_FALSE(CvSetPriorityClass(child, 0x20));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(CvGetPriorityClass(child), 0u);
  EXPECT_FALSE(CvSetProcessAffinityMask(child, own_mask));
  EXPECT_FALSE(CvGetProcessAffinityMask(child, &own_mask, nullptr));
  CvCloseSyncObject(child);
  HANDLE event = CvCreateEvent(true);
  errno = 0;
  EXPECT_FALSE(CvSetPriorityClass(event, 0x20)) << "no process";
  // A handle of another kind gives EBADF, while a process that has ended gives ESRCH, so a caller
  // can tell the two apart.
  EXPECT_EQ(errno, EBADF);
  CvCloseSyncObject(event);
}

TEST(CvProcesses, ArgumentsAreNeverReadByAShell) {
  TempDir dir;
  // A shell would run the text after the semicolon and inside the brackets and create b and c.
  // Handed over as they are, the two strings become two file names. They are relative, so the
  // files appear in the folder given to the start.
  const char* argv[] = {"touch", "a; touch b", "$(touch c)", nullptr};
  HANDLE p = CvStartProcess("/usr/bin/touch", argv, dir.path().c_str());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(CvWaitForSyncObject(p, 5000), 0u);
  CvCloseSyncObject(p);
  EXPECT_TRUE(Exists(dir / "a; touch b"));
  EXPECT_TRUE(Exists(dir / "$(touch c)"));
  EXPECT_FALSE(Exists(dir / "b"));
  EXPECT_FALSE(Exists(dir / "c"));

  // The shell stand-in splits its parameter text into words and nothing more.
  std::string params = "\"" + (dir / "x y") + "\" " + (dir / "z;rm") + " " + (dir / "|w");
  // The quotes keep the blank inside the first word. The other two words stand unquoted, and their
  // semicolon and bar must reach the program as plain characters.
  EXPECT_EQ(CvShellExecute(nullptr, "open", "/usr/bin/touch", params.c_str(), nullptr, 5), 1);
  // The call gives no handle to wait on, so the result is polled for up to 5 seconds. touch
  // handles its arguments in order, so once the last file exists the first two do as well.
  for (int i = 0; i < 500 && !Exists(dir / "|w"); ++i) CrySleep(10);
  EXPECT_TRUE(Exists(dir / "x y"));
  EXPECT_TRUE(Exists(dir / "z;rm"));
  EXPECT_TRUE(Exists(dir / "|w"));
  EXPECT_EQ(CvShellExecute(nullptr, "open", (dir / "x y").c_str(), nullptr, nullptr, 5), 0) << "not a program";
  EXPECT_EQ(CvShellExecute(nullptr, nullptr, nullptr, nullptr, nullptr, 5), 0);
}

// The restarted copy: this test program run again with a filter that selects this test; disabled so
// that an ordinary run does not list it.
TEST(SelfRestart, DISABLED_MarkerOfTheRestartedCopy) {
  const char* marker = getenv("CV_TEST_RESTART_MARKER");
  ASSERT_NE(marker, nullptr) << "only runs as the restarted copy";
  // Opened for appending, so a second restart would add a line and not hide the first.
  int fd = open(marker, O_CREAT | O_WRONLY | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  std::string line = "restarted " + std::to_string(getpid()) + "\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
}

TEST(SelfRestart, ReexecutesTheProgramWithItsArgumentsAfterTheDelay) {
  TempDir dir;
  std::string marker = dir / "marker";
  // The restart ends the process that asks for it, so a forked child does the asking and this
  // process stays to watch.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("CV_TEST_RESTART_MARKER", marker.c_str(), 1);
    // The copy's own test report is not this test's output.
    int null_fd = open("/dev/null", O_WRONLY);
    // Descriptors 1 and 2 stay open across a start of a new program, so the restarted copy writes
    // its report to the null device as well.
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Two seconds: the check below that the copy is still waiting must hold on a loaded machine too.
    CvStartSelfProcess("--gtest_also_run_disabled_tests --gtest_filter=SelfRestart.DISABLED_MarkerOfTheRestartedCopy", 2, true);
    _exit(9);  // not reached: terminate ends the process with 0
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked right after the child has ended, while the two seconds are still running: a marker at
  // this point would mean that the delay was ignored.
  EXPECT_FALSE(Exists(marker)) << "the copy waits for the delay";
  for (int i = 0; i < 1000 && !Exists(marker); ++i) CrySleep(10);
  ASSERT_TRUE(Exists(marker));
  // The marker file exists from the moment it is opened, before its line is written. The line's
  // newline is its last character, so finding it means the text is complete.
  for (int i = 0; i < 100 && ReadText(marker).find('\n') == std::string::npos; ++i) CrySleep(10);
  EXPECT_EQ(ReadText(marker).rfind("restarted ", 0), 0u);
  // Nothing was written to the temporary folder.
  EXPECT_FALSE(Exists(std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/__resetart_" + std::to_string(pid) + ".bat"));
}

// The program replaced on disc, as a self-update does, then restarted: run by the test below in a
// copy of this program; disabled so that an ordinary run does not list it.
TEST(SelfRestart, DISABLED_ReplacedProgramRestarts) {
  const char* marker = getenv("CV_TEST_REPLACED_MARKER");
  ASSERT_NE(marker, nullptr) << "only runs as the started copy";
  // The program passes through this test twice. The first run has no such variable: it replaces
  // the file, sets the variable and restarts. The second run inherits it, writes the marker and
  // stops, which also prevents an endless chain of restarts.
  if (getenv("CV_TEST_REPLACED_RESTARTED") != nullptr) {
    int fd = open(marker, O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "restarted\n", 10), 10);
    close(fd);
    return;
  }
  // The restarted copy's own test report is not the starting test's output.
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  char exe[4096];
  // Read before the file is replaced: afterwards Linux would name the old file, marked as deleted.
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The update is made beside the program because rename works only within one file system. Linux
  // refuses to write into a program that is running, but lets another file take its name.
  std::string update = std::string(exe) + ".new";
  ASSERT_TRUE(CvCopyFile(exe, update.c_str(), false));
  ASSERT_EQ(rename(update.c_str(), exe), 0);  // the new program takes the running one's name
  setenv("CV_TEST_REPLACED_RESTARTED", "1", 1);
  // No arguments are passed, so the restart has to reuse those of this run: without its filter and
  // the switch for disabled tests the new copy would not come back to this test.
  CvStartSelfProcess(nullptr, 0, true);
  _exit(9);  // not reached
}

TEST(SelfRestart, RestartAfterTheProgramFileWasReplacedStartsTheNewFile) {
  TempDir dir;
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  // A copy of this program beside the libraries it loads from its own folder.
  std::string program = dir / "program";
  // The replacement is done to a copy in the temporary folder, so the real test program stays as
  // it is.
  ASSERT_TRUE(CvCopyFile(exe, program.c_str(), false));
  // Built from the range up to the last slash: "/a/b/test" gives "/a/b", without the slash at the
  // end.
  std::string exe_dir(exe, strrchr(exe, '/'));
  for (const char* library : {"libcvcommon.so", "libcvdiag.so"})
    ASSERT_EQ(symlink((exe_dir + "/" + library).c_str(), (dir / library).c_str()), 0) << library;
  std::string marker = dir / "marker";
  setenv("CV_TEST_REPLACED_MARKER", marker.c_str(), 1);
  const char* argv[] = {program.c_str(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=SelfRestart.DISABLED_ReplacedProgramRestarts", nullptr};
  HANDLE p = CvStartProcess(program.c_str(), argv, nullptr);
  unsetenv("CV_TEST_REPLACED_MARKER");
  ASSERT_NE(p, nullptr);
  // This waits for the first copy alone. The restarted one is a process without a handle here, so
  // its marker is polled for below, for up to 60 seconds.
  ASSERT_EQ(CvWaitForSyncObject(p, 30000), 0u);
  int code = -1;
  EXPECT_TRUE(CvGetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 0) << "the first copy ends with 0 after starting the restart";
  CvCloseSyncObject(p);
  for (int i = 0; i < 6000 && ReadText(marker).find('\n') == std::string::npos; ++i) CrySleep(10);
  // The whole text is compared: a second restart would have appended another line.
  EXPECT_EQ(ReadText(marker), "restarted\n") << "the program now at the path was started";
}

}  // namespace

namespace {

// The copy restarted with an argument vector writes the arguments it received, NUL-separated.
TEST(SelfRestart, DISABLED_ArgumentsOfTheRestartedCopy) {
  const char* marker = getenv("CV_TEST_ARGV_MARKER");
  ASSERT_NE(marker, nullptr) << "only runs as the restarted copy";
  std::string cmdline = ReadText("/proc/self/cmdline");
  // Written under another name and then renamed, so the marker appears with its full content and
  // the waiting test need only look for its existence.
  cvtest::WriteText(std::string(marker) + ".tmp", cmdline);
  ASSERT_EQ(rename((std::string(marker) + ".tmp").c_str(), marker), 0);
}

TEST(SelfRestart, AnArgumentVectorArrivesElementByElement) {
  TempDir dir;
  std::string marker = dir / "argv";
  // The first two elements make the copy run the right test. The others are the ones at risk:
  // blanks, quotes, an empty string and characters that a shell or a format string would act on.
  const char* args[] = {"--gtest_also_run_disabled_tests", "--gtest_filter=SelfRestart.DISABLED_ArgumentsOfTheRestartedCopy",
                        "key with blank \"quoted\" & more", "", "%s;$(x)", nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("CV_TEST_ARGV_MARKER", marker.c_str(), 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    CvStartSelfProcessArgv(args, 0, true);
    // Reached only if the restart returns; the code 9 then fails the check for 0 below.
    _exit(9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 1000 && !Exists(marker); ++i) CrySleep(10);
  std::string got = ReadText(marker);
  std::string expected;
  // Each argument is followed by a NUL, as in the kernel's listing, so the empty one adds a lone
  // NUL and would be missed if it were dropped.
  for (int i = 0; args[i] != nullptr; ++i) expected += std::string(args[i]) + '\0';
  ASSERT_GT(got.size(), expected.size());
  // The listing starts with the program's name, so the comparison begins after the first NUL. The
  // check above makes sure there is more than the arguments alone.
  EXPECT_EQ(got.substr(got.find('\0') + 1), expected) << "after the program's own name";
}

}  // namespace
