// Self-contained Unicode converters and UTF-8 helpers of the common library.
//
// Strict array converters between UTF-8, UTF-16 (char16_t; unsigned short overloads for raw units)
// and UTF-32 over counted buffers, one-character encoders, and helpers that step through, count,
// search, escape and unescape UTF-8 text. The file code and the pak code turn wide names into UTF-8
// with ucs2_2_utf8 and back with utf8_2_ucs2; the format engine converts "%ls" with ucs2_2_utf8.
//
// Array converters return the units written (terminator not counted) on success, -1 when the
// source ends inside a sequence, -2 on invalid input or a destination that is too small. They never
// substitute replacement characters.
#pragma once

#include <cstdarg>

#include "common/cvcommon_api.h"

// UTF-8 to UTF-16: legal sequences only (RFC 3629), surrogate pairs above U+FFFF; at most count-1
// units and a terminator, written in every case.
CVCOMMON_API int utf8_2_ucs2(const unsigned char* src, int len, char16_t* dst, int count);
CVCOMMON_API int utf8_2_ucs4(const unsigned char* src, int len, unsigned int* dst, int count);
// UTF-16 units to UTF-8 one unit at a time (pairs are not combined); returns the source units
// converted, or -2 when a character does not fit (the output then ends, terminated, after the
// last whole character).
CVCOMMON_API int ucs2_2_utf8(const char16_t* src, int count, unsigned char* dst, int size);
// Code points below 0xFFFF to UTF-8 (others skipped), as ucs2_2_utf8.
CVCOMMON_API int ucs4_2_utf8(const unsigned int* src, int count, unsigned char* dst, int size);
CVCOMMON_API int ucs4_2_ucs2(const unsigned int* src, int count, char16_t* dst, int dst_count);
CVCOMMON_API int ucs2_2_ucs4(const char16_t* src, int count, unsigned int* dst, int dst_count);

// One unit as 1..3 bytes plus a terminator; returns the byte count, -1 for 0xFFFF.
CVCOMMON_API int ucs2_2_utf8(char16_t unit, unsigned char* out);
// One code point as 1..4 bytes (no terminator); 0 above 0x10FFFF.
CVCOMMON_API int ucs4_2_utf8(unsigned int cp, unsigned char* out);

CVCOMMON_API int utf8_seqlen(const unsigned char* s);
CVCOMMON_API unsigned utf8_nextchar(const unsigned char* s, int* i);
CVCOMMON_API void utf8_inc(const unsigned char* s, int* i);
// Never moves below index 0.
CVCOMMON_API void utf8_dec(const unsigned char* s, int* i);
CVCOMMON_API int utf8_strlen(const unsigned char* s);
CVCOMMON_API int utf8_offset_ord(const unsigned char* s, int offset);
CVCOMMON_API const unsigned char* utf8_strchr(const unsigned char* s, unsigned cp, int& index);
CVCOMMON_API const unsigned char* utf8_memchr(const unsigned char* s, unsigned cp, unsigned size,
                                              int& index);
CVCOMMON_API int utf8_is_locale_utf8(const char* locale);

CVCOMMON_API int utf8_read_escape_sequence(const char* s, unsigned* cp);
CVCOMMON_API int utf8_unescape(char* buf, int size, const char* src);
CVCOMMON_API int utf8_escape_wchar(char* buf, int size, unsigned cp);
// Always terminated when size > 0 (the escaped text is cut to size-1 bytes).
CVCOMMON_API int utf8_escape(char* buf, int size, const char* src, int escape_quotes);
CVCOMMON_API int utf8_vprintf(const char* fmt, va_list args);
CVCOMMON_API int utf8_printf(const char* fmt, ...);

// Raw unsigned short forms of the UTF-16 converters.
inline int utf8_2_ucs2(const unsigned char* src, int len, unsigned short* dst, int count) {
  return utf8_2_ucs2(src, len, reinterpret_cast<char16_t*>(dst), count);
}
inline int ucs2_2_utf8(const unsigned short* src, int count, unsigned char* dst, int size) {
  return ucs2_2_utf8(reinterpret_cast<const char16_t*>(src), count, dst, size);
}
inline int ucs4_2_ucs2(const unsigned int* src, int count, unsigned short* dst, int dst_count) {
  return ucs4_2_ucs2(src, count, reinterpret_cast<char16_t*>(dst), dst_count);
}
inline int ucs2_2_ucs4(const unsigned short* src, int count, unsigned int* dst, int dst_count) {
  return ucs2_2_ucs4(reinterpret_cast<const char16_t*>(src), count, dst, dst_count);
}
inline int ucs2_2_utf8(unsigned short unit, unsigned char* out) {
  return ucs2_2_utf8(static_cast<char16_t>(unit), out);
}
