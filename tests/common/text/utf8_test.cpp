// The strict Unicode converters against a reference codec over fuzzed bytes, and the UTF-8
// stepping, searching and escaping helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text/utf8.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reference strict decoder: the length of a sequence comes from its lead byte's bit pattern, its
// legality from the decoded value (no overlong form, no surrogate, at most U+10FFFF).
struct RefResult {
  // -1 stands for a sequence cut off by the end of the input and -2 for an illegal one.
  int code;  // units written, -1, -2
  std::vector<unsigned> cps;
};

// On an error the code points decoded before it stay in cps. The callers need them, because a full
// destination can decide the result before the error is reached.
RefResult RefDecode(const Bytes& src, int len) {
  RefResult r{0, {}};
  int i = 0;
  while (i < len) {
    const unsigned char c = src[i];
    int follow;
    // Continuation bytes get no followers, so a stray one is reported as illegal even as the last
    // byte.
    if (c < 0xC0) follow = 0;
    else if (c < 0xE0) follow = 1;
    else if (c < 0xF0) follow = 2;
    else if (c < 0xF8) follow = 3;
    else if (c < 0xFC) follow = 4;
    else follow = 5;
    // This check comes before the legality checks, so a short tail is -1 even when its lead byte
    // could never be valid: 0xFF as the last byte gives -1, but -2 with five bytes after it.
    if (i + follow >= len) {
      r.code = -1;
      return r;
    }
    if (c >= 0x80 && c < 0xC0) {
      r.code = -2;
      return r;
    }
    if (follow > 3) {
      r.code = -2;
      return r;
    }
    unsigned v = follow == 0 ? c : follow == 1 ? (c & 0x1F) : follow == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= follow; ++k) {
      if ((src[i + k] & 0xC0) != 0x80) {
        r.code = -2;
        return r;
      }
      v = (v << 6) | (src[i + k] & 0x3F);
    }
    // The smallest value that needs each length. C0 80 decodes to 0, below the 0x80 required of
    // two bytes, and so is overlong.
    static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (v < kMin[follow] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      r.code = -2;
      return r;
    }
    // An overlong zero has been rejected by now, so only a real 0 byte ends the text here.
    if (v == 0) break;
    r.cps.push_back(v);
    i += follow + 1;
  }
  r.code = static_cast<int>(r.cps.size());
  return r;
}

