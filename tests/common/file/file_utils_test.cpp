// File utilities: open modes, reads and writes, sizes and times, copies and moves, folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "support/test_files.h"

using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

// Each mode yields two results: the flags as return value and the access through the pointer.
// Access is 1 for reading, 2 for writing, 3 when '+' asks for both, and 4 for the append modes.
// When both 'r' and 'w' appear the later one decides, so "wr" reads and "rw" writes.
TEST(ModeFlags, Table) {
  struct Case {
    const char* mode;
    int flags;
    int access;
  } cases[] = {
      {"r", 0, 1},     {"rb", 0, 1},      {"rt", 0, 1},      {"r+", 2, 3},   {"r+b", 2, 3}, {"rb+", 2, 3},
      {"w", 0x101, 2}, {"wb", 0x101, 2},  {"w+", 0x102, 3},  {"w+b", 0x102, 3}, {"a", 2, 4}, {"a+", 2, 4},
      {"ab", 2, 4},    {"x", -1, -7},     {"", -1, -7},      {"b", -1, -7},  {"wr", 0, 1},  {"rw", 0x101, 2},
  };
  for (const Case& c : cases) {
    // -7 is a value the function doesn't produce for any valid mode here. The rows that return -1
    // expect it back, which shows that a rejected mode leaves the output alone.
    int access = -7;
    EXPECT_EQ(cv_mode2flags(c.mode, &access), c.flags) << c.mode;
    EXPECT_EQ(access, c.access) << c.mode;
  }
  // The access pointer is optional.
  EXPECT_EQ(cv_mode2flags("w", nullptr), 0x101);
}

// Pins down what each mode does to an existing and to an absent file. The append modes differ from
// fopen: they don't create a file, they allow reading, and they start at the beginning, as the
// three bytes read from the existing file show.
TEST(OpenFile, ModeTable) {
  TempDir dir;
  std::string existing = dir / "existing", missing = dir / "missing";
  struct Case {
    const char* mode;
    bool on_existing_opens;
    bool on_missing_opens;
    bool truncates;
    bool can_read;
    bool can_write;
  } cases[] = {
      {"r", true, false, false, true, false},   {"r+", true, false, false, true, true},
      {"w", true, true, true, false, true},     {"w+", true, true, true, true, true},
      {"a", true, false, false, true, true},    {"a+", true, false, false, true, true},
  };
  for (const Case& c : cases) {
    // Both files are put back for each mode, because the previous round may have cut or
    // overwritten the first and created the second.
    WriteText(existing, "0123456789");
    unlink(missing.c_str());
    HANDLE h = CvOpenFile(existing.c_str(), c.mode);
    ASSERT_EQ(h != INVALID_HANDLE_VALUE, c.on_existing_opens) << c.mode;
    EXPECT_EQ(CvGetFileSize(h), c.truncates ? 0 : 10) << c.mode;
    char buf[4] = {0};
    // The two empty outcomes differ: 0 means the end of the file, as after "w+" has cut it, while
    // 0xFFFFFFFF means that the handle doesn't permit reading.
    unsigned r = CvReadFile(h, buf, 3);
    if (c.can_read) {
      EXPECT_EQ(r, c.truncates ? 0u : 3u) << c.mode;
    } else {
      EXPECT_EQ(r, 0xFFFFFFFFu) << c.mode;
    }
    unsigned w = CvWriteFile(h, "ab", 2);
    EXPECT_EQ(w, c.can_write ? 2u : 0xFFFFFFFFu) << c.mode;
    EXPECT_TRUE(CvCloseFile(h));
    HANDLE m = CvOpenFile(missing.c_str(), c.mode);
    EXPECT_EQ(m != INVALID_HANDLE_VALUE, c.on_missing_opens) << c.mode;
    if (m != INVALID_HANDLE_VALUE) CvCloseFile(m);
    // An open that fails must not leave an empty file behind.
    EXPECT_EQ(Exists(missing), c.on_missing_opens) << c.mode;
  }
}

TEST(OpenFile, InvalidModeLogsAndFails) {
  TempDir dir;
  CvFileLogHandler handler((dir / "log").c_str(), nullptr);
  CvSetLogHandler(&handler);
  EXPECT_EQ(CvOpenFile((dir / "f").c_str(), "x"), INVALID_HANDLE_VALUE);
  // The handler lives on this function's stack, so it has to be detached before the function
  // returns; later log calls would otherwise use a dead object.
  CvSetLogHandler(nullptr);
  // The search text begins with the ']' that closes the log line's prefix, so the test doesn't
  // depend on what the prefix contains.
  EXPECT_NE(ReadText(dir / "log").find("]invalid file open mode(x)! : " + (dir / "f") + "\n"), std::string::npos);
}

