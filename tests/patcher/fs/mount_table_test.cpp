// The mount table with real host folders: routing, mounting and unmounting, path resolution,
// host and mount paths kept apart, the composite operations, and null handles.
#include "patcher/fs/mount_table.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/digest/md5.h"
#include "fs_test_support.h"

using cvtest::Exists;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using fstest::WriteHostFile;

namespace {

// Builds real files in a temporary folder, mounts subfolders of it into a DuskmereFileSystem and
// compares the table's answers with what the host holds. Googletest makes a new fixture object for
// each test, so mounts, root settings and recorded log lines do not carry over. Folder and
// WriteHostFile act on the host directly, while ReadThrough goes through the table, which keeps
// the two views independent. The working directory and the instance made by
// CreateDuskmereFileSystem belong to the whole process, so tests that change them must put them
// back.
class MountTableTest : public ::testing::Test {
 protected:
  // The folder may already exist: several tests fill it with WriteHostFile first and call this
  // afterwards just to get its path. The string is returned by value, so its c_str() lasts until
  // the end of the Mount call it is written in.
  std::string Folder(const std::string& name) {
    std::string path = dir_ / name;
    cvtest::MakeDirs(path);
    return path;
  }
  std::string ReadThrough(const char* path) {
    FileHandle* handle = table_.Open(path, "rb", 0);
    if (handle == nullptr) return "<none>";
    char* buffer = nullptr;
    int64_t size = 0;
    table_.ReadAll(handle, &buffer, &size);
    // Buffer and size start as null and 0, so a ReadAll that delivers nothing becomes an empty
    // string. The text is copied here because the buffer is released next.
    std::string text(buffer ? buffer : "", static_cast<size_t>(size));
    // FreeBuffer takes the address of a void pointer, and a char** does not convert to void**,
    // hence the extra variable.
    void* raw = buffer;
    table_.FreeBuffer(&raw);
    table_.Close(&handle);
    return text;
  }

  // Members are destroyed in reverse order, so the table goes first, while the log recorder and
  // the folder object still exist. Keep table_ last.
  TempDir dir_;
  LogRecorder log_;
  DuskmereFileSystem table_;
};

// The three files share the tail bin32/x.exe but differ in content, so the text read back names
// the mount that served it.
TEST_F(MountTableTest, RoutesByFirstFolderThenWholePathThenRoot) {
  WriteHostFile(dir_ / "game/bin32/x.exe", "game-x");
  WriteHostFile(dir_ / "root/bin32/x.exe", "root-x");
  // A decoy: "/" could also serve /game/bin32/x.exe from this file. Reading "root-game-x" would
  // mean that the root mount had taken a path belonging to "/game".
  WriteHostFile(dir_ / "root/game/bin32/x.exe", "root-game-x");
  ASSERT_NE(table_.Mount("/game", Folder("game").c_str(), false, nullptr), nullptr);

  EXPECT_EQ(ReadThrough("/game/bin32/x.exe"), "game-x");
  EXPECT_EQ(ReadThrough("/bin32/x.exe"), "<none>");  // no /bin32 and no root mount
  EXPECT_TRUE(table_.IsMounted("/game"));             // found by the whole path
  // The folder holds no file x. IsMounted tells whether some mount would take the path, not
  // whether the file exists.
  EXPECT_TRUE(table_.IsMounted("/game/x"));
  EXPECT_FALSE(table_.IsMounted("/bin32/x.exe"));

  ASSERT_NE(table_.Mount("/", Folder("root").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(ReadThrough("/bin32/x.exe"), "root-x");   // served by "/"
  // Asked again after the root mount was added: "/" is a fallback and must not take over paths
  // whose first folder has its own mount.
  EXPECT_EQ(ReadThrough("/game/bin32/x.exe"), "game-x");
  EXPECT_EQ(ReadThrough("/GAME\\Bin32\\X.EXE"), "game-x");  // normalised before lookup
  EXPECT_TRUE(table_.IsMounted("/bin32/x.exe"));
  EXPECT_EQ(ReadThrough("./bin32/x.exe"), "<none>");  // a path resolving to '.' is never routed
}

// Mount points are compared without regard to case, so "/DATA" collides with "/data". A refused
// mount returns null and leaves the earlier one in place.
TEST_F(MountTableTest, DuplicateMountIsRefusedAndTheFirstStillAnswers) {
  WriteHostFile(dir_ / "one/f.txt", "first");
  WriteHostFile(dir_ / "two/f.txt", "second");
  IFileSystemIO* first = table_.Mount("/data", Folder("one").c_str(), false, nullptr);
  ASSERT_NE(first, nullptr);
  std::string two = Folder("two");
  EXPECT_EQ(table_.Mount("/DATA", two.c_str(), false, nullptr), nullptr);
  // The message carries the mount point as the caller wrote it, "/DATA", not its lower-case form.
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "(" + two + ") already mounted on (/DATA)")) << log_.All();
  EXPECT_EQ(ReadThrough("/data/f.txt"), "first");
  EXPECT_STREQ(first->GetMountPoint(), "/data");
}

TEST_F(MountTableTest, FailedMountsLogAndLeaveTheTableAlone) {
  std::string file = dir_ / "archive.pak";
  WriteHostFile(file, "not a folder");
  struct Case {
    std::string hostPath;
    std::string message;
  };
  // Each host path fails in its own way: an existing plain file is tried as a pak file, a missing
  // path reports error 2 (ENOENT, no such file), and "./" is refused as a directory.
  const Case cases[] = {
      {file, "failed to mount pak file(" + file + ")"},
      {dir_ / "missing", "can't mount " + (dir_ / "missing") + " on /m due to: 2"},
      {"./", "failed to mount directory(./)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostPath);
    // Cleared for each case, so a message left by the previous one cannot satisfy the check below.
    log_.Clear();
    EXPECT_EQ(table_.Mount("/m", c.hostPath.c_str(), false, nullptr), nullptr);
    EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, c.message)) << log_.All();
    EXPECT_FALSE(table_.IsMounted("/m/x"));
  }
  // The wide form mounts pak files only.
  std::u16string folder(u"/");
  // Each byte becomes one UTF-16 unit, which is right for ASCII paths only.
  for (char c : dir_.path()) folder.push_back(static_cast<char16_t>(c));
  log_.Clear();
  EXPECT_EQ(table_.MountWide("/w", folder.c_str(), false, nullptr), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "currently not supported!")) << log_.All();
  // A missing path must fail with error 2 from the host, unlike the existing folder above, which
  // is found and then turned down as unsupported.
  std::u16string missing = folder + u"/missing";
  log_.Clear();
  EXPECT_EQ(table_.MountWide("/w", missing.c_str(), false, nullptr), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "due to: 2")) << log_.All();
  EXPECT_FALSE(table_.IsMounted("/w/x"));
}

