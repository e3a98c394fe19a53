// Path texts: the tables of joining, normalising, simplifying and taking paths apart.
#include <gtest/gtest.h>

#include <string>

#include "common/path/paths.h"

namespace {

// One row for functions that take two texts: a and b go in as the arguments in that order, and
// expected is the whole output. Simplify uses b for the separator, and the joining rows may hold
// null in either.
struct Case2 {
  const char* a;
  const char* b;
  const char* expected;
};

TEST(PathTexts, NormalizeAndSeparators) {
  // One input goes through all three conversions. Each folds a run of separators into one, even at
  // the start, so "//server/share" loses a slash. Only CvNormalizePath lowers the drive letter,
  // and only for a single letter with a separator after the colon: "Z:/" becomes "z:/", while "D:"
  // and "ab:/x" stay.
  struct Case {
    const char* in;
    const char* unix_form;
    const char* dos_form;
    const char* normal;
  } cases[] = {
      {"C:\\Game\\\\Bin//x", "C:/Game/Bin/x", "C:\\Game\\Bin\\x", "c:/Game/Bin/x"},
      {"//server/share", "/server/share", "\\server\\share", "/server/share"},
      {"a", "a", "a", "a"},
      {"", "", "", ""},
      {"D:", "D:", "D:", "D:"},
      {"Z:/", "Z:/", "Z:\\", "z:/"},
      {"ab:/x", "ab:/x", "ab:\\x", "ab:/x"},
  };
  char out[260];
  for (const auto& c : cases) {
    CvToUnixPath(out, sizeof(out), c.in);
    EXPECT_STREQ(out, c.unix_form) << c.in;
    CvToDosPath(out, sizeof(out), c.in);
    EXPECT_STREQ(out, c.dos_form) << c.in;
    CvNormalizePath(out, sizeof(out), c.in);
    EXPECT_STREQ(out, c.normal) << c.in;
  }
  // In place and cut to the size.
  char inplace[] = "a\\\\b";
  // Input and output are the same buffer here, which works out because folding separators never
  // makes the text longer.
  CvToUnixPath(inplace, sizeof(inplace), inplace);
  EXPECT_STREQ(inplace, "a/b");
  char small[4];
  CvNormalizePath(small, sizeof(small), "abcdef");
  EXPECT_STREQ(small, "abc");
  char16_t wide[260];
  // The wide overloads take their size in characters, not bytes, hence 260 and not sizeof.
  CvNormalizePath(wide, 260, u"C:\\\u00e9\\\\x");
  EXPECT_EQ(std::u16string(wide), u"c:/\u00e9/x");
}

TEST(PathTexts, ConcatAndResolve) {
  // The joined text comes out normalised, with one slash at the seam even for "d/" and "/n". A
  // null or empty side adds nothing, and two such sides give ".".
  Case2 cases[] = {
      {"c:\\a\\\\b", "x/y", "c:/a/b/x/y"}, {"C:\\a", nullptr, "c:/a"}, {"", "", "."},
      {nullptr, nullptr, "."},             {nullptr, "n", "n"},        {"d/", "/n", "d/n"},
      {"", "b", "b"},                      {"/", "x", "/x"},
  };
  char out[260];
  for (const auto& c : cases) {
    CvConcatPath(out, sizeof(out), c.a, c.b);
    EXPECT_STREQ(out, c.expected) << (c.a ? c.a : "null") << " + " << (c.b ? c.b : "null");
  }
  // The second name replaces the last part of the first path; a bare file name counts as lying in
  // ".".
  CvResolveRelPath(out, sizeof(out), "data/config/main.cfg", "other.cfg");
  EXPECT_STREQ(out, "data/config/other.cfg");
  CvResolveRelPath(out, sizeof(out), "main.cfg", "other.cfg");
  EXPECT_STREQ(out, "./other.cfg");
  char16_t wide[260];
  CvConcatPath(wide, 260, u"C:\\a", u"b");
  EXPECT_EQ(std::u16string(wide), u"c:/a/b");
}

TEST(PathTexts, Simplify) {
  // A ".." cancels the part before it. With none left to cancel it is kept in a relative path
  // ("../../a/../b" gives "../../b") but dropped at a root ("/a/../.." gives "/"). Doubled
  // separators are not folded here.
  Case2 cases[] = {
      {"a/./b/../c", "/", "a/c"},
      {"/a/b", "/", "/a/b"},
      {"c:/a/b/patcher.exe/../..", "/", "c:/a"},
      {"a/../b", "/", "b"},
      {"./a", "/", "a"},
      {"a/..", "/", ""},
      {"../a", "/", "../a"},
      {"../../a/../b", "/", "../../b"},
      {"/..", "/", "/"},
      {"/a/../..", "/", "/"},
      {"c:/..", "/", "c:/"},
      {"a//b", "/", "a//b"},
      {"a\\b\\..\\c", "\\", "a\\c"},
      {"", "/", ""},
  };
  char out[260];
  for (const auto& c : cases) {
    CvSimplifyPath(out, sizeof(out), c.a, c.b);
    EXPECT_STREQ(out, c.expected) << c.a;
  }
  char small[3];
  CvSimplifyPath(small, sizeof(small), "abc/def", "/");
  EXPECT_STREQ(small, "ab");
  char16_t wide[260];
  CvSimplifyPath(wide, 260, u"x/y/../z", u"/");
  EXPECT_EQ(std::u16string(wide), u"x/z");
}

TEST(PathTexts, MakeRelativeComparesWholeParts) {
  // The first path names a file, so its last part is dropped before comparing. From "x/y/z/f" to
  // "x/q" the folder is x/y/z, the shared part is x, two folders remain to climb, and the result
  // is "../../q".
  Case2 cases[] = {
      {"a/b/c", "a/d", "../d"},
      {"ab/c", "a/d", "../a/d"},
      {"a/b/c", "a/b/d", "d"},
      {"a/b/file", "a/b", "."},
      {"x/y/z/f", "x/q", "../../q"},
      {"f", "a/b", "a/b"},
      {"a\\b\\c", "a/d", "../d"},
      {"/root/a/f", "/root/b/g", "../b/g"},
  };
  char out[260];
  for (const auto& c : cases) {
    CvMakeRelPath(out, sizeof(out), c.a, c.b);
    EXPECT_STREQ(out, c.expected) << c.a << " -> " << c.b;
  }
}

TEST(PathTexts, MakePathObeysTheOutputSize) {
  // The drive's colon and the extension's dot are added only when missing. A backslash joins
  // folder and name unless the folder already ends in a separator, so "/tmp" gets one too.
  struct Case {
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"c", "\\dir", "file", "txt", "c:\\dir\\file.txt"},
      {"c:", "dir/", "file", ".txt", "c:dir/file.txt"},
      {nullptr, "/tmp", "__resetart_12", "bat", "/tmp\\__resetart_12.bat"},
      {"", "", "name", "", "name"},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  char out[260];
  for (const auto& c : cases) {
    CvMakePath(out, sizeof(out), c.drive, c.dir, c.name, c.ext);
    EXPECT_STREQ(out, c.expected);
  }
  char guard[16];
  memset(guard, 'G', sizeof(guard));
  // The stated size of 8 is half the real buffer: seven characters and the terminator fill indexes
  // 0 to 7, and index 8 must keep its filler.
  CvMakePath(guard, 8, "c", "\\a-long-folder", "name", "ext");
  EXPECT_STREQ(guard, "c:\\a-lo");
  EXPECT_EQ(guard[8], 'G') << "nothing written past the size";
  char16_t wide[260];
  CvMakePath(wide, 260, u"c", u"d", u"n", u"e");
  EXPECT_EQ(std::u16string(wide), u"c:d\\n.e");
}

TEST(PathTexts, SplitDirnameBasenameExtension) {
  char drive[3], dir[256], name[256], ext[256];
  // Only the last dot starts the extension, which keeps its dot, and the folder keeps its closing
  // separator.
  CvSplitPath("c:\\dir\\file.tar.gz", drive, dir, name, ext);
  EXPECT_STREQ(drive, "c:");
  EXPECT_STREQ(dir, "\\dir\\");
  EXPECT_STREQ(name, "file.tar");
  EXPECT_STREQ(ext, ".gz");
  CvSplitPath("noext", drive, dir, name, ext);
  EXPECT_STREQ(drive, "");
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "noext");
  EXPECT_STREQ(ext, "");
  // Null outputs are allowed for parts the caller does not want. The dot in the folder does not
  // split the name.
  CvSplitPath("a.b/c", nullptr, dir, name, nullptr);
  EXPECT_STREQ(dir, "a.b/");
  EXPECT_STREQ(name, "c");
  char16_t wd[3], wdir[256], wname[256], wext[256];
  CvSplitPath(u"d:/x/y.z", wd, wdir, wname, wext);
  EXPECT_EQ(std::u16string(wd), u"d:");
  EXPECT_EQ(std::u16string(wdir), u"/x/");
  EXPECT_EQ(std::u16string(wname), u"y");
  EXPECT_EQ(std::u16string(wext), u".z");

