// The two-word additive generator's block and 64-bit forms.
#include <cstring>

#include "common/random/random.h"

// Fills buffers and builds 64-bit values from successive 32-bit draws, so ten bytes advance the
// state four times: two whole words and two single bytes.
void CVRandom::Generate(void* buf, int len) {
  if (buf == nullptr || len <= 0) return;
  unsigned char* out = static_cast<unsigned char*>(buf);
  const int words = len / 4;
  for (int i = 0; i < words; ++i) {
    const uint32_t r = Generate();
    std::memcpy(out + 4 * i, &r, 4);
  }
  for (int i = words * 4; i < len; ++i) out[i] = static_cast<unsigned char>(Generate());
}

uint64_t CVRandom::Generate64() {
  // A separate statement fixes the draw order: high half first.
  const uint64_t high = Generate();
  return (high << 32) | Generate();
}
