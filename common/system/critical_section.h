// Critical sections and condition variables in the shape the engine code calls them.
//
// CvCriticalSection is a recursive lock that knows its owner: a lock word (a futex) with the owner's
// thread id and a recursion count beside it. Entering a section the thread already holds touches no
// shared state; a first entry or last leave costs one atomic operation each when nobody waits, and
// none while the process has a single thread (as the C library's own allocator does: a thread started
// later sees the word as it was left). A spin count above 0 makes a contended entry poll the word that
// often before it sleeps. Leave, and the condition-variable sleep, from a thread that does not own the
// section change nothing.
//
// The condition-variable entry points are function pointers filled when the library loads: this
// system always has condition variables (futexes), so they point at the system form; the fallback
// built on a manual-reset event is exported as well, for platforms without them.
#pragma once

#include <sys/single_threaded.h>

#include "common/cvcommon_api.h"
#include "common/system/current_tid.h"
#include "common/system/handle.h"

struct CvCriticalSection {
  int lock;                     // 0 free, 1 held, 2 held and a thread may sleep on it
  unsigned owner;               // thread id of the owner, 0 when free; read by any thread (atomically)
  int recursion;                // how often the owner entered; touched by the owner only
  int spin_count;
};

CVCOMMON_API void CvInitializeCriticalSection(CvCriticalSection* cs, int spin_count);
CVCOMMON_API void CvDeleteCriticalSection(CvCriticalSection* cs);
CVCOMMON_API void CvEnterCriticalSection(CvCriticalSection* cs);
CVCOMMON_API bool CvTryEnterCriticalSection(CvCriticalSection* cs);
CVCOMMON_API void CvLeaveCriticalSection(CvCriticalSection* cs);
// True when the calling thread holds the section (recursion count above 0).
CVCOMMON_API bool CvIsCriticalSectionLocked(void* critical_section);

// The slow halves of the inline paths below: a contended entry (spins, then sleeps on the word)
// and the wake of one sleeper after a contended section was left.
CVCOMMON_API void CvCriticalSectionLockContended(CvCriticalSection* cs);
CVCOMMON_API void CvCriticalSectionWakeOne(CvCriticalSection* cs);

// The uncontended paths, inline so that a scope holder costs no call; the functions above run the
// same code.
namespace cv_critical_section {

inline unsigned OwnerOf(const CvCriticalSection* cs) { return __atomic_load_n(&cs->owner, __ATOMIC_RELAXED); }
// The owner word is read by other threads without the lock; it can equal a thread's own id only
// when that thread wrote it, so a relaxed order suffices.
inline void SetOwner(CvCriticalSection* cs, unsigned tid) { __atomic_store_n(&cs->owner, tid, __ATOMIC_RELAXED); }

// While the process has one thread nobody can race for the word, so it is read and written without
// atomic operations; the thread start that ends that state publishes the word to the new thread.
inline bool TryLockWord(CvCriticalSection* cs) {
  if (__libc_single_threaded) {
    if (__atomic_load_n(&cs->lock, __ATOMIC_RELAXED) != 0) return false;
    __atomic_store_n(&cs->lock, 1, __ATOMIC_RELAXED);
    return true;
  }
  int expected = 0;
  return __atomic_compare_exchange_n(&cs->lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

inline void UnlockWord(CvCriticalSection* cs) {
  // With one thread left no one sleeps on the word (a sleeper is a thread).
  if (__libc_single_threaded) {
    __atomic_store_n(&cs->lock, 0, __ATOMIC_RELEASE);
    return;
  }
  if (__atomic_exchange_n(&cs->lock, 0, __ATOMIC_RELEASE) == 2) CvCriticalSectionWakeOne(cs);
}

inline bool TryEnter(CvCriticalSection* cs, unsigned self) {
  if (OwnerOf(cs) == self) {
    ++cs->recursion;
    return true;
  }
  if (!TryLockWord(cs)) return false;
  SetOwner(cs, self);
  cs->recursion = 1;
  return true;
}

inline void Enter(CvCriticalSection* cs) {
  const unsigned self = CvCurrentTid();
  if (TryEnter(cs, self)) return;
  CvCriticalSectionLockContended(cs);
  SetOwner(cs, self);
  cs->recursion = 1;
}

inline void Leave(CvCriticalSection* cs) {
  // A thread that does not hold the section must not release it under its owner.
  if (OwnerOf(cs) != CvCurrentTid()) return;
  if (--cs->recursion != 0) return;
  SetOwner(cs, 0);
  UnlockWord(cs);
}

}  // namespace cv_critical_section

// Holds a section for one scope.
class CvCriticalSectionLock {
 public:
  explicit CvCriticalSectionLock(CvCriticalSection* cs) : cs_(cs) { cv_critical_section::Enter(cs_); }
  ~CvCriticalSectionLock() { cv_critical_section::Leave(cs_); }
  CvCriticalSectionLock(const CvCriticalSectionLock&) = delete;
  CvCriticalSectionLock& operator=(const CvCriticalSectionLock&) = delete;

 private:
  CvCriticalSection* cs_;
};

// A condition variable; the system form uses sequence and sleepers, the fallback the other fields.
struct CvConditionVariable {
  unsigned sequence;  // bumped by every wake; sleepers wait for it to move
  int sleepers;
  HANDLE event;       // manual-reset event
  CvCriticalSection inner;
  int waiters;
  int releases;
  int generation;
};

typedef void (*CvInitializeConditionVariableFn)(CvConditionVariable*);
// Returns 2 woken, 1 timed out, 0 failed (the fallback's results; both forms give 0 when the caller
// does not hold the section). The section is left completely while waiting, whatever its recursion,
// and entered again to the same depth.
typedef int (*CvSleepConditionVariableCSFn)(CvConditionVariable*, CvCriticalSection*, unsigned ms);
typedef void (*CvWakeConditionVariableFn)(CvConditionVariable*);

CVCOMMON_API extern CvInitializeConditionVariableFn InitializeConditionVariable_fn;
CVCOMMON_API extern CvSleepConditionVariableCSFn SleepConditionVariableCS_fn;
CVCOMMON_API extern CvWakeConditionVariableFn WakeConditionVariable_fn;
CVCOMMON_API extern CvWakeConditionVariableFn WakeAllConditionVariable_fn;
CVCOMMON_API extern CvInitializeConditionVariableFn DestroyConditionVariable_fn;

// The fallback form.
CVCOMMON_API void CvFallbackInitConditionVariable(CvConditionVariable* cv);
CVCOMMON_API void CvFallbackDestroyConditionVariable(CvConditionVariable* cv);
CVCOMMON_API int CvFallbackSleepConditionVariable(CvConditionVariable* cv, CvCriticalSection* cs, unsigned ms);
CVCOMMON_API void CvFallbackWakeConditionVariable(CvConditionVariable* cv);
CVCOMMON_API void CvFallbackWakeAllConditionVariable(CvConditionVariable* cv);
