// The installed video and network drivers on this platform, read from sysfs and procfs under a
// root folder (empty: the real system; tests build a tree of their own):
//
//   video    every <root>/sys/class/drm/card<N>/device with a driver: named "<driver> <vendor>:<device>"
//            (the PCI ids as four lower-case hex digits, e.g. "i915 8086:3e92")
//   network  the driver of the default route's adapter (<root>/proc/net/route,
//            <root>/sys/class/net/<adapter>/device/driver), named after the driver
//
// A driver's version is <root>/sys/module/<driver>/version, else the leading numbers of the kernel
// release (<root>/proc/sys/kernel/osrelease), as in-tree drivers carry the kernel's version.
#pragma once

#include <string>
#include <vector>

#include "common/cvcommon_api.h"

struct CvInstalledDriver {
  std::string name;
  int version[4] = {0, 0, 0, 0};
};

// Whether the device tables can be read at all (<root>/sys/class is a readable folder); false
// with errno set otherwise.
CVCOMMON_API bool CvDriverTablesReadable(const char* root);
CVCOMMON_API std::vector<CvInstalledDriver> CvReadVideoDrivers(const char* root);
// False when there is no default route or its adapter has no driver (a virtual adapter).
CVCOMMON_API bool CvReadNetworkDriver(const char* root, CvInstalledDriver* out);
// Splits "a.b.c.d" into at most four decimal parts (missing ones 0); reading stops at the first
// character that is neither a digit nor a '.'.
CVCOMMON_API void CvParseVersionParts(const char* text, int parts[4]);
