// Wiping of secret intermediates (key-derived bytes, digests of passwords) in a way the compiler
// may not drop as a dead store. Internal to the digest code.
#pragma once

#include <cstddef>
#include <cstring>

namespace cv_digest {

inline void SecureWipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace cv_digest
