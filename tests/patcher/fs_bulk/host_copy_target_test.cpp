// Copies into a host folder: how each file reaches its place. An old file is replaced by a copy
// written beside it (a leftover of a killed run is no obstacle, the old mode passes without the
// set-ID and sticky bits, through the replacement's own descriptor); a new file is written in
// place, a whole tree's client always beside and last, under the caller's spelling; a program can
// be run, new or replaced; names that collide with the replacements are left out.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bulk_test_support.h"
#include "patcher/fs/host_io.h"

using namespace bulktest;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::KeyScope;
using paktest::Pattern;

namespace {

const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(60, '\x02');

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// The names of a host tree that end in the replacement suffix.
std::vector<std::string> Replacements(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& [name, bytes] : tree) {
    if (name.size() > 6 && strcasecmp(name.c_str() + name.size() - 6, ".cvnew") == 0) found.push_back(name);
  }
  return found;
}

// Sets the process's umask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

class HostCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::MakeDirs(dir_ / "src");
    cvtest::MakeDirs(dir_ / "out");
    ASSERT_NE(fs_.Mount("/src", (dir_ / "src").c_str(), false, nullptr), nullptr);
    ASSERT_NE(fs_.Mount("/out", (dir_ / "out").c_str(), true, nullptr), nullptr);
  }
  // A pak holding tree, mounted at /master.
  void MountPak(const Tree& tree) {
    fs_.UnmountByName("/master");
    BuildPak(&fs_, dir_ / "scratch", dir_ / "master.pak", tree);
    ASSERT_NE(fs_.Mount("/master", (dir_ / "master.pak").c_str(), true, nullptr), nullptr);
  }
  // The mount keeps its folder: only what is in it goes.
  void ResetOut(const Tree& tree) {
    ASSERT_EQ(system(("rm -rf '" + dir_ / "out" + "'/*").c_str()), 0);
    WriteHostTree(dir_ / "out", tree);
  }

  KeyScope key_;
  TempDir dir_;
  DuskmereFileSystem fs_;
};

// The three ways a file is copied into a host folder.
enum class Way { kCopyTree, kReplaceTree, kCopySingleFile };
const char* WayName(Way way) {
  switch (way) {
    case Way::kCopyTree: return "CopyTree";
    case Way::kReplaceTree: return "ReplaceTree";
    case Way::kCopySingleFile: return "CopySingleFile";
  }
  return "";
}

// Copies /src/<name> to /out/<name> the given way (a tree copy takes all of /src).
bool CopyOne(DuskmereFileSystem& fs, Way way, const std::string& name) {
  switch (way) {
    case Way::kCopyTree: return fs.CopyTree("/src/", "/out/");
    case Way::kReplaceTree: return fs.ReplaceTree("/src/", "/out/", name.c_str());
    case Way::kCopySingleFile: return fs.CopySingleFile(("/src/" + name).c_str(), ("/out/" + name).c_str());
  }
  return false;
}