TEST(OpenFile, FlagsFormCreateNewFolderAndWidePath) {
  TempDir dir;
  std::string p = dir / "new";
  HANDLE h = CvOpenFile(p.c_str(), CV_OPEN_CREATE | CV_OPEN_EXCLUSIVE | CV_OPEN_WRITE, 0644);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CvCloseFile(h);
  // The same call succeeded a moment ago. Now the file exists and the exclusive flag turns that
  // into an error; errno is read directly afterwards, before another call can change it.
  EXPECT_EQ(CvOpenFile(p.c_str(), CV_OPEN_CREATE | CV_OPEN_EXCLUSIVE | CV_OPEN_WRITE, 0644), INVALID_HANDLE_VALUE);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(CvOpenFile(dir.path().c_str(), CV_OPEN_READ, 0), INVALID_HANDLE_VALUE) << "a folder is no file";
  std::u16string wide = u"\u00e9t\u00e9.txt";
  // Widens the folder's path byte by byte, which is correct as long as that path is plain ASCII.
  // The file name is the part with other characters.
  std::u16string full = std::u16string(dir.path().begin(), dir.path().end()) + u"/" + wide;
  HANDLE w = CvOpenFile(full.c_str(), CV_OPEN_CREATE | CV_OPEN_WRITE, 0);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  CvCloseFile(w);
  // The wide name must reach the disk as UTF-8, where U+00E9 becomes the two bytes C3 A9.
  EXPECT_TRUE(Exists(dir / "\xc3\xa9t\xc3\xa9.txt"));
  EXPECT_TRUE(CvFileExists(full.c_str()));
  EXPECT_TRUE(CvRemoveFile(full.c_str()));
  EXPECT_FALSE(CvFileExists(full.c_str()));
}

// Follows one file position through the calls. Of 11 bytes written, reading from 6 gives the last
// 5; 3 before the end is 8, one step back is 7, and cutting there leaves "hello w".
TEST(FileHandles, PointerSizeEndAndBadHandles) {
  TempDir dir;
  HANDLE h = CvOpenFile((dir / "f").c_str(), "w+");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CvWriteFile(h, "hello world", 11), 11u);
  int64_t pos = -1;
  EXPECT_TRUE(CvSetFilePointer(h, 6, &pos, CV_FILE_BEGIN));
  EXPECT_EQ(pos, 6);
  char buf[8] = {0};
  // Eight bytes are asked for and five are left, so a short count is a normal result. The buffer
  // was zeroed and stays terminated for the string comparison.
  EXPECT_EQ(CvReadFile(h, buf, 8), 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_TRUE(CvSetFilePointer(h, -3, &pos, CV_FILE_END));
  EXPECT_EQ(pos, 8);
  EXPECT_TRUE(CvSetFilePointer(h, -1, nullptr, CV_FILE_CURRENT));
  EXPECT_TRUE(CvSetEndOfFile(h));
  EXPECT_EQ(CvGetFileSize(h), 7);
  EXPECT_TRUE(CvFlushFileBuffers(h));
  // Asking for more valid data than the file holds makes it longer: the size goes from 7 to 4096.
  EXPECT_TRUE(CvSetFileValidData(h, 4096));
  EXPECT_EQ(CvGetFileSize(h), 4096);
  EXPECT_TRUE(CvCloseFile(h));
  EXPECT_EQ(ReadText(dir / "f").substr(0, 7), "hello w");

  // Null and INVALID_HANDLE_VALUE are both refused. Each function has its own failure value:
  // false, 0xFFFFFFFF for a read, and -1 for a size.
  EXPECT_FALSE(CvCloseFile(nullptr));
  EXPECT_FALSE(CvCloseFile(INVALID_HANDLE_VALUE));
  EXPECT_EQ(CvReadFile(INVALID_HANDLE_VALUE, buf, 1), 0xFFFFFFFFu);
  EXPECT_EQ(CvGetFileSize(INVALID_HANDLE_VALUE), -1);
}

