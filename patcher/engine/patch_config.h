// The patcher's configuration values: what patch.g (or the built-in text, patcher/resources)
// sets besides the page and launch-mode values that live in the application object itself.
// PatchApp::LoadConfig (patch_config.cpp) fills the one PatchConfig inside PatchApp; the patch run,
// the torrent proxy, the apply step, the window and the user settings read it. PatchApp::SaveConfig
// writes the torrent preferences back in the same text format.
#pragma once

#include <cstdint>
#include <vector>

#include "base/cry_string.h"

struct DhtRouter {
  CryStringT<char> host;
  int32_t port = {};
};

// A plain record: everything starts at zero (false, empty); LoadConfig applies the defaults of
// each key.
struct PatchConfig {
  // preference.bandwidth
  float share_ratio = {};
  int32_t max_upload_rate = {};
  int32_t alt_upload_rate = {};
  int32_t max_down_rate = {};
  bool include_l4 = {};
  int32_t max_conn = {};
  int32_t max_upload = {};
  int32_t max_ppt = {};
  int32_t spt = {};
  bool expand_slots = {};
  bool allow_multiple_connections_per_ip = {};
  // preference.transfer_cap
  bool transfer_cap_enabled = {};
  float transfer_cap = {};
  int32_t transfer_cap_int = {};  // the same key read a second time, as an integer
  // preference.queueing
  int32_t max_active_torrents = {};
  int32_t max_active_downloads = {};
  int32_t queue_ratio = {};
  int32_t queue_time = {};
  bool queue_limit_enabled = {};
  int32_t queue_limit_rate = {};
  // preference.disk_cache
  int32_t manual_cache = {};
  bool reduce_mem_usage = {};
  bool writeout_after_2min = {};
  bool writeout_immediately = {};
  bool off_read_caching = {};
  bool remove_old_blocks = {};
  bool auto_increase = {};
  bool disable_write_cache = {};
  bool disable_read_cache = {};
  // top level
  int32_t dht_port = {};
  bool use_dht = {};
  bool use_lsd = {};
  int32_t download_method = {};  // -1 the service decides, 0 torrent, 1 tessel, 2 random by MAC
  int32_t test_mode = {};
  bool dev_log = {};
  bool use_64binaries = {};
  bool use_easy_anti_cheat = {};
  bool patch_only = {};
  CryStringT<char> patch_only_message;
  std::vector<DhtRouter> dht_routers;
  CryStringT<char> working_folder;
  // Base64 of the Ed25519 public key that signs self-updates; empty refuses every update.
  CryStringT<char> update_key;
  // The maker's support inquiry page that the "Fatal Error" box of the download names; empty
  // leaves the address out of the box.
  CryStringT<char> support_url;
  // The publisher's installer page, opened in the desktop's browser by the window
  // (PatchWindow::OpenInstallerPage); only an http(s) address is opened, empty opens nothing.
  CryStringT<char> installer_page;
};

// The support page when patch.g names none: on this machine, until a deployment sets its own.
inline constexpr const char* kDefaultSupportUrl = "http://127.0.0.1/support/inquiry";
// The server address the configuration writer puts in its server node.
inline constexpr const char* kConfigServerName = "127.0.0.1";
inline constexpr int kConfigServerPort = 8080;

// The routers used when the configuration has no dht_routers node.
std::vector<DhtRouter> DefaultDhtRouters();

// A second process-wide record, separate from the application's (GetPatchApp()->config): made
// when the program is loaded, gone at exit, and never filled by the configuration reader, so it
// holds the record's zero state. What patch.g says is in the application's record only.
PatchConfig* GetPatchConfig();