// The same mount is made three times and removed under three spellings. Each new Mount also proves
// that the previous unmount freed the entry, because a duplicate would be refused.
TEST_F(MountTableTest, UnmountFindsWhatMountStored) {
  std::string user = Folder("User");
  for (const char* name : {"/user", "/USER", "/User"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(table_.Mount("/USER", user.c_str(), false, nullptr), nullptr);
    EXPECT_TRUE(table_.UnmountByName(name));
    EXPECT_FALSE(table_.IsMounted("/user/x"));
    // The second removal of the same name finds nothing and must say so.
    EXPECT_FALSE(table_.UnmountByName(name));
  }
  IFileSystemIO* mounted = table_.Mount("/Mixed", user.c_str(), false, nullptr);
  ASSERT_NE(mounted, nullptr);
  // Removal by pointer needs no name, so the mixed case given to Mount does not matter. A null
  // pointer is answered with false.
  EXPECT_TRUE(table_.Unmount(mounted));
  EXPECT_FALSE(table_.Unmount(nullptr));
  EXPECT_FALSE(table_.IsMounted("/mixed/x"));
}

// Before a root is set, ResolvePath tidies separators and keeps case. Afterwards it also
// lower-cases and puts "game/" in front, unless the path starts with a folder it knows or carries
// ResolveKeepPath. "Data\\X" with two backslashes thus goes from "Data/X" to "game/data/x".
TEST_F(MountTableTest, ResolvePathBeforeAndAfterTheRootIsSet) {
  struct Case {
    const char* path;
    int32_t flags;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"bin32/x.exe", 0, "bin32/x.exe", "bin32/x.exe"},
      {"data/x", 0, "data/x", "game/data/x"},
      {"data/x", ResolveKeepPath, "data/x", "data/x"},
      {"Data\\\\X", 0, "Data/X", "game/data/x"},
      {"USER/Profile", 0, "USER/Profile", "user/profile"},
      {"ScreenShots/a.png", 0, "ScreenShots/a.png", "screenshots/a.png"},
      {"game/levels/a", 0, "game/levels/a", "game/levels/a"},
      {"editor/x", 0, "editor/x", "editor/x"},
  };
  char out[kFsMaxPath];
  // This loop has to run before SetRootPath, since the "before" column holds only while no root
  // exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(table_.ResolvePath(c.path, out, c.flags, 0), c.before);
  }
  table_.SetRootPath(Folder("install").c_str());
  // The root is called "game" although the host folder is named "install": the name is fixed and
  // not taken from the path.
  EXPECT_STREQ(table_.GetRootPath(), "game");
  EXPECT_TRUE(table_.IsMounted("/anything"));  // mounted at "/"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(table_.ResolvePath(c.path, out, c.flags, 0), c.after);
    CryStringT<char> inPlace(c.path);
    // The in-place form must agree with the buffer form for each case, so the same "after" column
    // serves both.
    table_.ResolvePathInPlace(inPlace, c.flags);
    EXPECT_STREQ(inPlace.c_str(), c.after);
  }
}

// The simpler mapping lower-cases and joins separators itself and knows a shorter list of own
// folders than ResolvePath; it never redirects scripts to "/scripts_dev".
TEST_F(MountTableTest, SimplerMappingBeforeAndAfterTheRootIsSet) {
  struct Case {
    const char* path;
    int32_t flags;
    const char* before;
    const char* after;
  };
  // The flag is compared as a whole value: ResolveKeepPath together with another bit no longer
  // keeps the path, and "data/x" becomes "game/data/x". "gamex/a" shows that a known folder must
  // match as a full name and not as a prefix. Unlike ResolvePath, this mapping sends bin32 and
  // screenshots below "game/".
  const Case cases[] = {
      {"bin32/x.exe", 0, "bin32/x.exe", "game/bin32/x.exe"},
      {"data/x", 0, "data/x", "game/data/x"},
      {"data/x", ResolveKeepPath, "data/x", "data/x"},
      {"data/x", ResolveKeepPath | ResolveMakeDirOther, "data/x", "game/data/x"},  // not exactly the flag
      {"Data\\\\X", 0, "data/x", "game/data/x"},
      {"//Data//Sub\\/X", 0, "/data/sub/x", "game/data/sub/x"},
      {"USER/Profile", 0, "user/profile", "user/profile"},
      {"UCC/a", 0, "ucc/a", "ucc/a"},
      {"Addon\\Mod/A", 0, "addon/mod/a", "addon/mod/a"},
      {"profiler/p", 0, "profiler/p", "profiler/p"},
      {"editor/x", 0, "editor/x", "editor/x"},
      {"ScreenShots/a.png", 0, "screenshots/a.png", "game/screenshots/a.png"},
      {"game/Levels/a", 0, "game/levels/a", "game/levels/a"},
      {"game/scripts/a.lua", 0, "game/scripts/a.lua", "game/scripts/a.lua"},
      {"gamex/a", 0, "gamex/a", "game/gamex/a"},
      {"C:\\Games\\X", ResolveKeepPath, "c:/games/x", "c:/games/x"},  // no mount claims a drive path
      {"", ResolveKeepPath, "", ""},
  };
  char out[kFsMaxPath];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(table_.ResolvePathSimple(c.path, out, c.flags), c.before);
  }
  table_.SetRootPath(Folder("install").c_str());
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // MountScriptsDev is given a relative path, so the working directory must be the folder that
  // holds dev/scripts during the call.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Folder("dev/scripts");
  table_.MountScriptsDev("dev/scripts");
  // Restored before the next assertion: a failing ASSERT leaves the test at once and would keep
  // the whole process in the temporary folder.
  ASSERT_EQ(chdir(previous), 0);
  // The loop below proves that scripts are not redirected only if the scripts_dev mount really
  // exists, so this is a precondition.
  ASSERT_STREQ(table_.GetScriptsDevMountPoint(), "/scripts_dev");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(table_.ResolvePathSimple(c.path, out, c.flags), c.after);
  }
  // A null output buffer gives null, while a null path counts as an empty one and still writes a
  // terminated string.
  EXPECT_EQ(table_.ResolvePathSimple("x", nullptr, 0), nullptr);
  EXPECT_STREQ(table_.ResolvePathSimple(nullptr, out, ResolveKeepPath), "");
  // A result longer than the path buffer is cut to it and stays terminated.
  const std::string longPath(kFsMaxPath + 40, 'a');
  // With the 260-character buffer, 300 characters come back as 259 plus the terminator. This
  // mapping cuts, whereas opening a file refuses such paths; see OverlongPathsAreRefusedNotCut.
  EXPECT_EQ(std::strlen(table_.ResolvePathSimple(longPath.c_str(), out, 0)), static_cast<size_t>(kFsMaxPath - 1));
}

