// The record table on disk: fixtures made with OpenSSL read by the engine and archives written by
// the engine read with OpenSSL, field by field; the key setting; hostile tables refused or cut back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack_layout.h"
#include "pak_test_support.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack.h"

using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using namespace paktest;

namespace {

class PakTableTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "a.pak") { return dir_ / name; }
  KeyScope key_;
  TempDir dir_;
  LogRecorder log_;
};

TEST(PakKey, ParsesExactlyThirtyTwoHexDigits) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"3a9107c45e22b86df01349a78c5be276", true},
      {"3A9107C45E22B86DF01349A78C5BE276", true},
      {"3a9107c45e22b86df01349a78c5be27", false},    // 31 digits
      {"3a9107c45e22b86df01349a78c5be2766", false},  // 33 digits
      {"3a9107c45e22b86df01349a78c5be27g", false},
      {" 3a9107c45e22b86df01349a78c5be27", false},
      {"", false},
  };
  for (const Row& row : rows) {
    uint8_t key[16];
    std::memset(key, 0x55, sizeof key);
    EXPECT_EQ(ParsePakArchiveKey(row.text, key), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(std::memcmp(key, kKey, 16), 0) << row.text;
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), std::string(16, '\0')) << "wiped: " << row.text;
    }
  }
  uint8_t key[16];
  EXPECT_FALSE(ParsePakArchiveKey(nullptr, key));
}

TEST_F(PakTableTest, NewEmptyArchiveIsOneHeaderBlock) {
  ASSERT_TRUE(DuskmereFileSystem::CreatePak(Path().c_str(), false));
  std::string file = ReadText(Path());
  ASSERT_EQ(file.size(), 512u);
  Parsed p = ParseArchive(file);
  EXPECT_EQ(p.header.magic, 0x4f424957u);
  EXPECT_NE(file.substr(0, 4), std::string("\x57\x49\x42\x4f", 4)) << "no plain magic on disc";
  EXPECT_EQ(Cbc(file.substr(0, 32), false), std::string("\x57\x49\x42\x4f", 4) + std::string(28, '\0'));
  EXPECT_EQ(p.tail, std::string(480, '\0'));

  // An existing file is replaced, with a message.
  WriteText(Path(), "old");
  EXPECT_TRUE(DuskmereFileSystem::CreatePak(Path().c_str(), true));
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "[DuskmereFileSystem::CreatePak]: file(" + Path() + ") already exists!"));
  EXPECT_EQ(ReadText(Path()).size(), 512u);
}

TEST_F(PakTableTest, ExampleArchiveOfTwoKilobytesBothWays) {
  // Written by the engine: one record of 1,000 bytes with a spare of 24 at offset 0.
  std::string body = Pattern(1000, 7);
  {
    Pack pack;
    ASSERT_TRUE(pack.Open(Path().c_str(), Pack::kOpenCreate));
    int64_t size = 1000;
    PakFileEntry* r = pack.AddRecord("data/x.bin", &size);
    ASSERT_NE(r, nullptr);
    int64_t pos = 0;
    ASSERT_EQ(pack.WriteEntryData(r, body.data(), 1000, &pos), 1000);
    std::memcpy(r->md5, "0123456789abcdef", 16);
    r->creationTime = 0x01d0000000000001ull;
    r->lastWriteTime = 0x01d0000000000002ull;
    ASSERT_TRUE(pack.WriteRecordTable());
  }
  std::string file = ReadText(Path());
  ASSERT_EQ(file.size(), 2048u);
  Parsed p = ParseArchive(file);
  EXPECT_EQ(p.dataEnd, 1024);
  EXPECT_EQ(p.header.used, 1);
  EXPECT_EQ(p.header.unused, 0);
  ASSERT_EQ(p.used.size(), 1u);
  EXPECT_EQ(p.used[0].name, "data/x.bin");
  EXPECT_EQ(p.used[0].offset, 0u);
  EXPECT_EQ(p.used[0].stored, 1000u);
  EXPECT_EQ(p.used[0].file, 1000u);
  EXPECT_EQ(p.used[0].spare, 24u);
  EXPECT_EQ(p.used[0].md5, "0123456789abcdef");
  EXPECT_EQ(p.used[0].created, 0x01d0000000000001ull);
  EXPECT_EQ(p.used[0].written, 0x01d0000000000002ull);
  EXPECT_EQ(file.substr(0, 1000), body);
  EXPECT_EQ(file.substr(1000, 24), std::string(24, '\0'));
  // The record's 8 bytes after 328, and the table's padding, are zero.
  EXPECT_EQ(Cbc(file.substr(1024, 336), false).substr(328), std::string(8, '\0'));
  EXPECT_EQ(file.substr(1024 + 336, 176), std::string(176, '\0'));

  // Made with OpenSSL: read by the engine field by field.
  Raw raw;
  raw.name = "bin32/y.dat";
  raw.offset = 0;
  raw.stored = raw.file = 1000;
  raw.spare = 24;
  raw.md5 = "fedcba9876543210";
  raw.created = 11;
  raw.written = 22;
  WriteText(Path("b.pak"), Archive(body + std::string(24, '\0'), {raw}, {}));
  Pack pack;
  ASSERT_TRUE(pack.Open(Path("b.pak").c_str(), Pack::kOpenReadOnly));
  ASSERT_TRUE(pack.ReadRecordTable(nullptr));
  EXPECT_EQ(pack.GetDataEnd(), 1024);
  PakFileEntry* r = pack.FindRecord("bin32/y.dat");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->offset, 0u);
  EXPECT_EQ(r->storedSize, 1000u);
  EXPECT_EQ(r->fileSize, 1000u);
  EXPECT_EQ(r->spare, 24u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->md5), 16), "fedcba9876543210");
  EXPECT_EQ(r->creationTime, 11u);
  EXPECT_EQ(r->lastWriteTime, 22u);
  std::string back(1000, '\0');
  int64_t pos = 0;
  EXPECT_EQ(pack.ReadEntryData(r, back.data(), 5000, &pos), 1000);
  EXPECT_EQ(back, body);
}

