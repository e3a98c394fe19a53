/*
 * Compares two C strings through the common library, reading null as an empty text first, and
 * instantiates the inline string for its sizes.
 */
#include "base/cry_inline_string.h"

#include "common/text/string_utils.h"

bool StringEqualsNoCase(const char* a, const char* b) {
  return CvCompareStringI(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// The instances the engine uses, compiled once here.
template class CryInlineStringT<char, 32>;
template class CryInlineStringT<char, 64>;
template class CryInlineStringT<char, 128>;
template class CryInlineStringT<char, 256>;
template class CryInlineStringT<char, 4096>;
