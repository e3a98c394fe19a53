// What kind of machine the process runs on. The patcher allows its 64-bit game client only on a
// 64-bit machine.
#pragma once

#include "common/cvcommon_api.h"

// True when the kernel reports a 64-bit machine (x86_64, aarch64, ...).
CVCOMMON_API bool CvIs64BitMachine();
