// The torrent download through the download manager, against content servers with web seeds, a
// seeding session with a tracker, and across a stop: all inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/download_state_file.h"
#include "patcher/engine/patch_state.h"
#include "platform/ui/window_messages.h"
#include "support/loopback_listener.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"

namespace lt = libtorrent;

namespace {

constexpr int kPiece = 16384;

// Bytes the content server was asked for since its records were cleared (Range lengths, or the
// whole file for a request without one).
int64_t RequestedBytes(const cvtest::TestServers& s, int64_t wholeFile) {
  int64_t sum = 0;
  std::regex range("Range: bytes=([0-9]+)-([0-9]+)");
  for (const std::string& line : s.Records()) {
    if (line.rfind("content GET ", 0) != 0 || line.find("/announce") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, range)) {
      sum += std::stoll(m[2]) - std::stoll(m[1]) + 1;
    } else {
      sum += wholeFile;
    }
  }
  return sum;
}

// The pieces (of pieceBytes each) the content server was asked for since its records were
// cleared, marked in a table of pieces entries.
std::vector<bool> RequestedPieces(const cvtest::TestServers& s, int pieces, int64_t pieceBytes) {
  std::vector<bool> asked(static_cast<size_t>(pieces), false);
  std::regex range("Range: bytes=([0-9]+)-([0-9]+)");
  for (const std::string& line : s.Records()) {
    if (line.rfind("content GET ", 0) != 0 || line.find("/announce") != std::string::npos) continue;
    std::smatch m;
    int64_t first = 0;
    int64_t last = static_cast<int64_t>(pieces) * pieceBytes - 1;
    if (std::regex_search(line, m, range)) {
      first = std::stoll(m[1]);
      last = std::stoll(m[2]);
    }
    for (int64_t p = first / pieceBytes; p <= last / pieceBytes && p < pieces; ++p) asked[static_cast<size_t>(p)] = true;
  }
  return asked;
}

int CountGets(const cvtest::TestServers& s) {
  int n = 0;
  for (const std::string& line : s.Records())
    n += line.rfind("content GET ", 0) == 0 && line.find("/announce") == std::string::npos ? 1 : 0;
  return n;
}

void CopyFile(const std::string& from, const std::string& to) {
  cvtest::MakeDirs(to.substr(0, to.rfind('/')));
  cvtest::WriteText(to, cvtest::ReadText(from));
}

// Sets the download of the torrent files in patch_data up and starts its thread.
::testing::AssertionResult StartDownload(const std::vector<std::string>& torrentFiles) {
  PatchInfoList list(torrentFiles.size());
  for (size_t i = 0; i < torrentFiles.size(); ++i) list[i].fileName = torrentFiles[i].c_str();
  if (GetDownloadManager() == nullptr && !CreateDownloadManager()) return ::testing::AssertionFailure() << "no manager";
  if (!GetDownloadManager()->Init("x^y", &list, 0)) return ::testing::AssertionFailure() << "Init failed";
  GetDownloadManager()->StartThread();
  return ::testing::AssertionSuccess();
}

class TorrentDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << "no private network namespace";
    a = std::make_unique<cvtest::TestServers>();
    b = std::make_unique<cvtest::TestServers>();
    ASSERT_TRUE(a->ok() && b->ok());
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    mkdir("patch_data", 0755);
    GetPatchApp()->state = PS_INIT;
    GetPatchApp()->client.CdnDomains() = CdnDomainTable();
  }
  void TearDown() override {
    DestroyDownloadManager();
    GetPatchApp()->state = PS_INIT;
    ASSERT_EQ(chdir("/"), 0);
  }

  // A torrent of the given files on server a (and copied to b), its torrent file in patch_data.
  std::string Torrent(const std::string& torrentName, const std::string& name, const std::vector<cvtest::TorrentFile>& files,
                      std::vector<std::string> seeds, std::vector<std::string> trackers = {}) {
    std::string bytes = cvtest::MakeTorrent(a->ContentDir(), name, files, kPiece, seeds, trackers,
                                            work / ("patch_data/" + torrentName));
    for (const cvtest::TorrentFile& f : files) {
      std::string rel = f.path.empty() ? name : name + "/" + f.path;
      CopyFile(a->ContentDir() + "/" + rel, b->ContentDir() + "/" + rel);
    }
    return bytes;
  }

  // Starts the child test childTest on torrentName and waits until its log shows bytes done; null
  // (with the failure recorded) when it does not get there.
  HANDLE StartDownloadingChild(const char* childTest, const char* torrentName) {
    HANDLE child = dltest::StartChild(childTest, {{"CV_DL_DIR", work.path()}, {"CV_DL_TORRENT", torrentName}});
    EXPECT_NE(child, nullptr);
    if (child == nullptr) return nullptr;
    bool downloading = dltest::WaitFor(
        [&] { return std::regex_search(cvtest::ReadText(work / "child.log"), std::regex("done [1-9]")); }, 120000);
    EXPECT_TRUE(downloading) << cvtest::ReadText(work / "child.log");
    if (downloading) return child;
    kill(static_cast<pid_t>(CvGetProcessId(child)), SIGKILL);
    dltest::WaitChild(child, 10000);
    return nullptr;
  }

  // Sets the download up and runs it until the patch reaches PS_APPLYING.
  ::testing::AssertionResult Download(const std::vector<std::string>& torrentFiles, int waitMs = 120000) {
    ::testing::AssertionResult started = StartDownload(torrentFiles);
    if (!started) return started << "\n" << log.All();
    if (!dltest::WaitFor([] { return GetPatchApp()->state == PS_APPLYING; }, waitMs))
      return ::testing::AssertionFailure() << "no PS_APPLYING\n" << log.All();
    return ::testing::AssertionSuccess();
  }

  RasterDownloader* Proxy() { return static_cast<RasterDownloader*>(GetDownloadManager()->Proxy()); }

  dltest::PrivateNetwork net;
  dltest::FastProxy fast;
  dltest::LockedLog log;
  cvtest::TempDir work;
  std::unique_ptr<cvtest::TestServers> a, b;
};

TEST_F(TorrentDownload, WebSeedsOnTwoServersFillFilesCatalogAndCounters) {
  const std::string one = cvtest::PatternBytes(300000, 1);
  const std::string c0 = cvtest::PatternBytes(200000, 2);
  const std::string c1 = cvtest::PatternBytes(100003, 3);
  const std::string notes = "not a piece\n";
  std::vector<std::string> seeds = {a->ContentUrl(), b->ContentUrl()};
  Torrent("a.torrent", "3to4_pak", {{"", one}}, seeds);
  Torrent("b.torrent", "pack", {{"4to5_pak_c1", c1}, {"4to5_pak_c0", c0}, {"notes.txt", notes}}, seeds);
  const int64_t total = static_cast<int64_t>(one.size() + c0.size() + c1.size() + notes.size());

  ASSERT_TRUE(Download({"a.torrent", "b.torrent"}));
  DownloadManager* m = GetDownloadManager();
  EXPECT_NE(m->Proxy()->GetSessionStatus(), nullptr);
  EXPECT_EQ(m->GetProgress()->total.load(), total);
  EXPECT_EQ(m->GetProgress()->done.load(), total);

  // The pieces in the order they are applied; the stray file is left out, at level Error.
  std::vector<std::pair<std::vector<uint32_t>, std::string>> catalog;
  for (const auto& e : *m->GetCatalog()) catalog.push_back({{e.first.from, e.first.to, e.first.chunk}, e.second});
  EXPECT_EQ(catalog, (std::vector<std::pair<std::vector<uint32_t>, std::string>>{
                         {{3, 4, 0}, "3to4_pak"}, {{4, 5, 0}, "pack/4to5_pak_c0"}, {{4, 5, 1}, "pack/4to5_pak_c1"}}));
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "not a patch piece, left out: pack/notes.txt")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_MESSAGE, "NOTICE: begin torrent a.torrent"));

  // The two content servers are CDNs 1 and 2 (the host text holds the port); every byte came
  // from one of them, and a server that was asked for bytes has its bytes counted.
  CdnDomainTable& cdns = GetPatchApp()->client.CdnDomains();
  EXPECT_EQ(cdns.Count(), 2);
  int32_t ia = cdns.Register(a->ContentUrl());
  int32_t ib = cdns.Register(b->ContentUrl());
  EXPECT_EQ(std::min(ia, ib), 1);
  EXPECT_EQ(std::max(ia, ib), 2);
  const SourceCounters& counters = Proxy()->Counters();
  EXPECT_EQ(counters.received[0].load(), 0);
  int64_t fromA = counters.received[static_cast<size_t>(ia)].load();
  int64_t fromB = counters.received[static_cast<size_t>(ib)].load();
  EXPECT_GE(fromA + fromB, total);
  EXPECT_EQ(fromA > 0, CountGets(*a) > 0);
  EXPECT_EQ(fromB > 0, CountGets(*b) > 0);

  // Releasing the proxy saves nothing more for finished torrents and fills the transfer counters.
  m->ReleaseProxy();
  EXPECT_EQ(m->GetTransferCounters()->counters[0], 0);
  EXPECT_EQ(m->GetTransferCounters()->counters[2], fromA + fromB);
  EXPECT_TRUE(cvtest::Exists("patch_data/3to4_pak.resume"));  // saved when it finished
  // The pieces are whole on disk once the proxy is released (the window releases it before the
  // patches are applied).
  EXPECT_EQ(cvtest::ReadText("patch_data/3to4_pak"), one);
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/4to5_pak_c0"), c0);
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/4to5_pak_c1"), c1);
}

