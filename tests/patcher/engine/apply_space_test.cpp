// The disk space the apply asks for, counted from the pak tables, against what it takes.
//
// On a small tmpfs (in a mount namespace of the test's own), a table of installs: for each, the
// check's ask against the peak measured while the real apply runs with room to spare, then a run
// with a page less than the ask (ended by the first check, nothing written) and one with the ask
// (completes); for a first piece that is a delta, that piece alone as the crash recovery asks for
// it. Also there: room lost during the apply, in an unpack, an extraction and a write into the
// master, ends with the shortfall box. In this process: the image of a pak's tail against the pak,
// the client files counted as the table of client folders brings them, the deletions of a plain
// and a compressed piece counted, and a master whose header a write cleared counted from its
// journal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/text/string_utils.h"
#include "engine_test_support.h"
#include "patch_catalog_support.h"
#include "patcher/engine/apply_space.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/patch_applier.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_image.h"
#include "patcher/fs/pak_journal.h"
#include "patcher/fs/patch_pak.h"
#include "patcher/fs_bulk/bulk_test_support.h"
#include "patcher/pak/pak_test_support.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace {

using bulktest::Tree;
using cvtest::CatalogOf;
using paktest::Pattern;

constexpr int64_t kPage = 4096;
constexpr int kApplied = 10;
constexpr int kNotApplied = 11;