// Only the scripts_dev step: nothing before "/scripts_dev" is mounted; afterwards every
// "game/scripts" of a path that begins with it is redirected, whatever its case, and nothing else
// of the path changes.
TEST_F(MountTableTest, ScriptsDevStepAlone) {
  struct Case {
    const char* path;
    const char* mounted;
  };
  // Each match of "game/scripts" is replaced by "/scripts_dev", and the slash in front of a later
  // match stays. That is why "game/scripts/x/game/scripts/y" ends up with a double slash in the
  // middle.
  const Case cases[] = {
      {"game/scripts/a.lua", "/scripts_dev/a.lua"},
      {"GAME/Scripts/Ai/B.lua", "/scripts_dev/Ai/B.lua"},
      {"game/scripts/x/game/scripts/y", "/scripts_dev/x//scripts_dev/y"},
      {"game/scripts", "game/scripts"},          // not below the scripts folder
      {"game/scriptsx/a", "game/scriptsx/a"},
      {"data/game/scripts/a", "data/game/scripts/a"},
      {"/game/scripts/a", "/game/scripts/a"},    // a mount path, not a category path
      {"Data\\X", "Data\\X"},                    // no other step: separators and case stay
      {"", ""},
  };
  char out[kFsMaxPath];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without the mount, each path must come back exactly as given, even those that would be
    // redirected.
    EXPECT_STREQ(table_.ResolveScriptsDevPath(c.path, out), c.path);
  }
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Folder("dev/scripts");
  table_.MountScriptsDev("dev/scripts");
  ASSERT_EQ(chdir(previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(table_.ResolveScriptsDevPath(c.path, out), c.mounted);
  }
  EXPECT_STREQ(table_.ResolveScriptsDevPath(nullptr, out), "");
  EXPECT_EQ(table_.ResolveScriptsDevPath("game/scripts/a", nullptr), nullptr);
  // ResolvePath's own step 6 is the same step: after the root mapping and lower-casing.
  table_.SetRootPath(Folder("install").c_str());
  // "Scripts/AI/b.lua" first becomes "game/scripts/ai/b.lua" through the root mapping and
  // lower-casing. Only then does it begin with "game/scripts/" and turn into
  // "/scripts_dev/ai/b.lua", so the root must be set before this call.
  EXPECT_STREQ(table_.ResolvePath("Scripts/AI/b.lua", out, 0, 0), "/scripts_dev/ai/b.lua");
}

TEST_F(MountTableTest, HostAndMountPathsStayApartWithATmpMountPoint) {
  // The host's /tmp exists while a mount point "/tmp" is in use.
  ASSERT_TRUE(cvtest::Exists("/tmp"));
  // The process id keeps test runs going on at the same time from sharing a file in the host's
  // /tmp.
  std::string hostName = "cvfs_probe_" + std::to_string(getpid()) + ".txt";
  std::string hostFile = "/tmp/" + hostName;
  WriteHostFile(hostFile, "host file");
  std::string tmpMount = Folder("patchpak");
  WriteHostFile(tmpMount + "/deleted.txt", "mounted file");
  std::string game = Folder("Install/Game");
  WriteHostFile(game + "/data/a.txt", "game a");
  ASSERT_NE(table_.Mount("/tmp", tmpMount.c_str(), true, nullptr), nullptr);
  ASSERT_NE(table_.Mount("/game", game.c_str(), false, nullptr), nullptr);

  // Mount paths are never taken for host paths.
  EXPECT_EQ(ReadThrough("/tmp/deleted.txt"), "mounted file");
  // The host file exists, but its path routes to the "/tmp" mount, whose folder has no such file.
  // Finding "host file" here would mean that the table had gone past its mounts to the host.
  EXPECT_EQ(ReadThrough(hostFile.c_str()), "<none>");
  EXPECT_FALSE(table_.FileExists(hostFile.c_str(), false));
  FileHandle* created = table_.Open(("/tmp/" + hostName + ".new").c_str(), "wb", 0);
  ASSERT_NE(created, nullptr);
  table_.Close(&created);
  // The new file must appear in the mounted folder and not in the host's /tmp, where the same
  // spelling would also be valid.
  EXPECT_TRUE(Exists(tmpMount + "/" + hostName + ".new"));
  EXPECT_FALSE(Exists(hostFile + ".new"));
  EXPECT_EQ(ReadText(hostFile), "host file");
  EXPECT_EQ(std::string(table_.MountPathToHostPath("/tmp/deleted.txt", 0).c_str()), tmpMount + "/deleted.txt");

  // Host paths are never taken for mount paths: a host path below /tmp maps into the mount whose
  // folder holds it, although a mount point "/tmp" exists.
  EXPECT_STREQ(table_.HostToMountPath((game + "/data/a.txt").c_str()).c_str(), "game/data/a.txt");
  // The answer starts with the name of the mounted host folder, "patchpak", and not with the mount
  // point "tmp".
  EXPECT_STREQ(table_.HostToMountPath((tmpMount + "/deleted.txt").c_str()).c_str(), "patchpak/deleted.txt");
  // This file lies in the host's /tmp but in neither mounted folder, so no mount claims it and the
  // result is empty.
  EXPECT_STREQ(table_.HostToMountPath(hostFile.c_str()).c_str(), "");
  int32_t prefix = 0;
  std::string hostInGame = game + "/x";
  EXPECT_STREQ(table_.MatchHostPath(hostInGame.c_str(), static_cast<int32_t>(hostInGame.size()), &prefix), "game");
  // The prefix covers the host folder and the separator after it, so the path from that offset on
  // is the part inside the mount, here "x".
  EXPECT_EQ(prefix, static_cast<int32_t>(game.size() + 1));
  // The probe lies outside the fixture's temporary folder, so the test has to delete it itself.
  unlink(hostFile.c_str());
}