// Expected output of utf8_2_ucs2 from the reference code points and the unit budget.
RefResult RefToUcs2(const RefResult& dec, int count, std::vector<char16_t>* units) {
  RefResult r{0, {}};
  units->clear();
  for (unsigned v : dec.cps) {
    // One unit is kept back for the terminator, so count 3 leaves room for 2.
    const int left = count - 1 - static_cast<int>(units->size());
    if (v > 0xFFFF) {
      if (left <= 0) return RefResult{-2, {}};
      // A pair that meets a single free unit ends the output without an error, while no free unit
      // at all is -2.
      if (left == 1) return RefResult{static_cast<int>(units->size()), {}};
      // For U+1F600 the value less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its
      // lower ten, 0x200, give DE00.
      units->push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else {
      if (left <= 0) return RefResult{-2, {}};
      units->push_back(static_cast<char16_t>(v));
    }
  }
  // A decoding error counts only if everything before it fitted, otherwise one of the returns
  // above has already decided.
  r.code = dec.code < 0 ? dec.code : static_cast<int>(units->size());
  return r;
}

// Joins up to 11 pieces, about one in five of them a random byte. The list mixes whole characters
// with overlong forms, surrogates, values above U+10FFFF, cut sequences and a 0 byte, which purely
// random bytes would seldom form.
Bytes Fuzz(std::mt19937& rng) {
  static const std::vector<Bytes> pieces = {
      {'a'}, {'Z'}, {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF},
      {0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF}, {0xED, 0xA0, 0x80},
      {0xED, 0xBF, 0xBF}, {0xF0, 0x80, 0x80, 0x80}, {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80},
      {0xF8, 0x88, 0x80, 0x80, 0x80}, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, {0x80}, {0xBF}, {0xC3},
      {0xE2, 0x82}, {0xF0, 0x9F, 0x98}, {0xFF}, {0xFE}, {0x00}, {0xEF, 0xBF, 0xBF}, {0xED, 0x9F, 0xBF}};
  Bytes out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    if (rng() % 5 == 0) {
      out.push_back(static_cast<unsigned char>(rng()));
    } else {
      const Bytes& p = pieces[rng() % pieces.size()];
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

}  // namespace

TEST(Utf8Strict, DecodersMatchReferenceOverFuzzedBytes) {
  // The fixed seed gives the same inputs on each run, so an iteration number in a failure can be
  // reproduced.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes src = Fuzz(rng);
    // The length may fall anywhere in the buffer and so cuts sequences at any byte.
    const int len = src.empty() ? 0 : static_cast<int>(rng() % (src.size() + 1));
    src.push_back(0xAA);  // bytes beyond len must not matter
    const int count = 1 + static_cast<int>(rng() % 12);
    const RefResult ref = RefDecode(src, len);

    std::vector<char16_t> want;
    const RefResult want16 = RefToUcs2(ref, count, &want);
    // The extra elements and the fill value reveal a write at or beyond count.
    std::vector<char16_t> got(count + 4, 0x5555);
    const int r16 = utf8_2_ucs2(src.data(), len, got.data(), count);
    ASSERT_EQ(r16, want16.code) << "iteration " << iter;
    if (r16 >= 0) {
      ASSERT_EQ(std::u16string(got.data()), std::u16string(want.begin(), want.end())) << iter;
    }
    // Holds after errors as well: the terminator must lie within count for each result.
    ASSERT_LT(std::char_traits<char16_t>::length(got.data()), static_cast<size_t>(count));  // terminated
    ASSERT_EQ(got[count], 0x5555);

    std::vector<unsigned> got32(count + 2, 0x55555555u);
    const int r32 = utf8_2_ucs4(src.data(), len, got32.data(), count);
    // The destination fills up (count-1 code points and one more arriving) before any later error.
    int want32 = static_cast<int>(ref.cps.size()) >= count ? -2 : ref.code;
    ASSERT_EQ(r32, want32) << "iteration " << iter;
    // A negative result skips this loop.
    for (int k = 0; k < r32; ++k) ASSERT_EQ(got32[k], ref.cps[k]);
    ASSERT_EQ(got32[count], 0x55555555u);
  }
}

TEST(Utf8Strict, PinnedCases) {
  char16_t u[8];
  const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80};
  EXPECT_EQ(utf8_2_ucs2(smile, 4, u, 3), 2);
  EXPECT_EQ(u[0], 0xD83D);
  EXPECT_EQ(u[1], 0xDE00);
  EXPECT_EQ(u[2], 0);
  // One unit is free beside the terminator, and half a pair is never written: the result is an
  // empty text and no error. With count 1 there is no free unit and the call fails.
  EXPECT_EQ(utf8_2_ucs2(smile, 4, u, 2), 0);
  EXPECT_EQ(u[0], 0);
  EXPECT_EQ(utf8_2_ucs2(smile, 4, u, 1), -2);

  const unsigned char c3[] = {0xC3};
  EXPECT_EQ(utf8_2_ucs2(c3, 1, u, 8), -1);
  // Two overlong forms, a surrogate, and the first value above U+10FFFF.
  const std::vector<Bytes> illegal = {{0xC0, 0x80}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80}};
  for (const Bytes& b : illegal) EXPECT_EQ(utf8_2_ucs2(b.data(), static_cast<int>(b.size()), u, 8), -2);
  // A 0 byte ends the text although the length covers 5 bytes.
  const unsigned char embedded[] = {'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(utf8_2_ucs2(embedded, 5, u, 8), 2);
  EXPECT_EQ(std::u16string(u), u"ab");

  unsigned int w[8];
  // 0x28 is not a continuation byte. The character before the error stays in the output and is
  // terminated.
  const unsigned char bad_second[] = {'a', 0xC3, 0x28};
  EXPECT_EQ(utf8_2_ucs4(bad_second, 3, w, 8), -2);
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[1], 0u);
}