int64_t Pages(int64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Bytes that deflate packs small: a seeded line over and over.
std::string Text(size_t size, unsigned seed) {
  const std::string line = "record text of revision " + std::to_string(seed) + "\n";
  std::string out;
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

// A pak as a tool that gives no growth room writes it: each record's room its size rounded up to
// the sector, the records packed from the start.
std::string RawPak(const Tree& tree) {
  std::string data;
  std::vector<paktest::Raw> used;
  for (const auto& [name, bytes] : tree) {
    paktest::Raw r;
    r.name = name;
    r.offset = data.size();
    r.stored = r.file = bytes.size();
    const size_t room = (bytes.size() + 511) / 512 * 512;
    r.spare = static_cast<uint32_t>(room - bytes.size());
    data += bytes;
    data.resize(r.offset + room, '\0');
    used.push_back(r);
  }
  return paktest::Archive(data, used, {});
}

// The names whose bytes differ (or that one side lacks), short enough to read.
std::string Differences(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [name, bytes] : got) {
    auto w = want.find(name);
    if (w == want.end()) {
      out += "extra " + name + "; ";
    } else if (w->second != bytes) {
      out += "differs " + name + "; ";
    }
  }
  for (const auto& [name, bytes] : want) {
    if (got.count(name) == 0) out += "missing " + name + "; ";
  }
  return out;
}

// The pieces of a catalog as the applier takes them: chunks in order, the full patch first.
std::vector<ApplyPieceFiles> PiecesOf(const PatchCatalog& catalog) {
  std::vector<ApplyPieceFiles> pieces;
  for (const auto& [key, name] : catalog) {
    if (pieces.empty() || key.chunk == 0) pieces.push_back({{}, key.from == key.to});
    pieces.back().chunks.push_back("patch_data/" + name);
  }
  std::stable_partition(pieces.begin(), pieces.end(), [](const ApplyPieceFiles& p) { return p.full; });
  return pieces;
}

// ---- the grandchild: one apply on the small disk, its peak sampled ----

// The deepest the apply takes the free space of its volume below where it started. Sampled by a
// thread every 100 us and, to be sure of the moments the peaks fall on whatever the machine's load,
// after every file copied and every block unpacked (the progress counter's callback): all of a
// piece's data is in the master then, and all of a client folder's new files lie beside the old
// ones, not yet renamed.
struct Sampler {
  std::string folder;
  int64_t before = 0;
  std::atomic<int64_t> lowest{INT64_MAX};

  int64_t Free() const {
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }
  void Sample() {
    const int64_t now = Free();
    int64_t seen = lowest.load();
    while (now >= 0 && now < seen && !lowest.compare_exchange_weak(seen, now)) {
    }
  }
};

Sampler* g_sampler = nullptr;
// Where the disk is filled up at the first progress report (CV_TEST_SQUEEZE), so that the room
// goes after the first check passed; empty: never.
std::string g_squeeze;
std::atomic<bool> g_squeezed{false};

void SampleAtProgress(float) {
  g_sampler->Sample();
  if (g_squeeze.empty() || g_squeezed.exchange(true)) return;
  const int64_t free = g_sampler->Free();
  const int fd = open(g_squeeze.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (free > 0) posix_fallocate(fd, 0, free);
  close(fd);
}

// One piece on its own, as the crash recovery finishes one: unpacked when compressed, applied to
// the master, its files removed; no extraction.
bool ApplyOnePiece(const ApplyPieceFiles& piece) {
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  std::string pak = piece.chunks.front();
  if (GetCompressZUnpackedSize(pak.c_str()) != 0) {
    std::vector<const char*> parts;
    for (const std::string& chunk : piece.chunks) parts.push_back(chunk.c_str());
    pak += "_de";
    if (!DecompressZParts(parts.data(), static_cast<int32_t>(parts.size()), pak.c_str())) return false;
  }
  IFileSystemIO* master = fs->Mount("/master", "game_pak", true, nullptr);
  const bool ok = master != nullptr && ApplyPatchPak("/master", pak.c_str());
  if (master != nullptr) fs->Unmount(master);
  CvRemoveFile(pak.c_str());
  for (const std::string& chunk : piece.chunks) CvRemoveFile(chunk.c_str());
  return ok;
}

// Runs in the install CV_TEST_INSTALL either ApplyPatchCatalog over its patch_data (a space check
// that finds the room short ends it with 0) or, with CV_TEST_MODE=piece, its first piece alone;
// with CV_TEST_REPORT, writes there the peak.
TEST(ApplySpaceSmallDisk, DISABLED_Grandchild) {
  const char* install = getenv("CV_TEST_INSTALL");
  ASSERT_NE(install, nullptr) << "only runs as the started copy";
  const char* mode = getenv("CV_TEST_MODE");
  const char* report = getenv("CV_TEST_REPORT");
  const char* extras = getenv("CV_TEST_EXTRAS");
  if (const char* squeeze = getenv("CV_TEST_SQUEEZE")) g_squeeze = squeeze;
  if (const char* log = getenv("CV_TEST_LOG")) CvSetLogHandler(new CvFileLogHandler(log, nullptr));
  paktest::KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  PatchApp* app = GetPatchApp();
  CvCopyString(app->working_folder, sizeof(app->working_folder), install);
  app->state = PS_APPLYING;
  app->config.use_64binaries = app->config.use_easy_anti_cheat = extras != nullptr && extras[0] == '1';
  cvtest::InFolder in(install);
  const PatchCatalog catalog = CatalogOf(std::string(install) + "/patch_data");

  Sampler sampler;
  sampler.folder = install;
  sampler.before = sampler.Free();
  g_sampler = &sampler;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      sampler.Sample();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  GetDuskmereFileSystem()->GetProgressCounter()->callback = &SampleAtProgress;
  bool ok = false;
  if (mode != nullptr && std::string(mode) == "piece") {
    GetDuskmereFileSystem()->GetProgressCounter()->total = 1ull << 40;  // the callback runs only with a total
    ok = ApplyOnePiece(PiecesOf(catalog).front());
  } else {
    ok = ApplyPatchCatalog(catalog) == 0;
  }
  GetDuskmereFileSystem()->GetProgressCounter()->callback = nullptr;
  stop = true;
  poller.join();
  if (report != nullptr) {
    const int64_t lowest = sampler.lowest.load();
    const int64_t peak = lowest == INT64_MAX ? 0 : std::max<int64_t>(sampler.before - lowest, 0);
    cvtest::WriteText(report, std::to_string(peak));
  }
  K7LogFlushToFile();
  _exit(ok ? kApplied : kNotApplied);
}

// ---- the fixture ----

class ApplySpaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(CreateDuskmereFileSystem());
    app_ = GetPatchApp();
    saved_ = app_->config;
    Fresh();
  }
  void TearDown() override {
    DestroyDuskmereFileSystem();
    app_->config = saved_;
    app_->working_folder[0] = 0;
  }

  // A new, empty install with its patch_data, as the working folder.
  void Fresh() {
    install_ = std::make_unique<cvtest::TempDir>();
    cvtest::MakeDirs(Install() + "/patch_data");
    CvCopyString(app_->working_folder, sizeof(app_->working_folder), Install().c_str());
  }
  const std::string& Install() const { return install_->path(); }

  // A pak at path (in the install) holding tree, written by the pak engine.
  void MakePak(const std::string& path, const Tree& tree) {
    bulktest::BuildPak(GetDuskmereFileSystem(), scratch_ / "tree", Install() + "/" + path, tree);
  }
  void Master(const Tree& tree) { MakePak("game_pak", tree); }
  void RawMaster(const Tree& tree) { cvtest::WriteText(Install() + "/game_pak", RawPak(tree)); }
  // The install's own client files (relative to its root).
  void HostFiles(const Tree& tree) { bulktest::WriteHostTree(Install(), tree); }
  // A piece {from, to} in patch_data: a plain pak, or CompressZ in chunks of at most part bytes.
  void Piece(uint32_t from, uint32_t to, const Tree& tree, int64_t part = 0, bool raw = false) {
    const std::string name = "patch_data/" + std::to_string(from) + "to" + std::to_string(to) + "_pak";
    std::string pak = part == 0 ? name : "patch_data/plain";
    if (raw) {
      cvtest::WriteText(Install() + "/" + pak, RawPak(tree));
    } else {
      MakePak(pak, tree);
    }
    if (part == 0) return;
    ASSERT_TRUE(CompressZFile((Install() + "/" + pak).c_str(), (Install() + "/" + name + "_c").c_str(), 6, part));
    cvtest::RemoveTree(Install() + "/" + pak);
  }
  // The records of a pak file by name.
  Tree PakTree(const std::string& path) {
    Tree tree;
    for (const auto& [name, record] : bulktest::ReadMaster(GetDuskmereFileSystem(), path).tree) tree[name] = record.bytes;
    return tree;
  }

  paktest::KeyScope key_;
  cvtest::TempDir scratch_;
  std::unique_ptr<cvtest::TempDir> install_;
  PatchApp* app_ = nullptr;
  PatchConfig saved_;
};