// Only the part below the mount point is lower-cased. Changing the host folder "Ann/Game" as well
// would name another folder on a case-sensitive host.
TEST_F(MountTableTest, HostRootKeepsItsCase) {
  std::string game = Folder("Ann/Game");
  IFileSystemIO* mounted = table_.Mount("/Game", game.c_str(), false, nullptr);
  ASSERT_NE(mounted, nullptr);
  // The stored host path ends in one slash although the caller gave none, so a relative path can
  // be appended directly.
  EXPECT_EQ(std::string(mounted->GetHostPath()), game + "/");
  EXPECT_EQ(std::string(table_.MountPathToHostPath("/game/Data/X.TXT", 0).c_str()), game + "/data/x.txt");
  // Opening for writing also creates the missing folder "new" on the way.
  FileHandle* handle = table_.Open("/GAME/New/File.TXT", "wb", 0);
  ASSERT_NE(handle, nullptr);
  table_.Close(&handle);
  EXPECT_TRUE(Exists(game + "/new/file.txt"));
}

TEST_F(MountTableTest, ReadLineSplitsCrLfAndLongLinesWithoutLosingBytes) {
  std::string longLine(25, 'x');
  // Letters a to y instead of one repeated character, so a lost or swapped byte shows up in the
  // comparison.
  for (int i = 0; i < 25; ++i) longLine[i] = static_cast<char>('a' + i);
  WriteHostFile(dir_ / "t/lines.txt", "ab\r\ncd\n" + longLine + "\nlast");
  ASSERT_NE(table_.Mount("/t", Folder("t").c_str(), false, nullptr), nullptr);
  FileHandle* handle = table_.Open("/t/lines.txt", "rb", 0);
  ASSERT_NE(handle, nullptr);
  char buffer[64];
  EXPECT_STREQ(table_.ReadLine(buffer, sizeof buffer, handle), "ab");
  EXPECT_STREQ(table_.ReadLine(buffer, sizeof buffer, handle), "cd");
  // A line longer than size - 1 comes back in pieces of size - 1 bytes.
  std::string joined;
  char small[8];
  // With 8 bytes, a piece holds at most 7 characters: 25 is read as 7, 7, 7 and 4. The fourth call
  // must also consume the line end, or the next read would give an empty line instead of "last".
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(table_.ReadLine(small, sizeof small, handle), nullptr);
    EXPECT_LE(std::strlen(small), 7u);
    joined += small;
  }
  EXPECT_EQ(joined, longLine);
  EXPECT_STREQ(table_.ReadLine(buffer, sizeof buffer, handle), "last");
  // The end of the file gives an empty string and not null, so a loop that waits for null would
  // not stop here.
  EXPECT_STREQ(table_.ReadLine(buffer, sizeof buffer, handle), "");  // end of file
  EXPECT_EQ(table_.ReadLine(buffer, sizeof buffer, nullptr), nullptr);
  table_.Close(&handle);
}

