// The crash handler of the common library.
//
// InitExceptionHandler installs, once per process, a handler for SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT and SIGTRAP. On the first crash it writes a dump (an ELF core file of our own,
// mode 0600: registers, signal, mapped files, each module's first page, the crashing thread's stack
// from 128 bytes below its stack pointer, at most 256 KiB, and the diagnostic texts below) into the
// dump folder, then starts the crash reporter "cvcrashreport" found beside this library. The
// reporter symbolises the stack from the dump, writes "<crash name>.crash" and a copy of the log,
// wipes every registered secret (common/crash/crash_secrets.h) from those files, uploads them to
// CV_CRASH_UPLOAD_URL when that is set, ends the crashed process's own "AwesomiumProcess.exe"
// children and restarts the program when asked. The process then ends by its signal. Without a
// reporter the handler writes the crash text's lines that need no symbols itself.
//
// Only async-signal-safe calls run in the signal handler, on buffers made at installation. The
// handler runs on an alternate stack of 64 KiB in the installing thread and in threads started by
// CvBeginThread after installation, so a stack overflow there is reported; a stack overflow in any
// other thread ends the process without a report.
//
// The patcher installs it at start-up with its log name and save-game folder and removes it at
// shut-down.
#pragma once

#include <string>

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

// name: the log file's name; its base name, lower-cased, is the crash name ("Patcher.log":
// "patcher"). dump_folder: made when missing; null or empty means the folder that holds the
// program's folder. full_dump: the dump holds all readable private memory, and nothing is
// uploaded. False (logged) when the folder cannot be made or a report path would not fit in 260
// bytes. A second call keeps the first handler and returns true.
CVCOMMON_API bool InitExceptionHandler(const char* name, const char* dump_folder, bool full_dump);
CVCOMMON_API void CleanupExceptionHandler();
// Asks an outside dump writer for a dump: the 3-byte shared memory block named by the crash name
// (mode 0600) gets byte 1 = full, byte 2 = 0, then byte 0 = 1. False when it cannot be made.
CVCOMMON_API bool CreateDump(bool full);
// After a crash, start the program again (same arguments) delay seconds after the crashed
// process has ended.
CVCOMMON_API void SetAutomaticRestartAfterCrash(bool on, int delay);
// A semaphore the crashing thread may hold: after a crash it is released once when its stored
// wait result is 0 or 128, then closed, by a thread this call starts.
CVCOMMON_API void SetSemaphoreHandle(HANDLE semaphore);
CVCOMMON_API void SetSemaphoreWaitResult(unsigned long result);
// Diagnostic texts for the crash text; set from one thread.
CVCOMMON_API void SetUIScriptLastCallMethodLog(const std::string& text);
CVCOMMON_API void SetUIRemovedLastWidgetLog(const std::string& text);
CVCOMMON_API void SetLastBuildLightLog(const std::string& text);

// Crash triggers for trying the handler: a write through a null pointer, an invalid parameter to
// the C run time's printf (its check ends the process), a pure virtual call.
CVCOMMON_API void DerefZeroCrash();
CVCOMMON_API void InvalidParamCrash();
CVCOMMON_API void PureCallCrash();
