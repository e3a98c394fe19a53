// String helpers over caller buffers: lengths, bounded copies, comparisons and hashes, searches,
// tokenising and replacing, character classes and case, UTF-8 stepping, wildcard matching.
#include "common/text/string_utils.h"

#include <cstring>
#include <cwctype>
#include <strings.h>

#include "common/text/char_tables.h"
#include "common/text/utf8_encode.h"

using cvtext::Class;
using cvtext::Lower;
using cvtext::Upper;

namespace {

// Bytes the lead byte c announces (1..4); 1 for bytes that are no valid lead.
int LeadLength(unsigned char c) {
  // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF, so they count as
  // single bytes. Keep these ranges equal to those in WholeUtf8Char: CvStringLen checks the end of
  // the text with this function before letting that one read the continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

// Byte count of the UTF-8 character at s (1..4) when its lead byte is valid and all continuation
// bytes are present; 0 otherwise (invalid lead, missing continuation, or the terminator).
int WholeUtf8Char(const unsigned char* s) {
  const unsigned char c = s[0];
  int n;
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  // A terminator fails the continuation test, so a cut sequence is never read past its end: E2 82
  // 00 returns 0 at k = 2.
  for (int k = 1; k < n; ++k)
    if ((s[k] & 0xC0) != 0x80) return 0;
  return n;
}

// Lead-byte step of the lenient helpers: below 0x80 1, below 0xE0 2, below 0xF0 3, up to 0xF7 4,
// above 0xF7 0.
int LeadStep(unsigned char c) {
  // Unlike WholeUtf8Char, this accepts stray continuation bytes: 0x80..0xC1 pass the second test
  // and step by 2. CvGetOffset and CvGetChar depend on it and must check for the terminator
  // themselves while stepping.
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c <= 0xF7) return 4;
  return 0;
}

template <typename T>
int UnitLength(const T* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

// Shared by the bounded copies of all three unit widths. It truncates by units, so size 4 and
// "abcdef" give "abc", and a char copy may cut a UTF-8 character in two; CopyWholeChars exists for
// text where that matters. The limit is tested before src[n] is read, so a source of limit units
// needs no terminator.
template <typename T>
void CopyUnits(T* dst, int size, const T* src, int limit) {
  if (!dst || size <= 0) return;
  int n = 0;
  if (src)
    while (n < size - 1 && n < limit && src[n]) {
      dst[n] = src[n];
      ++n;
    }
  // Reached for a null source as well, which leaves an empty string.
  dst[n] = 0;
}

// Copies whole UTF-8 characters of src into dst[0..size-1), at most max_chars; returns the bytes.
unsigned CopyWholeChars(char* dst, int size, const char* src, unsigned max_chars) {
  if (!dst || size <= 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
  int out = 0;
  unsigned chars = 0;
  while (chars < max_chars) {
    const int n = WholeUtf8Char(s);
    // Stops at the first malformed character instead of skipping it. A character that does not fit
    // whole is dropped: with size 4, "a" followed by a three-byte character leaves out = 1 and
    // room for 2, so only "a" is copied.
    if (n == 0 || n > size - 1 - out) break;
    memcpy(dst + out, s, static_cast<size_t>(n));
    out += n;
    s += n;
    ++chars;
  }
  dst[out] = 0;
  return static_cast<unsigned>(out);
}

// Case-insensitive comparison and hashing of 32-bit text both fold here, so strings that compare
// equal also hash alike. Giving either its own folding would break lookups that combine them.
unsigned FoldCodePoint(unsigned c) { return CvToLower(c); }

}  // namespace

// ----- lengths -----------------------------------------------------------------------------------

int CvStringSize(const char* s) { return s ? static_cast<int>(strlen(s)) : 0; }

// A null end means the text is terminated; otherwise the scan stops at end or at a terminator,
// whichever comes first, and end itself is not read.
int CvStringSizeSafe(const char* s, const char* end) {
  if (!s) return 0;
  const char* p = s;
  while ((!end || p < end) && *p) ++p;
  return static_cast<int>(p - s);
}

// Counts characters, not bytes, and stops at the first malformed one, so the result covers only
// the well-formed start of the text.
int CvStringLen(const char* s, const char* end) {
  if (!s) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  int count = 0;
  while ((!e || p < e) && *p) {
    // With an end the text may be unterminated: a sequence that would reach past the end is not
    // looked into at all.
    if (e && p + LeadLength(*p) > e) break;
    const int n = WholeUtf8Char(p);
    if (n == 0) break;
    p += n;
    ++count;
  }
  return count;
}

int CvStringLen(const char16_t* s) { return UnitLength(s); }
int CvStringSize(const char16_t* s) { return UnitLength(s); }
int CvStringLen(const unsigned int* s) { return UnitLength(s); }
// Returns bytes, so three code points give 12. The 16-bit overload above and the 32-bit
// CvStringSizeSafe below count units.
int CvStringSize(const unsigned int* s) { return 4 * UnitLength(s); }

int CvStringSizeSafe(const unsigned int* s, const unsigned int* end) {
  if (!s) return 0;
  const unsigned int* p = s;
  while ((!end || p < end) && *p) ++p;
  return static_cast<int>(p - s);
}

// ----- copies ------------------------------------------------------------------------------------

void CvCopyString(char* dst, int size, const char* src) { CopyUnits(dst, size, src, 0x7FFFFFFF); }

// A zero or negative n still terminates dst, leaving it empty.
void CvCopyNString(char* dst, int size, const char* src, int n) {
  if (n < 0) n = 0;
  CopyUnits(dst, size, src, n);
}

void CvCatString(char* dst, int size, const char* src) {
  if (!dst || size <= 0) return;
  const void* z = memchr(dst, 0, static_cast<size_t>(size));
  // Without a terminator inside the buffer there is no known place to append, so dst stays as it
  // was.
  if (!z) return;
  const int used = static_cast<int>(static_cast<const char*>(z) - dst);
  // The remaining size includes the terminator: with size 8 and "abc" already there, CopyUnits
  // gets 5 and adds at most 4 bytes.
  CopyUnits(dst + used, size - used, src, 0x7FFFFFFF);
}

void CvCopySafeUtf(char* dst, int size, const char* src) { CopyWholeChars(dst, size, src, ~0u); }

unsigned CvCopySafeUtfN(char* dst, int size, const char* src, unsigned max_chars) {
  return CopyWholeChars(dst, size, src, max_chars);
}

void CvCatSafeUtf(char* dst, int size, const char* src) {
  if (!dst || size <= 0) return;
  // The last byte is left out of the search because a terminator there means the buffer is already
  // full. The result is the same as for an unterminated buffer: dst is not changed.
  const void* z = memchr(dst, 0, static_cast<size_t>(size - 1));
  if (!z) return;
  const int used = static_cast<int>(static_cast<const char*>(z) - dst);
  CopyWholeChars(dst + used, size - used, src, ~0u);
}

void CvCopyString(char16_t* dst, int size, const char16_t* src) { CopyUnits(dst, size, src, 0x7FFFFFFF); }

void CvCopyNString(char16_t* dst, int size, const char16_t* src, int n) {
  if (n < 0) n = 0;
  CopyUnits(dst, size, src, n);
}

// All or nothing, unlike the char and 32-bit forms, which truncate: if the joined text does not
// fit, or dst has no terminator, dst becomes empty. With size 6, "abc" plus "de" needs 3 + 2 + 1 =
// 6 and fits, while "abc" plus "def" needs 7 and clears dst.
void CvCatString(char16_t* dst, int size, const char16_t* src) {
  if (!dst || size <= 0) return;
  int used = 0;
  while (used < size && dst[used]) ++used;
  if (used == size) {
    dst[0] = 0;
    return;
  }
  const int add = UnitLength(src);
  if (used + add + 1 > size) {
    dst[0] = 0;
    return;
  }
  for (int i = 0; i < add; ++i) dst[used + i] = src[i];
  dst[used + add] = 0;
}

void CvCopyString(unsigned int* dst, int size, const unsigned int* src) {
  CopyUnits(dst, size, src, 0x7FFFFFFF);
}

void CvCopyNString(unsigned int* dst, int size, const unsigned int* src, int n) {
  if (n < 0) n = 0;
  CopyUnits(dst, size, src, n);
}

// Appends as much as fits and cuts the rest. A null source acts as an empty one, since the first
// unit taken from it is 0.
void CvCatString(unsigned int* dst, int size, const unsigned int* src) {
  if (!dst || size <= 0) return;
  int i = 0;
  while (i < size - 1 && dst[i]) ++i;
  if (i == size - 1) {  // no terminator within size-1 units
    dst[size - 1] = 0;
    return;
  }
  int k = 0;
  while (i < size - 1) {
    const unsigned int c = src ? src[k++] : 0;
    dst[i++] = c;
    if (c == 0) return;
  }
  dst[size - 1] = 0;
}

// ----- compare and hash --------------------------------------------------------------------------

int CvCompareString(const char* a, const char* b) {
  // The result is reduced to -1, 0 or 1, whereas CvCompareStringI and the prefix forms pass on the
  // library's value, of which only the sign is meaningful. None of them accepts null.
  const int r = strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int CvCompareStringI(const char* a, const char* b) { return strcasecmp(a, b); }
// A count of zero or less compares equal; without this test a negative n would turn into a huge
// size_t.
int CvComparePrefix(const char* a, const char* b, int n) { return n <= 0 ? 0 : strncmp(a, b, static_cast<size_t>(n)); }
int CvComparePrefixI(const char* a, const char* b, int n) {
  return n <= 0 ? 0 : strncasecmp(a, b, static_cast<size_t>(n));
}

int CvCompareString(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a < *b ? -1 : *a > *b ? 1 : 0;
}

int CvCompareStringI(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    const int ca = static_cast<char16_t>(towlower(*a));
    const int cb = static_cast<char16_t>(towlower(*b));
    // If just one string ends, its 0 differs from the other unit and the first test returns. The
    // second test ends the loop when both end together, before either is read past its terminator.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int CvCompareString(const unsigned int* a, const unsigned int* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a - *b);
}

int CvComparePrefix(const unsigned int* a, const unsigned int* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i] - b[i]);
    // Both units are equal here, so a zero means both strings ended before n units.
    if (a[i] == 0) return 0;
  }
  return 0;
}

