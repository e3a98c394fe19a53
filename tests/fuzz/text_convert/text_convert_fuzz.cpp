// The UTF-8, UTF-16, code-point and code-page converters on arbitrary bytes with destinations of
// every size: nothing is written past a destination, results stay within their bounds, and valid
// UTF-8 survives UTF-8 -> UTF-16 -> UTF-8 and UTF-8 -> code points -> UTF-8 unchanged.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/code_page.h"
#include "common/text/utf8.h"
#include "fuzz/fuzz_support.h"

namespace {

// A destination of `count` units followed by guard units that must stay untouched.
template <typename T>
class Dest {
 public:
  // Every unit starts with the guard value, not just the tail. A count of 0 still gives a real
  // pointer, because the guards are allocated behind it.
  explicit Dest(int count) : count_(count), units_(static_cast<size_t>(count) + kGuards, Guard()) {}
  T* data() { return units_.data(); }
  int count() const { return count_; }
  void CheckGuards(const char* what) const {
    for (size_t i = static_cast<size_t>(count_); i < units_.size(); ++i) {
      FUZZ_CHECK(units_[i] == Guard(), "%s wrote past %d units", what, count_);
    }
  }
  const T& operator[](size_t i) const { return units_[i]; }

 private:
  // An overrun of up to eight units lands in memory the vector owns and is reported with the
  // converter's name.
  static constexpr size_t kGuards = 8;
  // The cast cuts the pattern to the unit's width: 0x5A for char, 0x5A5A for char16_t, all four
  // bytes for unsigned int.
  static T Guard() { return static_cast<T>(0x5A5A5A5A); }
  int count_;
  std::vector<T> units_;
};

// The strict converters take a length, so the bytes may hold zeros and need no terminator. Each
// successful result becomes the input of the conversion back.
void CheckStrict(const std::string& bytes, int count) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  Dest<char16_t> wide(count);
  const int units = utf8_2_ucs2(src, len, wide.data(), count);
  wide.CheckGuards("utf8_2_ucs2");
  // Results down to -2 are accepted as refusals. A success stays below count, leaving a unit for
  // the terminator: at most 4 for 5 units. With count 0 only 0 or a negative value passes.
  FUZZ_CHECK(units >= -2 && units < (count > 0 ? count : 1), "utf8_2_ucs2 gave %d for %d units", units, count);
  Dest<unsigned int> points(count);
  const int n = utf8_2_ucs4(src, len, points.data(), count);
  points.CheckGuards("utf8_2_ucs4");
  FUZZ_CHECK(n >= -2 && n < (count > 0 ? count : 1), "utf8_2_ucs4 gave %d", n);
  if (units >= 0) {
    // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units. The extra byte leaves room for a terminator.
    Dest<unsigned char> back(count * 3 + 1);
    const int r = ucs2_2_utf8(wide.data(), units, back.data(), back.count());
    back.CheckGuards("ucs2_2_utf8");
    FUZZ_CHECK(r >= -2, "ucs2_2_utf8 gave %d", r);
  }
  if (n >= 0) {
    Dest<char16_t> narrowed(count);
    ucs4_2_ucs2(points.data(), n, narrowed.data(), count);
    narrowed.CheckGuards("ucs4_2_ucs2");
  }
}