TEST_F(PakTableTest, EachRecordIsItsOwnRunFromTheZeroVector) {
  Raw a, b;
  a.name = "a";
  b.name = "b";
  b.offset = 512;
  std::string chained = Cbc(RecordBytes(a) + RecordBytes(b), true);  // one run over both: wrong
  Header h;
  h.used = 2;
  std::string file = chained + std::string(512 - 2 * 336 % 512, '\0') + HeaderBlock(h);
  WriteText(Path(), std::string(512, '\0') + file);
  Pack pack;
  ASSERT_TRUE(pack.Open(Path().c_str(), Pack::kOpenReadOnly));
  // Decrypted from the zero vector, the chained second record starts with garbage: "b" is lost.
  if (pack.ReadRecordTable(nullptr)) {
    EXPECT_EQ(pack.FindRecord("b"), nullptr);
  }

  WriteText(Path("good.pak"), Archive(std::string(1024, 'x'), {a, b}, {}));
  Pack good;
  ASSERT_TRUE(good.Open(Path("good.pak").c_str(), Pack::kOpenReadOnly));
  EXPECT_TRUE(good.ReadRecordTable(nullptr));
  EXPECT_NE(good.FindRecord("b"), nullptr);
}

TEST_F(PakTableTest, NoKeyAndWrongKey) {
  WriteText(Path(), Archive("", {}, {}));
  ClearPakArchiveKey();
  Pack pack;
  EXPECT_FALSE(pack.Open(Path().c_str(), 0));
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "no archive key is set")) << log_.All();
  EXPECT_FALSE(pack.IsOpen());

  uint8_t other[16];
  std::memcpy(other, kKey, 16);
  other[15] ^= 1;
  SetPakArchiveKey(other);
  ASSERT_TRUE(pack.Open(Path().c_str(), Pack::kOpenReadOnly));
  EXPECT_FALSE(pack.ReadRecordTable(nullptr));
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "pack file(" + Path() + ") has wrong signature!")) << log_.All();
  // Nothing of the key reaches the log.
  EXPECT_EQ(log_.All().find(kKeyHex), std::string::npos);
}

TEST_F(PakTableTest, CreateAndReadOnlyTogetherFailWithTheMessage) {
  Pack pack;
  EXPECT_FALSE(pack.Open(Path().c_str(), Pack::kOpenCreate | Pack::kOpenReadOnly));
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "can not use creat and readonly at same time."));
  EXPECT_FALSE(cvtest::Exists(Path()));
  WriteText(Path(), "x");
  log_.Clear();
  EXPECT_FALSE(pack.Open(Path().c_str(), Pack::kOpenCreate));  // create on an existing file
  EXPECT_EQ(log_.Count(), 0u) << log_.All();
}

