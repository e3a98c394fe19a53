// Record placement and bookkeeping of the pak engine: the documented examples, growth room, name
// and size refusals (the names created equal the names looked up), searches, and the table
// written back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pak_test_support.h"
#include "common/file/file_time.h"
#include "patcher/fs/pack.h"

using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using namespace paktest;

namespace {

// Every test starts with a new, empty archive in its own temporary directory. Members are
// destroyed in reverse order, so pack_ goes first, while the directory holding its file, the log
// recorder and the key scope still exist; keep pack_ last.
class PackEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pack_.Open(Path().c_str(), Pack::kOpenCreate)); }
  std::string Path() const { return dir_ / "a.pak"; }
  // Gives the new record, or null when the name or size is refused. The size travels by pointer,
  // so the null-size case has to call AddRecord directly.
  PakFileEntry* Add(const char* name, int64_t size) { return pack_.AddRecord(name, &size); }
  // Sends the state through the file: what a test sees afterwards comes from the stored table, not
  // from memory. Look records up again after this call instead of using earlier pointers. A failed
  // ASSERT leaves only this helper, and the test itself runs on.
  void Reopen(int flags = 0) {
    ASSERT_TRUE(pack_.WriteRecordTable());
    pack_.Close();
    ASSERT_TRUE(pack_.Open(Path().c_str(), flags));
    ASSERT_TRUE(pack_.ReadRecordTable(nullptr));
  }
  // Tags each hit as folder or file and sorts the result, so expectations do not depend on the
  // tree's order, which puts the newest names first. "D:" sorts before "F:", so folders lead in
  // the expected lists.
  std::vector<std::string> Find(const char* pattern, int depth) {
    FindList list;
    pack_.FindFiles(pattern, &list, depth);
    std::vector<std::string> out;
    for (const FindEntry& e : list) out.push_back(std::string(e.isDirectory ? "D:" : "F:") + e.name.c_str());
    std::sort(out.begin(), out.end());
    return out;
  }

  KeyScope key_;
  TempDir dir_;
  LogRecorder log_;
  Pack pack_;
};

// Capacities are whole 512-byte sectors. On the curve a file gets more than its rounding: 10000
// would round to 10240 but gets 11264. The extra ends after 512 MiB, so one byte more gives a
// smaller capacity: 536870912 yields 547608576, while 536870913 yields 536871424.
TEST(PakGrowth, SizesOfTheCurveAndAboveIt) {
  struct Row {
    int64_t size, capacity;
  } rows[] = {
      {0, 0},
      {1, 512},
      {1000, 1536},
      {10000, 11264},
      {16384, 18432},
      {1048576, 1148416},
      {16777216, 17113088},
      {536870912, 547608576},
      // Above 512 MiB: the sector rounding alone, exact in 64 bits (never -1, never wrapped).
      {536870913, 536871424},
      {5368709120, 5368709120},
      {5368709121, 5368709632},
  };
  for (const Row& row : rows) EXPECT_EQ(GetGrowthSize(row.size), row.capacity) << row.size;
}

// A name counts as growing by its ending or by its folder, and upper or lower case makes no
// difference.
TEST(PakGrowth, GrowingFiles) {
  for (const char* yes : {"levels/a/heightmap.dat", "x/COVER.CTC", "t/a.dds", "m/intro.AVI",
                          "game/objects/characters/ivra/body.chr", "Game/Objects/Characters/Tolmi/x"}) {
    EXPECT_TRUE(IsGrowingFile(yes)) << yes;
  }
  // Near misses: a known ending followed by more text, an extension one letter short, and a
  // sibling of the listed character folders.
  for (const char* no : {"a/heightmap.dat.bak", "x/a.dd", "game/objects/characters/other/x", "a.txt"}) {
    EXPECT_FALSE(IsGrowingFile(no)) << no;
  }
}

