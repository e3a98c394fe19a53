// The download state files: checksum in front, written aside and moved into place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "download_test_support.h"
#include "patcher/engine/download_state_file.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

std::vector<char> Bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

std::string WithCrc(const std::string& payload) {
  uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
  return out + payload;
}

TEST(DownloadStateFile, Cases) {
  const std::string payload = "d4:name4:testi7ee";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;  // before the save (may be empty)
    std::vector<char> saved;                                // what is saved
    bool save;                                              // run SaveResumeFile at all
    int32_t saveResult;
    std::function<void(const std::string& path)> damage;  // between save and load
    int32_t loadResult;
    const char* logged;  // a log line expected (null: none at all)
    std::string fileAfter;  // the bytes at path after the save, when checked ("" not checked)
    std::string loads = "";  // the payload read back when it differs from the one saved
  };
  std::vector<Case> cases = {
      {"round trip", nullptr, Bytes(payload), true, 0, nullptr, 0, nullptr, WithCrc(payload)},
      {"empty payload is refused when read", nullptr, {}, true, 0, nullptr, 7, nullptr, WithCrc("")},
      {"flipped byte", nullptr, Bytes(payload), true, 0,
       [](const std::string& path) {
         std::string s = cvtest::ReadText(path);
         s[7] ^= 0x20;
         cvtest::WriteText(path, s);
       },
       7, "failed to load file: ", ""},
      {"short file", nullptr, {}, false, 0, [](const std::string& path) { cvtest::WriteText(path, "abcd"); }, 7,
       nullptr, ""},
      {"missing", nullptr, {}, false, 0, nullptr, 6, nullptr, ""},
      {"left-over temporary is replaced",
       [](const std::string& path) { cvtest::WriteText(path + "~", "stale bytes of an earlier write"); },
       Bytes(payload), true, 0, nullptr, 0, nullptr, WithCrc(payload)},
      {"temporary path a folder: logged, old file kept",
       [&](const std::string& path) {
         cvtest::WriteText(path, WithCrc("old"));
         mkdir((path + "~").c_str(), 0755);
         cvtest::WriteText(path + "~/inside", "x");
       },
       Bytes(payload), true, 0, nullptr, 0, "ERROR: SaveFile on open", WithCrc("old"), "old"},
      {"failed move: 5, old file kept",
       [&](const std::string& path) {
         // A folder at the final path cannot be replaced by a file.
         mkdir(path.c_str(), 0755);
         cvtest::WriteText(path + "/inside", "x");
       },
       Bytes(payload), true, 5, nullptr, 6, "failed to move file: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::TempDir dir;
    std::string path = dir / "game.resume";
    cvtest::LogRecorder log;
    if (c.prepare) c.prepare(path);
    if (c.save) EXPECT_EQ(SaveResumeFile(path, c.saved), c.saveResult);
    if (!c.fileAfter.empty()) EXPECT_EQ(cvtest::ReadText(path), c.fileAfter);
    if (c.damage) c.damage(path);
    std::vector<char> loaded = {'x'};
    int32_t result = LoadResumeFile(path, loaded);
    EXPECT_EQ(result, c.loadResult);
    if (result == 0) EXPECT_EQ(loaded, c.loads.empty() ? c.saved : Bytes(c.loads));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.All();
      if (std::string(c.logged) == "failed to load file: ") EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, path)) << log.All();
    } else {
      EXPECT_EQ(log.Count(), 0u) << log.All();
    }
  }
}

}  // namespace
