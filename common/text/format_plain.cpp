// The plain printf engine (cv_vsnprintf and friends) and the number conversions both engines use.
//
// Floating point goes through an exact decimal expansion of the double (a small big-number in base
// 10^9), so the digits printed are the true digits of the value, cut to 350 significant digits and
// rounded half up at the last digit kept.
#include <cmath>
#include <cstring>

#include "common/text/format.h"
#include "common/text/format_internal.h"

namespace cvfmt {

namespace {

// Turns a format string and its arguments into bytes in one pass. PlainFormat copies literal runs,
// parses each directive into a fresh Spec and hands it to FormatDirective, which reads the value
// and picks the integer, float or text path. One va_list is shared by pointer, so the reads must
// keep the order width, precision, value. Floats pass through ExactDigits and RoundDigits before
// any padding is worked out, so lengths are taken from final digits. Output lands in one Sink,
// whose count of kept bytes is both the place of the terminator and the result.
constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kMaxDigits = 350;
constexpr int kMaxPrecision = 999999999;

// The two digits of r, for r from 0 to 99, stand at index 2*r, so DecimalDigits needs one division
// for two digits.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The sign of a signed conversion, '-' or as the '+' and ' ' flags ask, into out[0]; returns 0 or 1.
size_t PutSign(char* out, const Spec& spec, bool negative) {
  const char sign = negative ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
  if (sign == 0) return 0;
  out[0] = sign;
  return 1;
}

// Emits sign/prefix, padding and body in the order C prescribes.
void EmitPadded(Sink& out, const Spec& spec, const char* prefix, size_t prefix_len, const char* body,
                size_t body_len, size_t zeros_before_body) {
  // Zero padding goes between sign and body, space padding outside both: width 8 with the zero
  // flag prints -42 as "-0000042". A precision of 0 or more switches the zero flag off, so
  // "%08.5d" of 42 gives three spaces and "00042".
  size_t total = prefix_len + zeros_before_body + body_len;
  size_t pad = (spec.width > 0 && static_cast<size_t>(spec.width) > total) ? spec.width - total : 0;
  if (!spec.left && !(spec.zero && spec.precision < 0)) {
    out.Fill(' ', pad);
    pad = 0;
  }
  out.Put(prefix, prefix_len);
  if (!spec.left && pad) {  // zero padding
    out.Fill('0', pad);
    pad = 0;
  }
  out.Fill('0', zeros_before_body);
  out.Put(body, body_len);
  out.Fill(' ', pad);
}

// ----- exact decimal expansion -------------------------------------------------------------------

struct BigDecimal {
  // Room for 900 digits. The longest expansion, a 53-bit integer times 5^1074, has at most 767
  // digits and takes 86 limbs; Multiply relies on that bound.
  uint32_t limb[100];  // base 10^9, least significant first
  int n;

  void Multiply(uint32_t f) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t t = static_cast<uint64_t>(limb[i]) * f + carry;
      limb[i] = static_cast<uint32_t>(t % 1000000000u);
      carry = t / 1000000000u;
    }
    // The carry stays below f, and f can exceed 10^9 (5^13 is 1220703125), so one multiplication
    // may add two limbs.
    while (carry) {
      limb[n++] = static_cast<uint32_t>(carry % 1000000000u);
      carry /= 1000000000u;
    }
  }
};

