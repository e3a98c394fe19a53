// Patch paks applied to a master pak and to host folders: every kind of change compared record by
// record, delete lists (containment, a last line without a line end), merged delete lists, records
// no lookup serves, and kill safety: snapshots after each file, children killed during an apply
// and its write-back, and a failed apply. Each master must then fail to mount or hold the old or
// the new tree exactly, and heal from its journal and the patch it names; one whose apply failed
// before any data byte landed holds the old tree, byte for byte, also when an earlier patch of the
// same mount was applied (on a small disk).
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/patch_pak.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bulk_test_support.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/text_line_list.h"
#include "support/small_disk.h"

using namespace bulktest;
using cvtest::Exists;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::KeyScope;
using paktest::Pattern;

namespace {

class PatchPakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDuskmereFileSystem());
    fs_ = GetDuskmereFileSystem();
  }
  void TearDown() override { DestroyDuskmereFileSystem(); }

  std::string Master() const { return dir_ / "master.pak"; }
  std::string Patch() const { return dir_ / "patch.pak"; }
  void Build(const std::string& path, const Tree& tree) { BuildPak(fs_, dir_ / "scratch", path, tree); }

  KeyScope key_;
  TempDir dir_;
  DuskmereFileSystem* fs_ = nullptr;
};

Tree OldTree() {
  return {{"keep.txt", "kept"},
          {"grown.bin", Pattern(1000, 1)},
          {"shrunk.bin", Pattern(50000, 2)},
          {"emptied.txt", "abc"},
          {"deleted.dll", "gone"},
          {"listed_and_included.txt", "old"},
          {"bin32/a.dll", Pattern(700, 3)},
          {"last.txt", "last"},
          {"game/textures/wall.dds", Pattern(20000, 4)}};
}

const char kDeleteList[] = "deleted.dll\r\nlisted_and_included.txt\n/bin32/a.dll\n../keep.txt\n./keep.txt\nlast.txt";

Tree PatchTree() {
  return {{"grown.bin", Pattern(300000, 5)},
          {"shrunk.bin", Pattern(100, 6)},
          {"emptied.txt", ""},
          {"new/file.txt", "brand new"},
          {"listed_and_included.txt", "new"},
          {"game/textures/wall.dds", Pattern(20400, 7)},  // grows inside its room
          {"deleted.txt", kDeleteList}};
}

Tree NewTree() {
  Tree tree = OldTree();
  for (const char* gone : {"deleted.dll", "bin32/a.dll", "last.txt"}) tree.erase(gone);
  for (const auto& [name, bytes] : PatchTree()) tree[name] = bytes;
  return tree;
}

TEST_F(PatchPakTest, EveryKindOfChangeArrivesRecordByRecord) {
  Build(Master(), OldTree());
  Build(Patch(), PatchTree());
  ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
  LogRecorder log;
  ASSERT_TRUE(ApplyPatchPak("/master", Patch().c_str())) << log.All();
  EXPECT_TRUE(log.Contains("BEGIN: apply patch " + Patch()));
  EXPECT_TRUE(log.Contains("END: apply patch " + Patch()));
  EXPECT_TRUE(log.Contains("ERROR: refused name on delete list. (../keep.txt)")) << log.All();
  EXPECT_FALSE(fs_->IsMounted("/tmp/x")) << "the patch is unmounted";
  EXPECT_EQ(ReadPakTree(*fs_, "/master"), Expected(NewTree()));
  ASSERT_TRUE(fs_->UnmountByName("/master"));
  MasterState after = ReadMaster(fs_, Master());
  ASSERT_TRUE(after.mounts);
  EXPECT_EQ(after.tree, Expected(NewTree()));
}