int CvCompareStringI(const unsigned int* a, const unsigned int* b) {
  for (;; ++a, ++b) {
    const unsigned ca = FoldCodePoint(*a), cb = FoldCodePoint(*b);
    if (ca != cb || ca == 0) return static_cast<int>(ca - cb);
  }
}

int CvComparePrefixI(const unsigned int* a, const unsigned int* b, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned ca = FoldCodePoint(a[i]), cb = FoldCodePoint(b[i]);
    if (ca != cb) return static_cast<int>(ca - cb);
    if (ca == 0) return 0;
  }
  return 0;
}

unsigned CvHashString(const char* s) {
  unsigned h = 0;
  // Widening through signed char fixes the result whether plain char is signed or not: byte 0xE9
  // adds -23, modulo 2^32. "ab" gives 31 * 97 + 98 = 3105. Null hashes to 0, like an empty string.
  for (; s && *s; ++s) h = 31 * h + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*s)));
  return h;
}

unsigned CvHashStringI(const char* s) {
  unsigned h = 0;
  for (; s && *s; ++s) h = 31 * h + Lower(*s);
  return h;
}

unsigned CvHashString(const unsigned int* s) {
  unsigned h = 0;
  for (; s && *s; ++s) h = 31 * h + *s;
  return h;
}

