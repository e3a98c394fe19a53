// Inline strings moving to the heap and back, copies and moves, and the case-blind comparison.
#include "base/cry_inline_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

template <int N>
std::string Text(const CryInlineStringT<char, N>& s) {
  return std::string(s.c_str(), s.GetLength());
}

template <class S>
class InlineStringTest : public testing::Test {};

using Sizes = testing::Types<CryInlineStringT<char, 32>, CryInlineStringT<char, 64>, CryInlineStringT<char, 128>,
                             CryInlineStringT<char, 256>, CryInlineStringT<char, 4096>>;
TYPED_TEST_SUITE(InlineStringTest, Sizes);

template <class S>
constexpr int InlineSize() {
  return static_cast<int>(sizeof(S) - 2 * sizeof(int) - sizeof(char*));
}

TYPED_TEST(InlineStringTest, ExactlyNMinusOneStaysInlineOneMoreMovesToTheHeap) {
  using S = TypeParam;
  constexpr int N = InlineSize<S>();
  std::string full(N - 1, 'a');
  S s(full.c_str());
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetCapacity(), N - 1);
  EXPECT_EQ(s.GetLength(), N - 1);
  s.AppendChars("b", 1);
  EXPECT_FALSE(s.IsInline());
  EXPECT_EQ(s.GetCapacity(), 2 * (N - 1));  // for N = 32: 62
  EXPECT_EQ(Text(s), full + "b");

  // A short assignment keeps the heap buffer and its capacity.
  s.AssignChars("xy", 2);
  EXPECT_FALSE(s.IsInline());
  EXPECT_EQ(s.GetCapacity(), 2 * (N - 1));
  EXPECT_EQ(Text(s), "xy");
  // Only Reset goes back to the inline buffer.
  s.Reset();
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 0);
  EXPECT_STREQ(s.c_str(), "");

  std::string longer(N + 10, 'z');
  S fromLong(longer.c_str());
  EXPECT_FALSE(fromLong.IsInline());
  EXPECT_EQ(fromLong.GetCapacity(), N + 10);
  S range(longer.c_str(), 5);
  EXPECT_EQ(Text(range), "zzzzz");
  EXPECT_TRUE(range.IsInline());
}

TYPED_TEST(InlineStringTest, AppendFillReachingTheCapacityTakesExactStorage) {
  using S = TypeParam;
  constexpr int N = InlineSize<S>();
  S s("ab");
  s.AppendFill(N - 4, '-');  // length N - 2: strictly below the capacity, in place
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), N - 2);
  s.AppendFill(1, '+');  // reaches N - 1 exactly: the inline buffer again, nothing freed
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), N - 1);
  EXPECT_EQ(s.c_str()[N - 2], '+');
  EXPECT_EQ(s.c_str()[0], 'a');
  s.AppendFill(3, '*');
  EXPECT_FALSE(s.IsInline());
  EXPECT_EQ(s.GetCapacity(), N + 2);
  EXPECT_EQ(s.GetLength(), N + 2);
  EXPECT_EQ(Text(s).substr(N - 1), "***");
  EXPECT_EQ(Text(s).substr(0, 2), "ab");
  s.AppendFill(0, '?');
  EXPECT_EQ(s.GetLength(), N + 2);
}

TYPED_TEST(InlineStringTest, CopiesAndMovesNeverShareStorage) {
  using S = TypeParam;
  constexpr int N = InlineSize<S>();
  for (int length : {0, 5, N - 1, N, 3 * N}) {
    SCOPED_TRACE(length);
    std::string text(length, 'q');
    if (length > 0) text[0] = 'Q';
    S original(text.c_str());
    S copy(original);
    EXPECT_EQ(Text(copy), text);
    EXPECT_NE(copy.c_str(), original.c_str());
    EXPECT_EQ(copy.IsInline(), length < N);
    copy.AppendChars("!", 1);
    EXPECT_EQ(Text(original), text);

    S assigned;
    assigned = original;
    EXPECT_EQ(Text(assigned), text);
    EXPECT_NE(assigned.c_str(), original.c_str());

    S moved(std::move(copy));
    EXPECT_EQ(Text(moved), text + "!");
    EXPECT_TRUE(copy.IsInline());
    EXPECT_EQ(copy.GetLength(), 0);
    if (moved.IsInline()) {
      EXPECT_EQ(moved.c_str(), reinterpret_cast<const char*>(&moved) + 2 * sizeof(int) + sizeof(char*));
    }

    S target("something else");
    target = std::move(moved);
    EXPECT_EQ(Text(target), text + "!");

    // Objects in a growing vector are moved around: each keeps its own text.
    std::vector<S> many;
    for (int i = 0; i < 20; ++i) many.emplace_back(text.c_str());
    for (const S& s : many) EXPECT_EQ(Text(s), text);
  }
}

