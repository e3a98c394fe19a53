// The hidden attribute as the desktop sees it: the folder's ".hidden" list that file managers read,
// kept well-formed, replaced in one step and shared safely by concurrent writers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "support/test_files.h"

using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

// Hides and unhides files in a temporary folder and checks the outcome from two sides: the raw
// text of ".hidden", and the attributes reported back for one path or by a directory search.
// Changes go through CvSetFileHidden or CrySetFileAttributes, and both must leave the same list
// behind. Raw directory entries and inode numbers then show whether a list was replaced, left
// alone or accompanied by a stray file. The tests run from single calls, through a table of list
// texts, to threads that all change one list.
bool Hidden(const std::string& path) { return (CryGetFileAttributes(path.c_str()) & CV_FILE_ATTRIBUTE_HIDDEN) != 0; }

// The attributes a directory search reports, by name.
std::map<std::string, unsigned> SearchAttributes(const std::string& dir) {
  std::map<std::string, unsigned> out;
  dirent_t e;
  HANDLE h = CvOpenDir(dir.c_str(), &e);
  if (h == INVALID_HANDLE_VALUE) return out;
  // CvOpenDir has already filled e with the first entry, so the body must run before the first
  // CvReadDir; a plain while loop would drop that entry.
  do {
    out[e.cFileName] = e.dwFileAttributes;
  } while (CvReadDir(h, &e));
  CvCloseDir(h);
  return out;
}

// Reads the folder with opendir rather than the library's own search, so the result also holds "."
// and "..", and the expected sets must name them.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) out.insert(e->d_name);
  closedir(d);
  return out;
}

// Gives 0 when there is no such file. Two files that exist at once on a file system never share a
// number, so a changed number shows that a new file took the old one's place.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FileHidden, ListedInTheFolderWhereFileManagersLook) {
  TempDir dir;
  WriteText(dir / "f", "x");
  WriteText(dir / "g", "x");
  cvtest::MakeDirs(dir / "sub");
  EXPECT_FALSE(Hidden(dir / "f"));

  ASSERT_TRUE(CvSetFileHidden((dir / "f").c_str(), true));
  EXPECT_EQ(ReadText(dir / ".hidden"), "f\n");
  EXPECT_TRUE(Hidden(dir / "f"));
  EXPECT_FALSE(Hidden(dir / "g"));
  ASSERT_TRUE(CvSetFileHidden((dir / "sub/").c_str(), true)) << "a folder named with a trailing slash";
  EXPECT_EQ(ReadText(dir / ".hidden"), "f\nsub\n");
  EXPECT_TRUE(Hidden(dir / "sub"));

  std::map<std::string, unsigned> found = SearchAttributes(dir.path());
  // The flags are compared whole, not masked: a hidden plain file reports the hidden flag without
  // the normal one, while a hidden folder keeps its directory flag beside it.
  EXPECT_EQ(found["f"], CV_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(found["g"], CV_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(found["sub"], CV_FILE_ATTRIBUTE_HIDDEN | CV_FILE_ATTRIBUTE_DIRECTORY);

  ASSERT_TRUE(CvSetFileHidden((dir / "f").c_str(), false));
  EXPECT_EQ(ReadText(dir / ".hidden"), "sub\n");
  EXPECT_FALSE(Hidden(dir / "f"));
  ASSERT_TRUE(CvSetFileHidden((dir / "sub").c_str(), false));
  EXPECT_FALSE(Exists(dir / ".hidden")) << "a list without names is removed";
  EXPECT_EQ(SearchAttributes(dir.path())["sub"], CV_FILE_ATTRIBUTE_DIRECTORY);
}

TEST(FileHidden, OtherLinesAreKeptAndNoNameIsListedTwice) {
  struct Case {
    const char* before;
    bool hide;
    const char* after;  // null: the list is gone
    // Compared through the inode number, and only where a list remains; with a null after there is
    // no file left to compare.
    bool rewritten;
  } cases[] = {
      {"a\nb", true, "a\nb\nf\n", true},                  // a last line without its line break
      {"f\n", true, "f\n", false},                        // already listed
      {"a\nf\r\nb\n", true, "a\nf\r\nb\n", false},        // a line from another system names it too
      {"# note\nF\nff\n.f\n", true, "# note\nF\nff\n.f\nf\n", true},  // other names are other files
      {"a\nf\nb\nf\n", false, "a\nb\n", true},            // every line naming it goes
      {"a\n\nf\nb", false, "a\n\nb\n", true},             // blank and unterminated lines stay
      {"ab\nx f\n", false, "ab\nx f\n", false},           // not listed: nothing written
      {"f\n\n", false, nullptr, true},                    // nothing but blank lines left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.hide ? " + f" : " - f"));
    TempDir dir;
    WriteText(dir / "f", "x");
    WriteText(dir / ".hidden", c.before);
    // Must be taken before the call, since the old list may be gone afterwards.
    ino_t before = Inode(dir / ".hidden");
    EXPECT_TRUE(CvSetFileHidden((dir / "f").c_str(), c.hide));
    // For "a\nf\r\nb\n" this needs the reading side to accept "f\r" as f too, not just the writing
    // side.
    EXPECT_EQ(Hidden(dir / "f"), c.hide);
    if (c.after == nullptr) {
      EXPECT_FALSE(Exists(dir / ".hidden"));
    } else {
      EXPECT_EQ(ReadText(dir / ".hidden"), c.after);
      // Hiding f in "a\nb" must give a new inode, while in "f\n" the number must stay, which shows
      // that a call with nothing to change leaves the file alone.
      EXPECT_EQ(Inode(dir / ".hidden") != before, c.rewritten);
    }
    // When the list is gone, the last element is a second "f", which the set folds into the first,
    // leaving ".", ".." and "f".
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{".", "..", "f", c.after != nullptr ? ".hidden" : "f"}))
        << "no temporary file is left";
  }
}