unsigned CvHashStringI(const unsigned int* s) {
  unsigned h = 0;
  for (; s && *s; ++s) h = 31 * h + FoldCodePoint(*s);
  return h;
}

uint64_t CvHashStringUint64(const char* s) {
  uint64_t h = 0;
  for (; s && *s; ++s) h = 263 * h + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
  return h;
}

// Bytes are taken as unsigned and zeros do not end the data. The length is not mixed in, so {0, 5}
// and {5} both give 5.
unsigned CvHashMemory(const void* data, int len) {
  unsigned h = 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < len; ++i) h = 19 * h + p[i];
  return h;
}

// With multiplier 263 this matches CvHashStringUint64 for bytes below 0x80; from 0x80 up the two
// differ, because the string hash sign-extends.
uint64_t CvHashMemory64(const void* data, int len, uint64_t multiplier) {
  uint64_t h = 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < len; ++i) h = multiplier * h + p[i];
  return h;
}

// ----- search, tokenise, replace -----------------------------------------------------------------

char* CvFindChar(char* s, char c) { return s ? strchr(s, c) : nullptr; }
const char* CvFindChar(const char* s, char c) { return s ? strchr(s, c) : nullptr; }
const char* CvFindCharReverse(const char* s, char c) { return s ? strrchr(s, c) : nullptr; }
char* CvFindString(char* text, const char* what) { return (text && what) ? strstr(text, what) : nullptr; }
const char* CvFindString(const char* text, const char* what) {
  return (text && what) ? strstr(text, what) : nullptr;
}