TEST(Utf8Strict, Ucs2ToUtf8RoomAndTermination) {
  unsigned char out[8];
  const char16_t e9[] = {0xE9, 0};
  memset(out, 0x55, sizeof out);
  // The character needs 2 bytes. In the calls that fit, the result counts source units and not
  // bytes, so it is 1.
  EXPECT_EQ(ucs2_2_utf8(e9, 1, out, 1), -2);
  EXPECT_EQ(out[0], 0);  // terminated even when nothing fits
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(ucs2_2_utf8(e9, 1, out, 2), 1);
  EXPECT_EQ(out[0], 0xC3);
  EXPECT_EQ(out[1], 0xA9);
  EXPECT_EQ(out[2], 0x55);  // exact fit leaves no terminator
  EXPECT_EQ(ucs2_2_utf8(e9, 1, out, 3), 1);
  EXPECT_EQ(out[2], 0);
  const char16_t a[] = {'a', 0};
  EXPECT_EQ(ucs2_2_utf8(a, 1, out, 2), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "a");

  // A character that does not fit after others: the text ends after the last whole character.
  const char16_t mixed[] = {'a', 0xE9, 0x20AC, 0};
  memset(out, 0x55, sizeof out);
  // The first two characters take 3 bytes and the third needs 3 more, against a size of 5. The
  // call fails but leaves the terminated beginning.
  EXPECT_EQ(ucs2_2_utf8(mixed, 3, out, 5), -2);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "a\xC3\xA9");
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(ucs2_2_utf8(mixed, 3, out, 3), -2);  // full exactly: the last character is dropped
  EXPECT_STREQ(reinterpret_cast<char*>(out), "a");
  EXPECT_EQ(out[3], 0x55);

  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  unsigned char big[16];
  // Surrogates aren't combined here: each half becomes its own three-byte sequence, 6 bytes in
  // all. The strict decoders would reject that output.
  EXPECT_EQ(ucs2_2_utf8(pair, 2, big, sizeof big), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big)), "\xED\xA0\xBD\xED\xB8\x80");
}

TEST(Utf8Strict, Ucs2ToUtf8MatchesReferenceEncoder) {
  std::mt19937 rng(17);
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<char16_t> src;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // The limits give characters of one, two and three bytes about equal shares. Adding 1 keeps
      // 0 out, and a 0 is placed on purpose further down.
      static const unsigned kinds[] = {0x7F, 0x7FF, 0xFFFF};
      src.push_back(static_cast<char16_t>(1 + rng() % kinds[rng() % 3]));
    }
    if (rng() % 4 == 0 && !src.empty()) src[rng() % src.size()] = 0;
    src.push_back(0);
    const int count = static_cast<int>(rng() % (src.size() + 1));
    const int size = 1 + static_cast<int>(rng() % 14);
    // Reference: units one by one until count or a 0 unit; -2 when a character does not fit.
    std::string want;
    int result = 0;
    int i = 0;
    for (; i < count && src[i]; ++i) {
      unsigned char b[4];
      const unsigned c = src[i];
      int k;
      if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        k = 1;
      } else if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        k = 2;
      } else {
        b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        k = 3;
      }
      // No room is set aside for a terminator, so an exact fit succeeds.
      if (static_cast<int>(want.size()) + k > size) {
        result = -2;
        break;
      }
      want.append(reinterpret_cast<char*>(b), k);
    }
    // Success reports the source units read, which differs from the byte length: one three-byte
    // character gives 1.
    if (result == 0) result = i;
    std::vector<unsigned char> dst(size + 1, 0x55);
    ASSERT_EQ(ucs2_2_utf8(src.data(), count, dst.data(), size), result) << iter;
    ASSERT_EQ(dst[size], 0x55) << iter;
    if (result >= 0) {
      // Compared by length, because an output that fills the buffer has no terminator.
      ASSERT_EQ(std::string(reinterpret_cast<char*>(dst.data()), want.size()), want);
      if (static_cast<int>(want.size()) < size) {
        ASSERT_EQ(dst[want.size()], 0);
      }
    } else {
      // Terminated after whole characters: a prefix of the reference text, missing at most the
      // character that the terminator displaced.
      const std::string got(reinterpret_cast<char*>(dst.data()));
      ASSERT_LT(got.size(), static_cast<size_t>(size));
      ASSERT_EQ(want.compare(0, got.size(), got), 0);
      // Three bytes is the longest form of a single 16-bit unit. The loss arises when the text
      // filled the buffer exactly before the failing character.
      ASSERT_LE(want.size() - got.size(), 3u);
    }
  }
}

