// The format engines: the texts they pin, and agreement with glibc's snprintf over a grid of
// integers, strings, flags, widths and precisions where the two are meant to agree.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/stream/memory_stream.h"
#include "common/stream/file_stream.h"
#include "common/text/format.h"
#include "support/test_files.h"

namespace {

// Checks two format engines against literal texts and against the C library. Cv runs cv_vsnprintf,
// Fs runs CvFormatStringV and C runs vsnprintf, each into a 1024-byte stack buffer that comes back
// as a string. The grid tests build directives from Flags, kWidths and kPrecisions and want equal
// text from an engine and from C. Floating-point texts differ by design, so there Expected
// rewrites the C text into the library's form and IsTie leaves out the values the two sides round
// differently. Tests about returned counts or cut output call the engines directly, because the
// three wrappers drop the return value.
std::string Cv(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  cv_vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string Fs(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  CvFormatStringV(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string C(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// glibc prints at least two exponent digits, the library at least three: the expected text is
// glibc's text without the width, its exponent widened, then padded to the width by the flags.
std::string Expected(const char* fmt, double v) {
  // With "%012.3e" and 123.456 the flags are "0", the width is 12 and the rest is ".3e". C prints
  // "1.235e+02", the exponent grows to "1.235e+002", and two zeros in front bring the ten
  // characters to twelve: "001.235e+002".
  std::string f = fmt;
  // The directive must come first in the format: text before the '%' is left out of the result,
  // while text after the conversion letter is kept.
  const size_t pct = f.find('%');
  size_t i = pct + 1;
  // The loop takes a leading '0' as a flag before the width is read, so "%08.2f" gives the flag
  // "0" and the width 8.
  std::string flags;
  while (i < f.size() && strchr("-+ #0", f[i])) flags += f[i++];
  int width = 0;
  while (i < f.size() && isdigit(static_cast<unsigned char>(f[i]))) width = width * 10 + (f[i++] - '0');
  std::string rest = f.substr(i);  // precision, conversion, suffix
  // The width is left out here because padding done before the exponent is widened would come out
  // one character too long.
  const std::string bare = "%" + flags + rest;
  std::string s = C(bare.c_str(), v);
  const size_t e = s.find_first_of("eE");
  // Asking for a sign after the letter makes sure it starts an exponent and is not just an 'e' in
  // the text.
  if (e != std::string::npos && (s[e + 1] == '+' || s[e + 1] == '-')) {
    size_t end = e + 2;
    while (end < s.size() && isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // The zeros go in right after the exponent's sign: "e+02" gets one and "e-324" none.
    if (end - (e + 2) < 3) s.insert(e + 2, std::string(3 - (end - (e + 2)), '0'));
  }
  // The suffix after the conversion letter stays at the end.
  size_t conv_end = rest.find_first_of("eEfgG") + 1;
  const std::string suffix = rest.substr(conv_end);
  // The suffix is literal text and prints at its own length, so cutting that many characters
  // leaves the number alone. The width applies to the number, not to the suffix.
  std::string body = s.substr(0, s.size() - suffix.size());
  if (static_cast<int>(body.size()) < width) {
    const size_t pad = width - body.size();
    // '-' is tested before '0' because C ignores '0' when both are given. The zero branch also
    // wants a digit at the end, so a text such as "inf" is padded with spaces.
    if (flags.find('-') != std::string::npos) {
      body += std::string(pad, ' ');
    } else if (flags.find('0') != std::string::npos && isdigit(static_cast<unsigned char>(body.back()))) {
      // Zeros belong between the sign and the digits: "-3.14" at width 7 becomes "-003.14".
      const size_t sign = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
      body.insert(sign, std::string(pad, '0'));
    } else {
      body.insert(0, std::string(pad, ' '));
    }
  }
  return body + suffix;
}

// Whether the value lies exactly halfway between two texts of the directive's precision, where the
// library rounds up and glibc to even.
bool IsTie(const char* fmt, double v) {
  const char* conv = fmt + strcspn(fmt, "eEfgG");
  const char* dot = strchr(fmt, '.');
  int precision = 6;
  // A point after the conversion letter would belong to the suffix, so it does not count as a
  // precision. atoi stops at the letter, which makes "%.f" a precision of 0.
  if (dot && dot < conv) precision = atoi(dot + 1);
  char buf[512];
  int keep;  // digits kept after the first one ('e', 'g') or after the point ('f')
  if (*conv == 'f') {
    // Forty digits beyond the precision show what is being rounded away. For 0.125 and "%.2f" the
    // tail is "5000...", a tie; for 2.675 it is "4999...", not one. The largest double has 309
    // digits before the point, so with precision 10 the text takes 360 characters and fits.
    snprintf(buf, sizeof buf, "%.*f", precision + 40, std::fabs(v));
    const char* point = strchr(buf, '.');
    const std::string tail = point + 1 + precision;
    return tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos;
  }
  // 'g' counts significant digits, so one fewer follows the first digit, and precision 0 counts as
  // 1. "%.3g" keeps 2 digits after the first, "%.3e" keeps 3.
  keep = (*conv == 'g' || *conv == 'G') ? (precision == 0 ? 0 : precision - 1) : precision;
  snprintf(buf, sizeof buf, "%.*e", keep + 40, std::fabs(v));
  std::string mant(buf, strchr(buf, 'e'));
  mant.erase(1, 1);  // the point
  // With the point gone, the first keep + 1 characters are the kept digits. 2.5 with "%.0e" gives
  // "2500...", keeps "2" and leaves "500...", a tie.
  const std::string tail = mant.substr(keep + 1);
  return tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos;
}

std::vector<std::string> Flags() {
  std::vector<std::string> out;
  const char f[] = {'-', '+', '0', ' ', '#'};
  // Each bit of mask switches one flag on, which gives the 32 subsets: mask 0 is the empty string
  // and mask 5 is "-0".
  for (int mask = 0; mask < 32; ++mask) {
    std::string s;
    for (int i = 0; i < 5; ++i)
      if (mask & (1 << i)) s += f[i];
    out.push_back(s);
  }
  return out;
}

const char* const kWidths[] = {"", "1", "5", "12"};
// The empty entry leaves the precision out, which is not the same as ".0": an integer 0 printed
// with ".0" has no digits at all.
const char* const kPrecisions[] = {"", ".0", ".1", ".4", ".10"};

}  // namespace

TEST(FormatString, PinnedTexts) {
  char buf[64];
  // The whole text has nine characters. Eight bytes hold seven and the terminator, and the result
  // counts what was kept, where snprintf would return 9.
  EXPECT_EQ(CvFormatString(buf, 8, "%s-%d", "abc", 12345), 7);
  EXPECT_STREQ(buf, "abc-123");
  EXPECT_EQ(CvFormatString(buf, 64, "%s-%d", "abc", 12345), 9);
  EXPECT_STREQ(buf, "abc-12345");

  EXPECT_EQ(Fs("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]");
  EXPECT_EQ(Fs("%s", static_cast<const char*>(nullptr)), "<null>");
  EXPECT_EQ(Fs("%10s|", static_cast<const char*>(nullptr)), "<null>|");
  EXPECT_EQ(Fs("%b|%b", 0, 7), "false|true");
  EXPECT_EQ(Fs("%08.3f|%x|%llu", 3.14159, 255, 1ull << 40), "0003.142|ff|1099511627776");
  EXPECT_EQ(Fs("100%%"), "100%");

  const char16_t wide[] = {u'x', 0x00E9, 0};
  EXPECT_EQ(Fs("%ls", wide), "x\xC3\xA9");
  // The width counts UTF-8 bytes, not characters: "x\xC3\xA9" is three bytes, so width 6 adds
  // three spaces.
  EXPECT_EQ(Fs("%lls|%6ls|", wide, wide), "x\xC3\xA9|   x\xC3\xA9|");
  EXPECT_EQ(Fs("%ls", static_cast<const char16_t*>(nullptr)), "<null>");

  const unsigned int cps[] = {'a', 0x1F600, 0};
  // %S reads 32-bit code points up to a zero, and 0x1F600 becomes four bytes of UTF-8. %C below
  // takes a single code point as its argument.
  EXPECT_EQ(Fs("%S|", cps), "a\xF0\x9F\x98\x80|");
  EXPECT_EQ(Fs("%C%C", 'z', 0xE9u), "z\xC3\xA9");
}

TEST(FormatString, StringPaddingRule) {
  // Padding goes after the text only with '-' as the only flag or a width made negative by '*'.
  EXPECT_EQ(Fs("[%-4s]", "a"), "[a   ]");
  // The '0' is a second flag here, so the text moves to the right, and the padding is still
  // spaces.
  EXPECT_EQ(Fs("[%-04s]", "a"), "[   a]");
  EXPECT_EQ(Fs("[%*s]", -4, "a"), "[a   ]");
  EXPECT_EQ(Fs("[%*s]", 4, "a"), "[   a]");
  EXPECT_EQ(Fs("[%.1s]", "abc"), "[abc]");  // precision ignored for strings
  EXPECT_EQ(Fs("[%2s]", "abcd"), "[abcd]");
}

TEST(FormatString, BadDirectivesStopWithZero) {
  struct Case {
    const char* fmt;
    const char* left;
  } cases[] = {
      {"a%qb", "a"}, {"a%lfb", "a"}, {"ab%lbc", "ab"}, {"x%lSy", "x"},  {"%lpz", ""},
      {"q%n", "q"},  {"w%a", "w"},   {"%hd", ""},      {"tail%", "tail"},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The fill shows that a terminator was written: without one the comparison would run on into
    // 'Z'. A result of 0 therefore does not mean an empty buffer, as the text before the bad
    // directive stays.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(CvFormatString(buf, sizeof buf, c.fmt, 1, 2), 0) << c.fmt;
    EXPECT_STREQ(buf, c.left) << c.fmt;
  }
}

TEST(FormatString, CutOutputIsTerminatedAndCountsTheCut) {
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  // One byte has room for the terminator and nothing else, so the count is 0.
  EXPECT_EQ(CvFormatString(buf, 1, "%d", 12345), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'Z');
  EXPECT_EQ(CvFormatString(buf, 0, "%d", 12345), 0);
  EXPECT_EQ(buf[1], 'Z');
  // The full text is "ab", eight spaces and "|". Five characters are kept, so the cut falls inside
  // the padding.
  EXPECT_EQ(CvFormatString(buf, 6, "%-10s|", "ab"), 5);
  EXPECT_STREQ(buf, "ab   ");
  EXPECT_EQ(buf[6], 'Z');
}

TEST(FormatString, LongWideStringsAreCutToTheirBuffer) {
  std::u16string wide(5000, u'w');
  std::vector<char> big(8000);
  // The 4096-byte conversion buffer keeps room for its terminator: 4095 bytes of text.
  EXPECT_EQ(CvFormatString(big.data(), static_cast<int>(big.size()), "%ls|", wide.c_str()), 4096);
  EXPECT_TRUE(std::string(big.data()) == std::string(4095, 'w') + "|");
  // Three-byte characters: only whole ones are kept.
  std::u16string euro(2000, u'\u20ac');
  // 2000 euro signs need 6000 bytes. The 4095 bytes kept are exactly 1365 characters of three
  // bytes each.
  const int n = CvFormatString(big.data(), static_cast<int>(big.size()), "%ls", euro.c_str());
  EXPECT_EQ(n, 4095);
  EXPECT_EQ(n % 3, 0);
}

TEST(FormatString, StreamEngineCountsAllProducedBytes) {
  char mem[8];
  MemoryOutputStream out(mem, sizeof mem);
  // "key=" and the padded "   42" make nine bytes. The memory takes eight, but the count goes on
  // past the end, unlike that of CvFormatString.
  EXPECT_EQ(CvFormatToStream(&out, "%s=%5d", "key", 42), 9);
  EXPECT_EQ(out.Tell(), 8);
  // The stream adds no terminator, so the length has to be given.
  EXPECT_EQ(std::string(mem, 8), "key=   4");
}

TEST(FormatString, CodePointStringLimitOnOtherStreams) {
  // On a stream that is not memory-backed, 4095 code points or more are an error.
  cvtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "s.txt";
  OutputStream* file = CvOpenFileOutputStream(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::vector<unsigned int> cps(4095, 'c');
  cps.push_back(0);
  EXPECT_EQ(CvFormatToStream(file, "%S", cps.data()), 0);
  // Ending the string one code point earlier leaves 4094, the longest that still passes.
  cps[4094] = 0;
  EXPECT_EQ(CvFormatToStream(file, "%S", cps.data()), 4094);
  file->Close();
}

TEST(FormatString, CodePointStringNeedsRoomOnMemoryStreams) {
  const unsigned int cps[] = {0xE9, 0xE9, 0};  // four bytes of UTF-8
  char buf[4];
  // %S is refused as a whole when the text and its terminator need more than the space left, here
  // five bytes against four. It is not cut the way %s is.
  EXPECT_EQ(CvFormatString(buf, sizeof buf, "%S", cps), 0);  // plus its terminator: does not fit
  EXPECT_EQ(CvFormatString(buf, sizeof buf, "%S", cps + 1), 2);
  EXPECT_STREQ(buf, "\xC3\xA9");
}

TEST(PlainFormat, PinnedTexts) {
  // This engine obeys a precision on strings: "x" is kept and four spaces fill the width.
  EXPECT_EQ(Cv("%5.1s|", "xyz"), "    x|");
  // Pointers print without "0x" and with at least eight digits; longer ones take the digits they
  // need.
  EXPECT_EQ(Cv("%p", reinterpret_cast<void*>(0x1234)), "00001234");
  EXPECT_EQ(Cv("%p", reinterpret_cast<void*>(0x7f0012345678ull)), "7f0012345678");
  EXPECT_EQ(Cv("%e", 150.0), "1.500000e+002");
  EXPECT_EQ(Cv("%E", 1.5e-7), "1.500000E-007");
  EXPECT_EQ(Cv("%.2e", 1e300), "1.00e+300");
  const unsigned char ip[] = {192, 168, 0, 1};
  // %a takes a pointer to four bytes and prints a dotted address, where C would print a
  // hexadecimal float. With 'l' it takes six bytes, and the case of the letter sets the case of
  // the hex digits.
  EXPECT_EQ(Cv("%a", ip), "192.168.0.1");
  EXPECT_EQ(Cv("[%14A]", ip), "[   192.168.0.1]");
  const unsigned char mac[] = {0x00, 0x1b, 0xAC, 0x0f, 0xff, 0x10};
  EXPECT_EQ(Cv("%la", mac), "00:1b:ac:0f:ff:10");
  EXPECT_EQ(Cv("%lA", mac), "00:1B:AC:0F:FF:10");
  // An unknown directive is copied as it stands. The other engine stops there and returns 0.
  EXPECT_EQ(Cv("%q"), "%q");
  EXPECT_EQ(Cv("50%"), "50%");
  EXPECT_EQ(Cv("%s", static_cast<const char*>(nullptr)), "<NULL>");
  EXPECT_EQ(Cv("%#x|%#X|%#o", 0, 0, 0), "0x0|0X0|00");
  EXPECT_EQ(Cv("%ld|%lld", 5, -5ll), "5|-5");

  char buf[8];
  int n = -1;
  // %n stores the number of characters produced before it, 2, and adds nothing to the count of 4.
  EXPECT_EQ(cv_snprintf(buf, sizeof buf, "ab%ncd", &n), 4);
  EXPECT_EQ(n, 2);
}

TEST(PlainFormat, SizeBound) {
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(cv_snprintf(buf, 4, "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'Z');
  EXPECT_EQ(cv_snprintf(buf, 0, "abcdef"), 0);
  // Size 0 writes nothing, not even a terminator, so the 'a' of the previous call is still there.
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(cv_snprintf(buf, 4, "%20d", 1), 3);
  EXPECT_STREQ(buf, "   ");
  EXPECT_EQ(cv_snprintf(buf, 5, "%.3e", 12345.678), 4);
  EXPECT_STREQ(buf, "1.23");

  char big[64];
  EXPECT_EQ(cv_sprintf(big, "%s %d %.1f", "x", -3, 0.25), 8);
  EXPECT_STREQ(big, "x -3 0.3");
}

TEST(PlainFormat, FloatTextsThatDifferFromC) {
  // Half up on the exact value, where C rounds exact ties to even.
  EXPECT_EQ(Cv("%.0f|%.0f|%.0f", 0.5, 1.5, 2.5), "1|2|3");
  EXPECT_EQ(Cv("%.2f|%.1f", 0.125, 0.25), "0.13|0.3");
  EXPECT_EQ(Cv("%.0e", 2.5), "3e+000");
  // This makes sure the next line really tests a tie: the fraction .5390625 has seven decimals and
  // six are kept. Half up gives .539063, rounding to even would give .539062.
  EXPECT_TRUE(IsTie("%f", 41585622377538.5390625));
  EXPECT_EQ(Cv("%f", 41585622377538.5390625), "41585622377538.539063");
  // Not ties: the exact binary value decides (2.675 is 2.67499999...).
  EXPECT_EQ(Cv("%.2f", 2.675), "2.67");
  EXPECT_EQ(Cv("%.1f", 0.35), "0.3");
  // Infinities and NaNs ignore width and flags.
  EXPECT_EQ(Cv("[%10f]", INFINITY), "[1.#INF00]");
  EXPECT_EQ(Cv("[%-10e]", -INFINITY), "[-1.#INF00]");
  EXPECT_EQ(Cv("%g", NAN), "1.#NAN00");
  EXPECT_EQ(Cv("%f", -NAN), "-1.#NAN00");
  // Exponents of at least three digits, also through 'g'.
  EXPECT_EQ(Cv("%g", 1e-10), "1e-010");
  EXPECT_EQ(Cv("%G", 1e20), "1.00000E+020");  // upper-case G keeps its zeros
  EXPECT_EQ(Cv("%g|%G", 0.0, 0.5), "0|0.500000");
  EXPECT_EQ(Cv("%#.0f|%#.0e", 3.0, 3.0), "3.|3.e+000");
  // Rounding can carry into a new digit: 9.9996 gains one before the point, and 9.999 in 'e' form
  // raises the exponent instead.
  EXPECT_EQ(Cv("%.3f", 9.9996), "10.000");
  EXPECT_EQ(Cv("%.2e", 9.999), "1.00e+001");
  // 309 digits before the point, the point itself and six decimals.
  EXPECT_EQ(Cv("%f", DBL_MAX).size(), 316u);
  EXPECT_EQ(Cv("%.3e", DBL_TRUE_MIN), "4.941e-324");
  EXPECT_EQ(Cv("%f", -0.0), "-0.000000");
}

TEST(PlainFormat, AgreesWithSnprintfOnIntegers) {
  const int values[] = {0, 1, -1, 7, 42, -42, 255, 1234567, INT_MAX, INT_MIN, -1000000};
  const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
  int compared = 0;
  for (const std::string& flags : Flags())
    for (const char* width : kWidths)
      for (const char* precision : kPrecisions)
        for (char conv : convs)
          for (int v : values) {
            // The library's '#' always writes its prefix (also before 0) and puts "0" before the
            // octal digits instead of raising the precision.
            if (flags.find('#') != std::string::npos && (v == 0 || conv == 'o')) continue;
            const std::string fmt = "%" + flags + width + precision + conv;
            ASSERT_EQ(Cv(fmt.c_str(), v), C(fmt.c_str(), v)) << fmt << " " << v;
            // 64-bit values through "ll".
            const long long wide = static_cast<long long>(static_cast<unsigned long long>(static_cast<long long>(v)) * 4294967311ull);
            // The value for "ll" was multiplied as unsigned because INT_MIN times the factor
            // leaves the signed 64-bit range. The factor is odd, so a nonzero v stays nonzero and
            // the skip for '#' with 0 holds here too.
            const std::string fmt64 = "%" + flags + width + precision + "ll" + conv;
            ASSERT_EQ(Cv(fmt64.c_str(), wide), C(fmt64.c_str(), wide)) << fmt64 << " " << wide;
            ++compared;
          }
  // Guards against a skip condition that empties the grid: of 42240 combinations 37120 are
  // compared.
  EXPECT_GT(compared, 10000);
}

TEST(PlainFormat, AgreesWithSnprintfOnStringsAndChars) {
  const char* strings[] = {"", "a", "hello", "a longer string of text"};
  for (const std::string& flags : {std::string(), std::string("-")})
    for (const char* width : kWidths)
      for (const char* precision : kPrecisions) {
        const std::string fmt = "[%" + flags + width + precision + "s]";
        for (const char* s : strings) ASSERT_EQ(Cv(fmt.c_str(), s), C(fmt.c_str(), s)) << fmt;
        // C does not define a precision for %c, so it is left out, and the same text is checked
        // once per precision.
        const std::string cfmt = "[%" + flags + width + "c]";
        ASSERT_EQ(Cv(cfmt.c_str(), 'q'), C(cfmt.c_str(), 'q')) << cfmt;
      }
}

TEST(PlainFormat, AgreesWithSnprintfOnFloatsAwayFromTies) {
  std::mt19937_64 rng(20240305);
  std::vector<double> values = {0.0, 1.0, -1.0, 0.1, 123.456, -9876.54321, 1e-5, 1e-300, 1e300,
                                3.14159265358979, 6.02214076e23, 1.7976931348623157e308, 5e-324};
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> exp10(-30, 30);
  // The exponents reach from -30 to 30, so 'g' has to choose both its fixed and its exponent form.
  for (int i = 0; i < 300; ++i) values.push_back(mant(rng) * std::pow(10.0, exp10(rng)));
  const char* const fmts[] = {"%f",   "%.0f", "%.1f",   "%.3f",  "%.10f", "%12.4f", "%-12.2f|", "%+f",
                              "% f",  "%08.2f", "%e",   "%.0e",  "%.3e",  "%15.2e", "%-+12.4e|", "%g",
                              "%.1g", "%.3g", "%.12g",  "%#g",   "%#.3g", "%10g",   "%-10.4g|",  "%+.8g",
                              "%E",   "%012.3e", "%#.0f", "%#.0e"};
  for (double v : values)
    for (const char* fmt : fmts)
      if (!IsTie(fmt, v)) {
        ASSERT_EQ(Cv(fmt, v), Expected(fmt, v)) << fmt << " " << v;
      }
}

TEST(FormatString, AgreesWithSnprintfOnNumbers) {
  const int values[] = {0, 1, -1, 42, -42, 65535, INT_MAX, INT_MIN};
  const char convs[] = {'d', 'u', 'x', 'X', 'o'};
  for (const std::string& flags : Flags())
    for (const char* width : kWidths)
      for (const char* precision : kPrecisions)
        for (char conv : convs)
          for (int v : values) {
            if (flags.find('#') != std::string::npos && (v == 0 || conv == 'o')) continue;
            const std::string fmt = "<%" + flags + width + precision + conv + ">";
            // The flag sets with both '-' and '0' must match C here, so numbers do not follow the
            // padding rule for strings, where "-0" pads in front.
            ASSERT_EQ(Fs(fmt.c_str(), v), C(fmt.c_str(), v)) << fmt;
          }
  const double doubles[] = {0.0, 2.718281828, -1234.5678, 1e-7, 6.5e12};
  for (const char* fmt : {"%f", "%.2f", "%10.3f", "%-10.1f|", "%+.4f", "%g", "%.6g", "%e", "%.2e"})
    for (double d : doubles)
      if (!IsTie(fmt, d)) {
        ASSERT_EQ(Fs(fmt, d), Expected(fmt, d)) << fmt << " " << d;
      }
  // The least 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // long long literal.
  ASSERT_EQ(Fs("%lld|%llx|%lli", -9223372036854775807ll - 1, 0xFEDCBA9876543210ull, 1ll << 62),
            C("%lld|%llx|%lli", -9223372036854775807ll - 1, 0xFEDCBA9876543210ull, 1ll << 62));
  ASSERT_EQ(Fs("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 7), C("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 7));
  ASSERT_EQ(Fs("%c%c%5c", 'a', 'b', 'c'), C("%c%c%5c", 'a', 'b', 'c'));
}

// Widths and precisions from the arguments can be anything an int holds. The digits printed must
// still be the value's, and the engines' counts must not wrap.
TEST(PlainFormat, HostilePrecisionsKeepTheDigits) {
  struct {
    const char* fmt;
    double value;
    const char* starts;
  } cases[] = {
      {"%.*f", 1.5, "1.5000000"},
      {"%.*e", 1.5, "1.5000000"},
      {"%.*g", 1e-3, "0.0010000"},
      {"%.*E", -2.25, "-2.250000"},
      {"%.*G", 123.0, "123.00000"},
  };
  for (const auto& c : cases) {
    for (int precision : {INT_MAX, INT_MAX - 1, 1000000000}) {
      char buf[32];
      EXPECT_EQ(cv_snprintf(buf, sizeof buf, c.fmt, precision, c.value), 31) << c.fmt << " " << precision;
      // Nine characters are enough to tell real digits from filler. The expected zeros after
      // "0.001" hold for 'g' because the binary value of 1e-3 has nonzero digits further on, and
      // 'G' keeps trailing zeros anyway.
      EXPECT_EQ(std::string(buf, 9), c.starts) << c.fmt << " " << precision;
      EXPECT_EQ(CvFormatString(buf, sizeof buf, c.fmt, precision, c.value), 31) << c.fmt << " " << precision;
      EXPECT_EQ(std::string(buf, 9), c.starts) << c.fmt << " " << precision;
    }
  }
}

TEST(FormatString, HostileWidthsDoNotWrapTheCount) {
  char buf[64];
  memset(buf, 'Z', sizeof buf);
  // Three paddings of 999999999 bytes: more than an int holds.
  EXPECT_EQ(CvFormatString(buf, sizeof buf, "%999999999s%999999999s%999999999s|", "a", "b", "c"), 63);
  EXPECT_EQ(std::string(buf), std::string(63, ' '));
  // INT_MIN asks for padding after the text, and its magnitude, 2147483648, does not fit an int.
  // The first padding already fills the buffer, so neither letter shows.
  EXPECT_EQ(CvFormatString(buf, sizeof buf, "%*s%*s|", INT_MAX, "a", INT_MIN, "b"), 63);
  EXPECT_EQ(std::string(buf), std::string(63, ' '));

  char mem[8];
  MemoryOutputStream out(mem, sizeof mem);
  // The two fields come to twice INT_MAX bytes, and the count stops at INT_MAX instead of turning
  // negative. The stream still holds just its eight bytes.
  EXPECT_EQ(CvFormatToStream(&out, "%*s%*s", INT_MAX, "", INT_MAX, "x"), INT_MAX);
  EXPECT_EQ(out.Tell(), 8);
  EXPECT_EQ(std::string(mem, 8), std::string(8, ' '));
}
