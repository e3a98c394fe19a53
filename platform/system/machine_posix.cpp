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

bool CvGetSystemVersion(int* major, int* minor, int* service_pack) {
  struct utsname u;
  if (uname(&u) != 0 || !isdigit(static_cast<unsigned char>(u.release[0]))) return false;
  int parts[4];
  CvParseVersionParts(u.release, parts);
  if (major != nullptr) *major = parts[0];
  if (minor != nullptr) *minor = parts[1];
  // The kernel has no service packs; its fixes come as new releases.
  if (service_pack != nullptr) *service_pack = 0;
  return true;
}
