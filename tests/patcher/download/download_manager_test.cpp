// The download manager: proxy choice, catalog, disk check and its set-up failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/system_checks.h"
#include "support/test_files.h"
#include "support/test_servers.h"
#include "support/torrent_files.h"

namespace {

TEST(DownloadManagerChoice, MethodTable) {
  // The zero fill matters: the checksum below covers all 32 bytes, including those behind the
  // text.
  char mac[32] = {};
  GetMacAddressText(mac, sizeof(mac));
  // The expected answer differs between machines, so it is computed here: an odd CRC-32 of the
  // address text means the external module.
  const bool byMac = (crc32(0L, reinterpret_cast<const Bytef*>(mac), sizeof(mac)) & 1) != 0;
  struct Case {
    const char* urls;
    int32_t method;
    bool external;
  } cases[] = {
      {"http://127.0.0.1:1/t^p", 1, true},
      {"http://127.0.0.1:1/t^p", 0, false},
      {"http://127.0.0.1:1/t^p", -1, false},
      {"http://127.0.0.1:1/t^p", 3, false},
      {"http://127.0.0.1:1/t^p", 2, byMac},
      {"https://127.0.0.1:1/t^p", 1, false},  // only plain http addresses go to the module
      {"HTTP://127.0.0.1:1/t^p", 1, false},
      {"", 1, false},
      {"^p", 2, false},
      {nullptr, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.urls != nullptr ? c.urls : "(null)") + " " + std::to_string(c.method));
    EXPECT_EQ(ChooseExternalDownloader(c.urls, c.method), c.external);
  }
  // Method 2 depends on the machine only: the same answer every time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ChooseExternalDownloader("http://h/^", 2), byMac);
}

TEST(DownloadManagerCatalog, PiecesSortByTargetThenSourceThenChunk) {
  // There is one manager per process. Each test creates it before asking for the pointer and
  // destroys it at the end, so that the next test can create its own.
  ASSERT_TRUE(CreateDownloadManager());
  DownloadManager* m = GetDownloadManager();
  // The arguments are source, target and chunk, entered out of order on purpose. Two entries with
  // the key 0, 5, 0 test that a duplicate does not replace the name.
  m->AddCatalogEntry(0, 5, 1, "0to5_pak_c1");
  m->AddCatalogEntry(5, 6, 0, "5to6_pak");
  m->AddCatalogEntry(0, 5, 0, "0to5_pak_c0");
  m->AddCatalogEntry(0, 5, 0, "a second name");  // the first name stays
  m->AddCatalogEntry(4, 5, 0, "4to5_pak");
  m->AddCatalogEntry(7, 7, 0, "7to7_pak");  // a full patch sorts by its target like any other
  std::vector<std::string> order;
  // The catalog's own iteration order is what is tested, so the names are collected as they come.
  for (const auto& e : *m->GetCatalog()) order.push_back(e.second);
  EXPECT_EQ(order, (std::vector<std::string>{"0to5_pak_c0", "0to5_pak_c1", "4to5_pak", "5to6_pak", "7to7_pak"}));
  // Without a proxy nothing asks for the disk check.
  EXPECT_FALSE(m->RequestDiskCheck(0, 0));
  // Saving resume data without a proxy counts as done and gives 1.
  EXPECT_EQ(m->SaveResumeData(), 1);
  DestroyDownloadManager();
}