TEST(PakRecordHelpers, FileSizeAndNonZeroTest) {
  PakFileEntry record;
  PakRecordInitUnused(&record);
  record.storedSize = 5000;
  record.fileSize = 4321;
  record.spare = 120;
  EXPECT_EQ(PakRecordFileSize(&record), 4321);  // the size readers see, not the stored one
  EXPECT_EQ(PakRecordFileSize(nullptr), 0);
  // Cut to 32 bits this would read 1073741825, so the check fails if the size is narrowed anywhere
  // on the way.
  record.fileSize = 5368709121ull;  // above 32 bits
  EXPECT_EQ(PakRecordFileSize(&record), 5368709121);
  struct Row {
    uint64_t value;
    bool nonZero;
  } rows[] = {{0, false}, {1, true}, {0x100000000ull, true}, {0x8000000000000000ull, true}, {~0ull, true}};
  // 0x100000000 has only zeros in its low 32 bits and would pass for zero if narrowed;
  // 0x8000000000000000 would be negative if taken as signed.
  for (const Row& row : rows) EXPECT_EQ(IsNonZero64(row.value), row.nonZero) << row.value;
}

TEST_F(PackEngineTest, PlacementExamples) {
  // Two records at the data end.
  PakFileEntry* a = Add("a.bin", 1000);
  // 600 bytes take two sectors, 1024 to 2048, which is why the data end below is 2048 and not
  // 1624.
  PakFileEntry* b = Add("b.bin", 600);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(a->spare, 24u);
  EXPECT_EQ(b->offset, 1024u);
  EXPECT_EQ(pack_.GetDataEnd(), 2048);

  // The same name again with fewer bytes stays where it is.
  PakFileEntry* c = Add("c.bin", 100);
  uint64_t at = c->offset;
  // The same record object is returned, so a pointer held by a caller stays valid. The room
  // remains one sector: 50 bytes used and 462 spare.
  EXPECT_EQ(Add("c.bin", 50), c);
  EXPECT_EQ(c->offset, at);
  EXPECT_EQ(c->storedSize, 50u);
  EXPECT_EQ(c->fileSize, 50u);
  EXPECT_EQ(c->spare, 512u - 50u);

  // More than its room: it moves, its old place becomes free, MD5 and times are cleared.
  std::memset(c->md5, 7, 16);
  // Gives the field a value that is not zero, so the check after the move can tell clearing from
  // never having been set.
  c->creationTime = 5;
  // 2000 bytes need 2048, more than the 512 at the old place. The data gets a new offset, but the
  // record object is still the same one.
  EXPECT_EQ(Add("c.bin", 2000), c);
  EXPECT_NE(c->offset, at);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->md5), 16), std::string(16, '\0'));
  EXPECT_EQ(c->creationTime, 0u);
  // FreeRecords returns copies, so this list shows the state at the call and has to be fetched
  // again after later changes.
  std::vector<PakFileEntry> free = pack_.FreeRecords();
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].offset, at);
  EXPECT_EQ(free[0].storedSize, 512u);
  EXPECT_STREQ(free[0].name, "__unused__");
}

TEST_F(PackEngineTest, FreeRecordIsSplitOrTakenWhole) {
  Add("hole", 4096);
  // Stands behind the hole, so that removing "hole" leaves a gap in front of live data rather than
  // at the data end.
  Add("tail", 10);
  ASSERT_TRUE(pack_.RemoveRecord("hole"));
  PakFileEntry* small = Add("small", 1500);  // need 1,536: under half of 4,096, split
  EXPECT_EQ(small->offset, 0u);
  EXPECT_EQ(small->spare, 36u);
  // The remainder begins where the new record's room ends: 4096 - 1536 = 2560 bytes at offset
  // 1536.
  std::vector<PakFileEntry> free = pack_.FreeRecords();
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].offset, 1536u);
  EXPECT_EQ(free[0].storedSize, 2560u);

  // This leaves two touching holes, 0 to 1536 and 1536 to 4096. Without the merge the next record,
  // needing 2560, would fit only the second one and land at 1536 instead of 0.
  ASSERT_TRUE(pack_.RemoveRecord("small"));
  pack_.Defragment();
  PakFileEntry* big = Add("big", 2500);  // need 2,560: more than half, whole
  EXPECT_EQ(big->offset, 0u);
  // The whole hole goes to the record, so its spare is 1596 and not the 60 bytes that rounding
  // alone would leave.
  EXPECT_EQ(big->spare, 4096u - 2500u);
  EXPECT_TRUE(pack_.FreeRecords().empty());
}