// Significant digits of a positive finite double (at most kMaxDigits, trailing zeros removed) and
// the point position P: value = 0.d1d2d3... * 10^P.
int ExactDigits(double v, char* digits, int* point) {
  // Writes v as m * 2^e with an integer m. For negative e it uses m * 2^-k = m * 5^k / 10^k, so
  // only multiplications are needed and no digit is lost. For 0.5, m is 1 and e is -1: big becomes
  // 5, shift is 1, and the result is digit "5" with point 0.
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int e;
  // Subnormals have no implied top bit and share one exponent. For the others, 1075 is the
  // exponent bias 1023 plus the 52 fraction bits.
  if (biased == 0) {
    e = -1074;
  } else {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  // Makes the later multiplications fewer. It ends only because m is not zero, which is why
  // FormatFloat does not call this for zero.
  while ((m & 1) == 0) {
    m >>= 1;
    ++e;
  }
  BigDecimal big;
  big.n = 0;
  while (m) {
    big.limb[big.n++] = static_cast<uint32_t>(m % 1000000000u);
    m /= 1000000000u;
  }
  int shift = 0;  // value = big * 10^-shift
  if (e > 0) {
    // 2^29 is the largest power of two below 10^9; the remaining factor is applied once after the
    // loop.
    while (e >= 29) {
      big.Multiply(1u << 29);
      e -= 29;
    }
    if (e) big.Multiply(1u << e);
  } else if (e < 0) {
    shift = -e;
    int k = shift;
    while (k >= 13) {
      big.Multiply(1220703125u);  // 5^13
      k -= 13;
    }
    uint32_t f = 1;
    while (k--) f *= 5;
    if (f != 1) big.Multiply(f);
  }
  // Digits, most significant first.
  char tmp[12];
  int len = 0;
  int total = 0;
  {
    uint32_t top = big.limb[big.n - 1];
    int t = 0;
    do {
      tmp[t++] = static_cast<char>('0' + top % 10);
      top /= 10;
    } while (top);
    // Counts every digit of the number, including those dropped beyond kMaxDigits, so the point
    // stays right when the digits are cut.
    total = t + 9 * (big.n - 1);
    while (t && len < kMaxDigits) digits[len++] = tmp[--t];
  }
  // Lower limbs must give all nine digits, leading zeros included: a limb of 42 stands for
  // "000000042".
  for (int i = big.n - 2; i >= 0 && len < kMaxDigits; --i) {
    uint32_t x = big.limb[i];
    for (int j = 8; j >= 0; --j) {
      tmp[j] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
    for (int j = 0; j < 9 && len < kMaxDigits; ++j) digits[len++] = tmp[j];
  }
  while (len > 0 && digits[len - 1] == '0') --len;
  *point = total - shift;
  return len;
}

// Keeps `keep` significant digits, rounding half up on the next digit; removes trailing zeros.
int RoundDigits(char* digits, int len, int* point, int keep) {
  // A negative keep means the rounding place lies left of even a leading zero, so nothing remains:
  // 0.004 at one decimal has point -2 and keep -1.
  if (keep < 0) return 0;
  // The first digit alone decides here. With no decimals 0.7 has point 0 and keep 0, and becomes
  // digit "1" with point 1.
  if (keep == 0) {
    if (len > 0 && digits[0] >= '5') {
      digits[0] = '1';
      *point += 1;
      return 1;
    }
    return 0;
  }
  if (keep < len) {
    const bool up = digits[keep] >= '5';
    len = keep;
    if (up) {
      // Nines passed over become zeros, which are dropped rather than stored: "1996" kept to three
      // digits becomes "2". If all are nines the value gains a place, as 9.99 at one decimal
      // becomes "1" with point 2 and prints "10.0".
      int i = keep - 1;
      while (i >= 0 && digits[i] == '9') --i;
      if (i < 0) {
        digits[0] = '1';
        len = 1;
        *point += 1;
      } else {
        digits[i]++;
        len = i + 1;
      }
    }
  }
  while (len > 0 && digits[len - 1] == '0') --len;
  return len;
}

}  // namespace

void Sink::Put(const char* s, size_t n) {
  // Text directives pass a null prefix of length 0, which must not reach memcpy.
  if (n == 0) return;
  if (n > Room()) n = Room();
  memcpy(p, s, n);
  p += n;
}

void Sink::Fill(char c, size_t n) {
  if (n == 0) return;
  if (n > Room()) n = Room();
  memset(p, c, n);
  p += n;
}

int ParseCount(const char*& f) {
  int v = 0;
  while (*f >= '0' && *f <= '9') {
    // The test comes before the multiplication, so v ends at 999999999 at most and cannot
    // overflow; later digits are only skipped.
    if (v < 100000000) v = v * 10 + (*f - '0');
    ++f;
  }
  return v;
}

bool ParseWidth(const char*& f, va_list* ap, Spec& spec) {
  if (*f == '*') {
    ++f;
    int w = va_arg(*ap, int);
    if (w >= 0) {
      spec.width = w;
      return false;
    }
    spec.left = true;
    // The magnitude of INT32_MIN does not fit an int, so the largest int stands in for it.
    spec.width = w == INT32_MIN ? INT32_MAX : -w;
    return true;
  }
  if (*f >= '0' && *f <= '9') spec.width = ParseCount(f);
  return false;
}

char* DecimalDigits(uint64_t v, char* buf_end) {
  // Fills backwards from buf_end without a terminator: 1234 stores "34", then "12". Zero gives
  // "0". The caller needs room only for the digits its own value can have, at most 20.
  char* p = buf_end;
  while (v >= 100) {
    const unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    p[0] = kDigitPairs[2 * r];
    p[1] = kDigitPairs[2 * r + 1];
  }
  if (v >= 10) {
    p -= 2;
    p[0] = kDigitPairs[2 * v];
    p[1] = kDigitPairs[2 * v + 1];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

void FormatInteger(Sink& out, const Spec& spec, uint64_t value, bool negative) {
  // Holds the digits alone, at most 22 for a 64-bit value in octal. Zeros asked for by a precision
  // are filled straight into the sink, so a large precision needs no room here.
  char buf[72];
  char* const end = buf + sizeof buf;
  char* digits = end;
  char prefix[3];
  size_t prefix_len = 0;
  int precision = spec.precision;
  switch (spec.conv) {
    case 'd':
    case 'i':
    case 'u':
      // Zero with an explicit precision of 0 prints no digits, though sign and padding still
      // apply.
      if (!(value == 0 && precision == 0)) digits = DecimalDigits(value, end);
      if (spec.conv != 'u') prefix_len = PutSign(prefix, spec, negative);
      break;
    case 'o':
      if (!(value == 0 && precision == 0)) {
        do {
          *--digits = static_cast<char>('0' + (value & 7));
          value >>= 3;
        } while (value);
      }
      if (spec.alt) prefix[prefix_len++] = '0';
      break;
    case 'p':
      // Pointers get at least eight digits, and longer ones print in full. The default is passed
      // on to EmitPadded, where it also disables the zero flag.
      if (precision < 0) precision = 8;
      [[fallthrough]];
    case 'x':
    case 'X': {
      const char* set = spec.conv == 'X' ? kUpperDigits : kLowerDigits;
      if (!(value == 0 && precision == 0)) {
        do {
          *--digits = set[value & 15];
          value >>= 4;
        } while (value);
      }
      if (spec.alt && spec.conv != 'p') {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = spec.conv == 'X' ? 'X' : 'x';
      }
      break;
    }
    default:
      return;
  }
  const size_t ndigits = static_cast<size_t>(end - digits);
  const size_t zeros = (precision > 0 && static_cast<size_t>(precision) > ndigits) ? precision - ndigits : 0;
  Spec s = spec;
  s.precision = precision;
  EmitPadded(out, s, prefix, prefix_len, digits, ndigits, zeros);
}

void FormatFloat(Sink& out, const Spec& spec, double value) {
  const bool negative = std::signbit(value);
  // Infinities and NaNs leave before the layout, so width, precision and flags have no effect on
  // them.
  if (std::isinf(value)) {
    out.Put(negative ? "-1.#INF00" : "1.#INF00", negative ? 9 : 8);
    return;
  }
  if (std::isnan(value)) {
    out.Put(negative ? "-1.#NAN00" : "1.#NAN00", negative ? 9 : 8);
    return;
  }
  const double a = std::fabs(value);
  char digits[kMaxDigits + 2];
  int point = 1;
  int len = 0;
  if (a != 0) len = ExactDigits(a, digits, &point);

  const char conv = spec.conv;
  int precision = spec.precision < 0 ? 6 : spec.precision;
  // A precision from "*" can be INT_MAX; the digit arithmetic below adds to it. The bound is the
  // one written precisions already have, far beyond any buffer.
  if (precision > kMaxPrecision) precision = kMaxPrecision;
  bool exp_form = (conv == 'e' || conv == 'E');
  bool strip = false;
  if (conv == 'g' || conv == 'G') {
    if (precision == 0) precision = 1;
    // Rounding must come before the choice of form because it can raise the exponent. With %g,
    // 999999.5 rounds to "1" with point 7, so x is 6, no longer below the precision 6, and the
    // result is "1e+006".
    len = RoundDigits(digits, len, &point, precision);
    const int x = len ? point - 1 : 0;
    if (precision > x && x >= -4) {
      precision = precision - 1 - x;
    } else {
      exp_form = true;
      precision = precision - 1;
    }
    strip = (conv == 'g' && !spec.alt);
  } else if (exp_form) {
    len = RoundDigits(digits, len, &point, precision + 1);
  } else {
    // Digits kept are those before the point plus the decimals: 1234.567 with "%.2f" has point 4,
    // keeps 6 and prints "1234.57".
    len = RoundDigits(digits, len, &point, len ? point + precision : 0);
  }
  if (len == 0) point = 1;  // the value printed is zero

  // Supplies the zeros that are not stored: trailing ones past len, and those between the point
  // and the first digit, where the index is negative.
  auto digit_at = [&](int i) -> char { return (i >= 0 && i < len) ? digits[i] : '0'; };

  // Fraction digits actually printed.
  int frac = precision;
  if (strip) {
    // For 0.0001 under %g, len is 1 and point is -3, so four decimals are needed and the fraction
    // shrinks from 9 to 4.
    const int last_needed = exp_form ? len - 1 : len - point;  // digits after the point that are not 0
    if (last_needed < frac) frac = last_needed > 0 ? last_needed : 0;
  }
  const bool dot = frac > 0 || spec.alt;

  char prefix[1];
  const size_t prefix_len = PutSign(prefix, spec, negative);

  // Body length first (the padding needs it), then the body in pieces through a small buffer.
  size_t body_len;
  int exponent = 0;
  char exp_text[8];
  size_t exp_len = 0;
  if (exp_form) {
    exponent = len ? point - 1 : 0;
    exp_text[exp_len++] = (conv == 'E' || conv == 'G') ? 'E' : 'e';
    exp_text[exp_len++] = exponent < 0 ? '-' : '+';
    const int ax = exponent < 0 ? -exponent : exponent;
    char eb[8];
    char* ed = DecimalDigits(static_cast<uint64_t>(ax), eb + 8);
    // Fills the exponent to three digits. A double's exponent never needs more, so letter, sign
    // and digits take five bytes of exp_text.
    for (int pad = 3 - static_cast<int>(eb + 8 - ed); pad > 0; --pad) exp_text[exp_len++] = '0';
    while (ed < eb + 8) exp_text[exp_len++] = *ed++;
    body_len = 1 + (dot ? 1 : 0) + static_cast<size_t>(frac) + exp_len;
  } else {
    body_len = static_cast<size_t>(point > 0 ? point : 1) + (dot ? 1 : 0) + static_cast<size_t>(frac);
  }

  const size_t total = prefix_len + body_len;
  size_t pad = (spec.width > 0 && static_cast<size_t>(spec.width) > total) ? spec.width - total : 0;
  // Unlike for integers, the zero flag holds here with a precision too: "%08.2f" of -1.5 gives
  // "-0001.50".
  if (!spec.left && !spec.zero) {
    out.Fill(' ', pad);
    pad = 0;
  }
  out.Put(prefix, prefix_len);
  if (!spec.left && pad) {
    out.Fill('0', pad);
    pad = 0;
  }
  if (exp_form) {
    out.Put(digit_at(0));
    if (dot) out.Put('.');
    // The Room test ends the loop once a bounded buffer is full, so a precision of many millions
    // does not keep it running.
    for (int i = 1; i <= frac && out.Room(); ++i) out.Put(digit_at(i));
    out.Put(exp_text, exp_len);
  } else {
    if (point > 0) {
      for (int i = 0; i < point && out.Room(); ++i) out.Put(digit_at(i));
    } else {
      out.Put('0');
    }
    if (dot) out.Put('.');
    for (int i = 0; i < frac && out.Room(); ++i) out.Put(digit_at(point + i));
  }
  out.Fill(' ', pad);
}

void FormatDirective(Sink& out, const Spec& spec, va_list* ap) {
  switch (spec.conv) {
    case 'd':
    case 'i': {
      // A single 'l' still reads an int; only "ll" reads 64 bits. The type read must match what
      // the caller passed, or later arguments are misread.
      int64_t v = spec.length == 2 ? va_arg(*ap, long long) : va_arg(*ap, int);
      const bool neg = v < 0;
      // Negating in unsigned arithmetic gives the right magnitude even for the lowest 64-bit
      // value, 2^63.
      const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      FormatInteger(out, spec, mag, neg);
      return;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      const uint64_t v = spec.length == 2 ? va_arg(*ap, unsigned long long) : va_arg(*ap, unsigned int);
      FormatInteger(out, spec, v, false);
      return;
    }
    case 'p': {
      const void* p = va_arg(*ap, void*);
      FormatInteger(out, spec, reinterpret_cast<uintptr_t>(p), false);
      return;
    }
    case 'c': {
      const char c = static_cast<char>(va_arg(*ap, int));
      // The new Spec carries only the left flag and width, so text is padded with spaces whatever
      // the zero flag says. Strings and addresses below do the same.
      EmitPadded(out, Spec{spec.left, false, false, false, false, spec.width, -1, 0, 'c'}, nullptr, 0, &c, 1, 0);
      return;
    }
    case 's': {
      const char* s = va_arg(*ap, const char*);
      if (!s) s = "<NULL>";
      // With a precision, at most that many bytes are looked at, so the string needs no terminator
      // within them. The text for null is cut in the same way.
      const size_t n = spec.precision >= 0 ? strnlen(s, static_cast<size_t>(spec.precision)) : strlen(s);
      EmitPadded(out, Spec{spec.left, false, false, false, false, spec.width, -1, 0, 's'}, nullptr, 0, s, n, 0);
      return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      FormatFloat(out, spec, va_arg(*ap, double));
      return;
    case 'a':
    case 'A': {
      const unsigned char* b = va_arg(*ap, const unsigned char*);
      char text[24];
      size_t n = 0;
      if (!b) {
        memcpy(text, "<NULL>", 6);
        n = 6;
      } else if (spec.length == 1 || spec.length == 2) {
        const char* set = spec.conv == 'A' ? kUpperDigits : kLowerDigits;
        for (int i = 0; i < 6; ++i) {
          if (i) text[n++] = ':';
          text[n++] = set[b[i] >> 4];
          text[n++] = set[b[i] & 15];
        }
      } else {
        for (int i = 0; i < 4; ++i) {
          if (i) text[n++] = '.';
          char db[4];
          char* d = DecimalDigits(b[i], db + 4);
          while (d < db + 4) text[n++] = *d++;
        }
      }
      EmitPadded(out, Spec{spec.left, false, false, false, false, spec.width, -1, 0, 's'}, nullptr, 0, text, n, 0);
      return;
    }
    case 'n': {
      int* where = va_arg(*ap, int*);
      // Stores the bytes kept, not those asked for, so after a cut the number stays at the
      // buffer's limit. A null pointer is read and ignored.
      if (where) *where = out.Count();
      return;
    }
    default:
      // Flags, width and precision are not written back: "%5y" gives "%y". No value argument is
      // taken.
      out.Put('%');
      out.Put(spec.conv);
      return;
  }
}

}  // namespace cvfmt

namespace {

int PlainFormat(cvfmt::Sink& out, const char* fmt, va_list* ap) {
  using cvfmt::Spec;
  if (!fmt) return 0;
  const char* f = fmt;
  while (*f) {
    const char* run = f;
    while (*f && *f != '%') ++f;
    if (f != run) out.Put(run, static_cast<size_t>(f - run));
    if (!*f) break;
    ++f;  // '%'
    if (!*f) {
      out.Put('%');
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A '0' counts as a flag only here; once a width has
    // begun it is a digit.
    for (;; ++f) {
      if (*f == ' ')
        spec.space = true;
      else if (*f == '#')
        spec.alt = true;
      else if (*f == '+')
        spec.plus = true;
      else if (*f == '-')
        spec.left = true;
      else if (*f == '0')
        spec.zero = true;
      else
        break;
    }
    cvfmt::ParseWidth(f, ap, spec);
    // A '.' without digits means precision 0. A negative one from the arguments also becomes 0, so
    // "%.*s" with -1 prints no text.
    if (*f == '.') {
      ++f;
      int p = 0;
      if (*f == '*') {
        p = va_arg(*ap, int);
        if (p < 0) p = 0;
        ++f;
      } else {
        p = cvfmt::ParseCount(f);
      }
      spec.precision = p;
    }
    // Stands after ParseWidth because a negative '*' width can set left as well.
    if (spec.left) spec.zero = false;
    if (*f == 'l') {
      ++f;
      spec.length = 1;
      if (*f == 'l') {
        ++f;
        spec.length = 2;
      }
    } else if (*f == 'h' || *f == 'L') {
      ++f;
      spec.length = 3;
    }
    // A format that ends inside a directive leaves just '%', and arguments already read for '*'
    // stay consumed.
    if (!*f) {
      out.Put('%');
      break;
    }
    spec.conv = *f++;
    if (spec.conv == '%') {
      out.Put('%');
      continue;
    }
    cvfmt::FormatDirective(out, spec, ap);
  }
  return out.Count();
}

// Formats into buf up to `limit` (null: unbounded) and terminates after the text.
int FormatTerminated(char* buf, char* limit, const char* fmt, va_list args) {
  cvfmt::Sink out(buf, limit);
  // va_list may be an array type, which decays to a pointer as a parameter. The local copy has an
  // address of the type PlainFormat expects and leaves the caller's list untouched.
  va_list ap;
  va_copy(ap, args);
  const int n = PlainFormat(out, fmt, &ap);
  va_end(ap);
  // The count never exceeds limit - buf, so a bounded caller must keep one byte beyond limit for
  // the terminator.
  buf[n] = 0;
  return n;
}

}  // namespace

int cv_vsnprintf(char* buf, int size, const char* fmt, va_list args) {
  if (!buf || size <= 0) return 0;
  // Size 4 with "hello" stores "hel" and returns 3. Size 1 leaves no room for text and stores only
  // the terminator.
  return FormatTerminated(buf, buf + (size - 1), fmt, args);
}

int cv_snprintf(char* buf, int size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = cv_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int cv_vsprintf(char* buf, const char* fmt, va_list args) {
  if (!buf) return 0;
  return FormatTerminated(buf, nullptr, fmt, args);
}

int cv_sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = cv_vsprintf(buf, fmt, args);
  va_end(args);
  return n;
}
