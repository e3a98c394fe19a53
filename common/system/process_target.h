// Inside the common library: the system process a process handle stands for, for the priority and
// affinity calls (priority_posix.cpp, thread_posix.cpp). Not part of the library's interface.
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

// What the library remembers of a child's priority class: the nice value of the child's threads at
// normal thread priority. Unknown until the class is set through the child's handle; the system's
// nice value of the child's first thread stands in for it until then.
struct CvChildPriorityClass {
  bool known = false;
  int base_nice = 0;
};

// Runs action with the id of a started child and its class record, on the same terms as
// CvWithProcessId; the record is only touched inside action, which runs under the child's lock.
// False with errno EBADF for anything but a child's handle (the pseudo handle included).
bool CvWithChildProcess(HANDLE process, const std::function<bool(pid_t, CvChildPriorityClass&)>& action);
