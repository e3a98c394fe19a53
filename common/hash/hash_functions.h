// Published non-cryptographic hash functions: CityHash 1.0, the MurmurHash 1/2 family, lookup3,
// SuperFastHash, FNV-1a, Crap8 and the simple sums of the hash test suite.
//
// Exported for callers of the library; nothing inside it calls them. Each one gives its reference
// implementation's results. Words are read little-endian from any alignment (also by the Aligned
// forms, which exist for the names) and nothing reads past the end of the key. The forms with an
// output pointer write a 32-bit result there. None allocates or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/cvcommon_api.h"

CVCOMMON_API uint64_t CityHash64(const char* s, size_t len);
CVCOMMON_API uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed);
CVCOMMON_API uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
CVCOMMON_API std::pair<uint64_t, uint64_t> CityHash128(const char* s, size_t len);
CVCOMMON_API std::pair<uint64_t, uint64_t> CityHash128WithSeed(const char* s, size_t len,
                                                               std::pair<uint64_t, uint64_t> seed);

CVCOMMON_API uint32_t MurmurHash1(const void* key, int len, uint32_t seed);
CVCOMMON_API uint32_t MurmurHash1Aligned(const void* key, int len, uint32_t seed);
CVCOMMON_API uint32_t MurmurHash2(const void* key, int len, uint32_t seed);
CVCOMMON_API uint32_t MurmurHash2A(const void* key, int len, uint32_t seed);
CVCOMMON_API uint32_t MurmurHashNeutral2(const void* key, int len, uint32_t seed);
CVCOMMON_API uint32_t MurmurHashAligned2(const void* key, int len, uint32_t seed);
CVCOMMON_API uint64_t MurmurHash64A(const void* key, int len, uint64_t seed);
CVCOMMON_API uint64_t MurmurHash64B(const void* key, int len, uint64_t seed);
CVCOMMON_API uint32_t MurmurOAAT(const void* key, int len, uint32_t seed);

// Bob Jenkins' lookup3 hashlittle with seed as initval.
CVCOMMON_API uint32_t lookup3(const void* key, int len, uint32_t seed);
CVCOMMON_API void lookup3_test(const void* key, int len, uint32_t seed, void* out);

// Paul Hsieh's SuperFastHash starting from 0; 0 for a null pointer or len <= 0.
CVCOMMON_API uint32_t SuperFastHash(const signed char* data, int len);
// The same; seed is not used.
CVCOMMON_API void SuperFastHash(const void* key, int len, uint32_t seed, void* out);

// 32-bit FNV-1a from the offset basis 0x811c9dc5 xor seed.
CVCOMMON_API void FNV(const void* key, int len, uint32_t seed, void* out);
// seed + the sum of all bytes; seed + the sum of the len / 4 little-endian words.
CVCOMMON_API void sumhash(const void* key, int len, uint32_t seed, void* out);
CVCOMMON_API void sumhash32(const void* key, int len, uint32_t seed, void* out);

CVCOMMON_API uint32_t Crap8(const unsigned char* key, uint32_t len, uint32_t seed);
