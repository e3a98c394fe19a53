// Text helpers of the common library over plain null-terminated texts in caller buffers.
//
// Three kinds of text: byte text (char, UTF-8 unless a function says otherwise), UTF-16 text
// (char16_t; the unsigned short overloads are the same operations for callers that hold raw
// units) and code-point text (unsigned int, one Unicode code point per unit). "Size" arguments
// count units of the buffer's own kind and include the terminator. Nothing here allocates (except
// the inline CvAtTokenize, which fills the caller's own containers), logs or takes a lock.
// Everything else in the library and the patcher uses these instead of the C runtime's functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cvcommon_api.h"

// ---------------------------------------------------------------------------------------------
// Lengths and sizes
CVCOMMON_API int CvStringSize(const char* s);
CVCOMMON_API int CvStringSizeSafe(const char* s, const char* end);
// UTF-8 characters before the terminator or `end` (null: no limit); stops at an invalid lead byte
// or a sequence whose continuation bytes are missing. Null `s` gives 0.
CVCOMMON_API int CvStringLen(const char* s, const char* end = nullptr);
CVCOMMON_API int CvStringLen(const char16_t* s);
CVCOMMON_API int CvStringSize(const char16_t* s);
CVCOMMON_API int CvStringLen(const unsigned int* s);
// Bytes: four per code point.
CVCOMMON_API int CvStringSize(const unsigned int* s);
CVCOMMON_API int CvStringSizeSafe(const unsigned int* s, const unsigned int* end);

// ---------------------------------------------------------------------------------------------
// Copy and concatenate (destination, its size in units, source); all terminate when size > 0.
CVCOMMON_API void CvCopyString(char* dst, int size, const char* src);
CVCOMMON_API void CvCopyNString(char* dst, int size, const char* src, int n);
CVCOMMON_API void CvCatString(char* dst, int size, const char* src);
// Whole UTF-8 characters only; never cuts a character in two.
CVCOMMON_API void CvCopySafeUtf(char* dst, int size, const char* src);
CVCOMMON_API unsigned CvCopySafeUtfN(char* dst, int size, const char* src, unsigned max_chars);
CVCOMMON_API void CvCatSafeUtf(char* dst, int size, const char* src);

CVCOMMON_API void CvCopyString(char16_t* dst, int size, const char16_t* src);
CVCOMMON_API void CvCopyNString(char16_t* dst, int size, const char16_t* src, int n);
// Appends only when the whole result fits; otherwise `dst` becomes an empty text.
CVCOMMON_API void CvCatString(char16_t* dst, int size, const char16_t* src);

CVCOMMON_API void CvCopyString(unsigned int* dst, int size, const unsigned int* src);
CVCOMMON_API void CvCopyNString(unsigned int* dst, int size, const unsigned int* src, int n);
CVCOMMON_API void CvCatString(unsigned int* dst, int size, const unsigned int* src);

// ---------------------------------------------------------------------------------------------
// Compare and hash
CVCOMMON_API int CvCompareString(const char* a, const char* b);   // -1, 0, 1 over unsigned bytes
CVCOMMON_API int CvCompareStringI(const char* a, const char* b);  // case-insensitive (C locale rules)
CVCOMMON_API int CvComparePrefix(const char* a, const char* b, int n);
CVCOMMON_API int CvComparePrefixI(const char* a, const char* b, int n);
CVCOMMON_API int CvCompareString(const char16_t* a, const char16_t* b);   // -1, 0, 1
CVCOMMON_API int CvCompareStringI(const char16_t* a, const char16_t* b);  // towlower per unit
CVCOMMON_API int CvCompareString(const unsigned int* a, const unsigned int* b);
CVCOMMON_API int CvComparePrefix(const unsigned int* a, const unsigned int* b, int n);
CVCOMMON_API int CvCompareStringI(const unsigned int* a, const unsigned int* b);
CVCOMMON_API int CvComparePrefixI(const unsigned int* a, const unsigned int* b, int n);

CVCOMMON_API unsigned CvHashString(const char* s);
CVCOMMON_API unsigned CvHashStringI(const char* s);
CVCOMMON_API unsigned CvHashString(const unsigned int* s);
CVCOMMON_API unsigned CvHashStringI(const unsigned int* s);
CVCOMMON_API uint64_t CvHashStringUint64(const char* s);
CVCOMMON_API unsigned CvHashMemory(const void* data, int len);
CVCOMMON_API uint64_t CvHashMemory64(const void* data, int len, uint64_t multiplier);