TEST(Utf8Strict, WideConvertersMatchReference) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 5000; ++iter) {
    std::vector<char16_t> src;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // Three equal shares go to ASCII letters, high and low surrogates, and two to values from
      // 0x80 to 0xD07F, which stay below the surrogates. Valid pairs arise when a low one happens
      // to follow a high one.
      switch (rng() % 5) {
        case 0: src.push_back(static_cast<char16_t>('a' + rng() % 26)); break;
        case 1: src.push_back(static_cast<char16_t>(0xD800 + rng() % 0x400)); break;
        case 2: src.push_back(static_cast<char16_t>(0xDC00 + rng() % 0x400)); break;
        default: src.push_back(static_cast<char16_t>(0x80 + rng() % 0xD000)); break;
      }
    }
    const int count = static_cast<int>(src.size());
    src.push_back(0);
    const int dst_count = 1 + static_cast<int>(rng() % 10);
    // Reference: pairs combine, lone surrogates fail, a high one at the end is -1.
    std::vector<unsigned> cps;
    int want = 0;
    for (int i = 0; i < count; ++i) {
      unsigned c = src[i];
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= count) { want = -1; break; }
        if (src[i + 1] < 0xDC00 || src[i + 1] > 0xDFFF) { want = -2; break; }
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        want = -2;
        break;
      }
      // Room is checked after the surrogates, so a high surrogate at the end gives -1 even when
      // the destination is already full.
      if (static_cast<int>(cps.size()) >= dst_count - 1) { want = -2; break; }
      cps.push_back(c);
    }
    if (want == 0) want = static_cast<int>(cps.size());
    std::vector<unsigned> got(dst_count + 1, 0x55555555u);
    ASSERT_EQ(ucs2_2_ucs4(src.data(), count, got.data(), dst_count), want) << iter;
    for (size_t k = 0; want >= 0 && k < cps.size(); ++k) ASSERT_EQ(got[k], cps[k]);

    // And back: code points to UTF-16 give the source again when everything fits.
    if (want >= 0) {
      // One place more than the source units is an exact fit with the terminator.
      std::vector<char16_t> back(count + 1, 0x5555);
      cps.push_back(0);
      ASSERT_EQ(ucs4_2_ucs2(cps.data(), static_cast<int>(cps.size()) - 1, back.data(), count + 1), count);
      ASSERT_EQ(std::u16string(back.data()), std::u16string(src.data()));
    }
  }
  const unsigned bad[] = {0xD800, 0};
  char16_t out[4];
  EXPECT_EQ(ucs4_2_ucs2(bad, 1, out, 4), -2);
  const unsigned smile[] = {'a', 0x1F600, 0};
  // This direction treats a lack of room the opposite way to utf8_2_ucs2: a pair with one free
  // unit is an error, and a full destination is not.
  EXPECT_EQ(ucs4_2_ucs2(smile, 2, out, 3), -2);  // the pair does not fit in the one unit left
  EXPECT_EQ(ucs4_2_ucs2(smile, 2, out, 2), 1);   // full: stops without error
}

