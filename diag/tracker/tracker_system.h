// The few system services the memory tracker needs, kept apart from its bookkeeping. The diagnostics
// library stands below the common library and cannot use its functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tracker {

// Milliseconds of the monotonic clock (the clock of the common library's CvGetTickCount64).
uint64_t TickMs();
// Stops in an attached debugger (SIGTRAP; without one the process ends by that signal).
void BreakHere();
void YieldThread();
// The running program's file name without folder and extension; false when it has no folder part.
bool ProgramBaseName(char* buf, size_t size);
// Opens name in the current folder, else in the temporary folder; null when neither works.
FILE* OpenDumpFile(const char* name, const char* mode);
// The cap of the tracker's heap from the environment (0: none).
size_t HeapCapSetting();

}  // namespace tracker