const char* CvFindStringI(const char* text, const char* what) {
  if (!text || !what) return nullptr;
  const size_t lw = strlen(what);
  if (lw == 0) return text;
  const size_t lt = strlen(text);
  // Needed before the loop: lt - lw is unsigned and would wrap to a huge bound for a pattern
  // longer than the text.
  if (lw > lt) return nullptr;
  for (size_t i = 0; i <= lt - lw; ++i)
    if (strncasecmp(text + i, what, lw) == 0) return text + i;
  return nullptr;
}

const char* CvFindStringSafe(const char* text, const char* what, int max) {
  if (!text || !what) return nullptr;
  const int lw = static_cast<int>(strlen(what));
  if (lw == 0) return text;
  for (int i = 0; i < max - lw && text[i]; ++i)
    if (strncasecmp(text + i, what, static_cast<size_t>(lw)) == 0) return text + i;
  return nullptr;
}

const unsigned int* CvFindString(const unsigned int* text, const unsigned int* what) {
  if (!text || !what) return nullptr;
  const int lw = UnitLength(what);
  if (lw == 0) return text;
  const int lt = UnitLength(text);
  // The sum is signed, so a pattern longer than the text simply gives no iterations.
  for (int i = 0; i + lw <= lt; ++i)
    if (CvComparePrefix(text + i, what, lw) == 0) return text + i;
  return nullptr;
}

const unsigned int* CvFindStringI(const unsigned int* text, const unsigned int* what) {
  if (!text || !what) return nullptr;
  const int lw = UnitLength(what);
  if (lw == 0) return text;
  const int lt = UnitLength(text);
  for (int i = 0; i + lw <= lt; ++i)
    if (CvComparePrefixI(text + i, what, lw) == 0) return text + i;
  return nullptr;
}

const unsigned int* CvFindStringSafe(const unsigned int* text, const unsigned int* what, int max) {
  if (!text || !what) return nullptr;
  const int lw = UnitLength(what);
  if (lw == 0) return text;
  for (int i = 0; i < max - lw && text[i]; ++i)
    if (CvComparePrefixI(text + i, what, lw) == 0) return text + i;
  return nullptr;
}

// strtok_r treats a run of delimiters as one and yields no empty tokens, unlike CvTokenizeString
// below. The caller keeps context between calls and passes null for s after the first.
char* CvStrTok(char* s, const char* delimiters, char** context) { return strtok_r(s, delimiters, context); }

// Splits buf in place, so the tokens point into it and live only as long as it does. Adjacent
// delimiters give empty tokens: "a,,b" becomes "a", "", "b". Once max_tokens is reached the rest
// stays unsplit: "a,b,c" with a maximum of 2 gives "a" and "b,c". An empty buf still counts as one
// empty token.
int CvTokenizeString(char* buf, int size, const char* delimiters, char** tokens, int max_tokens) {
  if (!buf || !tokens || max_tokens <= 0) return 0;
  tokens[0] = buf;
  int n = 1;
  const char* delim = delimiters ? delimiters : "";
  for (int i = 0; i < size && buf[i] && n < max_tokens; ++i) {
    // strchr would also match the terminator of delim, but the loop condition has already ruled
    // out a zero buf[i].
    if (strchr(delim, buf[i])) {
      buf[i] = 0;
      tokens[n++] = buf + i + 1;
    }
  }
  return n;
}

int CvTokenizeString(char16_t* buf, int size, const char16_t* delimiters, char16_t** tokens, int max_tokens) {
  if (!buf || !tokens || max_tokens <= 0) return 0;
  tokens[0] = buf;
  int n = 1;
  for (int i = 0; i < size && buf[i] && n < max_tokens; ++i) {
    bool is_delim = false;
    for (const char16_t* d = delimiters; d && *d; ++d)
      if (*d == buf[i]) {
        is_delim = true;
        break;
      }
    if (is_delim) {
      buf[i] = 0;
      tokens[n++] = buf + i + 1;
    }
  }
  return n;
}

bool CvCatByAtChar(const char* a, const char* b, char* out, int size) {
  if (!a || !b || !out) return false;
  const size_t la = strlen(a), lb = strlen(b);
  // The 2 covers the '@' and the terminator: parts of 4 and 4 bytes need 10. The negative test
  // comes first because the cast would make such a size look enormous. On failure out is
  // untouched.
  if (size < 0 || static_cast<size_t>(size) < la + lb + 2) return false;
  memcpy(out, a, la);
  out[la] = '@';
  memcpy(out + la + 1, b, lb);
  out[la + 1 + lb] = 0;
  return true;
}