void CheckLenient(const std::string& text, int count) {
  Dest<char16_t> wide(count);
  const int units = CvUtf8To16(wide.data(), count, text.c_str());
  wide.CheckGuards("CvUtf8To16");
  // Unlike the strict converters, a result may equal count here. With count 0 the destination sets
  // no limit, so any non-negative value is accepted.
  FUZZ_CHECK(units >= 0 && units <= (count > 0 ? count : INT32_MAX), "CvUtf8To16 gave %d", units);
  Dest<char> back(count * 3);
  // The length -1 makes the next converter read up to a terminator, so it runs only if the first
  // one reported output and had a destination to put it in.
  if (units > 0 && count > 0) {
    const int bytes = CvUtf16To8(back.data(), back.count(), wide.data(), -1);
    back.CheckGuards("CvUtf16To8");
    FUZZ_CHECK(bytes >= 0 && bytes <= back.count(), "CvUtf16To8 gave %d", bytes);
  }
  Dest<unsigned int> points(count);
  const int n = CvMultiToWide(points.data(), count, text.c_str());
  points.CheckGuards("CvMultiToWide");
  FUZZ_CHECK(n >= 0 && n <= (count > 0 ? count : 1), "CvMultiToWide gave %d", n);
  if (n > 0 && count > 0) {
    Dest<char> multi(count);
    const int m = CvWideToMulti(multi.data(), count, points.data());
    multi.CheckGuards("CvWideToMulti");
    FUZZ_CHECK(m >= 0 && m <= count, "CvWideToMulti gave %d", m);
  }
  static const unsigned kPages[] = {CV_CP_ACP, CV_CP_THAI, CV_CP_JAPANESE, CV_CP_CHINESE_SIMPLIFIED, CV_CP_KOREAN,
                                    CV_CP_CHINESE_TRADITIONAL, CV_CP_UTF8};
  // Each page converts the same text through UTF-16 and back, then directly in both directions.
  // The text is not chosen to suit the page, so malformed sequences are expected.
  for (unsigned page : kPages) {
    Dest<char16_t> from_page(count);
    const int w = CvCpToWide(page, text.c_str(), -1, from_page.data(), count);
    from_page.CheckGuards("CvCpToWide");
    FUZZ_CHECK(w >= 0 && (count == 0 || w <= count), "CvCpToWide %u gave %d", page, w);
    if (w > 0 && count > 0) {
      Dest<char> to_page(count * 4);
      const int c = CvWideToCp(page, from_page.data(), -1, to_page.data(), to_page.count());
      to_page.CheckGuards("CvWideToCp");
      FUZZ_CHECK(c >= 0 && c <= to_page.count(), "CvWideToCp %u gave %d", page, c);
    }
    Dest<char> to_cp(count);
    const int a = CvMultiToCp(page, to_cp.data(), count, text.c_str());
    to_cp.CheckGuards("CvMultiToCp");
    FUZZ_CHECK(a >= 0 && (count == 0 || a <= count), "CvMultiToCp %u gave %d", page, a);
    Dest<char> to_multi(count);
    const int b = CvCpToMulti(page, to_multi.data(), count, text.c_str());
    to_multi.CheckGuards("CvCpToMulti");
    FUZZ_CHECK(b >= 0 && (count == 0 || b <= count), "CvCpToMulti %u gave %d", page, b);
  }
  Dest<char> escaped(count);
  // The last argument follows the parity of count, so both of its settings are reached without
  // spending an input byte: 2, 8 and 64 give 0, while 1, 3 and 5 give 1.
  utf8_escape(escaped.data(), count, text.c_str(), count % 2);
  escaped.CheckGuards("utf8_escape");
  Dest<char> unescaped(count);
  utf8_unescape(unescaped.data(), count, text.c_str());
  unescaped.CheckGuards("utf8_unescape");
  const auto* u = reinterpret_cast<const unsigned char*>(text.c_str());
  const int chars = utf8_strlen(u);
  FUZZ_CHECK(chars >= 0 && static_cast<size_t>(chars) <= text.size(), "utf8_strlen gave %d", chars);
  int index = 0;
  // The search results are not compared; these calls exercise the scanning itself. U+20AC takes
  // three bytes in UTF-8, so a multi-byte match is tried as well.
  utf8_strchr(u, 0x20AC, index);
  utf8_memchr(u, 'a', static_cast<unsigned>(text.size()), index);
  for (int i = 0; static_cast<size_t>(i) < text.size();) {
    const int before = i;
    utf8_nextchar(u, &i);
    // Each step must advance, or this loop would not end, and must stay within the text even when
    // it stops inside a sequence: a lone 0xE2 byte must move from 0 to 1.
    FUZZ_CHECK(i > before && static_cast<size_t>(i) <= text.size(), "utf8_nextchar moved %d -> %d of %zu", before, i,
               text.size());
  }
}

// Valid UTF-8 (as the strict converter judges it) must come back byte for byte.
void CheckRoundTrip(const std::string& text) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const int len = static_cast<int>(text.size());
  // UTF-8 never decodes to more units than it has bytes, so the byte count plus a terminator is
  // enough for each buffer in this function.
  std::vector<char16_t> strict(text.size() + 1);
  if (utf8_2_ucs2(src, len, strict.data(), static_cast<int>(strict.size())) < 0) return;
  std::vector<char16_t> wide(text.size() + 1);
  const int units = CvUtf8To16(wide.data(), static_cast<int>(wide.size()), text.c_str());
  FUZZ_CHECK(units > 0, "valid text refused by CvUtf8To16");
  FUZZ_CHECK(memcmp(wide.data(), strict.data(), static_cast<size_t>(units) * sizeof(char16_t)) == 0,
             "the two UTF-8 decoders differ on valid text");
  std::vector<char> back(text.size() + 1);
  const int bytes = CvUtf16To8(back.data(), static_cast<int>(back.size()), wide.data(), -1);
  // The returned count includes the terminator: "abc" must give 4, and the comparison covers the
  // closing zero too.
  FUZZ_CHECK(bytes == len + 1 && memcmp(back.data(), text.c_str(), text.size() + 1) == 0,
             "UTF-16 round trip changed the text (%d bytes for %d)", bytes, len);
  std::vector<unsigned int> points(text.size() + 1);
  const int n = CvMultiToWide(points.data(), static_cast<int>(points.size()), text.c_str());
  std::vector<char> again(text.size() + 1);
  const int m = CvWideToMulti(again.data(), static_cast<int>(again.size()), points.data());
  // A leading byte order mark exempts the text from the code-point comparison only; the UTF-16
  // round trip above must keep it.
  const bool bom = text.size() >= 3 && memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0;
  if (!bom) {
    FUZZ_CHECK(n > 0 && m == len + 1 && memcmp(again.data(), text.c_str(), text.size() + 1) == 0,
               "code-point round trip changed the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t sizes = in.Byte();
  const std::string bytes = in.Rest();
  const std::string text(bytes.c_str());  // the lenient converters read terminated texts
  // The last size fits the whole text with its terminator, the others mostly force truncation. The
  // list has eight entries, and the modulus below must follow if that changes.
  const int counts[] = {0, 1, 2, 3, 5, 8, 64, static_cast<int>(text.size()) + 1};
  const int count = counts[sizes % 8];
  // The strict check gets the bytes with any zeros inside; the other two get the text cut at the
  // first zero.
  CheckStrict(bytes, count);
  CheckLenient(text, count);
  CheckRoundTrip(text);
  return 0;
}
