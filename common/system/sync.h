// Synchronisation objects of the common library: events, mutexes and semaphores as handles, and
// the waits over them. All waits share one result convention:
//   0       the (first) object was signalled
//   1..63   the index of the signalled object in a multiple wait
//   10000   the time ran out
//   1000    anything else: an abandoned mutex (its owner thread ended while holding it; the
//           waiter then owns it), a bad handle, a failure
// Handles are closed with CvCloseSyncObject (common/system/handle.h). Thread and process handles
// (common/system/thread.h, process.h) can be waited on too: they are signalled when they end.
#pragma once

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

inline constexpr unsigned kCvWaitSignaled = 0;
inline constexpr unsigned kCvWaitTimeout = 10000;
inline constexpr unsigned kCvWaitFailed = 1000;
inline constexpr unsigned kCvMaxWaitObjects = 64;

CVCOMMON_API HANDLE CvCreateMutex();
CVCOMMON_API bool CvReleaseMutex(HANDLE mutex);

CVCOMMON_API HANDLE CvCreateSemaphore(int max_count);
CVCOMMON_API bool CvReleaseSemaphore(HANDLE semaphore, int count, int* previous);

CVCOMMON_API HANDLE CvCreateEvent(bool manual_reset);
CVCOMMON_API bool CvSetEvent(HANDLE event);
CVCOMMON_API bool CvResetEvent(HANDLE event);
// Releases the threads waiting now (all for a manual-reset event, one for an auto-reset one) and
// leaves the event unsignalled.
CVCOMMON_API bool CvPulseEvent(HANDLE event);

CVCOMMON_API unsigned CvWaitForSyncObject(HANDLE handle, unsigned ms);
CVCOMMON_API unsigned CvWaitForMultipleSyncObjects(unsigned count, void* const* handles, bool wait_all, unsigned ms);
// Signals to_signal and starts waiting on to_wait as one step.
CVCOMMON_API unsigned CvSignalAndWait(HANDLE to_signal, HANDLE to_wait, unsigned ms);
