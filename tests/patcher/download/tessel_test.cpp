// The external downloader module (libtessel.so, loaded from beside this program) behind the
// download manager, against the local content server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/patch_state.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"

namespace {

// The tests state sizes and offsets in this unit: 20 * kPiece + 77 is 327757 bytes, 21 pieces of
// which the last holds 77 bytes.
constexpr int kPiece = 16384;

// Members go in reverse order of declaration, so the log sink outlives the servers and the work
// folder. TearDown runs before that.
class Tessel : public ::testing::Test {
 protected:
  // The tests name patch_data by relative path, so the change into the work folder must come
  // before mkdir.
  void SetUp() override {
    ASSERT_TRUE(servers.ok());
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    mkdir("patch_data", 0755);
    GetPatchApp()->state = PS_INIT;
  }
  // The manager is destroyed while the log and servers still exist, and the process leaves the
  // work folder before TempDir's turn comes.
  void TearDown() override {
    DestroyDownloadManager();
    GetPatchApp()->state = PS_INIT;
    ASSERT_EQ(chdir("/"), 0);
  }
  // The first address ends in "files" because Torrent() puts the content in that folder of the
  // server: pack/2to3_pak_c1 is asked for as /files/pack/2to3_pak_c1.
  std::string Urls() const { return servers.ContentUrl() + "files|http://127.0.0.1:1/unused^param"; }
  // The seed and tracker lists stay empty, so the torrent names no source itself; the addresses
  // reach the download through Urls() alone.
  void Torrent(const std::string& torrentName, const std::string& name, const std::vector<cvtest::TorrentFile>& files) {
    cvtest::MakeTorrent(servers.ContentDir() + "/files", name, files, kPiece, {}, {}, work / ("patch_data/" + torrentName));
  }
  // Must succeed before a test uses GetDownloadManager(). The closing 1 goes with the external
  // proxy; the torrent tests pass 0 there.
  bool Setup(const std::vector<std::string>& torrentFiles) {
    PatchInfoList list(torrentFiles.size());
    for (size_t i = 0; i < torrentFiles.size(); ++i) list[i].fileName = torrentFiles[i].c_str();
    if (!CreateDownloadManager()) return false;
    return GetDownloadManager()->Init(Urls().c_str(), &list, 1);
  }
  ::testing::AssertionResult Finish(int ms = 30000) {
    // Relies on SetUp having set PS_INIT: a state left at PS_APPLYING would end the wait at once.
    if (!dltest::WaitFor([] { return GetPatchApp()->state == PS_APPLYING; }, ms))
      return ::testing::AssertionFailure() << "no PS_APPLYING\n" << log.All();
    return ::testing::AssertionSuccess();
  }

  dltest::LockedLog log;
  cvtest::TestServers servers;
  cvtest::TempDir work;
};

TEST_F(Tessel, FetchesEveryPieceIntoPatchData) {
  const std::string one = cvtest::PatternBytes(100000, 21);
  const std::string c0 = cvtest::PatternBytes(50000, 22);
  const std::string c1 = cvtest::PatternBytes(30001, 23);
  Torrent("a.torrent", "1to2_pak", {{"", one}});
  // Chunk c1 is listed before c0 on purpose, so the catalog check below shows sorting and not just
  // the torrent's own order.
  Torrent("b.torrent", "pack", {{"2to3_pak_c1", c1}, {"2to3_pak_c0", c0}});
  ASSERT_TRUE(Setup({"a.torrent", "b.torrent"})) << log.All();
  DownloadManager* m = GetDownloadManager();
  EXPECT_EQ(m->Proxy()->IsExternal(), 1);
  EXPECT_EQ(m->SaveResumeData(), 1);  // nothing to save for the module
  // 100000 + 50000 + 30001 bytes, over both torrents.
  EXPECT_EQ(m->GetProgress()->total.load(), 180001);
  EXPECT_TRUE(m->RequestDiskCheck(0, 0));  // checked once already: true at once
  m->StartThread();
  ASSERT_TRUE(Finish());
  // The files are read with the manager still alive, so they must be whole as soon as PS_APPLYING
  // is reached.
  EXPECT_EQ(cvtest::ReadText("patch_data/1to2_pak"), one);
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/2to3_pak_c0"), c0);
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/2to3_pak_c1"), c1);
  EXPECT_EQ(m->GetProgress()->done.load(), 180001);
  std::vector<std::string> order;
  for (const auto& e : *m->GetCatalog()) order.push_back(e.second);
  EXPECT_EQ(order, (std::vector<std::string>{"1to2_pak", "pack/2to3_pak_c0", "pack/2to3_pak_c1"}));
  bool fromFirstAddress = false;
  // The whole line is compared, so a request carrying a Range would not match: a new file is asked
  // for from its start.
  for (const std::string& line : servers.Records())
    fromFirstAddress |= line == "content GET /files/pack/2to3_pak_c1 HTTP/1.1";
  EXPECT_TRUE(fromFirstAddress);
}

TEST_F(Tessel, PauseHoldsTheTransfer) {
  // 786432 bytes at 262144 a second take about three seconds, which leaves time to pause in the
  // middle.
  const std::string data = cvtest::PatternBytes(48 * kPiece, 24);
  Torrent("p.torrent", "3to4_pak", {{"", data}});
  servers.SetFaults(R"({"/files/3to4_pak": {"rate": 262144}})");
  ASSERT_TRUE(Setup({"p.torrent"}));
  DownloadManager* m = GetDownloadManager();
  m->StartThread();
  ASSERT_TRUE(dltest::WaitFor([&] { return m->GetProgress()->done.load() > 2 * kPiece; }, 10000));
  m->Pause();
  // Bytes already on their way may still be counted just after Pause(), so the figure is taken a
  // little later. In the next 800 ms a running transfer would add some 200000 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int64_t held = m->GetProgress()->done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(m->GetProgress()->done.load(), held);
  // A finished transfer would stand still too and prove nothing.
  EXPECT_LT(held, static_cast<int64_t>(data.size()));
  servers.SetFaults("{}");
  m->Resume();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(cvtest::ReadText("patch_data/3to4_pak"), data);
}

TEST_F(Tessel, DamagedBytesOnDiskAreFetchedAgain) {
  const std::string data = cvtest::PatternBytes(20 * kPiece + 77, 25);
  Torrent("d.torrent", "4to5_pak", {{"", data}});
  // A complete file from an earlier run, with one byte changed in piece 13.
  std::string damaged = data;
  // Byte 212997, in piece 13 (212992 to 229375). Flipping a bit leaves the file's length
  // unchanged, so only the content gives the damage away.
  damaged[13 * kPiece + 5] ^= 0x01;
  cvtest::WriteText("patch_data/4to5_pak", damaged);
  ASSERT_TRUE(Setup({"d.torrent"}));
  // The comparison at the end wants exactly one request, from byte 212992 to the end of the file,
  // though pieces 14 to 20 were intact.
  servers.ClearRecords();
  GetDownloadManager()->StartThread();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(cvtest::ReadText("patch_data/4to5_pak"), data);
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "tessel: piece 13 of 4to5_pak is damaged")) << log.All();
  // Only the rest from the damaged piece on came again.
  EXPECT_EQ(servers.Records(),
            (std::vector<std::string>{"content GET /files/4to5_pak HTTP/1.1 Range: bytes=" + std::to_string(13 * kPiece) + "-"}));
}

