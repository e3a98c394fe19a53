// Inside the common library: the system process a process handle stands for, for the priority and
// affinity calls (thread_posix.cpp). Not part of the library's interface.
#pragma once

#include <sys/types.h>

#include <functional>

#include "common/system/handle.h"

// Runs action with the process id of process: this process for its pseudo handle, a started child
// for its handle. A child's id is lent only while the child has not been reaped, and reaping waits
// for the action, so an id the system has handed to another process since is never acted on.
// Returns action's result; false with errno EBADF for any other handle and ESRCH for a child that
// has ended.
bool CvWithProcessId(HANDLE process, const std::function<bool(pid_t)>& action);
