// Priority classes and thread priorities on POSIX.
//
// A class belongs to a process and every thread of it; a thread's priority is a step within its
// process's class. The system here knows only a nice value per thread, so both fold into it:
// nice = the class's normal nice + the thread's step, kept inside the system's range. The library
// remembers each class as that normal nice (for this process, and for a child whose class it set),
// so that a thread's priority reads back as its step and the class as it was set, whatever the
// thread priorities do; and setting the class moves every thread and keeps its step.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/system/handle_object.h"
#include "common/system/priority_class.h"
#include "common/system/process_target.h"
#include "common/system/thread.h"
#include "common/system/thread_list.h"
#include "common/system/thread_target.h"

namespace {

constexpr int kNiceLowest = 19;
constexpr int kNiceHighest = -20;
constexpr unsigned kPriorityError = 0x7FFFFFFF;

// The normal nice of each class. Idle and realtime sit far enough inside the system's range that
// each thread priority within them still has a nice value of its own.
struct ClassNice {
  unsigned priority_class;
  int nice;
};
const ClassNice kClasses[] = {
    {0x40, 16}, {0x4000, 10}, {0x20, 0}, {0x8000, -5}, {0x80, -10}, {0x100, -17},
};

// The thread priorities the system accepts and their step from the class's normal nice. Idle and
// time-critical go to the ends of the range, whatever the class. Listed in the order a nice value
// that matches none exactly is read back (the nearest first, ties to the earlier entry).
struct ThreadStep {
  int priority;
  int step;
};
const ThreadStep kSteps[] = {
    {0, 0}, {-1, 1}, {1, -1}, {-2, 2}, {2, -2}, {-15, kNiceLowest - kNiceHighest}, {15, kNiceHighest - kNiceLowest},
};

int Clamp(int nice) { return nice < kNiceHighest ? kNiceHighest : (nice > kNiceLowest ? kNiceLowest : nice); }

const ThreadStep* StepOf(int priority) {
  for (const ThreadStep& s : kSteps)
    if (s.priority == priority) return &s;
  return nullptr;
}

int NiceFor(int base_nice, const ThreadStep& s) { return Clamp(base_nice + s.step); }

// The thread priority that a thread at nice holds in a class whose normal nice is base_nice.
const ThreadStep& StepAt(int nice, int base_nice) {
  const ThreadStep* best = &kSteps[0];
  int best_distance = INT_MAX;
  for (const ThreadStep& s : kSteps) {
    int d = std::abs(NiceFor(base_nice, s) - nice);
    if (d < best_distance) {
      best_distance = d;
      best = &s;
    }
  }
  return *best;
}

unsigned ClassAt(int base_nice) {
  unsigned best = 0x20;
  int best_distance = INT_MAX;
  for (const ClassNice& c : kClasses) {
    int d = std::abs(c.nice - base_nice);
    if (d < best_distance) {
      best_distance = d;
      best = c.priority_class;
    }
  }
  return best;
}

bool ReadNice(pid_t tid, int* nice) {
  errno = 0;
  int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (n == -1 && errno != 0) return false;
  *nice = n;
  return true;
}

// This process's class. It starts as the nice value the process was started with (a process
// started at a lower priority keeps it for every thread at normal priority) and changes only
// through CvSetPriorityClass. The lock also keeps thread priorities from being set against a
// class that is being replaced.
struct OwnClass {
  std::mutex lock;
  int base_nice = 0;
  OwnClass() {
    int nice = 0;
    if (ReadNice(getpid(), &nice)) base_nice = nice;
  }
};

OwnClass& Own() {
  // Never destroyed: threads may still ask while the process ends.
  static OwnClass& own = *new OwnClass;
  return own;
}
// Read while the library loads, before any thread of it can have changed its own nice value.
[[maybe_unused]] const bool kOwnClassAtLoad = (Own(), true);

// Moves every thread of process pid from the class whose normal nice is from_base to the one of
// to_base, each keeping its thread priority. *moved tells whether any thread now stands in the new class; false with errno
// when a thread refused the change (a thread that ended meanwhile is no failure).
bool MoveEveryThread(pid_t pid, int from_base, int to_base, bool* moved) {
  *moved = false;
  auto move = [&](pid_t tid, int* error) {
    int nice = 0;
    if (!ReadNice(tid, &nice)) {
      if (errno != ESRCH) *error = errno;
      return;
    }
    int target = NiceFor(to_base, StepAt(nice, from_base));
    if (target == nice || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0) {
      *moved = true;
    } else if (errno != ESRCH) {
      *error = errno;
    }
  };
  int error = 0;
  // Without a thread list to read: the process's first thread at least.
  if (!CvForEachThreadOf(pid, [&](pid_t tid) { move(tid, &error); })) move(pid, &error);
  if (error != 0) {
    errno = error;
    return false;
  }
  if (!*moved) {
    errno = ESRCH;  // no thread left
    return false;
  }
  return true;
}

const ClassNice* ClassOf(unsigned priority_class) {
  for (const ClassNice& c : kClasses)
    if (c.priority_class == priority_class) return &c;
  return nullptr;
}

}  // namespace

