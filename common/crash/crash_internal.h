// What the crash handler shares inside the common library: the secret table's hand-over and the
// alternate signal stacks of the library's threads.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// Writes n bytes to fd, going on after interruptions and giving up on any other failure.
// Async-signal-safe; the reporter program compiles it too.
inline void CvCrashWriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the registered secrets to fd as {uint32 size, bytes} records. Async-signal-safe.
void CvCrashWriteSecrets(int fd);

// Called by every thread CvBeginThread starts, first and last: while a crash handler is installed
// the thread gets (and then gives back) an alternate signal stack, so that its stack overflow is
// reported.
void CvCrashThreadStarted();
void CvCrashThreadEnding();
// Gives the calling thread an alternate signal stack unless it has one.
void CvCrashGiveThreadAltStack();
bool CvCrashHandlerInstalled();
