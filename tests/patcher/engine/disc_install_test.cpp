// Disc install: manifests, a merge from strips copied into the install root, and a two-disc merge
// from the folder the registry names, the second disc put in place when the patcher asks for it;
// the boxes of an install that can not go on, and, on a small disk, the room it counts before each
// step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/log/log.h"
#include "common/text/format.h"
#include "common/text/string_utils.h"
#include "engine_test_support.h"
#include "patcher/engine/disc_install.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/compress_z.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs_bulk/bulk_test_support.h"
#include "patcher/pak/pak_test_support.h"
#include "platform/system/registry.h"
#include "support/log_recorder.h"
#include "support/small_disk.h"
#include "support/test_files.h"

namespace {

using bulktest::Tree;
using paktest::Pattern;

const Tree kInstall = {{"bin32/lumenfield.exe", "client 7"}, {"game/a.dat", Pattern(200000, 11)}, {"game/b.dat", "b"}};

// A log sink that runs an action the first time a line holds a text (the tests' hand at the
// disc drive).
class WatchingLog : public cvtest::LogRecorder {
 public:
  void Log(K7LogLevel level, const char* fmt, va_list args) override {
    cvtest::LogRecorder::Log(level, fmt, args);
    if (action && entries.back().text.find(trigger) != std::string::npos) {
      auto run = std::move(action);
      action = nullptr;
      run();
    }
  }
  std::string trigger;
  std::function<void()> action;
};

class DiscInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CV_CONFIG_DIR", (config_ / "").c_str(), 1);
    ASSERT_TRUE(CreateDuskmereFileSystem());
    app_ = GetPatchApp();
    saved_ = app_->config;
    app_->config.use_64binaries = false;
    app_->config.use_easy_anti_cheat = false;
    CvCopySafeUtf(app_->messages[MSG_NEXT_MEDIA], PatchApp::kMessageSize, "insert disc %d of %d");
    // The pak of the install, packed and cut into strips of at most 60000 bytes.
    cvtest::TempDir src;
    bulktest::WriteHostTree(src.path(), kInstall);
    pak_ = work_ / "source.pak";
    ASSERT_TRUE(DuskmereFileSystem::CreatePak(pak_.c_str(), false));
    DuskmereFileSystem* fs = GetDuskmereFileSystem();
    ASSERT_NE(fs->Mount("/src", src.path().c_str(), false, nullptr), nullptr);
    ASSERT_NE(fs->Mount("/build", pak_.c_str(), true, nullptr), nullptr);
    ASSERT_TRUE(fs->CopyTree("/src/", "/build/"));
    fs->UnmountByName("/build");
    fs->UnmountByName("/src");
    cvtest::MakeDirs(work_ / "strips");
    ASSERT_TRUE(CompressZFile(pak_.c_str(), (work_ / "strips/7to7_pak_c").c_str(), 6, 60000));
    for (int i = 0; cvtest::Exists(Strip(i)); ++i) strips_ = i + 1;
    ASSERT_GE(strips_, 2);
  }
  void TearDown() override {
    DestroyDuskmereFileSystem();
    app_->config = saved_;
    app_->messages[MSG_NEXT_MEDIA][0] = 0;
    unsetenv("CV_CONFIG_DIR");
  }
  std::string Strip(int i) const {
    char name[64];
    CvFormatString(name, sizeof(name), "strips/7to7_pak_c%02d", i);
    return work_ / name;
  }
  // The manifest of the strips, the media of strip i given by discOf.
  std::string Manifest(std::function<int(int)> discOf) const {
    std::string text = "revision 7\ncount " + std::to_string(strips_) + "\ncatalog\n";
    for (int i = 0; i < strips_; ++i) {
      text += "    strip\n        id " + std::to_string(i) + "\n        media " + std::to_string(discOf(i)) +
              "\n        length " + std::to_string(cvtest::ReadText(Strip(i)).size()) + "\n";
    }
    return text;
  }
  Tree MasterTree(const std::string& root) {
    DuskmereFileSystem* fs = GetDuskmereFileSystem();
    Tree tree;
    if (fs->Mount("/check", (root + "/game_pak").c_str(), false, nullptr) == nullptr) return tree;
    for (const auto& [name, record] : bulktest::ReadPakTree(*fs, "/check")) tree[name] = record.bytes;
    fs->UnmountByName("/check");
    return tree;
  }

  paktest::KeyScope key_;
  cvtest::TempDir work_, config_, install_;
  std::string pak_;
  int strips_ = 0;
  PatchApp* app_ = nullptr;
  PatchConfig saved_;
};

