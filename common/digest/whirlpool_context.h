// Streaming Whirlpool computation behind CWhirlpoolHash. Internal to the digest code: not exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv_digest {

class WhirlpoolContext {
 public:
  static constexpr size_t kDigestSize = 64;

  WhirlpoolContext() { Reset(); }
  void Reset();
  void Update(const void* data, size_t len);
  // Writes the digest; the object must be Reset before it is used again.
  void Final(unsigned char out[64]);

 private:
  void AddLength(size_t len);

  uint64_t m_hash[8];
  unsigned char m_bit_length[32];  // message length in bits, big-endian, 256 bits
  unsigned char m_buffer[64];
  size_t m_pending;
};

}  // namespace cv_digest