Raw Used(const std::string& name, uint64_t offset, uint64_t size, uint32_t spare = 0) {
  Raw r;
  r.name = name;
  r.offset = offset;
  r.stored = r.file = size;
  r.spare = spare;
  return r;
}

TEST_F(PakTableTest, HostileTablesAreRefusedWithFileAndReason) {
  struct Row {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  Header negative;
  negative.used = -1;
  Header huge;
  huge.used = 1000;
  Raw noNul = Used(std::string(261, 'a'), 0, 0);
  noNul.rawName = true;
  Raw overflow = Used("o", 0xFFFFFFFFFFFFFE00ull, 0x400);
  Raw bigFile = Used("f", 0, 100);
  bigFile.file = 101;
  std::string data(2048, 'd');
  std::vector<Row> rows = {
      {"short file", std::string(511, '\0'), "file shorter than its header block"},
      {"negative count", data + HeaderBlock(negative), "negative record count"},
      {"table past the file", data + HeaderBlock(huge), "record table and header pass the file size"},
      {"name without terminator", Archive(data, {noNul}, {}), "record name without terminator"},
      {"empty name", Archive(data, {Used("", 0, 10)}, {}), "empty name"},
      {"dot-dot part", Archive(data, {Used("a/../../etc/x", 0, 10)}, {}), "\"..\" part"},
      {"leading dot-dot", Archive(data, {Used("../x", 0, 10)}, {}), "\"..\" part"},
      {"leading slash", Archive(data, {Used("/etc/x", 0, 10)}, {}), "begins with a separator"},
      {"data past the data end", Archive(data, {Used("x", 1536, 513)}, {}), "data passes the data end"},
      {"offset overflow", Archive(data, {overflow}, {}), "data passes the data end"},
      {"file size above stored", Archive(data, {bigFile}, {}), "file size above stored size"},
      {"overlapping data", Archive(data, {Used("x", 0, 1000), Used("y", 512, 100)}, {}), "data of two records overlap"},
      {"same name twice", Archive(data, {Used("x", 0, 10), Used("x", 512, 10)}, {}), "name used twice"},
      {"free record misnamed", Archive(data, {}, {Used("free", 0, 512)}), "free record with another name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = Path(std::string(row.what) + ".pak");
    WriteText(path, row.bytes);
    log_.Clear();
    Pack pack;
    ASSERT_TRUE(pack.Open(path.c_str(), Pack::kOpenReadOnly));
    MountProgress progress;
    EXPECT_FALSE(pack.ReadRecordTable(&progress));
    EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "pack file(" + path + ") refused")) << log_.All();
    EXPECT_TRUE(log_.Contains(row.reason)) << log_.All();
    EXPECT_TRUE(pack.UsedRecords().empty());
  }
}

TEST_F(PakTableTest, SparesAndFreeRecordsThatReachIntoDataAreCutBack) {
  // Data end 4096. x [0,1000) with a spare reaching into y at 1024; y [1024,1524) spare past the
  // data end; a free record inside x's data; one overlapping y; one past the data end.
  std::string data(4096, 'd');
  std::vector<Raw> used = {Used("x", 0, 1000, 2000), Used("y", 1024, 500, 100000), Used("z", 3072, 0, 512)};
  std::vector<Raw> unused = {Unused(512, 512), Unused(1536, 1536), Unused(2048, 8192), Unused(9000, 512)};
  WriteText(Path(), Archive(data, used, unused));
  Pack pack;
  ASSERT_TRUE(pack.Open(Path().c_str(), 0));
  MountProgress progress;
  ASSERT_TRUE(pack.ReadRecordTable(&progress));
  EXPECT_EQ(progress.total.load(), 7u);
  EXPECT_EQ(progress.done.load(), 7u);
  EXPECT_EQ(pack.FindRecord("x")->spare, 24u);
  EXPECT_EQ(pack.FindRecord("y")->spare, 3072u - 1524u);
  EXPECT_EQ(pack.FindRecord("z")->spare, 512u);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_WARNING, "spare of record (x) cut back")) << log_.All();
  EXPECT_TRUE(log_.ContainsAt(K7LOG_WARNING, "spare of record (y) cut back")) << log_.All();
  EXPECT_TRUE(log_.ContainsAt(K7LOG_WARNING, "free record at 512 dropped")) << log_.All();
  EXPECT_TRUE(log_.ContainsAt(K7LOG_WARNING, "free record at 2048 cut back to 512 bytes")) << log_.All();
  // Every free region now lies in no record's room and below the data end: of the holes only the
  // part behind z's room is left.
  for (const PakFileEntry& f : pack.FreeRecords()) {
    EXPECT_LE(f.offset + f.storedSize, 4096u);
    for (const PakFileEntry& r : pack.UsedRecords()) {
      EXPECT_TRUE(f.offset + f.storedSize <= r.offset || f.offset >= r.offset + r.storedSize + r.spare)
          << f.offset << " in " << r.name;
    }
  }
  ASSERT_EQ(pack.FreeRecords().size(), 1u);
  EXPECT_EQ(pack.FreeRecords()[0].offset, 3584u);
  EXPECT_EQ(pack.FreeRecords()[0].storedSize, 512u);
  // A new record cannot land on y's data, nor in any other room.
  int64_t size = 400;
  PakFileEntry* n = pack.AddRecord("n", &size);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->offset, 3584u);
}