TEST_F(DiscInstallTest, BadManifestsAreRefused) {
  struct Case {
    const char* name;
    std::string manifest;
    const char* logged;
  } cases[] = {
      {"count mismatch", "revision 7\ncount 3\ncatalog\n    strip\n        id 0\n        media 0\n        length 5\n"
                         "    strip\n        id 1\n        media 0\n        length 5\n",
       "invalid manifest(count mismatch!"},
      {"no catalog", "revision 7\ncount 0\n", "invalid manifest(count mismatch!"},
      {"length 0", "revision 7\ncount 1\ncatalog\n    strip\n        id 0\n        media 0\n        length 0\n",
       "invalid strip record 0"},
      {"no media", "revision 7\ncount 1\ncatalog\n    strip\n        id 0\n        length 9\n", "invalid strip record 0"},
      {"no revision", "count 1\ncatalog\n    strip\n        id 0\n        media 0\n        length 9\n",
       "invalid manifest(rev,cnt)!"},
      {"not compressed", "revision 7\ncount 1\ncatalog\n    strip\n        id 0\n        media 0\n        length 9\n",
       "7to7_pak_c00 is not compressed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir root;
    cvtest::WriteText(root / "manifest.g", c.manifest);
    cvtest::WriteText(root / "7to7_pak_c00", "plain bytes");
    cvtest::InFolder in(root.path());
    cvtest::LogRecorder log;
    int32_t revision = -1;
    EXPECT_FALSE(app_->MergeStrips(".", &revision));
    EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    EXPECT_FALSE(cvtest::Exists(root / "game_pak"));
  }
  cvtest::TempDir empty;
  cvtest::InFolder in(empty.path());
  cvtest::LogRecorder log;
  EXPECT_FALSE(app_->MergeStrips(".", nullptr));
  EXPECT_TRUE(log.Contains("Can't open ./manifest.g!")) << log.All();
}

// Two strips whose recorded lengths are each accepted, but whose sum passes the largest file size:
// the merge fails, logged, before any output is made.
TEST_F(DiscInstallTest, StripLengthsPastAnyFileSizeFailTheMerge) {
  cvtest::TempDir root;
  cvtest::WriteText(root / "manifest.g",
                    "revision 7\ncount 2\ncatalog\n    strip\n        id 0\n        media 0\n        length "
                    "9223372036854775807\n    strip\n        id 1\n        media 0\n        length "
                    "9223372036854775807\n");
  cvtest::WriteText(root / "7to7_pak_c00", cvtest::ReadText(Strip(0)));
  cvtest::WriteText(root / "7to7_pak_c01", cvtest::ReadText(Strip(1)));
  cvtest::InFolder in(root.path());
  cvtest::LogRecorder log;
  EXPECT_FALSE(app_->MergeStrips(".", nullptr));
  EXPECT_TRUE(log.Contains("recorded lengths add up past the largest file size at strip 1")) << log.All();
  EXPECT_TRUE(log.Contains("failed to decompress")) << log.All();
  EXPECT_FALSE(cvtest::Exists(root / "7to7_pak_de"));
  EXPECT_FALSE(cvtest::Exists(root / "game_pak"));
}

TEST_F(DiscInstallTest, StripsInTheInstallRootAreMergedAndRemoved) {
  for (int i = 0; i < strips_; ++i) cvtest::WriteText(install_ / ("7to7_pak_c0" + std::to_string(i)), cvtest::ReadText(Strip(i)));
  cvtest::WriteText(install_ / "manifest.g", Manifest([](int i) { return i; }));  // discs do not matter here
  cvtest::WriteText(install_ / "7to7_pak.keep", "named alike, also removed");
  cvtest::MakeDirs(install_ / "7to7_pak_folder");
  cvtest::InFolder in(install_.path());
  cvtest::LogRecorder log;
  ASSERT_TRUE(app_->InstallFirstTime()) << log.All();
  EXPECT_EQ(MasterTree(install_.path()), kInstall);
  EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe"), "client 7");
  for (int i = 0; i < strips_; ++i) EXPECT_FALSE(cvtest::Exists(install_ / ("7to7_pak_c0" + std::to_string(i))));
  EXPECT_FALSE(cvtest::Exists(install_ / "7to7_pak_de"));
  EXPECT_FALSE(cvtest::Exists(install_ / "7to7_pak.keep"));
  EXPECT_TRUE(cvtest::Exists(install_ / "7to7_pak_folder")) << "folders stay";
  EXPECT_FALSE(log.Contains("MessageBox")) << "no disc is asked for";
}

TEST_F(DiscInstallTest, TwoDiscsFromTheRegistryFolder) {
  cvtest::TempDir disc;
  cvtest::WriteText(disc / "manifest.g", Manifest([&](int i) { return i == strips_ - 1 ? 1 : 0; }));
  for (int i = 0; i + 1 < strips_; ++i) cvtest::WriteText(disc / ("7to7_pak_c0" + std::to_string(i)), cvtest::ReadText(Strip(i)));
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, disc.path().c_str()));
  char folder[512];
  ASSERT_TRUE(ReadInstallDiscDrive(folder, sizeof(folder)));
  EXPECT_EQ(std::string(folder), disc.path());

  cvtest::InFolder in(install_.path());
  WatchingLog log;
  log.trigger = "MessageBox [action] insert disc 2 of 2";
  std::string last = disc / ("7to7_pak_c0" + std::to_string(strips_ - 1));
  log.action = [&] {
    // Disc 2 goes in while the box is up.
    char value[512];
    EXPECT_TRUE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, value, sizeof(value)));
    EXPECT_EQ(std::string(value), disc.path()) << "not cleared before the merge is complete";
    cvtest::WriteText(last, cvtest::ReadText(Strip(strips_ - 1)));
  };
  ASSERT_TRUE(app_->InstallFirstTime()) << log.All();
  EXPECT_EQ(log.action, nullptr) << "the second disc was asked for";
  EXPECT_EQ(MasterTree(install_.path()), kInstall);
  EXPECT_EQ(cvtest::ReadText(install_ / "bin32/Lumenfield.exe"), "client 7");
  char value[512];
  EXPECT_TRUE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, value, sizeof(value)));
  EXPECT_STREQ(value, "");
  EXPECT_FALSE(ReadInstallDiscDrive(folder, sizeof(folder)));
  EXPECT_TRUE(cvtest::Exists(last)) << "the disc is never written to";
}

