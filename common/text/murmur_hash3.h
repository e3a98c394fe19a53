// MurmurHash3: the published 32-bit variant and the library's own 128-bit variant (x86_128 block
// and tail mixing with the x64_128 finalisation), which names the junction lock after its target.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

struct Murmur3Context {
  uint64_t length;  // total bytes hashed
  uint32_t h1, h2, h3, h4;
};

CVCOMMON_API void murmur3_32(const void* data, int len, unsigned seed, void* out);
CVCOMMON_API void murmur3_init(Murmur3Context* ctx);
// Mixes the whole blocks and then this call's remaining 0..15 bytes as a final partial block (the
// partial block is not kept for the next call).
CVCOMMON_API void murmur3_128_update(Murmur3Context* ctx, const void* data, unsigned len);
// Writes the 16-byte result; the context is left as it was.
CVCOMMON_API void murmur3_128_final(Murmur3Context* ctx, char out[16]);
// The seed is not used: the lanes always start at zero.
CVCOMMON_API void murmur3_128(const void* data, int len, unsigned seed, void* out);
