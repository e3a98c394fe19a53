// The configuration of patch.g as the torrent session runs with it: rates (for peers on the local
// network as well), unchoke slots, connection limit, listen ports, DHT routers and the services.
// Inside a private network namespace, as every test that starts a session.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "download_test_support.h"
#include "patcher/engine/download_manager.h"
#include "patcher/engine/patch_state.h"
#include "platform/system/network_adapters.h"

namespace lt = libtorrent;

namespace {

using Value = std::variant<int, bool, std::string>;

// One expected session setting. The name is only the label shown when a check fails; the key is
// the settings_pack id that Get looks up.
struct Setting {
  const char* name;
  int key;
  // The type held here picks the getter, so it must match the kind of the key. Text is written as
  // std::string in the table because a bare literal could convert to bool under older variant
  // rules.
  Value value;
};

struct Case {
  const char* what;
  std::string config;  // below the page's lines every patch.g has
  std::vector<Setting> settings;
  // Expected limits of the session's local peer class, checked apart from the settings; in each
  // case they equal the expected upload_rate_limit and download_rate_limit.
  int localUpload;
  int localDownload;
};

// The listen addresses for a port: IPv4, and IPv6 where the machine has it.
std::string Listen(int port) {
  std::string p = std::to_string(port);
  return CvHasIpv6() ? "0.0.0.0:" + p + ",[::]:" + p : "0.0.0.0:" + p;
}

// The library's own ceiling for connections when none is set: the files the process may open.
int OpenFilesLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // The cap also keeps the cast within int: a limit of 4096 is returned as it is, while unlimited
  // or 20000000 becomes 10000000.
  return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 10000000 ? 10000000 : static_cast<int>(rl.rlim_cur);
}

// Reads the key with the getter for the type of the expected value. The case numbers follow the
// order of the alternatives in Value (int 0, bool 1, string 2), so reordering that variant means
// changing this switch.
Value Get(const lt::settings_pack& s, const Setting& want) {
  switch (want.value.index()) {
    case 0:
      return s.get_int(want.key);
    case 1:
      return s.get_bool(want.key);
    default:
      return s.get_str(want.key);
  }
}

// Turns both sides of a comparison into text so that a failure prints readable values. Quotes keep
// the string "0" apart from the number 0.
std::string Show(const Value& v) {
  if (const int* i = std::get_if<int>(&v)) return std::to_string(*i);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return "\"" + std::get<std::string>(v) + "\"";
}

