// What the crash handler shares inside the common library: the secret table's hand-over and the
// alternate signal stacks of the library's threads.
#pragma once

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
