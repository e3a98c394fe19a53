// MD5 message digest (RFC 1321) and its text form.
//
// The copy and verify engine digests every game file it copies with the three-step interface; the
// host-folder file system prints digests with FormatDigest. Contexts belong to their callers (the
// layout is fixed at 88 bytes so callers may embed or allocate it themselves).
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

struct MD5Context {
  uint32_t state[4];      // A, B, C, D
  uint32_t count[2];      // message length in bits, low word first
  unsigned char buffer[64];  // pending input of an incomplete block
};
static_assert(sizeof(MD5Context) == 88, "MD5Context is an 88-byte record");

// Sets the initial chaining words and a zero count.
CVCOMMON_API void MD5Init(MD5Context* context);
// Adds len bytes of message.
CVCOMMON_API void MD5Update(MD5Context* context, const void* data, unsigned len);
// Pads, writes the 16-byte digest and clears the whole context to zeros.
CVCOMMON_API void MD5Final(unsigned char digest[16], MD5Context* context);
// The compression function over one 64-byte block.
CVCOMMON_API void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// One-shot digest of a buffer; a negative length counts as zero.
CVCOMMON_API void md5(const void* data, int len, unsigned char digest[16]);

// Writes the digest as 32 lower-case hex digits and a terminator (33 bytes).
CVCOMMON_API void FormatDigest(const char digest[16], char out[33]);
CVCOMMON_API void FormatDigest(const unsigned char digest[16], char out[33]);
