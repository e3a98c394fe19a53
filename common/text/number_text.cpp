// Number parsers and printers, hex text, base64 and URL decoding.
#include "common/text/number_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "common/text/char_tables.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"

using cvtext::Digit;
using cvtext::IsBlank;

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// *ok reports only whether the arguments were usable: text without digits still gives 0 with *ok
// true. U is unsigned so that overflow and negation wrap with defined results.
template <typename U>
U ParseInteger(const char* s, const char** end, int radix, bool* ok) {
  *ok = false;
  // Returns before *end is written, so a caller's end pointer keeps its old value here.
  if (radix < 2 || radix > 16 || !s) return 0;
  *ok = true;
  const char* p = s;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  // A sign is read in radix 10 alone; in the others '-' stops the digit loop at once and the value
  // is 0. The 0x prefix is skipped even when no hex digit follows it.
  if (radix == 10) {
    if (*p == '-' || *p == '+') negative = *p++ == '-';
  } else if (radix == 16) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  }
  U value = 0;
  for (;;) {
    const unsigned d = Digit(*p);
    if (d >= static_cast<unsigned>(radix)) break;
    // With a 32-bit U, "4294967297" gives 1.
    value = value * static_cast<U>(radix) + d;  // wraps silently
    ++p;
  }
  if (end) *end = p;
  // "-1" becomes the largest U, which the signed callers cast back to -1 and the unsigned ones
  // return as it is.
  return negative ? static_cast<U>(0 - value) : value;
}

// Digits of v in the radix, written backwards before `end`; returns the first digit.
char* Digits(uint64_t v, int radix, char* end) {
  char* p = end;
  // The body runs before the test so that zero still yields the digit "0".
  do {
    *--p = kDigits[v % static_cast<unsigned>(radix)];
    v /= static_cast<unsigned>(radix);
  } while (v);
  return p;
}

// Writes the number into buf when it fits in `size` bytes with the terminator. `bits` is the
// two's-complement width for signed values in radices other than 10. Returns false when it does
// not fit (buf then holds an empty text when size > 0) or the radix is invalid.
bool PrintNumber(uint64_t magnitude, bool negative, char* buf, size_t size, int radix) {
  if (!buf || size == 0) return false;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return false;
  }
  // Room for the longest text, 64 binary digits, plus a sign.
  char tmp[72];
  char* const end = tmp + sizeof tmp;
  char* p = Digits(magnitude, radix, end);
  if (negative) *--p = '-';
  const size_t n = static_cast<size_t>(end - p);
  // Compares with the terminator included: "-12" needs a size of 4.
  if (n + 1 > size) {
    buf[0] = 0;
    return false;
  }
  memcpy(buf, p, n);
  buf[n] = 0;
  return true;
}

// Radix 10 prints a sign and a magnitude, other radices the bit pattern: -1 in radix 16 is eight
// 'f' digits for 32 bits and sixteen for 64.
bool PrintSigned(int64_t v, unsigned bits, char* buf, size_t size, int radix) {
  if (radix == 10) {
    const bool neg = v < 0;
    // Negating after the cast to unsigned gives the lowest int64_t its magnitude of 2^63, where
    // negating v itself would overflow.
    return PrintNumber(neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), neg, buf, size, radix);
  }
  uint64_t u = static_cast<uint64_t>(v);
  // Widening a negative int set the upper 32 bits; without the mask they would be printed too.
  if (bits == 32) u &= 0xFFFFFFFFu;
  return PrintNumber(u, false, buf, size, radix);
}

// The parsers read '.' as the decimal point whatever locale the process has set.
locale_t CLocale() {
  // Created on the first call and kept for the life of the process, so callers must not free it.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

}  // namespace

// ----- parsers -----------------------------------------------------------------------------------

int CvAtoI32(const char* s, const char** end, int radix) {
  bool ok;
  // Parsing as unsigned and casting makes out-of-range text wrap: "2147483648" gives the lowest
  // int.
  return static_cast<int>(ParseInteger<uint32_t>(s, end, radix, &ok));
}

unsigned CvAtoUI32(const char* s, const char** end, int radix) {
  bool ok;
  return ParseInteger<uint32_t>(s, end, radix, &ok);
}

