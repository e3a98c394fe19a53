// The service client against the real local servers (tools/test-servers).
#include "patcher/engine/patch_client.h"
#include "patcher/engine/system_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "patcher/engine/service_reply.h"
#include "support/log_recorder.h"
#include "support/test_files.h"
#include "support/test_servers.h"

namespace {

// Runs a PatchClient over real HTTP against local servers and checks four things: the return
// value, the log lines, the requests the servers recorded and the files left in patch_data. A test
// first lays out served files or a fault table, then calls the client, then compares. The fixture
// makes a temporary folder the working directory, because the client writes to the relative path
// patch_data. Service replies are texts of key;value pairs closed by bars, and the template here
// leaves just ext open.
const char* const kServiceReply =
    "state;true|auth_ip;10.0.0.1|auth_port;7000|patcher_update;false|check_result;true|"
    "license_version;3|download_method;pvr|ext;%s|";

// Cycles a to z so that lost or shifted data shows in a comparison, then overwrites the first
// byte, because the download rules look at it: Bytes(3, '<') gives "<bc". With n of 0 the string
// stays empty and s[0] is not touched.
std::string Bytes(size_t n, char first) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  if (n > 0) s[0] = first;
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Members are destroyed in reverse order, so the client goes before the log recorder, the folder
// and the servers it works with. Keep client declared after them.
class PatchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(servers.ok());
    // The working directory belongs to the whole process, so it is saved here and put back in
    // TearDown for the tests that follow.
    ASSERT_NE(getcwd(old_dir_, sizeof(old_dir_)), nullptr);
    // Must come before the mkdir, so that patch_data is created inside the temporary folder.
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    mkdir("patch_data", 0755);
    // Service queries, listed files and supplements come from this address; the patcher's own
    // files come from the update address set next.
    client.SetBaseUrl(servers.ServiceUrl().c_str());
    client.SetUpdateUrl(servers.ContentUrl().c_str());
    ASSERT_TRUE(client.Open());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time work goes away.
  void TearDown() override { ASSERT_EQ(chdir(old_dir_), 0); }

  // Writes the reply that the next QueryServices gets. The text buffer holds 1023 characters, and
  // snprintf cuts a longer reply, which would lose the closing bar, so keep ext short.
  void ServiceReply(const std::string& ext) {
    char text[1024];
    snprintf(text, sizeof(text), kServiceReply, ext.c_str());
    servers.ServiceFile("services.txt", text);
  }
  // The path is relative to the client's base address, since baseUrl stays unset; the name is the
  // one the file gets under patch_data.
  static PatchInfo Entry(const std::string& path, const std::string& name) {
    PatchInfo e;
    e.urlPath = path.c_str();
    e.fileName = name.c_str();
    return e;
  }

  cvtest::TestServers servers;
  cvtest::TempDir work;
  cvtest::LogRecorder log;
  PatchClient client;
  char old_dir_[4096] = {};
};

TEST_F(PatchClientTest, ServiceQueryAsksWithMacAndRevision) {
  // The bar ends a field in the reply, so several addresses are joined by a caret there and come
  // back joined by bars.
  ServiceReply("a^b");
  ServiceInfo info;
  ASSERT_TRUE(client.QueryServices(&info)) << log.All();
  EXPECT_TRUE(info.check_result);
  // The reply's method name "pvr" is read as the number 1.
  EXPECT_EQ(info.download_method, 1);
  EXPECT_STREQ(info.ext.c_str(), "a|b");  // several addresses: no probe
  // This machine's MAC text (machine_checks_test.cpp shapes the network around it).
  char mac[32] = "";
  bool found = GetMacAddressText(mac, sizeof mac);
  // Holds on machines with and without a usable network card: the warning must appear exactly when
  // the lookup above found nothing.
  EXPECT_EQ(log.ContainsAt(K7LOG_WARNING, "Failed to acquire mac!"), !found);
  // Comparing the whole list also proves that a second request, the address probe, was not sent.
  EXPECT_EQ(servers.Records(), (std::vector<std::string>{"service GET /PatchWebServer/Services/List.aspx?mac=" +
                                                         std::string(mac) + "&patcher_version=0 HTTP/1.1"}));
}