TEST_F(PackEngineTest, DefragmentMergesTouchingAndContainedHoles) {
  // Layout: a 0, b 512, c 1024, d 1536, e 2048 to 3072, then keep. With c still in use, a and b
  // can merge, and d and e can merge, but the two pairs cannot join.
  for (const char* n : {"a", "b", "c", "d"}) Add(n, 512);
  Add("e", 1024);
  Add("keep", 1);
  for (const char* n : {"a", "b", "d", "e"}) pack_.RemoveRecord(n);
  pack_.Defragment();
  std::vector<PakFileEntry> free = pack_.FreeRecords();
  ASSERT_EQ(free.size(), 2u);
  // Sorted by capacity, smallest first: [0,1024) then [1536,3072).
  EXPECT_EQ(free[0].offset, 0u);
  EXPECT_EQ(free[0].storedSize, 1024u);
  EXPECT_EQ(free[1].offset, 1536u);
  EXPECT_EQ(free[1].storedSize, 1536u);
  // The merged holes are part of the stored table: after reading it back, both the header's count
  // and the list show two.
  Reopen();
  EXPECT_EQ(pack_.GetHeader().unusedCount, 2);
  EXPECT_EQ(pack_.FreeRecords().size(), 2u);
}

// Equal sizes, different endings: the .dds follows the growth curve to 11264, the .txt gets plain
// sector rounding to 10240.
TEST_F(PackEngineTest, GrowingFilesGetRoom) {
  PakFileEntry* t = Add("tex/a.dds", 10000);
  EXPECT_EQ(t->storedSize + t->spare, 11264u);
  PakFileEntry* plain = Add("tex/a.txt", 10000);
  EXPECT_EQ(plain->storedSize + plain->spare, 10240u);
}

TEST_F(PackEngineTest, UnsafeNamesAndNegativeSizesAreRefused) {
  // The two names differ only in character 261. Cut to the limit they would become one and the
  // same name, so they must be refused, not shortened.
  std::string longA = std::string(260, 'a') + "1";
  std::string longB = std::string(260, 'a') + "2";
  EXPECT_EQ(Add(longA.c_str(), 10), nullptr);
  EXPECT_EQ(Add(longB.c_str(), 10), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "longer than 260")) << log_.All();
  EXPECT_NE(Add(std::string(260, 'a').c_str(), 10), nullptr);  // 260 is the longest
  for (const char* bad : {"", "/abs", "a/../b", "..", "a\\..\\b"}) EXPECT_EQ(Add(bad, 10), nullptr) << bad;
  EXPECT_EQ(Add("neg", -1), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "negative size"));
  EXPECT_EQ(pack_.AddRecord("x", nullptr), nullptr);
  // The archive stays readable.
  Reopen();
  // Only the name of exactly 260 characters was accepted, so the refused calls left no record
  // behind.
  EXPECT_EQ(pack_.UsedRecords().size(), 1u);
}

