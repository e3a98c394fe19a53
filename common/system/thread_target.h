// Inside the common library: the system thread a thread handle stands for, for the priority and
// affinity calls (priority_posix.cpp, thread_posix.cpp). Not part of the library's interface.
#pragma once

#include "common/system/handle.h"

// The kernel id of the thread: the calling thread for its pseudo handle, a thread started by
// CvBeginThread for its handle while it runs; 0 for an ended thread and for any other handle.
unsigned CvThreadIdOf(HANDLE thread);
