// Critical sections and the condition-variable entry points (system form and fallback).
#include "common/system/critical_section.h"

#include <cerrno>
#include <ctime>

#include "common/system/handle_object.h"
#include "common/system/sync.h"
#include "common/system/time_utils.h"

void CvInitializeCriticalSection(CvCriticalSection* cs, int spin_count) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->owner = 0;
  cs->recursion = 0;
  cs->spin_count = spin_count;
}

void CvDeleteCriticalSection(CvCriticalSection* cs) { pthread_mutex_destroy(&cs->mutex); }

void CvEnterCriticalSection(CvCriticalSection* cs) {
  pthread_mutex_lock(&cs->mutex);
  cs->owner = CvCurrentTid();
  ++cs->recursion;
}

bool CvTryEnterCriticalSection(CvCriticalSection* cs) {
  if (pthread_mutex_trylock(&cs->mutex) != 0) return false;
  cs->owner = CvCurrentTid();
  ++cs->recursion;
  return true;
}

void CvLeaveCriticalSection(CvCriticalSection* cs) {
  if (--cs->recursion == 0) cs->owner = 0;
  pthread_mutex_unlock(&cs->mutex);
}

bool CvIsCriticalSectionLocked(void* critical_section) {
  auto* cs = static_cast<CvCriticalSection*>(critical_section);
  return cs != nullptr && cs->recursion > 0 && cs->owner == CvCurrentTid();
}

// ---- system form ----

namespace {

void SystemInit(CvConditionVariable* cv) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cv->cond, &attr);
  pthread_condattr_destroy(&attr);
}

void SystemDestroy(CvConditionVariable* cv) { pthread_cond_destroy(&cv->cond); }

int SystemSleep(CvConditionVariable* cv, CvCriticalSection* cs, unsigned ms) {
  // The section is left completely while waiting and entered again with the same depth.
  int depth = cs->recursion;
  cs->recursion = 0;
  cs->owner = 0;
  for (int i = 1; i < depth; ++i) pthread_mutex_unlock(&cs->mutex);
  int rc;
  if (ms == INFINITE) {
    rc = pthread_cond_wait(&cv->cond, &cs->mutex);
  } else {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000l;
    if (ts.tv_nsec >= 1000000000l) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000l;
    }
    rc = pthread_cond_timedwait(&cv->cond, &cs->mutex, &ts);
  }
  for (int i = 1; i < depth; ++i) pthread_mutex_lock(&cs->mutex);
  cs->owner = CvCurrentTid();
  cs->recursion = depth;
  return rc == 0 ? 2 : (rc == ETIMEDOUT ? 1 : 0);
}

void SystemWake(CvConditionVariable* cv) { pthread_cond_signal(&cv->cond); }
void SystemWakeAll(CvConditionVariable* cv) { pthread_cond_broadcast(&cv->cond); }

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
