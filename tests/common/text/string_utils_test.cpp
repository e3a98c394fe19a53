// String helpers: locale, lengths, bounded copies, comparisons, hashes, searches, tokenising,
// replacing, classes, UTF-8 helpers and wildcards.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text/locale.h"
#include "common/text/string_utils.h"

// The locale is process-wide state shared by these calls, so the order counts: the LOCALE_KO and
// code page 0 checks run before the first CvInitStringUtil. The last table row selects "ko" again,
// so later tests start from the same locale.
TEST(Locale, CodesAndCodePages) {
  EXPECT_STREQ(CvGetLocaleString(static_cast<Locale>(11)), "ko");
  EXPECT_STREQ(CvGetLocaleString(static_cast<Locale>(-1)), "ko");
  EXPECT_STREQ(CvGetLocaleString(LOCALE_EN_SG), "en_sg");
  // Codes match in any letter case, while the name lookup above returns them in lower case.
  EXPECT_EQ(CvGetLocaleFromString("ZH_TW"), LOCALE_ZH_TW);
  EXPECT_EQ(CvGetLocaleFromString("xx"), LOCALE_UNKNOWN);
  EXPECT_EQ(CvGetLocale(), LOCALE_KO);
  EXPECT_EQ(CvGetCodePageByLocale(), 0u);
  // An unknown code ends in LOCALE_KO, not LOCALE_UNKNOWN, although the lookup alone reports
  // LOCALE_UNKNOWN for the same text.
  CvInitStringUtil("xx");
  EXPECT_EQ(CvGetLocale(), LOCALE_KO);
  struct {
    const char* code;
    Locale locale;
    unsigned cp;
  } cases[] = {{"TH", LOCALE_TH, 874}, {"ja", LOCALE_JA, 932}, {"zh_CN", LOCALE_ZH_CN, 936},
               {"zh_tw", LOCALE_ZH_TW, 950}, {"de", LOCALE_DE, 0}, {"ko", LOCALE_KO, 0}};
  // Each row starts from the locale the row before it left. "de" after "zh_tw" therefore also
  // shows that the code page drops from 950 back to 0.
  for (const auto& c : cases) {
    CvInitStringUtil(c.code);
    EXPECT_EQ(CvGetLocale(), c.locale) << c.code;
    EXPECT_EQ(CvGetCodePageByLocale(), c.cp) << c.code;
  }
}

