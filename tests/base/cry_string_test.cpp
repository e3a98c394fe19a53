// The engine's copy-on-write string and this module's string-byte counter.
#include "base/cry_string.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/memory/cry_memory.h"

namespace {

// Checks the string-byte counter and the library's block count return to where they were.
class CryStringTest : public testing::Test {
 protected:
  // The baselines are taken afresh for each test, so strings or blocks already alive elsewhere in
  // the process do not disturb the comparison.
  void SetUp() override {
    bytes_ = GetStringBytes();
    blocks_ = CryMemoryGetNumAllocated();
  }
  // Runs after the test body has returned and its local strings are destroyed. Equality is asked
  // for, so a block released twice shows as well as one that was kept.
  void TearDown() override {
    EXPECT_EQ(GetStringBytes(), bytes_) << "string bytes left behind";
    EXPECT_EQ(CryMemoryGetNumAllocated(), blocks_) << "blocks left behind";
  }
  int bytes_ = 0;
  int blocks_ = 0;
};

// Built from GetLength and not from the terminator, so a wrong length or an embedded NUL shows up
// in the comparison.
std::string Text(const CryString& s) { return std::string(s.c_str(), s.GetLength()); }

TEST_F(CryStringTest, EmptyStringsShareTheStaticBlockAndCostNothing) {
  CryString a;
  CryString b(nullptr);
  CryString c("");
  const char* range = "abc";
  // A range whose two ends are equal is empty even though the pointer leads to text.
  CryString d(range, range);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.c_str(), c.c_str());
  EXPECT_EQ(a.c_str(), d.c_str());
  // A negative count marks the static block. Copying and assigning it must leave the count alone,
  // which the comparison with copy checks below.
  EXPECT_LT(a.GetRefCount(), 0);
  CryString copy(a);
  CryString assigned;
  assigned = c;
  EXPECT_EQ(copy.GetRefCount(), a.GetRefCount());
  EXPECT_EQ(GetStringBytes(), bytes_);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_STREQ(a, "");
}

TEST_F(CryStringTest, ConstructionCopiesExactly) {
  CryString s("hello");
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_EQ(s.GetCapacity(), 5);
  EXPECT_EQ(s.GetRefCount(), 1);
  // A block counts as its capacity plus 13 bytes: 5 + 13 here, 8 + 13 = 21 and 4 + 13 = 17 in
  // later tests.
  EXPECT_EQ(GetStringBytes(), bytes_ + 5 + 13);
  const char* text = "abcdef";
  CryString r(text + 1, text + 4);
  EXPECT_EQ(Text(r), "bcd");
  // In the source the character after the range is 'e', so the 0 has to be written by the string
  // itself.
  EXPECT_EQ(r.c_str()[3], 0);
}

TEST_F(CryStringTest, AppendingToEmptyGrowsToEight) {
  CryString s;
  s.Append("abc");
  EXPECT_EQ(s.GetLength(), 3);
  // The first append to an empty string takes room for 8 although 3 would do; a constructor takes
  // the exact length instead.
  EXPECT_EQ(s.GetCapacity(), 8);
  EXPECT_EQ(GetStringBytes(), bytes_ + 21);
  s.AppendChars("defgh", 5);  // fits exactly in place
  EXPECT_EQ(s.GetCapacity(), 8);
  EXPECT_EQ(Text(s), "abcdefgh");
  s.Append("i");
  // Nine characters no longer fit in 8, so the capacity becomes the larger of 2 * 8 and 9.
  EXPECT_EQ(s.GetCapacity(), 16);  // twice the old length
  s.Append(nullptr);
  // 9 + 9 = 18 exceeds 16, so the string moves to a new block while its old one is still the
  // source; the old block must outlive the copying.
  s.Append(s);  // appending itself
  EXPECT_EQ(Text(s), "abcdefghiabcdefghi");
}