// Source, target and chunk are 32-bit numbers: 4294967295 is accepted, and 4294967296 is refused
// rather than wrapped to 0. A name without a chunk suffix is chunk 0, and text before or after the
// pattern refuses the name.
TEST(DownloadManagerCatalog, PieceNames) {
  struct Case {
    const char* name;
    bool ok;
    CatalogKey key;
  } cases[] = {
      {"0to5_pak", true, {0, 5, 0}},
      {"12to13_pak_c7", true, {12, 13, 7}},
      {"4294967295to1_pak_c4294967295", true, {4294967295u, 1, 4294967295u}},
      {"4294967296to1_pak", false, {}},
      {"game_pak", false, {}},
      {"0to5_pak.torrent", false, {}},
      {"0to5_pak_c", false, {}},
      {"0to5_pak_cx", false, {}},
      {"x0to5_pak", false, {}},
      {"0to_pak", false, {}},
      {"readme.txt", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nines make sure an accepted name fills all three fields, including the chunk 0 that the
    // name does not spell out. After a refusal the key is not examined.
    CatalogKey key{9, 9, 9};
    EXPECT_EQ(ParsePieceName(c.name, &key), c.ok);
    if (c.ok) {
      EXPECT_TRUE(key == c.key);
    }
  }
}

// The amount is divided by 1024 only while it is above 1024, not at it: 1048576 becomes 1024.0KB,
// one byte more becomes 1.0MB, and 1536 becomes 1.5KB.
TEST(DownloadManagerDiskTexts, ShortfallTexts) {
  // The slot text serves as a printf format for one floating-point number followed by one string.
  // Other conversions would read arguments that were not passed, so such texts are replaced by
  // this one.
  const char* builtIn = "not enough disk free space about %.1f%s";
  struct Case {
    const char* slot;
    uint64_t shortfall;
    const char* text;
  } cases[] = {
      {builtIn, 1073741824ull, "not enough disk free space about 1024.0MB"},
      {builtIn, 1610612736ull, "not enough disk free space about 1.5GB"},
      {builtIn, 1048577ull, "not enough disk free space about 1.0MB"},
      {builtIn, 1048576ull, "not enough disk free space about 1024.0KB"},
      {builtIn, 1536ull, "not enough disk free space about 1.5KB"},
      {builtIn, 1024ull, "not enough disk free space about 1024.0B"},
      {"Need %.2f %s more", 3ull << 30, "Need 3.00 GB more"},
      {"100%% full: %.0f%s", 10, "100% full: 10B"},
      // Texts from the page that do not take exactly a number and a unit fall back to the built-in.
      {"%s%s%s", 10, "not enough disk free space about 10.0B"},
      {"%n%s", 10, "not enough disk free space about 10.0B"},
      {"%*f%s", 10, "not enough disk free space about 10.0B"},
      {"no conversions", 10, "not enough disk free space about 10.0B"},
      {"%s then %f", 10, "not enough disk free space about 10.0B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    char out[600];
    FormatDiskShortfall(out, sizeof(out), c.slot, c.shortfall);
    EXPECT_STREQ(out, c.text);
  }
}

TEST(DownloadManagerDiskTexts, FolderSizeCountsFilesDirectlyInside) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "a", std::string(1000, 'a'));
  cvtest::WriteText(dir / "b", std::string(24, 'b'));
  cvtest::MakeDirs(dir / "sub");
  cvtest::WriteText(dir / "sub/c", std::string(5000, 'c'));
  // 1000 and 24 bytes make 1024. The 5000 bytes in the subfolder are not counted, and a missing
  // folder has size 0.
  EXPECT_EQ(GetFolderFilesSize(dir.path().c_str()), 1024);
  EXPECT_EQ(GetFolderFilesSize((dir / "missing").c_str()), 0);
}

TEST(DownloadManagerTexts, FatalErrorNamesTheSupportPage) {
  EXPECT_EQ(FatalErrorText("https://support.example.test/inquiry"),
            "The patcher met an error it cannot recover from.\n"
            "Please contact our support through the inquiry form at\nhttps://support.example.test/inquiry");
  // An empty address and a null one both give the text without a link.
  for (const char* none : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(FatalErrorText(none), "The patcher met an error it cannot recover from.\nPlease contact our support.");
  }
}

TEST(DownloadManagerCounters, CopiesAreWhatTheProxyWrote) {
  ASSERT_TRUE(CreateDownloadManager());
  DownloadManager* m = GetDownloadManager();
  TransferCounters copy;
  m->CopyTransferCounters(&copy);
  // A new manager starts with zero counters.
  EXPECT_EQ(copy.counters[0] + copy.counters[1] + copy.counters[2], 0);
  // A proxy writes through the stub's record, as the torrent proxy does when it shuts down.
  IDownloaderStub* stub = m;
  TransferCounters* written = stub->GetTransferCounters();
  written->counters[0] = 5;
  written->counters[1] = 0;
  // A value above 32 bits, so a copy through a narrower type would show.
  written->counters[2] = int64_t{3} << 40;
  m->CopyTransferCounters(&copy);
  EXPECT_EQ(copy.counters[0], 5);
  EXPECT_EQ(copy.counters[1], 0);
  EXPECT_EQ(copy.counters[2], int64_t{3} << 40);
  written->counters[0] = 6;
  EXPECT_EQ(copy.counters[0], 5) << "a copy, not a view";
  // A null destination is accepted and ignored.
  m->CopyTransferCounters(nullptr);
  DestroyDownloadManager();
}

