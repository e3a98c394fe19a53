// SHA-1 (FIPS 180-1) entry points over the mbed TLS implementation.
//
// sha1_context keeps the library's running state together with the two HMAC pads, so that one
// object can carry either a plain digest or an HMAC, and can be copied to continue a partial digest
// along two paths. Nothing in the patch run uses SHA-1; it is part of the library's offer.
#pragma once

#include <cstddef>

#include <mbedtls/sha1.h>

#include "common/cvcommon_api.h"

struct CVCOMMON_API sha1_context {
  mbedtls_sha1_context sha;  // total count, five state words, 64-byte block buffer
  unsigned char ipad[64];    // HMAC inner pad (key xor 0x36)
  unsigned char opad[64];    // HMAC outer pad (key xor 0x5c)

  sha1_context();
  sha1_context(const sha1_context& other);
  ~sha1_context();  // wipes state and pads
  // Copies the whole context (state, buffer and pads).
  sha1_context& operator=(const sha1_context& other);

  void Starts();
  void Update(const void* data, size_t len);
  void Finish(unsigned char out[20]);

  // HMAC-SHA-1: the pads are derived from the key (a key longer than one block is hashed first).
  void HmacStarts(const void* key, size_t keylen);
  void HmacUpdate(const void* data, size_t len);
  void HmacFinish(unsigned char out[20]);
  // Starts a new message under the same key.
  void HmacReset();
};

// The SHA-1 digest of len bytes (a negative length counts as zero). The two names are one
// operation.
CVCOMMON_API void sha1_signed(const char* data, int len, char out[20]);
CVCOMMON_API void sha1_const_signed(const char* data, int len, char out[20]);

// The SHA-1 digest of a whole file read in binary mode: 0 on success, 1 when the file cannot be
// opened, 2 on a read error (out is then not written).
CVCOMMON_API int sha1_file_signed(const char* path, char out[20]);