TEST_F(PatchClientTest, DownloaderAddressProbe) {
  std::string content = "http://127.0.0.1:" + std::to_string(servers.content_port());
  struct Case {
    std::string fault;     // fault table of the probed host
    std::string ext;       // the service's ext
    std::string want;      // ext afterwards
    bool probed;
    // Null means the log is not checked, not that it must be empty.
    const char* logged;
  } cases[] = {
      {R"({"content:/": {"status": 302, "location": "http://127.0.0.1:1/moved/"}})", content + "/tessel/a",
       "http://127.0.0.1:1/moved/tessel/a", true, nullptr},
      {R"({"content:/": {"status": 200, "body": "hello"}})", content + "/tessel/a", content + "/tessel/a", true,
       "Not a redirect"},
      {"{}", content, content, false, nullptr},            // no '/' after the host
      {"{}", "no-scheme/x", "no-scheme/x", false, nullptr},  // no "://"
      {"{}", "http://127.0.0.1:1/x", "http://127.0.0.1:1/x", true, "CURL error 7 - "},  // nobody listens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    servers.SetFaults(c.fault);
    // The rows share one server, so old records must go; otherwise the probe would not be the
    // second of two.
    servers.ClearRecords();
    log.Clear();
    ServiceReply(c.ext);
    ServiceInfo info;
    // A failed probe must not fail the query itself, so this holds for all rows.
    ASSERT_TRUE(client.QueryServices(&info)) << log.All();
    EXPECT_STREQ(info.ext.c_str(), c.want.c_str());
    std::vector<std::string> records = servers.Records();
    bool sawProbe = records.size() == 2 && records[1] == "content GET / HTTP/1.1";
    // A probe to port 1 reaches no server and leaves no record, so that row relies on its logged
    // connection error. The slash in the search text keeps a content port that merely begins with
    // 1 from matching.
    if (c.ext.find("127.0.0.1:1/") == std::string::npos) {
      EXPECT_EQ(sawProbe, c.probed);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, c.logged)) << log.All();
    }
  }
}

// Wrong status, redirect, missing key, oversized reply and absent reply must all fail with an
// error line of their own. The "key missing" reply lacks download_method; curl's error 23 is a
// write error, raised when the receiver does not take the data.
TEST_F(PatchClientTest, ServiceQueryFailures) {
  struct Case {
    const char* name;
    std::string faults;
    // Empty means that no services.txt is served.
    std::string reply;
    const char* logged;
  } cases[] = {
      {"status 500", R"({"/PatchWebServer/Services/List.aspx": {"status": 500, "body": "state;true|"}})", "", "HTTP status 500"},
      {"redirect", R"({"/PatchWebServer/Services/List.aspx": {"status": 302, "location": "http://127.0.0.1:1/"}})", "",
       "HTTP status 302"},
      {"key missing", "{}", "state;true|auth_ip;1|auth_port;1|patcher_update;false|check_result;true|license_version;1|ext;|",
       "query ERROR state;true|"},
      {"reply too long", "{}", std::string(5000, 'x') + "|", "CURL error 23"},
      {"no reply file", "{}", "", "HTTP status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers.SetFaults(c.faults);
    // Removes the previous row's reply, which would otherwise still answer the "no reply file"
    // row.
    unlink((servers.ServiceDir() + "/services.txt").c_str());
    if (!c.reply.empty()) servers.ServiceFile("services.txt", c.reply);
    log.Clear();
    ServiceInfo info;
    EXPECT_FALSE(client.QueryServices(&info));
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, c.logged)) << log.All();
  }
}

// Nothing listens on port 1, so curl reports error 7, a failed connection.
TEST_F(PatchClientTest, ServiceDownFails) {
  client.SetBaseUrl("http://127.0.0.1:1/");
  ServiceInfo info;
  EXPECT_FALSE(client.QueryServices(&info));
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "CURL error 7")) << log.All();
}

