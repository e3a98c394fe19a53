// Threads of the common library: starting and ending threads, their names, priorities and
// processor affinity, sleeping and yielding. A thread handle is signalled when the thread ends and
// can be waited on (common/system/sync.h). Threads are never killed.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

typedef unsigned (*CvThreadStart)(void* argument);

// Null on failure. stack_size 0 takes the default.
CVCOMMON_API HANDLE CvBeginThread(CvThreadStart start, void* argument, unsigned stack_size);
// Ends the calling thread (its handle then reports code).
CVCOMMON_API void CvEndThread(unsigned code);
// The exit code of an ended thread; false while it runs.
CVCOMMON_API bool CvGetExitCodeThread(HANDLE thread, unsigned* code);
CVCOMMON_API unsigned CryGetCurrentThreadId();
// Pseudo handle of the calling thread (not closed).
CVCOMMON_API HANDLE CvGetCurrentThread();
// A thread started otherwise than by CvBeginThread (a std::thread: use CvThread, in
// common/system/std_thread.h, which does both) calls these first and last, to be set up as the
// library's own threads are: while a crash handler is installed it has an alternate signal stack,
// so that a stack overflow on it still leaves a crash report; and it starts at normal priority
// within the process's class, not at its creator's priority.
CVCOMMON_API void CvThreadStarting();
CVCOMMON_API void CvThreadEnding();
// Names the calling thread for debuggers and the system's thread list (cut to 15 bytes there).
CVCOMMON_API void CvSetThreadName(const char* name);

CVCOMMON_API void CrySleep(unsigned ms);
CVCOMMON_API void CryYield();
CVCOMMON_API void CvUSleep(unsigned us);

// first receives half the number of logical processors, second and third the number.
CVCOMMON_API void CvGetNumCPUs(int* first, int* second, int* third);

// Affinity and priority. Priority values follow the Windows numbers: priority classes 0x20
// normal, 0x40 idle, 0x80 high, 0x100 realtime, 0x4000 below normal, 0x8000 above normal; thread
// priorities -2..2 (0 normal), -15 idle and 15 time-critical. A class belongs to a process and
// reaches every thread of it (this process's through its pseudo handle, a started child's through
// its handle); a thread's priority is a step within its process's class, and a setting of either
// keeps the other. Both map onto the threads' nice values here. Raising a priority beyond what
// this process may fails: false with errno EACCES or EPERM, and the thread keeps its priority.
// CvSetAffinity sets the process mask, then the calling thread's priority to normal.
CVCOMMON_API void CvSetAffinity(int mask);
CVCOMMON_API void CvSetAffinity(int64_t mask);
CVCOMMON_API bool CvGetThreadAffinityMask(HANDLE thread, unsigned& mask);
CVCOMMON_API bool CvGetThreadAffinityMask(HANDLE thread, uint64_t& mask);
CVCOMMON_API unsigned CvSetThreadAffinityMask(HANDLE thread, unsigned mask);
CVCOMMON_API uint64_t CvSetThreadAffinityMask(HANDLE thread, uint64_t mask);
CVCOMMON_API bool CvGetProcessAffinityMask(HANDLE process, unsigned long* process_mask, unsigned long* system_mask);
CVCOMMON_API bool CvSetProcessAffinityMask(HANDLE process, unsigned long mask);
CVCOMMON_API unsigned CvGetPriorityClass(HANDLE process);
CVCOMMON_API bool CvSetPriorityClass(HANDLE process, unsigned priority_class);
CVCOMMON_API unsigned CvGetThreadPriority(HANDLE thread);
CVCOMMON_API bool CvSetThreadPriority(HANDLE thread, int priority);
