// Patch application over real paks built here: a full patch in CompressZ chunks, a chunked
// CompressZ delta and a plain one, applied into game_pak of a temporary install, the client files
// extracted; the test modes, the failures that keep patch_data and game_pak (and the damaged pieces
// that go), a stop, and kills during the apply healed at the next start. On a
// small disk: the room the space check asks for against what the apply takes, and an extraction
// without room; and the client that carries the revision replaced last.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/thread.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "engine_test_support.h"
#include "patch_catalog_support.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/ui/client_start.h"
#include "patcher/fs_bulk/bulk_test_support.h"
#include "patcher/pak/pak_test_support.h"
#include "support/log_recorder.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace {

using bulktest::Tree;
using cvtest::CatalogOf;
using paktest::Pattern;

class PatchApplyTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(CreateDuskmereFileSystem());
    cvtest::MakeDirs(install_ / "patch_data");
    app_ = GetPatchApp();
    saved_ = app_->config;
    CvCopyString(app_->working_folder, sizeof(app_->working_folder), install_.path().c_str());
    app_->state = PS_APPLYING;
    app_->apply_interrupted = false;
  }
  void TearDown() override {
    DestroyPatchApplier();
    DestroyDuskmereFileSystem();
    app_->config = saved_;
    app_->working_folder[0] = 0;
    app_->apply_interrupted = false;
  }

  // A pak at path holding tree.
  void MakePak(const std::string& path, const Tree& tree) {
    cvtest::TempDir src;
    bulktest::WriteHostTree(src.path(), tree);
    ASSERT_TRUE(DuskmereFileSystem::CreatePak(path.c_str(), false));
    DuskmereFileSystem* fs = GetDuskmereFileSystem();
    ASSERT_NE(fs->Mount("/src", src.path().c_str(), false, nullptr), nullptr);
    ASSERT_NE(fs->Mount("/build", path.c_str(), true, nullptr), nullptr);
    ASSERT_TRUE(fs->CopyTree("/src/", "/build/"));
    ASSERT_TRUE(fs->UnmountByName("/build"));
    ASSERT_TRUE(fs->UnmountByName("/src"));
  }
  // A pak for {from, to} in patch_data: CompressZ cut into chunks of at most part bytes (0: one
  // plain file), with its catalog entries.
  void AddPiece(PatchCatalog* catalog, uint32_t from, uint32_t to, const Tree& tree, int64_t part) {
    std::string name = std::to_string(from) + "to" + std::to_string(to) + "_pak";
    if (part == 0) {
      MakePak(install_ / ("patch_data/" + name), tree);
      (*catalog)[{from, to, 0}] = name;
      return;
    }
    cvtest::TempDir tmp;
    MakePak(tmp / "p", tree);
    std::string base = install_ / ("patch_data/" + name + "_c");
    ASSERT_TRUE(CompressZFile((tmp / "p").c_str(), base.c_str(), 6, part));
    for (uint32_t i = 0; cvtest::Exists(base + (i < 10 ? "0" : "") + std::to_string(i)); ++i) {
      char chunk[64];
      CvFormatString(chunk, sizeof(chunk), "%s_c%02d", name.c_str(), static_cast<int>(i));
      (*catalog)[{from, to, i}] = chunk;
    }
  }
  Tree MasterTree() {
    DuskmereFileSystem* fs = GetDuskmereFileSystem();
    Tree tree;
    if (fs->Mount("/check", (install_ / "game_pak").c_str(), false, nullptr) == nullptr) return tree;
    for (const auto& [name, record] : bulktest::ReadPakTree(*fs, "/check")) tree[name] = record.bytes;
    fs->UnmountByName("/check");
    return tree;
  }
  int32_t Apply(const PatchCatalog& catalog) {
    cvtest::InFolder in(install_.path());
    return ApplyPatchCatalog(catalog);
  }

  paktest::KeyScope key_;
  cvtest::TempDir install_;
  PatchApp* app_ = nullptr;
  PatchConfig saved_;
};

// The names whose bytes differ (or that only one side has), with sizes: short enough to read.
std::string Differences(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [name, bytes] : got) {
    auto w = want.find(name);
    if (w == want.end()) out += "extra " + name + "; ";
    else if (w->second != bytes) out += "differs " + name + " (" + std::to_string(bytes.size()) + " vs " + std::to_string(w->second.size()) + "); ";
  }
  for (const auto& [name, bytes] : want) {
    if (got.count(name) == 0) out += "missing " + name + "; ";
  }
  return out;
}

Tree Subtree(const Tree& tree, const std::string& prefix) {
  Tree out;
  for (const auto& [name, bytes] : tree) {
    if (name.rfind(prefix, 0) == 0) out[name.substr(prefix.size())] = bytes;
  }
  return out;
}

// A client folder as an extraction leaves it: its client (lower case in the master) under the name
// the game is started by.
Tree FolderAsExtracted(const Tree& expected, const std::string& folder) {
  Tree out = Subtree(expected, folder);
  auto client = out.find("lumenfield.exe");
  if (client != out.end()) {
    out["Lumenfield.exe"] = client->second;
    out.erase(client);
  }
  return out;
}
Tree Bin32AsExtracted(const Tree& expected) { return FolderAsExtracted(expected, "bin32/"); }

// Whether path is a regular file that this process may run.
bool Runnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         access(path.c_str(), X_OK) == 0;
}

const Tree kFull = {{"bin32/lumenfield.exe", "client 10"},
                    {"bin32/render.dll", Pattern(70000, 1)},
                    {"bin64/lumenfield.exe", "client64 10"},
                    {"easyanticheat/eac.sys", Pattern(3000, 2)},
                    {"launch_game.exe", "eac launcher"},
                    {"game/levels/a.dat", Pattern(300000, 3)},
                    {"game/old.dat", "old"}};

