// Path helpers of the engine base: the tables of joining, splitting and mount-path normalising.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/path_helpers.h"

namespace {

// Runs tables of inputs through the path helpers and compares the resulting text, with S() turning
// a CryString into a std::string so that contents are compared and printed. The tables pin down
// how slashes, backslashes, drive colons and empty strings are treated. The last test covers the
// thin wrappers for memory, atomics, time and directory entries.
std::string S(const CryString& s) { return std::string(s.c_str()); }

// One table row; b is the second argument for JoinPath, and the tables for one-argument helpers
// leave it empty and unused.
struct Case2 {
  const char* a;
  const char* b;
  const char* expected;
};

TEST(PathHelpers, JoinPath) {
  // Separators at the seam collapse into one. A leading separator on the second part wins and
  // keeps its kind, as in "a\" + "\b" giving "a\b"; in that case the second part's trailing
  // separator is dropped too, so "a/" + "/b/" gives "a/b" while "a" + "b/" keeps its slash.
  Case2 cases[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"},     {"a\\", "b", "a/b"}, {"a/", "/b/", "a/b"},
      {"a", "b/", "a/b/"}, {"", "b", "b"},         {"a", "", "a/"},     {"a\\", "\\b", "a\\b"},
      {"/", "/x", "/x"},   {"dir", "\\x\\", "dir\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(JoinPath(c.a, c.b)), c.expected) << c.a << " + " << c.b;
}

TEST(PathHelpers, TrailingSlashesAndForwardSlashes) {
  // Adding replaces a final backslash with a slash but leaves inner ones alone. Stripping removes
  // a single separator, so "a//" becomes "a/".
  struct Case {
    const char* in;
    const char* added;
    const char* stripped;
    const char* forward;
  } cases[] = {
      {"", "", "", ""},
      {"a", "a/", "a", "a"},
      {"a/", "a/", "a", "a/"},
      {"a\\", "a/", "a", "a/"},
      {"a//", "a//", "a/", "a//"},
      {"c:\\x\\y", "c:\\x\\y/", "c:\\x\\y", "c:/x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(AddTrailingSlash(c.in)), c.added) << c.in;
    EXPECT_EQ(S(StripTrailingSlash(c.in)), c.stripped) << c.in;
    EXPECT_EQ(S(ToForwardSlashes(c.in)), c.forward) << c.in;
  }
  // A copy that needs no change shares the argument's block.
  CryString path("already/clean");
  CryString copy = ToForwardSlashes(path);
  EXPECT_EQ(copy.c_str(), path.c_str());
  CryString original("x\\y");
  CryString changed = ToForwardSlashes(original);
  EXPECT_EQ(S(original), "x\\y") << "the argument is never changed";
}

TEST(PathHelpers, DirectoryPartAndSplitting) {
  // A colon ends the directory part just like a slash. Without any separator the whole input comes
  // back, unlike SplitPathParts, which then gives an empty directory.
  Case2 dirs[] = {{"a/b/c.txt", "", "a/b/"}, {"c:file", "", "c:"}, {"plain", "", "plain"}, {"a\\b", "", "a\\"}};
  for (const auto& c : dirs) EXPECT_EQ(S(GetDirectoryPart(c.a)), c.expected) << c.a;

  // The extension begins after the first dot of the file name, so "a.tar.gz" splits into "a" and
  // "tar.gz". Dots in directories do not count.
  struct Split {
    const char* in;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"dir/file.txt", "dir/", "file", "txt"},
      {"c:file", "c:", "file", ""},
      {".hidden", "", "", "hidden"},
      {"a.tar.gz", "", "a", "tar.gz"},
      {"x/y.z/file", "x/y.z/", "file", ""},
      {"d\\n.e", "d\\", "n", "e"},
      {"", "", "", ""},
      {"dir/", "dir/", "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to prove that each output is overwritten even when its part is empty.
    CryString dir("old"), name("old"), ext("old");
    SplitPathParts(c.in, dir, name, ext);
    EXPECT_EQ(S(dir), c.dir) << c.in;
    EXPECT_EQ(S(name), c.name) << c.in;
    EXPECT_EQ(S(ext), c.ext) << c.in;
    CryString dir2, name2;
    SplitPathDirName(c.in, dir2, name2);
    EXPECT_EQ(S(dir2), c.dir);
    EXPECT_EQ(S(name2), c.name);
  }
}

TEST(PathHelpers, FirstAndLastDirectoryName) {
  // A directory name needs a separator on both sides: "master/x" has none in front, so it yields
  // nothing, and the final "x.exe" counts as a file.
  struct Case {
    const char* in;
    const char* first;
    const char* last;
  } cases[] = {
      {"/master/bin32/x.exe", "master", "bin32"},
      {"c:/game/x", "game", "game"},
      {"master/x", "", ""},
      {"c:/game/data/file.pak", "game", "data"},
      {"c:/file.pak", "", ""},
      {"\\a\\b\\c\\", "a", "c"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(GetFirstDirectoryName(c.in)), c.first) << c.in;
    EXPECT_EQ(S(GetLastDirectoryName(c.in)), c.last) << c.in;
  }
}

TEST(PathHelpers, NormalizeMountPath) {
  // Mount paths are lower-cased, use forward slashes and lose trailing slashes and blanks. A
  // leading slash is added unless the path is empty, starts with a dot or has a drive, but a lone
  // "/" survives.
  Case2 cases[] = {
      {"Game\\Bin32\\", "", "/game/bin32"}, {"/", "", "/"},          {"c:/X", "", "c:/x"},
      {"./x", "", "./x"},                  {"", "", ""},             {"Data/Paks  ", "", "/data/paks"},
      {"/Master/", "", "/master"},         {"a", "", "/a"},          {"\\", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(NormalizeMountPath(c.a)), c.expected) << c.a;
  EXPECT_EQ(S(PrependSlash("x")), "/x");
}

TEST(PathHelpers, BufferFormsAndFileNamePart) {
  char out[260];
  // Unlike NormalizeMountPath, this lowers the drive letter but keeps the case of "Game".
  NormalizePathBuffer(out, "C:\\Game\\");
  EXPECT_STREQ(out, "c:/Game");
  NormalizePathBuffer(out, "");
  EXPECT_STREQ(out, "");
  char16_t wide[260];
  NormalizePathBuffer(wide, u"D:\\\\x\\");
  EXPECT_EQ(std::u16string(wide), u"d:/x");
  const char* plain = "file.txt";
  // Compares pointers: the result points into the argument, not at a copy.
  EXPECT_EQ(GetFileNamePart(plain), plain);
  EXPECT_STREQ(GetFileNamePart("a/b\\c:d.txt"), "d.txt");
  EXPECT_STREQ(GetFileNamePart("dir/"), "");
}

TEST(PathHelpers, Wrappers) {
  unsigned char a[16], b[16];
  memset(a, 0x10, 16);
  memset(b, 0x10, 16);
  EXPECT_EQ(CompareDigest16(a, b), 0);
  b[15] = 0xF0;  // unsigned bytes: 0xF0 > 0x10
  EXPECT_EQ(CompareDigest16(a, b), -1);
  EXPECT_EQ(CompareDigest16(b, a), 1);
  a[0] = 0x11;
  EXPECT_EQ(CompareDigest16(a, b), 1) << "the first difference decides";

  int32_t counter = 5;
  // AtomicAdd returns the value before the addition, while the other two return the value after: 5
  // becomes 8, then 9, then 8.
  EXPECT_EQ(AtomicAdd(&counter, 3), 5);
  EXPECT_EQ(AtomicIncrement(&counter), 9);
  EXPECT_EQ(AtomicDecrement(&counter), 8);
  char buf[8] = "abcdefg";
  // Source and destination overlap; a plain forward byte copy would smear the first letter and
  // give "aaaaefg".
  MoveBytes(buf + 1, buf, 3);
  EXPECT_STREQ(buf, "aabcefg");
  CopyBytes(buf, "xy", 2);
  // CopyBytes wrote no terminator, so these zeros end the string.
  ZeroBytes(buf + 2, 6);
  EXPECT_STREQ(buf, "xy");
  EXPECT_STREQ(FindLastSlashChar("a/b/c"), "/c");
  EXPECT_STREQ(FindText("hello world", "wor"), "world");
  uint64_t t1 = GetInterruptTime(), t2 = GetInterruptTime();
  EXPECT_GE(t2, t1);
  int64_t now = 0;
  EXPECT_EQ(Time64(&now), now);
  tm local{};
  EXPECT_TRUE(LocalTime64(&now, &local));
  EXPECT_EQ(MakeTime64(&local), now);

  dirent_t entry{};
  strcpy(entry.cFileName, "name.pak");
  entry.dwFileAttributes = 0x20;
  EXPECT_STREQ(GetEntryName(&entry), "name.pak");
  EXPECT_TRUE(IsNotDirectory(&entry));
  // The value 0x10 marks a directory, whereas 0x20 above does not.
  entry.dwFileAttributes = 0x10;
  EXPECT_FALSE(IsNotDirectory(&entry));
}

}  // namespace