TEST_F(MountTableTest, ReadCharAndItems) {
  // Byte 0xFF must come back as 255. If it were sign-extended it would be -1, the same as the
  // end-of-file answer.
  WriteHostFile(dir_ / "c/bytes", std::string("\xFF\x01", 2));
  ASSERT_NE(table_.Mount("/c", Folder("c").c_str(), true, nullptr), nullptr);
  // "r+b" keeps the two existing bytes and allows both reading and writing through one handle.
  FileHandle* handle = table_.Open("/c/bytes", "r+b", 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(table_.ReadChar(handle), 255);
  EXPECT_EQ(table_.ReadChar(handle), 1);
  EXPECT_EQ(table_.ReadChar(handle), -1);
  EXPECT_EQ(table_.IsEof(handle), 1);
  // The item calls return whole items, not bytes: six bytes in items of 3 give 2. Both reads above
  // left the position at 2, so the file grows to 2 + 6 = 8 bytes, and the seven formatted ones
  // bring it to 15.
  EXPECT_EQ(table_.WriteItems("abcdef", 3, 2, handle), 2);
  EXPECT_EQ(table_.WriteFormatted(handle, "[%d:%s]", 42, "ok"), 7);
  EXPECT_EQ(table_.Seek(handle, 2, 0), 0);
  char items[8] = {};
  // Two items of 4 bytes, read from offset 2 up to offset 10.
  EXPECT_EQ(table_.ReadItems(items, 4, 2, handle), 2);
  EXPECT_EQ(table_.Seek(handle, 12, 0), 0);
  EXPECT_EQ(table_.ReadItems(items, 4, 2, handle), 0);  // three bytes left: no whole item
  EXPECT_EQ(table_.Seek(handle, 0, 0), 0);
  EXPECT_EQ(table_.ReadItems(items, 4, 0, handle), 0);
  // ReadBlock counts bytes. The read of zero items before it left the position at 0, so two bytes
  // are consumed here and 15 - 2 = 13 remain.
  EXPECT_EQ(table_.ReadBlock(items, 2, handle), 2);
  EXPECT_EQ(table_.GetRemainingSize(handle), 13);
  EXPECT_NE(table_.GetWriteTime(handle), 0u);
  EXPECT_GE(table_.GetHostDescriptor(handle), 0);
  EXPECT_FALSE(table_.IsPakHandle(handle));
  EXPECT_EQ(table_.GetHandleEntry(handle), nullptr);
  table_.Close(&handle);
  EXPECT_EQ(ReadText(dir_ / "c/bytes"), std::string("\xFF\x01", 2) + "abcdef[42:ok]");
  EXPECT_EQ(table_.GetFileSize("/c/bytes"), 15);
  EXPECT_TRUE(table_.FileExists("/c/bytes", false));
  // With true as the second argument, a file that lives in a host folder is not reported.
  EXPECT_FALSE(table_.FileExists("/c/bytes", true));
  EXPECT_FALSE(table_.FileExists("/c/none", false));
}

TEST_F(MountTableTest, Crc32OfAMultiMegabyteFileEqualsZlib) {
  // The odd 12345 bytes make the last block a partial one, for a reader that works in power-of-two
  // blocks. The fixed seed gives the same data in each run.
  std::string data(5 * 1048576 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  WriteHostFile(dir_ / "crc/big.bin", data);
  ASSERT_NE(table_.Mount("/crc", Folder("crc").c_str(), false, nullptr), nullptr);
  uLong expected = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  EXPECT_EQ(table_.Crc32OfFile("/crc/big.bin"), static_cast<uint32_t>(expected));
  // 0 is also the CRC-32 of empty data, so a caller cannot tell a missing file from an empty one
  // by this value.
  EXPECT_EQ(table_.Crc32OfFile("/crc/none.bin"), 0u);
  FileHandle* handle = table_.Open("/crc/big.bin", "rb", 0);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(table_.Seek(handle, 1000, 0), 0);
  uLong rest = crc32(0L, reinterpret_cast<const Bytef*>(data.data()) + 1000, static_cast<uInt>(data.size() - 1000));
  // The checksum runs from the handle's current position to the end. A caller who wants the whole
  // file must seek to 0 first.
  EXPECT_EQ(table_.Crc32OfHandle(handle), static_cast<uint32_t>(rest));
  table_.Close(&handle);
}

TEST_F(MountTableTest, FindFirstSortsFoldersFirstThenNames) {
  std::string s = Folder("s");
  for (const char* name : {"b.txt", "A.txt", "c.exe"}) WriteHostFile(s + "/" + name, "x");
  cvtest::MakeDirs(s + "/Zeta");
  cvtest::MakeDirs(s + "/alpha");
  cvtest::MakeDirs(s + "/empty");
  WriteHostFile(s + "/alpha/inner.txt", "x");
  ASSERT_NE(table_.Mount("/s", s.c_str(), false, nullptr), nullptr);
  FindPosition position;
  // FindFirst already fills in the first entry, so the loop below records it before asking for the
  // next one.
  FindList* search = table_.FindFirst("/s/*", &position);
  ASSERT_NE(search, kInvalidFindList);
  std::vector<std::string> names;
  int32_t more = 1;
  while (more == 1) {
    names.push_back(std::string(position->name.c_str()) + (position->isDirectory ? "/" : ""));
    // 1 means that another entry was stored and -1 that the list is exhausted.
    more = table_.FindNext(search, &position);
  }
  EXPECT_EQ(more, -1);
  // Names are lower-cased and then sorted. In plain byte order of the host names, "Zeta" would
  // come before "alpha". inner.txt is absent because the search does not go into subfolders.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/", "empty/", "zeta/", "a.txt", "b.txt", "c.exe"}));
  EXPECT_EQ(table_.FindClose(search), 0);
  // A folder without entries gives the invalid list, the same value a caller must check for before
  // using the search.
  EXPECT_EQ(table_.FindFirst("/s/empty/*", &position), kInvalidFindList);
  EXPECT_EQ(table_.FindClose(nullptr), 0);
  EXPECT_EQ(table_.FindNext(nullptr, &position), -1);

  // A pattern whose first dot is not preceded by '*' is not searched.
  FindList list;
  EXPECT_STREQ(table_.FindFiles("/s/c.exe", &list, 1).c_str(), "");
  EXPECT_TRUE(list.empty());
  // A search that ran returns the pattern as seen inside the mount, without "/s". An empty string
  // means that it was not run.
  EXPECT_STREQ(table_.FindFiles("/s/*.exe", &list, 1).c_str(), "/*.exe");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list.front().name.c_str(), "c.exe");
}

TEST_F(MountTableTest, HandlesKeepTheirOwnPositionsAcrossThreads) {
  std::string data(2 * 1048576 + 333, '\0');
  std::mt19937 random(11);
  for (char& c : data) c = static_cast<char>(random());
  WriteHostFile(dir_ / "p/data.bin", data);
  ASSERT_NE(table_.Mount("/p", Folder("p").c_str(), false, nullptr), nullptr);
  const uint32_t expected =
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));

  // Two handles of one file interleaved: each read moves only its own handle.
  FileHandle* a = table_.Open("/p/data.bin", "rb", 0);
  FileHandle* b = table_.Open("/p/data.bin", "rb", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  char bufA[100], bufB[100];
  EXPECT_EQ(table_.Read(a, bufA, 100), 100);
  EXPECT_EQ(table_.Read(b, bufB, 50), 50);
  EXPECT_EQ(table_.Tell(a), 100);
  EXPECT_EQ(table_.Tell(b), 50);
  // If the two handles shared one position, b would have started at byte 100, after a's read.
  EXPECT_EQ(std::string(bufB, 50), data.substr(0, 50));
  table_.Close(&a);
  table_.Close(&b);

  // Copy workers read their own handles concurrently, as the bulk copy does.
  std::vector<uint32_t> results(6, 0);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < results.size(); ++i) {
    workers.emplace_back([this, &results, i] { results[i] = table_.Crc32OfFile("/p/data.bin"); });
  }
  for (std::thread& worker : workers) worker.join();
  for (uint32_t crc : results) EXPECT_EQ(crc, expected);
}

TEST_F(MountTableTest, OpenListenerHearsTheCallersArguments) {
  // Stores each call as "path|mode|flags", so one vector comparison checks the arguments, their
  // number and their order.
  struct Listener : IFileOpenListener {
    void OnFileOpened(const char* path, const char* mode, int32_t flags) override {
      calls.push_back(std::string(path) + "|" + mode + "|" + std::to_string(flags));
    }
    std::vector<std::string> calls;
  } listener;
  WriteHostFile(dir_ / "l/f.txt", "x");
  ASSERT_NE(table_.Mount("/l", Folder("l").c_str(), false, nullptr), nullptr);
  ASSERT_NE(table_.Mount("/w", Folder("w").c_str(), true, nullptr), nullptr);
  table_.SetOpenListener(&listener);
  FileHandle* handle = table_.Open("/L/F.txt", "rb", ResolveKeepPath);
  ASSERT_NE(handle, nullptr);
  table_.Close(&handle);
  // An open that fails is not reported, so this path must be missing from the list below.
  EXPECT_EQ(table_.Open("/l/none.txt", "rb", 0), nullptr);
  // A single-file copy into a host folder writes beside its target; the target is what is heard.
  ASSERT_TRUE(table_.CopySingleFile("/l/f.txt", "/w/g.txt"));
  // The listener is a local variable and is destroyed before the fixture's table, so it has to be
  // detached here.
  table_.SetOpenListener(nullptr);
  // The first path keeps the caller's case, although the lookup itself is done in lower case.
  // 4194304 is ResolveKeepPath as passed in, and the copy opens both of its files with flags 0.
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"/L/F.txt|rb|4194304", "/l/f.txt|rb|0", "/w/g.txt|wb|0"}));
}