// A merge that a kill or crash cut short after its pak became game_pak (before the client files
// were extracted, or before the strips or the disc's note went) is finished at the next start:
// the client files come out of game_pak, then the strips or the note go. A game_pak with neither
// beside it is left as it is.
TEST_F(DiscInstallTest, AMergeCutShortIsFinishedAtTheNextStart) {
  struct Row {
    const char* what;
    bool strips;  // the strips and the manifest still in the install root
    bool disc;    // the disc still noted in the registry
  };
  for (const Row& row : {Row{"strips left in the install root", true, false}, Row{"the disc still noted", false, true},
                         Row{"nothing left over", false, false}}) {
    SCOPED_TRACE(row.what);
    cvtest::TempDir root;
    cvtest::TempDir disc;
    cvtest::WriteText(root / "game_pak", cvtest::ReadText(pak_));
    cvtest::WriteText(root / "manifest.g", Manifest([](int i) { return i; }));
    if (row.strips) {
      for (int i = 0; i < strips_; ++i) cvtest::WriteText(root / ("7to7_pak_c0" + std::to_string(i)), cvtest::ReadText(Strip(i)));
    }
    ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue,
                               row.disc ? disc.path().c_str() : ""));
    cvtest::InFolder in(root.path());
    cvtest::LogRecorder log;
    ASSERT_TRUE(app_->InstallFirstTime()) << log.All();
    const bool finished = row.strips || row.disc;
    EXPECT_EQ(log.Contains("was cut short after game_pak was made"), finished) << log.All();
    EXPECT_EQ(cvtest::Exists(root / "bin32/Lumenfield.exe"), finished);
    if (finished) {
      EXPECT_EQ(cvtest::ReadText(root / "bin32/Lumenfield.exe"), "client 7");
    }
    for (int i = 0; i < strips_; ++i) EXPECT_FALSE(cvtest::Exists(root / ("7to7_pak_c0" + std::to_string(i))));
    char folder[512];
    EXPECT_FALSE(ReadInstallDiscDrive(folder, sizeof(folder)));
    EXPECT_EQ(MasterTree(root.path()), kInstall);
  }
}