TEST_F(PatchApplyTest, FullAndDeltasMakeTheExpectedMaster) {
  for (bool extras : {false, true}) {
    SCOPED_TRACE(extras ? "bin64 and anti-cheat" : "bin32 only");
    app_->config.use_64binaries = extras;
    app_->config.use_easy_anti_cheat = extras;
    app_->state = PS_APPLYING;
    cvtest::MakeDirs(install_ / "patch_data");
    MakePak(install_ / "game_pak", {{"game/stale.dat", "from an older install"}});
    PatchCatalog catalog;
    AddPiece(&catalog, 10, 10, kFull, 65536);
    AddPiece(&catalog, 10, 11,
             {{"bin32/lumenfield.exe", "client 11"}, {"game/levels/a.dat", Pattern(250000, 4)}, {"deleted.txt", "game/old.dat\n"}},
             32768);
    AddPiece(&catalog, 11, 12, {{"game/new.dat", Pattern(5000, 5)}}, 0);
    ASSERT_GT(catalog.size(), 6u) << "both compressed pieces come in several chunks";
    cvtest::LogRecorder log;
    ASSERT_EQ(Apply(catalog), 0) << log.All();
    Tree expected = kFull;
    expected["bin32/lumenfield.exe"] = "client 11";
    expected["game/levels/a.dat"] = Pattern(250000, 4);
    expected["game/new.dat"] = Pattern(5000, 5);
    expected.erase("game/old.dat");
    expected["deleted.txt"] = "game/old.dat\n";  // a patch's files all arrive, its delete list too
    EXPECT_EQ(Differences(MasterTree(), expected), "");
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "bin32"), Bin32AsExtracted(expected)), "");
    EXPECT_TRUE(Runnable(install_ / "bin32/Lumenfield.exe"));
    EXPECT_EQ(cvtest::Exists(install_ / "bin64"), extras);
    if (extras) {
      EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "bin64"), FolderAsExtracted(expected, "bin64/")), "");
      EXPECT_TRUE(Runnable(install_ / "bin64/Lumenfield.exe"));
      EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "easyanticheat"), Subtree(expected, "easyanticheat/")), "");
      EXPECT_EQ(cvtest::ReadText(install_ / "launch_game.exe"), "eac launcher");
    }
    EXPECT_FALSE(cvtest::Exists(install_ / "patch_data"));
    EXPECT_EQ(app_->state, PS_COMPLETED);
    EXPECT_TRUE(log.Contains("applying full patch: patch_data/10to10_pak_c00_de")) << log.All();
    uint64_t done = 0, total = 0;
    ASSERT_TRUE(GetFileSystemProgress(&done, &total));
    EXPECT_GT(total, 209715200u + 300000u) << "the planned total counts the unpacked pieces";
    EXPECT_GT(done, 0u);
  }
}

TEST_F(PatchApplyTest, MasterPakCheck) {
  cvtest::InFolder in(install_.path());
  EXPECT_FALSE(VerifyMasterPak()) << "no game_pak";
  MakePak(install_ / "game_pak", {{"a", "1"}, {"b", "2"}, {"c/d", "3"}});
  EXPECT_TRUE(VerifyMasterPak());
  uint64_t done = 0, total = 0;
  ASSERT_TRUE(GetMasterPakProgress(&done, &total));
  EXPECT_GT(total, 0u);
  EXPECT_EQ(done, total);
  cvtest::WriteText(install_ / "game_pak", std::string(4096, 'j'));
  EXPECT_FALSE(VerifyMasterPak());
}

TEST_F(PatchApplyTest, ExtractionKeepsTheCaseOfAnExistingFolder) {
  MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client"}});
  cvtest::MakeDirs(install_ / "Bin32");
  ASSERT_EQ(Apply({}), 0);
  EXPECT_EQ(cvtest::ReadText(install_ / "Bin32/Lumenfield.exe"), "client");
  EXPECT_FALSE(cvtest::Exists(install_ / "bin32"));
}

// Every client that the start can run comes out of an extraction under the name the start runs it
// by and runnable: into an install without one, over one that an older build left in lower case
// (replaced, not kept beside it), and over one that a killed extraction left without its run bits.
// The start's paths, 32-bit and 64-bit, name those files.
TEST_F(PatchApplyTest, TheClientsComeOutWhereTheStartRunsThem) {
  const std::string elf = std::string("\x7f" "ELF", 4) + std::string(60, '\x02');
  const Tree master = {{"bin32/lumenfield.exe", "client 12"},
                       {"bin32/render.dll", Pattern(5000, 1)},
                       {"bin64/lumenfield.exe", elf + "client64 12"},
                       {"bin64/render64.dll", Pattern(5000, 2)}};
  struct Row {
    const char* what;
    Tree old;       // below the install root, each file 0644
  };
  const Row rows[] = {
      {"a fresh install", {}},
      {"clients in lower case from an older build",
       {{"bin32/lumenfield.exe", "client 11"}, {"bin64/lumenfield.exe", elf + "client64 11"}}},
      {"a 64-bit client cut before its run bits",
       {{"bin32/Lumenfield.exe", "client 11"}, {"bin64/Lumenfield.exe", elf}}},
  };
  app_->config.use_64binaries = true;
  app_->config.use_easy_anti_cheat = false;
  MakePak(install_ / "game_pak", master);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(install_ / "bin32");
    cvtest::RemoveTree(install_ / "bin64");
    bulktest::WriteHostTree(install_.path(), row.old);
    for (const auto& [name, bytes] : row.old) ASSERT_EQ(chmod((install_ / name).c_str(), 0644), 0);
    cvtest::LogRecorder log;
    {
      cvtest::InFolder in(install_.path());
      ASSERT_TRUE(ExtractClientFiles(nullptr)) << log.All();
    }
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "bin32"), FolderAsExtracted(master, "bin32/")), "");
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "bin64"), FolderAsExtracted(master, "bin64/")), "");
    for (bool run64 : {false, true}) {
      const std::string started = ClientExecutablePath((install_ / "bin32/patcher").c_str(), run64);
      EXPECT_EQ(started, install_ / (run64 ? "bin64/Lumenfield.exe" : "bin32/Lumenfield.exe"));
      EXPECT_TRUE(Runnable(started)) << started;
    }
  }
}

TEST_F(PatchApplyTest, TestModesAndAnEmptyCatalog) {
  struct Case {
    int testMode;
    bool patchDataStays;
    std::string newFile;  // master's game/n.dat after the run
  } cases[] = {
      {0, false, "none"},
      {2, true, "none"},
      {4, true, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.testMode);
    app_->config.test_mode = c.testMode;
    app_->state = PS_APPLYING;
    cvtest::MakeDirs(install_ / "patch_data");
    MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client"}, {"game/n.dat", "none"}});
    // The fixed pieces of the test modes; 2 names a piece that it must not apply.
    MakePak(install_ / "patch_data/124247to124821_pak_c00", {{"game/n.dat", "must not arrive"}});
    MakePak(install_ / "patch_data/33127to33977_pak", {{"game/n.dat", "first"}});
    MakePak(install_ / "patch_data/33977to34321_pak", {{"game/n.dat", "second"}});
    cvtest::LogRecorder log;
    {
      cvtest::InFolder in(install_.path());
      ASSERT_EQ(ApplyPatches(), 0) << log.All();
    }
    EXPECT_EQ(MasterTree()["game/n.dat"], c.newFile);
    EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe"), "client");
    EXPECT_EQ(cvtest::Exists(install_ / "patch_data"), c.patchDataStays);
    EXPECT_EQ(app_->state, PS_COMPLETED);
    cvtest::RemoveTree(install_ / "patch_data");
  }
}

