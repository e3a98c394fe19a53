// The allocation-failure sink: where the memory manager reports a failed allocation just before it
// ends the process.
//
// The sink is called with the finished message ("*** Memory allocation for N bytes failed ****")
// while an allocator lock may be held, so it must not allocate (no CryMalloc, no new, no malloc) and
// must not block on anything an allocating thread could hold. The default sink writes the message
// and a newline to standard error with write(2). Logging installs a sink that writes the message at
// level Error and flushes the log file. After the sink returns the process ends (exit code 255).
#pragma once

#include "common/cvcommon_api.h"

typedef void (*CryAllocFailureSink)(const char* message);

// Installs `sink` (null restores the default) and returns the sink that was installed before.
CVCOMMON_C_API CryAllocFailureSink CrySetAllocFailureSink(CryAllocFailureSink sink);