// What AddRecord creates is exactly what FindRecord and RemoveRecord serve, over every kind of
// name: created ones are found and removed, refused ones (logged with the reason) are neither
// found nor removed even when an archive from elsewhere holds them; such an archive still loads
// and keeps those records through a write-back.
TEST_F(PackEngineTest, AddRecordCreatesExactlyTheNamesThatAreFoundAndRemoved) {
  // The flags give three kinds of name: created and loaded, loaded only (a leading '.'), and
  // neither. No row is creatable without being loadable. A reason is set only for names that
  // cannot be created.
  struct Row {
    std::string name;
    bool loads;      // a table may hold it
    bool creatable;  // and so found and removed
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"a.txt", true, true, nullptr},
      {"dir/sub/file.bin", true, true, nullptr},
      {"UPPER/Case.TXT", true, true, nullptr},
      {"sub/.hidden", true, true, nullptr},
      {"sub/.git/config", true, true, nullptr},
      {"a..b", true, true, nullptr},
      {"a/./b", true, true, nullptr},
      {"a//b", true, true, nullptr},
      {"with space.txt", true, true, nullptr},
      {"\xc3\xbc/\xe5\x90\x8d.txt", true, true, nullptr},
      {std::string(259, 'n') + "x", true, true, nullptr},
      {".gitignore", true, false, "begins with '.'"},
      {".git/config", true, false, "begins with '.'"},
      {".", true, false, "begins with '.'"},
      {"./x", true, false, "begins with '.'"},
      {"...", true, false, "begins with '.'"},
      {"..a", true, false, "begins with '.'"},
      {"..", false, false, "\"..\" part"},
      {"../x", false, false, "\"..\" part"},
      {"a/../b", false, false, "\"..\" part"},
      {"a\\..\\b", false, false, "\"..\" part"},
      {"a/..", false, false, "\"..\" part"},
      {"", false, false, "empty name"},
      {"/abs", false, false, "begins with a separator"},
      {"\\abs", false, false, "begins with a separator"},
      {std::string(261, 'n'), false, false, "longer than 260"},
  };

  // A new archive: what AddRecord takes, FindRecord finds and RemoveRecord removes.
  for (const Row& row : rows) {
    SCOPED_TRACE("new archive, name \"" + row.name + "\"");
    log_.Clear();
    PakFileEntry* added = Add(row.name.c_str(), 10);
    EXPECT_EQ(added != nullptr, row.creatable);
    if (!row.creatable) {
      EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "record (" + row.name + ") refused")) << log_.All();
      EXPECT_TRUE(log_.Contains(row.reason)) << log_.All();
    }
    // Holds for both kinds of row: a created name gives back the very record that was added, a
    // refused one gives null on both sides.
    EXPECT_EQ(pack_.FindRecord(row.name.c_str()), added);
    EXPECT_EQ(pack_.RemoveRecord(row.name.c_str()), row.creatable);
    EXPECT_EQ(pack_.FindRecord(row.name.c_str()), nullptr);
    EXPECT_FALSE(pack_.RemoveRecord(row.name.c_str()));
  }
  EXPECT_TRUE(pack_.UsedRecords().empty());
  pack_.Close();

  // An archive written elsewhere that holds every name a table may hold.
  std::vector<Raw> held;
  std::vector<std::string> heldNames;
  for (const Row& row : rows) {
    if (!row.loads) continue;
    Raw r;
    r.name = row.name;
    // Taken before the push, so the records start at 0, 512, 1024 and so on, each in a sector of
    // its own. The 17 loadable rows make 8704 bytes of data.
    r.offset = 512 * held.size();
    r.stored = r.file = 10;
    held.push_back(r);
    heldNames.push_back(row.name);
  }
  std::sort(heldNames.begin(), heldNames.end());
  const std::string old = dir_ / "old.pak";
  WriteText(old, Archive(Pattern(512 * held.size(), 5), held, {}));
  auto names = [](Pack& pack) {
    std::vector<std::string> out;
    for (const PakFileEntry& r : pack.UsedRecords()) out.push_back(r.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  Pack loaded;
  ASSERT_TRUE(loaded.Open(old.c_str(), 0));
  ASSERT_TRUE(loaded.ReadRecordTable(nullptr)) << log_.All();
  EXPECT_EQ(names(loaded), heldNames);
  for (const Row& row : rows) {
    SCOPED_TRACE("loaded archive, name \"" + row.name + "\"");
    EXPECT_EQ(loaded.FindRecord(row.name.c_str()) != nullptr, row.creatable);
    // For a name such as ".gitignore" the table holds the record, yet find, remove and add all
    // turn it down, so it stays untouched. A creatable name is removed here and added again below,
    // which leaves the set of names as it was.
    EXPECT_EQ(loaded.RemoveRecord(row.name.c_str()), row.creatable);
    EXPECT_EQ(loaded.FindRecord(row.name.c_str()), nullptr);
    // Also where the archive holds the name: never made again in a form that cannot be found.
    int64_t size = 20;
    PakFileEntry* again = loaded.AddRecord(row.name.c_str(), &size);
    EXPECT_EQ(again != nullptr, row.creatable);
    EXPECT_EQ(loaded.FindRecord(row.name.c_str()), again);
  }
  ASSERT_TRUE(loaded.WriteRecordTable());
  loaded.Close();
  // Reading the file afresh shows that the write-back stored the unreachable records too, not just
  // that memory still held them.
  ASSERT_TRUE(loaded.Open(old.c_str(), Pack::kOpenReadOnly));
  ASSERT_TRUE(loaded.ReadRecordTable(nullptr)) << log_.All();
  EXPECT_EQ(names(loaded), heldNames) << "records no lookup serves are kept as they were";
}

TEST_F(PackEngineTest, RoomAbove4GiBIsNeverTruncated) {
  // A 5 GiB record shrunk to one byte: its room does not fit the 32-bit spare field, so the
  // write-back splits it and the rest becomes a free region. The file stays sparse.
  PakFileEntry* big = Add("big.bin", 5368709120);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(pack_.GetDataEnd(), 5368709120);
  // The record keeps all of its 5 GiB in memory, where spare can hold 5368709119; the 32-bit field
  // in the file ends at 4294967295.
  EXPECT_EQ(Add("big.bin", 1), big);
  EXPECT_EQ(big->spare, 5368709119u);
  // Lands at 5368709120, behind the big record's room: until the write-back splits it, that room
  // is not free for others.
  Add("after.bin", 100);
  Reopen();
  PakFileEntry* back = pack_.FindRecord("big.bin");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->storedSize, 1u);
  // After the split the record keeps one sector, 1 byte used and 511 spare, and the free region
  // starts at 512.
  EXPECT_EQ(back->spare, 511u);
  std::vector<PakFileEntry> free = pack_.FreeRecords();
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].offset, 512u);
  EXPECT_EQ(free[0].storedSize, 5368709120u - 512u);
  EXPECT_EQ(pack_.FindRecord("after.bin")->offset, 5368709120u);
  // A growing file past 512 MiB gets exactly its sector rounding.
  PakFileEntry* video = Add("m/huge.avi", 600000001);
  // 600000000 is exactly 1171875 sectors, so one byte more opens another sector and leaves 511 of
  // it.
  EXPECT_EQ(video->spare, 511u);
}

