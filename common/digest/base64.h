// Plain base64 pair (RFC 4648 standard alphabet, '=' padding, no line breaks).
//
// A small stand-alone encoder and decoder over caller buffers. The string family of the library
// has its own checked base64 texts; these two keep the simpler group-by-group form.
#pragma once

#include "common/cvcommon_api.h"

// Writes 4*ceil(len/3) characters to dst with '=' padding of the last group and returns that count.
// It writes NO terminator: a caller that wants a C string sizes dst one larger and terminates it
// itself (dst[n] = 0 with the returned n). A negative len writes nothing and returns 0.
CVCOMMON_API int Base64Encode(const char* src, char* dst, int len);

// Decodes the terminated text src (its length a multiple of four; '=' only as the last one or two
// characters) into dst, which holds dst_size bytes. *out_len = 3 * groups - number of '='; an empty
// text gives 0. Returns false with *out_len = 0, writing nothing, when a character is outside the
// alphabet, the padding is misplaced, the length is not a multiple of four, an argument is null,
// or the decoded bytes would not fit into dst_size.
CVCOMMON_API bool Base64Decode(const char* src, char* dst, int dst_size, int* out_len);