TEST_F(TorrentDownload, TorrentsDownloadOneAfterAnotherInTheirOrder) {
  // Each torrent is handed the download slot as soon as the one before has finished; the middle
  // one is slow enough (about two seconds) for the library's own queue management to run while it
  // downloads, which would start the last one early if the hand-over had upset the queue's order.
  const std::vector<std::string> names = {"20to21_pak", "21to22_pak", "22to23_pak"};
  const std::vector<std::string> bodies = {cvtest::PatternBytes(8 * kPiece, 21), cvtest::PatternBytes(32 * kPiece, 22),
                                           cvtest::PatternBytes(8 * kPiece, 23)};
  std::vector<std::string> torrents;
  for (size_t i = 0; i < names.size(); ++i) {
    torrents.push_back("q" + std::to_string(i) + ".torrent");
    Torrent(torrents.back(), names[i], {{"", bodies[i]}}, {a->ContentUrl()});
  }
  a->SetFaults(R"({"/21to22_pak": {"rate": 262144}})");
  ASSERT_TRUE(Download(torrents));
  GetDownloadManager()->ReleaseProxy();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(cvtest::ReadText("patch_data/" + names[i]), bodies[i]) << names[i];

  // They finished in their order. The download ends as soon as all are finished, so the last one
  // may end without its line (npos sorts last): a torrent that finished early would have it.
  const std::string all = log.All();
  std::vector<size_t> finished;
  for (const std::string& name : names) finished.push_back(all.find(name + " torrent finished downloading"));
  ASSERT_NE(finished[0], std::string::npos) << all;
  ASSERT_NE(finished[1], std::string::npos) << all;
  EXPECT_TRUE(std::is_sorted(finished.begin(), finished.end())) << all;
}

TEST_F(TorrentDownload, PeersFromATrackerDeliverThePieces) {
  const std::string data = cvtest::PatternBytes(400000, 7);
  std::string tracker = a->ContentUrl() + "announce";
  Torrent("p.torrent", "6to7_pak", {{"", data}}, {}, {tracker});

  // A second session seeds the files on 127.0.0.1 and announces itself to the tracker.
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  lt::session seed(lt::session_params{pack});
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(work / "patch_data/p.torrent");
  atp.save_path = a->ContentDir();
  atp.flags |= lt::torrent_flags::seed_mode;
  atp.flags &= ~lt::torrent_flags::paused;
  seed.add_torrent(std::move(atp));
  ASSERT_TRUE(dltest::WaitFor([&] {
    for (const std::string& line : a->Records())
      if (line.find("GET /announce") != std::string::npos) return true;
    return false;
  }, 60000));

  GetPatchApp()->config.allow_multiple_connections_per_ip = true;
  ASSERT_TRUE(Download({"p.torrent"}));
  const SourceCounters& counters = Proxy()->Counters();
  EXPECT_GE(counters.received[0].load(), static_cast<int64_t>(data.size()));
  for (int i = 1; i < SourceCounters::kSources; ++i) EXPECT_EQ(counters.received[static_cast<size_t>(i)].load(), 0);
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/6to7_pak"), data);
  EXPECT_EQ(GetPatchApp()->client.CdnDomains().Count(), 0);
}

