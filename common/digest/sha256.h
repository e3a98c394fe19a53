// SHA-256 (FIPS 180-2), the library's own, used by SHA-crypt. Internal to the digest code: not
// exported from the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv_digest {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  Sha256() { Reset(); }
  ~Sha256();
  void Reset();
  void Update(const void* data, size_t len);
  // Writes the digest; the object must be Reset before it is used again.
  void Final(unsigned char out[32]);

 private:
  uint32_t m_state[8];
  uint64_t m_length;  // bytes so far
  unsigned char m_buffer[64];
  size_t m_pending;
};

}  // namespace cv_digest
