// The developer check that removes its folder through the C runtime.
#include <unistd.h>

#include <cerrno>

#include "common/path/paths.h"
#include "patcher/typeinfo/dev_checks.h"

void DevCheckRemoveFolder() {
  char path[kCvMaxPath];
  if (!DevTestFolder(path, sizeof path)) return;
  rmdir(path);
  volatile int error = errno;
  (void)error;  // what a developer looks at in the debugger
}
