// Random runs of adds, grows, shrinks, removals, writes and reopenings against a model that maps
// names to bytes: every byte and digest survives, every byte below the data end lies in exactly
// one room, and a reopening finds the rooms and free space as they were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/digest/md5.h"
#include "pack_layout.h"
#include "pak_test_support.h"
#include "patcher/fs/pack.h"

using cvtest::TempDir;
using namespace paktest;

namespace {

void CheckLayout(Pack& pack) { ASSERT_EQ(RoomFaults(pack), ""); }

TEST(PackModel, RandomRunsKeepEveryByte) {
  KeyScope key;
  TempDir dir;
  std::string path = dir / "m.pak";
  std::mt19937 rng(20261216);
  const char* names[] = {"a.txt", "b/c.dds", "b/d.bin", "e/f/g.avi", "h", "heightmap.dat", "i/j.k", "l/m.n",
                         "game/objects/characters/ivra/x.chr", "o/p.q", "r", "s/t.u"};
  std::map<std::string, std::string> model;
  auto pack = std::make_unique<Pack>();
  ASSERT_TRUE(pack->Open(path.c_str(), Pack::kOpenCreate));
  for (int step = 0; step < 1500; ++step) {
    std::string name = names[rng() % 12];
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // Add or rewrite with new bytes of a random size (grow, shrink, same).
      size_t size = rng() % 4 == 0 ? rng() % 300000 : rng() % 5000;
      std::string text = Pattern(size, static_cast<unsigned>(step));
      int64_t n = static_cast<int64_t>(size);
      PakFileEntry* r = pack->AddRecord(name.c_str(), &n);
      ASSERT_NE(r, nullptr);
      int64_t pos = 0;
      // In pieces of random sizes.
      while (pos < n) {
        int64_t piece = std::min<int64_t>(n - pos, 1 + rng() % 70000);
        ASSERT_EQ(pack->WriteEntryData(r, text.data() + pos, piece, &pos), piece);
      }
      uint8_t digest[16];
      md5(text.data(), static_cast<int>(text.size()), digest);
      PakRecordSetMd5(r, digest);
      model[name] = text;
    } else if (op < 7) {
      EXPECT_EQ(pack->RemoveRecord(name.c_str()), model.erase(name) == 1);
    } else if (op < 8) {
      // Written back and reopened: the same records, spares and free space.
      ASSERT_TRUE(pack->WriteRecordTable());
      const std::string written = PackLayout(*pack);
      pack = std::make_unique<Pack>();
      ASSERT_TRUE(pack->Open(path.c_str(), 0));
      ASSERT_TRUE(pack->ReadRecordTable(nullptr));
      ASSERT_EQ(PackLayout(*pack), written) << "at step " << step;
    } else {
      PakFileEntry* r = pack->FindRecord(name.c_str());
      auto it = model.find(name);
      ASSERT_EQ(r != nullptr, it != model.end()) << name;
      if (r == nullptr) continue;
      std::string back(r->fileSize, '\0');
      int64_t pos = 0;
      ASSERT_EQ(pack->ReadEntryData(r, back.data(), static_cast<int64_t>(back.size()), &pos),
                static_cast<int64_t>(it->second.size()));
      ASSERT_TRUE(back == it->second) << name << " at step " << step;
      uint8_t expected[16], stored[16];
      md5(back.data(), static_cast<int>(back.size()), expected);
      if (!back.empty()) {
        ASSERT_TRUE(PakRecordGetMd5(r, stored));
        ASSERT_EQ(std::memcmp(stored, expected, 16), 0);
      }
    }
    CheckLayout(*pack);
    ASSERT_EQ(pack->UsedRecords().size(), model.size());
  }
  ASSERT_TRUE(pack->WriteRecordTable());
  pack = std::make_unique<Pack>();
  ASSERT_TRUE(pack->Open(path.c_str(), Pack::kOpenReadOnly));
  ASSERT_TRUE(pack->ReadRecordTable(nullptr));
  for (const auto& [name, text] : model) {
    PakFileEntry* r = pack->FindRecord(name.c_str());
    ASSERT_NE(r, nullptr);
    std::string back(r->fileSize, '\0');
    int64_t pos = 0;
    pack->ReadEntryData(r, back.data(), static_cast<int64_t>(back.size()), &pos);
    EXPECT_TRUE(back == text) << name;
  }
  CheckLayout(*pack);
}

}  // namespace