TEST_F(PackEngineTest, SearchesThroughTheTree) {
  for (const char* n : {"dir/a.txt", "dir/b.dat", "dir/sub/c.txt", "other/d.txt", "e.txt"}) Add(n, 1);
  // A pattern without wildcards is taken as a folder: "dir" lists everything below it, while
  // "dir/a.txt" names a record, not a folder, and finds nothing.
  EXPECT_EQ(Find("dir", 0), (std::vector<std::string>{"F:a.txt", "F:b.dat", "F:sub/c.txt"}));
  EXPECT_EQ(Find("dir/*.txt", 0), (std::vector<std::string>{"F:a.txt"}));
  EXPECT_EQ(Find("dir/a.txt", 0), (std::vector<std::string>{}));
  // Depth 1 folds everything deeper into one entry for its sub-folder; depth 0 above lists the
  // deeper file itself.
  EXPECT_EQ(Find("dir/*", 1), (std::vector<std::string>{"D:sub", "F:a.txt", "F:b.dat"}));
  EXPECT_EQ(Find("*.txt", -1), (std::vector<std::string>{"F:dir/a.txt", "F:dir/sub/c.txt", "F:e.txt", "F:other/d.txt"}));
  // This was the only name below sub, so the folder drops out of the listing with it.
  pack_.RemoveRecord("dir/sub/c.txt");
  EXPECT_EQ(Find("dir/*", 1), (std::vector<std::string>{"F:a.txt", "F:b.dat"}));
}

TEST_F(PackEngineTest, ReadOnlyWriteBackLeavesTheFileAlone) {
  Add("x", 1000);
  ASSERT_TRUE(pack_.WriteRecordTable());
  pack_.Close();
  std::string before = ReadText(Path());
  ASSERT_TRUE(pack_.Open(Path().c_str(), Pack::kOpenReadOnly));
  ASSERT_TRUE(pack_.ReadRecordTable(nullptr));
  Add("y", 5000);  // in memory only
  // Success is reported although nothing is written, so the result alone does not tell a caller
  // that the change reached the disk.
  EXPECT_TRUE(pack_.WriteRecordTable());
  pack_.Close();
  EXPECT_EQ(ReadText(Path()), before);
}

TEST_F(PackEngineTest, TheWriteBackRoomIsReservedAndEnough) {
  Add("x", 3000);
  ASSERT_TRUE(pack_.ReserveWriteBackRoom());
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  const int64_t reserved = st.st_size;
  EXPECT_GT(reserved, 3072) << "the table and header lie behind the data";
  // st_blocks counts 512-byte units that are really allocated. A file merely extended to this size
  // would be sparse and fail here, and the later write could still run out of disk space.
  EXPECT_GE(st.st_blocks * 512, reserved);
  ASSERT_TRUE(pack_.WriteRecordTable());
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_LE(st.st_size, reserved) << "the write-back needs no room beyond the reservation";
}

