// Reading the process's memory counters from the system (see ProcessMemoryCounters in
// memory_manager.h for what each field means here). Internal to the memory manager.
#pragma once

#include "common/memory/memory_manager.h"

// Fills the first nine fields of *out (the others untouched); false when the counters cannot be read.
bool CvReadProcessMemoryCounters(ProcessMemoryCounters* out);
