// Bit-vector helpers of the kind used to test hash functions: shifting, rotating and printing bit
// strings and reading windows of bits. A blob is len bytes; bit i is bit i % 8 of byte i / 8.
//
// The 1, 8 and 32 forms differ only in how they move the bits (one at a time, bytes first, words
// first); every form gives the 1-bit form's result over all len x 8 bits, also when len is not a
// multiple of 4. Shifts by the bit length or more clear the blob; rotations turn by c modulo the
// bit length; a count of 0 or below leaves the blob unchanged. Printing goes to standard output.
#pragma once

#include <cstdint>

#include "common/cvcommon_api.h"

CVCOMMON_API void printbits(const void* blob, int len);
CVCOMMON_API void printhex32(const void* blob, int len);
CVCOMMON_API void printbytes(const void* blob, int len);
CVCOMMON_API void printbytes2(const void* blob, int len);

// Towards higher bit numbers; vacated bits become 0.
CVCOMMON_API void lshift1(void* blob, int len, int c);
CVCOMMON_API void lshift8(void* blob, int len, int c);
CVCOMMON_API void lshift32(void* blob, int len, int c);
// Towards lower bit numbers.
CVCOMMON_API void rshift1(void* blob, int len, int c);
CVCOMMON_API void rshift8(void* blob, int len, int c);
CVCOMMON_API void rshift32(void* blob, int len, int c);
// Rotations; the bits that leave one end come back at the other.
CVCOMMON_API void lrot1(void* blob, int len, int c);
CVCOMMON_API void lrot8(void* blob, int len, int c);
CVCOMMON_API void lrot32(void* blob, int len, int c);
CVCOMMON_API void rrot1(void* blob, int len, int c);
CVCOMMON_API void rrot8(void* blob, int len, int c);
CVCOMMON_API void rrot32(void* blob, int len, int c);

// The count (0..32) bits from bit start as a number (bit start is bit 0 of the result), wrapping
// around the end of the blob; start is taken modulo the bit length (a negative start counts back
// from the end). Count 0 or an empty blob gives 0.
CVCOMMON_API uint32_t window1(void* blob, int len, int start, int count);
CVCOMMON_API uint32_t window8(void* blob, int len, int start, int count);
CVCOMMON_API uint32_t window32(void* blob, int len, int start, int count);

// The index of the first set bit after `index` in an array of `count` bits (bit i is bit i % 32 of
// bits[i / 32]); count when there is none. Reads no bit at or past count.
CVCOMMON_API int CvBitFieldNext(uint32_t* bits, int count, int index);