// aria2 (another BitTorrent client, from Debian) seeding the files of torrentFile below contentDir
// on 127.0.0.1:port while the object lives; it ends with this process in any case.
class Aria2Seeder {
 public:
  Aria2Seeder(const std::string& torrentFile, const std::string& contentDir, int port, const std::string& logFile) {
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> args = {"/usr/bin/aria2c",
                                     "--no-conf=true",
                                     "--dir=" + contentDir,
                                     "--seed-ratio=0.0",
                                     "--bt-seed-unverified=true",
                                     "--listen-port=" + std::to_string(port),
                                     "--enable-dht=false",
                                     "--enable-dht6=false",
                                     "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false",
                                     "--file-allocation=none",
                                     "--summary-interval=0",
                                     "--stop-with-process=" + pid,
                                     "--quiet=true",
                                     "--log=" + logFile,
                                     "--log-level=info",
                                     torrentFile};
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    process_ = CvStartProcess(argv[0], argv.data(), nullptr);
  }
  ~Aria2Seeder() {
    if (process_ == nullptr) return;
    kill(static_cast<pid_t>(CvGetProcessId(process_)), SIGTERM);
    if (dltest::WaitChild(process_, 20000) == -2) kill(static_cast<pid_t>(CvGetProcessId(process_)), SIGKILL);
  }
  Aria2Seeder(const Aria2Seeder&) = delete;
  Aria2Seeder& operator=(const Aria2Seeder&) = delete;
  bool started() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;
};

TEST_F(TorrentDownload, AnotherClientBehindTheTrackerDeliversThePatchAlone) {
  // The web seed cannot be reached; the only source is a seeder of another make that announced
  // itself to the tracker. All peers are on 127.0.0.1, told apart by their ports.
  const std::string data = cvtest::PatternBytes(96 * kPiece + 100, 43);
  const std::string deadSeed = "http://127.0.0.1:" + std::to_string(cvtest::ClosedPort()) + "/";
  Torrent("i.torrent", "42to43_pak", {{"", data}}, {deadSeed}, {a->ContentUrl() + "announce"});
  Aria2Seeder seeder(work / "patch_data/i.torrent", a->ContentDir(), cvtest::ClosedPort(), work / "aria2.log");
  ASSERT_TRUE(seeder.started()) << "aria2c did not start (scripts/setup installs it)";
  ASSERT_TRUE(dltest::WaitFor([&] {
    for (const std::string& line : a->Records())
      if (line.find("GET /announce") != std::string::npos) return true;
    return false;
  }, 120000)) << cvtest::ReadText(work / "aria2.log");

  GetPatchApp()->config.allow_multiple_connections_per_ip = true;
  ASSERT_TRUE(Download({"i.torrent"})) << cvtest::ReadText(work / "aria2.log");
  const SourceCounters& counters = Proxy()->Counters();
  EXPECT_GE(counters.received[0].load(), static_cast<int64_t>(data.size()));
  for (int i = 1; i < SourceCounters::kSources; ++i) EXPECT_EQ(counters.received[static_cast<size_t>(i)].load(), 0);
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/42to43_pak"), data);
  EXPECT_FALSE(log.HasText("hash failed")) << log.All();
}

// The pieces the resume file of a torrent says are there (empty when it cannot be read).
std::vector<bool> SavedPieces(const std::string& resumePath) {
  std::vector<char> payload;
  if (LoadResumeFile(resumePath, payload) != 0) return {};
  lt::error_code ec;
  lt::add_torrent_params p = lt::read_resume_data(payload, ec);
  if (ec) return {};
  std::vector<bool> have;
  for (lt::piece_index_t i(0); i < p.have_pieces.end_index(); ++i) have.push_back(p.have_pieces[i]);
  return have;
}

// How many pieces the resume file of a torrent says are there; -1 when it cannot be read.
int HavePieces(const std::string& resumePath) {
  std::vector<char> payload;
  if (LoadResumeFile(resumePath, payload) != 0) return -1;
  std::vector<bool> have = SavedPieces(resumePath);
  return static_cast<int>(std::count(have.begin(), have.end(), true));
}