namespace {

// Appends n bytes at out[*pos] within size (always terminated); false when not all of them fit.
bool AppendBounded(char* out, int size, int* pos, const char* s, size_t n) {
  // Relies on *pos being at most size - 1. Since k never exceeds room, each call keeps that true
  // for the next.
  const size_t room = static_cast<size_t>(size - 1 - *pos);
  const size_t k = n < room ? n : room;
  memcpy(out + *pos, s, k);
  *pos += static_cast<int>(k);
  out[*pos] = 0;
  return k == n;
}

// Builds the result in out while still searching text, so the two must not overlap. An absent or
// empty find copies text unchanged, which also avoids a search that would match everywhere without
// advancing. When out fills up, the result is cut there, still terminated, and nothing reports it.
const char* Replace(char* out, int size, const char* text, const char* find, const char* replace,
                    const char* (*search)(const char*, const char*)) {
  if (!out || size <= 0) return out;
  if (!text) {
    out[0] = 0;
    return out;
  }
  const size_t lf = find ? strlen(find) : 0;
  const char* hit = lf ? search(text, find) : nullptr;
  if (!hit) {
    CvCopyString(out, size, text);
    return out;
  }
  const char* rep = replace ? replace : "";
  const size_t lr = strlen(rep);
  int pos = 0;
  out[0] = 0;
  const char* prev = text;
  while (hit) {
    if (!AppendBounded(out, size, &pos, prev, static_cast<size_t>(hit - prev))) return out;
    if (!AppendBounded(out, size, &pos, rep, lr)) return out;
    // The search resumes after the match in text, so replacements are not scanned again and
    // matches do not overlap: replacing "aa" with "b" in "aaa" gives "ba".
    prev = hit + lf;
    hit = search(prev, find);
  }
  AppendBounded(out, size, &pos, prev, strlen(prev));
  return out;
}

const char* SearchExact(const char* text, const char* what) { return strstr(text, what); }
const char* SearchFold(const char* text, const char* what) { return CvFindStringI(text, what); }

}  // namespace

const char* CvReplaceString(char* out, int size, const char* text, const char* find, const char* replace) {
  return Replace(out, size, text, find, replace, SearchExact);
}

const char* CvReplaceStringI(char* out, int size, const char* text, const char* find, const char* replace) {
  return Replace(out, size, text, find, replace, SearchFold);
}

int CvExtractInt(const char* text, int* values, int max) {
  if (!text || !values) return 0;
  int count = 0;
  const char* p = text;
  while (*p && count < max) {
    if (*p >= '0' && *p <= '9') {
      // A '-' counts only directly before the digits, whatever precedes it, so "5-3" gives 5 and
      // -3. The p > text test keeps p[-1] inside the string.
      const bool negative = p > text && p[-1] == '-';
      unsigned v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
      // Accumulating and negating in unsigned lets oversized numbers wrap instead of overflowing a
      // signed int.
      values[count++] = static_cast<int>(negative ? 0u - v : v);
    } else {
      ++p;
    }
  }
  return count;
}

// ----- character classes and case ----------------------------------------------------------------

bool CvIsDigit(char c) { return Class(c) == 1; }
bool CvIsAlnum(char c) { return Class(c) != 0; }
// Class gives 1 for digits, 2 for lower-case and 3 for upper-case letters, so "at least 2" means a
// letter. The 32-bit tests below read the same numbering from kTables.cls.
bool CvIsEngAlpha(char c) { return Class(c) >= 2; }
bool CvIsAlNumSpace(char c) { return Class(c) != 0 || c == ' '; }
bool CvIsLower(char c) { return Class(c) == 2; }
bool CvIsUpper(char c) { return Class(c) == 3; }
bool CvIsHex(char c) { return cvtext::Digit(c) != 255; }
// Only control bytes below 0x20 are refused; 0x7F and the bytes of multi-byte UTF-8 characters
// pass.
bool CvIsPrint(char c) { return static_cast<unsigned char>(c) >= 0x20; }
bool CvIsSpace(char c) { return cvtext::IsBlank(c); }
char CvToLower(char c) { return static_cast<char>(Lower(c)); }
char CvToUpper(char c) { return static_cast<char>(Upper(c)); }
unsigned char CvDigitValue(char c) { return cvtext::Digit(c); }

