// Inside the common library: lock files in the runtime folder (platform/system/folders.h). The
// junction lock (common/file/junction_posix.cpp) and the named single-instance mutexes
// (common/system/named_mutex.h) both stand on this. Not part of the library's interface.
//
// A lock is an flock(LOCK_EX) on "<runtime folder>/<name>", opened close-on-exec (so a child the
// holder starts never holds it) with O_NOFOLLOW and mode 0600. It is released when the descriptor
// closes, also when the process dies.
#pragma once

// True when name can be a lock file's name: not empty, not "." or "..", no '/', no control
// character, at most 200 bytes.
bool CvIsPlainLockName(const char* name);

// Opens and locks "<runtime folder>/<name>". With wait the call blocks until the lock is free;
// without it a lock held elsewhere gives -1 with errno EWOULDBLOCK. -1 with errno set on any other
// failure (EINVAL for a name that is not plain). Returns the descriptor; close it to unlock.
int CvOpenLockFile(const char* name, bool wait);