int64_t CvAtoI64(const char* s, const char** end, int radix) {
  bool ok;
  return static_cast<int64_t>(ParseInteger<uint64_t>(s, end, radix, &ok));
}

uint64_t CvAtoUI64(const char* s, const char** end, int radix) {
  bool ok;
  return ParseInteger<uint64_t>(s, end, radix, &ok);
}

// Rewrites the text as an integer with a power of ten and lets strtod_l round it once: "12.50"
// becomes "1250e-2". Names such as "inf" are not recognised and give zero. *end is set to where
// the scan stopped, but stays untouched for a null s.
double CvAtoF64(const char* s, const char** end) {
  if (!s) return 0.0;
  const char* p = s;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';

  // The digits are gathered into a plain decimal text that the C library rounds correctly. A halfway
  // point between two doubles has at most 767 significant digits, so the first kMaxDigits digits plus
  // one sticky '1' standing for every non-zero digit dropped after them round exactly as the whole.
  constexpr int kMaxDigits = 780;
  char digits[kMaxDigits + 32];
  int kept = 0;
  bool sticky = false;
  int64_t exponent = 0;  // of the last kept digit
  // Keeps digits and exponent in step. Leading zeros are not stored, but those after the point
  // still lower the exponent, so "0.05" becomes digit 5 with exponent -2.
  auto take = [&](char c, bool fraction) {
    if (kept == 0 && c == '0') {
      if (fraction) --exponent;
      return;
    }
    if (kept < kMaxDigits) {
      digits[kept++] = c;
      if (fraction) --exponent;
    } else {
      if (c != '0') sticky = true;
      // A dropped integer digit still counts as a factor of ten; a dropped fraction digit changes
      // nothing in the scale.
      if (!fraction) ++exponent;
    }
  };
  for (; *p >= '0' && *p <= '9'; ++p) take(*p, false);
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p) take(*p, true);
  }
  // The 'e' is consumed even without digits after it: "5e" gives 5 and *end lies past the 'e'.
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool eneg = false;
    if (*p == '-' || *p == '+') eneg = *p++ == '-';
    int64_t x = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
      if (x < 1000000000) x = x * 10 + (*p - '0');  // saturates: far beyond any double's range
    exponent += eneg ? -x : x;
  }
  if (end) *end = p;
  if (kept == 0) return negative ? -0.0 : 0.0;  // zero stays zero whatever the exponent
  // The extra digit sits one decimal place lower, so the exponent drops by one to keep the scale
  // of the others.
  if (sticky) {
    digits[kept++] = '1';
    --exponent;
  }
  // Beyond these bounds every value of at most kMaxDigits + 1 digits is infinite or zero.
  if (exponent > 1000) exponent = 1000;
  // The clamp also keeps the cast to int in range and the printed exponent within the 16 bytes
  // given to CvI32toA_ns.
  if (exponent < -2000) exponent = -2000;
  digits[kept++] = 'e';
  CvI32toA_ns(static_cast<int>(exponent), digits + kept, 16, 10);
  const double v = strtod_l(digits, nullptr, CLocale());
  return negative ? -v : v;
}

// Same scan and *end rules as CvAtoF64; the value is rounded to double first and then to float.
float CvAtoF32(const char* s, const char** end) { return static_cast<float>(CvAtoF64(s, end)); }

// Here *end is both input and output: it must already point at the text and is moved forward,
// whereas the other parsers overwrite it. The comparison is exact and takes the whole string, so
// "true," is false and moves *end by 5.
bool CvAtoBool(const char* s, const char** end) {
  if (!s) return false;
  const bool is_true = strcmp(s, "true") == 0;
  if (end && *end) {
    if (is_true)
      *end += 4;
    else if (strcmp(s, "false") == 0)
      *end += 5;
    else
      *end += strlen(s);  // bytes: the pointer must land on the terminator, not inside a character
  }
  return is_true;
}

