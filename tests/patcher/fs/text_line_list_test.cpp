// Text line lists: splitting in place at CR and LF, loading from memory and from files.
#include "patcher/fs/text_line_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_test_support.h"

namespace {

// Each string is built from the C string that Line(i) returns, so it stops at the first NUL even
// where the stored line holds more bytes.
std::vector<std::string> Lines(const TextLineList& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.emplace_back(list.Line(i));
  return lines;
}

TEST(TextLineListTest, SplitsAtLineEnds) {
  using V = std::vector<std::string>;
  struct Case {
    // A std::string keeps the byte count when the text has an inner NUL: "x\0y\nz\n" passes all
    // six bytes to the load, where a plain C string would pass one.
    std::string text;
    V lines;
  };
  // Runs of CR and LF give no empty entries, so "a\r\n\r\nb\n" lists two lines, while spaces at
  // either end of a line stay.
  const Case cases[] = {
      {"a\r\n\r\nb\n", V{"a", "b"}},
      {"a\nb", V{"a"}},  // a last line without a line end is not listed
      {"", V{}},
      {"\r\n\n\r", V{}},
      {"  lead\rtrail  \n", V{"  lead", "trail  "}},
      {std::string("x\0y\nz\n", 6), V{"x", "z"}},  // an inner NUL ends the visible text only
      {"/bin32/Lumenfield.exe\r\n/bin32/crynetwork.dll\n/bin32/some space inside/crynetwork.dll\r\n"
       "/bin32/cryphysics.dll\r\n",
       V{"/bin32/Lumenfield.exe", "/bin32/crynetwork.dll", "/bin32/some space inside/crynetwork.dll",
         "/bin32/cryphysics.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextLineList list;
    EXPECT_TRUE(list.LoadFromMemory(c.text.data(), static_cast<int32_t>(c.text.size())));
    EXPECT_EQ(Lines(list), c.lines);
  }
}

TEST(TextLineListTest, ReloadAndClear) {
  TextLineList list;
  EXPECT_EQ(list.Count(), 0);
  // The length leaves out the literal's terminating NUL: "one\n" and "two\n" are four bytes each.
  ASSERT_TRUE(list.LoadFromMemory("one\ntwo\n", 8));
  EXPECT_EQ(list.Count(), 2);
  ASSERT_TRUE(list.LoadFromMemory("three\n", 6));  // a second load replaces the first
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"three"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // A null pointer is refused only with a nonzero length; with length 0 it loads as an empty text.
  EXPECT_FALSE(list.LoadFromMemory(nullptr, 4));
  EXPECT_FALSE(list.LoadFromMemory("x", -1));
  EXPECT_TRUE(list.LoadFromMemory(nullptr, 0));
  EXPECT_EQ(list.Count(), 0);
}

TEST(TextLineListTest, LoadsFilesAndLogsMissingOnes) {
  cvtest::TempDir dir;
  cvtest::LogRecorder log;
  std::string path = dir / "deleted.txt";
  std::string text;
  // The names have one to four digits, so the text comes to 98890 bytes (5000 x 16 + 18890
  // digits).
  for (int i = 0; i < 5000; ++i) text += "/data/file" + std::to_string(i) + ".dat\r\n";
  fstest::WriteHostFile(path, text);
  TextLineList list;
  ASSERT_TRUE(list.LoadFromFile(path.c_str()));
  // Stops the test on a wrong count, since Line(4999) below needs all 5000 entries.
  ASSERT_EQ(list.Count(), 5000);
  EXPECT_STREQ(list.Line(0), "/data/file0.dat");
  EXPECT_STREQ(list.Line(4999), "/data/file4999.dat");

  std::string missing = dir / "none.txt";
  EXPECT_FALSE(list.LoadFromFile(missing.c_str()));
  EXPECT_TRUE(log.ContainsAt(K7LOG_WARNING, "can't open file: " + missing + "!")) << log.All();
}

TEST(TextLineListTest, SelfTestPrintsTheSampleLines) {
  // Capture has to start before SelfTest prints; GetCapturedStdout then ends it and restores
  // stdout.
  testing::internal::CaptureStdout();
  TextLineList::SelfTest();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "line(0): /bin32/Lumenfield.exe\nline(1): /bin32/crynetwork.dll\n"
            "line(2): /bin32/some space inside/crynetwork.dll\nline(3): /bin32/cryphysics.dll\n");
}

}  // namespace