TEST_F(MountTableTest, CopySingleFileStreamsAcrossMounts) {
  std::string data(3 * 1048576 + 777, '\0');
  std::mt19937 random(3);
  for (char& c : data) c = static_cast<char>(random());
  WriteHostFile(dir_ / "src/big.bin", data);
  WriteHostFile(dir_ / "src/empty.bin", "");
  ASSERT_NE(table_.Mount("/src", Folder("src").c_str(), false, nullptr), nullptr);
  ASSERT_NE(table_.Mount("/dst", Folder("dst").c_str(), true, nullptr), nullptr);

  // Opened with "r+b" because "wb" would empty the file whose times are to be set.
  FileHandle* source = table_.Open("/src/big.bin", "r+b", 0);
  ASSERT_NE(source, nullptr);
  FileTimes times;
  times.creation = CvU64ToFileTime(kCvFileTimeUnixEpoch);
  // File times count units of 100 nanoseconds, 10,000,000 to a second, so this is 1,500,000,000
  // seconds after the Unix epoch. A time far in the past cannot be mistaken for the moment of the
  // copy.
  times.lastWrite = CvU64ToFileTime(kCvFileTimeUnixEpoch + 10000000ull * 1500000000ull);
  ASSERT_TRUE(table_.SetFileTimes(source, &times));
  table_.Close(&source);

  // The folder "sub" does not exist yet, so the copy has to create it.
  EXPECT_TRUE(table_.CopySingleFile("/src/big.bin", "/dst/sub/copy.bin"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(ReadText(dir_ / "dst/sub/copy.bin") == data);
  FileHandle* copy = table_.Open("/dst/sub/copy.bin", "rb", 0);
  ASSERT_NE(copy, nullptr);
  // The copy carries the source's last write time and not the time at which it was made.
  EXPECT_EQ(table_.GetWriteTime(copy), CvFileTimeToU64(times.lastWrite));
  table_.Close(&copy);

  EXPECT_FALSE(table_.CopySingleFile("/src/big.bin", "/src/big.bin"));
  EXPECT_FALSE(table_.CopySingleFile("/src/none.bin", "/dst/none.bin"));
  EXPECT_FALSE(Exists(dir_ / "dst/none.bin"));
  // An empty source counts as a failure, yet the empty target is created. False therefore does not
  // mean that nothing was written.
  EXPECT_FALSE(table_.CopySingleFile("/src/empty.bin", "/dst/empty.bin"));
  EXPECT_TRUE(Exists(dir_ / "dst/empty.bin"));
  EXPECT_EQ(ReadText(dir_ / "dst/empty.bin"), "");
}

TEST_F(MountTableTest, RemovalThroughTheTable) {
  WriteHostFile(dir_ / "r/d/f.txt", "x");
  ASSERT_NE(table_.Mount("/r", Folder("r").c_str(), true, nullptr), nullptr);
  EXPECT_FALSE(table_.RemoveDir("/r/d", true));  // the table removes empty folders only
  // This succeeds only because the refused RemoveDir above left the file in place. The folder can
  // go once it is empty.
  EXPECT_TRUE(table_.RemoveFile("/r/d/f.txt"));
  EXPECT_FALSE(table_.RemoveFile("/r/d/f.txt"));
  EXPECT_TRUE(table_.RemoveDir("/r/d", false));
  EXPECT_FALSE(Exists(dir_ / "r/d"));
  EXPECT_FALSE(table_.RemoveFile("/nomount/x"));
  EXPECT_FALSE(table_.RemoveDir("/nomount/x", false));
}

TEST_F(MountTableTest, MakeDirectoryInsideTheMountThePathRoutesTo) {
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  std::string work = Folder("work");
  // The working directory and the later "/" mount are the same folder, so the relative paths below
  // are checked in one place.
  ASSERT_EQ(chdir(work.c_str()), 0);
  EXPECT_FALSE(table_.MakeDirectory("/Levels/One/Two", false));  // no mount: nothing is made
  ASSERT_NE(table_.Mount("/", work.c_str(), true, nullptr), nullptr);
  EXPECT_TRUE(table_.MakeDirectory("/Levels/One/Two", false));
  EXPECT_TRUE(table_.MakeDirectory("a/b/c", true));
  EXPECT_TRUE(table_.MakeDirectory("a/b/c", true));  // existing folders count as made
  WriteHostFile(work + "/file", "x");
  // "file" is a plain file, so no folder can be made below it.
  EXPECT_FALSE(table_.MakeDirectory("file/sub", false));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(Exists(work + "/levels/one/two"));  // names inside mounts are lower case
  EXPECT_TRUE(Exists(work + "/a/b/c"));
}

TEST_F(MountTableTest, AlignedBuffersTakeSixtyFourBitSizes) {
  void* small = table_.AllocBuffer(1);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 4096, 0u);
  table_.FreeBuffer(&small);
  void* none = nullptr;
  table_.FreeBuffer(&none);
  // Both a null address and the address of a null pointer are accepted.
  table_.FreeBuffer(nullptr);
  EXPECT_EQ(table_.AllocBuffer(-1), nullptr);
  // More than 4 GiB: the size is not cut to 32 bits (the pages are never touched but the ends).
  const int64_t big = (int64_t{1} << 32) + 8192;
  // The size is 4,294,975,488 bytes. Cut to 32 bits it would be 8192, and the write to the last
  // byte below would land far outside the buffer.
  char* large = static_cast<char*>(table_.AllocBuffer(big));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4096, 0u);
  large[0] = 1;
  large[big - 1] = 2;
  void* raw = large;
  table_.FreeBuffer(&raw);
  // Sizes are rounded up to the next multiple of 4096: 4097 gives 8192, an exact multiple stays as
  // it is, and 0 stays 0.
  EXPECT_EQ(table_.AlignSize(0), 0u);
  EXPECT_EQ(table_.AlignSize(1), 4096u);
  EXPECT_EQ(table_.AlignSize(4096), 4096u);
  EXPECT_EQ(table_.AlignSize(4097), 8192u);
}