// Out-of-range text stores the nearest limit and returns false: "3000000000" stores INT_MAX. Text
// without digits stores 0 and returns true, and characters after the number are ignored.
bool CvSafeAtoi(const char* s, int* out) {
  if (!s || !out) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const long v = strtol(s, nullptr, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    *out = v < 0 ? INT_MIN : INT_MAX;
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// *out receives the wrapped value even when the result is false: "9223372036854775808" stores the
// lowest int64_t. The strtoll call serves the range check alone.
bool CvSafeAtoi64(const char* s, int64_t* out) {
  if (!s || !out) return false;
  *out = CvAtoI64(s, nullptr, 10);
  errno = 0;
  strtoll(s, nullptr, 10);
  return errno != ERANGE;
}

// The signed parser wraps modulo 2^64, so casting its result back recovers values above the
// int64_t maximum. "-5" stores 2^64 - 5 and returns false.
bool CvSafeAtoui64(const char* s, uint64_t* out) {
  if (!s || !out) return false;
  *out = static_cast<uint64_t>(CvAtoI64(s, nullptr, 10));
  const char* p = s;
  while (IsBlank(*p)) ++p;
  // Handled apart because strtoull accepts a minus sign and negates the value without reporting
  // ERANGE.
  if (*p == '-') {
    // A negative value is out of range unless it is zero.
    for (const char* q = p + 1; *q >= '0' && *q <= '9'; ++q)
      if (*q != '0') return false;
    return true;
  }
  errno = 0;
  strtoull(s, nullptr, 10);
  return errno != ERANGE;
}

namespace CvNumeric {

// The 64-bit product cannot overflow: 65536 * 65536 is 2^32 and is refused. On failure *out is
// untouched, and a null out makes this a pure check.
bool MultiplyUnsigned32(unsigned a, unsigned b, unsigned* out) {
  const uint64_t r = static_cast<uint64_t>(a) * b;
  if (r > 0xFFFFFFFFu) return false;
  if (out) *out = static_cast<unsigned>(r);
  return true;
}

// The lowest int times -1 is 2147483648, one above INT_MAX, and is refused.
bool MultiplySigned32(int a, int b, int* out) {
  const int64_t r = static_cast<int64_t>(a) * b;
  if (r > INT_MAX || r < INT_MIN) return false;
  if (out) *out = static_cast<int>(r);
  return true;
}

}  // namespace CvNumeric

// ----- printers ----------------------------------------------------------------------------------

char* CvI32toA_ns(int v, char* buf, unsigned size, int radix) {
  // The result is dropped: a number that does not fit, or a bad radix, shows up as an empty text
  // when size is above zero.
  PrintSigned(v, 32, buf, size, radix);
  return buf;
}

char* CvI64toA_ns(int64_t v, char* buf, unsigned size, int radix) {
  PrintSigned(v, 64, buf, size, radix);
  return buf;
}

char* CvUI32toA_ns(unsigned v, char* buf, unsigned size, int radix) {
  PrintNumber(v, false, buf, size, radix);
  return buf;
}

char* CvUI64toA_ns(uint64_t v, char* buf, unsigned size, int radix) {
  PrintNumber(v, false, buf, size, radix);
  return buf;
}

// 12 bytes hold "-2147483648" and its terminator. Smaller radices can need more, up to 33, and
// then give null. A radix outside 2..16 is not null but an empty text.
char* CvI32toA(int v, char* buf, unsigned size, int radix) {
  if (size < 12 || !buf) return nullptr;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return buf;
  }
  return PrintSigned(v, 32, buf, size, radix) ? buf : nullptr;
}

char* CvI64toA(int64_t v, char* buf, unsigned size, int radix) {
  // 65 bytes hold 64 binary digits and the terminator, so a number in a valid radix fits once this
  // check has passed.
  if (size <= 64 || !buf) return nullptr;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return buf;
  }
  return PrintSigned(v, 64, buf, size, radix) ? buf : nullptr;
}

char* CvUI32toA(unsigned v, char* buf, unsigned size, int radix) {
  if (!buf) return nullptr;
  // Radix 10 and 16 are the two accepted; 9 bytes are eight hex digits plus the terminator. A
  // refusal leaves buf untouched.
  if (!((radix == 10 && size >= 12) || (radix == 16 && size >= 9))) return nullptr;
  PrintNumber(v, false, buf, size, radix);
  return buf;
}

char* CvUI64toA(uint64_t v, char* buf, unsigned size, int radix) {
  if (!buf) return nullptr;
  if (!((radix == 10 && size >= 65) || (radix == 16 && size >= 17))) return nullptr;
  PrintNumber(v, false, buf, size, radix);
  return buf;
}