class DownloadManagerSetUp : public ::testing::Test {
 protected:
  // Work happens in a temporary folder because the manager finds its pieces in patch_data relative
  // to the current folder. The folder change and the patch_data folder must therefore come before
  // the manager is used.
  void SetUp() override {
    ASSERT_TRUE(net.ok()) << "no private network namespace";
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    mkdir("patch_data", 0755);
    ASSERT_TRUE(CreateDownloadManager());
  }
  void TearDown() override {
    DestroyDownloadManager();
    // The module path is static and would outlive the manager, so it is cleared for the next test.
    DownloadManager::SetExternalModulePath("");
    // Leaves the temporary folder before the fixture's members are destroyed and the folder is
    // removed.
    ASSERT_EQ(chdir("/"), 0);
  }
  dltest::PrivateNetwork net;
  dltest::FastProxy fast;
  dltest::LockedLog log;
  cvtest::TempDir work;
};

TEST_F(DownloadManagerSetUp, SecondInitIsRefused) {
  PatchInfoList none;
  DownloadManager* m = GetDownloadManager();
  // "x^y" is no http address and the method is 0, so this sets up the torrent proxy; the empty
  // list gives it nothing to download.
  ASSERT_TRUE(m->Init("x^y", &none, 0)) << log.All();
  EXPECT_TRUE(m->ProxyReady());
  EXPECT_EQ(m->Proxy()->IsExternal(), 0);
  EXPECT_FALSE(m->RequestDiskCheck(0, 0));  // the torrent proxy: 0, no check asked
  IDownloaderProxy* first = m->Proxy();
  EXPECT_FALSE(m->Init("x^y", &none, 1));
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "download proxy already exist"));
  // The refused call must leave the working proxy in place, not replace or drop it.
  EXPECT_EQ(m->Proxy(), first);
}

TEST_F(DownloadManagerSetUp, MissingModuleFailsTheSetUp) {
  // An http address with method 1 selects the external module, so the set-up depends on loading
  // this absent file.
  DownloadManager::SetExternalModulePath(work / "no-such-module.so");
  PatchInfoList none;
  EXPECT_FALSE(GetDownloadManager()->Init("http://127.0.0.1:1/^", &none, 1));
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "can not load the external downloader")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "failed to initialize download proxy"));
  // A failed set-up leaves no half-made proxy behind.
  EXPECT_EQ(GetDownloadManager()->Proxy(), nullptr);
}

TEST_F(DownloadManagerSetUp, BrokenTorrentFailsTheSetUp) {
  // The relative path works because SetUp has already moved into the temporary folder. The list
  // entry below names the same file.
  cvtest::WriteText("patch_data/0to1_pak", "not a torrent");
  PatchInfoList list(1);
  list[0].fileName = "0to1_pak";
  EXPECT_FALSE(GetDownloadManager()->Init("x^y", &list, 0));
  // The message begins with the file name, so the log tells which torrent was refused.
  EXPECT_TRUE(log.Has(K7LOG_MESSAGE, "0to1_pak: ")) << log.All();
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "failed to initialize download proxy"));
  EXPECT_FALSE(GetDownloadManager()->ProxyReady());
}

TEST_F(DownloadManagerSetUp, DestructionWhileTheThreadWaitsEndsQuietly) {
  // The thread was started but no proxy became ready: the destruction ends it without a box.
  GetDownloadManager()->StartThread();
  GetDownloadManager()->StartThread();  // a second start is refused
  EXPECT_TRUE(log.Has(K7LOG_ERROR, "download thread already started"));
  // The waiting thread must notice the destruction promptly; two seconds is a generous limit for
  // that.
  auto t0 = std::chrono::steady_clock::now();
  DestroyDownloadManager();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  EXPECT_FALSE(log.HasText("MessageBox")) << log.All();
  EXPECT_FALSE(log.HasText("unrecoverable")) << log.All();
}

// ---- the disk check on a small volume, in child processes ----

