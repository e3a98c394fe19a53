// Inside the common library: the priority class that every thread of this process shares
// (priority_posix.cpp). Not part of the library's interface.
//
// The system here has no class per process: each thread has a nice value of its own, and a new
// thread starts with its creator's. So the library keeps the class itself, as the nice value of
// a thread at normal priority, and a thread it starts is brought to that value before it runs
// anything, as a new thread starts at normal priority within its process's class.
#pragma once

// Gives the calling, just started thread normal priority within the process's class. Where
// that would raise the priority beyond what this process may, the thread keeps its creator's.
void CvTakeProcessPriorityClass();
