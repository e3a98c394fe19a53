// What kind of machine the process runs on. The patcher allows its 64-bit game client only on a
// 64-bit machine, and warns about a system version that lacks a needed service pack.
#pragma once

#include "common/cvcommon_api.h"

// True when the kernel reports a 64-bit machine (x86_64, aarch64, ...).
CVCOMMON_API bool CvIs64BitMachine();
// The running system's version: the kernel's release numbers ("6.1.0-18-amd64" gives 6 and 1) and
// its service pack, which is always 0 here. False when the release cannot be read or does not begin
// with a number.
CVCOMMON_API bool CvGetSystemVersion(int* major, int* minor, int* service_pack);