// ---- the ask against the peak, on a small disk ----

struct SpaceCase {
  const char* what;
  bool extras;  // bin64 and the anti-cheat files extracted too
  std::function<void(ApplySpaceTest*)> make;
};

// A master of ten records of 100 KB rewritten in place by `count` compressed pieces.
void InPlacePieces(ApplySpaceTest* t, unsigned count) {
  Tree master = {{"bin32/lumenfield.exe", "client 10"}};
  for (int i = 0; i < 10; ++i) master["game/d" + std::to_string(i) + ".dat"] = Text(100000, 0);
  t->Master(master);
  t->HostFiles({{"bin32/lumenfield.exe", "client 10"}});
  for (unsigned p = 1; p <= count; ++p) {
    Tree piece;
    for (int i = 0; i < 10; ++i) piece["game/d" + std::to_string(i) + ".dat"] = Text(100000, p);
    t->Piece(10 + p, 11 + p, piece, 65536);
  }
}

const std::vector<SpaceCase>& SpaceCases() {
  static const std::vector<SpaceCase> cases = {
      {"a piece adds a 3 MB library to bin32 beside 4 MB of client files", false,
       [](ApplySpaceTest* t) {
         const Tree client = {{"bin32/lumenfield.exe", "client 10"}, {"bin32/render.dll", Pattern(4000000, 1)}};
         Tree master = client;
         master["game/a.dat"] = Pattern(500000, 2);
         t->Master(master);
         t->HostFiles(client);
         t->Piece(10, 11, {{"bin32/lumenfield.exe", "client 11"}, {"bin32/physics.dll", Pattern(3000000, 3)}});
       }},
      {"2000 .dds records of 1000 bytes rewritten bigger than their room", false,
       [](ApplySpaceTest* t) {
         // Both written by a tool that gives no growth room; the master's engine gives .dds room.
         Tree master = {{"bin32/lumenfield.exe", "client 10"}}, piece;
         for (int i = 0; i < 2000; ++i) {
           char name[64];
           std::snprintf(name, sizeof name, "game/textures/t%04d.dds", i);
           master[name] = Pattern(1000, i);
           piece[name] = Pattern(1400, i + 7);
         }
         t->RawMaster(master);
         t->HostFiles({{"bin32/lumenfield.exe", "client 10"}});
         t->Piece(10, 11, piece, 0, true);
       }},
      {"5 compressed pieces rewriting records in place", false, [](ApplySpaceTest* t) { InPlacePieces(t, 5); }},
      {"10 compressed pieces rewriting records in place", false, [](ApplySpaceTest* t) { InPlacePieces(t, 10); }},
      {"a plain and a compressed delta", false,
       [](ApplySpaceTest* t) {
         t->Master({{"bin32/lumenfield.exe", "client 10"},
                    {"bin32/render.dll", Pattern(400000, 1)},
                    {"game/a.dat", Pattern(1000000, 2)},
                    {"game/b.dat", Pattern(500000, 3)},
                    {"game/tex/x.dds", Pattern(100000, 4)}});
         t->HostFiles({{"bin32/lumenfield.exe", "client 10"}, {"bin32/render.dll", Pattern(400000, 1)}});
         t->Piece(10, 11, {{"bin32/lumenfield.exe", "client 11"},
                           {"game/a.dat", Pattern(1200000, 5)},
                           {"game/new.dat", Pattern(300000, 6)},
                           {"deleted.txt", "game/b.dat\n"}});
         t->Piece(11, 12, {{"bin32/render.dll", Pattern(450000, 7)},
                           {"game/b2.dat", Pattern(800000, 8)},
                           {"game/tex/x.dds", Pattern(150000, 9)}},
                  262144);
       }},
      {"a compressed piece whose delete list frees the room of its records", false,
       [](ApplySpaceTest* t) {
         t->Master({{"bin32/lumenfield.exe", "client 10"},
                    {"game/old.dat", Pattern(2000000, 1)},
                    {"game/keep.dat", Pattern(300000, 2)}});
         t->HostFiles({{"bin32/lumenfield.exe", "client 10"}});
         t->Piece(10, 11,
                  {{"bin32/lumenfield.exe", "client 11"},
                   {"game/new.dat", Pattern(1900000, 3)},
                   {"deleted.txt", "game/old.dat\n"}},
                  262144);
       }},
      {"a full patch, then a delta, with bin64 and the anti-cheat files", true,
       [](ApplySpaceTest* t) {
         t->Master({{"game/stale.dat", Pattern(200000, 1)}, {"bin32/lumenfield.exe", "client 9"}});
         t->HostFiles({{"bin32/lumenfield.exe", "client 9"}, {"launch_game.exe", "launcher 9"}});
         t->Piece(10, 10,
                  {{"bin32/lumenfield.exe", "client 10"},
                   {"bin32/render.dll", Pattern(700000, 2)},
                   {"bin64/lumenfield.exe", Pattern(300000, 3)},
                   {"easyanticheat/eac.sys", Pattern(100000, 4)},
                   {"launch_game.exe", Pattern(50000, 5)},
                   {"game/levels/a.dat", Pattern(2000000, 6)}},
                  1048576);
         t->Piece(10, 11, {{"game/levels/a.dat", Pattern(2500000, 7)}, {"bin64/render64.dll", Pattern(400000, 8)}});
       }},
  };
  return cases;
}

