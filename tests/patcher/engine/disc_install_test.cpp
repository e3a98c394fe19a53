// Disc install: manifests, a merge from strips copied into the install root, and a two-disc merge
// from the folder the registry names, the second disc put in place when the patcher asks for it.
#include <gtest/gtest.h>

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
  char folder[512];
  EXPECT_TRUE(ReadInstallDiscDrive(folder, sizeof(folder)));
  EXPECT_FALSE(cvtest::Exists(install_ / "game_pak"));
  // A one-character value is no disc.
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kInstallRegistryKey, kInstallDiscValue, "E"));
  EXPECT_FALSE(ReadInstallDiscDrive(folder, sizeof(folder)));
}

}  // namespace