const char* CvLowerCase(char* s) {
  for (char* p = s; p && *p; ++p) *p = static_cast<char>(Lower(*p));
  return s;
}

const char* CvUpperCase(char* s) {
  for (char* p = s; p && *p; ++p) *p = static_cast<char>(Upper(*p));
  return s;
}

char* CvTrimRight(char* s) {
  if (!s) return s;
  size_t n = strlen(s);
  while (n > 0 && cvtext::IsBlank(s[n - 1])) --n;
  s[n] = 0;
  return s;
}

// out never runs ahead of i, so writes stay within dst, and dst may be the same buffer as src.
void CvCompactString(char* dst, int size, const char* src) {
  if (!dst || size <= 0) return;
  int out = 0;
  if (src)
    for (int i = 0; i < size - 1 && src[i]; ++i)
      if (!cvtext::IsBlank(src[i])) dst[out++] = src[i];
  dst[out] = 0;
}

bool CvIsSpace(char16_t c) { return c == 32 || (c >= 9 && c <= 13); }
bool CvIsAlpha(char16_t c) { return iswalpha(c) != 0; }
char16_t CvToLower(char16_t c) { return static_cast<char16_t>(towlower(c)); }
char16_t CvToUpper(char16_t c) { return static_cast<char16_t>(towupper(c)); }
// The argument type selects the behaviour: unsigned short changes ASCII only, while char16_t goes
// through towlower and so depends on the C locale.
unsigned short CvToLower(unsigned short c) { return c > 127 ? c : cvtext::kTables.lower[c]; }
unsigned short CvToUpper(unsigned short c) { return c > 127 ? c : cvtext::kTables.upper[c]; }

// ASCII uses the table and is independent of the locale, values up to 2047 follow towlower, and
// higher ones stay unchanged. FoldCodePoint ends up here, so the 32-bit case-insensitive
// comparisons, hashes and searches share these limits.
unsigned int CvToLower(unsigned int c) {
  if (c <= 127) return cvtext::kTables.lower[c];
  if (c <= 2047) return static_cast<unsigned short>(towlower(c));
  return c;
}

unsigned int CvToUpper(unsigned int c) {
  if (c <= 127) return cvtext::kTables.upper[c];
  if (c <= 2047) return static_cast<unsigned short>(towupper(c));
  return c;
}

const unsigned int* CvLowerCase(unsigned int* s) {
  for (unsigned int* p = s; p && *p; ++p) *p = CvToLower(*p);
  return s;
}

const unsigned int* CvUpperCase(unsigned int* s) {
  for (unsigned int* p = s; p && *p; ++p) *p = CvToUpper(*p);
  return s;
}

bool CvIsDigit(unsigned int c) { return c < 128 && cvtext::kTables.cls[c] == 1; }
bool CvIsEngAlpha(unsigned int c) { return c < 128 && cvtext::kTables.cls[c] >= 2; }
bool CvIsSpace(unsigned int c) { return c == 32 || (c >= 9 && c <= 13); }

bool CvIsAlpha(unsigned int c) {
  if (c <= 127) return cvtext::kTables.cls[c] >= 2;
  if (c <= 2047) return iswalpha(c) != 0;
  return false;
}

bool CvIsUpper(unsigned int c) {
  if (c <= 127) return cvtext::kTables.cls[c] == 3;
  if (c <= 2047) return iswupper(c) != 0;
  return false;
}

bool CvIsLower(unsigned int c) {
  if (c <= 127) return cvtext::kTables.cls[c] == 2;
  if (c <= 2047) return iswlower(c) != 0;
  return false;
}

void CvCompactString(unsigned int* dst, int size, const unsigned int* src) {
  if (!dst || size <= 0) return;
  int out = 0;
  if (src)
    for (int i = 0; i < size - 1 && src[i]; ++i)
      if (!CvIsSpace(src[i])) dst[out++] = src[i];
  dst[out] = 0;
}

// ----- UTF-8 helpers -----------------------------------------------------------------------------

bool CvHasUtf8Bom(const char* s) {
  // Each comparison runs only if the previous byte matched, so a string shorter than three bytes
  // is not read past its terminator.
  return s && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
         static_cast<unsigned char>(s[2]) == 0xBF;
}