TEST(FileSize, PathFormReportsReadOnlyFilesAndZeroForMissing) {
  TempDir dir;
  std::string p = dir / "ro";
  WriteText(p, std::string(1234, 'x'));
  chmod(p.c_str(), 0444);
  EXPECT_EQ(CvGetFileSize(p.c_str()), 1234);
  // The path form answers 0 for a file that doesn't exist, unlike the handle form with its -1, so
  // a caller can't tell an absent file from an empty one by this result.
  EXPECT_EQ(CvGetFileSize((dir / "none").c_str()), 0);
  // A running program cannot be opened for writing, not even by root: the size still comes.
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof(exe)));
  struct stat st;
  ASSERT_EQ(stat(exe, &st), 0);
  EXPECT_EQ(CvGetFileSize(exe), static_cast<int64_t>(st.st_size));
  // A directory entry keeps its size in two 32-bit halves. High 1 and low 5 make 2^32 + 5 =
  // 0x100000005, which is lost if the halves are joined in 32-bit arithmetic.
  dirent_t e{};
  e.nFileSizeHigh = 1;
  e.nFileSizeLow = 5;
  EXPECT_EQ(CvGetFileSize(&e), 0x100000005ull);
}

TEST(FileTimes, RoundTripThroughHandleAndPathQueries) {
  TempDir dir;
  std::string p = dir / "t";
  WriteText(p, "x");
  HANDLE h = CvOpenFile(p.c_str(), "r+");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    int64_t seconds;
    long ns;
  } cases[] = {{0, 0}, {1700000000, 123456700}, {951782400, 0}, {4102444800ll, 100}};  // 2000-02-29, 2100-01-01
  for (const Case& c : cases) {
    // Sixty seconds before the write time, so that swapping the two would be noticed. In the first
    // case this is 1969, which a FILETIME can still express because it counts from 1601.
    FILETIME accessed = CvUnixToFileTime(c.seconds - 60, c.ns);
    FILETIME written = CvUnixToFileTime(c.seconds, c.ns);
    ASSERT_TRUE(CvSetFileTime(h, nullptr, &accessed, &written));
    FILETIME a{}, w{}, created{};
    ASSERT_TRUE(CvGetFileTime(h, &created, &a, &w));
    EXPECT_EQ(CvFileTimeToU64(w), CvFileTimeToU64(written)) << c.seconds;
    EXPECT_EQ(CvFileTimeToU64(a), CvFileTimeToU64(accessed)) << c.seconds;
    // The path query gives whole seconds; the 123456700 ns of the second case are dropped here and
    // remain visible only in the FILETIME.
    EXPECT_EQ(CvFileModTime(p.c_str()), static_cast<uint64_t>(c.seconds)) << c.seconds;
    int64_t s;
    long ns;
    CvFileTimeToUnix(w, &s, &ns);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(ns, c.ns);
  }
  // Only the access time changes; the write time stays.
  FILETIME only_access = CvUnixToFileTime(1000, 0);
  ASSERT_TRUE(CvSetFileTime(h, nullptr, &only_access, nullptr));
  // The value is the write time set by the last row of the table, so adding a row after it changes
  // what must be expected here.
  EXPECT_EQ(CvFileModTime(p.c_str()), 4102444800ull);
  CvCloseFile(h);
  EXPECT_EQ(CvFileTimeToU64(CvUnixToFileTime(0, 0)), kCvFileTimeUnixEpoch);
  EXPECT_GT(CvFileCreationTime(p.c_str()), 0u);
  // Zero reports an absent file. It is also the correct answer for a file dated to the start of
  // 1970, as the first row above shows.
  EXPECT_EQ(CvFileCreationTime((dir / "none").c_str()), 0u);
  EXPECT_EQ(CvFileModTime((dir / "none").c_str()), 0u);
}

