// Module file names through the dynamic linker.
#include "platform/system/module_name.h"

#include <dlfcn.h>

#include <cstring>

// Asks dladdr which loaded module holds the address and copies the part of its path after the last
// '/'. A name too long for buf is cut to size - 1 characters and still succeeds.
bool CvModuleFileNameOf(const void* address, char* buf, int size) {
  if (buf == nullptr || size <= 0) return false;
  buf[0] = 0;
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) return false;
  const char* slash = strrchr(info.dli_fname, '/');
  const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
  size_t n = strlen(name);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, name, n);
  buf[n] = 0;
  return n > 0;
}