TEST_F(PackEngineTest, CountsFollowEveryOperation) {
  Add("a", 10);
  Add("b", 10);
  // The header in memory follows each add and remove at once, with no write-back in between.
  EXPECT_EQ(pack_.GetHeader().usedCount, 2);
  pack_.RemoveRecord("a");
  EXPECT_EQ(pack_.GetHeader().usedCount, 1);
  EXPECT_EQ(pack_.GetHeader().unusedCount, 1);
  EXPECT_FALSE(pack_.RemoveRecord("a"));
  EXPECT_FALSE(pack_.RemoveRecord(".hidden"));
  EXPECT_EQ(pack_.FindRecord(".b"), nullptr);
  // One used and one free record exist at this point, and the list holds only the used one.
  EXPECT_EQ(pack_.ListRecords().size(), 1u);
}

}  // namespace

namespace {

TEST_F(PackEngineTest, StatisticsPerCapacityClass) {
  Add("a", 1000);  // room 1,024
  Add("b", 2048);  // room 2,048
  Add("c", 1024);
  Add("d", 5000);  // room 5,120: no class
  // Its 1024 bytes become a free record, which counts as fully used in the "unused records" part
  // of the output.
  pack_.RemoveRecord("c");
  EXPECT_EQ(FormatSizeText(1073741824), "1G");
  EXPECT_EQ(FormatSizeText(805306368), "768M");
  // Sizes are cut down to whole units, so one byte short of 4 GiB gives 3G, and anything below 1K
  // gives an empty text.
  EXPECT_EQ(FormatSizeText(4294967295u), "3G");
  EXPECT_EQ(FormatSizeText(1023), "");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(pack_.PrintStatistics());
  std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 tests for a prefix. 1000 of 1024 bytes gives 97.656250%.
  // The record count of 3 includes d, although no class lists it.
  EXPECT_EQ(out.rfind("pack file records(3)!\n\t0th: (bound = 1K), (utilization = 97.656250%\n"
                      "\t1th: (bound = 2K), (utilization = 100.000000%\n\t2th: (bound = 4K), (utilization = 0.000000%\n", 0),
            0u)
      << out;
  size_t unused = out.find("unused records(1)!\n\t0th: (bound = 1K), (utilization = 100.000000%\n");
  EXPECT_NE(unused, std::string::npos) << out;
  EXPECT_NE(out.find("\t22th: (bound = 3G), (utilization = 0.000000%\n"), std::string::npos) << out;
  EXPECT_EQ(RecordBoundTable[7].bound, 262144u);  // no class for 128 KiB
}

TEST_F(PackEngineTest, DirectWritesStayInTheRecordsRoom) {
  PakFileEntry* r = Add("x", 1000);
  int64_t pos = 0;
  int64_t n = 1000;
  std::string text(1000, 'q');
  ASSERT_TRUE(pack_.WriteDirect(r, text.data(), &n, &pos));
  EXPECT_EQ(pos, 1000);
  n = 100;
  // The limit applies to position plus length: 100 bytes alone would fit, but the first write
  // moved pos to 1000.
  EXPECT_FALSE(pack_.WriteDirect(r, text.data(), &n, &pos));  // 1,100 > room 1,024
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "(x): unbounded writing is forbidden!"));
  std::string back(1000, '\0');
  // Reading uses the same kind of running position, so it has to go back to the start of the
  // record.
  pos = 0;
  EXPECT_EQ(pack_.ReadEntryData(r, back.data(), 1000, &pos), 1000);
  EXPECT_EQ(back, text);
}

TEST_F(PackEngineTest, HostFileTimesFromARecord) {
  // A copy, not a pointer into the table, because the archive is closed and reopened before the
  // record is used.
  PakFileEntry record = *Add("x", 10);
  // File times count 10,000,000 units per second, so this is 1,600,000,000 seconds after the Unix
  // epoch, the value st_mtime must show.
  record.lastWriteTime = kCvFileTimeUnixEpoch + 10000000ull * 1600000000ull;
  const PakFileEntry* r = &record;
  std::string host = dir_ / "host.txt";
  cvtest::WriteText(host, "h");
  pack_.Close();
  ASSERT_TRUE(pack_.Open(Path().c_str(), 0));  // the archive's own open mode: an existing file
  // The record table was not read after reopening: the times come from the record passed in, not
  // from a lookup in the archive.
  EXPECT_TRUE(pack_.SetHostFileTimes(r, host.c_str()));
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_FALSE(pack_.SetHostFileTimes(r, (dir_ / "missing").c_str()));
}

}  // namespace