// ---------------------------------------------------------------------------------------------
// Search, tokenise, replace
CVCOMMON_API char* CvFindChar(char* s, char c);
CVCOMMON_API const char* CvFindChar(const char* s, char c);
CVCOMMON_API const char* CvFindCharReverse(const char* s, char c);
CVCOMMON_API char* CvFindString(char* text, const char* what);
CVCOMMON_API const char* CvFindString(const char* text, const char* what);
CVCOMMON_API const char* CvFindStringI(const char* text, const char* what);
CVCOMMON_API const char* CvFindStringSafe(const char* text, const char* what, int max);
CVCOMMON_API const unsigned int* CvFindString(const unsigned int* text, const unsigned int* what);
CVCOMMON_API const unsigned int* CvFindStringI(const unsigned int* text, const unsigned int* what);
CVCOMMON_API const unsigned int* CvFindStringSafe(const unsigned int* text, const unsigned int* what,
                                                  int max);

CVCOMMON_API char* CvStrTok(char* s, const char* delimiters, char** context);
// Splits in place; empty tokens count; returns the number of tokens (at most max_tokens).
CVCOMMON_API int CvTokenizeString(char* buf, int size, const char* delimiters, char** tokens,
                                  int max_tokens);
CVCOMMON_API int CvTokenizeString(char16_t* buf, int size, const char16_t* delimiters,
                                  char16_t** tokens, int max_tokens);
// Writes a + '@' + b into `out` when it fits (size >= len(a)+len(b)+2); otherwise false, nothing written.
CVCOMMON_API bool CvCatByAtChar(const char* a, const char* b, char* out, int size);
// Every occurrence of `find` replaced by `replace`, bounded by `size`, always terminated; returns
// `out`. An empty `find` copies `text` unchanged.
CVCOMMON_API const char* CvReplaceString(char* out, int size, const char* text, const char* find,
                                         const char* replace);
CVCOMMON_API const char* CvReplaceStringI(char* out, int size, const char* text, const char* find,
                                          const char* replace);
CVCOMMON_API int CvExtractInt(const char* text, int* values, int max);