// Returns 0 where CvI32toA returns buf and 22 where it returns null, so an invalid radix counts as
// success with an empty text.
int CvI32toA_s(int v, char* buf, unsigned size, int radix) {
  if (size < 12 || !buf) return 22;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return 0;
  }
  return PrintSigned(v, 32, buf, size, radix) ? 0 : 22;
}

// Unlike CvUI32toA this takes radices 2 to 16; a long binary text that exceeds size gives 22.
int CvUI32toA_s(unsigned v, char* buf, unsigned size, int radix) {
  if (size < 12 || !buf) return 22;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return 0;
  }
  return PrintNumber(v, false, buf, size, radix) ? 0 : 22;
}

int CvI64toA_s(int64_t v, char* buf, unsigned size, int radix) {
  if (size <= 64 || !buf) return 22;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return 0;
  }
  return PrintSigned(v, 64, buf, size, radix) ? 0 : 22;
}

int CvUI64toA_s(uint64_t v, char* buf, unsigned size, int radix) {
  if (size <= 64 || !buf) return 22;
  if (radix < 2 || radix > 16) {
    buf[0] = 0;
    return 0;
  }
  return PrintNumber(v, false, buf, size, radix) ? 0 : 22;
}

// Prints v as a count of ten-thousandths: 12345 gives "1.2345" and -5 gives "-0.0005". The sign is
// a separate string because the whole part of -5 is 0 and could not carry it.
void CvConvertStringByIbsl(char* out, int size, int64_t v) {
  const bool negative = v < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  CvFormatString(out, size, "%s%llu.%04llu", negative ? "-" : "", static_cast<unsigned long long>(mag / 10000),
                 static_cast<unsigned long long>(mag % 10000));
}

// ----- hex, base64, URL --------------------------------------------------------------------------

char CvToHex(int v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }

// Takes both cases but does not check c: other characters give c - '0', so callers must pass a hex
// digit.
int CvFromHex(char c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - '0';
}

bool CvToHexStr(const char* data, int len, char* out, int size) {
  if (!out || len < 0 || (len > 0 && !data)) return false;
  // 64-bit arithmetic keeps 2 * len + 1 from overflowing for large lengths.
  if (static_cast<int64_t>(size) < 2 * static_cast<int64_t>(len) + 1) return false;
  // Bytes of 0x80 and up would be negative indexes if char is signed.
  const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
  for (int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 15];
  }
  out[2 * len] = 0;
  return true;
}

// Two characters make one byte and no terminator is written, so size may be exactly half the
// text's length. An empty text succeeds with length 0.
bool CvHexStrToBin(const char* hex, char* out, unsigned size, unsigned* out_len) {
  if (!hex || !out) return false;
  const size_t n = strlen(hex);
  if (n % 2) return false;
  if (n / 2 > size) return false;
  for (size_t i = 0; i < n; i += 2)
    out[i / 2] = static_cast<char>((Digit(hex[i]) << 4) | (Digit(hex[i + 1]) & 0x0F));
  if (out_len) *out_len = static_cast<unsigned>(n / 2);
  return true;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 64 for '=', 127 for every other byte.
struct Base64Map {
  unsigned char v[256];
  constexpr Base64Map() : v() {
    // The fill must come first, as the next two steps overwrite the entries of valid characters.
    for (int i = 0; i < 256; ++i) v[i] = 127;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<unsigned char>(i);
    v[static_cast<unsigned char>('=')] = 64;
  }
};
constexpr Base64Map kBase64Map{};

}  // namespace