TEST_F(DiscInstallTest, AFailedDiscMergeEndsTheRunAndKeepsTheDisc) {
  cvtest::TempDir disc;
  cvtest::WriteText(disc / "manifest.g", Manifest([&](int i) { return i == strips_ - 1 ? 1 : 0; }));
  for (int i = 0; i + 1 < strips_; ++i) cvtest::WriteText(disc / ("7to7_pak_c0" + std::to_string(i)), cvtest::ReadText(Strip(i)));
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, disc.path().c_str()));
  cvtest::InFolder in(install_.path());
  cvtest::LogRecorder log;
  EXPECT_FALSE(app_->InstallFirstTime());
  EXPECT_TRUE(log.Contains("MessageBox [action] insert disc 2 of 2")) << log.All();
  EXPECT_TRUE(log.Contains("MessageBox [fatal error] The game could not be installed from the disc at " + disc.path()))
      << "the run does not end silently\n"
      << log.All();
  char folder[512];
  EXPECT_TRUE(ReadInstallDiscDrive(folder, sizeof(folder)));
  EXPECT_FALSE(cvtest::Exists(install_ / "game_pak"));
  // A one-character value is no disc.
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, "E"));
  EXPECT_FALSE(ReadInstallDiscDrive(folder, sizeof(folder)));
}

// An install cut short after game_pak was made whose client files can not be extracted (a file
// holds the name of their folder) ends the run with a box, at every start until it can go on; the
// disc stays noted for the next start.
TEST_F(DiscInstallTest, AFinishThatFailsEndsWithABox) {
  cvtest::TempDir root;
  cvtest::TempDir disc;
  cvtest::WriteText(root / "game_pak", cvtest::ReadText(pak_));
  cvtest::WriteText(root / "bin32", "a file in the way");
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, disc.path().c_str()));
  cvtest::InFolder in(root.path());
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    cvtest::LogRecorder log;
    EXPECT_FALSE(app_->InstallFirstTime());
    EXPECT_TRUE(log.Contains("MessageBox [fatal error] The game's install could not be finished")) << log.All();
    EXPECT_TRUE(log.Contains("disk space to install the client files")) << "counted before the extraction\n"
                                                                        << log.All();
    char folder[512];
    EXPECT_TRUE(ReadInstallDiscDrive(folder, sizeof(folder)));
  }
}

// ---- on a small disk ----

constexpr int kInstalled = 10;
constexpr int kNotInstalled = 11;

// The grandchild of the next test: a start's disc install in the install CV_TEST_INSTALL, its log in
// CV_TEST_LOG. A disk short of room for it ends it with 0, after the box.
TEST(DiscInstallSmallDisk, DISABLED_Grandchild) {
  const char* install = getenv("CV_TEST_INSTALL");
  const char* logPath = getenv("CV_TEST_LOG");
  ASSERT_TRUE(install != nullptr && logPath != nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler(logPath, nullptr));
  paktest::KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  PatchApp* app = GetPatchApp();
  app->config.use_64binaries = app->config.use_easy_anti_cheat = false;
  cvtest::InFolder in(install);
  const bool installed = app->InstallFirstTime();
  K7LogFlushToFile();
  _exit(installed ? kInstalled : kNotInstalled);
}

