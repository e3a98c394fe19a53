// Code-page conversions: round trips through the East Asian and Thai code pages checked against
// iconv, the Windows-style replacement of what cannot be converted, buffer-size rules, and the
// library's own lenient code-point decoder and encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <iconv.h>

#include "common/text/code_page.h"
#include "common/text/string_utils.h"

namespace {

// Converts with iconv, failing the test on any irregularity (the reference texts are all valid).
std::string IconvConvert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

struct PageText {
  unsigned cp;
  const char* iconv_name;
  const char* utf8;
};

const PageText kPages[] = {
    {936, "CP936", "\xE8\xA1\xA5\xE4\xB8\x81\xE4\xB8\x8B\xE8\xBD\xBD abc \xE4\xB8\xAD\xE6\x96\x87"},
    {932, "CP932", "\xE3\x83\x91\xE3\x83\x83\xE3\x83\x81 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x1"},
    {950, "CP950", "\xE8\xA3\x9C\xE4\xB8\x81\xE4\xB8\x8B\xE8\xBC\x89 \xE7\xB9\x81\xE9\xAB\x94"},
    {874, "CP874", "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5 thai"},
    {949, "CP949", "\xED\x8C\xA8\xEC\xB9\x98 \xEB\x8B\xA4\xEC\x9A\xB4\xEB\xA1\x9C\xEB\x93\x9C 9"},
};

}  // namespace

TEST(CodePage, RoundTripsAgreeWithIconv) {
  for (const PageText& p : kPages) {
    const std::string expect_bytes = IconvConvert(p.iconv_name, "UTF-8", p.utf8);
    char bytes[256];
    const int n = CvMultiToCp(p.cp, bytes, sizeof bytes, p.utf8);
    ASSERT_EQ(n, static_cast<int>(expect_bytes.size()) + 1) << p.cp;
    EXPECT_EQ(std::string(bytes), expect_bytes) << p.cp;

    char back[256];
    const int m = CvCpToMulti(p.cp, back, sizeof back, bytes);
    ASSERT_EQ(m, static_cast<int>(strlen(p.utf8)) + 1) << p.cp;
    EXPECT_STREQ(back, p.utf8) << p.cp;

    // The UTF-16 leg agrees with iconv's UTF-16 too.
    const std::string u16 = IconvConvert("UTF-16LE", p.iconv_name, expect_bytes);
    char16_t wide[128];
    const int w = CvCpToWide(p.cp, bytes, -1, wide, 128);
    ASSERT_EQ(static_cast<size_t>(w), u16.size() / 2 + 1);
    EXPECT_EQ(memcmp(wide, u16.data(), u16.size()), 0);
    char again[256];
    EXPECT_EQ(CvWideToCp(p.cp, wide, -1, again, sizeof again), n);
    EXPECT_STREQ(again, bytes);
  }
}

TEST(CodePage, UnconvertibleCharactersBecomeQuestionMarks) {
  // Hangul and an emoji have no place in the Thai code page; each character gives one '?'.
  char out[64];
  ASSERT_GT(CvMultiToCp(874, out, sizeof out, "a\xED\x8C\xA8" "b\xF0\x9F\x98\x80" "c"), 0);
  EXPECT_STREQ(out, "a?b?c");
  // A lone surrogate cannot be converted either.
  const char16_t lone[] = {'x', 0xD800, 'y', 0};
  ASSERT_GT(CvWideToCp(932, lone, -1, out, sizeof out), 0);
  EXPECT_STREQ(out, "x?y");
  // Bytes that do not decode in the code page become '?' towards Unicode.
  const char bad932[] = {'a', static_cast<char>(0x81), 0x20, 'b', 0};  // a lead byte with no valid trail
  char16_t wide[16];
  ASSERT_GT(CvCpToWide(932, bad932, -1, wide, 16), 0);
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], u'?');
  EXPECT_EQ(std::u16string(wide + 2), u" b");
}