bool CvBase64Encode(const unsigned char* data, unsigned len, unsigned char* out, unsigned size,
                    unsigned* out_len) {
  // Whole groups of four plus the terminator: 4 bytes need 4 * 2 + 1 = 9. *out_len leaves the
  // terminator out, and empty input counts as failure.
  const uint64_t need = 4 * ((static_cast<uint64_t>(len) + 2) / 3) + 1;
  if (len == 0 || !data || !out || size < need) {
    if (out_len) *out_len = 0;
    return false;
  }
  unsigned o = 0;
  unsigned i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned x = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out[o++] = kBase64[(x >> 18) & 63];
    out[o++] = kBase64[(x >> 12) & 63];
    out[o++] = kBase64[(x >> 6) & 63];
    out[o++] = kBase64[x & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (i < len) {
    const unsigned x = (data[i] << 16) | (i + 1 < len ? data[i + 1] << 8 : 0);
    out[o++] = kBase64[(x >> 18) & 63];
    out[o++] = kBase64[(x >> 12) & 63];
    out[o++] = i + 1 < len ? kBase64[(x >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  if (out_len) *out_len = o;
  return true;
}

// The first pass validates and sizes the text before the second writes, so a refused text leaves
// out untouched. The output has no terminator.
bool CvBase64Decode(const unsigned char* text, unsigned len, unsigned char* out, unsigned size,
                    unsigned* out_len) {
  if (!text || len == 0) {
    if (out_len) *out_len = 0;
    return false;
  }
  // First pass: check the text and count its characters.
  unsigned n = 0, pads = 0;
  for (unsigned i = 0; i < len; ++i) {
    unsigned spaces = 0;
    while (i < len && text[i] == ' ') {
      ++i;
      ++spaces;
    }
    if (i == len) break;  // spaces at the end are fine
    // Skips the '\r' here and the '\n' on the next turn; a '\r' without '\n' reaches the table and
    // is refused.
    if (len - i >= 2 && text[i] == '\r' && text[i + 1] == '\n') continue;
    if (text[i] == '\n') continue;
    if (spaces) return false;  // spaces inside a line
    const unsigned char v = kBase64Map.v[text[i]];
    if (v == 127) return false;
    if (v == 64 && ++pads > 2) return false;
    if (v < 64 && pads) return false;  // data after '='
    ++n;
  }
  if (n == 0) {
    if (out_len) *out_len = 0;
    return false;
  }
  // n includes the '=' signs: "TWE=" has n = 4 and one pad, so (24 + 7) >> 3 is 3 and the need is
  // 2 bytes.
  const uint64_t need = ((static_cast<uint64_t>(n) * 6 + 7) >> 3) - pads;
  if (!out || size < need) {
    if (out_len) *out_len = 0;
    return false;
  }
  // keep is the number of bytes a finished group yields; each '=' takes one away and adds six zero
  // bits to x. "TQ==" ends with keep at 1 and writes one byte.
  unsigned o = 0, group = 0, keep = 3;
  uint32_t x = 0;
  for (unsigned i = 0; i < len; ++i) {
    const unsigned char c = text[i];
    if (c == '\r' || c == '\n' || c == ' ') continue;
    const unsigned char v = kBase64Map.v[c];
    if (v == 64) --keep;
    x = (x << 6) | (v & 0x3F);
    if (++group == 4) {
      group = 0;
      if (keep > 0) out[o++] = static_cast<unsigned char>(x >> 16);
      if (keep > 1) out[o++] = static_cast<unsigned char>(x >> 8);
      if (keep > 2) out[o++] = static_cast<unsigned char>(x);
    }
  }
  if (out_len) *out_len = o;
  return true;
}

// Returns the decoded length, or -1 on failure. A bad escape or a full buffer leaves the part
// decoded so far in out, terminated.
int CvDecodeUrl(char* out, int size, const char* in) {
  if (!out || size <= 0 || !in) return -1;
  // Lower-case digits are refused: "%2F" decodes to '/', while "%2f" makes the whole call fail.
  auto upper_hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int o = 0;
  for (const char* p = in; *p;) {
    char c;
    if (*p == '+') {
      c = ' ';
      ++p;
    } else if (*p == '%') {
      const int hi = upper_hex(p[1]);
      // p[2] is read only after p[1] proved to be a digit, so a '%' at the end of the text does
      // not lead past the terminator.
      const int lo = hi < 0 ? -1 : upper_hex(p[2]);
      if (lo < 0) {
        out[o] = 0;
        return -1;
      }
      c = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      c = *p++;
    }
    // Checked before the write so that one byte stays free for the terminator.
    if (o >= size - 1) {
      out[o] = 0;
      return -1;
    }
    out[o++] = c;
  }
  out[o] = 0;
  // The length counts a zero byte decoded from "%00", so it can exceed strlen(out).
  return o;
}