// The files the count may round up a page for: the master, each chunk, each unpacked stream, each
// journal, each client file.
int64_t CountedFiles(const std::vector<ApplyPieceFiles>& pieces, const Tree& master, bool extract) {
  int64_t files = 1;
  for (const ApplyPieceFiles& piece : pieces) {
    files += static_cast<int64_t>(piece.chunks.size()) + 1 + (piece.chunks.front().find("_pak_c") != std::string::npos);
  }
  if (!extract) return files;
  for (const auto& [name, bytes] : master) {
    for (const char* folder : {"bin32/", "bin64/", "easyanticheat/", "launch_game.exe"}) {
      files += name.rfind(folder, 0) == 0 ? 1 : 0;
    }
  }
  return files;
}

struct Measured {
  int code = -1;
  int64_t peak = 0;
};

Measured RunApply(const std::string& install, const char* mode, bool extras, const std::string& report) {
  setenv("CV_TEST_INSTALL", install.c_str(), 1);
  setenv("CV_TEST_MODE", mode, 1);
  setenv("CV_TEST_EXTRAS", extras ? "1" : "0", 1);
  if (!report.empty()) setenv("CV_TEST_REPORT", report.c_str(), 1);
  Measured m;
  m.code = bulktest::RunChild("ApplySpaceSmallDisk.DISABLED_Grandchild");
  for (const char* name : {"CV_TEST_INSTALL", "CV_TEST_MODE", "CV_TEST_EXTRAS", "CV_TEST_REPORT"}) unsetenv(name);
  if (!report.empty()) {
    long long peak = 0;
    if (sscanf(cvtest::ReadText(report).c_str(), "%lld", &peak) == 1) m.peak = peak;
  }
  return m;
}

// The ask's bounds: never below the peak, at most a tenth above it and a page a file.
void ExpectAskFits(const char* what, int64_t need, const Measured& m, int64_t files) {
  const int64_t ask = need + kPage;  // free space equal to the need is short: a page more passes
  std::printf("[ space ] %s: ask %lld bytes, measured peak %lld bytes (%.3fx)\n", what, static_cast<long long>(ask),
              static_cast<long long>(m.peak), m.peak > 0 ? static_cast<double>(ask) / static_cast<double>(m.peak) : 0.0);
  EXPECT_LE(m.peak, need) << what;
  EXPECT_LE(static_cast<double>(ask), 1.1 * static_cast<double>(m.peak) + static_cast<double>(kPage * files))
      << what << ": " << files << " files";
}