TEST_F(PatchClientTest, PatchListByRevision) {
  servers.ServiceFile("patches/default.txt", "");
  // Served for patch_value=5, while other revisions get default.txt. The entry is a file name and
  // a path, parted by a semicolon.
  servers.ServiceFile("patches/5.txt", "5to6_pak;/patch/5to6_pak|");
  PatchInfoList list;
  ASSERT_TRUE(client.QueryPatches(5, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].baseUrl.c_str(), servers.ServiceUrl().c_str());
  EXPECT_EQ(client.GetClientRevision(), 5);
  list.clear();
  // A negative revision is sent with its sign, and an empty reply counts as success with nothing
  // to patch.
  ASSERT_TRUE(client.QueryPatches(-3, &list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(client.GetClientRevision(), -3);
  EXPECT_EQ(servers.Records(), (std::vector<std::string>{
                                   "service GET /PatchWebServer/Patches/List.aspx?patch_value=5 HTTP/1.1",
                                   "service GET /PatchWebServer/Patches/List.aspx?patch_value=-3 HTTP/1.1",
                               }));
}

TEST_F(PatchClientTest, ErrorPageIsNoEmptyPatchList) {
  // A 404 page whose text holds no bar would read as "nothing to patch".
  servers.SetFaults(R"({"/PatchWebServer/Patches/List.aspx": {"status": 404, "body": "<html>not here</html>"}})");
  PatchInfoList list;
  EXPECT_FALSE(client.QueryPatches(5, &list));
  EXPECT_TRUE(list.empty());
  // The failed query must not store revision 5; compare PatchListByRevision, where a successful
  // one does.
  EXPECT_EQ(client.GetClientRevision(), 0);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "HTTP status 404")) << log.All();
}

TEST_F(PatchClientTest, DriverList) {
  servers.ServiceFile("drivers.txt", "nic;27.21.14|");
  DriverInfoList list;
  ASSERT_TRUE(client.QueryDrivers(&list));
  ASSERT_EQ(list.size(), 1u);
  // The version text is split at its dots, so "27.21.14" puts 14 at index 2.
  EXPECT_EQ(list[0].version[2], 14);
  unlink((servers.ServiceDir() + "/drivers.txt").c_str());
  EXPECT_FALSE(client.QueryDrivers(&list));
}

// A body that starts with '<' is taken for a page and refused up to 1024 bytes, while 1025 bytes
// pass. The "one byte" row shows that being small is no reason for refusal, but being empty is.
TEST_F(PatchClientTest, DownloadRules) {
  const std::string big = Bytes(300000, 'd');
  struct Case {
    const char* name;
    std::string body;      // served at /f (nothing served when empty and absent is set)
    // Tells a file of no bytes apart from a file that is not there, since both have an empty body.
    bool absent;
    // The error bodies are 2000 bytes and start with 'e', so the page rule cannot reject them and
    // the status alone must.
    std::string faults;
    bool ok;
  } cases[] = {
      {"whole file", big, false, "{}", true},
      {"1025-byte html page", Bytes(1025, '<'), false, "{}", true},
      {"1024-byte html page", Bytes(1024, '<'), false, "{}", false},
      {"one byte", "x", false, "{}", true},
      {"empty file", "", false, "{}", false},
      {"missing (404 with a long page)", "", true, R"({"/f": {"status": 404, "body": ")" + Bytes(2000, 'e') + R"("}})", false},
      {"server error with a long body", big, false, R"({"/f": {"status": 500, "body": ")" + Bytes(2000, 'e') + R"("}})", false},
      {"redirect not followed", big, false, R"({"/f": {"status": 301, "location": "/g"}})", false},
      {"cut body", big, false, R"({"/f": {"cut": 100000}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((servers.ServiceDir() + "/f").c_str());
    if (!c.absent) servers.ServiceFile("f", c.body);
    servers.SetFaults(c.faults);
    EXPECT_EQ(client.DownloadFiles({Entry("f", "out.bin")}), c.ok) << log.All();
    if (c.ok) {
      EXPECT_EQ(cvtest::ReadText("patch_data/out.bin"), c.body);
    } else {
      EXPECT_FALSE(Exists("patch_data/out.bin"));  // no partial file left
    }
    // Clears the output so that a later row's check for a leftover file sees its own result.
    unlink("patch_data/out.bin");
  }
}

TEST_F(PatchClientTest, StalledServerFailsWithinTheTimeOut) {
  HttpLimits limits;
  // Gives up after one second of too little data, which keeps the test short.
  limits.lowSpeedTimeS = 1;
  client.SetLimits(limits);
  servers.ServiceFile("f", Bytes(100000, 's'));
  servers.SetFaults(R"({"/f": {"stall": 0}})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.DownloadFiles({Entry("f", "out.bin")}));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A loose bound: it catches a transfer that hangs without failing on a slow machine. Curl's code
  // 28 below is its timeout.
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "CURLE(28)")) << log.All();
  EXPECT_FALSE(Exists("patch_data/out.bin"));
  // The service query fails the same way with its own line.
  servers.SetFaults(R"({"/PatchWebServer/Services/List.aspx": {"stall": 0}})");
  ServiceReply("x");
  ServiceInfo info;
  EXPECT_FALSE(client.QueryServices(&info));
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "CURL error 28")) << log.All();
}

