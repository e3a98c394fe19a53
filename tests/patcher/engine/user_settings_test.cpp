// The user settings file: its 15 bytes read and written field by field, the move of the older
// name, and saves that never leave a cut file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/path/paths.h"
#include "engine_test_support.h"
#include "patcher/engine/patch_app.h"
#include "patcher/engine/user_settings.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Building the string from a range keeps zero bytes, which a C string would stop at.
void WriteBytes(const std::string& path, const Bytes& b) {
  cvtest::WriteText(path, std::string(b.begin(), b.end()));
}

Bytes ReadBytes(const std::string& path) {
  std::string s = cvtest::ReadText(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace

// Bytes 0-3 hold the legal version, low byte first, so 07 01 00 00 is 7 + 256 = 263. Byte 4 is
// auto start, 5-11 the shortcuts, 12 the 64-bit choice, 13 the flags and 14 the locale.
TEST(UserSettingsFile, LoadTable) {
  struct Row {
    const char* what;
    Bytes file;
    bool allow64;
    int32_t legal;
    bool autoStart;
    Bytes shortcuts;
    bool run64;
    int flags;
    int locale;
  } rows[] = {
      {"every field", {0x07, 0x01, 0x00, 0x00, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0x81, 8}, true, 263, true, {1, 0, 1, 0, 0, 0, 1}, true, 0x81, 8},
      {"negative version", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, true, -1, false, {0, 0, 0, 0, 0, 0, 0}, false, 1, 0},
      {"run64 without 64-bit", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, false, 3, false, {0, 0, 0, 0, 0, 0, 0}, false, 1, 0},
      {"locale -1 stored as 255", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}, true, 3, false, {0, 0, 0, 0, 0, 0, 0}, false, 1, 255},
      {"short file", {5, 0, 0, 0, 1, 1}, true, 5, true, {1, 0, 0, 0, 0, 0, 0}, false, 0, 0},
      {"long file", {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0xEE, 0xEE}, true, 9, false, {0, 0, 0, 0, 0, 0, 0}, false, 1, 4},
      {"empty file", {}, true, 0, false, {0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
  };
  for (const Row& r : rows) {
    cvtest::TempDir dir;
    WriteBytes(dir / "license.cfg", r.file);
    // The starting values 77, 0x40 and 6 differ from what the rows expect, so a field that the
    // load skips shows up. Bytes absent from a short file must read as 0, not keep these values.
    int32_t legal = 77;
    UserSettings s;
    s.flags = 0x40;
    s.locale_index = 6;
    // Even an empty file counts as loaded and zeroes the fields; compare the missing file below,
    // which returns false and changes nothing.
    ASSERT_TRUE(LoadUserSettingsFile(dir.path().c_str(), &legal, &s, r.allow64)) << r.what;
    EXPECT_EQ(legal, r.legal) << r.what;
    EXPECT_EQ(s.auto_start_client, r.autoStart) << r.what;
    EXPECT_EQ(Bytes(s.shortcut_made, s.shortcut_made + 7), r.shortcuts) << r.what;
    EXPECT_EQ(s.run_64bit_client, r.run64) << r.what;
    EXPECT_EQ(s.flags, r.flags) << r.what;
    // The locale byte is read back unsigned, so a saved -1 returns as 255 and does not survive a
    // round trip.
    EXPECT_EQ(s.locale_index, r.locale) << r.what;
  }
}

TEST(UserSettingsFile, MissingFileLeavesTheValues) {
  cvtest::TempDir dir;
  int32_t legal = 12;
  UserSettings s;
  s.auto_start_client = true;
  s.locale_index = 9;
  EXPECT_FALSE(LoadUserSettingsFile(dir.path().c_str(), &legal, &s, true));
  EXPECT_EQ(legal, 12);
  EXPECT_TRUE(s.auto_start_client);
  EXPECT_EQ(s.locale_index, 9);
}

// The settings are initialised by position: auto start, shortcuts, 64-bit choice, flags, locale.
// Reordering the members of UserSettings would shift these values.
TEST(UserSettingsFile, SaveTable) {
  struct Row {
    const char* what;
    int32_t legal;
    UserSettings s;
    bool allow64;
    Bytes want;
  } rows[] = {
      {"every field", 263, {true, {1, 0, 1, 0, 0, 0, 1}, true, 0x81, 8}, true, {0x07, 0x01, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0x81, 8}},
      {"run64 not allowed is 0", 2, {false, {}, true, 1, 0}, false, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"locale -1 is 255", 2, {false, {}, false, 1, -1}, true, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}},
      {"version -2", -2, {false, {}, false, 0, 0}, true, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    cvtest::TempDir dir;
    ASSERT_TRUE(SaveUserSettingsFile(dir.path().c_str(), r.legal, r.s, r.allow64)) << r.what;
    EXPECT_EQ(ReadBytes(dir / "license.cfg"), r.want) << r.what;
    // The new content is first written under a name holding the process id, and a finished save
    // must not leave that file behind.
    EXPECT_FALSE(cvtest::Exists(dir / ("license.cfg." + std::to_string(getpid()) + ".new"))) << r.what;
  }
}

TEST(UserSettingsFile, OlderNameMovesOnLoadAndOnSave) {
  const Bytes old = {4, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 9};
  {
    cvtest::TempDir dir;
    WriteBytes(dir / "license.log", old);
    // The filler 0x55 makes it visible that the older file replaces an existing license.cfg on
    // load.
    WriteBytes(dir / "license.cfg", Bytes(15, 0x55));
    int32_t legal = 0;
    UserSettings s;
    ASSERT_TRUE(LoadUserSettingsFile(dir.path().c_str(), &legal, &s, true));
    EXPECT_EQ(legal, 4);
    EXPECT_FALSE(cvtest::Exists(dir / "license.log"));
    EXPECT_EQ(ReadBytes(dir / "license.cfg"), old);
  }
  {
    cvtest::TempDir dir;
    WriteBytes(dir / "license.log", old);
    UserSettings s;
    s.flags = 1;
    ASSERT_TRUE(SaveUserSettingsFile(dir.path().c_str(), 6, s, true));
    // If a save left license.log in place, the next load would move it over the settings just
    // written.
    EXPECT_FALSE(cvtest::Exists(dir / "license.log"));
    EXPECT_EQ(ReadBytes(dir / "license.cfg"), (Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  }
}

// A save that cannot complete leaves the old file whole and says so.
TEST(UserSettingsFile, FailedSaveKeepsTheOldFile) {
  cvtest::TempDir dir;
  const Bytes old = {4, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 9};
  WriteBytes(dir / "license.cfg", old);
  // The temporary name is taken by a folder, so the new file cannot be made.
  mkdir((dir / ("license.cfg." + std::to_string(getpid()) + ".new")).c_str(), 0755);
  cvtest::LogRecorder log;
  UserSettings s;
  EXPECT_FALSE(SaveUserSettingsFile(dir.path().c_str(), 99, s, true));
  // The old bytes survive because license.cfg is not touched until the new file has been made.
  EXPECT_EQ(ReadBytes(dir / "license.cfg"), old);
  EXPECT_TRUE(log.Contains("failed to save user settings"));
}

TEST(UserSettingsFile, FirstRunThenLaterRuns) {
  cvtest::TempDir dir;
  CvSetSaveGameDir(dir.path().c_str());
  // The app object is shared by the whole process, so the fields this test relies on are set again
  // first.
  PatchApp* app = GetPatchApp();
  app->user_settings = UserSettings();
  app->user_settings.auto_start_client = true;
  app->service.license_version = 0;
  // No file exists yet, so this load changes nothing and the flag bit stays clear, which is what
  // makes MarkFirstRun act.
  LoadUserSettings();
  MarkFirstRun();
  // Byte 4 is 0 although auto start was true before the call, and byte 13 now carries the bit that
  // marks the first run as done.
  EXPECT_EQ(ReadBytes(dir / "license.cfg"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_FALSE(app->user_settings.auto_start_client);

  // A later run: the bit is set, so nothing is cleared or written.
  app->user_settings.auto_start_client = true;
  SaveUserSettings();
  // Memory is reset so that the flag bit and auto start can come back only from the file.
  // MarkFirstRun must follow the load, since before it the bit would look clear and the settings
  // would be wiped again.
  app->user_settings = UserSettings();
  LoadUserSettings();
  MarkFirstRun();
  EXPECT_TRUE(app->user_settings.auto_start_client);
  EXPECT_EQ(ReadBytes(dir / "license.cfg")[4], 1);
}

// Before the save-game folder is known nothing is read or written (not into the current folder).
TEST(UserSettingsFile, NoSaveGameFolderNoFile) {
  cvtest::TempDir dir;
  // With an empty folder name, a relative path would resolve to the current folder, so the test
  // moves into a temporary one where a stray file would be seen.
  cvtest::InFolder in(dir.path());
  CvSetSaveGameDir("");
  PatchApp* app = GetPatchApp();
  // Fresh settings have the first-run bit clear, so MarkFirstRun would write a file here if the
  // folder were known.
  app->user_settings = UserSettings();
  MarkFirstRun();
  SaveUserSettings();
  EXPECT_FALSE(cvtest::Exists(dir / "license.cfg"));
}