void CvTakeProcessPriorityClass() {
  OwnClass& own = Own();
  std::lock_guard<std::mutex> hold(own.lock);
  pid_t tid = static_cast<pid_t>(CryGetCurrentThreadId());
  int nice = 0;
  if (ReadNice(tid, &nice) && nice != own.base_nice) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), own.base_nice);
}

unsigned CvGetPriorityClass(HANDLE process) {
  if (process == CV_PSEUDO_PROCESS) {
    OwnClass& own = Own();
    std::lock_guard<std::mutex> hold(own.lock);
    return ClassAt(own.base_nice);
  }
  int base_nice = 0;
  bool ok = CvWithChildProcess(process, [&](pid_t pid, CvChildPriorityClass& record) {
    if (record.known) {
      base_nice = record.base_nice;
      return true;
    }
    return ReadNice(pid, &base_nice);
  });
  return ok ? ClassAt(base_nice) : 0;
}

bool CvSetPriorityClass(HANDLE process, unsigned priority_class) {
  const ClassNice* c = ClassOf(priority_class);
  if (c == nullptr) {
    errno = EINVAL;
    return false;
  }
  bool moved = false;
  if (process == CV_PSEUDO_PROCESS) {
    OwnClass& own = Own();
    std::lock_guard<std::mutex> hold(own.lock);
    bool ok = MoveEveryThread(getpid(), own.base_nice, c->nice, &moved);
    if (moved) own.base_nice = c->nice;
    return ok;
  }
  return CvWithChildProcess(process, [&](pid_t pid, CvChildPriorityClass& record) {
    int from = record.base_nice;
    if (!record.known && !ReadNice(pid, &from)) return false;
    bool ok = MoveEveryThread(pid, from, c->nice, &moved);
    if (moved) record = {true, c->nice};
    return ok;
  });
}

unsigned CvGetThreadPriority(HANDLE thread) {
  unsigned tid = CvThreadIdOf(thread);
  if (tid == 0) return kPriorityError;
  OwnClass& own = Own();
  std::lock_guard<std::mutex> hold(own.lock);
  int nice = 0;
  if (!ReadNice(static_cast<pid_t>(tid), &nice)) return kPriorityError;
  return static_cast<unsigned>(StepAt(nice, own.base_nice).priority);
}

bool CvSetThreadPriority(HANDLE thread, int priority) {
  const ThreadStep* s = StepOf(priority);
  unsigned tid = CvThreadIdOf(thread);
  if (s == nullptr || tid == 0) {
    errno = EINVAL;
    return false;
  }
  OwnClass& own = Own();
  std::lock_guard<std::mutex> hold(own.lock);
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(own.base_nice, *s)) == 0;
}
