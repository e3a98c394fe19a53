/*
 * Names another thread of this process by writing to its comm file under /proc, where an unknown
 * id already fails at open.
 */
#include "common/system/thread_name_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool CvSetOtherThreadName(uint32_t thread_id, const char* name) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread_id);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = std::strlen(name);
  // Linux keeps 15 bytes and a terminator.
  if (length > 15) length = 15;
  const bool ok = write(fd, name, length) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}