TEST_F(TorrentDownload, SavedResumeDataLetsTheNextRunFetchOnlyWhatWasLeft) {
  const std::string data = cvtest::PatternBytes(64 * kPiece, 9);
  const int64_t total = static_cast<int64_t>(data.size());
  Torrent("r.torrent", "8to9_pak", {{"", data}}, {a->ContentUrl()});
  a->SetFaults(R"({"/8to9_pak": {"rate": 262144}})");
  ASSERT_TRUE(StartDownload({"r.torrent"}));
  ASSERT_TRUE(dltest::WaitFor([] { return GetDownloadManager()->GetProgress()->done.load() >= 16 * kPiece; }, 120000))
      << log.All();
  ASSERT_EQ(GetDownloadManager()->SaveResumeData(), 0);  // the window's close
  int have = HavePieces("patch_data/8to9_pak.resume");
  ASSERT_GT(have, 0) << log.All();
  ASSERT_LT(have, 64);
  EXPECT_TRUE(cvtest::Exists("patch_data/.state"));
  // Saved once per proxy: a second save (the destruction's) writes nothing.
  ASSERT_EQ(remove("patch_data/.state"), 0);
  EXPECT_EQ(Proxy()->SaveAll(), 0);
  DestroyDownloadManager();
  EXPECT_FALSE(cvtest::Exists("patch_data/.state"));
  EXPECT_FALSE(log.HasText("MessageBox")) << log.All();  // the stop ended the thread quietly

  a->SetFaults("{}");
  a->ClearRecords();
  GetPatchApp()->state = PS_INIT;
  ASSERT_TRUE(Download({"r.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/8to9_pak"), data);
  // The server sent what was missing, no more than a few pieces in flight beyond it.
  int64_t left = total - static_cast<int64_t>(have) * kPiece;
  int64_t sent = RequestedBytes(*a, total);
  EXPECT_GE(sent, left);
  EXPECT_LE(sent, left + 4 * kPiece);
  EXPECT_LT(sent, total);
}

TEST_F(TorrentDownload, AnAnswerCutInTheMiddleOfABlockSpoilsNoPiece) {
  // A web-seed connection that closes in the middle of a block leaves the part it received with
  // the seed, for the seed's next connection. That part must reach its own block only, even when
  // the next connection first asks for the block before it and asks for more while the cut block
  // is coming in. The layout makes that happen every time: most pieces are there already (resume
  // data), so the connection's requests are short and it asks for more after every block; the
  // piece before the cut one is missing, so its first request reaches back to it.
  constexpr int kPieces = 64;
  constexpr int kCut = 33;
  constexpr int kCutBytes = 6112;
  const std::string data = cvtest::PatternBytes(kPieces * kPiece, 41);
  Torrent("c.torrent", "40to41_pak", {{"", data}}, {a->ContentUrl()});
  std::vector<int> missing = {kCut - 1, kCut};
  for (int p = 0; p < kPieces; p += 4)
    if (p < kCut - 3 || p > kCut + 2) missing.push_back(p);
  {
    lt::add_torrent_params partial;
    partial.ti = std::make_shared<lt::torrent_info>(work / "patch_data/c.torrent");
    partial.info_hashes = partial.ti->info_hashes();
    partial.save_path = "patch_data";
    partial.have_pieces.resize(kPieces, true);
    for (int p : missing) partial.have_pieces.clear_bit(lt::piece_index_t(p));
    ASSERT_EQ(SaveResumeFile("patch_data/40to41_pak.resume", lt::write_resume_data_buf(partial)), 0);
    cvtest::WriteText("patch_data/40to41_pak", data);
  }
  // The first answer comes after a while (the test acts meanwhile) and ends inside its block.
  a->SetFaults(R"({"/40to41_pak": {"delay": 2, "cut": )" + std::to_string(kCutBytes) + "}}");
  PatchInfoList list(1);
  list[0].fileName = "c.torrent";
  ASSERT_TRUE(CreateDownloadManager());
  ASSERT_TRUE(GetDownloadManager()->Init("x^y", &list, 0)) << log.All();
  // At first only the cut piece is wanted, so the first request is for it alone.
  lt::torrent_handle h = Proxy()->Session()->get_torrents().at(0);
  std::vector<lt::download_priority_t> first(kPieces, lt::dont_download);
  first[kCut] = lt::default_priority;
  h.prioritize_pieces(first);
  GetDownloadManager()->StartThread();
  ASSERT_TRUE(dltest::WaitFor([&] { return CountGets(*a) > 0; }, 120000)) << log.All();
  // With the request on its way everything is wanted again, and the server answers whole from now
  // on (the waiting answer is still cut).
  h.prioritize_pieces(std::vector<lt::download_priority_t>(kPieces, lt::default_priority));
  a->SetFaults("{}");
  ASSERT_NE(a->Records().at(0).find("Range: bytes=" + std::to_string(kCut * kPiece) + "-"), std::string::npos)
      << a->Records().at(0);

  ASSERT_TRUE(dltest::WaitFor([] { return GetPatchApp()->state == PS_APPLYING; }, 120000)) << log.All();
  const int64_t received = Proxy()->Counters().Total();
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/40to41_pak"), data);
  EXPECT_FALSE(log.HasText("hash failed")) << log.All();
  EXPECT_FALSE(log.HasText("sent bad data")) << log.All();
  // The seed still held the part when it was next connected: it was forgotten.
  EXPECT_TRUE(log.HasText("kept part of a block")) << log.All();
  // Nothing came twice but the cut block.
  EXPECT_LE(received, static_cast<int64_t>(missing.size() + 1) * kPiece) << log.All();
}

TEST_F(TorrentDownload, OneSpoiledAnswerFromTheOnlyServerDoesNotStallTheDownload) {
  // The library gives up a web seed that sent a piece failing its hash; with no other source the
  // download would wait for ever.
  const std::string data = cvtest::PatternBytes(24 * kPiece, 17);
  Torrent("v.torrent", "10to11_pak", {{"", data}}, {a->ContentUrl()});
  a->SetFaults(R"({"/10to11_pak": {"spoil": 1}})");
  ASSERT_TRUE(Download({"v.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/10to11_pak"), data);
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "hash failed")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "sent bad data: taken back")) << log.All();
}