TEST_F(PatchPakTest, DeleteListsStayInsideAHostTarget) {
  Tree game = {{"bin32/a.dll", "a"}, {"x", "x"}, {"sub/y", "y"}};
  WriteHostTree(dir_ / "root/game", game);
  WriteHostTree(dir_ / "root", {{"outside.txt", "outside"}});
  Build(Patch(), {{"deleted.txt", "../outside.txt\na/../../outside.txt\n./x\nsub/./y\n/bin32/a.dll"},
                  {"added.txt", "added"}});
  ASSERT_NE(fs_->Mount("/game", (dir_ / "root/game").c_str(), true, nullptr), nullptr);
  LogRecorder log;
  ASSERT_TRUE(ApplyPatchPak("/game", Patch().c_str()));
  EXPECT_EQ(ReadText(dir_ / "root/outside.txt"), "outside");
  Tree expected = {{"x", "x"},
                   {"sub/y", "y"},
                   {"added.txt", "added"},
                   {"deleted.txt", "../outside.txt\na/../../outside.txt\n./x\nsub/./y\n/bin32/a.dll"}};
  EXPECT_EQ(ReadHostTree(dir_ / "root/game"), expected);
  for (const char* refused : {"(../outside.txt)", "(a/../../outside.txt)", "(./x)", "(sub/./y)"}) {
    EXPECT_TRUE(log.Contains(std::string("ERROR: refused name on delete list. ") + refused)) << refused;
  }
}

TEST_F(PatchPakTest, APatchThatCannotBeMountedOrCopiedFails) {
  Build(Master(), OldTree());
  ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
  LogRecorder log;
  EXPECT_FALSE(ApplyPatchPak("/master", (dir_ / "none.pak").c_str()));
  EXPECT_TRUE(log.Contains("Failed to mount a pak (" + dir_ / "none.pak" + ")"));
  Build(Patch(), {{"a.txt", "a"}});
  EXPECT_FALSE(ApplyPatchPak("/master.dat", Patch().c_str()));  // the copy refuses the root
  EXPECT_TRUE(log.Contains("Failed to apply a pak (" + Patch() + ")"));
  EXPECT_EQ(fs_->FindMount("/tmp/a.txt"), nullptr) << "a failed apply still unmounts the patch";
}

// A stop inside the apply (after its first file), then the unmount.
void StopCopy(float) { GetDuskmereFileSystem()->TerminateCopyWorkers(); }

TEST_F(PatchPakTest, AFailedApplyIsNeverWrittenBack) {
  Build(Master(), OldTree());
  Build(Patch(), PatchTree());
  ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
  fs_->GetProgressCounter()->total = 1;
  fs_->GetProgressCounter()->callback = &StopCopy;
  EXPECT_FALSE(ApplyPatchPak("/master", Patch().c_str()));
  fs_->GetProgressCounter()->callback = nullptr;
  ASSERT_TRUE(fs_->UnmountByName("/master"));
  // The data pass had begun: the master no longer opens (it would otherwise hold a mix).
  EXPECT_FALSE(ReadMaster(fs_, Master()).mounts);
}

// An archive as another tool may have written it, records in name order one per sector run,
// each with the MD5 of its bytes; its names are not checked against what the engine creates.
std::string ArchiveFromElsewhere(const Tree& tree) {
  std::string data;
  std::vector<paktest::Raw> records;
  for (const auto& [name, bytes] : tree) {
    paktest::Raw r;
    r.name = name;
    r.offset = data.size();
    r.stored = r.file = bytes.size();
    r.md5 = Md5Of(bytes);
    records.push_back(r);
    data += bytes;
    data.resize((data.size() + 511) / 512 * 512, '\0');
  }
  return paktest::Archive(data, records, {});
}

// Cuts a file to nothing when the mount table opens a given path: a patch on disc that can no
// longer be read once the apply has begun (the apply opens the patch's delete list first).
class CutWhenOpened : public IFileOpenListener {
 public:
  CutWhenOpened(DuskmereFileSystem* fs, std::string path, std::string file)
      : fs_(fs), path_(std::move(path)), file_(std::move(file)) {
    fs_->SetOpenListener(this);
  }
  ~CutWhenOpened() override { fs_->SetOpenListener(nullptr); }
  void OnFileOpened(const char* path, const char*, int32_t) override {
    if (path_ == path) {
      EXPECT_EQ(truncate(file_.c_str(), 0), 0);
    }
  }

