// Inside the common library: the threads of a process as the system lists them. The system applies
// priorities and processor affinity to one thread at a time, so a process-wide priority class or
// affinity mask (priority_posix.cpp, thread_posix.cpp) is applied by walking them. Not part of the
// library's interface.
#pragma once

#include <sys/types.h>

#include <functional>

// Calls visit once for each thread of process pid. A thread started meanwhile takes its settings
// from the thread that starts it, which may not have been visited yet, so the list is read again
// until no new thread turns up (eight readings at most: a process that starts threads without
// pause would otherwise keep the caller here). False when the list cannot be read at all.
bool CvForEachThreadOf(pid_t pid, const std::function<void(pid_t tid)>& visit);