TEST(Utf8Single, Encoders) {
  unsigned char out[8];
  EXPECT_EQ(ucs4_2_utf8(0x1F600u, out), 4);
  EXPECT_EQ(memcmp(out, "\xF0\x9F\x98\x80", 4), 0);
  // The single-character encoders signal failure differently: 0 for a value out of range in the
  // 32-bit one, -1 for 0xFFFF in the 16-bit one.
  EXPECT_EQ(ucs4_2_utf8(0x110000u, out), 0);
  EXPECT_EQ(ucs2_2_utf8(static_cast<char16_t>(0xFFFF), out), -1);
  EXPECT_EQ(ucs2_2_utf8(static_cast<char16_t>(0x20AC), out), 3);
  // Reading the buffer as text requires the single-unit encoder to add a terminator after the 3
  // bytes.
  EXPECT_STREQ(reinterpret_cast<char*>(out), "\xE2\x82\xAC");
  const unsigned cps[] = {'x', 0x1F600, 0xFFFF, 0xE9, 0};
  unsigned char buf[16];
  // The result 4 counts the code points read. U+1F600 and U+FFFF are skipped without an error, so
  // only 'x' and U+00E9 reach the output.
  EXPECT_EQ(ucs4_2_utf8(cps, 4, buf, sizeof buf), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "x\xC3\xA9");
}

