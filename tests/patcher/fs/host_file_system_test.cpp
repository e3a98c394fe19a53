// The host-folder file system on real folders: set-up and case, path mapping, opening and
// transfers, times, removal, search, and the containment of every path below the host root.
#include "patcher/fs/host_file_system.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs_test_support.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"

using cvtest::Exists;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using fstest::WriteHostFile;

namespace {

std::set<std::pair<std::string, bool>> AsSet(const FindList& list) {
  std::set<std::pair<std::string, bool>> out;
  for (const FindEntry& entry : list) out.emplace(entry.name.c_str(), entry.isDirectory);
  return out;
}

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "Game";
    cvtest::MakeDirs(root_);
    ASSERT_TRUE(fs_.Init(root_.c_str(), false));
    fs_.SetMountPoint("/Game");
  }

  TempDir dir_;
  std::string root_;
  FileSystem fs_;
  LogRecorder log_;
};

TEST_F(HostFolderTest, SetUpKeepsTheHostCaseAndLowersNames) {
  EXPECT_EQ(std::string(fs_.GetHostPath()), root_ + "/");
  EXPECT_STREQ(fs_.GetMountPoint(), "/game");
  EXPECT_STREQ(fs_.GetName(), "");  // read-only
  EXPECT_EQ(fs_.GetType(), 1);

  std::string bin = dir_ / "Install/Bin32";
  cvtest::MakeDirs(bin);
  FileSystem writable;
  ASSERT_TRUE(writable.Init((bin + "/").c_str(), true));
  EXPECT_STREQ(writable.GetName(), "bin32");
  EXPECT_EQ(std::string(writable.GetHostPath()), bin + "/");

  FileSystem dotted;
  EXPECT_FALSE(dotted.Init("./game", false));
  FileSystem missing;
  EXPECT_FALSE(missing.Init((dir_ / "nothing").c_str(), false));
}

TEST_F(HostFolderTest, MapsBothFormsOfAWritableMount) {
  std::string bin = dir_ / "bin32";
  cvtest::MakeDirs(bin);
  FileSystem writable;
  ASSERT_TRUE(writable.Init(bin.c_str(), true));
  writable.SetMountPoint("/game");
  EXPECT_EQ(std::string(writable.ResolveHostPath("/game/bin32/x.exe").c_str()), bin + "/x.exe");
  EXPECT_EQ(std::string(writable.ResolveHostPath("/game/x.exe").c_str()), bin + "/x.exe");
  // The mount point is matched as a whole name: /gamedata is not /game + data.
  EXPECT_EQ(std::string(writable.ResolveHostPath("/game/bin32x/a").c_str()), bin + "/bin32x/a");
  EXPECT_EQ(std::string(fs_.ResolveHostPath("/GAME/Data/A.TXT").c_str()), root_ + "/data/a.txt");
}

TEST_F(HostFolderTest, HostPathsMapIntoTheMountByteWise) {
  EXPECT_STREQ(fs_.HostToMountPath((root_ + "/Data/X.txt").c_str()).c_str(), "game/data/x.txt");
  EXPECT_STREQ(fs_.HostToMountPath(root_.c_str()).c_str(), "");  // the folder itself
  std::string lower = root_;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_STREQ(fs_.HostToMountPath((lower + "/x").c_str()).c_str(), "");  // host case matters
  std::string other = dir_ / "Other/x";
  EXPECT_STREQ(fs_.HostToMountPath(other.c_str()).c_str(), "");

  std::string host = root_ + "/a/b";
  int32_t prefix = -1;
  EXPECT_STREQ(fs_.MatchHostPath(host.c_str(), static_cast<int32_t>(host.size()), &prefix), "game");
  EXPECT_EQ(prefix, static_cast<int32_t>(root_.size() + 1));
  EXPECT_EQ(fs_.MatchHostPath(other.c_str(), static_cast<int32_t>(other.size()), &prefix), nullptr);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(fs_.MatchHostPath(host.c_str(), 3, &prefix), nullptr);
}

