// Strict Unicode converters and UTF-8 stepping, searching and escaping helpers.
#include "common/text/utf8.h"

#include <cstdio>
#include <cstring>

#include "common/text/format.h"
#include "common/text/utf8_encode.h"

namespace {

// Number of bytes that follow a lead byte.
constexpr unsigned char kTrailing[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// What the marker bits of lead and continuation bytes add up to when the raw bytes are summed with
// shifts of six, indexed by the number of following bytes. C3 A9 sums to 0x3169; minus 0x3080 that
// is U+00E9.
constexpr unsigned kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};

// A terminator is not a continuation byte, so loops that step while this holds stop at the end of
// the text.
inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// RFC 3629 legality of the sequence at s with n following bytes (all present).
bool IsLegal(const unsigned char* s, int n) {
  const unsigned char lead = s[0];
  // 0x80..0xBF cannot start a character, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 would pass U+10FFFF.
  if ((lead >= 0x80 && lead <= 0xC1) || lead > 0xF4 || n > 3) return false;
  for (int k = 1; k <= n; ++k)
    if (!IsContinuation(s[k])) return false;
  if (n >= 1) {
    // The second byte settles the remaining cases: after E0 and F0 low values are overlong forms,
    // after ED high values are surrogates, and after F4 high values lie above U+10FFFF.
    const unsigned char b = s[1];
    if (lead == 0xE0 && b < 0xA0) return false;
    if (lead == 0xED && b >= 0xA0) return false;
    if (lead == 0xF0 && b < 0x90) return false;
    if (lead == 0xF4 && b >= 0x90) return false;
  }
  return true;
}

// Decodes the legal sequence at src[i] (bounds checked by the caller's `len`). Returns -1 / -2 as
// the converters do, 1 on success with *cp and *n set.
int DecodeStrict(const unsigned char* src, int i, int len, unsigned* cp, int* n) {
  const int trail = kTrailing[src[i]];
  // The length is tested before any following byte is read, so a cut sequence gives -1 even if its
  // lead byte is illegal too. E2 82 with len 2 needs index 2 and returns -1.
  if (i + trail >= len) return -1;
  if (!IsLegal(src + i, trail)) return -2;
  unsigned v = 0;
  for (int k = 0; k <= trail; ++k) v = (v << 6) + src[i + k];
  *cp = v - kOffsets[trail];
  *n = trail + 1;
  return 1;
}

// Terminates a UTF-8 output that ran out of room at `p`, keeping only whole characters.
void TerminateCut(unsigned char* dst, unsigned char* p, unsigned char* end) {
  if (p < end) {
    *p = 0;
    return;
  }
  if (p == dst) return;  // no room at all
  // The output is full to the last byte, so the last character is given up and its lead byte
  // becomes the terminator. Two U+00E9 in four bytes leave one, with the zero at index 2.
  unsigned char* q = p - 1;
  while (q > dst && IsContinuation(*q)) --q;
  *q = 0;
}

// The strict decoding loop of the UTF-8 converters. `put(cp, dst, out, count)` stores one code
// point at dst[out] and returns the units it used, 0 to end the conversion quietly or -2 when the
// output is full.
template <typename Unit, typename Put>
int DecodeAll(const unsigned char* src, int len, Unit* dst, int count, Put put) {
  // Without room for even a terminator nothing is written. A null `src` with a usable output gives
  // an empty text and 0.
  if (!dst || count <= 0) return -2;
  int out = 0;
  int result = 0;
  int i = 0;
  while (src && i < len) {
    unsigned cp;
    int n;
    const int r = DecodeStrict(src, i, len, &cp, &n);
    if (r < 0) {
      result = r;
      break;
    }
    // A zero byte inside `len` ends the text as a terminator would.
    if (cp == 0) break;
    const int stored = put(cp, dst, out, count);
    if (stored < 0) result = stored;
    if (stored <= 0) break;
    out += stored;
    i += n;
  }
  // Relies on `put` keeping the last unit free. After an error the characters decoded so far stay
  // in `dst`, terminated, although the result is negative.
  dst[out] = 0;
  return result < 0 ? result : out;
}

// The encoding loop of the UTF-8 converters from 16-bit characters: units from `skip_from` up are
// left out. Only whole characters are written; a cut output ends with -2.
template <typename Unit>
int EncodeAll(const Unit* src, int count, unsigned char* dst, int size, unsigned skip_from) {
  if (!dst || size <= 0) return -2;
  unsigned char* p = dst;
  unsigned char* const end = dst + size;
  int i = 0;
  while (src && i < count && src[i]) {
    const unsigned c = src[i];
    if (c >= skip_from) {
      ++i;
      continue;
    }
    // The encoder writes straight into the output, so the byte count must be known and checked
    // first. Three bytes are the most, since the callers skip everything from 0x10000 or lower.
    const int need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (end - p < need) {
      TerminateCut(dst, p, end);
      return -2;
    }
    p += cvtext::EncodeUtf8(c, p);
    ++i;
  }
  if (p < end) *p = 0;
  // Counts source units consumed, skipped ones included, and not bytes: a lone U+00E9 writes two
  // bytes and returns 1.
  return i;
}

}  // namespace

