// Record data through the per-thread windows: pieces of odd sizes, writes that start inside a
// sector, stale windows after other threads' rewrites, moves and removals, failing host transfers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/file/file_utils.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "pak_test_support.h"
#include "patcher/fs/pack.h"

using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using namespace paktest;

namespace {

class PackTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pack_.Open(Path().c_str(), Pack::kOpenCreate)); }
  std::string Path() const { return dir_ / "a.pak"; }
  PakFileEntry* Add(const char* name, int64_t size) { return pack_.AddRecord(name, &size); }
  // Writes text in pieces of the given sizes (cycled), from position 0.
  void WritePieces(PakFileEntry* r, const std::string& text, const std::vector<int64_t>& pieces) {
    int64_t pos = 0;
    size_t i = 0;
    while (pos < static_cast<int64_t>(text.size())) {
      int64_t n = std::min<int64_t>(pieces[i++ % pieces.size()], static_cast<int64_t>(text.size()) - pos);
      int64_t before = pos;
      ASSERT_EQ(pack_.WriteEntryData(r, text.data() + pos, n, &pos), n);
      ASSERT_EQ(pos, before + n) << "the position moves by the bytes written";
    }
  }
  std::string ReadPieces(PakFileEntry* r, const std::vector<int64_t>& pieces) {
    std::string out;
    int64_t pos = 0;
    size_t i = 0;
    for (;;) {
      int64_t n = pieces[i++ % pieces.size()];
      std::string chunk(static_cast<size_t>(n), '\0');
      int64_t got = pack_.ReadEntryData(r, chunk.data(), n, &pos);
      if (got == 0) break;
      out.append(chunk.data(), static_cast<size_t>(got));
    }
    return out;
  }
  std::string ReadAll(PakFileEntry* r) {
    std::string out(r->fileSize, '\0');
    int64_t pos = 0;
    out.resize(static_cast<size_t>(pack_.ReadEntryData(r, out.data(), static_cast<int64_t>(out.size()), &pos)));
    return out;
  }

  KeyScope key_;
  TempDir dir_;
  LogRecorder log_;
  Pack pack_;
};

TEST_F(PackTransferTest, SizesAroundSectorAndWindowInOddPieces) {
  const int64_t sizes[] = {1, 511, 512, 513, 1048575, 1048576, 1048577, 2500000};
  const std::vector<std::vector<int64_t>> pieceSets = {{1048576}, {4096}, {511, 513, 1000}, {777777}, {1, 4095, 300001}};
  int n = 0;
  for (int64_t size : sizes) {
    for (const auto& pieces : pieceSets) {
      if (size > 1048577 && pieces[0] == 1) continue;  // byte pieces over MiBs add nothing
      std::string name = "f" + std::to_string(n++);
      std::string text = Pattern(static_cast<size_t>(size), static_cast<unsigned>(n));
      PakFileEntry* r = Add(name.c_str(), size);
      ASSERT_NE(r, nullptr);
      WritePieces(r, text, pieces);
      EXPECT_EQ(r->storedSize, static_cast<uint64_t>(size));
      EXPECT_EQ(r->fileSize, static_cast<uint64_t>(size));
      EXPECT_EQ(ReadPieces(r, pieces), text) << name << " size " << size << " piece " << pieces[0];
    }
  }
  ASSERT_TRUE(pack_.WriteRecordTable());
  // The bytes sit at the records' offsets without gaps, padded with zeros to the sector.
  std::string file = ReadText(Path());
  PakFileEntry* r = pack_.FindRecord("f0");
  EXPECT_EQ(file.substr(r->offset, 1), Pattern(1, 1));
  EXPECT_EQ(file.substr(r->offset + 1, 511), std::string(511, '\0'));
}