TEST(Utf8Helpers, SteppingAndCounting) {
  // The characters start at bytes 0, 1, 3, 6 and 10, which the offsets below rely on.
  const unsigned char* s = reinterpret_cast<const unsigned char*>("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(utf8_strlen(s), 5);
  EXPECT_EQ(utf8_seqlen(s + 1), 2);
  EXPECT_EQ(utf8_seqlen(s + 6), 4);
  int i = 1;
  // Decodes the character at i and moves i to the start of the next one, so the calls that follow
  // depend on this order.
  EXPECT_EQ(utf8_nextchar(s, &i), 0xE9u);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(utf8_nextchar(s, &i), 0x20ACu);
  EXPECT_EQ(utf8_nextchar(s, &i), 0x1F600u);
  EXPECT_EQ(i, 10);
  utf8_dec(s, &i);
  EXPECT_EQ(i, 6);
  utf8_inc(s, &i);
  EXPECT_EQ(i, 10);
  // Byte 4 lies inside the third character, which counts because it has begun. An offset past the
  // end gives the full count of 5.
  EXPECT_EQ(utf8_offset_ord(s, 4), 3);
  EXPECT_EQ(utf8_offset_ord(s, 100), 5);

  // Never before the start, even from a continuation byte at index 1.
  const unsigned char cont[] = {0x80, 0x80, 0};
  int j = 1;
  utf8_dec(cont, &j);
  EXPECT_EQ(j, 0);
  utf8_dec(cont, &j);
  EXPECT_EQ(j, 0);

  // A run of stray continuation bytes decodes to one value without running off the table.
  const unsigned char runs[] = {0xC3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 'x', 0};
  int k = 0;
  utf8_nextchar(runs, &k);
  // At most six bytes are taken as one character: the lead byte and five continuations.
  EXPECT_EQ(k, 6);

  int index = -1;
  EXPECT_EQ(utf8_strchr(s, 0x1F600u, index), s + 6);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(utf8_strchr(s, 'q', index), nullptr);
  // When nothing is found the index holds the number of characters passed, here all 5.
  EXPECT_EQ(index, 5);
  const unsigned char mem[] = {'a', 0, 0xC3, 0xA9, 'b'};
  // The search is bounded by the byte count and goes on past the 0 byte, which counts as a
  // character. With 4 bytes 'b' is out of reach and 3 characters are passed.
  EXPECT_EQ(utf8_memchr(mem, 0xE9u, 5, index), mem + 2);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(utf8_memchr(mem, 'b', 4, index), nullptr);
  EXPECT_EQ(index, 3);
}

TEST(Utf8Helpers, LocaleNames) {
  struct Case {
    const char* name;
    int utf8;
  } cases[] = {{"en_US.UTF-8", 1}, {"C.utf8@euro", 1}, {"en_US.utf-8", 0}, {"de_DE.UTF-8+x", 1},
               {"ko@x.UTF-8", 0},  {"C", 0},           {"ja_JP.utf8,y", 1}, {"xx.UTF-88", 0}};
  for (const Case& c : cases) EXPECT_EQ(utf8_is_locale_utf8(c.name), c.utf8) << c.name;
}

TEST(Utf8Escapes, ReadEscapeSequence) {
  struct Case {
    // The text after the backslash, which is not itself part of it.
    const char* body;
    unsigned cp;
    // Bytes used from the body. Octal takes at most three digits, so "1234" gives 0123, that is
    // 83, and leaves the '4'. \x takes at most two, and an 'x' with no digit after it stands for
    // itself.
    int used;
  } cases[] = {{"x41z", 0x41, 3}, {"101", 65, 3}, {"q", 'q', 1}, {"n", 10, 1}, {"t", 9, 1},
               {"a", 7, 1},       {"u00e9", 0xE9, 5}, {"U0001F600", 0x1F600, 9}, {"x", 'x', 1},
               {"7x", 7, 1},      {"1234", 0123, 3}, {"xfff", 0xFF, 3}};
  for (const Case& c : cases) {
    unsigned cp = 0;
    EXPECT_EQ(utf8_read_escape_sequence(c.body, &cp), c.used) << c.body;
    EXPECT_EQ(cp, c.cp) << c.body;
  }
}

TEST(Utf8Escapes, EscapeAndUnescape) {
  char buf[64];
  // The result leaves out the terminator: backslash, 'x' and '1' make 3.
  EXPECT_EQ(utf8_escape_wchar(buf, sizeof buf, 1), 3);
  EXPECT_STREQ(buf, "\\x1");
  utf8_escape_wchar(buf, sizeof buf, 0xE9);
  EXPECT_STREQ(buf, "\\u00E9");
  utf8_escape_wchar(buf, sizeof buf, 0x1F600);
  EXPECT_STREQ(buf, "\\U0001F600");
  utf8_escape_wchar(buf, sizeof buf, '\n');
  EXPECT_STREQ(buf, "\\n");
  utf8_escape_wchar(buf, sizeof buf, '\\');
  EXPECT_STREQ(buf, "\\\\");
  utf8_escape_wchar(buf, sizeof buf, 127);
  EXPECT_STREQ(buf, "\\x7F");

  // The last argument turns on the escaping of quotes. 'a' takes 1 byte, the quote 2, U+00E9 6 and
  // the newline 2, which makes 11.
  EXPECT_EQ(utf8_escape(buf, sizeof buf, "a\"\xC3\xA9\n", 1), 11);
  EXPECT_STREQ(buf, "a\\\"\\u00E9\\n");
  EXPECT_EQ(utf8_escape(buf, sizeof buf, "\"", 0), 1);

  // A cut output is terminated and holds whole escapes only.
  memset(buf, 'Z', sizeof buf);
  // After "ab" the six-byte escape would bring the text to 8 bytes, so it is left out whole.
  EXPECT_EQ(utf8_escape(buf, 6, "ab\xC3\xA9", 0), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[6], 'Z');

  // The input ends in a lead byte with no continuation and a lone backslash, and both are dropped.
  // What remains is 1 + 2 + 1 = 4 bytes.
  EXPECT_EQ(utf8_unescape(buf, sizeof buf, "a\\u00e9\\x41\xC3\\"), 4);
  EXPECT_STREQ(buf, "a\xC3\xA9" "A");
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(utf8_unescape(buf, 3, "a\\u00e9"), 1);  // the two-byte character does not fit with the terminator
  EXPECT_STREQ(buf, "a");

  // Round trip of printable text through escape and unescape.
  const char* text = "tab\there \"q\" \xE2\x82\xAC \xF0\x9F\x98\x80 back\\slash";
  char esc[128], back[128];
  // Quotes are escaped as well, so the round trip covers the tab, quotes, backslash and both
  // multi-byte characters. The escaped text must fit in esc, or the comparison would fail on a cut
  // text.
  utf8_escape(esc, sizeof esc, text, 1);
  utf8_unescape(back, sizeof back, esc);
  EXPECT_STREQ(back, text);
}