// The install counts the pak its strips unpack to before it reads the first strip, and the client
// files, from the merged pak's table, before it writes the first of them. A disk short of either
// ends the start with the disk-space box (exit 0): short of the pak, nothing is written and the
// strips (in the install root) or the disc's note stay; short of the client files, game_pak stays
// and the next start with room only extracts them.
TEST_F(DiscInstallTest, DISABLED_TooLittleRoomEndsWithTheBoxChild) {
  if (!cvtest::InMountNamespace()) GTEST_SKIP() << "runs in a mount namespace of its own";
  cvtest::SmallDisk disk(8 << 20);
  ASSERT_TRUE(disk.ok());
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t pakPages = (static_cast<int64_t>(cvtest::ReadText(pak_).size()) + page - 1) / page * page;
  const std::string install = disk / "install";
  cvtest::TempDir logs, disc;
  cvtest::WriteText(disc / "manifest.g", Manifest([](int) { return 0; }));
  for (int i = 0; i < strips_; ++i) {
    cvtest::WriteText(disc / ("7to7_pak_c0" + std::to_string(i)), cvtest::ReadText(Strip(i)));
  }
  auto start = [&](int64_t free, std::string* text) {
    cvtest::RemoveTree(logs / "log");
    if (free >= 0) {
      EXPECT_TRUE(disk.LeaveFree(free));
    } else {
      disk.MakeRoom();
    }
    setenv("CV_TEST_INSTALL", install.c_str(), 1);
    setenv("CV_TEST_LOG", (logs / "log").c_str(), 1);
    const int code = bulktest::RunChild("DiscInstallSmallDisk.DISABLED_Grandchild");
    unsetenv("CV_TEST_INSTALL");
    unsetenv("CV_TEST_LOG");
    disk.MakeRoom();
    *text = cvtest::ReadText(logs / "log");
    return code;
  };
  auto noted = [] {
    char folder[512];
    return ReadInstallDiscDrive(folder, sizeof(folder));
  };
  const std::string box = "MessageBox [error]";
  struct Row {
    const char* what;
    bool fromDisc;  // the strips on the disc the registry notes, else in the install root
    bool pakFits;   // room for the pak the strips unpack to, short of the client files' page
  };
  const Row rows[] = {{"from the disc, short of the pak", true, false},
                      {"strips in the install root, short of the pak", false, false},
                      {"from the disc, short of the client files", true, true},
                      {"strips in the install root, short of the client files", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(install);
    cvtest::MakeDirs(install);
    ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue,
                               row.fromDisc ? disc.path().c_str() : ""));
    if (!row.fromDisc) {
      cvtest::WriteText(install + "/manifest.g", Manifest([](int) { return 0; }));
      for (int i = 0; i < strips_; ++i) {
        cvtest::WriteText(install + "/7to7_pak_c0" + std::to_string(i), cvtest::ReadText(Strip(i)));
      }
    }
    // Free space equal to the need is short: the pak's pages, or those and the client's page.
    std::string text;
    EXPECT_EQ(start(row.pakFits ? pakPages + page : pakPages, &text), 0) << "ended with the box\n" << text;
    const char* why =
        row.pakFits ? "not enough disk space to install the client files" : "not enough disk space to install:";
    EXPECT_NE(text.find(why), std::string::npos) << text;
    EXPECT_NE(text.find(box), std::string::npos) << text;
    EXPECT_FALSE(cvtest::Exists(install + "/bin32/Lumenfield.exe"));
    EXPECT_FALSE(cvtest::Exists(install + "/7to7_pak_de"));
    EXPECT_EQ(cvtest::Exists(install + "/game_pak"), row.pakFits);
    EXPECT_EQ(noted(), row.fromDisc) << "the disc stays noted";
    for (int i = 0; i < strips_; ++i) {
      EXPECT_EQ(cvtest::Exists(install + "/7to7_pak_c0" + std::to_string(i)), !row.fromDisc) << "the strips stay";
    }

    // With room the next start completes the install, from where the last one ended.
    EXPECT_EQ(start(-1, &text), kInstalled) << text;
    EXPECT_EQ(text.find(box), std::string::npos) << text;
    EXPECT_EQ(text.find("decompressing") == std::string::npos, row.pakFits) << "a merged pak is not merged again\n"
                                                                            << text;
    EXPECT_EQ(MasterTree(install), kInstall);
    EXPECT_EQ(cvtest::ReadText(install + "/bin32/Lumenfield.exe"), "client 7");
    EXPECT_FALSE(noted());
    EXPECT_FALSE(cvtest::Exists(install + "/7to7_pak_c00"));
  }
}

TEST_F(DiscInstallTest, TooLittleRoomEndsWithTheBox) {
  cvtest::ExpectPassesInMountNamespace("DiscInstallTest.DISABLED_TooLittleRoomEndsWithTheBoxChild");
}

}  // namespace