TEST_F(Tessel, ASpoiledAnswerIsFetchedAgain) {
  const std::string data = cvtest::PatternBytes(8 * kPiece, 26);
  Torrent("s.torrent", "5to6_pak", {{"", data}});
  servers.SetFaults(R"({"/files/5to6_pak": {"spoil": 1}})");
  ASSERT_TRUE(Setup({"s.torrent"}));
  GetDownloadManager()->StartThread();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(cvtest::ReadText("patch_data/5to6_pak"), data);
  // Without this line the test would also pass if no bad bytes had ever arrived.
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "tessel: piece 0 of 5to6_pak is damaged")) << log.All();
}

// The child of the next test: fetches CV_DL_TORRENT in CV_DL_DIR from CV_DL_URLS until killed.
TEST(TesselChild, DISABLED_DownloadUntilKilled) {
  const char* dir = getenv("CV_DL_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  // This is the parent's work folder, where its fixture has already made patch_data and the
  // torrent file.
  ASSERT_EQ(chdir(dir), 0);
  PatchInfoList list(1);
  list[0].fileName = getenv("CV_DL_TORRENT");
  ASSERT_TRUE(CreateDownloadManager());
  ASSERT_TRUE(GetDownloadManager()->Init(getenv("CV_DL_URLS"), &list, 1));
  GetDownloadManager()->StartThread();
  while (true) CrySleep(1000);
}

TEST_F(Tessel, KilledTransferContinuesByRange) {
  const std::string data = cvtest::PatternBytes(64 * kPiece, 26);
  Torrent("k.torrent", "5to6_pak", {{"", data}});
  servers.SetFaults(R"({"/files/5to6_pak": {"rate": 262144}})");
  HANDLE child = dltest::StartChild("TesselChild.DISABLED_DownloadUntilKilled",
                                    {{"CV_DL_DIR", work.path()}, {"CV_DL_TORRENT", "k.torrent"}, {"CV_DL_URLS", Urls()}});
  ASSERT_NE(child, nullptr);
  struct stat st;
  // The child's progress counter lives in another process, so the file's size on disk is watched
  // instead. Four of 64 pieces leave most of the four-second transfer to go.
  ASSERT_TRUE(dltest::WaitFor([] { struct stat s; return stat("patch_data/5to6_pak", &s) == 0 && s.st_size >= 4 * kPiece; }, 20000));
  kill(static_cast<pid_t>(CvGetProcessId(child)), SIGKILL);
  // The size may be read only after the child has ended; until then the file could still grow.
  dltest::WaitChild(child, 10000);
  ASSERT_EQ(stat("patch_data/5to6_pak", &st), 0);
  const int64_t kept = st.st_size;
  ASSERT_LT(kept, static_cast<int64_t>(data.size()));

  servers.SetFaults("{}");
  servers.ClearRecords();
  ASSERT_TRUE(Setup({"k.torrent"}));
  GetDownloadManager()->StartThread();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(cvtest::ReadText("patch_data/5to6_pak"), data);
  // The transfer goes on from the exact byte, not from a piece boundary: with 70000 bytes kept the
  // request says "bytes=70000-", not 65536.
  EXPECT_EQ(servers.Records(),
            (std::vector<std::string>{"content GET /files/5to6_pak HTTP/1.1 Range: bytes=" + std::to_string(kept) + "-"}));
}

}  // namespace