TEST_F(PatchClientTest, StopRequestEndsATransfer) {
  // Atomic because the raiser thread writes it while the transfer reads it through the stop check.
  std::atomic<bool> stop{false};
  client.SetStopCheck([&stop] { return stop.load(); });
  servers.ServiceFile("f", Bytes(100000, 's'));
  servers.SetFaults(R"({"/f": {"stall": 10}})");
  // The delay lets the transfer start and stall first, so the flag has to end a running transfer
  // rather than prevent one.
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.DownloadFiles({Entry("f", "out.bin")}));
  // Needed before the locals it refers to go out of scope; destroying a thread that is still
  // joinable would also end the process.
  raiser.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  // Code 42 is curl's abort by callback, which tells the stop request apart from a timeout (28).
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "CURLE(42)")) << log.All();
}

TEST_F(PatchClientTest, UnsafeNamesWriteNothing) {
  servers.ServiceFile("f", Bytes(2000, 'n'));
  // With the folder present, "sub/x" would be a writable path, so a refusal must come from the
  // name check.
  mkdir("patch_data/sub", 0755);
  for (const char* name : {"", ".", "..", "../escape", "sub/x", "sub\\x", "a\nb"}) {
    SCOPED_TRACE(PrintableText(name));
    log.Clear();
    EXPECT_FALSE(client.DownloadFiles({Entry("f", name)}));
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "refused download: bad file name")) << log.All();
  }
  // From patch_data, "../escape" would land here in the working folder.
  EXPECT_FALSE(Exists("escape"));
  EXPECT_FALSE(Exists("patch_data/sub/x"));
  EXPECT_TRUE(servers.Records().empty());  // refused before any request
}

TEST_F(PatchClientTest, PatcherFiles) {
  // Listed in the order the client asks for them, which the record count further down relies on.
  const char* names[] = {"supplement.txt", "update.manifest", "update.manifest.sig", "libcvdiag.so",
                         "libcvcommon.so", "libtessel.so", "patcher"};
  for (const char* n : names) servers.ContentFile(n, Bytes(1500, n[0]));
  ASSERT_TRUE(client.DownloadPatcherFiles()) << log.All();
  for (const char* n : names) EXPECT_EQ(cvtest::ReadText(std::string("patch_data/") + n), Bytes(1500, n[0])) << n;

  // Without supplement.txt the rest still comes.
  unlink((servers.ContentDir() + "/supplement.txt").c_str());
  unlink("patch_data/supplement.txt");
  // Removed so that finding it again proves the second run fetched it.
  unlink("patch_data/patcher");
  EXPECT_TRUE(client.DownloadPatcherFiles());
  EXPECT_TRUE(Exists("patch_data/patcher"));
  EXPECT_FALSE(Exists("patch_data/supplement.txt"));

  // Without libcvcommon.so it stops there.
  unlink((servers.ContentDir() + "/libcvcommon.so").c_str());
  servers.ClearRecords();
  EXPECT_FALSE(client.DownloadPatcherFiles());
  std::vector<std::string> records = servers.Records();
  // Five requests are supplement.txt, the manifest, its signature, libcvdiag.so and
  // libcvcommon.so. The first is still asked for though missing, and libtessel.so and patcher are
  // not reached.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.back(), "content GET /libcvcommon.so HTTP/1.1");
}

