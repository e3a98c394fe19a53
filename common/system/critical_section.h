// Critical sections and condition variables in the shape the engine code calls them.
//
// CvCriticalSection is a recursive lock that knows its owner. The condition-variable entry points
// are function pointers filled when the library loads: this system always has condition
// variables (pthreads), so they point at the system form; the fallback built on a manual-reset
// event is exported as well, for platforms without them.
#pragma once

#include <pthread.h>

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

struct CvCriticalSection {
  pthread_mutex_t mutex;
  unsigned owner;               // thread id of the owner, 0 when free
  int recursion;                // how often the owner entered
  int spin_count;
};

CVCOMMON_API void CvInitializeCriticalSection(CvCriticalSection* cs, int spin_count);
CVCOMMON_API void CvDeleteCriticalSection(CvCriticalSection* cs);
CVCOMMON_API void CvEnterCriticalSection(CvCriticalSection* cs);
CVCOMMON_API bool CvTryEnterCriticalSection(CvCriticalSection* cs);
CVCOMMON_API void CvLeaveCriticalSection(CvCriticalSection* cs);
// True when the calling thread holds the section (recursion count above 0).
CVCOMMON_API bool CvIsCriticalSectionLocked(void* critical_section);

// Holds a section for one scope.
class CvCriticalSectionLock {
 public:
  explicit CvCriticalSectionLock(CvCriticalSection* cs) : cs_(cs) { CvEnterCriticalSection(cs_); }
  ~CvCriticalSectionLock() { CvLeaveCriticalSection(cs_); }
  CvCriticalSectionLock(const CvCriticalSectionLock&) = delete;
  CvCriticalSectionLock& operator=(const CvCriticalSectionLock&) = delete;

 private:
  CvCriticalSection* cs_;
};

// A condition variable; the system form uses cond, the fallback the other fields.
struct CvConditionVariable {
  pthread_cond_t cond;
  HANDLE event;       // manual-reset event
  CvCriticalSection inner;
  int waiters;
  int releases;
  int generation;
};

typedef void (*CvInitializeConditionVariableFn)(CvConditionVariable*);
// Returns 2 woken, 1 timed out, 0 failed (the fallback's results); the system form gives 2 or 1.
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