TEST_F(MountTableTest, EveryHandleOperationOnANullHandleFails) {
  FileHandle* none = nullptr;
  char buffer[8];
  // A value that is not null and is never dereferenced. It lets the test see that ReadAll clears
  // the pointer even when it fails.
  char* data = reinterpret_cast<char*>(0x1);
  int64_t size = 5;
  FileTimes times{};
  FileInfo info{};
  uint8_t md5[16] = {};
  table_.Close(nullptr);
  table_.Close(&none);
  EXPECT_EQ(table_.GetHandleSize(nullptr), 0);
  EXPECT_EQ(table_.Read(nullptr, buffer, 1), 0);
  EXPECT_EQ(table_.ReadAll(nullptr, &data, &size), 0);
  EXPECT_EQ(data, nullptr);  // the caller's pointer is cleared first
  EXPECT_EQ(table_.Write(nullptr, "x", 1), 0);
  EXPECT_EQ(table_.WriteBlock("x", 1, nullptr), 0);
  EXPECT_EQ(table_.WriteItems("x", 1, 1, nullptr), 0);
  EXPECT_EQ(table_.ReadItems(buffer, 1, 1, nullptr), 0);
  EXPECT_EQ(table_.ReadBlock(buffer, 1, nullptr), 0);
  EXPECT_EQ(table_.UngetChar('a', nullptr), -1);
  EXPECT_FALSE(table_.ReservedA(nullptr, 0));
  EXPECT_FALSE(table_.ReservedB(nullptr, 0));
  // Position calls fail with -1 because 0 is a valid position. IsEof answers 0 for a null handle,
  // so a loop that waits for the end of the file would never finish on one.
  EXPECT_EQ(table_.Tell(nullptr), -1);
  EXPECT_EQ(table_.Seek(nullptr, 0, 0), -1);
  EXPECT_EQ(table_.IsEof(nullptr), 0);
  EXPECT_EQ(table_.Flush(nullptr), 0);
  EXPECT_FALSE(table_.SetFileTimes(nullptr, &times));
  EXPECT_FALSE(table_.GetFileInfo(nullptr, &info));
  EXPECT_FALSE(table_.GetFileTimes(nullptr, &times));
  EXPECT_FALSE(table_.SetMd5(nullptr, md5));
  EXPECT_FALSE(table_.GetMd5(nullptr, md5));
  EXPECT_FALSE(table_.StoresMd5(nullptr));
  EXPECT_FALSE(table_.Reserve(nullptr, 1));
  EXPECT_EQ(table_.ReadChar(nullptr), -1);
  EXPECT_EQ(table_.ReadLine(buffer, sizeof buffer, nullptr), nullptr);
  EXPECT_EQ(table_.Crc32OfHandle(nullptr), 0u);
  EXPECT_EQ(table_.GetWriteTime(nullptr), 0u);
  EXPECT_EQ(table_.GetHandleEntry(nullptr), nullptr);
  EXPECT_EQ(table_.WriteFormatted(nullptr, "%d", 1), 0);
  EXPECT_FALSE(table_.IsPakHandle(nullptr));
  EXPECT_EQ(table_.GetRemainingSize(nullptr), -1);
  EXPECT_EQ(table_.GetHandleHostPath(nullptr), nullptr);
  EXPECT_EQ(table_.GetHostDescriptor(nullptr), -1);

  // The host-folder file system answers the same way for itself (Flush gives -1 there).
  IFileSystemIO* folder = table_.Mount("/n", dir_.path().c_str(), false, nullptr);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Read(nullptr, buffer, 1), 0);
  EXPECT_EQ(folder->ReadAll(nullptr, &data, &size), 0);
  EXPECT_EQ(folder->Write(nullptr, "x", 1), 0);
  EXPECT_EQ(folder->Tell(nullptr), -1);
  EXPECT_EQ(folder->Seek(nullptr, 0, 0), -1);
  EXPECT_EQ(folder->IsEof(nullptr), 0);
  EXPECT_EQ(folder->Flush(nullptr), -1);
  EXPECT_EQ(folder->UngetChar('a', nullptr), -1);
  EXPECT_FALSE(folder->SetFileTimes(nullptr, &times));
  EXPECT_FALSE(folder->GetFileTimes(nullptr, &times));
  EXPECT_FALSE(folder->SetMd5(nullptr, md5));
  EXPECT_FALSE(folder->Reserve(nullptr, 1));
  EXPECT_EQ(folder->GetHandleSize(nullptr), 0);
  folder->Close(nullptr);
  folder->Close(&none);
}

TEST_F(MountTableTest, TheTablesOwnAnswers) {
  EXPECT_EQ(table_.GetType(), 0);
  EXPECT_STREQ(table_.GetName(), "");
  EXPECT_STREQ(table_.GetHostPath(), "");
  EXPECT_STREQ(table_.GetMountPoint(), "");
  // The table has no mount point of its own, so setting one has no effect.
  table_.SetMountPoint("/x");
  EXPECT_STREQ(table_.GetMountPoint(), "");
  EXPECT_TRUE(table_.ResolveHostPath("/x").IsEmpty());
  EXPECT_EQ(table_.ReservedD(1, 2), 0);
  EXPECT_EQ(table_.ReservedE(1), 0);
  EXPECT_TRUE(table_.ReservedG(1));
  struct Case {
    const char* path;
    bool absolute;
  };
  // A drive letter counts as absolute only with a separator after the colon, so "c:a" is relative.
  // Either kind of slash will do.
  for (const Case& c : {Case{"/a", true}, Case{"\\a", true}, Case{"c:/a", true}, Case{"C:\\a", true},
                        Case{"c:a", false}, Case{"a/b", false}, Case{"", false}}) {
    EXPECT_EQ(table_.IsAbsolutePath(c.path), c.absolute) << c.path;
  }
  EXPECT_FALSE(table_.IsAbsolutePath(nullptr));
}