TEST_F(TorrentDownload, OneSpoiledAnswerForAFileOfAPackDoesNotStallTheDownload) {
  // In a torrent of several files the library does not ban a web seed for a bad piece: it stops
  // asking it for that piece's file, which with a single server must not end the download.
  const std::string c0 = cvtest::PatternBytes(16 * kPiece, 31);
  const std::string c1 = cvtest::PatternBytes(16 * kPiece + 1000, 32);
  Torrent("w.torrent", "pack", {{"30to31_pak_c0", c0}, {"30to31_pak_c1", c1}}, {a->ContentUrl()});
  a->SetFaults(R"({"/pack/30to31_pak_c1": {"spoil": 1}})");
  ASSERT_TRUE(Download({"w.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/30to31_pak_c0"), c0);
  EXPECT_EQ(cvtest::ReadText("patch_data/pack/30to31_pak_c1"), c1);
  EXPECT_TRUE(log.Has(K7LOG_WARNING, "hash failed")) << log.All();
}

TEST_F(TorrentDownload, ATorrentThatGainsNothingIsCheckedAgainAndGoesOn) {
  const std::string data = cvtest::PatternBytes(24 * kPiece, 33);
  Torrent("z.torrent", "31to32_pak", {{"", data}}, {a->ContentUrl()});
  RasterTuning tuning = GetRasterTuning();
  tuning.stallMs = 1500;
  SetRasterTuning(tuning);
  // The server sends the headers and nothing more: the download stands still.
  a->SetFaults(R"({"/31to32_pak": {"stall": 0}})");
  ASSERT_TRUE(StartDownload({"z.torrent"}));
  ASSERT_TRUE(dltest::WaitFor([&] { return log.HasText("no progress on z.torrent for 1 s: checking it again"); }, 120000))
      << log.All();
  EXPECT_EQ(GetDownloadManager()->GetProgress()->done.load(), 0);
  // Once the server answers again the same run goes on to the end.
  a->SetFaults("{}");
  ASSERT_TRUE(dltest::WaitFor([] { return GetPatchApp()->state == PS_APPLYING; }, 120000)) << log.All();
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/31to32_pak"), data);
}

TEST_F(TorrentDownload, ForeignResumeDataAndADamagedStateAreIgnored) {
  const std::string x = cvtest::PatternBytes(8 * kPiece, 11);
  const std::string y = cvtest::PatternBytes(8 * kPiece, 12);
  Torrent("x.torrent", "1to2_pak", {{"", x}}, {a->ContentUrl()});
  Torrent("y.torrent", "2to3_pak", {{"", y}}, {a->ContentUrl()});
  // Resume data of torrent x claiming every piece, stored under y's name, with junk in y's file:
  // taken for y, it would pass the junk off as the patch.
  lt::add_torrent_params foreign;
  foreign.ti = std::make_shared<lt::torrent_info>(work / "patch_data/x.torrent");
  foreign.info_hashes = foreign.ti->info_hashes();
  foreign.save_path = "patch_data";
  foreign.have_pieces.resize(8, true);
  std::vector<char> bytes = lt::write_resume_data_buf(foreign);
  ASSERT_EQ(SaveResumeFile("patch_data/2to3_pak.resume", bytes), 0);
  cvtest::WriteText("patch_data/2to3_pak", std::string(y.size(), 'j'));
  // An engine state that passes its checksum but is no state at all.
  std::string junk = "this is no bencoded dictionary";
  ASSERT_EQ(SaveResumeFile("patch_data/.state", std::vector<char>(junk.begin(), junk.end())), 0);

  ASSERT_TRUE(Download({"y.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/2to3_pak"), y);
  EXPECT_TRUE(log.HasText("resume data of another torrent ignored")) << log.All();
}

TEST_F(TorrentDownload, NeverFinishingRunWaitsWithoutSpinningAndStopsQuietly) {
  // Test mode 2 never counts a torrent as finished: the loop runs until the manager goes.
  Torrent("s.torrent", "5to6_pak", {{"", cvtest::PatternBytes(4 * kPiece, 13)}}, {a->ContentUrl()});
  a->SetFaults(R"({"/5to6_pak": {"stall": 0}})");
  GetPatchApp()->config.test_mode = 2;
  ASSERT_TRUE(StartDownload({"s.torrent"}));
  ASSERT_TRUE(dltest::WaitFor([] { return GetDownloadManager()->Running(); }, 60000));
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  getrusage(RUSAGE_SELF, &after);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  EXPECT_LT(cpu, wall * 0.5) << "the download loop spins";
  EXPECT_NE(GetPatchApp()->state, PS_APPLYING);
  DestroyDownloadManager();
  EXPECT_FALSE(log.HasText("MessageBox")) << log.All();
  EXPECT_FALSE(log.HasText("unrecoverable")) << log.All();
  EXPECT_TRUE(log.HasText("download stopped")) << log.All();
}

// The child of the next test: downloads CV_DL_TORRENT in CV_DL_DIR until it is killed.
TEST(TorrentDownloadChild, DISABLED_DownloadUntilKilled) {
  const char* dir = getenv("CV_DL_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  ASSERT_EQ(chdir(dir), 0);
  auto* handler = new CvFileLogHandler("child.log", nullptr);
  CvSetLogHandler(handler);
  dltest::FastProxy fast;
  ASSERT_TRUE(StartDownload({getenv("CV_DL_TORRENT")}));
  while (true) {
    K7Log(K7LOG_ALWAYS, "done %lld", static_cast<long long>(GetDownloadManager()->GetProgress()->done.load()));
    CrySleep(100);
  }
}

TEST_F(TorrentDownload, ChildKilledUnsavedStartsOver) {
  const std::string data = cvtest::PatternBytes(32 * kPiece, 15);
  const int64_t total = static_cast<int64_t>(data.size());
  Torrent("k.torrent", "9to10_pak", {{"", data}}, {a->ContentUrl()});
  a->SetFaults(R"({"/9to10_pak": {"rate": 131072}})");
  HANDLE child = StartDownloadingChild("TorrentDownloadChild.DISABLED_DownloadUntilKilled", "k.torrent");
  ASSERT_NE(child, nullptr);
  kill(static_cast<pid_t>(CvGetProcessId(child)), SIGKILL);
  dltest::WaitChild(child, 10000);
  EXPECT_FALSE(cvtest::Exists("patch_data/9to10_pak.resume"));

  a->SetFaults("{}");
  a->ClearRecords();
  ASSERT_TRUE(Download({"k.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/9to10_pak"), data);
  EXPECT_EQ(RequestedBytes(*a, total), total);  // everything again
}

// The child of the next test: downloads CV_DL_TORRENT in CV_DL_DIR under the program's main loop
// until a close request (SIGTERM) ends the loop, then shuts down as the program does.
TEST(TorrentDownloadChild, DISABLED_DownloadUntilCloseRequest) {
  const char* dir = getenv("CV_DL_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  ASSERT_EQ(chdir(dir), 0);
  auto* handler = new CvFileLogHandler("child.log", nullptr);
  CvSetLogHandler(handler);
  dltest::FastProxy fast;
  ASSERT_TRUE(CvInitWindowMessages());
  ASSERT_TRUE(StartDownload({getenv("CV_DL_TORRENT")}));
  std::atomic<bool> looping{true};
  std::thread progress([&] {
    while (looping.load()) {
      K7Log(K7LOG_ALWAYS, "done %lld", static_cast<long long>(GetDownloadManager()->GetProgress()->done.load()));
      CrySleep(100);
    }
  });
  while (GetPatchApp()->Run()) {
  }
  looping = false;
  progress.join();
  K7Log(K7LOG_ALWAYS, "main loop ended");
  GetPatchApp()->Shutdown();
  CvShutdownWindowMessages();
  K7Log(K7LOG_ALWAYS, "shut down");
  CvSetLogHandler(nullptr);
  delete handler;
}

TEST_F(TorrentDownload, CloseRequestKeepsResumeDataAndEngineState) {
  const std::string data = cvtest::PatternBytes(48 * kPiece, 19);
  const int64_t total = static_cast<int64_t>(data.size());
  Torrent("t.torrent", "11to12_pak", {{"", data}}, {a->ContentUrl()});
  a->SetFaults(R"({"/11to12_pak": {"rate": 131072}})");
  HANDLE child = StartDownloadingChild("TorrentDownloadChild.DISABLED_DownloadUntilCloseRequest", "t.torrent");
  ASSERT_NE(child, nullptr);
  kill(static_cast<pid_t>(CvGetProcessId(child)), SIGTERM);
  EXPECT_EQ(dltest::WaitChild(child, 120000), 0) << cvtest::ReadText(work / "child.log");
  std::string childLog = cvtest::ReadText(work / "child.log");
  EXPECT_EQ(childLog.find("Fatal Error"), std::string::npos) << childLog;
  EXPECT_EQ(childLog.find("unrecoverable"), std::string::npos) << childLog;
  EXPECT_NE(childLog.find("shut down"), std::string::npos) << childLog;
  std::vector<bool> saved = SavedPieces("patch_data/11to12_pak.resume");
  int have = static_cast<int>(std::count(saved.begin(), saved.end(), true));
  ASSERT_GT(have, 0) << childLog;
  EXPECT_LT(have, 48);
  EXPECT_TRUE(cvtest::Exists("patch_data/.state"));

  // The next run goes on from there: none of the saved pieces is asked for again. (A request the
  // stopped child had sent may still reach the server's records after they are cleared; it is for
  // a piece the child did not have, so it cannot pass for a saved piece fetched again.)
  a->SetFaults("{}");
  a->ClearRecords();
  ASSERT_TRUE(Download({"t.torrent"}));
  GetDownloadManager()->ReleaseProxy();
  EXPECT_EQ(cvtest::ReadText("patch_data/11to12_pak"), data);
  std::vector<bool> asked = RequestedPieces(*a, 48, kPiece);
  for (int p = 0; p < 48; ++p) {
    bool wasSaved = static_cast<size_t>(p) < saved.size() && saved[static_cast<size_t>(p)];
    EXPECT_FALSE(wasSaved && asked[static_cast<size_t>(p)])
        << "saved piece " << p << " fetched again (" << RequestedBytes(*a, total) << " of " << total << " bytes asked)\n"
        << childLog << "\n--- next run\n" << log.All();
  }
}

}  // namespace
