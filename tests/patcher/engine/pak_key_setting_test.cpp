// The configuration's pak_key reaches the pak engine: archives open with it; a malformed value is
// reported without its text and leaves archives closed.
#include <gtest/gtest.h>

#include <string>

#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pak_key.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

// Follows a key from the configuration text through PatchApp::LoadConfigText into the process-wide
// key that creating an archive depends on. Since that key outlives a PatchApp, each test clears it
// first, and the test that sets it clears it again at the end.
const char kConfig[] =
    "webview\n"
    "    name http://127.0.0.1:1/page\n"
    "webLauncher\n"
    "    url0 http://127.0.0.1:1/cv\n"
    "pak_key 00112233445566778899AABBCCDDEEFF\n";

TEST(PakKeySetting, TheConfigurationKeyOpensArchives) {
  ClearPakArchiveKey();
  cvtest::TempDir dir;
  std::string path = dir / "game_pak";
  EXPECT_FALSE(DuskmereFileSystem::CreatePak(path.c_str(), false)) << "no key yet";
  {
    cvtest::LogRecorder log;
    PatchApp app;
    ASSERT_TRUE(app.LoadConfigText(kConfig, -1));
    EXPECT_FALSE(log.Contains("ApplyPakArchiveKey: not built yet")) << log.All();
  }
  ASSERT_TRUE(HasPakArchiveKey());
  uint8_t key[16];
  ASSERT_TRUE(CopyPakArchiveKey(key));
  // The first pair of digits, 00, lands in key[0] and the last pair, FF, in key[15].
  EXPECT_EQ(key[0], 0x00);
  EXPECT_EQ(key[15], 0xff);
  ASSERT_TRUE(DuskmereFileSystem::CreatePak(path.c_str(), false));
  Pack pack;
  EXPECT_TRUE(pack.Open(path.c_str(), Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr));
  pack.Close();
  ClearPakArchiveKey();
}

TEST(PakKeySetting, AMalformedKeyIsReportedWithoutItsText) {
  ClearPakArchiveKey();
  cvtest::LogRecorder log;
  // The text has the full 32 characters but ends in ZZ, so a check of the length alone would let
  // it through.
  ApplyPakArchiveKey("00112233445566778899aabbccddeeZZ");
  EXPECT_FALSE(HasPakArchiveKey());
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "pak_key of the configuration is not 32 hex digits")) << log.All();
  EXPECT_FALSE(log.Contains("00112233")) << log.All();
}

}  // namespace