TEST_F(PackTransferTest, WriteInsideASectorKeepsItsEarlierBytes) {
  PakFileEntry* r = Add("x", 2048);
  std::string text = Pattern(2048, 3);
  int64_t pos = 0;
  ASSERT_EQ(pack_.WriteEntryData(r, text.data(), 700, &pos), 700);
  EXPECT_EQ(pos, 700);
  ASSERT_EQ(pack_.WriteEntryData(r, text.data() + 700, 1348, &pos), 1348);
  EXPECT_EQ(ReadAll(r), text);
  // Seeking back into the middle and rewriting a little truncates there and keeps the rest before.
  pos = 100;
  std::string patch = "PATCH";
  ASSERT_EQ(pack_.WriteEntryData(r, patch.data(), 5, &pos), 5);
  EXPECT_EQ(r->fileSize, 105u);
  EXPECT_EQ(ReadAll(r), text.substr(0, 100) + patch);
}

TEST_F(PackTransferTest, WritingPastTheRoomAndEmptyWrites) {
  PakFileEntry* r = Add("x", 1024);
  std::string text(1025, 'a');
  int64_t pos = 0;
  EXPECT_EQ(pack_.WriteEntryData(r, text.data(), 1025, &pos), 0);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "(x): unbounded writing is forbidden!"));
  EXPECT_EQ(r->storedSize, 1024u);
  EXPECT_EQ(pack_.WriteEntryData(r, text.data(), 1024, &pos), 1024);
  pos = 300;
  EXPECT_EQ(pack_.WriteEntryData(r, text.data(), 0, &pos), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(r->storedSize, 300u);
  EXPECT_EQ(r->spare, 724u);
  int64_t at = 300;
  char c;
  EXPECT_EQ(pack_.ReadEntryData(r, &c, 1, &at), 0);  // at the file size
  at = 290;
  char rest[64];
  EXPECT_EQ(pack_.ReadEntryData(r, rest, 64, &at), 10);
  // Huge lengths are not refused: they are cut to what the record holds.
  at = 0;
  std::string all(300, '\0');
  EXPECT_EQ(pack_.ReadEntryData(r, all.data(), int64_t(3) << 30, &at), 300);
}

TEST_F(PackTransferTest, DataWriteClearsTheDigestUntilItIsSetAgain) {
  PakFileEntry* r = Add("x", 100);
  int64_t pos = 0;
  pack_.WriteEntryData(r, std::string(100, 'a').data(), 100, &pos);
  uint8_t digest[16];
  std::memset(digest, 9, 16);
  PakRecordSetMd5(r, digest);
  PakFileEntry copy = *r;
  // An in-place rewrite that dies half way: the record must not look unchanged.
  pos = 0;
  pack_.WriteEntryData(r, std::string(50, 'b').data(), 50, &pos);
  Add("x", 100);
  EXPECT_FALSE(PakRecordHasSameContent(r, &copy));
  uint8_t out[16];
  EXPECT_FALSE(PakRecordGetMd5(r, out));
}