TEST(CodePage, Utf8AndAnsiReplaceBrokenSequences) {
  // The ANSI code page is UTF-8: broken sequences become U+FFFD, one per maximal broken part.
  char16_t wide[32];
  const char broken[] = "a\xC3" "b\xE2\x82" "c\xFF\xED\xA0\x80" "d";
  const int n = CvMultiToWide2(wide, 32, broken);
  const std::u16string expect = u"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\uFFFDd";
  ASSERT_EQ(n, static_cast<int>(expect.size()) + 1);
  EXPECT_EQ(std::u16string(wide), expect);

  const char16_t lone[] = {'a', 0xDC00, 0xD83D, 0xDE00, 0xD800, 0};
  char out[32];
  ASSERT_EQ(CvWide2ToAcp(out, sizeof out, lone), 12);
  EXPECT_STREQ(out, "a\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(CodePage, SizeRules) {
  char16_t wide[8];
  // Size 0 asks for the size needed, writes nothing.
  EXPECT_EQ(CvUtf8To16(nullptr, 0, "h\xC3\xA9llo"), 6);
  EXPECT_EQ(CvUtf16To8(nullptr, 0, u"h\u00e9llo", -1), 7);
  // Too small: 0, and the destination holds an empty text.
  wide[0] = u'Z';
  EXPECT_EQ(CvUtf8To16(wide, 5, "hello"), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(CvUtf8To16(wide, 6, "hello"), 6);
  // Counted UTF-16 source: the terminator only when it is among the units.
  char out[16];
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(CvUtf16To8(out, sizeof out, u"abc", 2), 2);
  EXPECT_EQ(std::string(out, 3), "abZ");
  EXPECT_EQ(CvUtf16To8(out, sizeof out, u"abc", 4), 4);
  EXPECT_STREQ(out, "abc");
  // A UTF-16 surrogate pair is never split by a too-small destination: the whole call fails.
  EXPECT_EQ(CvUtf8To16(wide, 2, "\xF0\x9F\x98\x80"), 0);
  // Unknown code pages fail.
  EXPECT_EQ(CvMultiToCp(1252, out, sizeof out, "abc"), 0);
  EXPECT_EQ(CvCpToMulti(437, out, sizeof out, "abc"), 0);
  // The ANSI-to-UTF-8 path refuses sizes above 4095 at once.
  std::vector<char> big(5000);
  EXPECT_EQ(CvAcpToMulti(big.data(), 4096, "abc"), 0);
  EXPECT_EQ(CvAcpToMulti(big.data(), 4095, "abc"), 4);
  EXPECT_EQ(CvWideToAcp(big.data(), 4096, reinterpret_cast<const unsigned int*>(U"abc")), 0);
  // The UTF-8-to-ANSI path goes through 3584 units: longer texts give 0.
  std::string long_text(3583, 'x');
  EXPECT_EQ(CvMultiToAcp(big.data(), 5000, long_text.c_str()), 3584);
  long_text += 'y';
  EXPECT_EQ(CvMultiToAcp(big.data(), 5000, long_text.c_str()), 0);
}

// A lead byte of a double-byte code page right before the terminator must not take the terminator
// with it: the converted text ends where the result says, terminated, also when the size is asked
// for first.
TEST(CodePage, BrokenDoubleByteCharacterKeepsTheTerminator) {
  const char* texts[] = {"\xA2\xE8", "x\xA2\xE8", "\xE8", "h\xC3\xA9l \xE0\xB8\xA2\xE8", "\x81", "ab"};
  for (unsigned page : {CV_CP_KOREAN, CV_CP_JAPANESE, CV_CP_CHINESE_SIMPLIFIED, CV_CP_CHINESE_TRADITIONAL, CV_CP_THAI,
                        CV_CP_UTF8}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::to_string(page) + " " + text);
      const int needed = CvCpToWide(page, text, -1, nullptr, 0);
      ASSERT_GT(needed, 0);
      std::vector<char16_t> wide(static_cast<size_t>(needed) + 4, u'Z');
      ASSERT_EQ(CvCpToWide(page, text, -1, wide.data(), needed), needed);
      EXPECT_EQ(wide[static_cast<size_t>(needed) - 1], 0);
      EXPECT_EQ(std::char_traits<char16_t>::length(wide.data()), static_cast<size_t>(needed) - 1);
      EXPECT_EQ(wide[static_cast<size_t>(needed)], u'Z');
      EXPECT_EQ(CvCpToWide(page, text, -1, wide.data(), needed - 1), 0);  // one unit short
      char multi[64];
      const int bytes = CvCpToMulti(page, multi, sizeof multi, text);
      ASSERT_GT(bytes, 0);
      EXPECT_EQ(strlen(multi), static_cast<size_t>(bytes) - 1);
    }
  }
  // The empty text converts to the terminator alone.
  char16_t one[1] = {u'Z'};
  EXPECT_EQ(CvCpToWide(CV_CP_KOREAN, "", -1, one, 1), 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(CvCpToWide(1252, "", -1, one, 1), 0);  // unknown code pages still fail
}

TEST(CodePage, DescriptorsArePerThread) {
  // Several threads convert at once through their own descriptors.
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &ok] {
      const PageText& p = kPages[t % 5];
      for (int i = 0; i < 300; ++i) {
        char bytes[128], back[128];
        if (CvMultiToCp(p.cp, bytes, sizeof bytes, p.utf8) == 0) return;
        if (CvCpToMulti(p.cp, back, sizeof back, bytes) == 0 || strcmp(back, p.utf8) != 0) return;
      }
      ok[t] = 1;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 1) << t;
}