// Failures leave the master as it was and patch_data with its pieces, except a damaged piece (one
// whose pak does not open or whose stream does not unpack, a chunk missing included): that one goes
// with its resume data, so that the next run downloads it again.
TEST_F(PatchApplyTest, FailuresKeepPatchDataAndTheMaster) {
  struct Case {
    const char* name;
    std::function<void(PatchApplyTest*, PatchCatalog*)> make;
    const char* logged;
    const char* dropped = nullptr;  // a damaged piece whose files (named so) go, to be downloaded again
  } cases[] = {
      {"second full patch",
       [](PatchApplyTest* t, PatchCatalog* c) {
         t->AddPiece(c, 10, 10, kFull, 0);
         t->AddPiece(c, 12, 12, kFull, 0);
       },
       "catalog has illegal multiple full patch(12to12_pak)"},
      {"missing chunk of the full patch",
       [](PatchApplyTest*, PatchCatalog* c) { (*c)[{10, 10, 0}] = "10to10_pak"; }, "failed to create game_pak"},
      {"full patch that cannot be renamed",
       [](PatchApplyTest* t, PatchCatalog* c) {
         cvtest::MakeDirs(t->install_ / "patch_data/10to10_pak/x");
         (*c)[{10, 10, 0}] = "10to10_pak";
       },
       "failed to create game_pak"},
      {"missing chunk of a delta",
       [](PatchApplyTest* t, PatchCatalog* c) {
         t->AddPiece(c, 10, 11, {{"game/x.dat", Pattern(200000, 6)}}, 65536);
         std::string last = t->install_ / ("patch_data/" + c->rbegin()->second);
         ASSERT_EQ(unlink(last.c_str()), 0);
       },
       "failed to decompress patch_data/10to11_pak_c00_de", "10to11_pak"},
      {"corrupt stream",
       [](PatchApplyTest* t, PatchCatalog* c) {
         t->AddPiece(c, 10, 11, {{"game/x.dat", Pattern(200000, 6)}}, 65536);
         std::string second = t->install_ / "patch_data/10to11_pak_c01";
         std::string bytes = cvtest::ReadText(second);
         for (size_t i = 100; i < 400; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
         cvtest::WriteText(second, bytes);
       },
       "patch piece patch_data/10to11_pak_c00 is damaged: it is removed", "10to11_pak"},
      {"failing delta",
       [](PatchApplyTest* t, PatchCatalog* c) {
         cvtest::WriteText(t->install_ / "patch_data/10to11_pak", "not a pak at all");
         cvtest::WriteText(t->install_ / "patch_data/10to11_pak.resume", "says it is whole");
         (*c)[{10, 11, 0}] = "10to11_pak";
       },
       "patch piece patch_data/10to11_pak is damaged: it is removed", "10to11_pak"},
      {"flipped bytes in a piece",
       [](PatchApplyTest* t, PatchCatalog* c) {
         t->AddPiece(c, 10, 11, {{"game/x.dat", Pattern(200000, 6)}, {"game/y.dat", Pattern(3000, 7)}}, 0);
         // A byte of x.dat's data, its stored digest as it was: what a download with holes leaves.
         std::string piece = t->install_ / "patch_data/10to11_pak";
         std::string bytes = cvtest::ReadText(piece);
         const size_t at = bytes.find(Pattern(200000, 6).substr(1000, 64));
         ASSERT_NE(at, std::string::npos);
         bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
         cvtest::WriteText(piece, bytes);
         cvtest::WriteText(t->install_ / "patch_data/10to11_pak.resume", "says it is whole");
       },
       "patch piece patch_data/10to11_pak is damaged: it is removed", "10to11_pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::RemoveTree(install_ / "patch_data");
    cvtest::MakeDirs(install_ / "patch_data");
    MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client 9"}, {"game/a.dat", Pattern(9000, 7)}});
    std::string masterBefore = cvtest::ReadText(install_ / "game_pak");
    Tree treeBefore = MasterTree();
    PatchCatalog catalog;
    c.make(this, &catalog);
    Tree dataBefore = bulktest::ReadHostTree(install_ / "patch_data");
    app_->state = PS_APPLYING;
    cvtest::LogRecorder log;
    EXPECT_EQ(Apply(catalog), 1);
    EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    // Before the master is opened for the deltas it is untouched to the byte; after, its records.
    if (std::string(c.name).find("delta") == std::string::npos && std::string(c.name) != "corrupt stream") {
      EXPECT_TRUE(cvtest::ReadText(install_ / "game_pak") == masterBefore) << "game_pak changed";
    }
    EXPECT_EQ(Differences(MasterTree(), treeBefore), "");
    if (c.dropped != nullptr) {
      for (auto it = dataBefore.begin(); it != dataBefore.end();) {
        it = it->first.rfind(c.dropped, 0) == 0 ? dataBefore.erase(it) : std::next(it);
      }
    }
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "patch_data"), dataBefore), "");
    EXPECT_NE(app_->state, PS_COMPLETED);
    EXPECT_FALSE(cvtest::Exists(install_ / "bin32"));
  }
}

// ---- room on the disk ----

constexpr int kApplied = 10;
constexpr int kNotApplied = 11;

// The grandchild of the small-disk test: one ApplyPatchCatalog in the install CV_TEST_INSTALL over
// the pieces in its patch_data. A space check that finds the room short ends it with 0.
TEST(PatchApplySmallDisk, DISABLED_ApplyGrandchild) {
  const char* install = getenv("CV_TEST_INSTALL");
  ASSERT_NE(install, nullptr) << "only runs as the started copy";
  paktest::KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  PatchApp* app = GetPatchApp();
  CvCopyString(app->working_folder, sizeof(app->working_folder), install);
  app->state = PS_APPLYING;
  cvtest::InFolder in(install);
  _exit(ApplyPatchCatalog(CatalogOf(std::string(install) + "/patch_data")) == 0 ? kApplied : kNotApplied);
}