int utf8_2_ucs2(const unsigned char* src, int len, char16_t* dst, int count) {
  return DecodeAll(src, len, dst, count, [](unsigned cp, char16_t* d, int out, int count) {
    // One unit is reserved for the terminator. This runs only when another code point is waiting,
    // so a text of exactly count - 1 units succeeds.
    const int left = count - 1 - out;
    if (left <= 0) return -2;
    if (cp <= 0xFFFF) {
      d[out] = static_cast<char16_t>(cp);
      return 1;
    }
    if (left == 1) return 0;  // a pair cannot fit in the last unit: the conversion ends
    // U+1F600 becomes 0xF600 here; its upper ten bits 0x3D give D83D and its lower ten bits 0x200
    // give DE00.
    cp -= 0x10000;
    d[out] = static_cast<char16_t>(0xD800 + (cp >> 10));
    d[out + 1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  });
}

int utf8_2_ucs4(const unsigned char* src, int len, unsigned int* dst, int count) {
  return DecodeAll(src, len, dst, count, [](unsigned cp, unsigned int* d, int out, int count) {
    if (out >= count - 1) return -2;
    d[out] = cp;
    return 1;
  });
}

int ucs2_2_utf8(const char16_t* src, int count, unsigned char* dst, int size) {
  // No 16-bit unit reaches 0x10000, so nothing is skipped, and the halves of a surrogate pair go
  // to the encoder one at a time.
  return EncodeAll(src, count, dst, size, 0x10000);
}

int ucs4_2_utf8(const unsigned int* src, int count, unsigned char* dst, int size) {
  // Code points from 0xFFFF up are left out of the output but still count in the result.
  return EncodeAll(src, count, dst, size, 0xFFFF);
}

int ucs4_2_ucs2(const unsigned int* src, int count, char16_t* dst, int dst_count) {
  if (!dst || dst_count <= 0) return -2;
  int out = 0;
  int result = 0;
  for (int i = 0; src && i < count && src[i]; ++i) {
    unsigned c = src[i];
    // Surrogate values and anything above 0x10FFFF have no UTF-16 form. They are tested before the
    // room, so a bad value gives -2 even when the output is already full.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      result = -2;
      break;
    }
    const int left = dst_count - 1 - out;
    if (left < 1) break;  // full: stops without error
    if (c > 0xFFFF) {
      // Unlike utf8_2_ucs2, which ends quietly when one unit is left for a pair, this reports -2.
      if (left < 2) {  // a pair that does not fit
        result = -2;
        break;
      }
      c -= 0x10000;
      dst[out++] = static_cast<char16_t>(0xD800 + (c >> 10));
      dst[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      dst[out++] = static_cast<char16_t>(c);
    }
  }
  dst[out] = 0;
  return result < 0 ? result : out;
}

int ucs2_2_ucs4(const char16_t* src, int count, unsigned int* dst, int dst_count) {
  if (!dst || dst_count <= 0) return -2;
  int out = 0;
  int result = 0;
  for (int i = 0; src && i < count && src[i]; ++i) {
    unsigned c = src[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate in the last unit allowed by `count` is a cut pair (-1). One followed by
      // anything but a low surrogate, the terminator included, is malformed (-2).
      if (i + 1 >= count) {
        result = -1;
        break;
      }
      const unsigned low = src[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        result = -2;
        break;
      }
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i then consumes the low
      // half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      result = -2;
      break;
    }
    // A full output is an error here, whereas ucs4_2_ucs2 stops and returns what it stored.
    if (out >= dst_count - 1) {
      result = -2;
      break;
    }
    dst[out++] = c;
  }
  dst[out] = 0;
  return result < 0 ? result : out;
}

// `out` needs four bytes, up to three for the character and one for the terminator. For 0xFFFF
// nothing is written.
int ucs2_2_utf8(char16_t unit, unsigned char* out) {
  if (unit == 0xFFFF) return -1;
  const int n = cvtext::EncodeUtf8(unit, out);
  out[n] = 0;
  return n;
}

// Writes no terminator, so `out` needs just four bytes; a value above 0x10FFFF returns 0 and
// leaves it alone.
int ucs4_2_utf8(unsigned int cp, unsigned char* out) {
  if (cp > 0x10FFFF) return 0;
  return cvtext::EncodeUtf8(cp, out);
}

// Judged from the lead byte alone, 1 to 6; the following bytes are not looked at, and a stray
// continuation byte counts as 1.
int utf8_seqlen(const unsigned char* s) { return 1 + kTrailing[s[0]]; }

// Decodes leniently: the length comes from the continuation bytes actually present, not from the
// lead byte, and malformed input yields some value instead of an error. It consumes at least one
// byte, so callers check for the terminator first.
unsigned utf8_nextchar(const unsigned char* s, int* i) {
  unsigned ch = 0;
  int sz = 0;
  // At most six bytes, the longest form the offset table knows.
  do {
    ch = (ch << 6) + s[(*i)++];
    ++sz;
  } while (sz < 6 && IsContinuation(s[*i]));
  // E2 82 AC sums to 0xE412C; minus 0xE2080 that is U+20AC. The limit of six bytes keeps the index
  // inside the table.
  return ch - kOffsets[sz - 1];
}

void utf8_inc(const unsigned char* s, int* i) {
  ++(*i);
  // Three continuation bytes at most, so one step never exceeds four bytes, even in a long run of
  // stray ones.
  for (int k = 0; k < 3 && IsContinuation(s[*i]); ++k) ++(*i);
}

void utf8_dec(const unsigned char* s, int* i) {
  if (*i <= 0) return;
  --(*i);
  // Steps back to the lead byte and stops at index 0 if the text begins with continuation bytes.
  for (int k = 0; k < 3 && *i > 0 && IsContinuation(s[*i]); ++k) --(*i);
}

int utf8_strlen(const unsigned char* s) {
  int count = 0;
  int i = 0;
  while (s[i]) {
    utf8_nextchar(s, &i);
    ++count;
  }
  return count;
}

int utf8_offset_ord(const unsigned char* s, int offset) {
  int count = 0;
  int i = 0;
  // An offset inside a character counts that character too: offset 1 in a two-byte character gives
  // 1.
  while (i < offset && s[i]) {
    utf8_nextchar(s, &i);
    ++count;
  }
  return count;
}

// `index` is set either way: to the character position of the match, or to the total number of
// characters when there is none.
const unsigned char* utf8_strchr(const unsigned char* s, unsigned cp, int& index) {
  int count = 0;
  int i = 0;
  while (s[i]) {
    const int at = i;
    if (utf8_nextchar(s, &i) == cp) {
      index = count;
      return s + at;
    }
    ++count;
  }
  index = count;
  return nullptr;
}

const unsigned char* utf8_memchr(const unsigned char* s, unsigned cp, unsigned size, int& index) {
  int count = 0;
  unsigned i = 0;
  while (i < size) {
    const unsigned at = i;
    unsigned ch = 0;
    int sz = 0;
    do {
      ch = (ch << 6) + s[i++];
      // The same decoding as utf8_nextchar, with `size` checked before each read because the block
      // need not be terminated. Zero bytes are ordinary characters here, so searching for code
      // point 0 works.
      ++sz;
    } while (i < size && sz < 6 && IsContinuation(s[i]));
    ch -= kOffsets[sz - 1];
    if (ch == cp) {
      index = count;
      return s + at;
    }
    ++count;
  }
  index = count;
  return nullptr;
}

int utf8_is_locale_utf8(const char* locale) {
  if (!locale) return 0;
  const char* cp = locale;
  // The codeset is the part between the first '.' and a modifier. "en_US.UTF-8@euro" isolates
  // "UTF-8" and gives 1; a modifier before any dot gives 0. The comparison is exact, so "utf-8"
  // gives 0.
  for (; *cp && *cp != '.'; ++cp)
    if (*cp == '@' || *cp == '+' || *cp == ',') return 0;
  if (*cp != '.') return 0;
  const char* start = ++cp;
  while (*cp && *cp != '@' && *cp != '+' && *cp != ',') ++cp;
  const size_t n = static_cast<size_t>(cp - start);
  return ((n == 5 && memcmp(start, "UTF-8", 5) == 0) || (n == 4 && memcmp(start, "utf8", 4) == 0)) ? 1 : 0;
}

namespace {
inline bool IsOctal(char c) { return c >= '0' && c <= '7'; }
inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that passed IsHexDigit; the comparisons use the ASCII order of digits,
// capitals, then small letters.
inline unsigned HexValue(char c) {
  return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}
}  // namespace

// `s` points just past the backslash and must not be at the terminator. The result is the number
// of characters consumed; an unknown escape stands for its own character, so an escaped quote
// gives the quote.
int utf8_read_escape_sequence(const char* s, unsigned* cp) {
  unsigned ch = static_cast<unsigned char>(s[0]);
  int used = 1;
  switch (s[0]) {
    case 'n': ch = 10; break;
    case 't': ch = 9; break;
    case 'r': ch = 13; break;
    case 'b': ch = 8; break;
    case 'f': ch = 12; break;
    case 'v': ch = 11; break;
    case 'a': ch = 7; break;
    default:
      if (IsOctal(s[0])) {
        // The first digit belongs to the number, so both start again from zero. "101" gives 1 * 64
        // + 0 * 8 + 1 = 65 with three characters used.
        ch = 0;
        used = 0;
        while (used < 3 && IsOctal(s[used])) ch = ch * 8 + (s[used++] - '0');
      } else if (s[0] == 'x' || s[0] == 'u' || s[0] == 'U') {
        const int max = s[0] == 'x' ? 2 : s[0] == 'u' ? 4 : 8;
        int k = 0;
        unsigned v = 0;
        while (k < max && IsHexDigit(s[1 + k])) v = v * 16 + HexValue(s[1 + k++]);
        // Without a hex digit after it, the letter stands for itself and only it is consumed.
        if (k > 0) {
          ch = v;
          used = 1 + k;
        }
      }
      break;
  }
  *cp = ch;
  return used;
}

int utf8_unescape(char* buf, int size, const char* src) {
  if (!buf || size <= 0) return 0;
  int c = 0;
  while (src && *src) {
    unsigned ch;
    if (*src == '\\') {
      ++src;
      if (!*src) break;  // a backslash at the very end is dropped
      src += utf8_read_escape_sequence(src, &ch);
    } else if (static_cast<unsigned char>(*src) < 0x80) {
      ch = static_cast<unsigned char>(*src++);
    } else {
      // Raw bytes from 0x80 up are left out; characters beyond ASCII enter the result only through
      // escapes.
      ++src;
      continue;
    }
    unsigned char temp[4];
    // An escape above 0x10FFFF encodes to 0 bytes and so adds nothing.
    const int amt = ucs4_2_utf8(ch, temp);
    // Room for the terminator is always kept.
    if (amt > size - 1 - c) break;
    memcpy(buf + c, temp, amt);
    c += amt;
  }
  buf[c] = 0;
  return c;
}

int utf8_escape_wchar(char* buf, int size, unsigned cp) {
  // In code order from 7 to 13, so 10 picks index 3, 'n'. This range is tested before the general
  // control characters, which would otherwise take it as hex.
  static const char kShort[] = "abtnvfr";
  if (cp >= 7 && cp <= 13) return cv_snprintf(buf, size, "\\%c", kShort[cp - 7]);
  if (cp == '\\') return cv_snprintf(buf, size, "\\\\");
  if (cp < 32 || cp == 127) return cv_snprintf(buf, size, "\\x%X", cp);
  if (cp > 0xFFFF) return cv_snprintf(buf, size, "\\U%.8X", cp);
  if (cp >= 0x80) return cv_snprintf(buf, size, "\\u%.4X", cp);
  return cv_snprintf(buf, size, "%c", static_cast<int>(cp));
}

int utf8_escape(char* buf, int size, const char* src, int escape_quotes) {
  if (!buf || size <= 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  int c = 0;
  int i = 0;
  while (s && s[i]) {
    // The longest escape is \U with eight digits, 11 bytes with its terminator.
    char temp[16];
    int amt;
    if (escape_quotes && s[i] == '"') {
      memcpy(temp, "\\\"", 3);
      amt = 2;
      ++i;
    } else {
      amt = utf8_escape_wchar(temp, sizeof temp, utf8_nextchar(s, &i));
    }
    // An escape is written whole or not at all, and the terminator always has room.
    if (amt > size - 1 - c) break;
    memcpy(buf + c, temp, amt);
    c += amt;
  }
  buf[c] = 0;
  return c;
}

int utf8_vprintf(const char* fmt, va_list args) {
  char buf[2048];
  const int n = cv_vsnprintf(buf, sizeof buf, fmt, args);
  unsigned int wide[2048];
  // Decoded only for the return value: the number of code points, or a negative converter result
  // for invalid UTF-8. The bytes are written to stdout in either case.
  const int r = utf8_2_ucs4(reinterpret_cast<const unsigned char*>(buf), n, wide, 2048);
  fwrite(buf, 1, static_cast<size_t>(n), stdout);
  return r;
}

int utf8_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int r = utf8_vprintf(fmt, args);
  va_end(args);
  return r;
}