 private:
  DuskmereFileSystem* fs_;
  std::string path_;
  std::string file_;
};

// An apply or copy into the master that fails before its first data byte lands leaves the master
// file byte for byte as it was, so it opens with its old records: the delete list's removals and
// the reservations of the files that did not fail are dropped with it.
TEST_F(PatchPakTest, AFailureBeforeTheFirstDataByteLeavesTheMasterAsItWas) {
  struct Row {
    const char* what;
    std::function<bool()> run;
    const char* logged;
  };
  const Tree arriving = {{"a.txt", "a"}, {"new/big.bin", Pattern(300000, 8)}, {"deleted.txt", "keep.txt\n"}};
  std::vector<Row> rows = {
      {"a patch whose file is cut once the apply has opened it",
       [&] {
         Build(Patch(), arriving);
         CutWhenOpened cut(fs_, "/tmp/deleted.txt", Patch());
         return ApplyPatchPak("/master", Patch().c_str());
       },
       "failed (short read)"},
      {"a host folder holding a file that cannot be opened",
       [&] {
         cvtest::RemoveTree(dir_ / "src");
         WriteHostTree(dir_ / "src", arriving);
         if (mkfifo((dir_ / "src/new/pipe").c_str(), 0644) != 0) return true;
         IFileSystemIO* src = fs_->Mount("/src", (dir_ / "src").c_str(), false, nullptr);
         bool ok = src == nullptr || fs_->CopyTree("/src/", "/master/");
         if (src != nullptr) fs_->Unmount(src);
         return ok;
       },
       "Failed to open src file: /src/new/pipe"},
      // The data pass runs here (the master has grown and its header is cleared for it), but no
      // byte can be read; the empty file arrives without a byte written.
      {"a patch cut on disc after its mount",
       [&] {
         Tree patch = arriving;
         patch["emptied.txt"] = "";
         Build(Patch(), patch);
         IFileSystemIO* mounted = fs_->Mount("/patch", Patch().c_str(), false, nullptr);
         if (mounted == nullptr || truncate(Patch().c_str(), 0) != 0) return true;
         bool ok = fs_->CopyTree("/patch/", "/master/");
         fs_->Unmount(mounted);
         return ok;
       },
       "failed (short read)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Build(Master(), OldTree());
    const std::string before = ReadText(Master());
    ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
    LogRecorder log;
    EXPECT_FALSE(row.run());
    EXPECT_TRUE(log.Contains(row.logged)) << log.All();
    EXPECT_TRUE(log.Contains("pack file(" + Master() + "): copy failed before any data was written")) << log.All();
    ASSERT_TRUE(fs_->UnmountByName("/master"));
    EXPECT_TRUE(ReadText(Master()) == before) << "the master file changed";
    MasterState after = ReadMaster(fs_, Master());
    ASSERT_TRUE(after.mounts) << log.All();
    EXPECT_EQ(after.tree, Expected(OldTree()));
  }
}

// Snapshots of the master file after each copied file of an apply.
std::vector<std::string>* g_snapshots = nullptr;
std::string g_masterPath;
PakJournal g_journal;  // the master's journal during the snapshots' apply
void Snapshot(float) {
  if (g_snapshots == nullptr) return;
  if (g_snapshots->empty()) EXPECT_EQ(ReadPakJournal(g_masterPath.c_str(), &g_journal), 1) << "no journal during the data";
  g_snapshots->push_back(ReadText(g_masterPath));
}

// The journal of one file given to another: the copy of an archive is another file.
void GiveJournal(const PakJournal& journal, const std::string& file) {
  PakJournal copy = journal;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  copy.inode = st.st_ino;
  ASSERT_TRUE(WritePakJournal(file.c_str(), copy));
}

// What a start after a kill does with a master: put it back from its journal and, when a patch
// was cut short, apply that patch (the journal's note) again. No master is ever left refused: it
// ends with the new tree, or (no journal needed) opens with the old or the new one.
void ExpectHealed(DuskmereFileSystem* fs, const std::string& file, const PakTree& oldTree, const PakTree& newTree,
                  const std::string& patch) {
  std::string note;
  const PakRecovery recovery = RecoverPakFromJournal(file.c_str(), &note);
  ASSERT_NE(recovery, PakRecovery::kFailed);
  if (recovery == PakRecovery::kNone) {
    MasterState state = ReadMaster(fs, file);
    ASSERT_TRUE(state.mounts) << "no journal, and the master refuses to open";
    EXPECT_TRUE(state.tree == oldTree || state.tree == newTree) << "a master opens with mixed data";
    return;
  }
  EXPECT_EQ(note, patch);
  EXPECT_TRUE(ReadMaster(fs, file).mounts) << "put back, the master opens again";
  ASSERT_NE(fs->Mount("/master", file.c_str(), true, nullptr), nullptr);
  EXPECT_TRUE(ApplyPatchPak("/master", note.c_str()));
  ASSERT_TRUE(fs->UnmountByName("/master"));
  MasterState healed = ReadMaster(fs, file);
  ASSERT_TRUE(healed.mounts);
  EXPECT_EQ(healed.tree, newTree);
  EXPECT_FALSE(Exists(PakJournalPath(file.c_str()))) << "the journal outlived the apply";
}

void ExpectOldOrNewOrNothing(DuskmereFileSystem* fs, const std::string& file, const PakTree& oldTree,
                             const PakTree& newTree, int* mounted) {
  MasterState state = ReadMaster(fs, file);
  if (!state.mounts) return;
  ++*mounted;
  EXPECT_TRUE(state.tree == oldTree || state.tree == newTree) << "a master opens with mixed data";
}

TEST_F(PatchPakTest, SnapshotsDuringAnApplyNeverOpenWithMixedData) {
  struct Fixture {
    const char* what;
    Tree oldTree;
    Tree patch;
  };
  std::vector<Fixture> fixtures = {{"every kind of change", OldTree(), PatchTree()}};
  // The new data ends exactly at the old file's end: the old header is still the last block.
  {
    Build(Master(), OldTree());
    paktest::Parsed parsed = paktest::ParseArchive(ReadText(Master()));
    const size_t tail = ReadText(Master()).size() - static_cast<size_t>(parsed.dataEnd);
    fixtures.push_back({"new data end at the old file size", OldTree(),
                        {{"keep.txt", "changed in place"},
                         {"emptied.txt", "xyz"},
                         {"listed_and_included.txt", "new"},
                         {"bin32/a.dll", Pattern(700, 33)},
                         {"last.txt", "LAST"},
                         {"shrunk.bin", Pattern(40000, 34)},
                         {"fill.bin", Pattern(tail, 9)}}});
  }
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.what);
    Build(Master(), f.oldTree);
    Build(Patch(), f.patch);
    const size_t oldSize = ReadText(Master()).size();
    Tree newTree = f.oldTree;
    for (const auto& [name, bytes] : f.patch) newTree[name] = bytes;
    if (f.patch.count("deleted.txt") != 0) newTree = NewTree();

    std::vector<std::string> snapshots;
    g_snapshots = &snapshots;
    g_masterPath = Master();
    ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
    fs_->GetProgressCounter()->total = 1;
    fs_->GetProgressCounter()->callback = &Snapshot;
    ASSERT_TRUE(ApplyPatchPak("/master", Patch().c_str()));
    fs_->GetProgressCounter()->callback = nullptr;
    fs_->GetProgressCounter()->total = 0;
    g_snapshots = nullptr;
    ASSERT_TRUE(fs_->UnmountByName("/master"));
    ASSERT_GE(snapshots.size() + 1, f.patch.size());  // an empty file adds no bytes and no call

    if (std::string(f.what).find("old file size") != std::string::npos) {
      EXPECT_EQ(static_cast<size_t>(paktest::ParseArchive(ReadText(Master())).dataEnd), oldSize);
    }
    int mounted = 0;
    for (const std::string& snapshot : snapshots) {
      WriteText(dir_ / "snapshot.pak", snapshot);
      ExpectOldOrNewOrNothing(fs_, dir_ / "snapshot.pak", Expected(f.oldTree), Expected(newTree), &mounted);
      // Killed there, the master heals from its journal and the patch.
      GiveJournal(g_journal, dir_ / "snapshot.pak");
      ExpectHealed(fs_, dir_ / "snapshot.pak", Expected(f.oldTree), Expected(newTree), Patch());
    }
    EXPECT_EQ(mounted, 0) << "the data pass runs with the header cleared";
    EXPECT_FALSE(Exists(PakJournalPath(Master().c_str()))) << "the journal outlived the write-back";
    MasterState after = ReadMaster(fs_, Master());
    ASSERT_TRUE(after.mounts);
    EXPECT_EQ(after.tree, Expected(newTree));
  }
}

