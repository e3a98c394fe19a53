// Number texts against the C library inside the parsers' grammar: the end pointer follows the
// grammar (scanned here independently), the floating-point value is strtod's (correctly rounded,
// sign of zero included), integer values are strtoll's / strtoull's wherever those do not saturate
// (the parsers wrap). Printed integers parse back; base64, hex and URL texts decode within bounds
// and round-trip where they are valid.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/number_text.h"
#include "fuzz/fuzz_support.h"

namespace {

// The range 9 to 13 is tab, line feed, vertical tab, form feed and carriage return. With the space
// it is the set strtod and strtoll skip in the C locale, so the spans given to them below can keep
// their leading blanks.
bool Blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool Decimal(char c) { return c >= '0' && c <= '9'; }

// The 255 for a non-digit exceeds any radix, so the single test "value < radix" ends a scan at the
// terminator, at a stray letter and at a digit too large for the radix, such as '9' in radix 8.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 255;
}

void CheckFloat(const std::string& text) {
  const char* s = text.c_str();
  const char* p = s;
  while (Blank(*p)) ++p;
  if (*p == '-' || *p == '+') ++p;
  // Only digits of the mantissa count. "." and "e5" leave this false although the scan moves past
  // them.
  bool digits = false;
  while (Decimal(*p)) ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (Decimal(*p)) ++p, digits = true;
  }
  // The exponent letter is consumed even when no digits follow: "1e+" ends at 3 here, where strtod
  // would stop at 1. The value is 1 either way, so only the end pointer shows the difference.
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '-' || *p == '+') ++p;
    while (Decimal(*p)) ++p;
  }
  const char* end = nullptr;
  const double got = CvAtoF64(s, &end);
  FUZZ_CHECK(end == p, "float end %td, grammar %td for \"%s\"", end - s, p - s, s);
  FUZZ_CHECK(!std::isnan(got), "NaN for \"%s\"", s);
  // Without mantissa digits strtod is not consulted. The comparison accepts a zero of either sign.
  if (!digits) {
    FUZZ_CHECK(got == 0.0, "no digits but %g for \"%s\"", got, s);
    return;
  }
  // strtod gets only the part the grammar covers, because it knows more forms. For "0x10" the scan
  // stops after the "0", while strtod on the whole text would read 16.
  const std::string span(s, static_cast<size_t>(p - s));
  const double want = strtod(span.c_str(), nullptr);
  // Since 0.0 == -0.0 holds, the sign bits are compared separately. An overflow to infinity on
  // both sides compares equal.
  FUZZ_CHECK(got == want && std::signbit(got) == std::signbit(want), "%.17g, strtod %.17g for \"%s\"", got, want,
             span.c_str());
  // The expected float is the double rounded once more, not strtof's result, which can differ in
  // the last bit.
  const float narrow = CvAtoF32(s, nullptr);
  FUZZ_CHECK(narrow == static_cast<float>(want) || (std::isnan(narrow) && std::isnan(want)), "float narrowing of \"%s\"",
             span.c_str());
}

