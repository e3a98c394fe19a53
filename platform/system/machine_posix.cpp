// Machine kind and system version from uname.
#include "platform/system/machine.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstring>

#include "platform/system/installed_drivers.h"

bool CvIs64BitMachine() {
  struct utsname u;
  if (uname(&u) != 0) return false;
  return strstr(u.machine, "64") != nullptr || strcmp(u.machine, "s390x") == 0;
}

bool CvGetSystemVersion(CvSystemVersion* version) {
  struct utsname u;
  if (uname(&u) != 0 || !isdigit(static_cast<unsigned char>(u.release[0]))) return false;
  int parts[4];
  CvParseVersionParts(u.release, parts);
  // The kernel has no service packs; its fixes come as new releases.
  *version = CvSystemVersion{CvSystemFamily::kLinux, parts[0], parts[1], 0};
  return true;
}