TEST(StringLength, Utf8Counting) {
  // The literal is split because 'b' is a hex digit: written together, the escape would read
  // \xA9b. The four bytes 61 C3 A9 62 make 3 characters.
  EXPECT_EQ(CvStringLen("a\xC3\xA9" "b"), 3);
  // A lead byte whose continuation is missing is not counted, and a stray continuation byte or the
  // lead 0xF5 in the next cases ends the count in the same way.
  EXPECT_EQ(CvStringLen("a\xC3"), 1);
  EXPECT_EQ(CvStringLen("a\x80"), 1);
  EXPECT_EQ(CvStringLen("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2);
  EXPECT_EQ(CvStringLen("a\xF5\x80\x80\x80"), 1);
  EXPECT_EQ(CvStringLen(static_cast<const char*>(nullptr)), 0);
  const char* s = "abc\xC3\xA9";
  EXPECT_EQ(CvStringLen(s, s + 2), 2);
  EXPECT_EQ(CvStringLen(s, s + 4), 3);  // the cut character does not count
  EXPECT_EQ(CvStringSizeSafe(s, s + 2), 2);
  // Sizes are in bytes where lengths are in characters: "abc" gives 3 and the two-byte character
  // 2, so 5.
  EXPECT_EQ(CvStringSize(s), 5);
  EXPECT_EQ(CvStringLen(u"h\u00e9"), 2);
  const unsigned int cps[] = {1, 2, 3, 0};
  EXPECT_EQ(CvStringLen(cps), 3);
  // For 32-bit text CvStringSize gives bytes, 3 units * 4 = 12, but the bounded CvStringSizeSafe
  // below gives units, 1 for one element. The two results can't be mixed.
  EXPECT_EQ(CvStringSize(cps), 12);
  EXPECT_EQ(CvStringSizeSafe(cps, cps + 1), 1);
}

TEST(StringCopy, BoundedCopiesOfEveryWidth) {
  char b[8];
  memset(b, 'Z', sizeof b);
  // The size counts the terminator: size 4 takes "abc" and puts the 0 at b[3]. The 'Z' fill makes
  // a write at b[4] visible.
  CvCopyString(b, 4, "abcdef");
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(b[4], 'Z');
  memset(b, 'Z', sizeof b);
  // A size of zero or below writes nothing, not even a terminator, so the fill must survive both
  // calls.
  CvCopyString(b, 0, "abcdef");
  CvCopyString(b, -1, "abcdef");
  EXPECT_EQ(b[0], 'Z');
  // The last argument limits the characters taken from the source, separately from the destination
  // size, and the terminator is added after them.
  CvCopyNString(b, 8, "abcdef", 2);
  EXPECT_STREQ(b, "ab");
  // A null source counts as empty text and clears the destination.
  CvCopyString(b, 8, nullptr);
  EXPECT_STREQ(b, "");

  char16_t w[8];
  CvCopyString(w, 4, u"abcdef");
  EXPECT_EQ(std::u16string(w), u"abc");
  CvCopyNString(w, 8, u"abcdef", 2);
  EXPECT_EQ(std::u16string(w), u"ab");
  // Unsigned short text goes through the same calls as char16_t. Size 3 leaves room for 'x' and
  // 'y' and puts the 0 at raw[2].
  unsigned short raw[8];
  const unsigned short src[] = {'x', 'y', 'z', 0};
  CvCopyString(raw, 3, src);
  EXPECT_EQ(raw[0], 'x');
  EXPECT_EQ(raw[2], 0);

  unsigned int c[8];
  const unsigned int cs[] = {'a', 'b', 'c', 'd', 0};
  CvCopyString(c, 4, cs);
  EXPECT_EQ(c[2], 'c');
  EXPECT_EQ(c[3], 0u);
  CvCopyString(c, 4, nullptr);
  EXPECT_EQ(c[0], 0u);
  CvCopyNString(c, 8, cs, 1);
  EXPECT_EQ(c[0], 'a');
  EXPECT_EQ(c[1], 0u);
}

TEST(StringCopy, Concatenation) {
  char b[8] = "ab";
  // The size is that of the whole buffer, not the room left: 2 characters present, 5 appended and
  // the terminator fill all 8 bytes, so 'h' is dropped.
  CvCatString(b, sizeof b, "cdefgh");
  EXPECT_STREQ(b, "abcdefg");
  char full[4] = {'a', 'b', 'c', 'd'};
  CvCatString(full, sizeof full, "x");  // no terminator inside: nothing happens
  EXPECT_EQ(memcmp(full, "abcd", 4), 0);

  char16_t w[6] = u"ab";
  CvCatString(w, 6, u"cd");
  EXPECT_EQ(std::u16string(w), u"abcd");
  // This width doesn't cut the text as the char form does. 4 units present, 2 to add and a
  // terminator make 7 against a size of 6, and the old text is lost too.
  CvCatString(w, 6, u"ef");  // would need 7 units: the text becomes empty
  EXPECT_EQ(std::u16string(w), u"");

  // The 32-bit form cuts like the char form: 'b', 'c' and 'd' land in c[1] to c[3], the 0 in c[4],
  // and 'e' is dropped. The 9s are filler that must be overwritten.
  unsigned int c[5] = {'a', 0, 9, 9, 9};
  const unsigned int add[] = {'b', 'c', 'd', 'e', 0};
  CvCatString(c, 5, add);
  EXPECT_EQ(c[1], 'b');
  EXPECT_EQ(c[3], 'd');
  EXPECT_EQ(c[4], 0u);
  // Without a terminator inside the size, the 32-bit form overwrites the last unit with 0, whereas
  // the char form leaves such a buffer alone.
  unsigned int nt[3] = {'x', 'y', 'z'};
  CvCatString(nt, 3, add);
  EXPECT_EQ(nt[2], 0u);
}

TEST(StringCopy, WholeUtf8Characters) {
  const char* src = "a\xC3\xA9" "b";
  char b[8];
  // Size 4 is an exact fit: 1 byte for 'a', 2 for the next character and the terminator. With size
  // 3 that character would have to be split, so the copy ends after 'a'.
  CvCopySafeUtf(b, 4, src);
  EXPECT_STREQ(b, "a\xC3\xA9");
  CvCopySafeUtf(b, 3, src);
  EXPECT_STREQ(b, "a");
  CvCopySafeUtf(b, 8, "ab\xC3");  // missing continuation ends the copy
  EXPECT_STREQ(b, "ab");
  CvCopySafeUtf(b, 8, "a\xFF" "b");
  EXPECT_STREQ(b, "a");
  // The limit counts characters but the result counts bytes: two three-byte characters give 6, and
  // with the terminator they take 7 of the 8 bytes.
  EXPECT_EQ(CvCopySafeUtfN(b, 8, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), 6u);
  EXPECT_EQ(CvCopySafeUtfN(b, 0, "abc", 2), 0u);
  char c[8] = "x";
  // "x", one two-byte character and the terminator take 4 of the 5 bytes. The second character
  // would need 6 in all, so it is left out whole.
  CvCatSafeUtf(c, 5, "\xC3\xA9\xC3\xA9");
  EXPECT_STREQ(c, "x\xC3\xA9");
}

TEST(StringCompare, AllForms) {
  EXPECT_EQ(CvCompareString("a", "b"), -1);
  EXPECT_EQ(CvCompareString("b", "a"), 1);
  // 0xC3 compares as 195, above 'a' at 97. As a signed char it would be -61 and the order would
  // turn round.
  EXPECT_EQ(CvCompareString("\xC3", "a"), 1);  // unsigned bytes
  EXPECT_EQ(CvCompareStringI("Hello", "hELLO"), 0);
  // Only the sign is checked here, while the case-sensitive calls above are held to exactly -1 and
  // 1.
  EXPECT_LT(CvCompareStringI("apple", "Banana"), 0);
  EXPECT_EQ(CvComparePrefix("abcd", "abXX", 2), 0);
  EXPECT_EQ(CvComparePrefixI("ABcd", "abXX", 2), 0);
  EXPECT_EQ(CvCompareString(u"a", u"\u00e9"), -1);
  EXPECT_EQ(CvCompareStringI(u"ABC", u"abc"), 0);
  // The second units lie above 255 and differ by one, so they need a comparison of whole 32-bit
  // values. A prefix of one unit stops before that difference, and a prefix of none is equal.
  const unsigned int a[] = {'a', 0x100, 0}, b[] = {'a', 0x101, 0}, up[] = {'A', 0x100, 0};
  EXPECT_EQ(CvCompareString(a, b), -1);
  EXPECT_EQ(CvComparePrefix(a, b, 1), 0);
  EXPECT_EQ(CvComparePrefix(a, b, 0), 0);
  EXPECT_EQ(CvCompareStringI(a, up), 0);
  EXPECT_EQ(CvComparePrefixI(up, b, 1), 0);
}

// These tests fix exact numbers, so a change to a multiplier, to the signedness of the bytes or to
// the folding direction shows up as a failure.
TEST(StringHash, PinnedValues) {
  EXPECT_EQ(CvHashString("a"), 97u);
  // Each step multiplies the hash so far by 31 and adds the character: 31 * 97 + 98 = 3105.
  EXPECT_EQ(CvHashString("ab"), 31u * 97 + 98);
  EXPECT_EQ(CvHashString("\xFF"), static_cast<unsigned>(-1));  // signed byte
  // Folding goes to lower case, so the folded hash equals the plain hash of the lower-case text.
  // Folding to upper case would break this.
  EXPECT_EQ(CvHashStringI("AB"), CvHashString("ab"));
  const unsigned char bytes[] = {1, 2};
  EXPECT_EQ(CvHashMemory(bytes, 2), 21u);
  EXPECT_EQ(CvHashMemory(bytes, 0), 0u);
  // The third argument acts as the multiplier: 1 * 1000 + 2 = 1002.
  EXPECT_EQ(CvHashMemory64(bytes, 2, 1000), 1002u);
  // The byte is taken as signed and widened to 64 bits, so 0x80 adds -128 and the upper bits
  // become ones.
  EXPECT_EQ(CvHashStringUint64("\x80"), static_cast<uint64_t>(-128));
  // The 64-bit string hash multiplies by 263: 263 * 97 + 98 = 25609.
  EXPECT_EQ(CvHashStringUint64("ab"), 263u * 97 + 98);
  const unsigned int cps[] = {'A', 'b', 0};
  EXPECT_EQ(CvHashString(cps), 31u * 'A' + 'b');
  EXPECT_EQ(CvHashStringI(cps), 31u * 'a' + 'b');
}

TEST(StringSearch, FindForms) {
  const char* t = "Hello World";
  EXPECT_EQ(CvFindStringI(t, "WORLD"), t + 6);
  // An empty search text is found at the start of the text.
  EXPECT_EQ(CvFindStringI(t, ""), t);
  EXPECT_EQ(CvFindStringI(t, "worlds"), nullptr);
  EXPECT_EQ(CvFindStringI("ab", "abc"), nullptr);
  EXPECT_EQ(CvFindString(t, "World"), t + 6);
  EXPECT_EQ(CvFindChar(t, 'o'), t + 4);
  EXPECT_EQ(CvFindCharReverse(t, 'o'), t + 7);
  // CvFindStringSafe ignores case, so "world" finds "World". With a limit of 12 the start must be
  // below 12 - 5 = 7, which admits index 6, while 11 lowers that bound to 6 and shuts it out.
  EXPECT_EQ(CvFindStringSafe(t, "world", 12), t + 6);
  EXPECT_EQ(CvFindStringSafe(t, "world", 11), nullptr);  // positions below max - len only
  const unsigned int text[] = {'x', 'A', 'b', 0}, what[] = {'a', 'B', 0}, exact[] = {'A', 'b', 0};
  EXPECT_EQ(CvFindString(text, exact), text + 1);
  EXPECT_EQ(CvFindString(text, what), nullptr);
  EXPECT_EQ(CvFindStringI(text, what), text + 1);
  // The same bound holds in 32-bit units: 4 - 2 = 2 admits index 1, 3 - 2 = 1 does not.
  EXPECT_EQ(CvFindStringSafe(text, what, 4), text + 1);
  EXPECT_EQ(CvFindStringSafe(text, what, 3), nullptr);
}

TEST(StringTokens, SplitAndJoin) {
  char buf[] = "a,,b";
  char* tokens[8];
  // The buffer is split in place: the tokens are read back as terminated texts, so the input must
  // be writable and outlive them. Two delimiters in a row give an empty token instead of being
  // merged.
  ASSERT_EQ(CvTokenizeString(buf, sizeof buf, ",", tokens, 8), 3);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "");
  EXPECT_STREQ(tokens[2], "b");
  char buf2[] = "k=v=w;x";
  // Once the token limit is reached, the last token keeps the rest of the text with its
  // delimiters, here "v=w;x".
  ASSERT_EQ(CvTokenizeString(buf2, sizeof buf2, "=;", tokens, 2), 2);
  EXPECT_STREQ(tokens[0], "k");
  EXPECT_STREQ(tokens[1], "v=w;x");
  char buf3[] = "a b c";
  // The two bytes seen are 'a' and the space. The space still opens a second token although
  // nothing after it is examined.
  EXPECT_EQ(CvTokenizeString(buf3, 2, " ", tokens, 8), 2);  // looks at 2 bytes only
  char16_t wbuf[] = u"x|y";
  char16_t* wt[4];
  // The size is in units and covers the terminator: 'x', '|', 'y' and 0 make 4.
  ASSERT_EQ(CvTokenizeString(wbuf, 4, u"|", wt, 4), 2);
  EXPECT_EQ(std::u16string(wt[1]), u"y");

  std::vector<std::string> parts;
  CvAtTokenize("user@host@x", parts);
  // Results are appended to the vector. The first call adds two parts, split at the first '@'
  // only, and an empty text adds one empty part, which makes 3.
  CvAtTokenize("", parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "user");
  EXPECT_EQ(parts[1], "host@x");
  EXPECT_EQ(parts[2], "");

  char out[8];
  // "ab", '@', "cd" and the terminator need exactly 6 bytes. With 5 the call fails before it
  // writes anything, as the untouched fill shows.
  EXPECT_TRUE(CvCatByAtChar("ab", "cd", out, 6));
  EXPECT_STREQ(out, "ab@cd");
  memset(out, 'Z', sizeof out);
  EXPECT_FALSE(CvCatByAtChar("ab", "cd", out, 5));
  EXPECT_EQ(out[0], 'Z');

  char sbuf[] = "a b";
  char* ctx = nullptr;
  // The first call passes the text and later ones pass null. The position between calls lives in
  // ctx, so the same ctx must be passed each time.
  EXPECT_STREQ(CvStrTok(sbuf, " ", &ctx), "a");
  EXPECT_STREQ(CvStrTok(nullptr, " ", &ctx), "b");
}

TEST(StringReplace, BoundedReplacement) {
  char out[40];
  struct Case {
    const char* text;
    const char* find;
    const char* rep;
    // The full size of the output including the terminator. Size 6 cuts "a--b--c" to the 5
    // characters "a--b-", so a replacement may be split.
    int size;
    const char* want;
    // Selects CvReplaceStringI. Only the search ignores case: the replacement goes in exactly as
    // given.
    bool fold;
  } cases[] = {
      {"aXbXc", "X", "--", 6, "a--b-", false},
      {"aXbXc", "X", "--", 32, "a--b--c", false},
      {"ab", "a", "", 32, "b", false},
      {"abc", "", "zz", 32, "abc", false},  // an empty search text copies the text
      {"abc", "q", "zz", 3, "ab", false},
      {"Path\\TO\\file", "to", "from", 32, "Path\\from\\file", true},
      {"xAx", "a", "bb", 32, "xAx", false},
      {"aaaa", "aa", "b", 32, "bb", false},
      {"abc", "c", "DEF", 5, "abDE", false},
  };
  for (const Case& c : cases) {
    memset(out, 'Z', sizeof out);
    const char* r = c.fold ? CvReplaceStringI(out, c.size, c.text, c.find, c.rep)
                           : CvReplaceString(out, c.size, c.text, c.find, c.rep);
    EXPECT_EQ(r, out);
    EXPECT_STREQ(out, c.want) << c.text << " / " << c.find;
    // The largest size is 32 and the buffer holds 40 bytes, so this index stays inside the array
    // and catches a write just past the given size.
    EXPECT_EQ(out[c.size], 'Z');
  }
}

TEST(StringMisc, ExtractIntsClassesAndCase) {
  int v[5];
  // A minus sign directly before the digits belongs to the number, and other characters only
  // separate numbers.
  ASSERT_EQ(CvExtractInt("x-12 y 7", v, 5), 2);
  EXPECT_EQ(v[0], -12);
  EXPECT_EQ(v[1], 7);
  // The third argument caps how many values are stored, so the third number is left out.
  EXPECT_EQ(CvExtractInt("1 2 3", v, 2), 2);
  ASSERT_EQ(CvExtractInt("4294967297", v, 5), 1);
  // 4294967297 is 2^32 + 1, which leaves 1 in 32 bits.
  EXPECT_EQ(v[0], 1);  // wraps

  // The loop covers every byte value. Where char is signed, 128 to 255 arrive as negative numbers,
  // which must not upset a table lookup or count as letters.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9', lower = b >= 'a' && b <= 'z', upper = b >= 'A' && b <= 'Z';
    ASSERT_EQ(CvIsDigit(c), digit) << b;
    ASSERT_EQ(CvIsLower(c), lower) << b;
    ASSERT_EQ(CvIsUpper(c), upper) << b;
    ASSERT_EQ(CvIsAlnum(c), digit || lower || upper) << b;
    ASSERT_EQ(CvIsEngAlpha(c), lower || upper) << b;
    ASSERT_EQ(CvIsAlNumSpace(c), digit || lower || upper || b == ' ') << b;
    ASSERT_EQ(CvIsHex(c), digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F')) << b;
    // Everything from 0x20 up counts as printable, including 127 and the bytes above it, unlike
    // isprint in the C locale.
    ASSERT_EQ(CvIsPrint(c), b >= 0x20) << b;
    ASSERT_EQ(CvIsSpace(c), b == ' ' || (b >= 9 && b <= 13)) << b;
    // The result goes back through unsigned char because b is 0 to 255. A negative char would
    // never equal it.
    ASSERT_EQ(static_cast<unsigned char>(CvToLower(c)), upper ? b + 32 : b) << b;
    ASSERT_EQ(static_cast<unsigned char>(CvToUpper(c)), lower ? b - 32 : b) << b;
  }
  char s[] = "MiXeD \xC3\x89";
  // Both calls change the buffer itself, so the second starts from lower-case text. The bytes C3
  // 89 form a capital E with acute, which neither call touches.
  EXPECT_STREQ(CvLowerCase(s), "mixed \xC3\x89");
  EXPECT_STREQ(CvUpperCase(s), "MIXED \xC3\x89");
  char t[] = "text \t\r\n ";
  EXPECT_STREQ(CvTrimRight(t), "text");
  char comp[16];
  // Whitespace is removed everywhere, not just at the ends.
  CvCompactString(comp, sizeof comp, " a b\tc ");
  EXPECT_STREQ(comp, "abc");
  // The size limits the source as well: the 3 bytes are space, 'a' and space, so 'b' is never
  // reached even though the output had room for it.
  CvCompactString(comp, 4, " a b\tc ");  // looks at 3 source bytes
  EXPECT_STREQ(comp, "a");

  EXPECT_EQ(CvToLower(static_cast<unsigned short>(0xC9)), 0xC9);
  EXPECT_EQ(CvToLower(static_cast<unsigned short>('Q')), 'q');
  // U+2160 has a lower-case partner in Unicode, U+2170, so the unchanged result comes from the
  // range limit and not from a lack of case.
  EXPECT_EQ(CvToLower(0x2160u), 0x2160u);  // above 2047: unchanged
  EXPECT_EQ(CvToLower(static_cast<unsigned int>('Q')), static_cast<unsigned int>('q'));
  EXPECT_TRUE(CvIsDigit(static_cast<unsigned int>('5')));
  // U+0660 is the Arabic-Indic zero. Only '0' to '9' are wanted as digits.
  EXPECT_FALSE(CvIsDigit(0x660u));
  // The low 16 bits of U+105D0 are a Hebrew letter, so a classifier that cut the value to 16 bits
  // would answer true.
  EXPECT_FALSE(CvIsAlpha(0x5D0u + 0x10000u));
  EXPECT_TRUE(CvIsSpace(static_cast<char16_t>(11)));
  unsigned int cps[] = {'A', 'b', 0};
  CvLowerCase(cps);
  EXPECT_EQ(cps[0], static_cast<unsigned int>('a'));
  unsigned int dst[8];
  const unsigned int spaced[] = {' ', 'x', '\t', 'y', 0};
  CvCompactString(dst, 8, spaced);
  EXPECT_EQ(dst[0], static_cast<unsigned int>('x'));
  EXPECT_EQ(dst[1], static_cast<unsigned int>('y'));
  EXPECT_EQ(dst[2], 0u);
}

TEST(Utf8Text, ValidityOffsetsAndCharacters) {
  EXPECT_TRUE(CvHasUtf8Bom("\xEF\xBB\xBFx"));
  // Two of the three mark bytes are not enough, and the check has to stop at the terminator.
  EXPECT_FALSE(CvHasUtf8Bom("\xEF\xBB"));
  EXPECT_TRUE(CvIsValidAscii("plain"));
  EXPECT_FALSE(CvIsValidAscii("caf\xC3\xA9"));
  struct {
    const char* s;
    // -1 means up to the terminator. Otherwise only that many bytes are judged, so "ab\xFF" passes
    // with 2. A character cut by the length also passes, but one cut by the terminator does not.
    int len;
    bool valid;
  } cases[] = {{"caf\xC3\xA9", -1, true}, {"\xEF\xBB\xBF" "ok", -1, true}, {"a\xC0\x80", -1, false},
               {"a\xC3", -1, false},        {"\xF5\x80\x80\x80", -1, false}, {"ab\xFF", 2, true},
               {"ab\xC3\xA9", 3, true},     {"\xED\xA0\x80", -1, true},     {"\x80", -1, false}};
  // Surrogates such as ED A0 80 are accepted here, so a true result doesn't promise valid input
  // for a strict decoder.
  for (const auto& c : cases) EXPECT_EQ(CvIsValidUtf8(c.s, c.len), c.valid) << c.s;

  // The second argument counts characters and the result is a byte offset: 1 + 2 + 3 = 6. A count
  // beyond the text stops at its end, and an invalid lead byte stops the walk where it stands.
  EXPECT_EQ(CvGetOffset("a\xC3\xA9\xE2\x82\xAC" "b", 3), 6);
  EXPECT_EQ(CvGetOffset("ab", 5), 2);
  EXPECT_EQ(CvGetOffset("a\xF8z", 3), 1);
  // A truncated final sequence: the offset stops at the terminator.
  const char cut[] = {'a', static_cast<char>(0xF0), static_cast<char>(0x9F), 0, 'Z', 'Z', 'Z'};
  EXPECT_EQ(CvGetOffset(cut, 3), 3);

  int len = -1;
  EXPECT_EQ(CvGetChar("\xE2\x82\xAC", &len), 0x20ACu);
  EXPECT_EQ(len, 3);
  // An invalid lead byte gives length 0, so a loop that advances by the length must check for it
  // or it won't move.
  EXPECT_EQ(CvGetChar("\xF9", &len), 0u);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(CvGetChar(cut + 1, &len), 0u);
  EXPECT_EQ(len, 2);  // the bytes before the terminator
  char buf[8];
  const unsigned int cp = 0x1F600, too_big = 0x110000;
  // Exactly 4 bytes are enough because no terminator is written. One byte less, or a value above
  // U+10FFFF, gives length 0.
  CvGetChar(buf, 4, &cp, &len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(memcmp(buf, "\xF0\x9F\x98\x80", 4), 0);
  CvGetChar(buf, 3, &cp, &len);
  EXPECT_EQ(len, 0);
  CvGetChar(buf, 8, &too_big, &len);
  EXPECT_EQ(len, 0);
  CvGetChar(buf, -1, &cp, &len);  // a negative size is a huge unsigned one
  EXPECT_EQ(len, 4);
}

// The pattern must cover the whole text. '?' matches one character but not '.', and "ab**" does
// not match "ab" although "ab*" does. In "abcbcd" against "a*bcd" the star must give up its first
// try at "bcb" and move on to the later "bcd". Folding covers ASCII letters only, so C3 A9 and C3
// 89 stay different.
TEST(Wildcard, Matches) {
  struct {
    const char* text;
    const char* pattern;
    bool fold;
    bool match;
  } cases[] = {{"a.b", "a?b", false, false}, {"axb", "a?b", false, true},   {"abc", "*", false, true},
               {"abc", "A*C", true, true},    {"abc", "A*C", false, false}, {"ab", "ab**", false, false},
               {"ab", "ab*", false, true},    {"", "*", false, true},       {"", "", false, true},
               {"abcbcd", "a*bcd", false, true}, {"abcbce", "a*bcd", false, false}, {"x.pak", "*.pak", false, true},
               {"X.PAK", "*.pak", true, true},   {"\xC3\xA9", "\xC3\x89", true, false}, {"abc", "ab", false, false}};
  for (const auto& c : cases) EXPECT_EQ(CvMatchWildcard(c.text, c.pattern, c.fold), c.match) << c.text << " " << c.pattern;
}

TEST(SwapMemory, AnyLength) {
  // The lengths lie on both sides of 256 and include 0, where the vectors' data() may be null.
  for (int len : {0, 1, 255, 256, 257, 1000}) {
    std::vector<unsigned char> a(len), b(len);
    for (int i = 0; i < len; ++i) {
      a[i] = static_cast<unsigned char>(i);
      // i and 255 - i never have the same low byte, so the two buffers differ at each position and
      // a byte left unswapped is seen.
      b[i] = static_cast<unsigned char>(255 - i);
    }
    const auto a0 = a, b0 = b;
    CvSwapMemory(a.data(), b.data(), len);
    EXPECT_EQ(a, b0) << len;
    EXPECT_EQ(b, a0) << len;
  }
}

namespace {

// Bytes placed at the very end of a readable page whose next page cannot be read: a read past them
// faults in every build, not only under the address sanitizer.
class GuardedBytes {
 public:
  // The bytes must fit in one page, since they are laid out backwards from its end. On a failed
  // call the constructor returns with data_ still null, and users check data() before reading.
  explicit GuardedBytes(const std::string& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    // base_ is already set here, so the destructor unmaps both pages even when protecting the
    // second one fails.
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
    // With a 4096-byte page and 3 bytes the text starts at offset 4093, and the first byte after
    // it is already on the unreadable page.
    data_ = base_ + page_ - bytes.size();
    memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() {
    if (base_) munmap(base_, 2 * page_);
  }
  const char* data() const { return data_; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace

TEST(StringLength, EndBoundsUnterminatedText) {
  // Counting up to `end` over a text with no terminator: a lead byte near the end announces more
  // bytes than are left, and nothing past `end` may be read to find that out.
  struct {
    const char* bytes;
    size_t len;
    int count;
  } cases[] = {
      {"a\xE0\xA0", 3, 1},          // three-byte lead, one continuation before the end
      {"ab\xC3", 3, 2},              // two-byte lead as the last byte
      {"\xF0\x9F\x98", 3, 0},      // four-byte lead with two of three continuations
      {"\xC3\xA9\xE2\x82\xAC", 5, 2},  // whole characters up to the end
  };
  for (const auto& c : cases) {
    // The explicit length keeps the text free of a terminator: a helper that looks for one runs
    // into the guard page.
    GuardedBytes text(std::string(c.bytes, c.len));
    ASSERT_NE(text.data(), nullptr);
    EXPECT_EQ(CvStringLen(text.data(), text.data() + c.len), c.count) << c.len;
  }
}
