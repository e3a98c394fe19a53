// Processes of the common library. Every process start uses posix_spawn with an argument vector;
// no shell ever runs a command line. A process handle is signalled when the process ends and can
// be waited on (common/system/sync.h); CvGetExitCodeProcess then gives its exit status.
#pragma once

#include "common/cvcommon_api.h"
#include "common/system/handle.h"

CVCOMMON_API unsigned CvGetCurrentProcessId();
// Pseudo handle of the calling process (not closed).
CVCOMMON_API HANDLE CvGetCurrentProcess();

// Starts path with the argument vector argv (argv[0] first, null-terminated; null argv means just
// the path). working_dir may be null. Returns a process handle, null on failure.
CVCOMMON_API HANDLE CvStartProcess(const char* path, const char* const* argv, const char* working_dir);
// The same with the child's descriptors given: child descriptor i is a copy of fds[i] (-1: /dev/null)
// for i below count; the child inherits no other descriptor. So a child that talks over pipes
// (fds 3 and 4, say) sees those and nothing else of this process.
CVCOMMON_API HANDLE CvStartProcessWithFds(const char* path, const char* const* argv, const char* working_dir,
                                          const int* fds, int count);
// The exit code of an ended process (a signal's number + 128 when it was killed); false while it runs.
CVCOMMON_API bool CvGetExitCodeProcess(HANDLE process, int* code);
CVCOMMON_API unsigned CvGetProcessId(HANDLE process);

// Starts file: an executable is started with parameters split into words (blanks separate words,
// double quotes group them; nothing else is interpreted); an http(s) URL is handed to xdg-open.
// verb "open" or null; show and the fifth text are not used here. True when the start succeeded.
CVCOMMON_API int CvShellExecute(HWND window, const char* verb, const char* file, const char* parameters,
                                const char* text5, int show);

// Ends the calling process at once with code (-1 is 255): the log is flushed and stdio buffers
// written, then the process exits without running destructors or exit handlers, as when a
// process ends itself by force; other threads stop where they are.
[[noreturn]] CVCOMMON_API void CvTerminateCurrentProcess(int code);

// Starts a new copy of the running program with its own argument vector (or with arguments,
// split into words as CvShellExecute does) after delay seconds; with terminate the calling process
// then ends with exit code 0 (after flushing the log). Nothing is written to disc.
CVCOMMON_API void CvStartSelfProcess(const char* arguments, int delay, bool terminate);
// The same with an argument vector (null-terminated, without the program's own name): each element
// reaches the new copy as one argument, exactly as given, whatever blanks, quotes or '&' it holds.
CVCOMMON_API void CvStartSelfProcessArgv(const char* const* arguments, int delay, bool terminate);
