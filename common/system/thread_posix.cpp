// Threads, sleeping, processor counts and affinity on POSIX (priorities: priority_posix.cpp).
#include "common/system/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/crash/crash_internal.h"
#include "common/system/handle_object.h"
#include "common/system/priority_class.h"
#include "common/system/process_target.h"
#include "common/system/thread_list.h"
#include "common/system/thread_target.h"
#include "common/system/time_utils.h"

namespace {

struct ThreadObject : CvWaitable {
  ThreadObject() : CvWaitable(CvHandleKind::kThread) {}
  bool IsReady(unsigned) const override { return ended; }
  CvThreadStart start = nullptr;
  void* argument = nullptr;
  unsigned tid = 0;
  bool ended = false;
  unsigned exit_code = 0;
  std::condition_variable started;  // signalled once tid is known
};

thread_local ThreadObject* t_self = nullptr;
thread_local unsigned t_exit_code = 0;

// Runs when the thread's start function returns or CvEndThread unwinds the thread.
struct ThreadEnd {
  ThreadObject* self;
  ~ThreadEnd() {
    CvCrashThreadEnding();
    CvAbandonOwnedMutexes();
    {
      std::lock_guard<std::mutex> lock(CvSyncLock());
      self->exit_code = t_exit_code;
      self->ended = true;
      CvSyncNotify(self);
    }
    t_self = nullptr;
    self->Release();  // the running thread's reference
  }
};

void* ThreadEntry(void* p) {
  auto* self = static_cast<ThreadObject*>(p);
  t_self = self;
  CvCrashThreadStarted();
  // Before the handle names the thread, so that a priority set through it right away stays.
  CvTakeProcessPriorityClass();
  {
    std::lock_guard<std::mutex> lock(CvSyncLock());
    self->tid = CvCurrentTid();
    self->started.notify_all();
  }
  ThreadEnd end{self};
  t_exit_code = self->start(self->argument);
  return nullptr;
}

ThreadObject* AsThread(HANDLE h) { return CvHandleAs<ThreadObject>(h, CvHandleKind::kThread); }

void SleepNs(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

unsigned CvThreadIdOf(HANDLE thread) {
  if (thread == CV_PSEUDO_THREAD) return CvCurrentTid();
  ThreadObject* t = AsThread(thread);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(CvSyncLock());
  return t->ended ? 0 : t->tid;
}

HANDLE CvBeginThread(CvThreadStart start, void* argument, unsigned stack_size) {
  if (start == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* t = new ThreadObject();
  t->start = start;
  t->argument = argument;
  t->AddRef();  // for the thread itself
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    size_t size = stack_size < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stack_size;
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &ThreadEntry, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    t->Release();
    t->Release();
    errno = rc;
    return nullptr;
  }
  // The handle names the thread from the start: its priority and affinity can be set at once,
  // which needs the kernel's id of the new thread.
  {
    std::unique_lock<std::mutex> lock(CvSyncLock());
    t->started.wait(lock, [t] { return t->tid != 0; });
  }
  return CvToHandle(t);
}

void CvEndThread(unsigned code) {
  t_exit_code = code;
  if (t_self == nullptr) CvAbandonOwnedMutexes();
  // Unwinds the thread's stack; ThreadEnd then reports the end.
  pthread_exit(nullptr);
}

bool CvGetExitCodeThread(HANDLE thread, unsigned* code) {
  ThreadObject* t = AsThread(thread);
  if (t == nullptr) {
    errno = EBADF;
    return false;
  }
  std::lock_guard<std::mutex> lock(CvSyncLock());
  if (!t->ended) return false;
  if (code != nullptr) *code = t->exit_code;
  return true;
}

void CvThreadStarting() {
  CvCrashThreadStarted();
  CvTakeProcessPriorityClass();
}
void CvThreadEnding() { CvCrashThreadEnding(); }

unsigned CryGetCurrentThreadId() { return CvCurrentTid(); }
HANDLE CvGetCurrentThread() { return CV_PSEUDO_THREAD; }

void CvSetThreadName(const char* name) {
  if (name == nullptr) return;
  char shortened[16];
  size_t i = 0;
  for (; i < 15 && name[i] != 0; ++i) shortened[i] = name[i];
  shortened[i] = 0;
  prctl(PR_SET_NAME, shortened, 0, 0, 0);
}

void CrySleep(unsigned ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  SleepNs(static_cast<uint64_t>(ms) * 1000000ull);
}

void CryYield() { sched_yield(); }

void CvUSleep(unsigned us) {
  if (us % 1000 == 0 || us > 100000) {
    CrySleep(us / 1000);
    return;
  }
  int64_t frequency = 0;
  int64_t now = 0;
  if (!CvQueryPerformanceFrequency(&frequency) || frequency <= 0 || !CvQueryPerformanceCounter(&now)) {
    CrySleep(us / 1000);
    return;
  }
  static double ticks_per_ns = 0.0;  // computed once and kept
  if (ticks_per_ns == 0.0) ticks_per_ns = static_cast<double>(frequency) * 1e-9;
  int64_t target = now + static_cast<int64_t>(static_cast<double>(us) * 1000.0 * ticks_per_ns);
  if (us / 1000 > 10) CrySleep(us / 1000 - 10);
  for (;;) {
    CvQueryPerformanceCounter(&now);
    if (now >= target) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void CvGetNumCPUs(int* first, int* second, int* third) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  if (first != nullptr) *first = static_cast<int>(n / 2);
  if (second != nullptr) *second = static_cast<int>(n);
  if (third != nullptr) *third = static_cast<int>(n);
}

// ---- affinity ----

namespace {

uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) mask |= 1ull << i;
  return mask;
}

cpu_set_t SetOf(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if (mask & (1ull << i)) CPU_SET(i, &set);
  return set;
}

bool ProcessMask(uint64_t* mask) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  *mask = MaskOf(set);
  return true;
}

// The mask of process pid (this process: of the calling thread, which every thread follows).
bool MaskOfProcess(pid_t pid, uint64_t* mask) {
  if (pid == getpid()) return ProcessMask(mask);
  cpu_set_t set;
  if (sched_getaffinity(pid, sizeof(set), &set) != 0) return false;
  *mask = MaskOf(set);
  return true;
}

// Every thread of process pid gets the mask, as a process mask binds them all: the system call
// here binds one thread only, so each running thread is bound in turn.
bool BindEveryThread(pid_t pid, const cpu_set_t& set) {
  bool self = pid == getpid();
  if (sched_setaffinity(self ? 0 : pid, sizeof(set), &set) != 0) return false;
  bool ok = true;
  int error = 0;
  CvForEachThreadOf(pid, [&](pid_t tid) {
    // A thread that ended meanwhile is no failure.
    if (sched_setaffinity(tid, sizeof(set), &set) != 0 && errno != ESRCH) {
      ok = false;
      error = errno;
    }
  });
  if (!ok) errno = error;
  return ok;
}

}  // namespace