// The child of the kill test: one apply and its write-back.
TEST(PatchPakKill, DISABLED_ApplyChild) {
  const char* base = getenv("CV_TEST_PATCH_DIR");
  ASSERT_NE(base, nullptr) << "only runs as the started copy";
  KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  ASSERT_NE(fs->Mount("/master", (std::string(base) + "/work.pak").c_str(), true, nullptr), nullptr);
  ASSERT_TRUE(ApplyPatchPak("/master", (std::string(base) + "/patch.pak").c_str()));
  ASSERT_TRUE(fs->UnmountByName("/master"));
  DestroyDuskmereFileSystem();
}

TEST_F(PatchPakTest, ChildrenKilledDuringAnApplyLeaveAMasterThatHeals) {
  Tree oldTree = OldTree();
  for (int i = 0; i < 40; ++i) oldTree["data/f" + std::to_string(i)] = Pattern(60000, static_cast<unsigned>(i));
  Tree patch = PatchTree();
  for (int i = 0; i < 40; i += 2) patch["data/f" + std::to_string(i)] = Pattern(90000, static_cast<unsigned>(i + 100));
  Tree newTree = NewTree();
  for (const auto& [name, bytes] : oldTree) {
    if (name.rfind("data/", 0) == 0) newTree[name] = bytes;
  }
  for (const auto& [name, bytes] : patch) newTree[name] = bytes;
  Build(Master(), oldTree);
  Build(Patch(), patch);
  const std::string pristine = ReadText(Master());
  setenv("CV_TEST_PATCH_DIR", dir_.path().c_str(), 1);

  // One whole run gives the time span to spread the kills over.
  WriteText(dir_ / "work.pak", pristine);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunChild("PatchPakKill.DISABLED_ApplyChild"), 0);
  const auto span = std::chrono::steady_clock::now() - start;
  MasterState whole = ReadMaster(fs_, dir_ / "work.pak");
  ASSERT_TRUE(whole.mounts);
  ASSERT_EQ(whole.tree, Expected(newTree));

  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof exe));
  const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=PatchPakKill.DISABLED_ApplyChild",
                        nullptr};
  const int kKills = 12;
  int mounted = 0;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    WriteText(dir_ / "work.pak", pristine);
    HANDLE child = CvStartProcess(exe, argv, nullptr);
    ASSERT_NE(child, nullptr);
    std::this_thread::sleep_for(span * k / kKills);
    kill(static_cast<pid_t>(CvGetProcessId(child)), SIGKILL);
    CvWaitForSyncObject(child, 60000);
    CvCloseSyncObject(child);
    ExpectOldOrNewOrNothing(fs_, dir_ / "work.pak", Expected(oldTree), Expected(newTree), &mounted);
    ExpectHealed(fs_, dir_ / "work.pak", Expected(oldTree), Expected(newTree), dir_ / "patch.pak");
  }
  unsetenv("CV_TEST_PATCH_DIR");
  EXPECT_GT(mounted, 0) << "kills before the apply leave the old master";
}