// A reader thread keeps its window of a small record; these rewrite the record from another
// thread in three ways and check that the reader sees the new bytes.
TEST_F(PackTransferTest, WindowsNeverServeStaleBytes) {
  PakFileEntry* r = Add("x", 1000);
  int64_t pos = 0;
  pack_.WriteEntryData(r, std::string(1000, 'a').data(), 1000, &pos);
  ASSERT_EQ(ReadAll(r), std::string(1000, 'a'));

  // Rewritten in place by another thread.
  std::thread([&] {
    int64_t p = 0;
    pack_.WriteEntryData(r, std::string(1000, 'b').data(), 1000, &p);
  }).join();
  EXPECT_EQ(ReadAll(r), std::string(1000, 'b'));

  // Moved (grown) and written by another thread.
  std::thread([&] {
    int64_t size = 5000;
    ASSERT_EQ(pack_.AddRecord("x", &size), r);
    int64_t p = 0;
    pack_.WriteEntryData(r, std::string(5000, 'c').data(), 5000, &p);
  }).join();
  EXPECT_EQ(ReadAll(r), std::string(5000, 'c'));

  // Removed, and a new record of the same name at the same address.
  uint64_t offset = r->offset;
  PakFileEntry* again = nullptr;
  std::thread([&] {
    ASSERT_TRUE(pack_.RemoveRecord("x"));
    int64_t size = 5000;
    again = pack_.AddRecord("x", &size);
    int64_t p = 0;
    pack_.WriteEntryData(again, std::string(5000, 'd').data(), 5000, &p);
  }).join();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->offset, offset);
  EXPECT_EQ(ReadAll(again), std::string(5000, 'd'));
  // The removed record moves no bytes, and its handle-held pointer stays valid.
  int64_t p = 0;
  char c;
  EXPECT_EQ(pack_.ReadEntryData(r, &c, 1, &p), 0);
  EXPECT_EQ(pack_.WriteEntryData(r, "z", 1, &p), 0);
  EXPECT_TRUE(Pack::IsRemoved(r));
  EXPECT_EQ(ReadAll(again), std::string(5000, 'd'));
}

TEST_F(PackTransferTest, ReadsOfACutArchiveEndInsteadOfLooping) {
  PakFileEntry* r = Add("x", 3000000);
  std::string text = Pattern(3000000, 5);
  int64_t pos = 0;
  ASSERT_EQ(pack_.WriteEntryData(r, text.data(), 3000000, &pos), 3000000);
  // The host file loses its end behind the engine's back.
  ASSERT_EQ(truncate(Path().c_str(), 1500000), 0);
  for (int64_t piece : {int64_t(4096), int64_t(3000000)}) {
    std::string out;
    int64_t at = 0;
    std::string chunk(static_cast<size_t>(piece), '\0');
    for (int i = 0; i < 2000; ++i) {
      int64_t got = pack_.ReadEntryData(r, chunk.data(), piece, &at);
      if (got == 0) break;
      out.append(chunk.data(), static_cast<size_t>(got));
    }
    EXPECT_EQ(out.size(), 1500000u) << piece;
    EXPECT_EQ(out, text.substr(0, out.size()));
  }
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "(x): reading pack file(")) << log_.All();
}

TEST_F(PackTransferTest, PlaceholdersAreNeverData) {
  PakFileEntry* p = pack_.NewPlaceholder("new.txt");
  EXPECT_TRUE(Pack::IsPlaceholder(p));
  int64_t pos = 0;
  char c;
  EXPECT_EQ(pack_.ReadEntryData(p, &c, 1, &pos), 0);
  EXPECT_EQ(pack_.WriteEntryData(p, "x", 1, &pos), 0);
  Pack::FreePlaceholder(p);
  // A real empty record at offset 0 is a record, not a placeholder.
  PakFileEntry* empty = Add("empty", 0);
  EXPECT_EQ(empty->offset, 0u);
  EXPECT_FALSE(Pack::IsPlaceholder(empty));
}

TEST_F(PackTransferTest, ThreadsReadAndWriteTheirOwnRecords) {
  const int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string name = "t" + std::to_string(t) + "/" + std::to_string(i);
        std::string text = Pattern(static_cast<size_t>(1000 + 997 * i), static_cast<unsigned>(t * 100 + i));
        int64_t size = static_cast<int64_t>(text.size());
        PakFileEntry* r = pack_.AddRecord(name.c_str(), &size);
        int64_t pos = 0;
        if (r == nullptr || pack_.WriteEntryData(r, text.data(), size, &pos) != size) return;
        std::string back(text.size(), '\0');
        pos = 0;
        if (pack_.ReadEntryData(pack_.FindRecord(name.c_str()), back.data(), size, &pos) != size || back != text) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 1) << t;
  EXPECT_EQ(pack_.UsedRecords().size(), static_cast<size_t>(kThreads * 20));
}