  // A closing separator is passed over first, so "a/b/" gives the same folder as "a/b". A root
  // stays itself.
  struct Case {
    const char* in;
    const char* dirname;
  } dirs[] = {{"a/b", "a/"}, {"a/b/", "a/"}, {"abc", "."}, {"/abc", "/"}, {"/", "/"}, {"c:/x", "c:/"}, {"a\\b\\c", "a\\b\\"}};
  char out[260];
  for (const auto& c : dirs) {
    CvDirname(out, sizeof(out), c.in);
    EXPECT_STREQ(out, c.dirname) << c.in;
  }
  char16_t wout[260];
  CvDirname(wout, 260, u"/abc");
  EXPECT_EQ(std::u16string(wout), u"/");

  EXPECT_STREQ(CvBasename("a/b\\c.txt"), "c.txt");
  EXPECT_STREQ(CvBasename("plain"), "plain");
  // Unlike CvDirname, CvBasename does not pass over a closing separator, so nothing is left.
  EXPECT_STREQ(CvBasename("dir/"), "");
  CvBasename(out, 3, "x/name");
  EXPECT_STREQ(out, "na");
  // The dot is left out here, whereas CvSplitPath returns it with the extension.
  EXPECT_STREQ(CvExtension("a.b.c"), "c");
  EXPECT_STREQ(CvExtension("abc"), "");