TEST_F(PatchClientTest, Supplements) {
  // Lines are a revision, a bar and a path. With revision 3, the entries for 3 and 2 are skipped
  // and 5, 8 and 9 are tried. The carriage return must not end up in a name, the part after the
  // last slash or backslash is the file name, and the line without a bar hides after.bin.
  servers.ContentFile("supplement.txt",
                      "5|sup/new.bin\r\n"
                      "3|sup/same.bin\n"
                      "2|sup/old.bin\n"
                      "9|sup/..\n"
                      "9|sup/missing.bin\n"
                      "9|\n"
                      "8|sup\\win.bin\n"
                      "no bar ends the list\n"
                      "9|sup/after.bin\n");
  for (const char* n : {"new.bin", "same.bin", "old.bin", "win.bin", "after.bin"}) servers.ServiceFile(std::string("sup/") + n, Bytes(1200, n[0]));
  // Served under both spellings with the same bytes, so the result does not depend on which slash
  // the request carries.
  servers.ServiceFile("sup\\win.bin", Bytes(1200, 'w'));
  for (const char* n : {"update.manifest", "update.manifest.sig", "libcvdiag.so", "libcvcommon.so", "libtessel.so", "patcher"})
    servers.ContentFile(n, Bytes(1100, 'p'));
  // Must run first, because it brings the supplement.txt that DownloadSupplements reads from
  // patch_data.
  ASSERT_TRUE(client.DownloadPatcherFiles());
  std::vector<std::string> names;
  client.DownloadSupplements(3, &names);
  // Names are reported for files that arrived; missing.bin and the refused entries are left out,
  // and the run goes on past them.
  EXPECT_EQ(names, (std::vector<std::string>{"new.bin", "win.bin"}));
  EXPECT_EQ(cvtest::ReadText("patch_data/new.bin"), Bytes(1200, 'n'));
  EXPECT_TRUE(log.ContainsAt(K7LOG_ALWAYS, "failed to download supplement.(missing.bin)")) << log.All();
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "refused supplement: bad file name [sup/..]")) << log.All();
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "refused supplement: bad file name []")) << log.All();
  EXPECT_FALSE(Exists("patch_data/after.bin"));
}

TEST_F(PatchClientTest, CutSupplementListIsRemoved) {
  std::string list;
  // Each line is 16 bytes, 3200 in all, so a cut at 1500 falls inside the 94th line.
  for (int i = 0; i < 200; ++i) list += "9|sup/f" + std::to_string(1000 + i) + ".bin\n";
  servers.ContentFile("supplement.txt", list);
  for (const char* n : {"update.manifest", "update.manifest.sig", "libcvdiag.so", "libcvcommon.so", "libtessel.so", "patcher"})
    servers.ContentFile(n, Bytes(1100, 'p'));
  servers.SetFaults(R"({"/supplement.txt": {"cut": 1500}})");
  ASSERT_TRUE(client.DownloadPatcherFiles());
  // A part of the list left behind would pass for a shorter but complete one.
  EXPECT_FALSE(Exists("patch_data/supplement.txt"));
  // Revision 0 is below all the entries' 9, so the empty result comes from the missing file and
  // not from filtering.
  EXPECT_TRUE(ReadSupplementList(0).empty());
}

}  // namespace