TEST(FileTimes, DescriptorLevelSkipsNullTimesAndRefusesBadDescriptors) {
  TempDir dir;
  const std::string p = dir / "d";
  WriteText(p, "x");
  int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 500 ns are five FILETIME steps, a small fraction that would vanish if the time passed through
  // microseconds.
  const FILETIME written = CvUnixToFileTime(1600000000, 500);
  // Both setters and getters take null for a time that isn't wanted.
  ASSERT_TRUE(CvSetDescriptorTimes(fd, nullptr, &written));
  FILETIME w{};
  ASSERT_TRUE(CvGetDescriptorTimes(fd, nullptr, nullptr, &w));
  EXPECT_EQ(CvFileTimeToU64(w), CvFileTimeToU64(written));
  // The access time alone: the write time stays.
  const FILETIME accessed = CvUnixToFileTime(1000, 0);
  ASSERT_TRUE(CvSetDescriptorTimes(fd, &accessed, nullptr));
  FILETIME a{}, created{};
  ASSERT_TRUE(CvGetDescriptorTimes(fd, &created, &a, &w));
  EXPECT_EQ(CvFileTimeToU64(a), CvFileTimeToU64(accessed));
  EXPECT_EQ(CvFileTimeToU64(w), CvFileTimeToU64(written));
  EXPECT_NE(CvFileTimeToU64(created), 0u);
  close(fd);
  // The descriptor number is stale from here on. Nothing in this test opens another file in
  // between, so the number can't have been given out again.
  EXPECT_FALSE(CvGetDescriptorTimes(fd, &created, &a, &w));
  EXPECT_FALSE(CvSetDescriptorTimes(fd, &accessed, &written));
}

TEST(FileTimes, FormatFileTime) {
  // The formatted text depends on the local time zone, so the test fixes it to UTC. tzset makes
  // the C library read the variable again, and is needed once more after the variable is removed.
  setenv("TZ", "UTC0", 1);
  tzset();
  char buf[64];
  EXPECT_EQ(CvFormatFileTime(buf, sizeof(buf), 1709622489, "%Y-%m-%d %H:%M:%S"), 19);  // 2024-03-05 07:08:09
  EXPECT_STREQ(buf, "2024-03-05 07:08:09");
  // "07:08:09" needs nine bytes with its terminator. With room for five the function returns 0, as
  // strftime does, so the buffer's content is not checked.
  EXPECT_EQ(CvFormatFileTime(buf, 5, 1709622489, "%H:%M:%S"), 0);
  unsetenv("TZ");
  tzset();
}