TEST_F(HostFolderTest, WriteOpenCreatesTheMissingFolderChainInLowerCase) {
  FileHandle* handle = fs_.Open("/game/Data/Levels/One/Map.DAT", "wb", 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(fs_.Write(handle, "hello", 5), 5);
  fs_.Close(&handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ReadText(root_ + "/data/levels/one/map.dat"), "hello");

  // A read open never creates anything.
  EXPECT_EQ(fs_.Open("/game/new/folder/x", "rb", 0), nullptr);
  EXPECT_FALSE(Exists(root_ + "/new"));
  // r+ is a write intent: it creates the folders, but the file must exist.
  EXPECT_EQ(fs_.Open("/game/rplus/x", "r+b", 0), nullptr);
}

TEST_F(HostFolderTest, HostNamesInOtherCaseAreFound) {
  WriteHostFile(root_ + "/Bin32/Lumenfield.exe", "client");
  FileHandle* handle = fs_.Open("/game/bin32/lumenfield.exe", "rb", 0);
  ASSERT_NE(handle, nullptr);
  char text[8] = {};
  EXPECT_EQ(fs_.Read(handle, text, sizeof text), 6);
  fs_.Close(&handle);
  EXPECT_EQ(fs_.GetFileSize("/game/bin32/lumenfield.exe"), 6);
  // A write open replaces the existing file instead of making a second one beside it.
  handle = fs_.Open("/game/bin32/lumenfield.exe", "wb", 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(fs_.Write(handle, "new", 3), 3);
  fs_.Close(&handle);
  EXPECT_EQ(ReadText(root_ + "/Bin32/Lumenfield.exe"), "new");
  EXPECT_FALSE(Exists(root_ + "/bin32"));
  // New names below an existing folder are lower case; the folder keeps its spelling.
  handle = fs_.Open("/game/bin32/New.DLL", "wb", 0);
  ASSERT_NE(handle, nullptr);
  fs_.Close(&handle);
  EXPECT_TRUE(Exists(root_ + "/Bin32/new.dll"));
  FindList list;
  fs_.FindFiles("/game/bin32/*", &list, 1);
  EXPECT_EQ(AsSet(list), (std::set<std::pair<std::string, bool>>{{"lumenfield.exe", false}, {"new.dll", false}}));
  EXPECT_TRUE(fs_.RemoveFile("/game/bin32/lumenfield.exe"));
  EXPECT_FALSE(Exists(root_ + "/Bin32/Lumenfield.exe"));
  EXPECT_TRUE(fs_.RemoveFile("/game/bin32/new.dll"));
  EXPECT_TRUE(fs_.RemoveDir("/game/bin32", false));
  EXPECT_FALSE(Exists(root_ + "/Bin32"));
}

TEST_F(HostFolderTest, AWriteOpenReplacesAFileSpelledInOtherCaseInAnExactFolder) {
  // The folder is spelled as asked, only the file differs in case: a create must still find it
  // (the client extracted from the master pak is "bin32/lumenfield.exe", the install's is
  // "bin32/Lumenfield.exe").
  WriteHostFile(root_ + "/bin32/Lumenfield.exe", "old");
  for (const char* mode : {"wb", "w+b"}) {
    SCOPED_TRACE(mode);
    FileHandle* handle = fs_.Open("/game/bin32/lumenfield.exe", mode, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(fs_.Write(handle, "new", 3), 3);
    fs_.Close(&handle);
    EXPECT_EQ(ReadText(root_ + "/bin32/Lumenfield.exe"), "new");
    EXPECT_FALSE(Exists(root_ + "/bin32/lumenfield.exe"));
  }
}

TEST_F(HostFolderTest, OpenModes) {
  WriteHostFile(root_ + "/a.txt", "0123456789");
  struct Case {
    const char* mode;
    bool opens;
    int64_t position;
    std::string after;  // content after writing "AB"
  };
  const Case cases[] = {
      {"rb", true, 0, "0123456789"},        // read only: the write fails
      {"r+b", true, 0, "AB23456789"},
      {"ab", true, 10, "0123456789AB"},
      {"a+", true, 10, "0123456789AB"},
      {"wb", true, 0, "AB"},
      {"x", false, 0, "0123456789"},
      {"", false, 0, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteHostFile(root_ + "/a.txt", "0123456789");
    FileHandle* handle = fs_.Open("/game/a.txt", c.mode, 0);
    ASSERT_EQ(handle != nullptr, c.opens);
    if (handle) {
      EXPECT_EQ(fs_.Tell(handle), c.position);
      fs_.Write(handle, "AB", 2);
      fs_.Close(&handle);
    }
    EXPECT_EQ(ReadText(root_ + "/a.txt"), c.after);
  }
  // Append on a missing file fails and creates nothing.
  EXPECT_EQ(fs_.Open("/game/missing.txt", "ab", 0), nullptr);
  EXPECT_FALSE(Exists(root_ + "/missing.txt"));
  // A folder is not a file.
  cvtest::MakeDirs(root_ + "/folder");
  EXPECT_EQ(fs_.Open("/game/folder", "rb", 0), nullptr);
  EXPECT_EQ(fs_.Open("/game", "rb", 0), nullptr);
}

TEST_F(HostFolderTest, PositionedTransfersSeekTellAndEof) {
  WriteHostFile(root_ + "/f.bin", "abcdef");
  FileHandle* handle = fs_.Open("/game/f.bin", "r+b", 0);
  ASSERT_NE(handle, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(fs_.Read(handle, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(fs_.UngetChar('d', handle), 'd');
  EXPECT_EQ(fs_.Tell(handle), 3);
  EXPECT_EQ(fs_.Seek(handle, 0, 3), -1);  // unknown origin
  EXPECT_EQ(fs_.Tell(handle), 3);         // position unchanged
  EXPECT_EQ(fs_.Seek(handle, -10, 0), -1);
  EXPECT_EQ(fs_.Seek(handle, -1, 2), 0);
  EXPECT_EQ(fs_.IsEof(handle), 0);
  EXPECT_EQ(fs_.Read(handle, buffer, 16), 1);
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_EQ(fs_.IsEof(handle), 1);
  EXPECT_EQ(fs_.Read(handle, buffer, 16), 0);
  EXPECT_EQ(fs_.Seek(handle, 0, 0), 0);
  EXPECT_EQ(fs_.UngetChar('x', handle), -1);  // nothing before the start

  // A length above 4 GiB is not cut to its low 32 bits: (4 GiB + 2) asks for more than the file
  // holds, so all six bytes come back (the cut length would have given 2). The destination really
  // spans the length asked for (reserved address space, never touched beyond the six bytes): the
  // kernel refuses a transfer whose range leaves the address space.
  const size_t big = (size_t{1} << 32) + 2;
  void* span = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(span, MAP_FAILED);
  EXPECT_EQ(fs_.Read(handle, span, static_cast<int64_t>(big)), 6);
  EXPECT_EQ(std::string(static_cast<char*>(span), 6), "abcdef");
  munmap(span, big);
  EXPECT_EQ(fs_.WriteItems("xyzw", 2, 2, handle), 2);
  EXPECT_EQ(fs_.WriteItems("xyzw", 0, 2, handle), 0);
  EXPECT_EQ(fs_.WriteItems("xyzw", 2, 0, handle), 0);
  EXPECT_EQ(fs_.WriteBlock("!", 1, handle), 1);
  EXPECT_EQ(fs_.GetHandleSize(handle), 11);
  EXPECT_EQ(fs_.Flush(handle), 0);
  fs_.Close(&handle);
  EXPECT_EQ(ReadText(root_ + "/f.bin"), "abcdefxyzw!");
  EXPECT_EQ(fs_.GetFileSize("/game/f.bin"), 11);
  EXPECT_EQ(fs_.GetFileSize("/game/none.bin"), 0);
}

TEST_F(HostFolderTest, ReadAllOfEmptyAndFilledFiles) {
  WriteHostFile(root_ + "/empty", "");
  FileHandle* handle = fs_.Open("/game/empty", "rb", 0);
  ASSERT_NE(handle, nullptr);
  char* sentinel = reinterpret_cast<char*>(0x1);
  char* buffer = sentinel;
  int64_t size = 77;
  EXPECT_EQ(fs_.ReadAll(handle, &buffer, &size), 0);
  EXPECT_EQ(buffer, sentinel);  // nothing allocated
  EXPECT_EQ(size, 77);
  fs_.Close(&handle);

  std::string content(10000, 'q');
  WriteHostFile(root_ + "/full", content);
  handle = fs_.Open("/game/full", "rb", 0);
  ASSERT_NE(handle, nullptr);
  buffer = nullptr;
  EXPECT_EQ(fs_.ReadAll(handle, &buffer, &size), 10000);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(std::string(buffer, 10000), content);
  FsFreeBuffer(buffer);
  fs_.Close(&handle);
}

TEST_F(HostFolderTest, TimesRoundTrip) {
  WriteHostFile(root_ + "/t", "x");
  FileHandle* handle = fs_.Open("/game/t", "r+b", 0);
  ASSERT_NE(handle, nullptr);
  FileTimes set;
  set.creation = CvU64ToFileTime(kCvFileTimeUnixEpoch + 10000000ull * 1000000000ull);
  set.lastWrite = CvU64ToFileTime(kCvFileTimeUnixEpoch + 10000000ull * 1600000000ull + 1234500ull);
  EXPECT_TRUE(fs_.SetFileTimes(handle, &set));
  FileTimes got{};
  EXPECT_TRUE(fs_.GetFileTimes(handle, &got));
  EXPECT_EQ(CvFileTimeToU64(got.lastWrite), CvFileTimeToU64(set.lastWrite));
  EXPECT_NE(CvFileTimeToU64(got.creation), 0u);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);  // the last-write time is also the access time
  FileInfo info;
  EXPECT_FALSE(fs_.GetFileInfo(handle, &info));
  uint8_t md5[16] = {};
  EXPECT_TRUE(fs_.SetMd5(handle, md5));
  EXPECT_FALSE(fs_.GetMd5(handle, md5));
  EXPECT_FALSE(fs_.StoresMd5(handle));
  EXPECT_TRUE(fs_.Reserve(handle, 100));
  EXPECT_FALSE(fs_.ReservedA(handle, 1));
  EXPECT_FALSE(fs_.ReservedB(handle, 1));
  fs_.Close(&handle);
}

TEST_F(HostFolderTest, RemovalReportsItsRealResult) {
  WriteHostFile(root_ + "/d/a.txt", "a");
  WriteHostFile(root_ + "/d/sub/b.txt", "b");
  WriteHostFile(root_ + "/d/.keep/c.txt", "c");
  EXPECT_FALSE(fs_.RemoveDir("/game/d", false));  // not empty
  EXPECT_TRUE(Exists(root_ + "/d/a.txt"));
  EXPECT_FALSE(fs_.RemoveDir("/game/d", true));   // .keep stays, and with it d
  EXPECT_FALSE(Exists(root_ + "/d/a.txt"));
  EXPECT_FALSE(Exists(root_ + "/d/sub"));
  EXPECT_TRUE(Exists(root_ + "/d/.keep/c.txt"));
  cvtest::RemoveTree(root_ + "/d/.keep");
  EXPECT_TRUE(fs_.RemoveDir("/game/d", false));
  EXPECT_FALSE(Exists(root_ + "/d"));
  EXPECT_FALSE(fs_.RemoveDir("/game/d", true));  // gone already

  WriteHostFile(root_ + "/x.txt", "x");
  EXPECT_TRUE(fs_.RemoveFile("/game/x.txt"));
  EXPECT_FALSE(fs_.RemoveFile("/game/x.txt"));
  cvtest::MakeDirs(root_ + "/folder");
  EXPECT_FALSE(fs_.RemoveFile("/game/folder"));
  EXPECT_TRUE(Exists(root_ + "/folder"));
  EXPECT_FALSE(fs_.RemoveDir("/game", true));  // never the mount's own folder
  EXPECT_TRUE(Exists(root_));
}

class HostFolderSearchTest : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    WriteHostFile(root_ + "/a.txt", "1");
    WriteHostFile(root_ + "/b.exe", "1");
    WriteHostFile(root_ + "/.hidden", "1");
    WriteHostFile(root_ + "/Sub/c.txt", "1");
    WriteHostFile(root_ + "/Sub/Deep/d.txt", "1");
    WriteHostFile(root_ + "/Sub/Deep/Deeper/e.txt", "1");
    WriteHostFile(root_ + "/.git/x", "1");
  }
};

TEST_F(HostFolderSearchTest, DepthsOneTwoAndAll) {
  using Set = std::set<std::pair<std::string, bool>>;
  struct Case {
    const char* pattern;
    int depth;
    Set expected;
    const char* searched;
  };
  const Case cases[] = {
      {"/game/*", 1, {{"a.txt", false}, {"b.exe", false}, {"sub", true}}, "/*"},
      {"/game/*", 2,
       {{"a.txt", false}, {"b.exe", false}, {"sub/c.txt", false}, {"sub/deep", true}}, "/*"},
      {"/game", -1,
       {{"a.txt", false},
        {"b.exe", false},
        {"sub/c.txt", false},
        {"sub/deep/d.txt", false},
        {"sub/deep/deeper/e.txt", false}},
       "/*"},
      {"/game/sub", -1, {{"c.txt", false}, {"deep/d.txt", false}, {"deep/deeper/e.txt", false}}, "/sub/*"},
      {"/game/*.exe", 1, {{"b.exe", false}}, "/*.exe"},
      {"/game/s*", 1, {{"sub", true}}, "/s*"},  // folders matching the filter are listed whole
      {"/game/*", 0, {}, "/*"},
      {"/game/*.*", 0, {}, "/*.*"},
      {"/game/sub", 1, {}, "/sub"},  // an exact name that is a folder lists nothing
      {"/game/a.txt", 1, {}, ""},    // a dot not preceded by '*': nothing searched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " depth " + std::to_string(c.depth));
    FindList list;
    CryStringT<char> searched = fs_.FindFiles(c.pattern, &list, c.depth);
    Set got = AsSet(list);
    EXPECT_EQ(got, c.expected);
    EXPECT_STREQ(searched.c_str(), c.searched);
  }
}

TEST_F(HostFolderSearchTest, ExactNamesWithoutDots) {
  WriteHostFile(root_ + "/README", "1");
  FindList list;
  EXPECT_STREQ(fs_.FindFiles("/game/readme", &list, 0).c_str(), "/readme");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list.front().name.c_str(), "readme");
  EXPECT_FALSE(list.front().isDirectory);
}

// Every attempt to leave the host root is refused, logged, and leaves the host untouched.
class ContainmentBase : public HostFolderTest {
 protected:
  void SetUp() override {
    HostFolderTest::SetUp();
    ASSERT_EQ(symlink((dir_ / "created_outside").c_str(), (root_ + "/dangling").c_str()), 0);
    outside_ = dir_ / "outside";
    WriteHostFile(outside_ + "/secret.txt", "secret");
    cvtest::MakeDirs(outside_ + "/folder");
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), (root_ + "/secret_link").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (root_ + "/rel_out").c_str()), 0);
    WriteHostFile(root_ + "/inside/real.txt", "inside");
    ASSERT_EQ(symlink("inside", (root_ + "/in_link").c_str()), 0);
  }

  std::vector<std::string> OutsideListing() {
    std::vector<std::string> names;
    std::vector<std::string> stack{outside_};
    while (!stack.empty()) {
      std::string folder = stack.back();
      stack.pop_back();
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          std::string p = folder + "/" + e->d_name;
          names.push_back(p);
          if (e->d_type == DT_DIR) stack.push_back(p);
        }
        closedir(d);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string outside_;
};

// The attempts run with both resolutions: beneath the root in one call, and part by part (kernels
// without openat2).
class ContainmentTest : public ContainmentBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    host_io::ForcePartWalk(GetParam());
    ContainmentBase::SetUp();
  }
  void TearDown() override { host_io::ForcePartWalk(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, ContainmentTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PartWalk") : std::string("Beneath");
                         });