TEST_F(ApplySpaceTest, DISABLED_AskAgainstThePeakChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(64 << 20);
  ASSERT_TRUE(disk.ok());
  cvtest::TempDir reports;
  const std::string install = disk / "install";
  for (const SpaceCase& c : SpaceCases()) {
    SCOPED_TRACE(c.what);
    Fresh();
    app_->config.use_64binaries = app_->config.use_easy_anti_cheat = c.extras;
    ASSERT_NO_FATAL_FAILURE(c.make(this));
    auto restore = [&] {
      disk.MakeRoom();
      cvtest::RemoveTree(install);
      ASSERT_EQ(system(("cp -a '" + Install() + "' '" + install + "'").c_str()), 0);
    };
    restore();
    const PatchCatalog catalog = CatalogOf(install + "/patch_data");
    const std::vector<ApplyPieceFiles> pieces = PiecesOf(catalog);
    ASSERT_FALSE(pieces.empty());
    int64_t need = 0, pieceNeed = 0;
    {
      cvtest::InFolder in(install);
      need = ApplySpaceNeeded(catalog);
      if (!pieces.front().full) pieceNeed = SpaceNeededToApply({pieces.front()}, false);
    }
    const Tree before = bulktest::ReadHostTree(install);

    // With room to spare: the peak.
    const Measured spare = RunApply(install, "catalog", c.extras, reports / "peak");
    ASSERT_EQ(spare.code, kApplied);
    const Tree applied = bulktest::ReadHostTree(install);
    EXPECT_FALSE(cvtest::Exists(install + "/patch_data"));
    const Tree master = PakTree(install + "/game_pak");
    ExpectAskFits(c.what, need, spare, CountedFiles(pieces, master, true));

    // A page less than the ask: the first check ends the run before anything is written.
    restore();
    ASSERT_TRUE(disk.LeaveFree(need));
    EXPECT_EQ(RunApply(install, "catalog", c.extras, "").code, 0) << "ended by the check, with the box";
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install), before), "") << "nothing written";

    // The ask: the apply completes, as with room to spare.
    restore();
    ASSERT_TRUE(disk.LeaveFree(need + kPage));
    EXPECT_EQ(RunApply(install, "catalog", c.extras, "").code, kApplied);
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install), applied), "");

    // The first piece on its own, without the extraction, as the crash recovery asks for it.
    if (pieces.front().full) continue;
    restore();
    const Measured one = RunApply(install, "piece", c.extras, reports / "piece");
    ASSERT_EQ(one.code, kApplied);
    ExpectAskFits((std::string(c.what) + ", its first piece alone").c_str(), pieceNeed, one,
                  CountedFiles({pieces.front()}, master, false));
  }
  disk.MakeRoom();
}

// Dozens of applies: under the sanitizers on a busy machine they take minutes.
TEST_F(ApplySpaceTest, AskAgainstThePeak) {
  cvtest::ExpectPassesInMountNamespace("ApplySpaceTest.DISABLED_AskAgainstThePeakChild", 540000);
}