TEST(RenameAndMove, ReplaceInOneStep) {
  TempDir dir;
  std::string from = dir / "from", to = dir / "to";
  WriteText(from, "new");
  WriteText(to, "old");
  struct stat before;
  ASSERT_EQ(stat(from.c_str(), &before), 0);
  EXPECT_TRUE(CvRenameFile(from.c_str(), to.c_str()));
  struct stat after;
  ASSERT_EQ(stat(to.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself was moved, not copied";
  EXPECT_EQ(ReadText(to), "new");
  EXPECT_FALSE(Exists(from));
  // The first rename has used up the source, so this second one has nothing to move.
  EXPECT_FALSE(CvRenameFile(from.c_str(), to.c_str()));
  EXPECT_EQ(ReadText(to), "new") << "a failed rename leaves the target";

  WriteText(from, "moved");
  EXPECT_TRUE(CvMoveFile(from.c_str(), to.c_str()));
  EXPECT_EQ(ReadText(to), "moved");
  // The wide overload is checked with a fresh pair of files, so that the narrow moves above can't
  // supply the result.
  std::u16string wf = u"a", wt = u"b";
  std::string base = dir.path();
  std::u16string wbase(base.begin(), base.end());
  WriteText(dir / "a", "wide");
  EXPECT_TRUE(CvMoveFile((wbase + u"/a").c_str(), (wbase + u"/b").c_str()));
  EXPECT_EQ(ReadText(dir / "b"), "wide");
}

// A file replaced whole: the new contents under the old name, nothing left beside it; a replace
// that cannot complete leaves the old contents and never writes through a link at the temporary name.
TEST(ReplaceFileContents, WholeOrNotAtAll) {
  TempDir dir;
  const std::string path = dir / "settings";
  // Repeats the temporary name that the function builds from the path and the process id. The
  // cases below put obstacles at exactly this name, so the two have to change together.
  const std::string temp = path + "." + std::to_string(getpid()) + ".new";
  WriteText(path, "old");
  // Large enough that a write cut into several parts would matter; the whole content is compared
  // afterwards.
  std::string big(300000, 'x');
  ASSERT_TRUE(CvReplaceFileContents(path.c_str(), big.data(), big.size(), 0600));
  EXPECT_EQ(ReadText(path), big);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 077 selects the permissions of group and others. The file asked for with 0600 must
  // have none of them, although the one it replaces was created differently.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(Exists(temp));
  // A length of zero is a valid request and leaves an empty file, not a failure.
  ASSERT_TRUE(CvReplaceFileContents(path.c_str(), "", 0, 0644));
  EXPECT_EQ(ReadText(path), "");

  // A link at the temporary name towards a file of someone else's.
  WriteText(path, "old");
  const std::string victim = dir / "victim";
  WriteText(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  // The call still succeeds: the link is removed or passed over, not followed, so the other file
  // keeps its text while the settings get the new one.
  ASSERT_TRUE(CvReplaceFileContents(path.c_str(), "new", 3, 0644));
  EXPECT_EQ(ReadText(victim), "keep");
  EXPECT_EQ(ReadText(path), "new");

  // A folder at the temporary name: no new file can be made.
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  EXPECT_FALSE(CvReplaceFileContents(path.c_str(), "newer", 5, 0644));
  EXPECT_EQ(ReadText(path), "new");
  // Clears the obstacle again so that the last cases fail for their own reasons.
  rmdir(temp.c_str());
  // No folder to write in.
  EXPECT_FALSE(CvReplaceFileContents((dir / "none/settings").c_str(), "x", 1, 0644));
  EXPECT_FALSE(CvReplaceFileContents(nullptr, "x", 1, 0644));
}

TEST(RenameAndMove, AcrossFileSystemsCopiesAndRemovesTheSource) {
  // /dev/shm is a file system of its own on this platform; skipped where it is not.
  TempDir dir;
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/dev/shm/cvsys-XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  std::string other = pattern;
  struct stat a, b;
  stat(dir.path().c_str(), &a);
  stat(other.c_str(), &b);
  // Differing device numbers are what forces the copy, since the system's rename can't move a file
  // between file systems. On a single device the test would just repeat the ordinary rename, so it
  // is skipped.
  if (a.st_dev == b.st_dev) {
    rmdir(other.c_str());
    GTEST_SKIP() << "same file system";
  }
  std::string from = other + "/f", to = dir / "t";
  WriteText(from, "across");
  WriteText(to, "old");
  EXPECT_TRUE(CvRenameFile(from.c_str(), to.c_str()));
  EXPECT_EQ(ReadText(to), "across");
  EXPECT_FALSE(Exists(from));
  std::vector<std::string> leftovers;
  dirent_t e;
  // Opening the folder already delivers the first entry, hence the do-while loop here and in the
  // other listings.
  HANDLE f = CvOpenDir(dir.path().c_str(), &e);
  do {
    leftovers.push_back(e.cFileName);
  } while (CvReadDir(f, &e));
  CvCloseDir(f);
  std::sort(leftovers.begin(), leftovers.end());
  // Any temporary file used for the copy would appear in this list beside the target.
  EXPECT_EQ(leftovers, (std::vector<std::string>{".", "..", "t"}));
  rmdir(other.c_str());
}

TEST(FileCopy, CopyFileCopyFile2AndEqFile) {
  TempDir dir;
  std::string a = dir / "a", b = dir / "b", c = dir / "c";
  std::string data;
  // 7 is odd, so i * 7 cut to a byte passes through all 256 values, zero and those above 0x7F
  // included. Treating the data as text would damage it.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  WriteText(a, data);
  EXPECT_TRUE(CvCopyFile(a.c_str(), b.c_str(), false));
  EXPECT_EQ(ReadText(b), data);
  // The third argument asks for failure if the target exists, and the first copy has just created
  // it.
  EXPECT_FALSE(CvCopyFile(a.c_str(), b.c_str(), true));
  EXPECT_FALSE(CvCopyFile(a.c_str(), a.c_str(), false));
  EXPECT_EQ(ReadText(a), data) << "a copy onto itself leaves the file whole";
  EXPECT_TRUE(CvEqFile(a.c_str(), b.c_str()));
  EXPECT_TRUE(CvCopyFile2(a.c_str(), c.c_str()));
  EXPECT_EQ(ReadText(c), data);
  EXPECT_FALSE(Exists(c + ".tmp"));
  EXPECT_FALSE(CvCopyFile2((dir / "none").c_str(), c.c_str()));
  // A failed copy leaves the earlier target untouched.
  EXPECT_EQ(ReadText(c), data);

  struct Case {
    std::string x, y;
    bool equal;
  } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false}, {"", "a", false}};
  for (const Case& k : cases) {
    WriteText(dir / "x", k.x);
    WriteText(dir / "y", k.y);
    EXPECT_EQ(CvEqFile((dir / "x").c_str(), (dir / "y").c_str()), k.equal) << k.x << "|" << k.y;
  }
  EXPECT_FALSE(CvEqFile((dir / "x").c_str(), (dir / "none").c_str()));
}

TEST(FileCopy, EqFileComparesFilesOf4GiBAndMore) {
  // Two sparse files whose sizes agree in their low 32 bits: 4 GiB + 1 and 1 byte.
  TempDir dir;
  std::string big = dir / "big", small = dir / "small";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate lengthens the file without writing data, so it reads as zeros and needs hardly any
  // disk space. Its first byte therefore equals the single zero byte of the small file, and only
  // the upper half of the size tells them apart.
  if (ftruncate(fd, (1ll << 32) + 1) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse files here";
  }
  close(fd);
  WriteText(small, std::string(1, '\0'));
  EXPECT_FALSE(CvEqFile(big.c_str(), small.c_str()));
}

TEST(FileAttributes, HiddenReadOnlyDirectoryAndExists) {
  TempDir dir;
  std::string f = dir / "f";
  WriteText(f, "x");
  // A file with no special properties reports the value "normal" and not zero.
  EXPECT_EQ(CryGetFileAttributes(f.c_str()), CV_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(CryGetFileAttributes(dir.path().c_str()) & CV_FILE_ATTRIBUTE_DIRECTORY, CV_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(CryGetFileAttributes((dir / "none").c_str()), CV_INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CrySetFileAttributes(f.c_str(), CV_FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CryGetFileAttributes(f.c_str()) & CV_FILE_ATTRIBUTE_READONLY, CV_FILE_ATTRIBUTE_READONLY);
  // Setting the attributes to 0 replaces the earlier set, which makes the file writable again.
  EXPECT_TRUE(CrySetFileAttributes(f.c_str(), 0));
  EXPECT_EQ(CryGetFileAttributes(f.c_str()) & CV_FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(CvFileExists(f.c_str()));
  EXPECT_TRUE(CvFileExists(dir.path().c_str()));
  EXPECT_FALSE(CvFileExists((dir / "none").c_str()));

  EXPECT_TRUE(CvSetFileHidden(f.c_str(), true));
  EXPECT_EQ(CryGetFileAttributes(f.c_str()) & CV_FILE_ATTRIBUTE_HIDDEN, CV_FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(CvSetFileHidden(f.c_str(), false));
  EXPECT_EQ(CryGetFileAttributes(f.c_str()) & CV_FILE_ATTRIBUTE_HIDDEN, 0u);
  // Showing a file that is already visible counts as success.
  EXPECT_TRUE(CvSetFileHidden(f.c_str(), false));
}

TEST(FileFolders, MakeDirRecursiveAndPlain) {
  TempDir dir;
  std::string deep = dir / "one/two/three";
  EXPECT_TRUE(CvMakeDir(deep.c_str(), true));
  struct stat st;
  EXPECT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With every folder already in place there is nothing to create, and the result is still true.
  // The plain CvCreateDirectory below agrees for a folder, but not when a file has the name.
  EXPECT_TRUE(CvMakeDir(deep.c_str(), true)) << "an existing folder is fine";
  EXPECT_TRUE(CvCreateDirectory(deep.c_str()));
  // Without the recursive flag the parent has to exist, and "a" doesn't.
  EXPECT_FALSE(CvMakeDir((dir / "a/b").c_str(), false));
  WriteText(dir / "file", "x");
  EXPECT_FALSE(CvCreateDirectory((dir / "file").c_str()));
  EXPECT_FALSE(CvMakeDir((dir / "file/sub").c_str(), true));
}

TEST(FileFolders, MakeDirRecursiveBeyond260CharactersMakesTheRightFolders) {
  TempDir dir;
  // Each name has 150 characters, below the usual limit of 255 for one part, so only the length of
  // the whole path is put to the test.
  std::string a = dir / std::string(150, 'a');
  std::string b = a + "/" + std::string(150, 'b');
  std::string c = b + "/" + std::string(150, 'c');
  ASSERT_GT(b.size(), 300u) << "the parent of the last folder is longer than 260 characters";
  EXPECT_TRUE(CvMakeDir(c.c_str(), true));
  struct stat st;
  EXPECT_EQ(stat(c.c_str(), &st), 0);
  // Only the three folders named: none with a name cut short.
  std::vector<std::string> entries;
  dirent_t e;
  HANDLE h = CvOpenDir(a.c_str(), &e);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    if (std::string(e.cFileName) != "." && std::string(e.cFileName) != "..") entries.push_back(e.cFileName);
  } while (CvReadDir(h, &e));
  CvCloseDir(h);
  // Checking the result alone isn't enough: a path cut at a fixed length would create a folder
  // with a shortened name, and it would show up here next to the right one.
  EXPECT_EQ(entries, std::vector<std::string>{std::string(150, 'b')});
}

TEST(FileFolders, CurrentDirectoryAndProcessPath) {
  TempDir dir;
  char old[4096];
  // The current directory belongs to the whole process, so it is saved and restored before the
  // temporary folder goes away. The two narrow functions take size and buffer in opposite order.
  ASSERT_TRUE(CvGetCurrentDirectory(sizeof(old), old));
  ASSERT_TRUE(CvChDir(dir.path().c_str()));
  char cur[4096];
  CvCurrentDir(cur, sizeof(cur));
  char real[4096];
  // The system reports the current directory with links resolved, so the expected path is resolved
  // too.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_STREQ(cur, real);
  char16_t wide[4096];
  EXPECT_TRUE(CvGetCurrentDirectory(4096, wide));
  EXPECT_EQ(wide[0], u'/');
  ASSERT_TRUE(CvChDir(old));
  EXPECT_FALSE(CvChDir((dir / "none").c_str()));
  char16_t exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, 4096));
  std::u16string e(exe);
  // Tied to the name of the test program; renaming the binary means changing this text.
  EXPECT_NE(e.find(u"test_common_file"), std::u16string::npos);
  // Three characters can't hold the path, and the function reports this instead of returning a
  // shortened one.
  EXPECT_FALSE(CvGetProcessPath(exe, 3));
}

// A recursive removal spares folders whose names begin with a dot, with everything in them, but
// deletes files named that way. The root then can't be removed because it still contains ".git".
TEST(RemoveDir, RecursiveKeepsDotFoldersAndRemovesDotFiles) {
  TempDir dir;
  std::string root = dir / "root";
  CvMakeDir((root + "/.git/objects").c_str(), true);
  CvMakeDir((root + "/sub/deeper").c_str(), true);
  WriteText(root + "/.hidden", "x");
  WriteText(root + "/sub/deeper/file", "x");
  WriteText(root + "/file", "x");
  CvRemoveDir(root.c_str(), true);
  EXPECT_TRUE(Exists(root + "/.git/objects"));
  EXPECT_FALSE(Exists(root + "/.hidden"));
  EXPECT_FALSE(Exists(root + "/sub"));
  EXPECT_FALSE(Exists(root + "/file"));
  EXPECT_TRUE(Exists(root)) << "the parent of a kept folder stays";

  std::string empty = dir / "empty";
  CvMakeDir(empty.c_str(), false);
  // Without the recursive flag only an empty folder goes; the folder with a file in it below stays
  // as it was.
  CvRemoveDir(empty.c_str(), false);
  EXPECT_FALSE(Exists(empty));
  std::string full = dir / "full";
  CvMakeDir(full.c_str(), false);
  WriteText(full + "/f", "x");
  CvRemoveDir(full.c_str(), false);
  EXPECT_TRUE(Exists(full + "/f"));
}

TEST(RemoveDir, NeverFollowsALinkIntoItsTarget) {
  TempDir dir;
  std::string outside = dir / "outside";
  CvMakeDir((outside + "/inner").c_str(), true);
  WriteText(outside + "/keep.txt", "precious");
  WriteText(outside + "/inner/keep2.txt", "precious");
  WriteText(dir / "file-target", "precious");

  std::string tree = dir / "tree";
  CvMakeDir((tree + "/sub").c_str(), true);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link-to-folder").c_str()), 0);
  // A link with a dot name that leads to a folder. It counts as a link and not as a folder to be
  // spared, or the tree could not disappear completely.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/.dot-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "file-target").c_str(), (tree + "/link-to-file").c_str()), 0);
  CvRemoveDir(tree.c_str(), true);
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadText(outside + "/keep.txt"), "precious");
  EXPECT_EQ(ReadText(outside + "/inner/keep2.txt"), "precious");
  EXPECT_EQ(ReadText(dir / "file-target"), "precious");

  // The folder named is itself a link (also written with a trailing separator): only the link goes.
  std::string link = dir / "link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // With a trailing separator the system would normally resolve the link and act on the folder
  // behind it, so the function has to strip the separator before it looks at the name.
  CvRemoveDir((link + "/").c_str(), true);
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadText(outside + "/keep.txt"), "precious");

  // Trailing "." parts name the link too, never the folder it leads to.
  for (const char* tail : {"/.", "/./", "\\.", "/././"}) {
    // The link is made anew for each ending. The third one uses a backslash, which must count as a
    // separator as well.
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0) << tail;
    CvRemoveDir((link + tail).c_str(), true);
    EXPECT_FALSE(Exists(link)) << tail;
    EXPECT_EQ(ReadText(outside + "/keep.txt"), "precious") << tail;
    EXPECT_EQ(ReadText(outside + "/inner/keep2.txt"), "precious") << tail;
  }
}

