// Machine kind from uname.
#include "platform/system/machine.h"

#include <sys/utsname.h>

#include <cstring>

bool CvIs64BitMachine() {
  struct utsname u;
  if (uname(&u) != 0) return false;
  return strstr(u.machine, "64") != nullptr || strcmp(u.machine, "s390x") == 0;
}