TEST_F(CryStringTest, CopiesShareUntilOneIsModified) {
  CryString a("0123456789");
  CryString b = a;
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.GetRefCount(), 2);
  b.Append("abc");
  EXPECT_EQ(Text(a), "0123456789");
  EXPECT_EQ(Text(b), "0123456789abc");
  // b leaves the shared block and grows by the append rule at once: the larger of 2 * 10 and 13.
  EXPECT_EQ(b.GetCapacity(), 20);
  EXPECT_EQ(a.GetRefCount(), 1);
  EXPECT_EQ(b.GetRefCount(), 1);

  // Every in-place modification takes a block of its own first.
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no wrapper type.
    void (*modify)(CryString&);
    const char* expected;
  } cases[] = {
      {"ReplaceChar", [](CryString& s) { s.ReplaceChar('1', 'x'); }, "0x23456789"},
      {"Replace", [](CryString& s) { s.Replace("23", "-"); }, "01-456789"},
      {"EraseFront", [](CryString& s) { s.EraseFront(8); }, "89"},
      {"ToLower", [](CryString& s) { s.ToLower(); }, "0123456789"},
      {"TrimRight", [](CryString& s) { s.Append("  "); s.TrimRight(); }, "0123456789"},
      {"resize", [](CryString& s) { s.resize(3, '.'); }, "012"},
      {"AppendFill", [](CryString& s) { s.AppendFill(2, '!'); }, "0123456789!!"},
      {"AppendSlash", [](CryString& s) { s.AppendSlash(); }, "0123456789/"},
      {"Reserve", [](CryString& s) { s.Reserve(40); }, "0123456789"},
      {"AssignChars", [](CryString& s) { s.AssignChars("xy", 2); }, "xy"},
      {"MakeUnique", [](CryString& s) { s.MakeUnique(); }, "0123456789"},
      {"Format", [](CryString& s) { s.Format("%d-%s", 42, "z"); }, "42-z"},
  };
  // Three strings hold the block at the start of a round: a, shared and other. After the
  // modification only two may remain. That holds even for ToLower, Reserve and MakeUnique, which
  // leave this text as it was: they must still have taken a block of their own. shared and other
  // end with the round, so the next one starts again from a alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryString shared = a;
    CryString other = a;
    c.modify(other);
    EXPECT_EQ(Text(other), c.expected);
    EXPECT_EQ(Text(shared), "0123456789");
    EXPECT_EQ(Text(a), "0123456789");
    EXPECT_EQ(a.GetRefCount(), 2);  // a and shared
  }
}

TEST_F(CryStringTest, AssignmentReusesAnUnsharedBlock) {
  CryString s("a longer text");
  const char* block = s.c_str();
  s = "short";
  EXPECT_EQ(s.c_str(), block);
  EXPECT_EQ(s.GetCapacity(), 13);
  EXPECT_EQ(Text(s), "short");
  // Source and destination overlap in the same block, so the characters must be moved in a way
  // that allows overlap.
  s.AssignChars(s.c_str() + 1, 3);  // from its own characters
  EXPECT_EQ(Text(s), "hor");
  s = "a text longer than thirteen";
  EXPECT_NE(s.c_str(), block);
  // 27 is the exact length of the new text; assignment does not double as appending does.
  EXPECT_EQ(s.GetCapacity(), 27);
  s.Assign(static_cast<const char*>(nullptr));
  EXPECT_EQ(s.GetLength(), 0);
  CryString t("x");
  CryString& same = t;
  // Giving up the old block before taking hold of the new one would free the very text being
  // assigned.
  t = same;  // self-assignment
  EXPECT_EQ(Text(t), "x");
  CryString moved(std::move(t));
  EXPECT_EQ(Text(moved), "x");
  // A moved-from string is a valid empty one, and the next line assigns to it.
  EXPECT_TRUE(t.IsEmpty());
  t = std::move(moved);
  EXPECT_EQ(Text(t), "x");
  t.Reset();
  EXPECT_TRUE(t.IsEmpty());
}

