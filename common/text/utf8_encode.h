// Internal to the common library: UTF-8 encoding of one code point, shared by the code-page
// converters, the strict Unicode converters and the string helpers, so that the byte layout is
// written down once.
#pragma once

namespace cvtext {

// Writes `c` (at most U+10FFFF; range checks are the caller's, as each caller treats an out-of-range
// value in its own way) as 1 to 4 UTF-8 bytes at `out` and returns how many. Surrogate values are
// encoded like any other code point below U+10000.
inline int EncodeUtf8(unsigned c, unsigned char* out) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace cvtext