TEST_F(PakTableTest, AnEmptyRecordInsideARoomCutsNothingAndRoundTripsKeepEveryRoom) {
  struct Row {
    const char* what;
    std::vector<Raw> used, unused;
    std::string expected;  // the layout after loading
  };
  std::vector<Row> rows = {
      // big's room [0,1024) holds the offset of the empty record e.
      {"empty record inside a spare",
       {Used("big", 0, 488, 536), Used("e", 488, 0), Used("tail", 1024, 512)},
       {},
       "big@0+488/488 spare 536; e@488+0/0 spare 0; tail@1024+512/512 spare 0; end 1536"},
      // e lies inside a free region, which stays whole.
      {"empty record inside a free region",
       {Used("e", 512, 0), Used("tail", 1024, 512)},
       {Unused(0, 1024)},
       "e@512+0/0 spare 0; tail@1024+512/512 spare 0; free@0+1024; end 1536"},
      // e starts inside big's data: its spare is room it cannot hold, and it does not cut big's.
      {"record with a spare inside another's data",
       {Used("big", 0, 600, 424), Used("e", 100, 0, 300), Used("tail", 1024, 512)},
       {},
       "big@0+600/600 spare 424; e@100+0/0 spare 0; tail@1024+512/512 spare 0; end 1536"},
      // Room that the table gives to nothing (a spare lost earlier) is free again.
      {"room described by nothing",
       {Used("a", 0, 100), Used("tail", 1024, 512)},
       {},
       "a@0+100/100 spare 0; tail@1024+512/512 spare 0; free@100+924; end 1536"},
      // A data region with an empty table: all of it is free.
      {"no records at all", {}, {}, "free@0+1536; end 1536"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = Path(std::string(row.what) + ".pak");
    WriteText(path, Archive(Pattern(1536, 3), row.used, row.unused));
    {
      Pack pack;
      ASSERT_TRUE(pack.Open(path.c_str(), 0));
      ASSERT_TRUE(pack.ReadRecordTable(nullptr));
      EXPECT_EQ(PackLayout(pack), row.expected);
      EXPECT_EQ(RoomFaults(pack), "");
      ASSERT_TRUE(pack.WriteRecordTable());
    }
    // Written back and reopened: the same records, spares and free space.
    Pack pack;
    ASSERT_TRUE(pack.Open(path.c_str(), 0));
    ASSERT_TRUE(pack.ReadRecordTable(nullptr));
    EXPECT_EQ(PackLayout(pack), row.expected);
    // A record placed over the empty one, written back and reopened, keeps all of its room.
    int64_t size = 300;
    PakFileEntry* placed = pack.AddRecord("placed", &size);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(RoomFaults(pack), "");
    ASSERT_TRUE(pack.WriteRecordTable());
    const std::string written = PackLayout(pack);
    Pack again;
    ASSERT_TRUE(again.Open(path.c_str(), Pack::kOpenReadOnly));
    ASSERT_TRUE(again.ReadRecordTable(nullptr));
    EXPECT_EQ(PackLayout(again), written);
    EXPECT_EQ(RoomFaults(again), "");
  }
}

}  // namespace
