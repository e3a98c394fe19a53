/*
 * Checks how Thai text in 32-bit code points is divided into display cells, and how characters
 * typed in the wrong order are put right. The tables hold char32_t literals, which FromUtf32 turns
 * into the string type the functions take. CvThaiCorrection changes its argument in place and
 * reports whether it did, so those tests compare both the result and the text. Texts of up to 2047
 * code points are handled, and longer ones give zero or are left as they were.
 */
#include "common/text/thai_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using U32 = std::basic_string<unsigned int>;

// The elements are copied one by one because char32_t and unsigned int are distinct types, so the
// two string types don't convert into each other.
U32 FromUtf32(const std::u32string& s) { return U32(s.begin(), s.end()); }

// Makes a failed comparison readable as code points. Values below U+10000 take four digits and
// larger ones five or six, each followed by a space, which fits the 16-byte buffer.
std::string Hex(const U32& s) {
  std::string out;
  char buf[16];
  for (unsigned c : s) {
    std::snprintf(buf, sizeof(buf), "%04X ", c);
    out += buf;
  }
  return out;
}

// One text with one position in it. Positions and cell sizes count code points, while cells counts
// what takes up a place on screen: U+0E01 U+0E34 U+0E48 is 3 code points in 1 cell.
struct CellCase {
  const char* name;
  std::u32string text;
  int cells;
  int pos;
  int prev;  // cell size ending at pos
  int next;  // cell size starting at pos
};

TEST(ThaiTextTest, DisplayCells) {
  const CellCase cases[] = {
      {"ascii", U"hello", 5, 2, 1, 1},
      {"consonant, upper vowel, tone", U"\u0E01\u0E34\u0E48", 1, 3, 3, 0},
      {"same cell from its start", U"\u0E01\u0E34\u0E48", 1, 0, 0, 3},
      {"two cells", U"\u0E01\u0E34\u0E48\u0E02", 2, 3, 3, 1},
      {"consonant and lower vowel", U"\u0E01\u0E38x", 2, 2, 2, 1},
      {"empty", U"", 0, 0, 0, 0},
      {"e acute, euro, han, emoji", U"\u00E9\u20AC\u6F22\U0001F600", 4, 2, 1, 1},
      {"Thai between foreign", U"\u00E9\u0E01\u0E34\U0001F600", 3, 3, 2, 1},
      // Above U+FFFF nothing is Thai: these must not read as KO KAI and SARA I.
      {"plane-1 look-alikes", U"\U00010E01\U00010E34", 2, 1, 1, 1},
      {"consonant then plane-1 look-alike", U"\u0E01\U00010E34", 2, 1, 1, 1},
  };
  // In "Thai between foreign" position 3 lies after the consonant and its vowel, so the previous
  // cell is 2 and the emoji after it 1. The plane-1 rows would fail if code points were cut to 16
  // bits, because 0x10E01 would become 0x0E01.
  for (const CellCase& c : cases) {
    U32 text = FromUtf32(c.text);
    EXPECT_EQ(CvThaiGetStrLen(text), c.cells) << c.name;
    EXPECT_EQ(CvThaiGetPrevCellSize(text, c.pos), c.prev) << c.name;
    EXPECT_EQ(CvThaiGetNextCellSize(text, c.pos), c.next) << c.name;
  }
}

TEST(ThaiTextTest, PositionsOutsideTheTextGiveZero) {
  U32 text = FromUtf32(U"\u0E01\u0E34\u0E48abc");
  // Six code points in four cells. Positions 0 to 6 are valid, and at 6 there is a previous cell,
  // 'c', but no next one.
  const int length = static_cast<int>(text.size());
  for (int pos : {-1, length + 1, 5000, -5000}) {
    EXPECT_EQ(CvThaiGetPrevCellSize(text, pos), 0) << pos;
    EXPECT_EQ(CvThaiGetNextCellSize(text, pos), 0) << pos;
  }
  EXPECT_EQ(CvThaiGetPrevCellSize(text, length), 1);
  EXPECT_EQ(CvThaiGetNextCellSize(text, length), 0);
}