bool CvIsValidAscii(const char* s) {
  for (; s && *s; ++s)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

bool CvIsValidUtf8(const char* s, int len) {
  if (!s) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  int i = CvHasUtf8Bom(s) ? 3 : 0;
  // A negative len means the text runs to its terminator; a zero byte also ends the check before
  // len is reached.
  while ((len < 0 || i < len) && p[i]) {
    const unsigned char c = p[i];
    int n;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    for (int k = 1; k < n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;  // also stops at the terminator
    i += n;
  }
  return true;
}

// Gives the byte offset of character n: for C3 A9 61, n = 1 gives 2 and n = 2 gives 3. An n past
// the end gives the full length, and a byte above 0xF7 stops the walk where it stands.
int CvGetOffset(const char* s, int n) {
  if (!s) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  int off = 0;
  for (int k = 0; k < n && p[off]; ++k) {
    const int step = LeadStep(p[off]);
    if (step == 0) break;
    // A sequence cut by the terminator ends at the terminator.
    int j = 1;
    while (j < step && p[off + j]) ++j;
    off += j;
  }
  return off;
}

// A loop advancing by *len must handle 0, reported for a lead byte above 0xF7, or it will not
// move. The terminator itself decodes as 0 with length 1, so the caller has to test for the end
// first.
unsigned CvGetChar(const char* p, int* len) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  const int step = LeadStep(s[0]);
  if (step == 0) {
    if (len) *len = 0;
    return 0;
  }
  static const unsigned char kMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned v = s[0] & kMask[step];
  for (int k = 1; k < step; ++k) {
    if (!s[k]) {
      if (len) *len = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    v = (v << 6) | (s[k] & 0x3F);
  }
  if (len) *len = step;
  return v;
}

void CvGetChar(char* buf, int size, const unsigned int* code_point, int* len) {
  // Cleared first so that each early return below reports zero bytes written.
  if (len) *len = 0;
  if (!buf || !code_point || static_cast<unsigned>(size) < 4) return;
  const unsigned c = *code_point;
  if (c >= 0x110000) return;
  unsigned char* b = reinterpret_cast<unsigned char*>(buf);
  const int n = cvtext::EncodeUtf8(c, b);
  if (len) *len = n;
}

// ----- other helpers -----------------------------------------------------------------------------

bool CvMatchWildcard(const char* text, const char* pattern, bool ignore_case) {
  if (!text || !pattern) return false;
  const char* t = text;
  const char* p = pattern;
  const char* saved_t = text;
  const char* saved_p = pattern;
  bool star = false;
  for (;;) {
    // With the text used up, the pattern must be finished too or have just one '*' left, which
    // matches the empty rest.
    if (!*t) return *p == 0 || (p[0] == '*' && p[1] == 0);
    if (*p == '*') {
      if (p[1] == 0) return true;
      // Only the latest '*' is remembered. An earlier one need not be retried, because the later
      // one can absorb whatever the earlier would have taken.
      saved_t = t;
      saved_p = p + 1;
      star = true;
      p = saved_p;
      continue;
    }
    // A finished pattern with text left counts as a mismatch. '?' takes one byte, not one UTF-8
    // character, and refuses '.', which '*' does accept.
    const bool same = *p && (*p == '?' ? *t != '.'
                                       : (ignore_case ? Lower(*p) == Lower(*t) : *p == *t));
    if (same) {
      ++t;
      ++p;
      continue;
    }
    if (!star) return false;
    // Lets the '*' swallow one more byte and retries the pattern after it. For "aab" and "*ab",
    // the try at offset 0 fails on the second 'a', and the one at offset 1 matches. Since t is not
    // at the terminator here, saved_t cannot move past it.
    ++saved_t;
    t = saved_t;
    p = saved_p;
  }
}

// Swaps through a fixed stack buffer, so any length works without allocation: 600 bytes go as 256,
// 256 and 88. The regions must not overlap, because memcpy does not allow it. A len of zero or
// less does nothing.
void CvSwapMemory(void* a, void* b, int len) {
  unsigned char tmp[256];
  unsigned char* pa = static_cast<unsigned char*>(a);
  unsigned char* pb = static_cast<unsigned char*>(b);
  while (len > 0) {
    const int n = len < 256 ? len : 256;
    memcpy(tmp, pa, static_cast<size_t>(n));
    memcpy(pa, pb, static_cast<size_t>(n));
    memcpy(pb, tmp, static_cast<size_t>(n));
    pa += n;
    pb += n;
    len -= n;
  }
}