TEST_F(PackTransferTest, WindowsEndWithTheirThreadOrTheArchive) {
  PakFileEntry* r = Add("x", 100);
  int64_t pos = 0;
  pack_.WriteEntryData(r, std::string(100, 'x').data(), 100, &pos);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      char buffer[100];
      int64_t at = 0;
      pack_.ReadEntryData(r, buffer, 100, &at);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pack_.WindowCount(), 1u) << "only this thread's window is left";
  // A thread that outlives the archive keeps nothing of it, and a new archive at the same address
  // never gets the old window.
  std::thread late([&] {
    char buffer[100];
    int64_t at = 0;
    EXPECT_EQ(pack_.ReadEntryData(r, buffer, 100, &at), 100);
    pack_.Close();
    ASSERT_TRUE(pack_.Open(Path().c_str(), 0));
    EXPECT_EQ(pack_.WindowCount(), 0u);
    IoWindow* fresh = pack_.GetCache();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->record, nullptr);
  });
  late.join();
  EXPECT_EQ(pack_.WindowCount(), 0u);
}

// Runs only in the copy of this program started below, under a file-size limit that the table
// write-back passes.
TEST(PackWriteBackFailure, DISABLED_ChildRun) {
  const char* path = getenv("CV_TEST_PAK_PATH");
  ASSERT_NE(path, nullptr) << "only runs as the started copy";
  signal(SIGXFSZ, SIG_IGN);
  KeyScope key;
  Pack pack;
  if (!pack.Open(path, 0) || !pack.ReadRecordTable(nullptr)) _exit(3);
  int64_t size = 4096;
  PakFileEntry* r = pack.AddRecord("grown.bin", &size);
  int64_t pos = 0;
  if (r == nullptr || pack.WriteEntryData(r, std::string(4096, 'g').data(), 4096, &pos) != 4096) _exit(4);
  rlimit limit{static_cast<rlim_t>(pack.GetDataEnd() + 100), static_cast<rlim_t>(pack.GetDataEnd() + 100)};
  setrlimit(RLIMIT_FSIZE, &limit);
  if (std::string(getenv("CV_TEST_PAK_STEP")) == "reserve") {
    // The disc is "full" past the limit: growing the room for a bulk copy fails before any data.
    int64_t more = 1 << 20;
    if (pack.AddRecord("more.bin", &more) == nullptr) _exit(5);
    _exit(pack.ReserveWriteBackRoom() ? 0 : 7);
  }
  _exit(pack.WriteRecordTable() ? 0 : 7);
}

TEST(PackWriteBackFailure, AFailedWriteBackOrReserveAnswersFalse) {
  KeyScope key;
  TempDir dir;
  char exe[4096];
  ASSERT_TRUE(CvGetProcessPath(exe, sizeof exe));
  for (const char* step : {"write-back", "reserve"}) {
    SCOPED_TRACE(step);
    std::string path = dir / (std::string(step) + ".pak");
    {
      Pack pack;
      ASSERT_TRUE(pack.Open(path.c_str(), Pack::kOpenCreate));
      ASSERT_TRUE(pack.WriteRecordTable());
    }
    setenv("CV_TEST_PAK_PATH", path.c_str(), 1);
    setenv("CV_TEST_PAK_STEP", step, 1);
    const char* argv[] = {exe, "--gtest_also_run_disabled_tests",
                          "--gtest_filter=PackWriteBackFailure.DISABLED_ChildRun", nullptr};
    HANDLE child = CvStartProcess(exe, argv, nullptr);
    unsetenv("CV_TEST_PAK_PATH");
    unsetenv("CV_TEST_PAK_STEP");
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(CvWaitForSyncObject(child, 60000), 0u);
    int code = -1;
    ASSERT_TRUE(CvGetExitCodeProcess(child, &code));
    CvCloseSyncObject(child);
    EXPECT_EQ(code, 7) << "the failed write must be reported";
  }
}

}  // namespace
