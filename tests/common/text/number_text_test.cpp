// Number parsers and printers, hex text, base64 and URL decoding.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text/number_text.h"

// Pins the conversions between text and numbers, bytes, base64 and URL escapes, mostly at their
// limits: overflow, short buffers, bad characters and end pointers. Fixed cases give literal
// results. Random cases compare the float parser with strtod, or encode data and decode it again.
// Buffers and lengths are often preset to 'Z' or 99 so that a test can tell an untouched output
// from one that was written.
TEST(ParseInteger, PinnedCases) {
  const char* end = nullptr;
  const char* s = " -12x";
  EXPECT_EQ(CvAtoI32(s, &end, 10), -12);
  // The leading space, the sign and two digits are consumed, and the pointer stops at 'x'.
  EXPECT_EQ(end, s + 4);
  EXPECT_EQ(CvAtoI32("0x1F", nullptr, 16), 31);
  EXPECT_EQ(CvAtoI32("1f", nullptr, 16), 31);
  const char* neg = "-5";
  // Radix 16 takes no sign, so nothing is parsed and end goes back to the start. It is set one
  // further on beforehand so that the move can be seen.
  end = neg + 1;
  EXPECT_EQ(CvAtoI32(neg, &end, 16), 0);
  EXPECT_EQ(end, neg);
  end = nullptr;
  // A radix outside the supported range is refused before any parsing, which is why end keeps its
  // null.
  EXPECT_EQ(CvAtoI32("12", &end, 1), 0);
  EXPECT_EQ(end, nullptr);  // untouched
  EXPECT_EQ(CvAtoI32("12", &end, 17), 0);
  EXPECT_EQ(end, nullptr);
  // The byte 0xC3 is negative where char is signed. It has to end the number like any other
  // character that is not a digit.
  const char* high = "12\xC3";
  EXPECT_EQ(CvAtoI32(high, &end, 10), 12);
  EXPECT_EQ(end, high + 2);
  EXPECT_EQ(CvAtoI32("\t\n+77", nullptr, 10), 77);
  EXPECT_EQ(CvAtoI32("101", nullptr, 2), 5);
  EXPECT_EQ(CvAtoI32("777", nullptr, 8), 511);
  EXPECT_EQ(CvAtoUI32("4294967295", nullptr, 10), 4294967295u);
  EXPECT_EQ(CvAtoI64("-9223372036854775808", nullptr, 10), INT64_MIN);
  EXPECT_EQ(CvAtoUI64("18446744073709551615", nullptr, 10), UINT64_MAX);
  // Sixteen hex digits fill the 64 bits, and the pattern read as signed is -1.
  EXPECT_EQ(CvAtoI64("0xFFFFFFFFFFFFFFFF", nullptr, 16), -1);
}

TEST(ParseInteger, OverflowBoundariesWrap) {
  struct Case {
    const char* text;
    int32_t v32;
    int64_t v64;
  } cases[] = {
      {"2147483647", INT32_MAX, 2147483647ll},
      {"2147483648", INT32_MIN, 2147483648ll},
      {"-2147483648", INT32_MIN, -2147483648ll},
      {"4294967296", 0, 4294967296ll},
      {"9223372036854775807", -1, INT64_MAX},
      {"9223372036854775808", 0, INT64_MIN},
      {"18446744073709551616", 0, 0},
  };
  // The plain parsers keep the low bits on overflow. 9223372036854775807 has its low 32 bits set,
  // hence -1 in 32 bits, and 18446744073709551616 is 2 to the 64th, hence 0 in both.
  for (const Case& c : cases) {
    EXPECT_EQ(CvAtoI32(c.text, nullptr, 10), c.v32) << c.text;
    EXPECT_EQ(CvAtoI64(c.text, nullptr, 10), c.v64) << c.text;
  }
}