void CvSetAffinity(int64_t mask) {
  CvSetProcessAffinityMask(CV_PSEUDO_PROCESS, static_cast<unsigned long>(mask));
  // Normal within the process's class: a class set before stays.
  CvSetThreadPriority(CV_PSEUDO_THREAD, 0);
}

void CvSetAffinity(int mask) { CvSetAffinity(static_cast<int64_t>(static_cast<unsigned>(mask))); }

bool CvGetThreadAffinityMask(HANDLE, unsigned& mask) {
  uint64_t m = 0;
  if (!ProcessMask(&m)) return false;
  mask = static_cast<unsigned>(m);
  return true;
}

bool CvGetThreadAffinityMask(HANDLE, uint64_t& mask) {
  uint64_t m = 0;
  if (!ProcessMask(&m)) return false;
  mask = m & 0xFFFFFFFFull;  // the upper half is cleared, as the 32-bit query gives it
  return true;
}

uint64_t CvSetThreadAffinityMask(HANDLE thread, uint64_t mask) {
  unsigned tid = CvThreadIdOf(thread);
  if (tid == 0 || mask == 0) {
    errno = EINVAL;
    return 0;
  }
  cpu_set_t old_set;
  if (sched_getaffinity(static_cast<pid_t>(tid), sizeof(old_set), &old_set) != 0) return 0;
  cpu_set_t set = SetOf(mask);
  if (sched_setaffinity(static_cast<pid_t>(tid), sizeof(set), &set) != 0) return 0;
  return MaskOf(old_set);
}

unsigned CvSetThreadAffinityMask(HANDLE thread, unsigned mask) {
  return static_cast<unsigned>(CvSetThreadAffinityMask(thread, static_cast<uint64_t>(mask)));
}

bool CvGetProcessAffinityMask(HANDLE process, unsigned long* process_mask, unsigned long* system_mask) {
  uint64_t m = 0;
  if (!CvWithProcessId(process, [&](pid_t pid) { return MaskOfProcess(pid, &m); })) return false;
  if (process_mask != nullptr) *process_mask = m;
  if (system_mask != nullptr) {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    *system_mask = n >= 64 ? ~0ul : ((1ul << n) - 1);
  }
  return true;
}

bool CvSetProcessAffinityMask(HANDLE process, unsigned long mask) {
  if (mask == 0) {
    errno = EINVAL;
    return false;
  }
  cpu_set_t set = SetOf(mask);
  return CvWithProcessId(process, [&](pid_t pid) { return BindEveryThread(pid, set); });
}