// A record that no lookup serves (a name that begins with '.', as an archive from another tool
// may hold) is left out of a copy, into the master and out of it, and named in the log; the other
// files arrive.
TEST_F(PatchPakTest, RecordsNoLookupServesAreLeftOutAndNamed) {
  const Tree patch = {{".gitignore", "*.o\n"}, {".git/config", "[core]\n"}, {"a.txt", "a"}, {"sub/.hidden", "served"}};
  Build(Master(), OldTree());
  WriteText(Patch(), ArchiveFromElsewhere(patch));
  ASSERT_NE(fs_->Mount("/master", Master().c_str(), true, nullptr), nullptr);
  LogRecorder log;
  ASSERT_TRUE(ApplyPatchPak("/master", Patch().c_str())) << log.All();
  for (const char* name : {"/tmp/.gitignore", "/tmp/.git/config"}) {
    EXPECT_TRUE(log.Contains(std::string("left out ") + name + ": name begins with '.'")) << log.All();
  }
  Tree arrived = OldTree();
  arrived["a.txt"] = "a";
  arrived["sub/.hidden"] = "served";
  EXPECT_EQ(ReadPakTree(*fs_, "/master"), Expected(arrived));
  ASSERT_TRUE(fs_->UnmountByName("/master"));
  EXPECT_EQ(ReadMaster(fs_, Master()).tree, Expected(arrived));

  // Out of an archive that holds such records, as an extraction copies the client.
  WriteText(Master(), ArchiveFromElsewhere(patch));
  cvtest::MakeDirs(dir_ / "out");
  ASSERT_NE(fs_->Mount("/master", Master().c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs_->Mount("/out", (dir_ / "out").c_str(), true, nullptr), nullptr);
  EXPECT_TRUE(fs_->ReplaceTree("/master/", "/out/", nullptr)) << log.All();
  EXPECT_TRUE(log.Contains("left out /master/.gitignore")) << log.All();
  EXPECT_EQ(ReadHostTree(dir_ / "out"), (Tree{{"a.txt", "a"}, {"sub/.hidden", "served"}}));
}

// Two patches applied through one mount of the master, as a patch run applies them: the first is
// written back when it completes, so when the second fails before its first data byte (no room
// on a small disk; a patch file that can no longer be read) the master is the first patch's, to
// the byte, with nothing of the second (its delete list's removals included). Once the second
// can be applied (room made; the patch whole again), it applies.
TEST_F(PatchPakTest, DISABLED_ASecondPatchThatFailsKeepsTheFirstChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(8 << 20);
  ASSERT_TRUE(disk.ok());
  const std::string master = disk / "game_pak";
  const Tree first = {{"keep.txt", "kept by the first"}, {"first.txt", "first"}, {"deleted.txt", "deleted.dll\n"}};
  const Tree second = {{"big.bin", Pattern(3000000, 9)}, {"deleted.txt", "first.txt\nkeep.txt\n"}};
  Tree afterFirst = OldTree();
  afterFirst.erase("deleted.dll");
  for (const auto& [name, bytes] : first) afterFirst[name] = bytes;
  Tree afterSecond = afterFirst;
  afterSecond.erase("first.txt");
  afterSecond.erase("keep.txt");
  for (const auto& [name, bytes] : second) afterSecond[name] = bytes;

  struct Row {
    const char* what;
    const char* logged;
    bool noRoom;
  };
  for (const Row& row : {Row{"no room for the second patch", "no room to grow", true},
                         Row{"the second patch's file is cut once opened", "failed (short read)", false}}) {
    SCOPED_TRACE(row.what);
    Build(dir_ / "master.pak", OldTree());
    WriteText(master, ReadText(dir_ / "master.pak"));
    Build(dir_ / "first.pak", first);
    Build(dir_ / "second.pak", second);
    ASSERT_NE(fs_->Mount("/master", master.c_str(), true, nullptr), nullptr);
    ASSERT_TRUE(ApplyPatchPak("/master", (dir_ / "first.pak").c_str()));
    const std::string firstApplied = ReadText(master);
    if (row.noRoom) {
      ASSERT_TRUE(disk.LeaveFree(1 << 20));
    }
    LogRecorder log;
    {
      CutWhenOpened cut(fs_, row.noRoom ? "" : "/tmp/deleted.txt", dir_ / "second.pak");
      EXPECT_FALSE(ApplyPatchPak("/master", (dir_ / "second.pak").c_str()));
    }
    EXPECT_TRUE(log.Contains(row.logged)) << log.All();
    EXPECT_TRUE(log.Contains("copy failed before any data was written")) << log.All();
    ASSERT_TRUE(fs_->UnmountByName("/master"));
    EXPECT_TRUE(ReadText(master) == firstApplied) << "the master is not the first patch's";
    MasterState state = ReadMaster(fs_, master);
    ASSERT_TRUE(state.mounts) << log.All();
    EXPECT_EQ(state.tree, Expected(afterFirst));

    disk.MakeRoom();
    Build(dir_ / "second.pak", second);
    ASSERT_NE(fs_->Mount("/master", master.c_str(), true, nullptr), nullptr);
    EXPECT_TRUE(ApplyPatchPak("/master", (dir_ / "second.pak").c_str())) << log.All();
    ASSERT_TRUE(fs_->UnmountByName("/master"));
    EXPECT_EQ(ReadMaster(fs_, master).tree, Expected(afterSecond));
  }
}

TEST_F(PatchPakTest, ASecondPatchThatFailsKeepsTheFirst) {
  cvtest::ExpectPassesInMountNamespace("PatchPakTest.DISABLED_ASecondPatchThatFailsKeepsTheFirstChild");
}

// The write-back puts the record table behind the data; its room is taken with the data's before
// the first data byte lands, after the journal of the master's old table. A master of many
// records, whose table is larger than the patch, on a disk with room for the journal and the
// patch's data but not for the new table as well: the apply fails with the master as it was; with
// exactly the room for all three, it applies and the write-back needs no more.
TEST_F(PatchPakTest, DISABLED_TheWriteBackHasItsRoomBeforeTheDataChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(8 << 20);
  ASSERT_TRUE(disk.ok());
  Tree old;
  for (int i = 0; i < 3000; ++i) old["data/f" + std::to_string(i)] = std::to_string(i);
  const Tree patch = {{"big.bin", Pattern(504000, 5)}};
  Build(dir_ / "master.pak", old);
  Build(Patch(), patch);
  Tree patched = old;
  patched["big.bin"] = patch.at("big.bin");
  // How much the file grows by: the same apply on the ordinary disk.
  const std::string pristine = ReadText(dir_ / "master.pak");
  int64_t oldDataEnd = 0;
  {
    Pack pack;
    ASSERT_TRUE(pack.Open((dir_ / "master.pak").c_str(), Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr));
    oldDataEnd = pack.GetDataEnd();
  }
  ASSERT_NE(fs_->Mount("/master", (dir_ / "master.pak").c_str(), true, nullptr), nullptr);
  ASSERT_TRUE(ApplyPatchPak("/master", Patch().c_str()));
  ASSERT_TRUE(fs_->UnmountByName("/master"));
  const int64_t oldSize = static_cast<int64_t>(pristine.size());
  const int64_t newSize = static_cast<int64_t>(ReadText(dir_ / "master.pak").size());
  ASSERT_GT(newSize - oldSize, 500000);
  ASSERT_LT(newSize - oldSize, oldSize / 2) << "the table is larger than the patch";
  // The small disk counts whole pages.
  const int64_t page = sysconf(_SC_PAGESIZE);
  const auto pages = [page](int64_t bytes) { return (bytes + page - 1) / page * page; };
  const int64_t growth = pages(newSize) - pages(oldSize);
  const int64_t journal = pages(PakJournalSize(oldSize - oldDataEnd, static_cast<int64_t>(Patch().size())));

  const std::string master = disk / "game_pak";
  struct Row {
    const char* what;
    int64_t free;
    bool applies;
    const char* logged;
  };
  for (const Row& row : {Row{"room for a part of the journal", journal / 2, false, "the journal can not be written"},
                         Row{"room for the journal and the data alone", journal + 250000, false, "no room to grow"},
                         Row{"a page short of journal, data and table", journal + growth - page, false, "no room to grow"},
                         Row{"room for journal, data and table", journal + growth, true, ""}}) {
    SCOPED_TRACE(row.what);
    disk.MakeRoom();
    WriteText(master, pristine);
    ASSERT_TRUE(disk.LeaveFree(row.free));
    ASSERT_NE(fs_->Mount("/master", master.c_str(), true, nullptr), nullptr);
    LogRecorder log;
    EXPECT_EQ(ApplyPatchPak("/master", Patch().c_str()), row.applies) << log.All();
    ASSERT_TRUE(fs_->UnmountByName("/master"));
    MasterState state = ReadMaster(fs_, master);
    ASSERT_TRUE(state.mounts) << log.All();
    EXPECT_EQ(state.tree, Expected(row.applies ? patched : old));
    EXPECT_FALSE(Exists(PakJournalPath(master.c_str()))) << "a journal is left";
    if (!row.applies) {
      EXPECT_TRUE(log.Contains(row.logged)) << log.All();
      EXPECT_TRUE(ReadText(master) == pristine) << "the master changed";
    }
  }
}

TEST_F(PatchPakTest, TheWriteBackHasItsRoomBeforeTheData) {
  cvtest::ExpectPassesInMountNamespace("PatchPakTest.DISABLED_TheWriteBackHasItsRoomBeforeTheDataChild");
}

TEST_F(PatchPakTest, MergeDeleteListKeepsDistinctSortedLines) {
  cvtest::MakeDirs(dir_ / "lists");
  ASSERT_NE(fs_->Mount("/lists", (dir_ / "lists").c_str(), true, nullptr), nullptr);
  Build(Patch(), {{"deleted.txt", "b.dll\r\na.dll\nc.dll"}, {"x", "x"}});
  const std::string patchBefore = ReadText(Patch());

  // No list yet: the patch's list becomes it.
  MergeDeleteList("/lists/all.txt", Patch().c_str());
  EXPECT_EQ(ReadText(dir_ / "lists/all.txt"), "b.dll\r\na.dll\nc.dll");
  // A list whose last line has no line end: that line is kept too.
  WriteText(dir_ / "lists/all.txt", "z.dll\nb.dll");
  MergeDeleteList("/lists/all.txt", Patch().c_str());
  EXPECT_EQ(ReadText(dir_ / "lists/all.txt"), "a.dll\nb.dll\nc.dll\nz.dll\n");
  EXPECT_FALSE(Exists(dir_ / "lists/all.txt.new"));
  EXPECT_EQ(ReadText(Patch()), patchBefore) << "the patch is mounted read-only";

  // A patch without a list changes nothing.
  Build(Patch(), {{"x", "x"}});
  MergeDeleteList("/lists/all.txt", Patch().c_str());
  EXPECT_EQ(ReadText(dir_ / "lists/all.txt"), "a.dll\nb.dll\nc.dll\nz.dll\n");
}

TEST(TextLineListSet, AddsDistinctLines) {
  std::set<std::string> set;
  EXPECT_FALSE(TextLineList::AddLinesToSet(0, "x\n", &set, "t"));
  EXPECT_FALSE(TextLineList::AddLinesToSet(2, nullptr, &set, "t"));
  EXPECT_TRUE(TextLineList::AddLinesToSet(8, "b\na\r\nb\n", &set, "t"));
  EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));
}

}  // namespace
