// Conversions between UTF-8, UTF-16 (char16_t), 32-bit code points and Windows code pages.
//
// On this platform the ANSI code page (CP_ACP, 0) is UTF-8; code pages 936, 932, 950, 874 and 949
// convert through iconv (descriptors cached per thread), replacing what cannot be converted as
// Windows does ('?' towards the code page, U+FFFD or the code page's default character towards
// Unicode) instead of failing. Results count the units written including the terminator; 0 on
// failure, also when the destination is too small. A destination size of 0 asks for the size
// needed (nothing is written), as the Windows conversion functions do.
#pragma once

#include "common/cvcommon_api.h"

enum : unsigned {
  CV_CP_ACP = 0,
  CV_CP_THAI = 874,
  CV_CP_JAPANESE = 932,
  CV_CP_CHINESE_SIMPLIFIED = 936,
  CV_CP_KOREAN = 949,
  CV_CP_CHINESE_TRADITIONAL = 950,
  CV_CP_UTF8 = 65001,
};

// UTF-8 (terminated) to UTF-16; invalid sequences become U+FFFD.
CVCOMMON_API int CvUtf8To16(char16_t* dst, int count, const char* src);
// UTF-16 to UTF-8; src_len -1: up to and including the terminator, else exactly src_len units
// (the terminator is written only when it is among them). Lone surrogates become U+FFFD.
CVCOMMON_API int CvUtf16To8(char* dst, int size, const char16_t* src, int src_len);
// ANSI code page to UTF-16 (two names, one operation).
CVCOMMON_API int CvAcpToWide2(char16_t* dst, int count, const char* src);
CVCOMMON_API int CvMultiToWide2(char16_t* dst, int count, const char* src);
// UTF-16 to the ANSI code page.
CVCOMMON_API int CvWide2ToAcp(char* dst, int size, const char16_t* src);
// UTF-8 to the ANSI code page / a given code page, through a UTF-16 buffer of 3584 units (a source
// that needs more gives 0).
CVCOMMON_API int CvMultiToAcp(char* dst, int size, const char* src);
CVCOMMON_API int CvMultiToCp(unsigned code_page, char* dst, int size, const char* src);
// ANSI code page / a given code page to UTF-8, through a UTF-16 buffer of `size` units; a size
// above 4095 gives 0 at once.
CVCOMMON_API int CvAcpToMulti(char* dst, int size, const char* src);
CVCOMMON_API int CvCpToMulti(unsigned code_page, char* dst, int size, const char* src);
// General form: code page to UTF-16 and back over counted sources (src_len -1: terminated, the
// terminator converted too). Returns units written (or needed when the destination size is 0).
CVCOMMON_API int CvCpToWide(unsigned code_page, const char* src, int src_len, char16_t* dst, int count);
CVCOMMON_API int CvWideToCp(unsigned code_page, const char16_t* src, int src_len, char* dst, int size);

// UTF-8 to code points with the library's own lenient decoder (a leading BOM is skipped,
// continuation bytes are not checked; a sequence cut by the terminator ends the text). Writes at
// most count-1 code points and a terminator; returns the code points written plus one.
CVCOMMON_API int CvMultiToWide(unsigned int* dst, int count, const char* src);
// Code points to UTF-8 (code points above 0x10FFFF skipped); stops before a character that does
// not fit in size-1 bytes; terminates; returns the bytes written plus one.
CVCOMMON_API int CvWideToMulti(char* dst, int size, const unsigned int* src);
// Code points to the ANSI code page; a size above 4095 gives 0 at once.
CVCOMMON_API int CvWideToAcp(char* dst, int size, const unsigned int* src);