// Collects what a search pattern finds. A search that can't start gives an empty set, so "no
// match" and "no such folder" look the same here; the test below checks the handle itself. The set
// also removes any dependence on the order of the entries.
std::set<std::string> Names(const std::string& pattern) {
  std::set<std::string> names;
  dirent_t e;
  HANDLE h = CvFindFirstFile(pattern.c_str(), &e);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(e.cFileName);
  } while (CvFindNextFile(h, &e));
  CvFindClose(h);
  return names;
}

// The patterns follow the Windows rules: "*.*" also matches names without a dot, and letter case
// is ignored, so "*.txt" finds "B.TXT". The entries "." and ".." are reported like the others, so
// callers that walk a tree have to skip them.
TEST(FileFind, PatternsAndEntries) {
  TempDir dir;
  WriteText(dir / "a.txt", "12345");
  WriteText(dir / "B.TXT", "1");
  WriteText(dir / "noext", "");
  WriteText(dir / ".dot", "");
  CvMakeDir((dir / "sub").c_str(), false);
  symlink((dir / "sub").c_str(), (dir / "junction").c_str());
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  } cases[] = {
      {"*.*", {".", "..", "a.txt", "B.TXT", "noext", ".dot", "sub", "junction"}},
      {"*", {".", "..", "a.txt", "B.TXT", "noext", ".dot", "sub", "junction"}},
      {"*.txt", {"a.txt", "B.TXT"}},
      {"?.TXT", {"a.txt", "B.TXT"}},
      {"noext", {"noext"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(dir / c.pattern), c.names) << c.pattern;
  dirent_t e;
  // A folder that doesn't exist and a pattern without a match both end in an invalid handle, not
  // in an open search with nothing to deliver.
  EXPECT_EQ(CvFindFirstFile((dir / "missing/*.*").c_str(), &e), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CvFindFirstFile((dir / "*.none").c_str(), &e), INVALID_HANDLE_VALUE);

  HANDLE h = CvFindFirstFile((dir / "a.txt").c_str(), &e);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(e.dwFileAttributes & CV_FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(CvGetFileSize(&e), 5u);
  EXPECT_GT(CvFileTimeToU64(e.ftLastWriteTime), kCvFileTimeUnixEpoch);
  CvFindClose(h);
  h = CvFindFirstFile((dir / "junction").c_str(), &e);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A link to a folder carries both marks. Code that walks a tree needs the second one to tell it
  // from a real folder and keep out of its target.
  EXPECT_EQ(e.dwFileAttributes & (CV_FILE_ATTRIBUTE_DIRECTORY | CV_FILE_ATTRIBUTE_REPARSE_POINT),
            CV_FILE_ATTRIBUTE_DIRECTORY | CV_FILE_ATTRIBUTE_REPARSE_POINT);
  CvFindClose(h);
  // Closing a null or invalid handle does nothing harmful, so cleanup code may call it without
  // checking whether the search ever started.
  CvFindClose(nullptr);
  CvFindClose(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CvReadDir(INVALID_HANDLE_VALUE, &e));
  CvCloseDir(INVALID_HANDLE_VALUE);

  std::set<std::string> listed;
  h = CvOpenDir((dir / "sub").c_str(), &e);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    listed.insert(e.cFileName);
  } while (CvReadDir(h, &e));
  CvCloseDir(h);
  // Even an empty folder has these two entries, which is why opening it succeeds and the first
  // entry is valid.
  EXPECT_EQ(listed, (std::set<std::string>{".", ".."}));
}

}  // namespace