// Splits `text` at its first '@' into one or two parts appended to `out`. Inline so that the
// strings are made and freed by the caller's own allocator.
inline void CvAtTokenize(const char* text, std::vector<std::string>& out) {
  const std::string copy = text ? text : "";
  const std::string::size_type at = copy.find('@');
  if (at == std::string::npos) {
    out.push_back(copy);
  } else {
    out.push_back(copy.substr(0, at));
    out.push_back(copy.substr(at + 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Character classes and case (bytes are looked up as unsigned values)
CVCOMMON_API bool CvIsDigit(char c);
CVCOMMON_API bool CvIsAlnum(char c);
CVCOMMON_API bool CvIsEngAlpha(char c);
CVCOMMON_API bool CvIsAlNumSpace(char c);
CVCOMMON_API bool CvIsLower(char c);
CVCOMMON_API bool CvIsUpper(char c);
CVCOMMON_API bool CvIsHex(char c);
CVCOMMON_API bool CvIsPrint(char c);
CVCOMMON_API bool CvIsSpace(char c);
CVCOMMON_API char CvToLower(char c);
CVCOMMON_API char CvToUpper(char c);
CVCOMMON_API const char* CvLowerCase(char* s);
CVCOMMON_API const char* CvUpperCase(char* s);
CVCOMMON_API char* CvTrimRight(char* s);
CVCOMMON_API void CvCompactString(char* dst, int size, const char* src);
// Digit value of a byte: 0..15 for hex digits of either case, 255 otherwise.
CVCOMMON_API unsigned char CvDigitValue(char c);

// UTF-16 units: the char16_t forms follow the C runtime's wide rules (towlower, iswalpha); the
// unsigned short case forms map only units up to 127, through the byte tables.
CVCOMMON_API bool CvIsSpace(char16_t c);
CVCOMMON_API bool CvIsAlpha(char16_t c);
CVCOMMON_API char16_t CvToLower(char16_t c);
CVCOMMON_API char16_t CvToUpper(char16_t c);
CVCOMMON_API unsigned short CvToLower(unsigned short c);
CVCOMMON_API unsigned short CvToUpper(unsigned short c);

// Code points: up to 127 through the byte tables, 128..2047 through the C runtime, above unchanged.
CVCOMMON_API unsigned int CvToLower(unsigned int c);
CVCOMMON_API unsigned int CvToUpper(unsigned int c);
CVCOMMON_API const unsigned int* CvLowerCase(unsigned int* s);
CVCOMMON_API const unsigned int* CvUpperCase(unsigned int* s);
CVCOMMON_API bool CvIsDigit(unsigned int c);
CVCOMMON_API bool CvIsEngAlpha(unsigned int c);
CVCOMMON_API bool CvIsSpace(unsigned int c);
CVCOMMON_API bool CvIsAlpha(unsigned int c);
CVCOMMON_API bool CvIsUpper(unsigned int c);
CVCOMMON_API bool CvIsLower(unsigned int c);
CVCOMMON_API void CvCompactString(unsigned int* dst, int size, const unsigned int* src);

// ---------------------------------------------------------------------------------------------
// UTF-8 helpers on byte text
CVCOMMON_API bool CvHasUtf8Bom(const char* s);
CVCOMMON_API bool CvIsValidAscii(const char* s);
// `len` -1: up to the terminator.
CVCOMMON_API bool CvIsValidUtf8(const char* s, int len);
// Byte offset of the n-th character; stops at the terminator (also inside a cut sequence).
CVCOMMON_API int CvGetOffset(const char* s, int n);
// Decodes the character at `p`; *len = its byte count (0 for a lead byte above 0xF7). A sequence
// cut by the terminator gives 0 with *len = the bytes before the terminator.
CVCOMMON_API unsigned CvGetChar(const char* p, int* len);
// Encodes one code point as 1..4 bytes (no terminator); size below 4 or a code point above
// 0x10FFFF writes nothing and sets *len to 0.
CVCOMMON_API void CvGetChar(char* buf, int size, const unsigned int* code_point, int* len);

// ---------------------------------------------------------------------------------------------
// Other helpers
// Whole-text match: '*' any run, '?' any byte but '.'; ignore_case folds only 'A'..'Z'.
CVCOMMON_API bool CvMatchWildcard(const char* text, const char* pattern, bool ignore_case);
// Exchanges two blocks of `len` bytes (any length; done in 256-byte steps).
CVCOMMON_API void CvSwapMemory(void* a, void* b, int len);

// ---------------------------------------------------------------------------------------------
// The same operations for callers that hold UTF-16 as raw unsigned short units.
inline int CvStringLen(const unsigned short* s) { return CvStringLen(reinterpret_cast<const char16_t*>(s)); }
inline int CvStringSize(const unsigned short* s) { return CvStringSize(reinterpret_cast<const char16_t*>(s)); }
inline void CvCopyString(unsigned short* dst, int size, const unsigned short* src) {
  CvCopyString(reinterpret_cast<char16_t*>(dst), size, reinterpret_cast<const char16_t*>(src));
}
inline void CvCopyNString(unsigned short* dst, int size, const unsigned short* src, int n) {
  CvCopyNString(reinterpret_cast<char16_t*>(dst), size, reinterpret_cast<const char16_t*>(src), n);
}
inline void CvCatString(unsigned short* dst, int size, const unsigned short* src) {
  CvCatString(reinterpret_cast<char16_t*>(dst), size, reinterpret_cast<const char16_t*>(src));
}
inline int CvCompareString(const unsigned short* a, const unsigned short* b) {
  return CvCompareString(reinterpret_cast<const char16_t*>(a), reinterpret_cast<const char16_t*>(b));
}
inline int CvCompareStringI(const unsigned short* a, const unsigned short* b) {
  return CvCompareStringI(reinterpret_cast<const char16_t*>(a), reinterpret_cast<const char16_t*>(b));
}
inline int CvTokenizeString(unsigned short* buf, int size, const unsigned short* delimiters,
                            unsigned short** tokens, int max_tokens) {
  return CvTokenizeString(reinterpret_cast<char16_t*>(buf), size,
                          reinterpret_cast<const char16_t*>(delimiters),
                          reinterpret_cast<char16_t**>(tokens), max_tokens);
}