TEST_F(CryStringTest, ComparisonsAreByUnsignedBytes) {
  // The results are exactly -1, 0 or 1. The byte 0xe0 is 224 unsigned and so sorts after 'a' (97);
  // read as a signed char it would be -32 and sort before it.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"b", "abc", 1},
               {"", "a", -1},     {"a", "", 1},       {"\xe0", "a", 1}};
  for (const Case& c : cases) {
    CryString a(c.a), b(c.b);
    EXPECT_EQ(a.Compare(b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(a.Compare(c.b), c.expected);
    EXPECT_EQ(a.Equals(b), c.expected == 0);
    EXPECT_EQ(a.Equals(c.b), c.expected == 0);
    EXPECT_EQ(StringLess(a, b), c.expected < 0);
    EXPECT_EQ(StringEquals(c.a, c.b), c.expected == 0);
  }
  CryString s("abcdef");
  // The last argument limits this string's side only and is cut to its length; the other side
  // counts in full. When the common part is equal, the shorter side is the lesser. Below, "abc"
  // against 6 characters gives -1, "abc" against "ab" gives 1, and a limit of 10 is cut to 6,
  // still less than 8.
  EXPECT_EQ(s.CompareN("abcxyz", 3, 3), 0);
  EXPECT_EQ(s.CompareN("abcxyz", 6, 3), -1);  // only 3 compared, the other range is longer
  EXPECT_EQ(s.CompareN("abd", 3, 3), -1);
  EXPECT_EQ(s.CompareN("ab", 2, 3), 1);
  EXPECT_EQ(s.CompareN("abcdefgh", 8, 10), -1);
  EXPECT_EQ(s.CompareN("x", 1, 0), -1);
  EXPECT_FALSE(StringEquals("abc", "ABC"));

  std::map<CryString, int, CryStringLess> sorted{{CryString("b"), 2}, {CryString("a"), 1}, {CryString("c"), 3}};
  EXPECT_EQ(Text(sorted.begin()->first), "a");
}

TEST_F(CryStringTest, Searching) {
  CryString s("path/to/file");
  EXPECT_EQ(s.FindString("to"), 5);
  EXPECT_EQ(s.FindString("to", 6), -1);
  // An empty pattern is found at the start position itself, up to and including the length (12);
  // one further is out of range.
  EXPECT_EQ(s.FindString("", 12), 12);
  EXPECT_EQ(s.FindString("", 13), -1);
  EXPECT_EQ(s.FindChar('/'), 4);
  EXPECT_EQ(s.FindChar('/', 5), 7);
  // Searching for NUL finds the terminator, whose index is the length.
  EXPECT_EQ(s.FindChar(0), 12);
  EXPECT_EQ(s.FindChar('x', 13), -1);
  EXPECT_EQ(s.FindLastSlash(), 7);
  EXPECT_EQ(CryString("none").FindLastSlash(), -1);
}

TEST_F(CryStringTest, SubstringsAndConcatenation) {
  CryString five("abcde");
  EXPECT_TRUE(five.Substring(5, 2).IsEmpty());
  CryString six("abcdef");
  // A negative count means the rest of the text, and a count that is too large is cut to it.
  EXPECT_EQ(Text(six.Substring(2, -1)), "cdef");
  EXPECT_EQ(Text(six.Substring(4, 10)), "ef");
  EXPECT_EQ(Text(six.Substring(1, 2)), "bc");
  EXPECT_EQ(six.Substring(1, 2).GetCapacity(), 2);
  EXPECT_TRUE(six.Substring(1, 0).IsEmpty());
  // 2 + INT_MAX does not fit an int, so the count has to be compared with what is left, not added
  // to the position.
  EXPECT_EQ(Text(six.Substring(2, INT_MAX)), "cdef");
  CryString joined = six.Concat("gh");
  EXPECT_EQ(Text(joined), "abcdefgh");
  // Concat grows as an append would: the larger of 2 * 6 and 8. PrependSlash below takes exactly 1
  // + 6.
  EXPECT_EQ(joined.GetCapacity(), 12);
  EXPECT_EQ(Text(six), "abcdef");
  CryString same = six.Concat("");
  EXPECT_EQ(same.c_str(), six.c_str());  // nothing appended: still shared
  EXPECT_EQ(Text(six.Concat(five)), "abcdefabcde");
  CryString slash = PrependSlash(six);
  EXPECT_EQ(Text(slash), "/abcdef");
  EXPECT_EQ(slash.GetCapacity(), 7);
  EXPECT_EQ(Text(PrependSlash(CryString())), "/");
}

TEST_F(CryStringTest, Replace) {
  // Matches are taken from left to right without overlap, so "aaa" gives "b" and a leftover "a".
  // Inserted text is not searched again, or "a" to "aa" would not end. An empty pattern matches
  // nothing, and a null replacement deletes.
  struct Case {
    const char* text;
    const char* pattern;
    const char* with;
    const char* expected;
  } cases[] = {
      {"xabyab", "ab", "", "xy"},     {"aaa", "aa", "b", "ba"},     {"abc", "b", "XYZ", "aXYZc"},
      {"abc", "q", "r", "abc"},       {"abc", "", "r", "abc"},      {"abab", "ab", nullptr, ""},
      {"a.b.c", ".", "::", "a::b::c"}, {"aaaa", "a", "aa", "aaaaaaaa"},
  };
  for (const Case& c : cases) {
    CryString s(c.text);
    s.Replace(c.pattern, c.with);
    EXPECT_EQ(Text(s), c.expected) << c.text << " / " << c.pattern;
  }
  // Occurrences behind an embedded NUL are replaced too.
  const char raw[] = "ab\0ab";
  // The range constructor is needed here: one that reads up to the terminator would stop after the
  // first "ab".
  CryString embedded(raw, raw + 5);
  embedded.Replace("ab", "x");
  EXPECT_EQ(embedded.GetLength(), 3);
  EXPECT_EQ(std::string(embedded.c_str(), 3), std::string("x\0x", 3));
  // No occurrence: a shared block stays shared.
  CryString a("hello");
  CryString b = a;
  b.Replace("z", "y");
  EXPECT_EQ(a.c_str(), b.c_str());
}

TEST_F(CryStringTest, TrimEraseResizeFill) {
  // TrimRight leaves the first character in place even when it is a blank, so three blanks become
  // one and not an empty string.
  struct Case {
    const char* text;
    const char* expected;
  } trims[] = {{"ab  ", "ab"}, {"   ", " "}, {" ", " "}, {"a\t\n", "a"}, {"ab", "ab"}, {"", ""}};
  for (const Case& c : trims) {
    CryString s(c.text);
    s.TrimRight();
    EXPECT_EQ(Text(s), c.expected) << '"' << c.text << '"';
  }
  CryString e("abc");
  e.EraseFront(10);
  EXPECT_EQ(e.GetLength(), 0);
  EXPECT_EQ(e.GetCapacity(), 3);  // the block is kept
  CryString f("abcdef");
  f.EraseFront(2);
  EXPECT_EQ(Text(f), "cdef");
  f.EraseFront(0);
  EXPECT_EQ(Text(f), "cdef");

  CryString r("abc");
  r.resize(6, '-');
  EXPECT_EQ(Text(r), "abc---");
  r.resize(2, '-');
  EXPECT_EQ(Text(r), "ab");

  CryString fill("abc");  // capacity 3: exact new block
  fill.AppendFill(2, 'z');
  EXPECT_EQ(Text(fill), "abczz");
  // AppendFill takes the exact 3 + 2 when it must grow, where Append would have taken 6.
  EXPECT_EQ(fill.GetCapacity(), 5);
  fill.Reserve(20);
  fill.AppendFill(3, 'y');  // in place
  EXPECT_EQ(fill.GetCapacity(), 20);
  EXPECT_EQ(Text(fill), "abczzyyy");
  fill.AppendFill(0, 'q');
  EXPECT_EQ(Text(fill), "abczzyyy");
}

TEST_F(CryStringTest, Reserve) {
  CryString s("abc");
  s.Reserve(0);  // capacity equals length: nothing
  EXPECT_EQ(s.GetCapacity(), 3);
  s.Reserve(10);
  EXPECT_EQ(s.GetCapacity(), 10);
  EXPECT_EQ(Text(s), "abc");
  s.Reserve(5);  // smaller and not 0: nothing
  EXPECT_EQ(s.GetCapacity(), 10);
  // Zero asks for the capacity to be cut to the length; other values can only raise it.
  s.Reserve(0);
  EXPECT_EQ(s.GetCapacity(), 3);
  EXPECT_EQ(Text(s), "abc");
  // Erasing leaves the block with length 0; the Reserve(0) that follows gives it back.
  s.EraseFront(3);
  s.Reserve(0);
  EXPECT_EQ(s.GetRefCount(), CryString().GetRefCount());  // back to the static empty string
}

TEST_F(CryStringTest, CaseAndFormat) {
  CryString s("MiXeD Case 123 \xc3\x84");
  s.ToLower();
  EXPECT_EQ(Text(s), "mixed case 123 \xc3\x84");  // only ASCII letters change
  CryString m("ABC Def \xc3\x84Z");
  m.MakeLower();
  EXPECT_EQ(Text(m), "abc def \xc3\x84z");
  // The length counts bytes: 8 for "ABC Def ", 2 for the UTF-8 letter and 1 for the last.
  EXPECT_EQ(m.GetLength(), 11);
  // The literal is split because "\xffB" would take the B as another hex digit. 0xff occurs in no
  // valid UTF-8 text, and it must pass through unchanged.
  CryString invalid("A\xff" "B");
  invalid.MakeLower();
  EXPECT_EQ(Text(invalid), "a\xff" "b");
  std::string longText(5000, 'Q');
  CryString big(longText.c_str());
  big.MakeLower();
  EXPECT_EQ(Text(big), std::string(5000, 'q'));

  CryString f;
  f.Format("%s=%05d", "key", 42);
  EXPECT_EQ(Text(f), "key=00042");
  // The argument points into the string's own block, so the result must be complete before the old
  // text is overwritten or released.
  f.Format("%s!", f.c_str());  // its own text as an argument
  EXPECT_EQ(Text(f), "key=00042!");
  f.Format("%s", "");
  EXPECT_TRUE(f.IsEmpty());
  std::string wide(3000, 'w');
  f.Format("[%s]", wide.c_str());
  EXPECT_EQ(f.GetLength(), 3002);
}

TEST_F(CryStringTest, BlockManagement) {
  CryString s;
  // Sets the length as well as the capacity and leaves the characters to the caller.
  s.AllocBuffer(4);
  std::memcpy(s.GetData(), "wxyz", 4);
  EXPECT_EQ(Text(s), "wxyz");
  EXPECT_EQ(GetStringBytes(), bytes_ + 17);
  // ConcatBuffers and AllocBuffer attach another block without releasing the one held before. The
  // header must therefore be fetched before the call, since s no longer leads to it afterwards,
  // and freed by the caller; otherwise TearDown reports it.
  CryString::Header* previous = s.GetHeader();
  EXPECT_EQ(s.ConcatBuffers("ab", 2, "cde", 3), 5);
  EXPECT_EQ(Text(s), "abcde");
  EXPECT_EQ(s.GetCapacity(), 8);
  CryString::FreeBlock(previous);  // the caller releases the block it held
  previous = s.GetHeader();
  s.AllocBuffer(0);
  CryString::FreeBlock(previous);
  EXPECT_EQ(s.GetRefCount(), CryString().GetRefCount());
  // The string-byte helpers.
  int raised = AddStringBytes(5);
  EXPECT_EQ(raised, GetStringBytes());
  EXPECT_EQ(raised, bytes_ + 5);
  // Takes the 5 back, or the check in TearDown would count them as left behind.
  AddStringBytes(-5);
  EXPECT_EQ(StrLenOrZero(nullptr), 0);
  EXPECT_EQ(StrLenOrZero("abc"), 3);
  EXPECT_EQ(StrChrOrNull(nullptr, 'a'), nullptr);
  EXPECT_STREQ(StrChrOrNull("abc", 'b'), "bc");
  EXPECT_EQ(StrStrOrNull(nullptr, "a"), nullptr);
  EXPECT_STREQ(StrStrOrNull("abc", "bc"), "bc");
}

// A result longer than a block's 32-bit length can hold is an allocation that cannot be served: the
// process ends through the memory manager's failure path instead of wrapping the length and writing
// past a short block.
TEST(CryStringDeathTest, ResultsTooLongForTheLengthFieldTakeTheFailurePath) {
  // In this style the child process runs the test binary anew instead of carrying on from a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char kFailed[] = "Memory allocation for [0-9]+ bytes failed";
  // 2,200 matches each growing by 999,999 characters: about 2.2 billion characters.
  EXPECT_EXIT(
      {
        CryString s(std::string(2200, 'a').c_str());
        std::string with(1000000, 'w');
        s.Replace("a", with.c_str());
      },
      testing::ExitedWithCode(255), kFailed);
  // The lengths themselves are checked before a character is read.
  EXPECT_EXIT(
      {
        static const char kText[] = "abc";
        CryString s;
        s.ConcatBuffers(kText, INT_MAX, kText, 1);
      },
      testing::ExitedWithCode(255), kFailed);
  // 3 + INT_MAX would wrap to a negative length, so the sum must be checked before it is used.
  EXPECT_EXIT(
      {
        CryString s("abc");
        s.AppendFill(INT_MAX, 'x');
      },
      testing::ExitedWithCode(255), kFailed);
}

// Strings that share blocks are copied, modified and destroyed on several threads; afterwards the
// counter and the library's block count are back where they were.
TEST_F(CryStringTest, SharedStringsOnManyThreads) {
  CryString seed("shared text that every thread starts from");
  std::vector<CryString> pool(16, seed);
  // Holds the threads back until all eight exist, so that they work on the shared blocks at the
  // same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 4000; ++i) {
        // The pool itself is only read here. What the threads change together is the reference
        // count of the one block behind all 16 entries.
        CryString mine = pool[(t + i) % pool.size()];  // shares a block read by other threads
        CryString copy = mine;
        // Append moves copy to a block of its own, so ReplaceChar then writes where no other
        // thread reads; mine must still show the old text.
        copy.Append("!");
        copy.ReplaceChar('e', 'E');
        if (Text(mine) != "shared text that every thread starts from") mismatches.fetch_add(1);
        if (copy.GetLength() != mine.GetLength() + 1) mismatches.fetch_add(1);
        CryString sub = mine.Substring(7, 4);
        if (Text(sub) != "text") mismatches.fetch_add(1);
      }
    });
  }
  go = true;
  // The counts below are exact only once each thread has ended and its local strings are gone.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // seed and the 16 pool entries; a lost or doubled count from the threads would show here.
  EXPECT_EQ(seed.GetRefCount(), 17);
  pool.clear();
  EXPECT_EQ(seed.GetRefCount(), 1);
}

}  // namespace