TEST_P(ContainmentTest, NothingOutsideIsCreatedReadOrRemoved) {
  const std::vector<std::string> before = OutsideListing();
  const std::string siblingName = dir_ / "created_outside";
  const char* escapes[] = {
      "/game/../outside/secret.txt",
      "/game/../created_outside",
      "/game/inside/../../outside/secret.txt",
      "/game/out/secret.txt",
      "/game/rel_out/secret.txt",
      "/game/out/new/file.txt",
      "/game/rel_out/folder/new.txt",
      "..\\outside\\secret.txt",
  };
  for (const char* path : escapes) {
    SCOPED_TRACE(path);
    log_.Clear();
    FileHandle* handle = fs_.Open(path, "rb", 0);
    EXPECT_EQ(handle, nullptr);
    handle = fs_.Open(path, "wb", 0);
    EXPECT_EQ(handle, nullptr);
    if (handle) fs_.Close(&handle);
    handle = fs_.Open(path, "a+", 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(fs_.RemoveFile(path));
    EXPECT_FALSE(fs_.RemoveDir(path, true));
    EXPECT_EQ(fs_.GetFileSize(path), 0);
    EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "leads out of the mounted folder")) << log_.All();
  }
  for (const char* folder : {"/game/out", "/game/rel_out"}) {
    EXPECT_FALSE(fs_.RemoveDir(folder, true));
    EXPECT_FALSE(fs_.RemoveDir((std::string(folder) + "/folder").c_str(), false));
  }
  // A link to a file outside is neither read nor written through (a write open would truncate
  // the target); removing the link itself is allowed and is checked below.
  // A dangling link to a missing file outside is not created through either.
  for (const char* link : {"/game/secret_link", "/game/dangling"}) {
    for (const char* mode : {"rb", "wb", "w+", "r+b", "ab"}) {
      SCOPED_TRACE(std::string(link) + " " + mode);
      log_.Clear();
      EXPECT_EQ(fs_.Open(link, mode, 0), nullptr);
      EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "leads out of the mounted folder")) << log_.All();
    }
    EXPECT_EQ(fs_.GetFileSize(link), 0);
  }
  EXPECT_EQ(ReadText(outside_ + "/secret.txt"), "secret");
  EXPECT_FALSE(Exists(siblingName));
  EXPECT_EQ(OutsideListing(), before);
  EXPECT_TRUE(fs_.ResolveHostPath("/game/../outside").IsEmpty());

  // A search never descends through a link.
  FindList list;
  fs_.FindFiles("/game", &list, -1);
  for (const FindEntry& entry : list) {
    EXPECT_EQ(std::string(entry.name.c_str()).find("secret.txt"), std::string::npos) << entry.name.c_str();
  }
  FindList linked;
  fs_.FindFiles("/game/out/*", &linked, 1);
  EXPECT_TRUE(linked.empty());
}