TEST(FileHidden, ListIsReplacedInOneStepWithItsPermissions) {
  TempDir dir;
  WriteText(dir / "f", "x");
  WriteText(dir / ".hidden", "a\n");
  // The mode is set explicitly so that the check at the end can tell a copied mode from one a
  // newly created file gets by default.
  chmod((dir / ".hidden").c_str(), 0640);
  // A reader that opened the list before the change (a file manager) reads the old list whole: the
  // new one is a new file, never the old one truncated and written again.
  int reader = open((dir / ".hidden").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(CvSetFileHidden((dir / "f").c_str(), true));
  char buf[16] = {};
  // The old list is two bytes long. Had it been rewritten in place, this descriptor would see the
  // four bytes "a\nf\n". The zeroed buffer ends the text for the string comparison below.
  EXPECT_EQ(pread(reader, buf, sizeof buf, 0), 2);
  EXPECT_STREQ(buf, "a\n");
  close(reader);
  EXPECT_EQ(ReadText(dir / ".hidden"), "a\nf\n");
  struct stat st;
  ASSERT_EQ(stat((dir / ".hidden").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileHidden, RelativeAndDotPathsNameTheirFile) {
  TempDir dir;
  cvtest::MakeDirs(dir / "install/patch_data");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((dir / "install").c_str()), 0);
  // The working directory belongs to the whole process, so the results are only stored here and
  // checked after the way back; a failing ASSERT in between would leave the test with the
  // directory still changed.
  bool relative = CvSetFileHidden("patch_data", true);
  // The last path component is "." here, yet the entry meant is patch_data, which the call before
  // has already listed.
  bool dot = CvSetFileHidden("patch_data/.", true);
  bool here = CvSetFileHidden(".", true);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(relative);
  EXPECT_TRUE(dot);
  EXPECT_TRUE(here);
  EXPECT_EQ(ReadText(dir / "install/.hidden"), "patch_data\n") << "the folder itself is listed once";
  EXPECT_EQ(ReadText(dir / ".hidden"), "install\n") << "\".\" is the folder, listed in its parent";
  EXPECT_TRUE(Hidden(dir / "install/patch_data"));
  EXPECT_TRUE(Hidden(dir / "install"));
}

TEST(FileHidden, RefusedChangesLeaveNoList) {
  TempDir dir;
  // The list holds one name per line, so this name would read back as two others, "two" and
  // "lines".
  WriteText(dir / "two\nlines", "x");
  EXPECT_FALSE(CvSetFileHidden((dir / "missing").c_str(), true));
  EXPECT_FALSE(CvSetFileHidden((dir / "two\nlines").c_str(), true)) << "no line can name it";
  // The folder that would hold the list does not exist either, so this fails on the parent and not
  // just on the file.
  EXPECT_FALSE(CvSetFileHidden((dir / "missing/f").c_str(), true));
  // The root has no parent folder whose list could name it.
  EXPECT_FALSE(CvSetFileHidden("/", true));
  EXPECT_FALSE(CvSetFileHidden(nullptr, true));
  EXPECT_FALSE(Exists(dir / ".hidden"));
  // The attribute call must refuse a missing file as well, without listing its name first.
  EXPECT_FALSE(CrySetFileAttributes((dir / "missing").c_str(), CV_FILE_ATTRIBUTE_HIDDEN));
  EXPECT_FALSE(Exists(dir / ".hidden"));
}

TEST(FileHidden, SetAttributesKeepsHiddenAndReadOnlyApart) {
  TempDir dir;
  WriteText(dir / "f", "x");
  ASSERT_TRUE(CrySetFileAttributes((dir / "f").c_str(), CV_FILE_ATTRIBUTE_HIDDEN | CV_FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CryGetFileAttributes((dir / "f").c_str()), CV_FILE_ATTRIBUTE_HIDDEN | CV_FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ReadText(dir / ".hidden"), "f\n");
  // The value is the full set wanted, not an addition: leaving out the read-only flag clears it,
  // while the name stays listed once.
  ASSERT_TRUE(CrySetFileAttributes((dir / "f").c_str(), CV_FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(CryGetFileAttributes((dir / "f").c_str()), CV_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadText(dir / ".hidden"), "f\n");
  // Zero clears both flags. The file then reports the normal attribute, and the list goes with its
  // last name.
  ASSERT_TRUE(CrySetFileAttributes((dir / "f").c_str(), 0));
  EXPECT_EQ(CryGetFileAttributes((dir / "f").c_str()), CV_FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(Exists(dir / ".hidden"));
}

// Each change reads the list, edits it and puts it back. If two writers started from the same
// text, the later one would drop the earlier one's name, so 8 threads with 20 names each must end
// with all 160 listed.
TEST(FileHidden, WritersAtTheSameTimeLoseNoName) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 20;
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      // The files must exist before the threads start, because hiding a missing file is refused.
      WriteText(dir / name, "x");
      all.insert(name);
    }
  // Hiding takes every file of a thread, unhiding every second one.
  auto run = [&](bool hide) {
    const int step = hide ? 1 : 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run; the other captures
      // may be references, since run joins every thread before it returns.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i += step) {
          std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
          EXPECT_TRUE(CvSetFileHidden((dir / name).c_str(), hide)) << name;
        }
      });
    }
    for (std::thread& th : threads) th.join();
  };
  auto listed = [&] {
    // A multiset keeps repeats, so a name listed twice fails the comparison, while the order in
    // which the threads got their turn does not matter.
    std::multiset<std::string> names;
    std::string text = ReadText(dir / ".hidden");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      names.insert(text.substr(at, nl - at));
      at = nl + 1;
    }
    return names;
  };
  run(true);
  EXPECT_EQ(listed(), std::multiset<std::string>(all.begin(), all.end()));
  run(false);
  // Unhiding took i = 0, 2, ... 18, so 10 odd numbers for each of 8 threads remain, 80 names in
  // all.
  std::multiset<std::string> odd;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kEach; i += 2) odd.insert("t" + std::to_string(t) + "_" + std::to_string(i));
  EXPECT_EQ(listed(), odd);
}

}  // namespace