// Room that goes after the first check passed (the disk filled up at the first progress report):
// a compressed piece that can not be unpacked, and an extraction that can not write its files,
// end the run with the shortfall box (exit code 0), not silently; the piece stays for the next run
// and the old client files stay as they were.
TEST_F(ApplySpaceTest, DISABLED_RoomLostDuringTheApplyChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(32 << 20);
  ASSERT_TRUE(disk.ok());
  cvtest::TempDir logs;
  const std::string install = disk / "install";
  struct Row {
    const char* what;
    std::function<void(ApplySpaceTest*)> make;
  };
  const Row rows[] = {
      {"a compressed piece being unpacked",
       [](ApplySpaceTest* t) {
         t->Master({{"bin32/lumenfield.exe", "client 10"}, {"game/a.dat", Pattern(100000, 1)}});
         t->HostFiles({{"bin32/lumenfield.exe", "client 10"}});
         t->Piece(10, 11, {{"game/a.dat", Pattern(3000000, 2)}}, 1048576);
       }},
      {"the client files being extracted",
       [](ApplySpaceTest* t) {
         t->Master({{"bin32/lumenfield.exe", "client 11"},
                    {"bin32/a.dll", Pattern(300000, 1)},
                    {"bin32/b.dll", Pattern(300000, 2)},
                    {"bin32/c.dll", Pattern(300000, 3)}});
         t->HostFiles({{"bin32/lumenfield.exe", "client 10"}});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    ASSERT_NO_FATAL_FAILURE(row.make(this));
    cvtest::RemoveTree(install);
    ASSERT_EQ(system(("cp -a '" + Install() + "' '" + install + "'").c_str()), 0);
    const Tree before = bulktest::ReadHostTree(install);
    const std::string log = logs / "log";
    cvtest::RemoveTree(log);
    setenv("CV_TEST_SQUEEZE", (disk / "squeeze").c_str(), 1);
    setenv("CV_TEST_LOG", log.c_str(), 1);
    const Measured m = RunApply(install, "catalog", false, "");
    unsetenv("CV_TEST_SQUEEZE");
    unsetenv("CV_TEST_LOG");
    const std::string text = cvtest::ReadText(log);
    EXPECT_EQ(m.code, 0) << "ended with the box, not silently\n" << text;
    EXPECT_NE(text.find("not enough disk space to apply"), std::string::npos) << text;
    EXPECT_NE(text.find("MessageBox [error]"), std::string::npos) << text;
    EXPECT_EQ(Differences(bulktest::ReadHostTree(install), before), "") << "the pieces and the old client files stay";
    cvtest::RemoveTree(disk / "squeeze");
  }
}

TEST_F(ApplySpaceTest, RoomLostDuringTheApply) {
  cvtest::ExpectPassesInMountNamespace("ApplySpaceTest.DISABLED_RoomLostDuringTheApplyChild");
}

// Room that goes while a piece is written into the master, once its header is cleared: the piece
// rewrites a record in place over a region the file holds no pages for (as a sparse copy of the
// install leaves it), and the disk fills up at the first progress report. The master then refuses
// to open until the next start puts its table back; the check after the failure counts it from its
// journal, as much as before the piece (not nothing, which a little room freed meanwhile would
// pass), and the run ends with the shortfall box (exit code 0), not silently, with the journal and
// the piece kept for the next start.
TEST_F(ApplySpaceTest, DISABLED_RoomLostInsideTheMastersWriteChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(32 << 20);
  ASSERT_TRUE(disk.ok());
  cvtest::TempDir logs;
  const std::string install = disk / "install";
  Master({{"bin32/lumenfield.exe", "client 10"},
          {"game/a.dat", Pattern(1000000, 1)},
          {"game/b.dat", Pattern(2000000, 2)}});
  HostFiles({{"bin32/lumenfield.exe", "client 10"}});
  Piece(10, 11, {{"game/a.dat", Pattern(1000000, 3)}, {"game/b.dat", Pattern(2000000, 4)}});
  ASSERT_EQ(system(("cp -a '" + Install() + "' '" + install + "'").c_str()), 0);
  const std::string master = install + "/game_pak";
  {
    Pack pack;
    ASSERT_TRUE(pack.Open(master.c_str(), Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr));
    const PakFileEntry* b = pack.FindRecord("game/b.dat");
    ASSERT_NE(b, nullptr);
    const int64_t from = Pages(static_cast<int64_t>(b->offset));
    const int64_t to = static_cast<int64_t>(b->offset + b->storedSize) / kPage * kPage;
    ASSERT_GT(to, from);
    const int fd = open(master.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from), 0);
    close(fd);
  }
  int64_t need = 0;
  {
    cvtest::InFolder in(install);
    need = ApplySpaceNeeded(CatalogOf(install + "/patch_data"));
  }
  ASSERT_GT(need, 0);
  const std::string log = logs / "log";
  setenv("CV_TEST_SQUEEZE", (disk / "squeeze").c_str(), 1);
  setenv("CV_TEST_LOG", log.c_str(), 1);
  const Measured m = RunApply(install, "catalog", false, "");
  unsetenv("CV_TEST_SQUEEZE");
  unsetenv("CV_TEST_LOG");
  const std::string text = cvtest::ReadText(log);
  EXPECT_NE(text.find("copy failed after data was written"), std::string::npos) << "failed inside the write\n" << text;
  EXPECT_EQ(m.code, 0) << "ended with the box, not silently\n" << text;
  EXPECT_NE(text.find("the space count reads the table of game_pak from its journal"), std::string::npos) << text;
  EXPECT_NE(text.find("not enough disk space to apply"), std::string::npos) << text;
  EXPECT_NE(text.find("MessageBox [error]"), std::string::npos) << text;
  // The last check's need: "disk space to apply: <need> bytes at the peak, <free> free".
  const size_t peak = text.rfind(" bytes at the peak");
  ASSERT_NE(peak, std::string::npos) << text;
  const size_t number = text.rfind(' ', peak - 1);
  EXPECT_EQ(std::atoll(text.c_str() + number + 1), need) << "the check after the failure\n" << text;
  EXPECT_TRUE(cvtest::Exists(PakJournalPath(master.c_str()))) << "kept for the next start";
  EXPECT_TRUE(cvtest::Exists(install + "/patch_data/10to11_pak"));
  EXPECT_EQ(cvtest::ReadText(install + "/bin32/lumenfield.exe"), "client 10");
}

TEST_F(ApplySpaceTest, RoomLostInsideTheMastersWrite) {
  cvtest::ExpectPassesInMountNamespace("ApplySpaceTest.DISABLED_RoomLostInsideTheMastersWriteChild");
}

// ---- in this process ----

// The image of an archive's tail holds the records, free regions and ends of the archive itself:
// archives as the engine writes them, small and large, and one with free regions after removals.
TEST_F(ApplySpaceTest, AnImageOfAPakTailHoldsTheRecordsOfThePak) {
  Tree many;
  for (int i = 0; i < 3000; ++i) many["data/f" + std::to_string(i)] = std::to_string(i);
  struct Row {
    const char* what;
    Tree tree;
    std::vector<std::string> removed;
  };
  const std::vector<Row> rows = {
      {"three records", {{"a", "1"}, {"b/c.dds", Pattern(5000, 1)}, {"d", Pattern(70000, 2)}}, {}},
      {"3000 records", many, {}},
      {"free regions", {{"a", Pattern(9000, 3)}, {"b", Pattern(20000, 4)}, {"c", Pattern(3000, 5)}}, {"a", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakePak("p", row.tree);
    const std::string path = Install() + "/p";
    if (!row.removed.empty()) {
      DuskmereFileSystem* fs = GetDuskmereFileSystem();
      ASSERT_NE(fs->Mount("/edit", path.c_str(), true, nullptr), nullptr);
      for (const std::string& name : row.removed) ASSERT_TRUE(fs->RemoveFile(("/edit/" + name).c_str()));
      ASSERT_TRUE(fs->UnmountByName("/edit"));
    }
    const std::string file = cvtest::ReadText(path);
    Pack pak;
    ASSERT_TRUE(pak.Open(path.c_str(), Pack::kOpenReadOnly));
    ASSERT_TRUE(pak.ReadRecordTable(nullptr));
    const int64_t tailBytes = PakImageTailBytes(file.substr(file.size() - 512));
    EXPECT_EQ(tailBytes, static_cast<int64_t>(file.size()) - pak.GetDataEnd());
    std::unique_ptr<Pack> image = OpenPakImage(file.substr(file.size() - static_cast<size_t>(tailBytes)),
                                               static_cast<int64_t>(file.size()));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetDataEnd(), pak.GetDataEnd());
    EXPECT_EQ(image->WriteBackEnd(), pak.WriteBackEnd());
    auto key = [](const PakFileEntry& e) {
      return std::string(e.name) + "@" + std::to_string(e.offset) + "+" + std::to_string(e.storedSize) + "/" +
             std::to_string(e.fileSize) + "+" + std::to_string(e.spare);
    };
    std::vector<std::string> want, got;
    for (const PakFileEntry& e : pak.UsedRecords()) want.push_back(key(e));
    for (const PakFileEntry& e : image->UsedRecords()) got.push_back(key(e));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    want.clear();
    got.clear();
    for (const PakFileEntry& e : pak.FreeRecords()) want.push_back(key(e));
    for (const PakFileEntry& e : image->FreeRecords()) got.push_back(key(e));
    EXPECT_EQ(got, want);
    EXPECT_EQ(row.removed.empty(), want.empty());
  }
  EXPECT_EQ(PakImageTailBytes(Pattern(512, 9)), -1) << "no archive header";
  EXPECT_EQ(PakImageTailBytes("short"), -1);
}

// The extraction's count follows the table of client folders: bin32 always, bin64 and the
// anti-cheat files (with their launcher in the root) by their switches. Without old files each new
// one takes its pages on top; with old files of the same size each folder's new files lie beside
// the old ones until they replace them, so the peak is the largest folder.
TEST_F(ApplySpaceTest, TheClientFilesCountedAreTheTablesFolders) {
  const Tree client = {{"bin32/lumenfield.exe", Pattern(9000, 1)},
                       {"bin32/sub/render.dll", Pattern(300000, 2)},
                       {"bin64/lumenfield.exe", Pattern(200000, 3)},
                       {"easyanticheat/eac.sys", Pattern(50000, 4)},
                       {"launch_game.exe", Pattern(20000, 5)}};
  Tree master = client;
  master["game/a.dat"] = Pattern(400000, 6);
  master["bin32x/not.dll"] = Pattern(100000, 7);
  auto pages = [&](const char* prefix) {
    int64_t sum = 0;
    for (const auto& [name, bytes] : client) sum += name.rfind(prefix, 0) == 0 ? Pages(static_cast<int64_t>(bytes.size())) : 0;
    return sum;
  };
  struct Row {
    bool use64, antiCheat, oldFiles;
    int64_t want;
  };
  const int64_t bin32 = pages("bin32/"), bin64 = pages("bin64/"), eac = pages("easyanticheat/"), launcher = pages("launch_game.exe");
  const Row rows[] = {
      {false, false, false, bin32},
      {true, false, false, bin32 + bin64},
      {false, true, false, bin32 + eac + launcher},
      {true, true, false, bin32 + bin64 + eac + launcher},
      {false, false, true, bin32},
      {true, true, true, std::max({bin32, bin64, eac, launcher})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.use64 ? "bin64 " : "") + (row.antiCheat ? "anti-cheat " : "") +
                 (row.oldFiles ? "over old files" : "new"));
    Fresh();
    Master(master);
    if (row.oldFiles) HostFiles(client);
    app_->config.use_64binaries = row.use64;
    app_->config.use_easy_anti_cheat = row.antiCheat;
    cvtest::InFolder in(Install());
    EXPECT_EQ(SpaceNeededToApply({}, true), row.want);
    EXPECT_EQ(SpaceNeededToApply({}, false), 0);
  }
}

// A piece's delete list frees the room of the records it names before the piece's records are
// placed, plain or compressed (a compressed piece's list read from its stream up to the list's
// record): a record as large as a deleted one takes its place and the master does not grow. The
// same piece without the list grows the master by the record.
TEST_F(ApplySpaceTest, APiecesDeletionsMakeRoomForItsRecords) {
  struct Row {
    const char* what;
    int64_t part;  // 0: a plain pak
    bool list;
  };
  const Row rows[] = {{"plain, with its delete list", 0, true},
                      {"plain, without", 0, false},
                      {"compressed, with its delete list", 65536, true},
                      {"compressed, without", 65536, false}};
  int64_t growth[2][2] = {};  // [compressed][list]: the need beyond the journal and the unpacked pak
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    Master({{"game/old.dat", Pattern(1100000, 1)}, {"game/keep.dat", Pattern(1000, 2)}});
    Tree piece = {{"game/new.dat", Pattern(1000000, 3)}};
    if (row.list) piece["deleted.txt"] = "game/old.dat\n";
    Piece(10, 11, piece, row.part);
    const PatchCatalog catalog = CatalogOf(Install() + "/patch_data");
    const std::vector<ApplyPieceFiles> pieces = PiecesOf(catalog);
    cvtest::InFolder in(Install());
    const int64_t need = SpaceNeededToApply(pieces, false);
    // The journal beside the master during the piece: its table and header block, and a little more.
    int64_t journal = 0;
    {
      Pack pack;
      ASSERT_TRUE(pack.Open("game_pak", Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr));
      journal = Pages(CvGetFileSize("game_pak") - pack.GetDataEnd() + kPage);
    }
    EXPECT_GT(journal, 0);
    const int64_t unpacked = Pages(static_cast<int64_t>(GetCompressZUnpackedSize(pieces[0].chunks[0].c_str())));
    EXPECT_EQ(unpacked != 0, row.part != 0);
    const int64_t grows = need - journal - unpacked;
    if (row.list) {
      EXPECT_LT(grows, 100000) << "the new record takes the deleted one's room";
    } else {
      EXPECT_GT(grows, 900000) << "the new record counted at the master's end";
    }
    growth[row.part != 0][row.list] = grows;
  }
  for (int compressed : {0, 1}) EXPECT_LT(growth[compressed][1] + 900000, growth[compressed][0]);
}