// The child: a tmpfs of CV_DL_VOLUME_SIZE bytes on CV_DL_DIR/vol, the download set up there, the
// log in CV_DL_DIR/log. With CV_DL_FILL the volume is filled after the set-up and the download
// started from the content server at CV_DL_PORT.
TEST(DownloadManagerDiskChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this out of normal runs. A parent test starts it in a process of
  // its own, since it mounts a volume and may end the process from inside the manager.
  const char* dir = getenv("CV_DL_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  std::string vol = std::string(dir) + "/vol";
  // The volume is mounted before the folder change below; entering the folder first would leave
  // the process in the directory hidden under the mount.
  ASSERT_TRUE(dltest::MountSmallVolume(vol, atoll(getenv("CV_DL_VOLUME_SIZE"))));
  // The log lies beside the volume, not on it, so it can still be written when the volume is full.
  auto* handler = new CvFileLogHandler((std::string(dir) + "/log").c_str(), nullptr);
  CvSetLogHandler(handler);
  ASSERT_EQ(chdir(vol.c_str()), 0);
  mkdir("patch_data", 0755);
  dltest::FastProxy fast;
  PatchInfoList list;
  if (getenv("CV_DL_TORRENT") != nullptr) {
    // The torrent's content is copied onto the volume under the name that the list entry refers
    // to.
    cvtest::WriteText("patch_data/1to2_pak", cvtest::ReadText(getenv("CV_DL_TORRENT")));
    list.resize(1);
    list[0].fileName = "1to2_pak";
  }
  ASSERT_TRUE(CreateDownloadManager());
  bool ok = GetDownloadManager()->Init("x^y", &list, 0);
  // When space is short, the set-up ends the process and this line is not reached. The parents
  // take "init " in the log as proof that it returned.
  K7Log(K7LOG_ALWAYS, "init %d", ok ? 1 : 0);
  if (getenv("CV_DL_FILL") != nullptr) {
    FILE* filler = fopen("filler", "wb");
    std::string block(1 << 16, 'f');
    // Flushing after each 64 KiB block makes a full volume show at once; otherwise stdio could
    // hold the data back and report success.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
    K7Log(K7LOG_ALWAYS, "volume filled");
    GetDownloadManager()->StartThread();
    // The download thread is expected to end the process during this wait.
    CrySleep(60000);
  }
  // Exit code 3 means nothing ended the process earlier; the parents expect 0 or 255, so it fails
  // their checks.
  CvTerminateCurrentProcess(3);
}

// The child: a download from CV_DL_URLS by the external module of CV_DL_TORRENT in CV_DL_DIR, with
// CV_DL_SUPPORT as the configured support page and the log in CV_DL_DIR/log.
TEST(DownloadManagerFatalChild, DISABLED_Run) {
  const char* dir = getenv("CV_DL_DIR");
  ASSERT_NE(dir, nullptr) << "only runs as the started copy";
  CvSetLogHandler(new CvFileLogHandler((std::string(dir) + "/log").c_str(), nullptr));
  ASSERT_EQ(chdir(dir), 0);
  // Set before the download starts, so that the address is in place when the fatal box is built.
  GetPatchApp()->config.support_url = getenv("CV_DL_SUPPORT");
  PatchInfoList list(1);
  list[0].fileName = getenv("CV_DL_TORRENT");
  ASSERT_TRUE(CreateDownloadManager());
  // Method 1 with an http address selects the external module.
  bool ok = GetDownloadManager()->Init(getenv("CV_DL_URLS"), &list, 1);
  K7Log(K7LOG_ALWAYS, "init %d", ok ? 1 : 0);
  GetDownloadManager()->StartThread();
  CrySleep(60000);
  CvTerminateCurrentProcess(3);
}

TEST(DownloadManagerFatal, TheBoxNamesTheConfiguredSupportPage) {
  cvtest::TestServers servers;
  ASSERT_TRUE(servers.ok());
  cvtest::TempDir work, pieces;
  cvtest::MakeDirs(work / "patch_data");
  // The piece is not on the content server: the module's download fails for good.
  cvtest::MakeTorrent(pieces.path(), "1to2_pak", {{"", cvtest::PatternBytes(40000, 7)}}, 16384, {}, {},
                      work / "patch_data/gone.torrent");
  const std::string support = "https://support.example.test/inquiry?form=patcher";
  int code = dltest::WaitChild(dltest::StartChild("DownloadManagerFatalChild.DISABLED_Run",
                                                  {{"CV_DL_DIR", work.path()},
                                                   {"CV_DL_TORRENT", "gone.torrent"},
                                                   {"CV_DL_URLS", servers.ContentUrl() + "files^p"},
                                                   {"CV_DL_SUPPORT", support}}),
                               60000);
  std::string log = cvtest::ReadText(work / "log");
  // 255 is the code of the fatal end; 3 would mean that the child's wait ran out first.
  EXPECT_EQ(code, 255) << log;
  EXPECT_NE(log.find("init 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Download manager: unrecoverable error(1)"), std::string::npos) << log;
  // The box must hold the complete text with the address from the configuration, query part
  // included.
  EXPECT_NE(log.find("MessageBox [Fatal Error] " + FatalErrorText(support.c_str())), std::string::npos) << log;
}

class DownloadManagerDisk : public ::testing::Test {
 protected:
  // The list is taken by value, so the folder and the volume size can be added to the caller's
  // settings. The result is the child's exit code.
  int RunChild(long long volumeSize, std::vector<std::pair<std::string, std::string>> env) {
    env.push_back({"CV_DL_DIR", dir.path()});
    env.push_back({"CV_DL_VOLUME_SIZE", std::to_string(volumeSize)});
    // The mount point must exist before the child mounts its volume on it.
    cvtest::MakeDirs(dir / "vol");
    return dltest::WaitChild(dltest::StartChild("DownloadManagerDiskChild.DISABLED_Run", env), 60000);
  }
  std::string Log() { return cvtest::ReadText(dir / "log"); }
  cvtest::TempDir dir;
};

TEST_F(DownloadManagerDisk, ShortVolumeShowsTheShortfallAndEndsWithZero) {
  dltest::PrivateNetwork net;
  ASSERT_TRUE(net.ok());
  // 200 MiB of headroom on a 64 MiB volume: 136 MiB short.
  EXPECT_EQ(RunChild(64ll << 20, {}), 0) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("MessageBox [error] not enough disk free space about 136.0MB"), std::string::npos) << log;
  EXPECT_EQ(log.find("init "), std::string::npos) << log;  // the set-up never came back
}

