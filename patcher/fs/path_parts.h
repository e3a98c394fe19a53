// Checks on names that the copy engine and the patch application join below a target root.
#pragma once

#include <cstddef>

// Whether a '/'- or '\\'-separated name has a part "." or "..": joined to a folder, such a name
// would leave it or alias another name of it.
inline bool PathHasDotPart(const char* name) {
  if (name == nullptr) return false;
  const char* p = name;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '/' && *end != '\\') ++end;
    size_t n = static_cast<size_t>(end - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    p = *end != '\0' ? end + 1 : end;
  }
  return false;
}