TEST_F(ContainmentBase, LinksThatStayInsideStillWork) {
  FileHandle* handle = fs_.Open("/game/in_link/real.txt", "rb", 0);
  ASSERT_NE(handle, nullptr);
  char text[16] = {};
  EXPECT_EQ(fs_.Read(handle, text, sizeof text), 6);
  EXPECT_STREQ(text, "inside");
  fs_.Close(&handle);
  // Removing a link removes the link, never what it points at.
  EXPECT_TRUE(fs_.RemoveFile("/game/secret_link"));
  EXPECT_EQ(ReadText(outside_ + "/secret.txt"), "secret");
  EXPECT_TRUE(fs_.RemoveFile("/game/in_link"));
  EXPECT_TRUE(Exists(root_ + "/inside/real.txt"));
}

TEST_F(ContainmentBase, RecursiveRemovalRemovesLinksNotTargets) {
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/inside/link_out").c_str()), 0);
  EXPECT_TRUE(fs_.RemoveDir("/game/inside", true));
  EXPECT_FALSE(Exists(root_ + "/inside"));
  EXPECT_EQ(ReadText(outside_ + "/secret.txt"), "secret");
  EXPECT_TRUE(Exists(outside_ + "/folder"));
}

// Paths assembled at random from parent parts, links that lead out or stay inside, case variants and
// both separators: whatever an operation does with them, every file it opens lies below the host
// root, and nothing outside is created, changed or removed.
TEST_P(ContainmentTest, RandomPathsNeverLeaveTheRoot) {
  // A name that only the outside holds (the random paths can create the others inside).
  WriteHostFile(outside_ + "/folder/outside_only.dat", "x");
  const std::vector<std::string> before = OutsideListing();
  char real[4096];
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  const std::string realRoot = std::string(real) + "/";
  const char* parts[] = {"..", ".", "out", "OUT", "rel_out", "Rel_Out", "in_link", "inside", "INSIDE", "dangling",
                         "secret_link", "folder", "secret.txt", "real.txt", "new.txt", "", "...", ".. "};
  const char* separators[] = {"/", "\\", "//"};
  const char* modes[] = {"rb", "wb", "a+", "r+b", "w+"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 1000; ++round) {
    std::string path = next(2) ? "/game" : "";
    int count = 1 + static_cast<int>(next(5));
    for (int i = 0; i < count; ++i) {
      path += separators[next(3)];
      path += parts[next(sizeof parts / sizeof parts[0])];
    }
    SCOPED_TRACE(path);
    FileHandle* handle = fs_.Open(path.c_str(), modes[next(5)], 0);
    if (handle != nullptr) {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", handle->hostHandle);
      ssize_t n = readlink(link, real, sizeof real - 1);
      ASSERT_GT(n, 0);
      real[n] = '\0';
      EXPECT_EQ(std::string(real).rfind(realRoot, 0), 0u) << real;
      fs_.Close(&handle);
    }
    switch (next(4)) {
      case 0: fs_.RemoveFile(path.c_str()); break;
      case 1: fs_.RemoveDir(path.c_str(), next(2) != 0); break;
      case 2: fs_.GetFileSize(path.c_str()); break;
      default: {
        FindList list;
        fs_.FindFiles((path + "/*").c_str(), &list, next(2) ? 1 : -1);
        for (const FindEntry& entry : list) {
          EXPECT_EQ(std::string(entry.name.c_str()).find("outside_only"), std::string::npos) << entry.name.c_str();
        }
      }
    }
  }
  EXPECT_EQ(ReadText(outside_ + "/secret.txt"), "secret");
  EXPECT_FALSE(Exists(dir_ / "created_outside"));
  EXPECT_EQ(OutsideListing(), before);
}

}  // namespace