// The space check asks for the room the apply takes at its peak, and the apply then never reports
// success over a master that does not open. Installs on a small disk: a master of many records
// whose table outgrows the room a delta leaves; and a plain and a compressed delta with the
// client, once with a page less room than the check asks for and once with what it asks for.
TEST_F(PatchApplyTest, DISABLED_RoomForTheApplyChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(24 << 20);
  ASSERT_TRUE(disk.ok());
  const int64_t page = sysconf(_SC_PAGESIZE);
  Tree many;
  for (int i = 0; i < 3000; ++i) many["data/f" + std::to_string(i)] = std::to_string(i);
  many["bin32/lumenfield.exe"] = "client 10";
  Tree client = {{"bin32/lumenfield.exe", "client 10"}, {"bin32/render.dll", Pattern(400000, 1)}, {"game/a.dat", Pattern(900000, 2)}};
  struct Row {
    const char* what;
    Tree master;
    std::function<void(PatchApplyTest*, PatchCatalog*)> pieces;
    std::function<int64_t(int64_t need)> room;
    int ends;  // the grandchild's exit code: 0 when the space check ended it
  };
  auto deltas = [](PatchApplyTest* t, PatchCatalog* c) {
    t->AddPiece(c, 10, 11, {{"bin32/lumenfield.exe", "client 11"}, {"game/a.dat", Pattern(1000000, 3)}}, 0);
    t->AddPiece(c, 11, 12, {{"bin32/render.dll", Pattern(450000, 4)}, {"game/b.dat", Pattern(2000000, 5)}}, 262144);
  };
  const std::vector<Row> rows = {
      {"a master whose table outgrows the room", many,
       [](PatchApplyTest* t, PatchCatalog* c) { t->AddPiece(c, 10, 11, {{"game/big.bin", Pattern(504000, 6)}}, 0); },
       [](int64_t) { return int64_t{250000}; }, 0},
      {"a page less than the check asks for", client, deltas, [&](int64_t need) { return need - page; }, 0},
      {"the room the check asks for", client, deltas, [&](int64_t need) { return need + page; }, kApplied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(install_ / "patch_data");
    cvtest::MakeDirs(install_ / "patch_data");
    cvtest::RemoveTree(install_ / "bin32");
    MakePak(install_ / "game_pak", row.master);
    PatchCatalog catalog;
    row.pieces(this, &catalog);
    // The install moves to the small disk.
    const std::string install = disk / "install";
    cvtest::RemoveTree(install);
    ASSERT_EQ(system(("cp -a '" + install_.path() + "' '" + install + "'").c_str()), 0);
    ASSERT_EQ(CatalogOf(install + "/patch_data"), catalog);
    const std::string masterBefore = cvtest::ReadText(install + "/game_pak");
    const Tree dataBefore = bulktest::ReadHostTree(install + "/patch_data");
    int64_t need = 0;
    {
      cvtest::InFolder in(install);
      need = ApplySpaceNeeded(catalog);
    }
    ASSERT_TRUE(disk.LeaveFree(row.room(need)));
    setenv("CV_TEST_INSTALL", install.c_str(), 1);
    const int code = bulktest::RunChild("PatchApplySmallDisk.DISABLED_ApplyGrandchild");
    unsetenv("CV_TEST_INSTALL");
    disk.MakeRoom();
    EXPECT_EQ(code, row.ends) << "the check asked for " << need << " bytes";
    if (code != kApplied) {
      // Ended by the check: nothing was touched, and the pieces wait for the next run.
      EXPECT_TRUE(cvtest::ReadText(install + "/game_pak") == masterBefore) << "game_pak changed";
      EXPECT_EQ(Differences(bulktest::ReadHostTree(install + "/patch_data"), dataBefore), "");
      EXPECT_FALSE(cvtest::Exists(install + "/bin32"));
    } else {
      Tree expected = row.master;
      expected["bin32/lumenfield.exe"] = "client 11";
      expected["game/a.dat"] = Pattern(1000000, 3);
      expected["bin32/render.dll"] = Pattern(450000, 4);
      expected["game/b.dat"] = Pattern(2000000, 5);
      cvtest::RemoveTree(install_ / "game_pak");
      ASSERT_EQ(system(("cp '" + install + "/game_pak' '" + install_.path() + "/game_pak'").c_str()), 0);
      EXPECT_EQ(Differences(MasterTree(), expected), "");
      EXPECT_EQ(Differences(bulktest::ReadHostTree(install + "/bin32"), Bin32AsExtracted(expected)), "");
      EXPECT_FALSE(cvtest::Exists(install + "/patch_data"));
    }
  }
}

TEST_F(PatchApplyTest, RoomForTheApply) {
  cvtest::ExpectPassesInMountNamespace("PatchApplyTest.DISABLED_RoomForTheApplyChild");
}

// An extraction without room leaves every client file as it was (the client still executable),
// with nothing of the new files beside them; once there is room, a later run extracts them all.
TEST_F(PatchApplyTest, DISABLED_ExtractionWithoutRoomChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(8 << 20);
  ASSERT_TRUE(disk.ok());
  const std::string install = disk / "install";
  const Tree fresh = {{"bin32/lumenfield.exe", cvtest::StampedPeFile(11)},
                      {"bin32/render.dll", Pattern(300000, 1)},
                      {"bin32/data/x.dat", Pattern(5000, 2)}};
  MakePak(install_ / "game_pak", fresh);
  cvtest::MakeDirs(install);
  ASSERT_EQ(system(("cp '" + install_.path() + "/game_pak' '" + install + "/game_pak'").c_str()), 0);
  const Tree old = {{"Lumenfield.exe", cvtest::StampedPeFile(10)},
                    {"render.dll", Pattern(290000, 3)},
                    {"data/x.dat", Pattern(4000, 4)},
                    {"patcher", "the patcher itself"}};
  bulktest::WriteHostTree(install + "/bin32", old);
  ASSERT_EQ(chmod((install + "/bin32/Lumenfield.exe").c_str(), 0755), 0);
  CvCopyString(app_->working_folder, sizeof(app_->working_folder), install.c_str());

  ASSERT_TRUE(disk.LeaveFree(100000));
  {
    cvtest::InFolder in(install);
    cvtest::LogRecorder log;
    EXPECT_FALSE(ExtractBin32Files(nullptr));
    EXPECT_TRUE(log.Contains("Failed to extract bin32 files")) << log.All();
  }
  EXPECT_EQ(Differences(bulktest::ReadHostTree(install + "/bin32"), old), "") << "all old, nothing new beside";
  disk.MakeRoom();

  app_->state = PS_APPLYING;
  {
    cvtest::InFolder in(install);
    ASSERT_EQ(ApplyPatchCatalog({}), 0);
    int64_t revision = 0;
    EXPECT_TRUE(ReadClientRevision(&revision));
    EXPECT_EQ(revision, 11);
  }
  Tree now = Subtree(fresh, "bin32/");
  now["Lumenfield.exe"] = now["lumenfield.exe"];
  now.erase("lumenfield.exe");
  now["patcher"] = "the patcher itself";
  EXPECT_EQ(Differences(bulktest::ReadHostTree(install + "/bin32"), now), "");
  struct stat st;
  ASSERT_EQ(stat((install + "/bin32/Lumenfield.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the client stays executable";
}

TEST_F(PatchApplyTest, ExtractionWithoutRoom) {
  cvtest::ExpectPassesInMountNamespace("PatchApplyTest.DISABLED_ExtractionWithoutRoomChild");
}

// The client in bin32 carries the revision the next run starts from: it is replaced after every
// other client file, so an extraction that fails on any of them (here a folder in the way of a
// file) leaves the old revision, and the next run extracts again.
TEST_F(PatchApplyTest, TheClientThatCarriesTheRevisionIsReplacedLast) {
  struct Row {
    const char* what;
    bool use64;
    const char* blocked;  // a folder where a new file goes
  };
  for (const Row& row : {Row{"a bin32 file", false, "bin32/render.dll"}, Row{"a bin64 file", true, "bin64/render64.dll"}}) {
    SCOPED_TRACE(row.what);
    app_->config.use_64binaries = row.use64;
    cvtest::RemoveTree(install_ / "bin32");
    cvtest::RemoveTree(install_ / "bin64");
    MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", cvtest::StampedPeFile(11)},
                                    {"bin32/render.dll", Pattern(3000, 1)},
                                    {"bin64/render64.dll", Pattern(3000, 2)}});
    bulktest::WriteHostTree(install_ / "bin32", {{"lumenfield.exe", cvtest::StampedPeFile(10)}});
    cvtest::MakeDirs(install_ / (std::string(row.blocked) + "/in_the_way"));
    cvtest::InFolder in(install_.path());
    DuskmereFileSystem* fs = GetDuskmereFileSystem();
    IFileSystemIO* master = fs->Mount("/master", "game_pak", true, nullptr);
    ASSERT_NE(master, nullptr);
    cvtest::LogRecorder log;
    EXPECT_FALSE(ExtractClientFiles(master));
    EXPECT_TRUE(log.Contains("failed (rename)")) << log.All();
    EXPECT_EQ(fs->FindMount("/master/"), nullptr) << "the master is unmounted";
    int64_t revision = 0;
    EXPECT_TRUE(ReadClientRevision(&revision));
    EXPECT_EQ(revision, 10);
    for (const auto& [name, bytes] : bulktest::ReadHostTree(install_.path())) {
      EXPECT_EQ(name.find(".cvnew"), std::string::npos) << name;
    }
  }
}

// Turns the master's descriptor read-only: a write-back that fails for another reason than room.
void SpoilTheMasterDescriptor(float) {
  IFileSystemIO* master = GetDuskmereFileSystem()->FindMount("/master/");
  ASSERT_NE(master, nullptr);
  const int fd = static_cast<PakFileSystem*>(master)->GetPack().GetFP();
  const int readOnly = open(master->GetHostPath(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(dup2(readOnly, fd), fd);
  close(readOnly);
}

// A write-back that fails all the same (here once the patch's data is in) fails the apply: the
// run never reaches PS_COMPLETED, nothing is extracted and patch_data keeps the piece.
TEST_F(PatchApplyTest, AWriteBackThatFailsFailsTheApply) {
  MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client 9"}});
  PatchCatalog catalog;
  AddPiece(&catalog, 10, 11, {{"game/x.dat", Pattern(9000, 1)}}, 0);
  const Tree dataBefore = bulktest::ReadHostTree(install_ / "patch_data");
  GetDuskmereFileSystem()->GetProgressCounter()->callback = &SpoilTheMasterDescriptor;
  cvtest::LogRecorder log;
  EXPECT_EQ(Apply(catalog), 1);
  GetDuskmereFileSystem()->GetProgressCounter()->callback = nullptr;
  EXPECT_TRUE(log.Contains("the record table was not written back")) << log.All();
  EXPECT_TRUE(log.Contains("failed to ApplyPatchPak patch_data/10to11_pak")) << log.All();
  EXPECT_NE(app_->state, PS_COMPLETED);
  EXPECT_FALSE(cvtest::Exists(install_ / "bin32"));
  EXPECT_EQ(Differences(bulktest::ReadHostTree(install_ / "patch_data"), dataBefore), "");
}

TEST_F(PatchApplyTest, AStopEndsTheApplicationAndMarksItInterrupted) {
  MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client"}});
  PatchCatalog catalog;
  for (uint32_t i = 0; i < 40; ++i) AddPiece(&catalog, 100 + i, 101 + i, {{"game/d.dat", Pattern(400000, i)}}, 0);
  ASSERT_TRUE(CreatePatchApplier());
  EXPECT_FALSE(CreatePatchApplier()) << "one applier";
  PatchApplier* applier = GetPatchApplier();
  applier->SetKeepProcessOnFailure(true);
  app_->config.test_mode = 0;
  // The applier works on the download manager's catalog: give it the pieces through a catalog
  // of its own making.
  ASSERT_TRUE(CreateDownloadManager());
  *GetDownloadManager()->GetCatalog() = catalog;
  {
    cvtest::InFolder in(install_.path());
    StartPatchApplier();
    ASSERT_NE(applier->Thread(), nullptr);
    CrySleep(20);
    applier->Stop();
  }
  DestroyDownloadManager();
  EXPECT_EQ(applier->Result(), 1);
  EXPECT_TRUE(app_->apply_interrupted);
  EXPECT_NE(app_->state, PS_COMPLETED);
  EXPECT_TRUE(cvtest::Exists(install_ / "patch_data/139to140_pak")) << "the last pieces were not reached";
  app_->TruncateInterruptedFiles();
  EXPECT_EQ(cvtest::ReadText(install_ / "game_pak").size(), 1u);
}

// ---- a kill during the apply ----

// What a kill leaves of the install at one moment: the master, its journal and patch_data.
struct KilledInstall {
  std::string master;
  std::string journal;  // empty: none
  Tree patchData;
};
std::mutex g_killedLock;
std::vector<KilledInstall>* g_killed = nullptr;
std::string g_killedInstall;
void SnapshotTheInstall(float) {
  std::lock_guard<std::mutex> hold(g_killedLock);
  if (g_killed == nullptr) return;
  const std::string master = g_killedInstall + "/game_pak";
  g_killed->push_back({cvtest::ReadText(master), cvtest::ReadText(PakJournalPath(master.c_str())),
                       bulktest::ReadHostTree(g_killedInstall + "/patch_data")});
}

// Applies the catalog, keeping in *killed what the install holds each time the copy engine reports
// a file (or the unpacking a block): what a kill at that moment would leave.
int32_t ApplyTakingSnapshots(PatchApplyTest* test, const PatchCatalog& catalog, std::vector<KilledInstall>* killed) {
  {
    std::lock_guard<std::mutex> hold(g_killedLock);
    g_killed = killed;
    g_killedInstall = test->install_.path();
  }
  GetDuskmereFileSystem()->GetProgressCounter()->callback = &SnapshotTheInstall;
  const int32_t result = test->Apply(catalog);
  GetDuskmereFileSystem()->GetProgressCounter()->callback = nullptr;
  std::lock_guard<std::mutex> hold(g_killedLock);
  g_killed = nullptr;
  return result;
}

// Kills while the patches are written into the master, as what the install holds each time the
// copy engine reports a file: at the next start the master is put back from its journal and the
// patch cut short applied again from patch_data (what the kill left there, plus the pieces the run
// downloads again), and the run then ends with the master and the client of the last patch. When
// the patch is gone from patch_data, the start cuts game_pak back instead, so that the run fetches
// the full patch.
TEST_F(PatchApplyTest, AMasterLeftByAKillHealsAtTheNextStart) {
  MakePak(install_ / "game_pak",
          {{"bin32/lumenfield.exe", "client 10"}, {"game/a.dat", Pattern(200000, 1)}, {"game/b.dat", Pattern(50000, 2)}});
  PatchCatalog catalog;
  AddPiece(&catalog, 10, 11,
           {{"bin32/lumenfield.exe", "client 11"}, {"game/a.dat", Pattern(260000, 3)}, {"deleted.txt", "game/b.dat\n"}},
           0);
  AddPiece(&catalog, 11, 12,
           {{"bin32/lumenfield.exe", "client 12"}, {"game/a.dat", Pattern(150000, 4)}, {"game/c.dat", Pattern(90000, 5)}},
           32768);
  const Tree expected = {{"bin32/lumenfield.exe", "client 12"},
                         {"game/a.dat", Pattern(150000, 4)},
                         {"game/c.dat", Pattern(90000, 5)},
                         {"deleted.txt", "game/b.dat\n"}};
  const Tree pieces = bulktest::ReadHostTree(install_ / "patch_data");
  std::vector<KilledInstall> killed;
  ASSERT_EQ(ApplyTakingSnapshots(this, catalog, &killed), 0);
  ASSERT_EQ(Differences(MasterTree(), expected), "");

  const std::string master = install_ / "game_pak";
  auto restore = [&](const KilledInstall& at, bool withPieces) {
    cvtest::WriteText(master, at.master);  // the same file: its journal names it
    if (at.journal.empty()) {
      unlink(PakJournalPath(master.c_str()).c_str());
    } else {
      cvtest::WriteText(PakJournalPath(master.c_str()), at.journal);
    }
    cvtest::RemoveTree(install_ / "patch_data");
    cvtest::MakeDirs(install_ / "patch_data");
    bulktest::WriteHostTree(install_ / "patch_data", at.patchData);
    if (withPieces) bulktest::WriteHostTree(install_ / "patch_data", pieces);
  };
  int refused = 0;
  int cutInSecond = -1;
  for (size_t i = 0; i < killed.size(); ++i) {
    SCOPED_TRACE("snapshot " + std::to_string(i));
    restore(killed[i], true);
    if (MasterTree().empty()) {
      ++refused;
      if (killed[i].patchData.count("11to12_pak_c00_de") != 0) cutInSecond = static_cast<int>(i);
    }
    cvtest::LogRecorder log;
    {
      cvtest::InFolder in(install_.path());
      FinishInterruptedApply();
    }
    EXPECT_FALSE(MasterTree().empty()) << "the master opens after the start " << log.All();
    EXPECT_FALSE(cvtest::Exists(PakJournalPath(master.c_str())));
    app_->state = PS_APPLYING;
    ASSERT_EQ(Apply(catalog), 0) << log.All();
    EXPECT_EQ(Differences(MasterTree(), expected), "");
    EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe"), "client 12");
  }
  EXPECT_GT(refused, 0) << "no snapshot fell inside a patch's write";
  ASSERT_GE(cutInSecond, 0) << "no snapshot fell inside the second patch's write";

  // The redo's piece as a power cut, a player or a planted link leaves it. What can be unpacked
  // again from its chunks is, and the start heals the master; a piece that cannot be had goes
  // with its resume data, the master keeps its earlier table and its journal, and the run's
  // download brings the piece again; a note that would lead out of patch_data is not followed
  // (nothing there is touched). Either way the run then ends with the last patch's master.
  const std::string de = install_ / "patch_data/11to12_pak_c00_de";
  cvtest::TempDir outside;
  auto setNote = [&](const std::string& note) {
    PakJournal journal;
    ASSERT_EQ(ReadPakJournal(master.c_str(), &journal), 1);
    journal.note = note;
    ASSERT_TRUE(WritePakJournal(master.c_str(), journal));
  };
  auto flip = [](const std::string& path, size_t at, size_t count) {
    std::string bytes = cvtest::ReadText(path);
    ASSERT_GT(bytes.size(), at + count);
    for (size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    cvtest::WriteText(path, bytes);
  };
  enum Outcome { kHealed, kDownloadedAgain, kNotFollowed, kEnded };
  struct Row {
    const char* what;
    std::function<void()> make;
    Outcome outcome;
    const char* logged;
    ProgressCounter::ProgressCallback during = nullptr;  // called as the redo copies its files
  };
  const Row rows[] = {
      {"the unpacked piece is missing", [&] { ASSERT_EQ(unlink(de.c_str()), 0); }, kHealed,
       "is missing: it is unpacked again from its chunks"},
      {"the unpacked piece lost its tail",
       [&] { ASSERT_EQ(truncate(de.c_str(), static_cast<off_t>(cvtest::ReadText(de).size() / 2)), 0); }, kHealed,
       "is short: it is unpacked again from its chunks"},
      {"a record of the unpacked piece has other bytes",
       [&] {
         const std::string bytes = cvtest::ReadText(de);
         const size_t at = bytes.find(Pattern(150000, 4).substr(1000, 64));
         ASSERT_NE(at, std::string::npos);
         flip(de, at, 1);
       },
       kHealed, "is damaged: it is unpacked again from its chunks"},
      {"the piece and its chunks are gone",
       [&] {
         for (const auto& [name, bytes] : bulktest::ReadHostTree(install_ / "patch_data")) {
           if (name.rfind("11to12_pak", 0) == 0) ASSERT_EQ(unlink((install_ / ("patch_data/" + name)).c_str()), 0);
         }
       },
       kDownloadedAgain, "can not be had (it is missing, and so are its chunks or they are damaged)"},
      {"the unpacked piece is missing and a chunk is damaged",
       [&] {
         ASSERT_EQ(unlink(de.c_str()), 0);
         flip(install_ / "patch_data/11to12_pak_c01", 100, 300);
       },
       kDownloadedAgain, "can not be had (its chunks are damaged)"},
      {"the note names a file outside patch_data",
       [&] {
         cvtest::WriteText(outside / "11to12_pak_c00_de", cvtest::ReadText(de));
         setNote(outside / "11to12_pak_c00_de");
       },
       kNotFollowed, "is no piece inside patch_data: it is not followed"},
      {"the note climbs out of patch_data",
       [&] {
         cvtest::WriteText(outside / "11to12_pak_c00_de", cvtest::ReadText(de));
         setNote("patch_data/../../" + outside.path().substr(outside.path().rfind('/') + 1) + "/11to12_pak_c00_de");
       },
       kNotFollowed, "is no piece inside patch_data: it is not followed"},
      {"the piece's folder is a link to another",
       [&] {
         for (const auto& [name, bytes] : bulktest::ReadHostTree(install_ / "patch_data")) {
           if (name.rfind("11to12_pak", 0) == 0) cvtest::WriteText(outside / name, bytes);
         }
         ASSERT_EQ(symlink(outside.path().c_str(), (install_ / "patch_data/linked").c_str()), 0);
         setNote("patch_data/linked/11to12_pak_c00_de");
       },
       kNotFollowed, "is reached through a link or is no file: it is not followed"},
      {"the unpacked piece is a link",
       [&] {
         cvtest::WriteText(outside / "11to12_pak_c00_de", cvtest::ReadText(de));
         ASSERT_EQ(unlink(de.c_str()), 0);
         ASSERT_EQ(symlink((outside / "11to12_pak_c00_de").c_str(), de.c_str()), 0);
       },
       kNotFollowed, "is reached through a link or is no file: it is not followed"},
      {"the redo fails for another reason than room", [] {}, kEnded,
       "the patch cut short can not be applied again: game_pak and its journal are kept", &SpoilTheMasterDescriptor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(outside.path());
    cvtest::MakeDirs(outside.path());
    restore(killed[static_cast<size_t>(cutInSecond)], true);
    ASSERT_TRUE(cvtest::Exists(de));
    cvtest::WriteText(install_ / "patch_data/11to12_pak_c00.resume", "says it is whole");
    row.make();
    const Tree outsideBefore = bulktest::ReadHostTree(outside.path());
    cvtest::LogRecorder log;
    {
      cvtest::InFolder in(install_.path());
      GetDuskmereFileSystem()->GetProgressCounter()->callback = row.during;
      EXPECT_EQ(FinishInterruptedApply(), row.outcome != kEnded) << log.All();
      GetDuskmereFileSystem()->GetProgressCounter()->callback = nullptr;
    }
    EXPECT_TRUE(log.Contains(row.logged)) << log.All();
    EXPECT_FALSE(log.Contains("cut back")) << log.All();
    EXPECT_EQ(cvtest::Exists(PakJournalPath(master.c_str())), row.outcome != kHealed);
    if (row.outcome == kEnded) {
      // The run ended with the error; the next start finds the journal and heals.
      {
        cvtest::InFolder in(install_.path());
        EXPECT_TRUE(FinishInterruptedApply()) << log.All();
      }
      EXPECT_EQ(Differences(MasterTree(), expected), "");
    }
    EXPECT_FALSE(MasterTree().empty()) << "the master opens after the start";
    EXPECT_EQ(Differences(bulktest::ReadHostTree(outside.path()), outsideBefore), "") << "nothing outside is touched";
    if (row.outcome == kHealed) EXPECT_EQ(Differences(MasterTree(), expected), "");
    if (row.outcome == kDownloadedAgain) {
      for (const auto& [name, bytes] : bulktest::ReadHostTree(install_ / "patch_data")) {
        EXPECT_NE(name.rfind("11to12_pak", 0), 0u) << name << " stayed";
      }
    }
    // The run goes on: its download brings the pieces it lacks, and the apply ends the patch.
    cvtest::RemoveTree(install_ / "patch_data/linked");
    bulktest::WriteHostTree(install_ / "patch_data", pieces);
    app_->state = PS_APPLYING;
    ASSERT_EQ(Apply(catalog), 0) << log.All();
    EXPECT_EQ(Differences(MasterTree(), expected), "");
    EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe"), "client 12");
    EXPECT_FALSE(cvtest::Exists(PakJournalPath(master.c_str())));
  }
}

// The grandchild of the next test: a start's finishing of a patch cut short, in the install
// CV_TEST_INSTALL. A disk short of room for it ends it with 0.
// With CV_TEST_FILL set, the disk is filled to its last page as the redo reports its first bytes:
// room that another program takes while the redo runs.
constexpr int kFinished = 12;
constexpr int kNotFinished = 13;
void FillTheDisk(float) {
  static std::once_flag once;
  std::call_once(once, [] {
    const int fd = open(getenv("CV_TEST_FILL"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t free = GetFreeDiskBytes(".");
    if (fd >= 0 && free > page) posix_fallocate(fd, 0, (free - page) / page * page);
    if (fd >= 0) close(fd);
  });
}
TEST(PatchApplySmallDisk, DISABLED_FinishGrandchild) {
  const char* install = getenv("CV_TEST_INSTALL");
  ASSERT_NE(install, nullptr) << "only runs as the started copy";
  paktest::KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  CvCopyString(GetPatchApp()->working_folder, sizeof(GetPatchApp()->working_folder), install);
  if (getenv("CV_TEST_FILL") != nullptr) {
    GetDuskmereFileSystem()->GetProgressCounter()->total = 1;  // the unpack reports against a total
    GetDuskmereFileSystem()->GetProgressCounter()->callback = &FillTheDisk;
  }
  cvtest::InFolder in(install);
  _exit(FinishInterruptedApply() ? kFinished : kNotFinished);
}

// A patch cut short by a kill is finished at the next start only with the room it takes, counted
// as for any apply: a page less ends the start with the shortfall box (exit 0), the master put
// back to its earlier table and its journal kept; with the room the patch is applied. Room that
// goes while the redo unpacks its piece again ends the start with the box just the same.
TEST_F(PatchApplyTest, DISABLED_FinishingAPatchCutShortNeedsItsRoomChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(32 << 20);
  ASSERT_TRUE(disk.ok());
  const int64_t page = sysconf(_SC_PAGESIZE);
  struct Row {
    const char* what;
    int64_t part;        // the piece's chunk size (0: one plain pak)
    bool unpackedGone;   // the unpacked piece is missing: the redo unpacks it again
    int64_t extra;       // free bytes beyond the need
    bool fillDuring;     // the disk fills as the redo begins
    int ends;
  };
  const Row rows[] = {
      {"a page short", 0, false, -page, false, 0},
      {"with its room", 0, false, page, false, kFinished},
      {"unpacked again with its room", 65536, true, page, false, kFinished},
      {"room lost while the piece is unpacked again", 65536, true, page, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(install_ / "patch_data");
    cvtest::MakeDirs(install_ / "patch_data");
    MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client 10"}, {"game/a.dat", Pattern(300000, 1)}});
    PatchCatalog catalog;
    // More than one block of the unpacking, so that room can go while it runs.
    AddPiece(&catalog, 10, 11, {{"game/a.dat", Pattern(900000, 2)}, {"game/b.dat", Pattern(2600000, 3)}}, row.part);
    const Tree before = MasterTree();
    // A kill inside the patch's write, as the copy engine reports its first file.
    std::vector<KilledInstall> killed;
    ASSERT_EQ(ApplyTakingSnapshots(this, catalog, &killed), 0);
    const Tree after = MasterTree();
    auto cut = std::find_if(killed.begin(), killed.end(), [](const KilledInstall& k) { return !k.journal.empty(); });
    ASSERT_NE(cut, killed.end()) << "no snapshot inside the patch's write";

    const std::string install = disk / "install";
    const std::string master = install + "/game_pak";
    cvtest::RemoveTree(install);
    cvtest::MakeDirs(install + "/patch_data");
    cvtest::WriteText(master, cut->master);
    bulktest::WriteHostTree(install + "/patch_data", cut->patchData);
    if (row.unpackedGone) {
      ASSERT_EQ(unlink((install + "/patch_data/10to11_pak_c00_de").c_str()), 0);
    }
    // The journal belongs to the master where it lies now.
    PakJournal journal;
    cvtest::WriteText(PakJournalPath(master.c_str()), cut->journal);
    ASSERT_EQ(ReadPakJournal(master.c_str(), &journal), 1);
    struct stat st;
    ASSERT_EQ(stat(master.c_str(), &st), 0);
    journal.inode = st.st_ino;
    ASSERT_TRUE(WritePakJournal(master.c_str(), journal));
    // The need, with the master put back as the start puts it back first.
    int64_t need = 0;
    {
      std::string note;
      ASSERT_EQ(RecoverPakFromJournal(master.c_str(), &note), PakRecovery::kRolledBack);
      cvtest::InFolder in(install);
      std::vector<std::string> files = {note};
      if (row.unpackedGone) files = CollectPieceFiles(CatalogOf(install + "/patch_data"), 10, 11, "patch_data");
      need = SpaceNeededToApply({ApplyPieceFiles{files, false}}, false);
    }
    ASSERT_GT(need, 0);
    ASSERT_TRUE(disk.LeaveFree(need + row.extra));
    setenv("CV_TEST_INSTALL", install.c_str(), 1);
    if (row.fillDuring) setenv("CV_TEST_FILL", (install + "/filler").c_str(), 1);
    const int code = bulktest::RunChild("PatchApplySmallDisk.DISABLED_FinishGrandchild");
    unsetenv("CV_TEST_INSTALL");
    unsetenv("CV_TEST_FILL");
    unlink((install + "/filler").c_str());
    disk.MakeRoom();
    EXPECT_EQ(code, row.ends) << "the finishing asked for " << need << " bytes";
    EXPECT_EQ(cvtest::Exists(PakJournalPath(master.c_str())), row.ends != kFinished);
    cvtest::RemoveTree(install_ / "game_pak");
    ASSERT_EQ(system(("cp '" + master + "' '" + install_.path() + "/game_pak'").c_str()), 0);
    if (row.ends == kFinished) {
      EXPECT_EQ(Differences(MasterTree(), after), "");
    } else {
      // Its earlier table again: the records the patch did not touch are whole.
      Tree got = MasterTree();
      EXPECT_EQ(got.size(), before.size());
      EXPECT_EQ(got["bin32/lumenfield.exe"], "client 10");
      // The chunks stay for the next start, which unpacks them again.
      EXPECT_TRUE(cvtest::Exists(install + "/patch_data/" + catalog.begin()->second));
    }
  }
}

TEST_F(PatchApplyTest, FinishingAPatchCutShortNeedsItsRoom) {
  cvtest::ExpectPassesInMountNamespace("PatchApplyTest.DISABLED_FinishingAPatchCutShortNeedsItsRoomChild");
}

// The cut-back of a close during the apply, killed after each of its steps (client, game_pak,
// journal): the next start heals whatever is left. A client that still has its revision always
// stands beside a master that its journal can put back, and the next run redoes the patch cut
// short and applies the deltas; a client without revision gets the full patch.
TEST_F(PatchApplyTest, ACutBackKilledAfterAnyStepHealsAtTheNextStart) {
  const Tree master10 = {{"bin32/lumenfield.exe", cvtest::StampedPeFile(10)}, {"game/a.dat", Pattern(200000, 1)}};
  const Tree master11 = {{"bin32/lumenfield.exe", cvtest::StampedPeFile(11)},
                         {"game/a.dat", Pattern(260000, 2)},
                         {"game/b.dat", Pattern(90000, 3)}};
  PatchCatalog full;
  AddPiece(&full, 11, 11, master11, 65536);
  const Tree fullFiles = bulktest::ReadHostTree(install_ / "patch_data");
  cvtest::RemoveTree(install_ / "patch_data");
  cvtest::MakeDirs(install_ / "patch_data");
  MakePak(install_ / "game_pak", master10);
  PatchCatalog deltas;
  AddPiece(&deltas, 10, 11, {{"bin32/lumenfield.exe", cvtest::StampedPeFile(11)}, {"game/a.dat", Pattern(260000, 2)},
                             {"game/b.dat", Pattern(90000, 3)}},
           32768);
  const Tree pieces = bulktest::ReadHostTree(install_ / "patch_data");
  std::vector<KilledInstall> killed;
  ASSERT_EQ(ApplyTakingSnapshots(this, deltas, &killed), 0);
  ASSERT_EQ(Differences(MasterTree(), master11), "");
  // Closed while the patch's data was written: the master refuses to open, its journal beside it.
  const std::string master = install_ / "game_pak";
  auto closed = std::find_if(killed.begin(), killed.end(), [&](const KilledInstall& k) {
    if (k.journal.empty()) return false;
    cvtest::WriteText(master, k.master);
    return MasterTree().empty();
  });
  ASSERT_NE(closed, killed.end()) << "no snapshot inside the patch's data";
  auto revision = [&] {
    cvtest::InFolder in(install_.path());
    int64_t r = 0;
    return ReadClientRevision(&r) ? r : 0;
  };

  for (int steps = 0; steps <= PatchApp::kCutBackSteps; ++steps) {
    SCOPED_TRACE("killed after step " + std::to_string(steps));
    cvtest::WriteText(master, closed->master);
    cvtest::WriteText(PakJournalPath(master.c_str()), closed->journal);
    cvtest::RemoveTree(install_ / "patch_data");
    cvtest::MakeDirs(install_ / "patch_data");
    bulktest::WriteHostTree(install_ / "patch_data", closed->patchData);
    bulktest::WriteHostTree(install_ / "patch_data", pieces);
    cvtest::RemoveTree(install_ / "bin32");
    bulktest::WriteHostTree(install_ / "bin32", {{"Lumenfield.exe", cvtest::StampedPeFile(10)}});
    EXPECT_EQ(app_->TruncateInterruptedFiles(steps), steps == PatchApp::kCutBackSteps);
    EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe").size() == 1, steps >= 1);
    EXPECT_EQ(cvtest::ReadText(master).size() == 1, steps >= 2);
    EXPECT_EQ(cvtest::Exists(PakJournalPath(master.c_str())), steps < 3);
    if (cvtest::ReadText(master).size() == 1) EXPECT_EQ(revision(), 0) << "a cut master beside a client with its revision";

    // The next start, then the run for the revision it finds.
    cvtest::LogRecorder log;
    {
      cvtest::InFolder in(install_.path());
      EXPECT_TRUE(FinishInterruptedApply()) << log.All();
    }
    const int64_t from = revision();
    EXPECT_EQ(from, steps == 0 ? 10 : 0);
    if (from == 0) bulktest::WriteHostTree(install_ / "patch_data", fullFiles);
    app_->state = PS_APPLYING;
    ASSERT_EQ(Apply(from == 0 ? full : deltas), 0) << log.All();
    EXPECT_EQ(Differences(MasterTree(), master11), "");
    EXPECT_EQ(revision(), 11);
    EXPECT_FALSE(cvtest::Exists(PakJournalPath(master.c_str())));
  }
}

// An applied piece takes its resume data along: a later download of it starts afresh instead of
// trusting what the resume data says about a file that is gone. Here the second piece cannot be
// unpacked (a folder holds the name of its output) after the first was applied: the first piece
// and its resume data are gone, the second piece, whole, keeps both.
TEST_F(PatchApplyTest, AnAppliedPieceTakesItsResumeDataAlong) {
  MakePak(install_ / "game_pak", {{"bin32/lumenfield.exe", "client 10"}});
  PatchCatalog catalog;
  AddPiece(&catalog, 10, 11, {{"game/x.dat", Pattern(9000, 1)}}, 0);
  AddPiece(&catalog, 11, 12, {{"game/y.dat", Pattern(200000, 2)}}, 65536);
  cvtest::MakeDirs(install_ / "patch_data/11to12_pak_c00_de/in_the_way");
  cvtest::WriteText(install_ / "patch_data/10to11_pak.resume", "resume of the first");
  cvtest::WriteText(install_ / "patch_data/11to12_pak_c00.resume", "resume of the second");
  EXPECT_EQ(Apply(catalog), 1);
  EXPECT_FALSE(cvtest::Exists(install_ / "patch_data/10to11_pak"));
  EXPECT_FALSE(cvtest::Exists(install_ / "patch_data/10to11_pak.resume"));
  EXPECT_TRUE(cvtest::Exists(install_ / "patch_data/11to12_pak_c00"));
  EXPECT_TRUE(cvtest::Exists(install_ / "patch_data/11to12_pak_c00.resume"));
}

}  // namespace
