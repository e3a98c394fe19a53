// Critical sections and the condition-variable entry points (system form and fallback).
#include "common/system/critical_section.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "common/system/handle_object.h"
#include "common/system/sync.h"
#include "common/system/time_utils.h"

using cv_critical_section::OwnerOf;
using cv_critical_section::SetOwner;

namespace {

long Futex(int* word, int op, int value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// The word is 0 free, 1 held, 2 held and someone may be sleeping on it.
void CvCriticalSectionLockContended(CvCriticalSection* cs) {
  for (int spin = 0; spin < cs->spin_count; ++spin) {
    if (__atomic_load_n(&cs->lock, __ATOMIC_RELAXED) == 0 && cv_critical_section::TryLockWord(cs)) return;
    Pause();
  }
  // Marked 2 from here on, so that the leave that hands it over wakes the next sleeper.
  while (__atomic_exchange_n(&cs->lock, 2, __ATOMIC_ACQUIRE) != 0) Futex(&cs->lock, FUTEX_WAIT_PRIVATE, 2, nullptr);
}

void CvCriticalSectionWakeOne(CvCriticalSection* cs) { Futex(&cs->lock, FUTEX_WAKE_PRIVATE, 1, nullptr); }

void CvInitializeCriticalSection(CvCriticalSection* cs, int spin_count) {
  cs->lock = 0;
  cs->owner = 0;
  cs->recursion = 0;
  cs->spin_count = spin_count;
}

void CvDeleteCriticalSection(CvCriticalSection*) {}

void CvEnterCriticalSection(CvCriticalSection* cs) { cv_critical_section::Enter(cs); }

bool CvTryEnterCriticalSection(CvCriticalSection* cs) { return cv_critical_section::TryEnter(cs, CvCurrentTid()); }

void CvLeaveCriticalSection(CvCriticalSection* cs) { cv_critical_section::Leave(cs); }

bool CvIsCriticalSectionLocked(void* critical_section) {
  auto* cs = static_cast<CvCriticalSection*>(critical_section);
  return cs != nullptr && OwnerOf(cs) == CvCurrentTid() && cs->recursion > 0;
}

// ---- system form ----
//
// A sleeper notes the sequence, leaves the section and waits until a wake moves the sequence; a wake
// between the two is seen as a changed value and returns at once. Waking costs a system call only
// when some thread sleeps.

namespace {

void SystemInit(CvConditionVariable* cv) {
  cv->sequence = 0;
  cv->sleepers = 0;
}

void SystemDestroy(CvConditionVariable*) {}

int SystemSleep(CvConditionVariable* cv, CvCriticalSection* cs, unsigned ms) {
  const unsigned self = CvCurrentTid();
  if (OwnerOf(cs) != self) return 0;
  __atomic_fetch_add(&cv->sleepers, 1, __ATOMIC_SEQ_CST);
  const int seen = static_cast<int>(__atomic_load_n(&cv->sequence, __ATOMIC_SEQ_CST));
  const int depth = cs->recursion;
  cs->recursion = 0;
  SetOwner(cs, 0);
  cv_critical_section::UnlockWord(cs);
  timespec relative{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000l};
  long rc = Futex(reinterpret_cast<int*>(&cv->sequence), FUTEX_WAIT_PRIVATE, seen,
                  ms == INFINITE ? nullptr : &relative);
  const bool timed_out = rc != 0 && errno == ETIMEDOUT;
  __atomic_fetch_sub(&cv->sleepers, 1, __ATOMIC_RELAXED);
  if (!cv_critical_section::TryLockWord(cs)) CvCriticalSectionLockContended(cs);
  SetOwner(cs, self);
  cs->recursion = depth;
  return timed_out ? 1 : 2;
}

void Wake(CvConditionVariable* cv, int count) {
  __atomic_fetch_add(&cv->sequence, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&cv->sleepers, __ATOMIC_SEQ_CST) > 0) {
    Futex(reinterpret_cast<int*>(&cv->sequence), FUTEX_WAKE_PRIVATE, count, nullptr);
  }
}

void SystemWake(CvConditionVariable* cv) { Wake(cv, 1); }
void SystemWakeAll(CvConditionVariable* cv) { Wake(cv, INT_MAX); }

}  // namespace

CvInitializeConditionVariableFn InitializeConditionVariable_fn = &SystemInit;
CvSleepConditionVariableCSFn SleepConditionVariableCS_fn = &SystemSleep;
CvWakeConditionVariableFn WakeConditionVariable_fn = &SystemWake;
CvWakeConditionVariableFn WakeAllConditionVariable_fn = &SystemWakeAll;
CvInitializeConditionVariableFn DestroyConditionVariable_fn = &SystemDestroy;

// ---- fallback form ----

void CvFallbackInitConditionVariable(CvConditionVariable* cv) {
  CvInitializeCriticalSection(&cv->inner, 400);
  cv->event = CvCreateEvent(true);
  cv->waiters = 0;
  cv->releases = 0;
  cv->generation = 0;
  if (cv->event == nullptr) CvDeleteCriticalSection(&cv->inner);
}

void CvFallbackDestroyConditionVariable(CvConditionVariable* cv) {
  CvDeleteCriticalSection(&cv->inner);
  CvCloseSyncObject(cv->event);
  cv->event = nullptr;
}

int CvFallbackSleepConditionVariable(CvConditionVariable* cv, CvCriticalSection* cs, unsigned ms) {
  if (!CvIsCriticalSectionLocked(cs)) return 0;
  // Left once at depth 1 so that a waker can enter however often the caller had entered.
  const int depth = cs->recursion;
  cs->recursion = 1;
  CvEnterCriticalSection(&cv->inner);
  int my_generation = cv->generation;
  ++cv->waiters;
  CvLeaveCriticalSection(&cv->inner);
  CvLeaveCriticalSection(cs);

  uint64_t start = CvGetTickCount64();
  unsigned remaining = ms;
  int result = 0;
  for (;;) {
    unsigned wait = CvWaitForSyncObject(cv->event, remaining);
    CvEnterCriticalSection(&cv->inner);
    if (cv->releases > 0 && cv->generation != my_generation) {
      --cv->releases;
      --cv->waiters;
      result = 2;
      CvLeaveCriticalSection(&cv->inner);
      break;
    }
    if (wait != kCvWaitSignaled) {
      --cv->waiters;
      result = wait == kCvWaitTimeout ? 1 : 0;
      CvLeaveCriticalSection(&cv->inner);
      break;
    }
    // Woken for an earlier generation.
    if (ms != INFINITE) {
      uint64_t used = CvGetTickCount64() - start;
      if (used >= ms) {
        --cv->waiters;
        result = 1;
        CvLeaveCriticalSection(&cv->inner);
        break;
      }
      remaining = static_cast<unsigned>(ms - used);
    }
    if (cv->releases == 0) CvResetEvent(cv->event);
    CvLeaveCriticalSection(&cv->inner);
  }

  CvEnterCriticalSection(cs);
  cs->recursion = depth;
  CvEnterCriticalSection(&cv->inner);
  if (cv->waiters == 0) CvResetEvent(cv->event);
  CvLeaveCriticalSection(&cv->inner);
  return result;
}

void CvFallbackWakeConditionVariable(CvConditionVariable* cv) {
  CvEnterCriticalSection(&cv->inner);
  // A wake with no waiter left to release is lost, as with any condition variable; counting it
  // would leave a pending release that no later waiter may take, and those would spin on the set
  // event until their time ran out.
  if (cv->waiters > cv->releases) {
    ++cv->releases;
    ++cv->generation;
    CvSetEvent(cv->event);
  }
  CvLeaveCriticalSection(&cv->inner);
}

void CvFallbackWakeAllConditionVariable(CvConditionVariable* cv) {
  CvEnterCriticalSection(&cv->inner);
  if (cv->waiters > 0) {
    ++cv->generation;
    cv->releases = cv->waiters;
    CvSetEvent(cv->event);
  }
  CvLeaveCriticalSection(&cv->inner);
}
