// The bulk copy and verify engine through the mount table: host and pak trees copied both ways
// with times and digests, empty files, refusals, failed files (short source, full disk), name
// containment, removal, verification and the progress counter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bulk_test_support.h"
#include "patcher/fs/pak_file_system.h"

using namespace bulktest;
using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::KeyScope;
using paktest::Pattern;

namespace {

class CopyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::MakeDirs(dir_ / "src");
    cvtest::MakeDirs(dir_ / "out");
    ASSERT_TRUE(DuskmereFileSystem::CreatePak(PakPath().c_str(), false));
  }
  std::string PakPath() const { return dir_ / "master.pak"; }
  void MountAll() {
    ASSERT_NE(fs_.Mount("/src", (dir_ / "src").c_str(), true, nullptr), nullptr);
    ASSERT_NE(fs_.Mount("/out", (dir_ / "out").c_str(), true, nullptr), nullptr);
    ASSERT_NE(fs_.Mount("/master", PakPath().c_str(), true, nullptr), nullptr);
  }

  KeyScope key_;
  TempDir dir_;
  DuskmereFileSystem fs_;
};

Tree SampleTree() {
  return {{"empty.txt", ""},
          {"one.bin", "x"},
          {"bin32/a.dll", Pattern(511, 1)},
          {"bin32/b.dll", Pattern(512, 2)},
          {"game/levels/big.dat", Pattern(4194304 + 1000, 3)},  // crosses a 4 MiB block
          {"game/objects/cover.ctc", Pattern(70000, 4)}};
}