TEST(ThaiTextTest, LengthLimit) {
  U32 ok(2047, 'a');
  // One code point over the limit gives zero from all three functions, even for position 5, which
  // lies well inside the text.
  U32 too_long(2048, 'a');
  EXPECT_EQ(CvThaiGetStrLen(ok), 2047);
  EXPECT_EQ(CvThaiGetPrevCellSize(ok, 2047), 1);
  EXPECT_EQ(CvThaiGetNextCellSize(ok, 2046), 1);
  EXPECT_EQ(CvThaiGetStrLen(too_long), 0);
  EXPECT_EQ(CvThaiGetPrevCellSize(too_long, 5), 0);
  EXPECT_EQ(CvThaiGetNextCellSize(too_long, 5), 0);

  // A long text typed out of order is corrected up to the limit and refused beyond it.
  U32 swapped_ok;
  while (swapped_ok.size() + 3 <= 2047) swapped_ok += FromUtf32(U"\u0E17\u0E48\u0E35");
  swapped_ok.resize(2047, 'a');
  U32 copy = swapped_ok;
  EXPECT_TRUE(CvThaiCorrection(copy));
  U32 swapped_long = swapped_ok + FromUtf32(U"a");
  // A refused text must come back whole, with none of its groups reordered, which the comparison
  // with swapped_long checks.
  copy = swapped_long;
  EXPECT_FALSE(CvThaiCorrection(copy));
  EXPECT_EQ(copy, swapped_long);
}

struct CorrectionCase {
  const char* name;
  std::u32string typed;
  // The expected return value. It is false for well-formed text, which must also stay the same.
  bool changed;
  std::u32string result;
};

TEST(ThaiTextTest, Correction) {
  const CorrectionCase cases[] = {
      {"tone before upper vowel", U"\u0E01\u0E48\u0E34", true, U"\u0E01\u0E34\u0E48"},
      {"well formed", U"\u0E01\u0E34\u0E48", false, U"\u0E01\u0E34\u0E48"},
      {"RU and SARA AA", U"\u0E24\u0E32", true, U"\u0E24\u0E45"},
      {"LU and SARA AA", U"\u0E26\u0E32", true, U"\u0E26\u0E45"},
      {"NIKHAHIT and SARA AA", U"\u0E19\u0E4D\u0E32", true, U"\u0E19\u0E33"},
      {"ascii", U"plain text", false, U"plain text"},
      {"paragraph",
       U"\u0E17\u0E35\u0E48\u0E19\u0E35\u0E48\u0E21\u0E35\u0E19\u0E49\u0E33\u0E43\u0E2A\u0E41\u0E25\u0E30"
       U"\u0E1B\u0E25\u0E32\u0E17\u0E35\u0E48\u0E27\u0E48\u0E32\u0E22\u0E44\u0E1B\u0E21\u0E32",
       false,
       U"\u0E17\u0E35\u0E48\u0E19\u0E35\u0E48\u0E21\u0E35\u0E19\u0E49\u0E33\u0E43\u0E2A\u0E41\u0E25\u0E30"
       U"\u0E1B\u0E25\u0E32\u0E17\u0E35\u0E48\u0E27\u0E48\u0E32\u0E22\u0E44\u0E1B\u0E21\u0E32"},
      {"paragraph with tones typed first",
       U"\u0E17\u0E48\u0E35\u0E19\u0E48\u0E35\u0E21\u0E35\u0E19\u0E49\u0E33\u0E43\u0E2A\u0E41\u0E25\u0E30"
       U"\u0E1B\u0E25\u0E32\u0E17\u0E48\u0E35\u0E27\u0E48\u0E32\u0E22\u0E44\u0E1B\u0E21\u0E32",
       true,
       U"\u0E17\u0E35\u0E48\u0E19\u0E35\u0E48\u0E21\u0E35\u0E19\u0E49\u0E33\u0E43\u0E2A\u0E41\u0E25\u0E30"
       U"\u0E1B\u0E25\u0E32\u0E17\u0E35\u0E48\u0E27\u0E48\u0E32\u0E22\u0E44\u0E1B\u0E21\u0E32"},
      // Characters TIS-620 lacks come back as they were, in place.
      {"foreign characters around a correction",
       U"\u00E9\u0E01\u0E48\u0E34\u20AC\u6F22\U0001F600\U00010E01x", true,
       U"\u00E9\u0E01\u0E34\u0E48\u20AC\u6F22\U0001F600\U00010E01x"},
      {"foreign characters only", U"\u00E9\u20AC\u6F22\U0001F600", false, U"\u00E9\u20AC\u6F22\U0001F600"},
  };
  // A correction can shorten the text: U+0E4D and U+0E32 merge into U+0E33, so 3 code points
  // become 2. The paragraph rows pair one text in both typing orders, and both must end in the
  // same form.
  for (const CorrectionCase& c : cases) {
    U32 text = FromUtf32(c.typed);
    EXPECT_EQ(CvThaiCorrection(text), c.changed) << c.name;
    EXPECT_EQ(Hex(text), Hex(FromUtf32(c.result))) << c.name;
  }
}

}  // namespace