void CheckInteger(const std::string& text, int radix) {
  const char* s = text.c_str();
  // A pointer no refused call may replace: with a radix outside 2 to 16 both end pointers must
  // still hold it. For an empty text it points just past the terminator, so it is compared but not
  // read.
  const char* sentinel = s + 1;
  const char* end = sentinel;
  const int64_t got = CvAtoI64(s, &end, radix);
  const char* end32 = sentinel;
  const int32_t got32 = CvAtoI32(s, &end32, radix);
  if (radix < 2 || radix > 16) {
    FUZZ_CHECK(got == 0 && got32 == 0 && end == sentinel && end32 == sentinel, "radix %d", radix);
    return;
  }
  const char* p = s;
  while (Blank(*p)) ++p;
  bool negative = false;
  // A sign belongs to the grammar in radix 10 alone; "-5" in radix 16 ends at 0 with no digits.
  // The increment steps over either sign, and just '-' sets the flag.
  if (radix == 10 && (*p == '-' || *p == '+')) negative = *p++ == '-';
  // The prefix is skipped whether or not a digit follows, so "0x" alone ends at 2 with the value
  // 0. p[1] is read once p[0] is known to be '0', so at worst it is the terminator.
  if (radix == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  const char* first = p;
  while (DigitValue(*p) < radix) ++p;
  FUZZ_CHECK(end == p && end32 == p, "integer end %td, grammar %td, radix %d, \"%s\"", end - s, p - s, radix, s);
  // The 32-bit parser wraps instead of saturating: "4294967297" must give 1. The comparison is
  // made on unsigned values so that negative results match bit for bit.
  FUZZ_CHECK(static_cast<uint32_t>(got32) == static_cast<uint32_t>(static_cast<uint64_t>(got)),
             "32-bit result is not the low half, radix %d, \"%s\"", radix, s);
  if (first == p) {
    FUZZ_CHECK(got == 0, "no digits but %lld", static_cast<long long>(got));
    return;
  }
  // Sign and prefix are left out, so strtoull sees plain digits and the sign is applied by hand
  // below.
  const std::string digits(first, static_cast<size_t>(p - first));
  errno = 0;
  const unsigned long long magnitude = strtoull(digits.c_str(), nullptr, radix);
  if (errno == ERANGE) return;  // the C library saturates where the parser wraps
  // Negating in unsigned arithmetic wraps modulo 2^64 and gives the two's complement bits without
  // signed overflow, even for the magnitude 9223372036854775808.
  const uint64_t want = negative ? 0 - static_cast<uint64_t>(magnitude) : static_cast<uint64_t>(magnitude);
  FUZZ_CHECK(static_cast<uint64_t>(got) == want, "%lld, strtoull %llu, radix %d, \"%s\"", static_cast<long long>(got),
             magnitude, radix, s);
  if (radix == 10) {
    const std::string span(s, static_cast<size_t>(p - s));
    errno = 0;
    const long long signed_want = strtoll(span.c_str(), nullptr, 10);
    // Magnitudes from 2^63 up to 2^64 - 1 reach this point too. "9223372036854775808" is out of
    // strtoll's range, but with a minus sign it is representable, and CvSafeAtoi64 must draw the
    // same line.
    const bool representable = errno != ERANGE;
    if (representable) FUZZ_CHECK(got == signed_want, "strtoll %lld for \"%s\"", signed_want, span.c_str());
    int64_t safe = 0;
    const bool in_range = CvSafeAtoi64(s, &safe);
    FUZZ_CHECK(in_range == representable, "CvSafeAtoi64 range for \"%s\"", s);
  }
}

void CheckPrinted(uint64_t v, int radix) {
  // Radix 2 needs the most room: 64 digits, perhaps a sign, and the terminator.
  char buf[80];
  CvI64toA_ns(static_cast<int64_t>(v), buf, sizeof buf, radix);
  if (radix < 2 || radix > 16) {
    FUZZ_CHECK(buf[0] == '\0', "radix %d printed \"%s\"", radix, buf);
    return;
  }
  const char* end = nullptr;
  const uint64_t back = static_cast<uint64_t>(CvAtoI64(buf, &end, radix));
  // The parser takes a sign in radix 10 only, so a negative value must be printed as its unsigned
  // bit pattern in the other radices, or it would not read back. The end check demands that the
  // whole text was consumed.
  FUZZ_CHECK(back == v && *end == '\0', "printed \"%s\" reads back as %llu, radix %d", buf,
             static_cast<unsigned long long>(back), radix);
  CvUI64toA_ns(v, buf, sizeof buf, radix);
  FUZZ_CHECK(CvAtoUI64(buf, nullptr, radix) == v, "unsigned \"%s\"", buf);
  CvI32toA_ns(static_cast<int32_t>(v), buf, sizeof buf, radix);
  FUZZ_CHECK(static_cast<uint32_t>(CvAtoI32(buf, nullptr, radix)) == static_cast<uint32_t>(v), "32-bit \"%s\"", buf);
}

void CheckEncodings(const std::string& bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned len = static_cast<unsigned>(bytes.size());
  // Decoding arbitrary text: within the output buffer, and a valid text re-encodes to itself
  // once line breaks and trailing blanks are left out.
  std::vector<unsigned char> decoded(len + 1);
  unsigned n = 0;
  if (CvBase64Decode(u, len, decoded.data(), static_cast<unsigned>(decoded.size()), &n)) {
    FUZZ_CHECK(n <= decoded.size(), "base64 decode length %u", n);
    // Four characters for each started group of three bytes, rounded up generously, and one more:
    // n = 3 gives 9 bytes for 4 characters.
    std::vector<unsigned char> again(4 * (n / 3 + 1) + 1);
    unsigned m = 0;
    if (n > 0) {
      FUZZ_CHECK(CvBase64Encode(decoded.data(), n, again.data(), static_cast<unsigned>(again.size()), &m), "re-encode");
      std::vector<unsigned char> round(n + 1);
      unsigned k = 0;
      // The decoded bytes are compared, not the two texts, so line breaks in the input do not
      // matter.
      FUZZ_CHECK(CvBase64Decode(again.data(), m, round.data(), static_cast<unsigned>(round.size()), &k) && k == n &&
                     memcmp(round.data(), decoded.data(), n) == 0,
                 "base64 round trip");
    }
  }
  // Encoding arbitrary bytes and decoding them back.
  if (len > 0) {
    std::vector<unsigned char> text(4 * ((len + 2) / 3) + 1);
    unsigned m = 0;
    FUZZ_CHECK(CvBase64Encode(u, len, text.data(), static_cast<unsigned>(text.size()), &m), "encode");
    // Exactly len bytes, so the decoder must manage with an output that has no slack.
    std::vector<unsigned char> back(len);
    unsigned k = 0;
    FUZZ_CHECK(CvBase64Decode(text.data(), m, back.data(), len, &k) && k == len && memcmp(back.data(), u, len) == 0,
               "encode/decode");
    std::vector<char> hex(2 * len + 1);
    FUZZ_CHECK(CvToHexStr(bytes.data(), static_cast<int>(len), hex.data(), static_cast<int>(hex.size())), "hex");
    std::vector<char> bin(len);
    FUZZ_CHECK(CvHexStrToBin(hex.data(), bin.data(), len, &k) && k == len && memcmp(bin.data(), u, len) == 0,
               "hex round trip");
  }
  const std::string text(bytes.c_str());  // the decoders below read terminated texts
  std::vector<char> bin(text.size() / 2 + 1);
  unsigned k = 0;
  if (CvHexStrToBin(text.c_str(), bin.data(), static_cast<unsigned>(bin.size()), &k)) {
    FUZZ_CHECK(k <= bin.size(), "hex length");
  }
  // No room, room for a terminator only, a short buffer that truncates longer texts, and one that
  // holds the whole text, since decoding an escape shortens it.
  for (int size : {0, 1, 4, static_cast<int>(text.size()) + 1}) {
    std::vector<char> out(static_cast<size_t>(size) + 1, 'Z');
    const int r = CvDecodeUrl(out.data(), size, text.c_str());
    // The length leaves out the terminator, hence size - 1. For size 0 that bound is itself -1, so
    // no other non-negative result passes.
    FUZZ_CHECK(r <= size - 1 || r == -1, "url length %d for size %d", r, size);
    FUZZ_CHECK(out[static_cast<size_t>(size)] == 'Z', "url output past its size");
  }
}

}  // namespace

// The first byte picks the check, the second the radix, and the rest is the payload. The radix
// byte is consumed in every mode, which keeps the payload at the same place when the mode mutates.
// Modulo 20 also yields 0, 1 and 17 to 19, the radices that must be refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const int radix = in.Byte() % 20;
  if (mode % 4 == 3) {
    CheckPrinted(in.U64(), radix);
    return 0;
  }
  const std::string rest = in.Rest();
  const std::string text(rest.c_str());  // parsers take terminated texts
  switch (mode % 4) {
    case 0: CheckFloat(text); break;
    case 1: CheckInteger(text, radix); break;
    default: CheckEncodings(rest); break;
  }
  return 0;
}