  // The text is cut at its last dot, but a dot with nothing behind it stays.
  struct Chop {
    const char* in;
    const char* out;
  } chops[] = {{"name.", "name."}, {"a.b.c", "a.b"}, {"none", "none"}, {".hidden", ""}};
  for (const auto& c : chops) {
    char buf[64];
    strcpy(buf, c.in);
    CvChopExtension(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(PathTexts, ProductAndSaveGameFolder) {
  char buf[260];
  CvSetSaveGameDir(nullptr);
  EXPECT_FALSE(CvGetSaveGameDir(buf, sizeof(buf)));
  CvSetSaveGameDir("/saves/game");
  ASSERT_TRUE(CvGetSaveGameDir(buf, sizeof(buf)));
  EXPECT_STREQ(buf, "/saves/game");
  // A buffer that is too small still reports success with a cut text, so true does not mean the
  // whole path arrived.
  ASSERT_TRUE(CvGetSaveGameDir(buf, 4));
  EXPECT_STREQ(buf, "/sa");
  std::string long_name(100, 'p');
  CvSetProduct(long_name.c_str());
  // The product name is cut to 63 characters when it is stored.
  EXPECT_EQ(std::string(CvGetProduct()), long_name.substr(0, 63));
  CvSetProduct("");
  EXPECT_STREQ(CvGetProduct(), "");
  // Both settings outlast the calls that make them, so the test ends by emptying them for whatever
  // runs next in this process.
  CvSetSaveGameDir("");
}

}  // namespace