TEST_F(CopyEngineTest, HostToPakToHostKeepsBytesTimesAndDigests) {
  Tree tree = SampleTree();
  WriteHostTree(dir_ / "src", tree);
  // Distinct, whole-second modification times on every source file.
  int i = 0;
  for (const auto& [name, bytes] : tree) {
    struct timespec times[2] = {{1500000000 + i * 100, 0}, {1500000000 + i * 100, 0}};
    utimensat(AT_FDCWD, (dir_ / "src/" + name).c_str(), times, 0);
    ++i;
  }
  MountAll();
  LogRecorder log;
  ASSERT_TRUE(fs_.CopyTree("/src/", "/master/")) << log.All();
  PakTree inPak = ReadPakTree(fs_, "/master");
  EXPECT_EQ(inPak, Expected(tree));  // every record has the digest of its bytes, the empty one too
  ASSERT_TRUE(fs_.CopyTree("/master", "/out")) << log.All();
  EXPECT_EQ(ReadHostTree(dir_ / "out"), tree);
  for (const auto& [name, bytes] : tree) {
    struct stat a, b;
    ASSERT_EQ(stat((dir_ / "src/" + name).c_str(), &a), 0);
    ASSERT_EQ(stat((dir_ / "out/" + name).c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << name;
  }
  EXPECT_FALSE(log.Contains("src file size is 0"));

  // The written table reopens with the same tree.
  ASSERT_TRUE(fs_.UnmountByName("/master"));
  ASSERT_NE(fs_.Mount("/master", PakPath().c_str(), false, nullptr), nullptr);
  EXPECT_EQ(ReadPakTree(fs_, "/master"), inPak);
}

TEST_F(CopyEngineTest, PakToPakCarriesStoredDigestsAndComputesMissingOnes) {
  std::string second = dir_ / "second.pak";
  ASSERT_TRUE(DuskmereFileSystem::CreatePak(second.c_str(), false));
  MountAll();
  ASSERT_NE(fs_.Mount("/second", second.c_str(), true, nullptr), nullptr);
  // A stored digest is checked against the bytes before the copy (a wrong one fails it: see
  // ADamagedRecordIsNeverCopiedIntoAPak) and goes with them.
  const std::string carried = Md5Of(Pattern(3000, 7));
  struct Case {
    const char* name;
    std::string bytes;
    bool storeDigest;
  };
  std::vector<Case> cases = {{"carried.bin", Pattern(3000, 7), true},
                             {"absent.bin", Pattern(2000, 8), false},
                             {"empty.bin", "", false}};
  for (const Case& c : cases) {
    FileHandle* h = fs_.Open((std::string("/master/") + c.name).c_str(), "wb", 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fs_.Reserve(h, static_cast<int64_t>(c.bytes.size())));
    ASSERT_EQ(fs_.Write(h, c.bytes.data(), static_cast<int64_t>(c.bytes.size())), static_cast<int64_t>(c.bytes.size()));
    if (c.storeDigest) fs_.SetMd5(h, reinterpret_cast<const uint8_t*>(carried.data()));
    fs_.Close(&h);
  }
  ASSERT_TRUE(fs_.CopyTree("/master/", "/second/"));
  PakTree got = ReadPakTree(fs_, "/second");
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got["carried.bin"].md5, carried);
  EXPECT_EQ(got["carried.bin"].bytes, cases[0].bytes);
  EXPECT_EQ(got["absent.bin"].md5, Md5Of(cases[1].bytes));
  EXPECT_EQ(got["empty.bin"].md5, Md5Of(""));
  EXPECT_EQ(got["empty.bin"].bytes, "");
}

// Flips one byte of the record `name` in the archive file at path, its table (and so its stored
// digest) unchanged.
void DamageRecord(const std::string& path, const std::string& name, size_t at) {
  std::string file = ReadText(path);
  paktest::Parsed parsed = paktest::ParseArchive(file);
  for (const paktest::Raw& record : parsed.used) {
    if (record.name != name) continue;
    ASSERT_LT(at, record.file);
    file[static_cast<size_t>(record.offset) + at] ^= 0x5a;
    WriteText(path, file);
    return;
  }
  FAIL() << "no record " << name << " in " << path;
}

// A patch whose record was damaged on disc after its digest was stored is never copied into a
// pak: the copy fails before a byte lands, tells the damage apart from other failures, and the
// master is left exactly as it was. Copies into a host folder do not read their sources twice for
// this, and a record that carries no digest cannot be checked: both copy the bytes as they are.
TEST_F(CopyEngineTest, ADamagedRecordIsNeverCopiedIntoAPak) {
  const Tree master = {{"old.txt", "old"}, {"a.bin", Pattern(5000, 1)}};
  const Tree patch = {{"a.bin", Pattern(5000, 2)}, {"b/c.bin", Pattern(70000, 3)}, {"d.bin", Pattern(3000, 4)}};
  const std::string patchPath = dir_ / "patch.pak";
  BuildPak(&fs_, dir_ / "scratch", PakPath(), master);
  BuildPak(&fs_, dir_ / "scratch", patchPath, patch);
  DamageRecord(patchPath, "b/c.bin", 40000);
  const std::string before = ReadText(PakPath());
  MountAll();
  ASSERT_NE(fs_.Mount("/patch", patchPath.c_str(), false, nullptr), nullptr);

  LogRecorder log;
  EXPECT_FALSE(fs_.CopyTree("/patch/", "/master/"));
  EXPECT_TRUE(fs_.LastCopyFoundDamagedSource());
  EXPECT_TRUE(log.Contains("/patch/b/c.bin")) << log.All();
  EXPECT_TRUE(log.Contains("digest mismatch")) << log.All();
  ASSERT_TRUE(fs_.UnmountByName("/master"));
  EXPECT_TRUE(ReadText(PakPath()) == before) << "the master file changed";
  MasterState state = ReadMaster(&fs_, PakPath());
  EXPECT_TRUE(state.mounts);
  EXPECT_EQ(state.tree, Expected(master));

  // Not checked on the way into a host folder; the flag tells of the last copy only.
  EXPECT_TRUE(fs_.CopyTree("/patch/", "/out/"));
  EXPECT_FALSE(fs_.LastCopyFoundDamagedSource());
  Tree damaged = patch;
  damaged["b/c.bin"][40000] ^= 0x5a;
  EXPECT_EQ(ReadHostTree(dir_ / "out"), damaged);

  // A record with no digest: copied as it reads, with the digest of the bytes copied.
  ASSERT_TRUE(fs_.UnmountByName("/patch"));
  ASSERT_NE(fs_.Mount("/patch", patchPath.c_str(), true, nullptr), nullptr);
  FileHandle* h = fs_.Open("/patch/plain.bin", "wb", 0);
  ASSERT_NE(h, nullptr);
  const std::string plain = Pattern(9000, 5);
  ASSERT_EQ(fs_.Write(h, plain.data(), static_cast<int64_t>(plain.size())), static_cast<int64_t>(plain.size()));
  fs_.Close(&h);
  ASSERT_TRUE(fs_.UnmountByName("/patch"));
  DamageRecord(patchPath, "plain.bin", 10);
  ASSERT_NE(fs_.Mount("/patch", patchPath.c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs_.Mount("/master", PakPath().c_str(), true, nullptr), nullptr);
  ASSERT_TRUE(fs_.CopyList({CryStringT<char>("plain.bin")}, "/patch/", "/master/")) << log.All();
  EXPECT_FALSE(fs_.LastCopyFoundDamagedSource());
  std::string copied = plain;
  copied[10] ^= 0x5a;
  EXPECT_EQ(ReadPakTree(fs_, "/master")["plain.bin"], (Record{copied, Md5Of(copied), 0}));
}

TEST_F(CopyEngineTest, AnEmptiedSourceEmptiesTheTarget) {
  WriteHostTree(dir_ / "src", {{"a.txt", "old bytes of a"}});
  WriteHostTree(dir_ / "out", {{"a.txt", "old bytes of a"}});
  MountAll();
  ASSERT_TRUE(fs_.CopyTree("/src", "/master"));
  WriteHostTree(dir_ / "src", {{"a.txt", ""}});
  ASSERT_TRUE(fs_.CopyTree("/src", "/master"));
  ASSERT_TRUE(fs_.CopyTree("/src", "/out"));
  EXPECT_EQ(ReadPakTree(fs_, "/master"), Expected({{"a.txt", ""}}));
  EXPECT_EQ(ReadText(dir_ / "out/a.txt"), "");
}

TEST_F(CopyEngineTest, RefusedRootsAndEmptySources) {
  WriteHostTree(dir_ / "src", {{"a.txt", "a"}});
  cvtest::MakeDirs(dir_ / "src/emptyfolder");
  MountAll();
  struct Case {
    const char* source;
    const char* target;
    bool expected;
  };
  const Case cases[] = {
      {"/src/", "/src/", false},          // equal roots
      {"/SRC", "/src/", false},           // equal once normalised
      {"/src/game.dat/", "/out/", false}, // a '.' anywhere
      {"/src/", "/out/x.y/", false},
      {"/nowhere/", "/out/", false},     // no mount answers the source
      {"/src/", "/nowhere/", false},
      {"/src/emptyfolder/", "/out/", true},  // nothing to copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    EXPECT_EQ(fs_.CopyTree(c.source, c.target), c.expected);
  }
  EXPECT_EQ(ReadHostTree(dir_ / "out"), Tree{});
}

// Names that would leave the target, as file lists give them; a leading '/' joins below it.
TEST_F(CopyEngineTest, ListNamesStayInsideTheTarget) {
  WriteHostTree(dir_ / "src", {{"x", "x"}, {"bin32/a.dll", "a"}});
  WriteHostTree(dir_.path(), {{"x", "outside"}});
  MountAll();
  LogRecorder log;
  const char* refused[] = {"../x", "a/../../x", "./x", "bin32/./a.dll", "..\\x"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    std::vector<CryStringT<char>> names = {CryStringT<char>("bin32/a.dll"), CryStringT<char>(name)};
    EXPECT_FALSE(fs_.CopyList(names, "/src/", "/out/"));
    EXPECT_FALSE(fs_.CopyList(names, "/src/", "/master/"));
  }
  EXPECT_TRUE(log.Contains("refused file name")) << log.All();
  EXPECT_EQ(ReadHostTree(dir_ / "out"), Tree{});  // refused before anything was written
  EXPECT_EQ(ReadPakTree(fs_, "/master").size(), 0u);
  EXPECT_EQ(ReadText(dir_ / "x"), "outside");

  std::vector<CryStringT<char>> names = {CryStringT<char>("/bin32/a.dll")};
  EXPECT_TRUE(fs_.CopyList(names, "/src/", "/out/"));
  EXPECT_EQ(ReadHostTree(dir_ / "out"), (Tree{{"bin32/a.dll", "a"}}));

  // The same list from a file.
  WriteText(dir_ / "list.txt", "x\n/bin32/a.dll");  // the last line has no line end: not listed
  EXPECT_TRUE(fs_.CopyListFile((dir_ / "list.txt").c_str(), "/src/", "/master/"));
  EXPECT_EQ(ReadPakTree(fs_, "/master"), Expected({{"x", "x"}}));
  EXPECT_FALSE(fs_.CopyListFile((dir_ / "missing.txt").c_str(), "/src/", "/master/"));
  EXPECT_TRUE(log.ContainsAt(K7LOG_WARNING, "can't parse file"));
}

// A crafted source (a pak whose table holds "./x") is refused before anything is written.
TEST_F(CopyEngineTest, CraftedPakNamesAreRefusedWhole) {
  using paktest::Raw;
  std::string data = Pattern(1024, 9);
  Raw a;
  a.name = "./x";
  a.offset = 0;
  a.stored = a.file = 512;
  Raw b;
  b.name = "good.txt";
  b.offset = 512;
  b.stored = b.file = 512;
  std::string crafted = dir_ / "crafted.pak";
  WriteText(crafted, paktest::Archive(data, {a, b}, {}));
  MountAll();
  if (fs_.Mount("/crafted", crafted.c_str(), false, nullptr) == nullptr) GTEST_SKIP() << "the reader refuses it";
  LogRecorder log;
  EXPECT_FALSE(fs_.CopyTree("/crafted/", "/out/"));
  EXPECT_FALSE(fs_.CopyTree("/crafted/", "/master/"));
  EXPECT_EQ(ReadHostTree(dir_ / "out"), Tree{});
  EXPECT_EQ(ReadPakTree(fs_, "/master").size(), 0u);
  EXPECT_TRUE(log.Contains("refused file name")) << log.All();
}

// Sources cut short while the copy runs (from the progress callback, after the first file):
// the copy answers false, the cut files' targets are gone, the file done before is whole.
std::vector<std::string>* g_toTruncate = nullptr;
void TruncateOnFirstCall(float) {
  if (g_toTruncate == nullptr) return;
  for (const std::string& path : *g_toTruncate) truncate(path.c_str(), 1000);
  g_toTruncate = nullptr;
}

TEST_F(CopyEngineTest, ASourceCutDuringTheCopyFailsOnlyThatFile) {
  for (const char* target : {"/out/", "/master/"}) {
    SCOPED_TRACE(target);
    Tree tree = {{"a.bin", Pattern(300000, 1)}, {"b.bin", Pattern(300000, 2)}, {"c.bin", Pattern(300000, 3)}};
    WriteHostTree(dir_ / "src", tree);
    if (fs_.FindMount("/src/") == nullptr) MountAll();
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : tree) paths.push_back(dir_ / "src/" + name);
    g_toTruncate = &paths;
    ProgressCounter* progress = fs_.GetProgressCounter();
    progress->total = 1;
    progress->callback = &TruncateOnFirstCall;
    LogRecorder log;
    EXPECT_FALSE(fs_.CopyTree("/src/", target));
    progress->callback = nullptr;
    progress->total = 0;
    EXPECT_TRUE(log.Contains("failed (short read)")) << log.All();
    std::map<std::string, std::string> got;
    if (std::string(target) == "/out/") {
      got = ReadHostTree(dir_ / "out");
    } else {
      for (const auto& [name, record] : ReadPakTree(fs_, "/master")) {
        got[name] = record.bytes;
        EXPECT_EQ(record.md5, Md5Of(record.bytes));
      }
    }
    ASSERT_EQ(got.size(), 1u) << "only the file done before the cut arrives";
    EXPECT_EQ(got.begin()->second, tree[got.begin()->first]);
  }
}

// A copy into a host folder replaces each file in the case the folder spells it (folders and
// names), keeping its access mode, and leaves nothing of its own beside them; the same whether
// each file takes its place when whole or the tree as one.
TEST_F(CopyEngineTest, HostFilesInOtherCaseAreReplacedWhereTheyAre) {
  WriteHostTree(dir_ / "src", {{"data/x.dat", "new x"}, {"data/new.txt", "new"}, {"top.bin", "new top"}});
  MountAll();
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "ReplaceTree" : "CopyTree");
    cvtest::RemoveTree(dir_ / "out/Data");
    WriteHostTree(dir_ / "out", {{"Data/X.dat", "old x"}, {"Data/Keep.txt", "kept"}, {"TOP.bin", "old top"}});
    ASSERT_EQ(chmod((dir_ / "out/Data/X.dat").c_str(), 0755), 0);
    EXPECT_TRUE(whole ? fs_.ReplaceTree("/src/", "/out/", "top.bin") : fs_.CopyTree("/src/", "/out/"));
    EXPECT_EQ(ReadHostTree(dir_ / "out"),
              (Tree{{"Data/X.dat", "new x"}, {"Data/Keep.txt", "kept"}, {"Data/new.txt", "new"}, {"TOP.bin", "new top"}}));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "out/Data/X.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// Many files under a low descriptor limit: the reserve pass does not keep them open.
TEST_F(CopyEngineTest, ThousandsOfFilesUnderALowDescriptorLimit) {
  Tree tree;
  for (int i = 0; i < 3000; ++i) tree["d" + std::to_string(i % 30) + "/f" + std::to_string(i)] = std::to_string(i);
  WriteHostTree(dir_ / "src", tree);
  MountAll();
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool toPak = fs_.CopyTree("/src/", "/master/");
  bool toHost = fs_.CopyTree("/master/", "/out/");
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(toPak);
  EXPECT_TRUE(toHost);
  EXPECT_EQ(ReadHostTree(dir_ / "out"), tree);
}

// A full disk, as a file-size limit: a host file that does not fit fails and keeps its old bytes
// while the others arrive; a pak that cannot grow fails before any data byte and keeps its old
// archive.
TEST(CopyEngineFullDisk, DISABLED_ChildRun) {
  const char* base = getenv("CV_TEST_BULK_DIR");
  ASSERT_NE(base, nullptr) << "only runs as the started copy";
  signal(SIGXFSZ, SIG_IGN);
  KeyScope key;
  std::string dir = base;
  DuskmereFileSystem fs;
  ASSERT_NE(fs.Mount("/src", (dir + "/src").c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs.Mount("/out", (dir + "/out").c_str(), true, nullptr), nullptr);
  ASSERT_NE(fs.Mount("/master", (dir + "/master.pak").c_str(), true, nullptr), nullptr);
  std::string before = ReadText(dir + "/master.pak");
  EXPECT_EQ(ReadPakTree(fs, "/master"), Expected({{"old.txt", "old"}}));
  rlimit limit{200000, 200000};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  LogRecorder log;
  EXPECT_FALSE(fs.CopyTree("/src/", "/out/"));
  Tree out = ReadHostTree(dir + "/out");
  EXPECT_EQ(out["big.bin"], "the old big.bin") << "a failed target keeps its old bytes";
  EXPECT_EQ(out.size(), 4u) << "nothing of the failed copy is left beside it";
  EXPECT_TRUE(log.Contains("failed")) << log.All();

  EXPECT_FALSE(fs.CopyTree("/src/", "/master/"));
  ASSERT_TRUE(fs.UnmountByName("/master"));
  EXPECT_EQ(ReadText(dir + "/master.pak"), before) << "the archive is left as it was";
  ASSERT_NE(fs.Mount("/master", (dir + "/master.pak").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(ReadPakTree(fs, "/master"), Expected({{"old.txt", "old"}}));
}

TEST_F(CopyEngineTest, AFullDiskFailsTheFilesThatDoNotFit) {
  WriteHostTree(dir_ / "src", {{"a.bin", Pattern(50000, 1)},
                               {"b.bin", Pattern(50000, 2)},
                               {"c/d.bin", Pattern(50000, 3)},
                               {"big.bin", Pattern(300000, 4)}});
  {
    ASSERT_NE(fs_.Mount("/master", PakPath().c_str(), true, nullptr), nullptr);
    FileHandle* h = fs_.Open("/master/old.txt", "wb", 0);
    ASSERT_EQ(fs_.Write(h, "old", 3), 3);
    uint8_t d[16];
    md5("old", 3, d);
    fs_.SetMd5(h, d);
    fs_.Close(&h);
    ASSERT_TRUE(fs_.UnmountByName("/master"));
  }
  WriteText(dir_ / "out/big.bin", "the old big.bin");
  setenv("CV_TEST_BULK_DIR", dir_.path().c_str(), 1);
  int code = RunChild("CopyEngineFullDisk.DISABLED_ChildRun");
  unsetenv("CV_TEST_BULK_DIR");
  EXPECT_EQ(code, 0);
}

TEST_F(CopyEngineTest, HashVerifyFindsRecordsWhoseDataDoNotMatch) {
  WriteHostTree(dir_ / "src", {{"a.txt", "aaa"}, {"b/c.txt", Pattern(5000, 5)}});
  MountAll();
  LogRecorder log;
  ASSERT_TRUE(fs_.CopyTree("/src/", "/master/"));
  EXPECT_TRUE(fs_.HashVerify("/master/"));
  FileHandle* h = fs_.Open("/master/b/c.txt", "rb", 0);
  const uint8_t wrong[16] = {1};
  fs_.SetMd5(h, wrong);
  fs_.Close(&h);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fs_.HashVerify("/master/"));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("FAILED: verify hash."), std::string::npos) << printed;
  EXPECT_TRUE(log.Contains("FAILED: verify pak md5(/master/b/c.txt).")) << log.All();
  EXPECT_FALSE(fs_.HashVerify("/src/"));
  EXPECT_TRUE(log.Contains("wrong file system on HashVerify()"));
  // Verification never changes the archive.
  EXPECT_EQ(ReadPakTree(fs_, "/master")["b/c.txt"].bytes, Pattern(5000, 5));
}

TEST_F(CopyEngineTest, RemoveTreeAndRemoveListed) {
  WriteHostTree(dir_ / "src", {{"a.txt", "a"}, {"b/c.txt", "c"}, {"b/d.txt", "d"}});
  WriteHostTree(dir_.path(), {{"keep.txt", "k"}});
  MountAll();
  ASSERT_TRUE(fs_.CopyTree("/src/", "/master/"));
  WriteText(dir_ / "list.txt", "/master/b/c.txt\n/master/../keep.txt\n/master/a.txt\n");
  EXPECT_TRUE(fs_.RemoveListed((dir_ / "list.txt").c_str()));
  EXPECT_EQ(ReadPakTree(fs_, "/master"), Expected({{"b/d.txt", "d"}}));
  EXPECT_TRUE(fs_.RemoveTree("/src/"));
  EXPECT_EQ(ReadHostTree(dir_ / "src"), Tree{});
  EXPECT_FALSE(fs_.RemoveTree("/src/"));  // nothing left
  EXPECT_TRUE(cvtest::Exists(dir_ / "keep.txt"));
}

TEST_F(CopyEngineTest, TheProgressCounterMovesOnlyWithATotal) {
  Tree tree = {{"a.bin", Pattern(1000, 1)}, {"b.bin", Pattern(3000, 2)}};
  WriteHostTree(dir_ / "src", tree);
  MountAll();
  ProgressCounter* progress = fs_.GetProgressCounter();
  ASSERT_TRUE(fs_.CopyTree("/src/", "/out/"));
  EXPECT_EQ(progress->done.load(), 0u);
  progress->total = 100000;
  ASSERT_TRUE(fs_.CopyTree("/src/", "/out/"));
  EXPECT_EQ(progress->done.load(), 4000u);  // host sources count their sizes
  progress->done = 0;
  ASSERT_TRUE(fs_.CopyTree("/src/", "/master/"));
  ASSERT_TRUE(fs_.CopyTree("/master/", "/out/"));
  EXPECT_EQ(progress->done.load(), 4000u + 1024u + 3072u);  // pak sources count their rooms
  EXPECT_EQ(fs_.GetBytesCopied(), 4000u);
}

TEST(ProgressCounter, AddsAndReportsRatios) {
  static std::vector<float> seen;
  seen.clear();
  ProgressCounter counter;
  counter.Add(5);
  EXPECT_EQ(counter.done.load(), 5u);
  counter.total = 10;
  counter.callback = [](float ratio) { seen.push_back(ratio); };
  counter.Add(0);
  counter.Add(3);
  counter.Add(10);
  EXPECT_EQ(seen, (std::vector<float>{0.8f, 1.0f}));
}

// A stop asked from inside the copy fails the files not yet done and the copy.
void StopWorkers(float) { GetDuskmereFileSystem()->TerminateCopyWorkers(); }

TEST(CopyEngineStop, AStoppedCopyAnswersFalseAndLeavesNoPartFiles) {
  TempDir dir;
  KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  Tree tree;
  for (int i = 0; i < 20; ++i) tree["f" + std::to_string(i)] = Pattern(10000, static_cast<unsigned>(i));
  WriteHostTree(dir / "src", tree);
  cvtest::MakeDirs(dir / "out");
  ASSERT_NE(fs->Mount("/src", (dir / "src").c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs->Mount("/out", (dir / "out").c_str(), true, nullptr), nullptr);
  fs->GetProgressCounter()->total = 1;
  fs->GetProgressCounter()->callback = &StopWorkers;
  EXPECT_FALSE(fs->CopyTree("/src/", "/out/"));
  fs->GetProgressCounter()->callback = nullptr;
  Tree out = ReadHostTree(dir / "out");
  EXPECT_EQ(out.size(), 1u);
  for (const auto& [name, bytes] : out) EXPECT_EQ(bytes, tree[name]);
  // The next operation runs again.
  EXPECT_TRUE(fs->CopyTree("/src/", "/out/"));
  EXPECT_EQ(ReadHostTree(dir / "out"), tree);
  DestroyDuskmereFileSystem();
}

}  // namespace