TEST(ParseInteger, SafeFormsReportRange) {
  int i = 0;
  EXPECT_TRUE(CvSafeAtoi("12abc", &i));
  EXPECT_EQ(i, 12);
  // The result reports range, not syntax: text without a number succeeds with 0, and trailing
  // letters are ignored. Callers that need a real number have to check that themselves.
  EXPECT_TRUE(CvSafeAtoi("abc", &i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(CvSafeAtoi("2147483647", &i));
  EXPECT_EQ(i, INT_MAX);
  EXPECT_TRUE(CvSafeAtoi("-2147483648", &i));
  EXPECT_EQ(i, INT_MIN);
  EXPECT_FALSE(CvSafeAtoi("2147483648", &i));
  EXPECT_FALSE(CvSafeAtoi("-2147483649", &i));
  // This value is too large even for 64 bits, so a range check on a wrapped 64-bit result could
  // miss it.
  EXPECT_FALSE(CvSafeAtoi("99999999999999999999999", &i));

  int64_t v = 0;
  EXPECT_TRUE(CvSafeAtoi64("9223372036854775807", &v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(CvSafeAtoi64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(CvSafeAtoi64("9223372036854775808", &v));
  EXPECT_FALSE(CvSafeAtoi64("-9223372036854775809", &v));
  EXPECT_TRUE(CvSafeAtoi64(" 42", &v));
  EXPECT_EQ(v, 42);

  uint64_t u = 0;
  EXPECT_TRUE(CvSafeAtoui64("18446744073709551615", &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(CvSafeAtoui64("18446744073709551616", &u));
  EXPECT_FALSE(CvSafeAtoui64("-1", &u));
  // A minus sign is accepted as long as the value is zero.
  EXPECT_TRUE(CvSafeAtoui64("-0", &u));
  EXPECT_EQ(u, 0u);

  int out = 7;
  // The product is 2 to the 32nd, one too many. The null output shows that a failing call does not
  // write, and uo keeps its 7 for the same reason.
  EXPECT_FALSE(CvNumeric::MultiplyUnsigned32(65536, 65536, nullptr));
  unsigned uo = 7;
  EXPECT_FALSE(CvNumeric::MultiplyUnsigned32(65536, 65536, &uo));
  EXPECT_EQ(uo, 7u);
  EXPECT_TRUE(CvNumeric::MultiplyUnsigned32(65535, 65537, &uo));
  EXPECT_EQ(uo, 4294967295u);
  // The product is exactly -2147483648, the last value that fits. The positive 2147483648 fails
  // just below and leaves out alone.
  EXPECT_TRUE(CvNumeric::MultiplySigned32(-65536, 32768, &out));
  EXPECT_EQ(out, INT_MIN);
  EXPECT_FALSE(CvNumeric::MultiplySigned32(65536, 32768, &out));
  EXPECT_EQ(out, INT_MIN);
  EXPECT_FALSE(CvNumeric::MultiplySigned32(INT_MIN, -1, &out));
}

TEST(ParseFloat, PinnedAndAgainstStrtod) {
  const char* end = nullptr;
  EXPECT_DOUBLE_EQ(CvAtoF64("  -1.5e2", nullptr), -150.0);
  const char* s = "1e";
  EXPECT_DOUBLE_EQ(CvAtoF64(s, &end), 1.0);
  // A bare 'e' is consumed although no exponent follows it.
  EXPECT_EQ(end, s + 2);
  EXPECT_DOUBLE_EQ(CvAtoF64(".", nullptr), 0.0);
  EXPECT_DOUBLE_EQ(CvAtoF64("abc", nullptr), 0.0);
  EXPECT_EQ(CvAtoF64("0e999", nullptr), 0.0);  // zero stays zero, never NaN
  EXPECT_TRUE(std::isinf(CvAtoF64("1e400", nullptr)));
  EXPECT_EQ(CvAtoF64("1e-400", nullptr), 0.0);
  EXPECT_FLOAT_EQ(CvAtoF32("3.25", nullptr), 3.25f);
  // Very long mantissas keep their magnitude.
  std::string huge(400, '9');
  EXPECT_TRUE(std::isinf(CvAtoF64(huge.c_str(), nullptr)));
  // 400 nines after the point lie far closer to 1 than to the next double below it.
  EXPECT_EQ(CvAtoF64(("0." + huge).c_str(), nullptr), 1.0);
}

// Texts whose value the conversion must round correctly, also where digits are many or the exponent
// is near either end of the range.
TEST(ParseFloat, CorrectlyRoundedAtTheEdges) {
  // The digits alone stand for 1e313, beyond a double, but the exponent brings the value back to
  // 1e-87. Clamping before the exponent is applied would lose it.
  const std::string zeros313(313, '0');
  // The first nonzero digit stands 1001 places after the point, so "e1001" makes the value
  // 1.777..., which is 16/9.
  const std::string long_mantissa = "0." + std::string(1000, '0') + "1" + std::string(900, '7');
  struct {
    std::string text;
    double want;
  } cases[] = {
      {"12.2250738585072014e-308", 12.2250738585072014e-308},
      {"1" + zeros313 + "e-400", 1e-87},
      {"0.3", 0.3},
      {"1e308", 1e308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},  // just above half the least subnormal
      {"2.4703282292062327e-324", 0.0},
      {"9007199254740993", 9007199254740992.0},  // halfway, rounds to even
      {"9007199254740993.000000000000000000000000000001", 9007199254740994.0},
      {long_mantissa + "e1001", 16.0 / 9.0},
      {"-0.0e5", -0.0},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    const double got = CvAtoF64(c.text.c_str(), &end);
    EXPECT_EQ(got, c.want) << c.text;
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
    EXPECT_EQ(end, c.text.c_str() + c.text.size()) << c.text;
  }
}

// Random texts of the parser's grammar, compared with the C library: the same value and the end
// pointer after the exponent (the C library leaves a bare 'e' unread, the parser takes it).
TEST(ParseFloat, AgreesWithStrtod) {
  std::mt19937 rng(5);
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    return d;
  };
  // The mixed ranges give many short texts and some of up to 1199 digits, far more than a double
  // can hold.
  auto length = [&]() {
    switch (rng() % 4) {
      case 0: return static_cast<int>(rng() % 3);
      case 1: return static_cast<int>(rng() % 20);
      case 2: return static_cast<int>(rng() % 60);
      default: return static_cast<int>(rng() % 1200);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 3, ' ');
    if (rng() % 3 == 0) text.push_back(rng() % 2 ? '-' : '+');
    std::string whole = digits(length());
    std::string fraction = rng() % 2 ? digits(length()) : "";
    // At least one digit is needed, as strtod would otherwise read nothing and leave its end
    // pointer at the start.
    if (whole.empty() && fraction.empty()) whole = "1";
    if (rng() % 2 && !whole.empty()) whole[0] = static_cast<char>('1' + rng() % 9);
    text += whole;
    if (!fraction.empty() || rng() % 4 == 0) text += "." + fraction;
    if (rng() % 4 != 0) {
      text.push_back(rng() % 2 ? 'e' : 'E');
      const int r = static_cast<int>(rng() % 4);
      // One of the ranges, 280 to 339, lies around the decimal exponents where doubles overflow
      // and underflow.
      long x = r == 0 ? static_cast<long>(rng() % 30) : r == 1 ? 280 + static_cast<long>(rng() % 60)
                                                    : static_cast<long>(rng() % 700);
      if (rng() % 2) x = -x;
      // The exponent of the written digits moves the range: shift it so the values cross both ends.
      x -= static_cast<long>(whole.size()) - static_cast<long>(rng() % 3);
      text += std::to_string(x);
    }
    const char* end = nullptr;
    const double got = CvAtoF64(text.c_str(), &end);
    char* want_end = nullptr;
    const double want = strtod(text.c_str(), &want_end);
    ASSERT_EQ(got, want) << text;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
    // Digits always follow the 'e' in these texts, so the whole text must be consumed and the
    // difference over a bare 'e' does not arise.
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    // The float result has to equal the double rounded once more to float, which is not always
    // what strtof would give.
    ASSERT_EQ(CvAtoF32(text.c_str(), nullptr), static_cast<float>(want)) << text;
  }
}

TEST(ParseBool, ExactTrueOnly) {
  struct {
    const char* text;
    bool value;
    long advance;
  } cases[] = {{"true", true, 4}, {"false", false, 5}, {"True", false, 4}, {"true ", false, 5},
               {"x\xC3\xA9", false, 3}, {"", false, 0}};
  for (const auto& c : cases) {
    const char* p = c.text;
    // The pointer moves to the end of the text whatever the value is, so it does not tell where
    // "true" stopped matching.
    EXPECT_EQ(CvAtoBool(c.text, &p), c.value) << c.text;
    EXPECT_EQ(p - c.text, c.advance) << c.text;
  }
  EXPECT_TRUE(CvAtoBool("true", nullptr));
}

TEST(PrintInteger, RadixAndSizeRules) {
  char buf[72];
  // Only radix 10 writes a minus sign in these cases. In radix 16 and 2 a negative number shows
  // its two's complement bits: -255 is ffffff01.
  EXPECT_STREQ(CvI32toA_ns(-255, buf, sizeof buf, 16), "ffffff01");
  EXPECT_STREQ(CvI32toA_ns(-255, buf, sizeof buf, 10), "-255");
  EXPECT_STREQ(CvI32toA_ns(0, buf, sizeof buf, 7), "0");
  EXPECT_STREQ(CvI32toA_ns(5, buf, sizeof buf, 17), "");
  EXPECT_STREQ(CvI32toA_ns(INT_MIN, buf, sizeof buf, 10), "-2147483648");
  EXPECT_STREQ(CvI32toA_ns(-1, buf, sizeof buf, 2), "11111111111111111111111111111111");
  EXPECT_STREQ(CvI64toA_ns(INT64_MIN, buf, sizeof buf, 10), "-9223372036854775808");
  EXPECT_STREQ(CvI64toA_ns(-1, buf, sizeof buf, 16), "ffffffffffffffff");
  EXPECT_STREQ(CvUI32toA_ns(4294967295u, buf, sizeof buf, 10), "4294967295");
  EXPECT_STREQ(CvUI64toA_ns(UINT64_MAX, buf, sizeof buf, 8), "1777777777777777777777");
  // The _ns printers obey the size: an empty text when the number does not fit.
  memset(buf, 'Z', sizeof buf);
  // Five digits and a terminator need six bytes. No partial number is left behind, as the 'Z' in
  // buf[1] shows.
  EXPECT_EQ(CvI32toA_ns(12345, buf, 5, 10), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(buf[1], 'Z');
  EXPECT_STREQ(CvI32toA_ns(12345, buf, 6, 10), "12345");
  EXPECT_EQ(CvUI64toA_ns(1, buf, 0, 10), buf);
  EXPECT_EQ(buf[0], '1');  // size 0 writes nothing (the previous text stays)

  // These forms ask for room for the longest number of the radix, not for the one given: a 5 needs
  // one digit, yet 11 bytes are refused in radix 10 and 9 are enough in radix 16.
  EXPECT_EQ(CvUI32toA(5, buf, 11, 10), nullptr);
  EXPECT_STREQ(CvUI32toA(5, buf, 9, 16), "5");
  EXPECT_EQ(CvUI32toA(5, buf, 40, 8), nullptr);
  EXPECT_EQ(CvI32toA(5, buf, 11, 10), nullptr);
  EXPECT_STREQ(CvI32toA(-7, buf, 12, 10), "-7");
  EXPECT_EQ(CvI32toA(-1, buf, 12, 2), nullptr);  // 32 binary digits do not fit in 12 bytes
  EXPECT_EQ(CvI64toA(5, buf, 64, 10), nullptr);
  EXPECT_STREQ(CvI64toA(-1, buf, 65, 2), std::string(64, '1').c_str());
  EXPECT_EQ(CvUI64toA(5, buf, 64, 10), nullptr);
  EXPECT_STREQ(CvUI64toA(255, buf, 17, 16), "ff");
  // The _s forms apply the same size rules but return a code: 0 for success and 22 for a buffer
  // that is too small.
  EXPECT_EQ(CvI32toA_s(1, buf, 11, 10), 22);
  EXPECT_EQ(CvI32toA_s(1, buf, 12, 10), 0);
  EXPECT_EQ(CvUI32toA_s(1, buf, 12, 10), 0);
  EXPECT_EQ(CvI64toA_s(1, buf, 64, 10), 22);
  EXPECT_EQ(CvUI64toA_s(12, buf, 65, 3), 0);
  EXPECT_STREQ(buf, "110");

  // The last four digits become decimals. Shorter numbers are filled with zeros, so 5 prints as
  // 0.0005.
  CvConvertStringByIbsl(buf, sizeof buf, 123456789);
  EXPECT_STREQ(buf, "12345.6789");
  CvConvertStringByIbsl(buf, sizeof buf, 5);
  EXPECT_STREQ(buf, "0.0005");
  CvConvertStringByIbsl(buf, sizeof buf, -12345);
  EXPECT_STREQ(buf, "-1.2345");
}

TEST(HexText, BothWays) {
  EXPECT_EQ(CvToHex(11), 'b');
  EXPECT_EQ(CvFromHex('F'), 15);
  EXPECT_EQ(CvFromHex('7'), 7);
  char out[8];
  const char bytes[] = {0x00, static_cast<char>(0xAB)};
  EXPECT_TRUE(CvToHexStr(bytes, 2, out, 5));
  EXPECT_STREQ(out, "00ab");
  memset(out, 'Z', sizeof out);
  // Two bytes need four digits and a terminator. The size is checked first, so a refusal leaves
  // the buffer untouched.
  EXPECT_FALSE(CvToHexStr(bytes, 2, out, 4));
  EXPECT_EQ(out[0], 'Z');

  char bin[4];
  unsigned n = 0;
  EXPECT_TRUE(CvHexStrToBin("0aFF", bin, sizeof bin, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(bin[0], 0x0A);
  EXPECT_EQ(static_cast<unsigned char>(bin[1]), 0xFF);
  // An odd number of digits is refused.
  EXPECT_FALSE(CvHexStrToBin("abc", bin, sizeof bin, &n));
  EXPECT_TRUE(CvHexStrToBin("zz", bin, sizeof bin, nullptr));
  EXPECT_EQ(static_cast<unsigned char>(bin[0]), 0xFF);  // a non-digit counts as 15
  // The output is bounded.
  char small[2] = {'Z', 'Z'};
  EXPECT_FALSE(CvHexStrToBin("010203", small, sizeof small, &n));
  EXPECT_EQ(small[0], 'Z');
  EXPECT_TRUE(CvHexStrToBin("0102", small, sizeof small, &n));

  std::mt19937 rng(9);
  for (int i = 0; i < 200; ++i) {
    std::vector<char> data(1 + rng() % 40);
    for (char& c : data) c = static_cast<char>(rng());
    std::vector<char> text(2 * data.size() + 1);
    ASSERT_TRUE(CvToHexStr(data.data(), static_cast<int>(data.size()), text.data(), static_cast<int>(text.size())));
    std::vector<char> back(data.size() + 1);
    // The limit passed is the exact data size, so the decoder must not ask for room beyond the
    // bytes themselves.
    ASSERT_TRUE(CvHexStrToBin(text.data(), back.data(), static_cast<unsigned>(data.size()), &n));
    ASSERT_EQ(n, data.size());
    ASSERT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
  }
}

TEST(Base64, PinnedCases) {
  unsigned char out[32];
  unsigned n = 99;
  EXPECT_TRUE(CvBase64Encode(reinterpret_cast<const unsigned char*>("abc"), 3, out, sizeof out, &n));
  EXPECT_STREQ(reinterpret_cast<char*>(out), "YWJj");
  EXPECT_EQ(n, 4u);
  const unsigned char ff = 0xFF;
  EXPECT_TRUE(CvBase64Encode(&ff, 1, out, sizeof out, &n));
  EXPECT_STREQ(reinterpret_cast<char*>(out), "/w==");
  EXPECT_FALSE(CvBase64Encode(&ff, 0, out, sizeof out, &n));
  EXPECT_EQ(n, 0u);
  // The count is preset so that its reset to 0 on failure can be seen.
  n = 99;
  EXPECT_FALSE(CvBase64Encode(&ff, 1, out, 4, &n));  // needs 5 with the terminator
  EXPECT_EQ(n, 0u);

  auto decode = [](const char* text, unsigned size, std::string* result, unsigned* len) {
    unsigned char buf[64];
    // A size of 0 also passes a null output. The result is copied out only on success, so r keeps
    // its old text after a failure.
    const bool ok = CvBase64Decode(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(strlen(text)),
                                   size ? buf : nullptr, size, len);
    if (ok) *result = std::string(reinterpret_cast<char*>(buf), *len);
    return ok;
  };
  std::string r;
  unsigned len = 0;
  EXPECT_TRUE(decode("YWJj", 64, &r, &len));
  EXPECT_EQ(r, "abc");
  EXPECT_FALSE(decode("YW Jj", 64, &r, &len));
  // Spaces are accepted at the end of the text and before a line break, but not between digits as
  // in the case above. A carriage return without a newline fails too.
  EXPECT_TRUE(decode("YWJj  ", 64, &r, &len));
  EXPECT_EQ(r, "abc");
  EXPECT_TRUE(decode("YW\r\nJj  \nYQ==", 64, &r, &len));
  EXPECT_EQ(r, "abca");
  EXPECT_FALSE(decode("YQ===", 64, &r, &len));
  EXPECT_FALSE(decode("YQ==YQ==", 64, &r, &len));
  EXPECT_FALSE(decode("YW\rJj", 64, &r, &len));
  EXPECT_FALSE(decode("YW*j", 64, &r, &len));
  EXPECT_FALSE(decode("", 64, &r, &len));
  EXPECT_FALSE(decode("  \n", 64, &r, &len));
  len = 99;
  EXPECT_FALSE(decode("YWJj", 2, &r, &len));
  EXPECT_EQ(len, 0u);
  len = 99;
  EXPECT_FALSE(decode("YWJj", 0, &r, &len));  // no output buffer
  EXPECT_EQ(len, 0u);
}

TEST(Base64, RoundTrips) {
  std::mt19937 rng(13);
  for (int i = 0; i < 500; ++i) {
    std::vector<unsigned char> data(1 + rng() % 100);
    for (auto& c : data) c = static_cast<unsigned char>(rng());
    // Each started group of three bytes becomes four characters, plus one for the terminator: 4
    // bytes need 4 * 2 + 1 = 9.
    std::vector<unsigned char> text(4 * ((data.size() + 2) / 3) + 1);
    unsigned n = 0;
    ASSERT_TRUE(CvBase64Encode(data.data(), static_cast<unsigned>(data.size()), text.data(),
                               static_cast<unsigned>(text.size()), &n));
    ASSERT_EQ(n, text.size() - 1);
    // The decoded data has no terminator, so a buffer of exactly the data's size must do.
    std::vector<unsigned char> back(data.size());
    unsigned m = 0;
    ASSERT_TRUE(CvBase64Decode(text.data(), n, back.data(), static_cast<unsigned>(back.size()), &m));
    ASSERT_EQ(m, data.size());
    ASSERT_EQ(back, data);
  }
}

TEST(UrlText, Decode) {
  char out[16];
  EXPECT_EQ(CvDecodeUrl(out, sizeof out, "a+b%41"), 4);
  EXPECT_STREQ(out, "a bA");
  // Escapes take upper-case hex digits only; "%4a" is an error, while "%41" above is 'A'.
  EXPECT_EQ(CvDecodeUrl(out, sizeof out, "%4a"), -1);
  EXPECT_STREQ(out, "");
  // An escape cut off by the end of the text fails as well, and what was decoded before it stays
  // in the buffer with a terminator.
  EXPECT_EQ(CvDecodeUrl(out, sizeof out, "x%4"), -1);
  EXPECT_STREQ(out, "x");
  EXPECT_EQ(CvDecodeUrl(out, sizeof out, "%C3%A9"), 2);
  EXPECT_STREQ(out, "\xC3\xA9");
  // An output longer than size-1 bytes is -1, and what was written is terminated.
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(CvDecodeUrl(out, 4, "abcdef"), -1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], 'Z');
  // Three characters and the terminator fill the four bytes exactly, which still counts as a
  // success.
  EXPECT_EQ(CvDecodeUrl(out, 4, "abc"), 3);
}