TEST(CodePage, Utf8To16AgreesWithIconvOnValidText) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 500; ++iter) {
    std::u32string cps;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      char32_t c;
      switch (rng() % 4) {
        case 0: c = 0x20 + rng() % 0x5F; break;
        case 1: c = 0x80 + rng() % 0x780; break;
        case 2: c = 0x800 + rng() % 0xF000; break;
        default: c = 0x10000 + rng() % 0x100000; break;
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
      cps += c;
    }
    const std::string utf8 = IconvConvert("UTF-8", "UTF-32LE",
                                          std::string(reinterpret_cast<const char*>(cps.data()), cps.size() * 4));
    const std::string utf16 = IconvConvert("UTF-16LE", "UTF-8", utf8);
    std::vector<char16_t> wide(utf16.size() / 2 + 1);
    ASSERT_EQ(CvUtf8To16(wide.data(), static_cast<int>(wide.size()), utf8.c_str()), static_cast<int>(wide.size()));
    ASSERT_EQ(memcmp(wide.data(), utf16.data(), utf16.size()), 0);
    std::vector<char> back(utf8.size() + 1);
    ASSERT_EQ(CvUtf16To8(back.data(), static_cast<int>(back.size()), wide.data(), -1), static_cast<int>(back.size()));
    ASSERT_EQ(std::string(back.data()), utf8);
  }
}

TEST(CodePage, LenientCodePointDecoder) {
  unsigned int out[16];
  // A leading byte-order mark is skipped; continuation bytes are not checked.
  EXPECT_EQ(CvMultiToWide(out, 16, "\xEF\xBB\xBF" "a\xC3\xA9"), 3);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 0xE9u);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(CvMultiToWide(out, 16, "\xC3\x29"), 2);  // not checked: 0xC3 with 0x29's low bits
  EXPECT_EQ(out[0], (0x3u << 6) | 0x29u);
  // A final sequence cut by the terminator ends the text without reading past it.
  char cut[] = {'a', static_cast<char>(0xE2), static_cast<char>(0x82), 0, 'Z', 'Z'};
  EXPECT_EQ(CvMultiToWide(out, 16, cut), 2);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 0u);
  // count-1 code points at most.
  EXPECT_EQ(CvMultiToWide(out, 3, "abcdef"), 3);
  EXPECT_EQ(out[2], 0u);
}

TEST(CodePage, CodePointEncoderNeverCutsACharacter) {
  const unsigned int cps[] = {'a', 0xE9, 0x1F600, 0x110000, 'b', 0};
  char out[16];
  EXPECT_EQ(CvWideToMulti(out, sizeof out, cps), 9);  // 0x110000 skipped
  EXPECT_STREQ(out, "a\xC3\xA9\xF0\x9F\x98\x80" "b");
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(CvWideToMulti(out, 6, cps), 4);  // the emoji does not fit in the 2 bytes left
  EXPECT_STREQ(out, "a\xC3\xA9");
  EXPECT_EQ(CvWideToMulti(out, 3, cps), 2);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(CvWideToAcp(out, sizeof out, cps), 9);
  EXPECT_STREQ(out, "a\xC3\xA9\xF0\x9F\x98\x80" "b");
}