// A killed run may leave a replacement that took the read-only mode of its old file. A user who
// is not root can open neither that nor, for writing, the old file: the leftover is removed
// before the new replacement is made, by every way of copying.
TEST(HostCopyLeftover, DISABLED_AsAnotherUserChild) {
  const char* base = getenv("CV_TEST_BULK_DIR");
  ASSERT_NE(base, nullptr) << "only runs as the started copy";
  if (geteuid() == 0) {
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(nobody != nullptr ? nobody->pw_gid : 65534), 0);
    ASSERT_EQ(setuid(nobody != nullptr ? nobody->pw_uid : 65534), 0);
  }
  ASSERT_NE(geteuid(), 0u);
  const std::string dir = base;
  WriteHostTree(dir + "/src", {{"a.dll", "new a"}, {"bin/client.exe", "new client"}});
  DuskmereFileSystem fs;
  ASSERT_NE(fs.Mount("/src", (dir + "/src").c_str(), false, nullptr), nullptr);
  for (Way way : {Way::kCopyTree, Way::kReplaceTree, Way::kCopySingleFile}) {
    SCOPED_TRACE(WayName(way));
    const Tree old = {{"a.dll", "old a"}, {"a.dll.cvnew", "left by a kill"},
                      {"bin/client.exe", "old client"}, {"bin/client.exe.cvnew", "left by a kill"}};
    fs.UnmountByName("/out");
    cvtest::RemoveTree(dir + "/out");
    cvtest::MakeDirs(dir + "/out");
    WriteHostTree(dir + "/out", old);
    for (const auto& [name, bytes] : old) ASSERT_EQ(chmod((dir + "/out/" + name).c_str(), 0444), 0);
    ASSERT_NE(fs.Mount("/out", (dir + "/out").c_str(), true, nullptr), nullptr);
    LogRecorder log;
    EXPECT_TRUE(CopyOne(fs, way, "bin/client.exe")) << log.All();
    if (way == Way::kCopySingleFile) {
      EXPECT_TRUE(fs.CopySingleFile("/src/a.dll", "/out/a.dll")) << log.All();
    }
    EXPECT_EQ(ReadHostTree(dir + "/out"), (Tree{{"a.dll", "new a"}, {"bin/client.exe", "new client"}}));
    EXPECT_EQ(ModeOf(dir + "/out/a.dll"), 0444u) << "the old file's mode passes on";
  }
}

// Whether a user who is neither owner nor in the group may pass every folder down to path.
bool OthersCanReach(std::string folder) {
  for (;;) {
    struct stat st;
    if (stat(folder.empty() ? "/" : folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (folder.empty()) return true;
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
}

// As root the child drops to the user nobody; as another user it runs as that user.
TEST(HostCopyLeftover, AReadOnlyLeftoverReplacementDoesNotStopAnotherUser) {
  TempDir dir;
  cvtest::MakeDirs(dir / "work");
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // A chroot made from a private folder keeps its root closed to other users.
    if (!OthersCanReach(dir.path())) GTEST_SKIP() << "the user nobody can not reach " << dir.path();
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(chown((dir / "work").c_str(), nobody != nullptr ? nobody->pw_uid : 65534,
                    nobody != nullptr ? nobody->pw_gid : 65534),
              0);
  }
  setenv("CV_TEST_BULK_DIR", (dir / "work").c_str(), 1);
  const int code = RunChild("HostCopyLeftover.DISABLED_AsAnotherUserChild");
  unsetenv("CV_TEST_BULK_DIR");
  EXPECT_EQ(code, 0);
}

// Whatever a killed run (or anyone) left under a replacement's name is never written through: a
// link there to another file of the folder, or to one outside it, stays a link and its file keeps
// its bytes; the replacement is made anew.
TEST_F(HostCopyTest, ALeftoverReplacementIsMadeAnew) {
  WriteHostTree(dir_ / "src", {{"a.dll", "new a"}});
  WriteText(dir_ / "outside.txt", "outside");
  struct Row {
    const char* what;
    std::function<void()> leave;
  };
  const std::vector<Row> rows = {
      {"a read-only file", [&] {
         WriteText(dir_ / "out/a.dll.cvnew", "left by a kill");
         ASSERT_EQ(chmod((dir_ / "out/a.dll.cvnew").c_str(), 0444), 0);
       }},
      {"a link to a file of the folder", [&] { ASSERT_EQ(symlink("keep.txt", (dir_ / "out/a.dll.cvnew").c_str()), 0); }},
      {"a link out of the folder",
       [&] { ASSERT_EQ(symlink((dir_ / "outside.txt").c_str(), (dir_ / "out/a.dll.cvnew").c_str()), 0); }},
  };
  for (Way way : {Way::kCopyTree, Way::kReplaceTree, Way::kCopySingleFile}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(WayName(way)) + ": " + row.what);
      ResetOut({{"a.dll", "old a"}, {"keep.txt", "kept"}});
      row.leave();
      LogRecorder log;
      EXPECT_TRUE(CopyOne(fs_, way, "a.dll")) << log.All();
      struct stat st;
      ASSERT_EQ(lstat((dir_ / "out/a.dll").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadHostTree(dir_ / "out"), (Tree{{"a.dll", "new a"}, {"keep.txt", "kept"}}));
      EXPECT_EQ(ReadText(dir_ / "outside.txt"), "outside");
    }
  }
}

// The replaced file allows what the old one allowed, but never runs as its owner or group and
// loses the sticky bit: those are not the copy's to hand on.
TEST_F(HostCopyTest, TheNewFileTakesThePermissionBitsOnly) {
  WriteHostTree(dir_ / "src", {{"f.bin", "new"}});
  struct Row {
    unsigned old, expected;
  };
  const Row rows[] = {{04755, 0755}, {02755, 0755}, {01644, 0644}, {06750, 0750}, {0600, 0600}, {0777, 0777}};
  for (Way way : {Way::kCopyTree, Way::kReplaceTree, Way::kCopySingleFile}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(WayName(way)) + " from mode " + std::to_string(row.old));
      ResetOut({{"f.bin", "old"}});
      ASSERT_EQ(chmod((dir_ / "out/f.bin").c_str(), row.old), 0);
      ASSERT_EQ(ModeOf(dir_ / "out/f.bin"), row.old);
      EXPECT_TRUE(CopyOne(fs_, way, "f.bin"));
      EXPECT_EQ(ReadText(dir_ / "out/f.bin"), "new");
      EXPECT_EQ(ModeOf(dir_ / "out/f.bin"), row.expected);
    }
  }
}