// A write into the master clears its header before its first data byte, so a piece that failed
// (for room, say) or a kill leaves a master that does not open, with its journal beside it. The
// count reads the master's table from the journal: it equals the count from the master before the
// write, less the room the write grew the file by, which the start's roll-back gives back before
// the write is made again. Without a journal the master is not counted: the apply fails there.
TEST_F(ApplySpaceTest, AMasterWithItsHeaderClearedIsCountedFromItsJournal) {
  struct Row {
    const char* what;
    int64_t part;   // 0: a plain piece
    int64_t grown;  // bytes the write grew the master by
    bool journal;
  };
  const Row rows[] = {{"a plain piece", 0, 0, true},
                      {"a compressed piece", 65536, 0, true},
                      {"a compressed piece, the master grown", 65536, 1000000, true},
                      {"no journal", 0, 0, false}};
  const Tree client = {{"bin32/lumenfield.exe", "client 10"}, {"bin32/render.dll", Pattern(200000, 1)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    Tree master = client;
    master["game/a.dat"] = Pattern(500000, 2);
    Master(master);
    HostFiles(client);
    Piece(10, 11,
          {{"bin32/lumenfield.exe", "client 11"}, {"bin32/render.dll", Pattern(300000, 3)},
           {"game/b.dat", Pattern(3000000, 4)}},
          row.part);
    const std::vector<ApplyPieceFiles> pieces = PiecesOf(CatalogOf(Install() + "/patch_data"));
    cvtest::InFolder in(Install());
    const int64_t intact = SpaceNeededToApply(pieces, true);
    ASSERT_GT(intact, 3000000);

    // The journal as the pak file system writes it before the write's first change, then the
    // header cleared and the file grown.
    const std::string file = cvtest::ReadText("game_pak");
    const int64_t length = static_cast<int64_t>(file.size());
    const int64_t tailBytes = PakImageTailBytes(file.substr(file.size() - 512));
    ASSERT_GT(tailBytes, 0);
    if (row.journal) {
      // The count reads its table and length only: who the journal belongs to is the start's matter.
      PakJournal journal;
      journal.length = length;
      journal.tail = file.substr(static_cast<size_t>(length - tailBytes));
      journal.note = pieces.front().chunks.front();
      ASSERT_TRUE(WritePakJournal("game_pak", journal));
    }
    const int fd = open("game_pak", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string zeros(512, '\0');
    EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), length - 512), 512);
    EXPECT_EQ(ftruncate(fd, length + row.grown), 0);
    close(fd);
    {
      Pack pack;
      ASSERT_FALSE(pack.Open("game_pak", Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr));
    }
    const int64_t counted = SpaceNeededToApply(pieces, true);
    if (row.journal) {
      EXPECT_EQ(counted, std::max<int64_t>(intact - (Pages(length + row.grown) - Pages(length)), 0));
    } else {
      EXPECT_EQ(counted, 0);
    }
  }
}

}  // namespace