TEST(TorrentSettings, PatchGReachesTheSession) {
  dltest::PrivateNetwork net;
  ASSERT_TRUE(net.ok()) << "no private network namespace";
  dltest::FastProxy fast;
  dltest::LockedLog log;
  using sp = lt::settings_pack;
  // Built at run time because Listen and OpenFilesLimit ask the machine. A rate of 0 and an
  // unchoke limit of -1 mean unlimited to the library. A case checks just the settings it lists.
  const std::vector<Case> cases = {
      {"caps, DHT and local discovery on",
       "preference\n"
       "    bandwidth\n"
       "        max_upload_rate 51200\n"
       "        max_down_rate   204800\n"
       "        max_upload      7\n"
       "        max_conn        33\n"
       "        allow_multiple_connections_per_ip false\n"
       "dht_routers\n"
       "    127.0.0.1 6881\n"
       "    127.0.0.2 6882\n"
       "dht_port 17001\n"
       "use_dht true\n"
       "use_lsd true\n",
       {{"upload_rate_limit", sp::upload_rate_limit, 51200},
        {"download_rate_limit", sp::download_rate_limit, 204800},
        {"unchoke_slots_limit", sp::unchoke_slots_limit, 7},
        {"connections_limit", sp::connections_limit, 33},
        {"allow_multiple_connections_per_ip", sp::allow_multiple_connections_per_ip, false},
        {"listen_interfaces", sp::listen_interfaces, Listen(17001)},
        {"max_retry_port_bind", sp::max_retry_port_bind, 10},
        {"dht_bootstrap_nodes", sp::dht_bootstrap_nodes, std::string("127.0.0.1:6881,127.0.0.2:6882")},
        {"enable_dht", sp::enable_dht, true},
        {"enable_lsd", sp::enable_lsd, true},
        {"use_dht_as_fallback", sp::use_dht_as_fallback, true},
        {"user_agent", sp::user_agent, std::string("k7patch")}},
       51200,
       204800},
      {"the defaults, DHT and local discovery off (as the demo's patch.g)",
       "use_dht false\n"
       "use_lsd false\n",
       {{"upload_rate_limit", sp::upload_rate_limit, 0},
        {"download_rate_limit", sp::download_rate_limit, 0},
        {"unchoke_slots_limit", sp::unchoke_slots_limit, -1},
        {"connections_limit", sp::connections_limit, OpenFilesLimit()},
        {"allow_multiple_connections_per_ip", sp::allow_multiple_connections_per_ip, true},
        {"listen_interfaces", sp::listen_interfaces, Listen(0)},
        {"enable_dht", sp::enable_dht, false},
        {"enable_lsd", sp::enable_lsd, false},
        {"use_dht_as_fallback", sp::use_dht_as_fallback, false}},
       0,
       0},
      {"no connection limit written as 0, DHT on and local discovery off",
       "preference\n"
       "    bandwidth\n"
       "        max_upload_rate 0\n"
       "        max_down_rate   65536\n"
       "        max_conn        0\n"
       "dht_routers\n"
       "    127.0.0.3 6883\n"
       "dht_port 17005\n"
       "use_dht true\n"
       "use_lsd false\n",
       {{"upload_rate_limit", sp::upload_rate_limit, 0},
        {"download_rate_limit", sp::download_rate_limit, 65536},
        {"unchoke_slots_limit", sp::unchoke_slots_limit, -1},
        {"connections_limit", sp::connections_limit, OpenFilesLimit()},
        {"listen_interfaces", sp::listen_interfaces, Listen(17005)},
        {"dht_bootstrap_nodes", sp::dht_bootstrap_nodes, std::string("127.0.0.3:6883")},
        {"enable_dht", sp::enable_dht, true},
        {"enable_lsd", sp::enable_lsd, false}},
       0,
       65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, removed when the iteration ends, so files of one run don't
    // reach the next.
    cvtest::TempDir work;
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    // The path is relative, so this has to come after the chdir.
    mkdir("patch_data", 0755);
    // The fixed part ends in a newline and an unindented level, so the case's text starts as new
    // top-level entries.
    std::string text =
        "webview\n    name http://127.0.0.1:1/page\nwebLauncher\n    url0 http://127.0.0.1:1/cv\n" + c.config;
    ASSERT_TRUE(GetPatchApp()->LoadConfigText(text.c_str(), -1));
    // The session as the download thread runs it: set up, then started.
    PatchInfoList none;
    ASSERT_TRUE(CreateDownloadManager());
    ASSERT_TRUE(GetDownloadManager()->Init("x^y", &none, 0)) << log.All();
    GetDownloadManager()->StartThread();
    // The session is fetched only once the thread reports that it is running.
    ASSERT_TRUE(dltest::WaitFor([] { return GetDownloadManager()->Running(); }, 120000));
    // The cast is unchecked and relies on Proxy() being a RasterDownloader. The pointer is
    // borrowed and isn't used after DestroyDownloadManager.
    lt::session* session = static_cast<RasterDownloader*>(GetDownloadManager()->Proxy())->Session();
    // A copy of the settings in force, taken from the live session rather than from the parsed
    // configuration.
    lt::settings_pack s = session->get_settings();
    for (const Setting& want : c.settings) EXPECT_EQ(Show(Get(s, want)), Show(want.value)) << want.name;
    // The library puts peers on the local network in a class of their own, which the global rate
    // settings don't limit, so its limits need their own check.
    lt::peer_class_info local = session->get_peer_class(lt::session::local_peer_class_id);
    EXPECT_EQ(local.upload_limit, c.localUpload);
    EXPECT_EQ(local.download_limit, c.localDownload);
    DestroyDownloadManager();
    // The app object outlives the iteration, so its state is put back for the next case's load and
    // start.
    GetPatchApp()->state = PS_INIT;
    // Leaves the temporary directory before its destructor runs at the end of the iteration.
    ASSERT_EQ(chdir("/"), 0);
  }
}

}  // namespace
