// Numbers to and from text, hex text, base64 and URL decoding.
//
// Parsers never fail: they stop at the first byte that does not fit and report it through `end`.
// Integer parsers wrap silently; the CvSafe* forms report range errors. Printers use the digits
// "0123456789abcdef" for radix 2..16 (another radix gives an empty text); a '-' only for negative
// signed values in radix 10, other radices print the two's-complement bits. The configuration tree
// reads its values with these; the patcher parses service replies and prints numbers with them.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

// ---------------------------------------------------------------------------------------------
// Numbers from text. Radix 2..16 (another radix returns 0 and leaves *end untouched); blanks
// skipped; a sign only in radix 10; "0x" skipped in radix 16.
CVCOMMON_API int CvAtoI32(const char* s, const char** end, int radix);
CVCOMMON_API unsigned CvAtoUI32(const char* s, const char** end, int radix);
CVCOMMON_API int64_t CvAtoI64(const char* s, const char** end, int radix);
CVCOMMON_API uint64_t CvAtoUI64(const char* s, const char** end, int radix);
CVCOMMON_API double CvAtoF64(const char* s, const char** end);
CVCOMMON_API float CvAtoF32(const char* s, const char** end);
// True only for exactly "true". When `end` is given, the pointer it holds is advanced by 4 after
// "true", 5 after "false", otherwise by the character count of `s`.
CVCOMMON_API bool CvAtoBool(const char* s, const char** end);
CVCOMMON_API bool CvSafeAtoi(const char* s, int* out);
CVCOMMON_API bool CvSafeAtoi64(const char* s, int64_t* out);
CVCOMMON_API bool CvSafeAtoui64(const char* s, uint64_t* out);

namespace CvNumeric {
// *out = a*b and true, or false (out untouched) on overflow.
CVCOMMON_API bool MultiplyUnsigned32(unsigned a, unsigned b, unsigned* out);
CVCOMMON_API bool MultiplySigned32(int a, int b, int* out);
}  // namespace CvNumeric

// ---------------------------------------------------------------------------------------------
// Numbers to text; all terminate.
// The _ns printers take the buffer size and write an empty text when the number does not fit
// (size 0 writes nothing); they return `buf`. 34 bytes hold any 32-bit value in any radix, 66 any
// 64-bit value.
CVCOMMON_API char* CvI32toA_ns(int v, char* buf, unsigned size, int radix);
CVCOMMON_API char* CvI64toA_ns(int64_t v, char* buf, unsigned size, int radix);
CVCOMMON_API char* CvUI32toA_ns(unsigned v, char* buf, unsigned size, int radix);
CVCOMMON_API char* CvUI64toA_ns(uint64_t v, char* buf, unsigned size, int radix);
// Null when size is below 12.
CVCOMMON_API char* CvI32toA(int v, char* buf, unsigned size, int radix);
// Null when size is 64 or less.
CVCOMMON_API char* CvI64toA(int64_t v, char* buf, unsigned size, int radix);
// Radix 10 needs 12 bytes, radix 16 needs 9; any other radix gives null.
CVCOMMON_API char* CvUI32toA(unsigned v, char* buf, unsigned size, int radix);
// Radix 10 needs 65 bytes, radix 16 needs 17; any other radix gives null.
CVCOMMON_API char* CvUI64toA(uint64_t v, char* buf, unsigned size, int radix);
// 22 (EINVAL) when size is below 12, else 0.
CVCOMMON_API int CvI32toA_s(int v, char* buf, unsigned size, int radix);
CVCOMMON_API int CvUI32toA_s(unsigned v, char* buf, unsigned size, int radix);
// 22 when size is 64 or less, else 0.
CVCOMMON_API int CvI64toA_s(int64_t v, char* buf, unsigned size, int radix);
CVCOMMON_API int CvUI64toA_s(uint64_t v, char* buf, unsigned size, int radix);
// "%lld.%04lld" of v/10000 and |v%10000| (a negative value keeps its sign once, "-1.2345").
CVCOMMON_API void CvConvertStringByIbsl(char* out, int size, int64_t v);

// ---------------------------------------------------------------------------------------------
// Hex, base64, URL
CVCOMMON_API char CvToHex(int v);
CVCOMMON_API int CvFromHex(char c);
// Two lower-case digits per byte and a terminator; false (nothing written) when size < 2*len+1.
CVCOMMON_API bool CvToHexStr(const char* data, int len, char* out, int size);
// Pairs of hex digits to bytes (a non-digit counts as 15); false for an odd digit count or when
// more than `size` bytes would be written. *out_len (when given) = bytes written.
CVCOMMON_API bool CvHexStrToBin(const char* hex, char* out, unsigned size, unsigned* out_len);
// RFC 4648 base64 with '=' padding and a terminator.
CVCOMMON_API bool CvBase64Encode(const unsigned char* data, unsigned len, unsigned char* out,
                                 unsigned size, unsigned* out_len);
CVCOMMON_API bool CvBase64Decode(const unsigned char* text, unsigned len, unsigned char* out,
                                 unsigned size, unsigned* out_len);
// '+' to space, "%XY" (upper-case hex only) to the byte; returns the output length, or -1 for a bad
// escape or an output longer than size-1 bytes (the output is then terminated where it stopped).
CVCOMMON_API int CvDecodeUrl(char* out, int size, const char* in);