TEST_F(DownloadManagerDisk, CheckCoversTheTorrentsTotal) {
  // 200 MiB of headroom fit on the 220 MiB volume, the 40 MiB download besides them do not: the
  // check runs once the torrents are added, so it sees them (20 MiB short).
  dltest::PrivateNetwork net;
  ASSERT_TRUE(net.ok());
  cvtest::TempDir pieces;
  // The data stays in a folder outside the volume, so all 40 MiB still count as space to be used.
  cvtest::MakeTorrent(pieces.path(), "1to2_pak_c0", {{"", std::string(40 << 20, 'p')}}, 1 << 20, {}, {}, pieces / "t");
  // 200 + 40 - 220 leaves 20 MiB missing. Without the torrent's total the volume would pass with
  // 20 MiB to spare.
  EXPECT_EQ(RunChild(220ll << 20, {{"CV_DL_TORRENT", pieces / "t"}}), 0) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("MessageBox [error] not enough disk free space about 20.0MB"), std::string::npos) << log;
  EXPECT_EQ(log.find("init "), std::string::npos) << log;
}

TEST_F(DownloadManagerDisk, VolumeFillingDuringTheDownloadShowsDiskFull) {
  dltest::PrivateNetwork net;
  ASSERT_TRUE(net.ok());
  cvtest::TestServers servers;
  ASSERT_TRUE(servers.ok());
  cvtest::TempDir pieces;
  // The data is made in the server's content folder and the torrent carries that server's address,
  // so the download can really start. 200 + 4 MiB fit on the 230 MiB volume, so the check at
  // set-up passes.
  cvtest::MakeTorrent(servers.ContentDir(), "1to2_pak_c0", {{"", cvtest::PatternBytes(4 << 20, 5)}}, 65536,
                      {servers.ContentUrl()}, {}, pieces / "t");
  // Room for the headroom and the download at the check; none once the download starts.
  int code = RunChild(230ll << 20, {{"CV_DL_TORRENT", pieces / "t"}, {"CV_DL_FILL", "1"}});
  std::string log = Log();
  // A volume that fills up during the download is a fatal error with code 255, whereas a shortfall
  // found at set-up ends with 0.
  EXPECT_EQ(code, 255) << log;
  EXPECT_NE(log.find("init 1"), std::string::npos) << log;
  // Together with "init 1" this shows that the set-up passed its check and the space ran out
  // afterwards.
  EXPECT_NE(log.find("volume filled"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: disk full: "), std::string::npos) << log;
  EXPECT_NE(log.find("MessageBox [error] "), std::string::npos) << log;
  EXPECT_NE(log.find("Download manager: unrecoverable error(1)"), std::string::npos) << log;
}

}  // namespace