TYPED_TEST(InlineStringTest, SubstringEraseAndFind) {
  using S = TypeParam;
  S s("abcdef");
  EXPECT_EQ(Text(s.Substring(2, -1)), "cdef");
  EXPECT_EQ(Text(s.Substring(4, 10)), "ef");
  EXPECT_EQ(Text(s.Substring(1, 2)), "bc");
  EXPECT_TRUE(s.Substring(6, 1).IsEmpty());
  EXPECT_TRUE(s.Substring(9, -1).IsEmpty());
  // A count far beyond the text (pos + count would not fit an int) still means "the rest".
  EXPECT_EQ(Text(s.Substring(2, INT_MAX)), "cdef");
  EXPECT_EQ(Text(s.Substring(5, INT_MAX - 3)), "f");
  EXPECT_EQ(s.FindString("cd"), 2);
  EXPECT_EQ(s.FindString("cd", 3), -1);
  EXPECT_EQ(s.FindString("", 6), 6);
  EXPECT_EQ(s.FindString("a", 7), -1);

  struct Case {
    int pos, count;
    const char* expected;
  } erases[] = {{6, 1, "abcdef"}, {9, 2, "abcdef"}, {2, 0, "abcdef"}, {2, 2, "abef"}, {3, 100, "abc"}, {0, 1, "bcdef"}};
  for (const Case& c : erases) {
    S e("abcdef");
    e.Erase(c.pos, c.count);
    EXPECT_EQ(Text(e), c.expected) << c.pos << "," << c.count;
  }
}

TYPED_TEST(InlineStringTest, AllocBufferGivesBackAHeapBuffer) {
  using S = TypeParam;
  constexpr int N = InlineSize<S>();
  S s;
  s.AllocBuffer(2 * N);
  EXPECT_FALSE(s.IsInline());
  std::memset(s.GetData(), 'h', 2 * N);
  s.AllocBuffer(3 * N);  // the previous heap buffer goes back (the sanitizer build sees any leak)
  EXPECT_EQ(s.GetCapacity(), 3 * N);
  EXPECT_EQ(s.GetLength(), 3 * N);
  s.AllocBuffer(3);
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 3);
  s.AllocBuffer(0);
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 0);
  s.FreeHeapBuffer(s.GetData());  // the inline buffer is never deleted
  EXPECT_TRUE(s.IsInline());
}

TEST(InlineString, ConcatenateGrowsByTheRule) {
  CryInlineStringT<char, 32> s("0123456789");
  std::string tail(30, 't');
  s.AppendChars(tail.c_str(), 30);
  EXPECT_EQ(s.GetCapacity(), 40);  // max(2 * 10, 10 + 30)
  s.Append("0123456789");          // 40 + 10 > 40: max(80, 50)
  EXPECT_EQ(s.GetCapacity(), 80);
  s.Append(s.c_str());             // its own text
  EXPECT_EQ(s.GetLength(), 100);
  EXPECT_EQ(Text(s).substr(50, 10), "0123456789");
  s = "short";
  EXPECT_EQ(Text(s), "short");
  s = nullptr;
  EXPECT_TRUE(s.IsEmpty());
}

// A length beyond the 32-bit field is refused as storage that cannot be had, before anything changes;
// it never wraps into a short buffer.
TEST(InlineString, LengthsBeyondTheFieldAreRefusedAndChangeNothing) {
  CryInlineStringT<char, 32> s("abc");
  volatile int huge = INT_MAX;  // not a constant: the compiler would warn about the refused paths
  EXPECT_THROW(s.AppendFill(huge, 'x'), std::bad_alloc);
  EXPECT_EQ(Text(s), "abc");
  static const char kText[] = "de";
  EXPECT_THROW(s.Concatenate(kText, huge, kText, 1), std::bad_alloc);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_TRUE(s.IsInline());
}

TEST(InlineString, StringEqualsNoCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"ka", "KA", true}, {"Manifest.G", "manifest.g", true}, {"ka", "kb", false},
               {"ka", "ka ", false}, {"", "", true}, {nullptr, "", true}};
  for (const Case& c : cases) EXPECT_EQ(StringEqualsNoCase(c.a, c.b), c.equal) << (c.a ? c.a : "null") << "/" << c.b;
}

}  // namespace