// An archive that holds a file and another named as its replacement: copied into a host folder,
// the second is left out (and named in the log) and the first arrives whole; into a pak both go.
TEST_F(HostCopyTest, NamesOfReplacementsAreLeftOutOfHostTargets) {
  const Tree archive = {{"a.dll", "new a"},
                        {"a.dll.cvnew", "another file"},
                        {"sub/b.dll", "new b"},
                        {"sub/b.dll.CVNEW", "yet another"},
                        {"cvnew", "a name, not a suffix"}};
  MountPak(archive);
  struct Row {
    const char* what;
    std::function<bool()> copy;
    Tree expected;
  };
  const std::vector<Row> rows = {
      {"CopyTree", [&] { return fs_.CopyTree("/master/", "/out/"); },
       {{"a.dll", "new a"}, {"sub/b.dll", "new b"}, {"cvnew", "a name, not a suffix"}}},
      {"ReplaceTree", [&] { return fs_.ReplaceTree("/master/", "/out/", "a.dll"); },
       {{"a.dll", "new a"}, {"sub/b.dll", "new b"}, {"cvnew", "a name, not a suffix"}}},
      {"CopyList",
       [&] {
         return fs_.CopyList({CryStringT<char>("a.dll"), CryStringT<char>("a.dll.cvnew")}, "/master/", "/out/");
       },
       {{"a.dll", "new a"}, {"sub/b.dll", "old b"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetOut({{"a.dll", "old a"}, {"sub/b.dll", "old b"}});
    LogRecorder log;
    EXPECT_TRUE(row.copy()) << log.All();
    EXPECT_EQ(ReadHostTree(dir_ / "out"), row.expected);
    EXPECT_TRUE(log.Contains("left out /master/a.dll.cvnew: ")) << log.All();
  }
  // A pak serves such names: they are copied into one.
  ASSERT_TRUE(DuskmereFileSystem::CreatePak((dir_ / "second.pak").c_str(), false));
  ASSERT_NE(fs_.Mount("/second", (dir_ / "second.pak").c_str(), true, nullptr), nullptr);
  EXPECT_TRUE(fs_.CopyTree("/master/", "/second/"));
  EXPECT_EQ(ReadPakTree(fs_, "/second"), ReadPakTree(fs_, "/master"));
  EXPECT_EQ(ReadPakTree(fs_, "/second").count("a.dll.cvnew"), 1u);
}

// What a copy's folder looked like at each progress step.
std::mutex g_snapshotLock;
std::vector<Tree>* g_snapshots = nullptr;
std::string g_watched;
void Snapshot(float) {
  std::lock_guard<std::mutex> hold(g_snapshotLock);
  if (g_snapshots != nullptr) g_snapshots->push_back(ReadHostTree(g_watched));
}

// A whole tree: a file with no old one is written in place, while an old file waits beside its
// replacement and the client (named last) is written beside its place even though it is new; it
// appears only once every other file has arrived, under the name the caller spells.
TEST_F(HostCopyTest, NewFilesAreWrittenInPlaceAndTheClientLast) {
  Tree tree;
  for (int i = 0; i < 8; ++i) tree["new" + std::to_string(i) + ".dll"] = Pattern(200000, static_cast<unsigned>(i));
  tree["old.dll"] = "new old.dll";
  tree["lumenfield.exe"] = kElf;
  WriteHostTree(dir_ / "src", tree);
  ResetOut({{"old.dll", "old bytes"}});
  std::vector<Tree> snapshots;
  g_snapshots = &snapshots;
  g_watched = dir_ / "out";
  fs_.GetProgressCounter()->total = 1;
  fs_.GetProgressCounter()->callback = &Snapshot;
  LogRecorder log;
  const bool copied = fs_.ReplaceTree("/src/", "/out/", "Lumenfield.exe");
  fs_.GetProgressCounter()->callback = nullptr;
  fs_.GetProgressCounter()->total = 0;
  g_snapshots = nullptr;
  ASSERT_TRUE(copied) << log.All();
  ASSERT_FALSE(snapshots.empty());
  bool seenInPlace = false;
  for (const Tree& seen : snapshots) {
    EXPECT_EQ(seen.count("Lumenfield.exe"), 0u) << "the client appears last";
    EXPECT_EQ(seen.count("lumenfield.exe"), 0u);
    EXPECT_EQ(seen.at("old.dll"), "old bytes") << "no old file is replaced before all arrived";
    for (const std::string& name : Replacements(seen)) {
      EXPECT_TRUE(strcasecmp(name.c_str(), "old.dll.cvnew") == 0 || strcasecmp(name.c_str(), "lumenfield.exe.cvnew") == 0)
          << name << " is a new file written beside its place";
    }
    for (const auto& [name, bytes] : seen) seenInPlace = seenInPlace || (tree.count(name) != 0 && name.rfind("new", 0) == 0);
  }
  EXPECT_TRUE(seenInPlace) << "new files are written in place";
  Tree expected = tree;
  expected.erase("lumenfield.exe");
  expected["Lumenfield.exe"] = kElf;
  EXPECT_EQ(ReadHostTree(dir_ / "out"), expected);
}

// Sources cut after the first file arrived: the whole tree fails, and the folder holds exactly
// its old files again (the new files written in place are removed, the replacements dropped).
std::vector<std::string>* g_toTruncate = nullptr;
void TruncateOnFirstCall(float) {
  if (g_toTruncate == nullptr) return;
  for (const std::string& path : *g_toTruncate) truncate(path.c_str(), 1000);
  g_toTruncate = nullptr;
}

TEST_F(HostCopyTest, AFailedWholeTreeLeavesOnlyTheOldFiles) {
  Tree tree;
  for (int i = 0; i < 6; ++i) tree["d/new" + std::to_string(i) + ".bin"] = Pattern(300000, static_cast<unsigned>(i));
  tree["old.bin"] = Pattern(300000, 9);
  tree["lumenfield.exe"] = kElf + Pattern(300000, 10);
  const Tree old = {{"old.bin", "old bytes"}, {"Lumenfield.exe", "old client"}};
  for (bool clientIsNew : {false, true}) {
    SCOPED_TRACE(clientIsNew ? "no old client" : "an old client");
    Tree before = old;
    if (clientIsNew) before.erase("Lumenfield.exe");
    ResetOut(before);
    WriteHostTree(dir_ / "src", tree);
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : tree) paths.push_back(dir_ / "src/" + name);
    g_toTruncate = &paths;
    fs_.GetProgressCounter()->total = 1;
    fs_.GetProgressCounter()->callback = &TruncateOnFirstCall;
    LogRecorder log;
    EXPECT_FALSE(fs_.ReplaceTree("/src/", "/out/", "Lumenfield.exe"));
    fs_.GetProgressCounter()->callback = nullptr;
    fs_.GetProgressCounter()->total = 0;
    EXPECT_TRUE(log.Contains("failed (short read)")) << log.All();
    EXPECT_EQ(ReadHostTree(dir_ / "out"), before);
  }
}

// A missing client is extracted so that it starts: under the caller's spelling, and a file that
// is a program (ELF or "#!") gets the execute bits wherever it may be read, under the umask,
// whether it is new or replaces an old file (which passes on the rest of its mode). A client named
// as a program that exists in other case is replaced under the caller's spelling, and no twin
// remains.
TEST_F(HostCopyTest, ProgramsCanBeRunAndTheClientTakesItsSpelling) {
  const Tree archive = {{"lumenfield.exe", kElf},
                        {"tools/run.sh", "#!/bin/sh\nexit 0\n"},
                        {"data.bin", "plain data"},
                        {"short.bin", "\x7f"},
                        {"old.exe", kElf},
                        {"old.dat", "plain data"}};
  MountPak(archive);
  struct Row {
    mode_t umask;
    unsigned program, plain;
  };
  for (const Row& row : {Row{022, 0755, 0644}, Row{027, 0750, 0640}, Row{077, 0700, 0600}}) {
    SCOPED_TRACE("umask " + std::to_string(row.umask));
    UmaskScope mask(row.umask);
    ResetOut({{"old.exe", "old"}, {"old.dat", "old"}});
    ASSERT_EQ(chmod((dir_ / "out/old.exe").c_str(), 0640), 0);
    ASSERT_EQ(chmod((dir_ / "out/old.dat").c_str(), 0640), 0);
    LogRecorder log;
    ASSERT_TRUE(fs_.ReplaceTree("/master/", "/out/", "Lumenfield.exe")) << log.All();
    Tree expected = archive;
    expected.erase("lumenfield.exe");
    expected["Lumenfield.exe"] = kElf;
    EXPECT_EQ(ReadHostTree(dir_ / "out"), expected);
    EXPECT_EQ(ModeOf(dir_ / "out/Lumenfield.exe"), row.program);
    EXPECT_EQ(ModeOf(dir_ / "out/tools/run.sh"), row.program);
    EXPECT_EQ(ModeOf(dir_ / "out/data.bin"), row.plain);
    EXPECT_EQ(ModeOf(dir_ / "out/short.bin"), row.plain);
    EXPECT_EQ(ModeOf(dir_ / "out/old.exe"), 0640u | (0110u & ~row.umask)) << "the old mode, runnable where readable";
    EXPECT_EQ(ModeOf(dir_ / "out/old.dat"), 0640u) << "an existing plain file keeps its mode";

    // The same by the other ways of copying.
    ASSERT_TRUE(fs_.CopySingleFile("/master/lumenfield.exe", "/out/single/client.exe"));
    EXPECT_EQ(ModeOf(dir_ / "out/single/client.exe"), row.program);
    ASSERT_TRUE(fs_.CopySingleFile("/master/data.bin", "/out/single/data.bin"));
    EXPECT_EQ(ModeOf(dir_ / "out/single/data.bin"), row.plain);
    cvtest::RemoveTree(dir_ / "out/tools");
    ASSERT_TRUE(fs_.CopyTree("/master/", "/out/"));
    EXPECT_EQ(ModeOf(dir_ / "out/tools/run.sh"), row.program);
  }

  struct Old {
    const char* what;
    Tree files;
    unsigned mode;  // of every old file
    unsigned expected;
  };
  const Old olds[] = {
      {"in other case", {{"LUMENFIELD.EXE", "old client"}}, 0700, 0700},
      {"in lower case, as an older extraction left it", {{"lumenfield.exe", "old client"}}, 0644, 0755},
      {"twice, the right spelling beside", {{"lumenfield.exe", "old client"}, {"Lumenfield.exe", "newer"}}, 0640, 0750},
  };
  UmaskScope mask(022);
  for (const Old& old : olds) {
    SCOPED_TRACE(old.what);
    ResetOut(old.files);
    for (const auto& [name, bytes] : old.files) ASSERT_EQ(chmod((dir_ / "out/" + name).c_str(), old.mode), 0);
    LogRecorder log;
    ASSERT_TRUE(fs_.ReplaceTree("/master/", "/out/", "Lumenfield.exe", {"Lumenfield.exe"})) << log.All();
    Tree expected = archive;
    expected.erase("lumenfield.exe");
    expected["Lumenfield.exe"] = kElf;
    EXPECT_EQ(ReadHostTree(dir_ / "out"), expected);
    EXPECT_EQ(ModeOf(dir_ / "out/Lumenfield.exe"), old.expected);
  }
}

// The programs a whole tree names are the caller's to run, whatever their bytes: each arrives
// under the caller's spelling (an old file in any case is replaced, never kept beside it) and
// runnable, also where the old file's mode, left by a copy that was cut, did not allow it.
TEST_F(HostCopyTest, NamedProgramsArriveRunnableUnderTheCallersSpelling) {
  WriteHostTree(dir_ / "src", {{"game.exe", "client bytes"}, {"readme.txt", "text"}, {"sub/tool.exe", "a tool"}});
  struct Row {
    const char* what;
    Tree old;
    unsigned mode;  // of the old files
    unsigned game, tool;
  };
  const Row rows[] = {
      {"no old files", {}, 0, 0755, 0755},
      {"old files cut before their run bits", {{"game.exe", "cut"}, {"sub/tool.exe", "cut"}}, 0644, 0755, 0755},
      {"old files in other case", {{"GAME.EXE", "old"}, {"sub/Tool.exe", "old"}}, 0600, 0700, 0700},
      {"a read-only old client", {{"Game.exe", "old"}, {"sub/tool.exe", "old"}}, 0444, 0555, 0555},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UmaskScope mask(022);
    ResetOut(row.old);
    for (const auto& [name, bytes] : row.old) ASSERT_EQ(chmod((dir_ / "out/" + name).c_str(), row.mode), 0);
    LogRecorder log;
    ASSERT_TRUE(fs_.ReplaceTree("/src/", "/out/", "Game.exe", {"Game.exe", "sub/Tool.exe"})) << log.All();
    EXPECT_EQ(ReadHostTree(dir_ / "out"),
              (Tree{{"Game.exe", "client bytes"}, {"readme.txt", "text"}, {"sub/Tool.exe", "a tool"}}));
    EXPECT_EQ(ModeOf(dir_ / "out/Game.exe"), row.game);
    EXPECT_EQ(ModeOf(dir_ / "out/sub/Tool.exe"), row.tool);
    EXPECT_EQ(ModeOf(dir_ / "out/readme.txt"), 0644u);
  }
}

// A program that a killed extraction left without its run bits (the old file 0644 with a
// program's bytes) is runnable after the next copy of it, by every way of copying.
TEST_F(HostCopyTest, AProgramCutBeforeItsRunBitsIsRunnableAfterTheNextCopy) {
  UmaskScope mask(022);
  const Tree programs = {{"client.bin", kElf + "new"}, {"start.sh", "#!/bin/sh\necho new\n"}};
  WriteHostTree(dir_ / "src", programs);
  for (Way way : {Way::kCopyTree, Way::kReplaceTree, Way::kCopySingleFile}) {
    SCOPED_TRACE(WayName(way));
    ResetOut({{"client.bin", kElf.substr(0, 10)}, {"start.sh", "#!/bi"}});
    ASSERT_EQ(chmod((dir_ / "out/client.bin").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir_ / "out/start.sh").c_str(), 0600), 0);
    LogRecorder log;
    ASSERT_TRUE(CopyOne(fs_, way, "client.bin")) << log.All();
    if (way == Way::kCopySingleFile) ASSERT_TRUE(fs_.CopySingleFile("/src/start.sh", "/out/start.sh")) << log.All();
    EXPECT_EQ(ReadHostTree(dir_ / "out"), programs);
    EXPECT_EQ(ModeOf(dir_ / "out/client.bin"), 0755u);
    EXPECT_EQ(ModeOf(dir_ / "out/start.sh"), 0700u);
  }
}

// The replacement's mode is set through its own descriptor: a symbolic link swapped in for it
// (here once its data is written, before it is placed) is not followed, the file it leads to keeps
// its mode, and the copy fails with the old file kept.
std::string g_swapReplacement, g_swapTarget;
void SwapReplacementForLink(float) {
  if (g_swapReplacement.empty()) return;
  unlink(g_swapReplacement.c_str());
  EXPECT_EQ(symlink(g_swapTarget.c_str(), g_swapReplacement.c_str()), 0);
  g_swapReplacement.clear();
}

TEST_F(HostCopyTest, ALinkSwappedInForAReplacementIsNotFollowedByTheModeChange) {
  WriteHostTree(dir_ / "src", {{"a.dll", kElf}});
  WriteText(dir_ / "outside.txt", "outside");
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "a link to a file of the folder" : "a link out of the folder");
    ResetOut({{"a.dll", "old a"}, {"keep.txt", "kept"}});
    ASSERT_EQ(chmod((dir_ / "out/a.dll").c_str(), 0755), 0);
    const std::string target = inside ? dir_ / "out/keep.txt" : dir_ / "outside.txt";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    g_swapReplacement = dir_ / "out/a.dll.cvnew";
    g_swapTarget = target;
    fs_.GetProgressCounter()->total = 1;
    fs_.GetProgressCounter()->callback = &SwapReplacementForLink;
    LogRecorder log;
    const bool copied = fs_.ReplaceTree("/src/", "/out/", "a.dll");
    fs_.GetProgressCounter()->callback = nullptr;
    fs_.GetProgressCounter()->total = 0;
    ASSERT_TRUE(g_swapReplacement.empty()) << "the link was swapped in";
    EXPECT_FALSE(copied);
    EXPECT_TRUE(log.Contains("failed (rename)")) << log.All();
    EXPECT_EQ(ModeOf(target), 0600u) << "the link's target keeps its mode";
    EXPECT_EQ(ModeOf(dir_ / "out/a.dll"), 0755u);
    EXPECT_EQ(ReadHostTree(dir_ / "out"), (Tree{{"a.dll", "old a"}, {"keep.txt", "kept"}}));
    EXPECT_EQ(ReadText(dir_ / "outside.txt"), "outside");
  }

  // The same at the rename itself, for each way it sets a mode.
  const int root = open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  for (host_io::RenameMode mode : {host_io::RenameMode::kOld, host_io::RenameMode::kProgram}) {
    ResetOut({{"a.dll", "old a"}});
    ASSERT_EQ(chmod((dir_ / "out/a.dll").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir_ / "outside.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir_ / "outside.txt").c_str(), (dir_ / "out/a.dll.cvnew").c_str()), 0);
    errno = 0;
    EXPECT_FALSE(host_io::RenameBeneath(root, "a.dll.cvnew", "a.dll", mode));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ModeOf(dir_ / "outside.txt"), 0600u);
    EXPECT_EQ(ReadText(dir_ / "out/a.dll"), "old a");
  }
  close(root);
}

}  // namespace
