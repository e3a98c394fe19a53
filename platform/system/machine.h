// What kind of machine the process runs on. The patcher allows its 64-bit game client only on a
// 64-bit machine, and warns about a system version that lacks a needed service pack.
#pragma once

#include "common/cvcommon_api.h"

// True when the kernel reports a 64-bit machine (x86_64, aarch64, ...).
CVCOMMON_API bool CvIs64BitMachine();
// A system's version as the version checks read it. The family travels with the numbers: the
// warning tables name Windows releases by number, and other systems' numbers overlap them (a Linux
// kernel 6.1 is no Windows 7).
enum class CvSystemFamily { kWindowsNt, kLinux };
struct CvSystemVersion {
  CvSystemFamily family;
  int major, minor, service_pack;
};
// The running system's version: a Linux kernel's release numbers ("6.1.0-18-amd64" gives 6 and 1),
// service pack 0. False when the release cannot be read or does not begin with a number.
CVCOMMON_API bool CvGetSystemVersion(CvSystemVersion* version);