TEST_F(MountTableTest, RootMountsAndAliases) {
  std::string user = Folder("Profiles/User1");
  table_.SetUserPath(user.c_str());
  EXPECT_EQ(std::string(table_.GetUserPath()), user + "/");
  EXPECT_TRUE(table_.IsMounted("/user/x"));
  std::string user2 = Folder("Profiles/User2");
  // A plain second Mount on "/user" would be refused as a duplicate, so this call has to replace
  // the existing mount.
  table_.SetUserPath(user2.c_str());  // remounted
  EXPECT_EQ(std::string(table_.GetUserPath()), user2 + "/");

  std::string byName = Folder("Mods/Extra");
  table_.MountDirectoryByName(byName.c_str());
  // The mount takes its name from the last folder of the host path, in lower case:
  // ".../Mods/Extra" becomes "extra/".
  EXPECT_STREQ(table_.GetDirectoryByNamePrefix(), "extra/");
  EXPECT_TRUE(table_.IsMounted("/extra/a"));

  std::string shots = Folder("Shots");
  table_.SetScreenShotsPath(shots.c_str());
  EXPECT_EQ(std::string(table_.GetScreenShotsPath()), shots + "/");
  EXPECT_TRUE(table_.IsMounted("/screenshots/a.png"));

  std::string ucc = Folder("Ucc");
  table_.SetUccPath(ucc.c_str());
  EXPECT_EQ(std::string(table_.GetUccPath()), ucc + "/");

  EXPECT_EQ(table_.GetScriptsDevMountPoint(), nullptr);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Folder("dev/scripts");
  table_.MountScriptsDev("dev/scripts");
  log_.Clear();
  // A second table, so that the failed mount is tested without touching the scripts_dev mount that
  // table_ already has.
  DuskmereFileSystem other;
  other.MountScriptsDev("no/such/folder");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_STREQ(table_.GetScriptsDevMountPoint(), "/scripts_dev");
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "failed to mount (")) << log_.All();
  EXPECT_EQ(other.GetScriptsDevMountPoint(), nullptr);

  // MountAlias goes through the process-wide instance.
  log_.Clear();
  // Fails although table_ itself is usable, because no process-wide instance exists yet. This test
  // therefore relies on no earlier one leaving an instance behind.
  EXPECT_EQ(table_.MountAlias(user.c_str(), "/alias"), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "file system not found, when mount '" + user + "' to '/alias'"));
  ASSERT_TRUE(CreateDuskmereFileSystem());
  EXPECT_FALSE(CreateDuskmereFileSystem());
  DuskmereFileSystem* instance = GetDuskmereFileSystem();
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(table_.MountAlias(user.c_str(), "/alias"), nullptr);
  // The alias was requested through table_ but is found in the instance.
  EXPECT_TRUE(instance->IsMounted("/alias/x"));
  EXPECT_EQ(table_.MountAlias(user.c_str(), "/alias"), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "mount failed: '" + user + "' to '/alias'"));
  EXPECT_EQ(table_.MountAlias("", "/alias"), nullptr);
  EXPECT_EQ(GetFileSystemSectorSize(), instance->GetSectorSize());
  // The instance outlives the fixture unless it is destroyed here. The second call below shows
  // that destroying nothing is allowed.
  DestroyDuskmereFileSystem();
  EXPECT_EQ(GetDuskmereFileSystem(), nullptr);
  DestroyDuskmereFileSystem();
}

}  // namespace

namespace {

// A copy whose target names the source file under another spelling (other case, or another mount
// of the same folder) must not truncate the source before reading it.
TEST_F(MountTableTest, CopySingleFileOntoItselfKeepsTheSource) {
  WriteHostFile(dir_ / "same/data.bin", "precious bytes");
  ASSERT_NE(table_.Mount("/same", Folder("same").c_str(), true, nullptr), nullptr);
  ASSERT_NE(table_.Mount("/again", Folder("same").c_str(), true, nullptr), nullptr);
  // The first two differ from the source only in case or slashes. The third has a different mount
  // path and still reaches the same host file, so comparing mount paths alone would not catch it.
  const char* targets[] = {"/SAME/DATA.BIN", "/same//data.bin", "/again/data.bin"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(table_.CopySingleFile("/same/data.bin", target));
    EXPECT_EQ(ReadText(dir_ / "same/data.bin"), "precious bytes");
  }
}

// A path that does not fit the 260-character path buffers once resolved is refused: cut to the
// buffer it would name another file (here an existing shorter one, which a write open would
// truncate), or a folder other than the one asked for.
TEST_F(MountTableTest, OverlongPathsAreRefusedNotCut) {
  ASSERT_NE(table_.Mount("/long", Folder("long").c_str(), true, nullptr), nullptr);
  // "/long/" and the stem fill the buffer up to its last character: one more is cut away.
  const std::string stem(kFsMaxPath - 1 - 6, 'n');
  // The stem has 260 - 1 - 6 = 253 characters. Together with "/long/" that makes 259, which leaves
  // room for the terminator.
  WriteHostFile(dir_ / ("long/" + stem), "keep me");
  std::vector<std::string> paths;
  // One tail is slightly too long, one clearly and one by hundreds of characters. Cut to the
  // buffer, all three paths would become exactly "/long/" plus the stem.
  for (const std::string& tail : {std::string(".bak"), std::string("_and_then_some.txt"), std::string(300, 'x')}) {
    paths.push_back("/long/" + stem + tail);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.size());
    FileHandle* handle = table_.Open(path.c_str(), "wb", 0);
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) table_.Close(&handle);
    // Read after each attempt, since opening the shortened name with "wb" would have emptied this
    // file.
    EXPECT_EQ(ReadText(dir_ / ("long/" + stem)), "keep me");
    EXPECT_FALSE(table_.FileExists(path.c_str(), false));
    EXPECT_EQ(table_.GetFileSize(path.c_str()), 0);
    EXPECT_TRUE(table_.MountPathToHostPath(path.c_str(), 0).IsEmpty());
  }
  // A path that fits still opens.
  FileHandle* fits = table_.Open(("/long/" + stem).c_str(), "rb", 0);
  // 259 characters is the longest path that fits, so this guards against a limit that is one too
  // strict.
  ASSERT_NE(fits, nullptr);
  table_.Close(&fits);

  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  std::string work = Folder("mkdir_work");
  ASSERT_EQ(chdir(work.c_str()), 0);
  // 253 characters plus 23 more make 276, over the limit. The result is stored first so that the
  // working directory is restored before anything is checked.
  const bool made = table_.MakeDirectory((stem + "/sub_folder_wanted_here").c_str(), false);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_FALSE(made);
  // The parent folder must not have been left behind either.
  EXPECT_FALSE(Exists(work + "/" + stem));
}

// A host path written with backslashes names the same folder that Mount checked, and its files are
// served from that folder.
TEST_F(MountTableTest, HostPathWithBackslashesMountsTheFolderItNames) {
  WriteHostFile(dir_ / "win/sub/f.txt", "from sub");
  // Mixes both separators and ends in a backslash. The stored host path must have forward slashes
  // throughout and a single one at its end.
  std::string windowsStyle = Folder("win") + "\\sub\\";
  IFileSystemIO* mounted = table_.Mount("/bs", windowsStyle.c_str(), false, nullptr);
  ASSERT_NE(mounted, nullptr);
  EXPECT_EQ(std::string(mounted->GetHostPath()), dir_ / "win/sub/");
  EXPECT_EQ(ReadThrough("/bs/f.txt"), "from sub");
}

}  // namespace
