// PatchApp::LoadConfig: patch.g, or the built-in text when patch.g cannot be loaded; and the
// writer of the torrent preferences, PatchApp::SaveConfig.
#include <charconv>
#include <cstring>

#include "common/config/data.h"
#include "common/crash/crash_secrets.h"
#include "common/log/log.h"
#include "common/text/format.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/patch_app.h"
#include "patcher/resources/builtin_config.h"

namespace {

// The node at path, or the empty node when it is missing, so that every key under it takes its
// default.
const Data* NodeOr(const Data& parent, const char* path, const Data& empty) {
  const Data* node = parent.Find(path);
  return node != nullptr ? node : &empty;
}

// A router is a child node whose own value is the host and whose first child holds the port. A
// child with no port ends the reading, so routers after it are dropped while earlier ones stay.
void ReadRouters(const Data* routers, std::vector<DhtRouter>* out) {
  out->clear();
  for (const Data* child = routers->FirstChild(); child != nullptr; child = child->Next()) {
    const Data* port = child->FirstChild();
    if (port == nullptr) break;
    out->push_back({CryStringT<char>(child->StrValue()), port->IntValue()});
  }
}

// The key text may stay in freed tree memory: wipe it before the tree goes.
void WipeValue(const Data* node) {
  if (node == nullptr) return;
  char* text = const_cast<char*>(node->StrValue());
  // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
  // away. Afterwards the node reads as an empty string.
  explicit_bzero(text, strlen(text));
}

// name -> value as a child of parent; a repeated name makes a second child rather than replacing
// the first.
Data* AddKey(Data* parent, const char* name, const char* value) {
  Data* key = new Data(name);
  key->Add(new Data(value));
  parent->Add(key);
  return key;
}

Data* AddKey(Data* parent, const char* name, int value) {
  char text[16];
  CvFormatString(text, sizeof(text), "%d", value);
  return AddKey(parent, name, text);
}

// Without this overload a bool would be promoted to int and saved as 1 or 0 instead of a word.
Data* AddKey(Data* parent, const char* name, bool value) { return AddKey(parent, name, value ? "true" : "false"); }

// The shortest text that reads back as the same float ("%g" keeps six digits and loses the rest).
Data* AddKey(Data* parent, const char* name, float value) {
  char text[32];
  // to_chars writes no closing zero, so one byte is held back for it. 2.0f becomes "2" and 200.3f
  // becomes "200.3".
  std::to_chars_result r = std::to_chars(text, text + sizeof(text) - 1, value);
  *r.ptr = 0;
  return AddKey(parent, name, text);
}

Data* AddNode(Data* parent, const char* name) {
  Data* node = new Data(name);
  parent->Add(node);
  return node;
}

PatchConfig g_second_config;

}  // namespace

PatchConfig* GetPatchConfig() { return &g_second_config; }

std::vector<DhtRouter> DefaultDhtRouters() {
  // Bootstrap hosts on this machine: a patcher without patch.g sends nothing elsewhere.
  return {{CryStringT<char>("127.0.0.1"), 6881}, {CryStringT<char>("127.0.0.2"), 6881},
          {CryStringT<char>("127.0.0.3"), 6881}};
}

bool PatchApp::LoadConfig() {
  Data root("__none__");
  // The built-in text stands in only for a patch.g that fails to load. One that loads but lacks,
  // say, the webview node makes ApplyConfig return false with no second try.
  if (!root.LoadFromFile("patch.g")) {
    // Missing, unreadable or malformed (the reader has logged why): the built-in text.
    int length = 0;
    const char* text = BuiltinConfigText(&length);
    if (text == nullptr || !root.Load(text, length)) return false;
  }
  return ApplyConfig(root);
}

// Takes configuration text from memory through the same ApplyConfig as the file. A negative length
// means the text is zero-terminated and is measured here. Text that fails to parse does not reach
// ApplyConfig, so the current values stay.
bool PatchApp::LoadConfigText(const char* text, int length) {
  if (text == nullptr) return false;
  if (length < 0) length = static_cast<int>(strlen(text));
  Data root("__none__");
  if (!root.Load(text, length)) return false;
  return ApplyConfig(root);
}

// Copies the parsed tree into the application: page and launch mode first, then the preferences,
// the pak key last. False does not mean that nothing changed: a missing webLauncher node, for
// instance, is noticed after the page values were overwritten but before config is touched. The
// tree changes too, since WipeValue blanks the key text in it despite the const reference.
bool PatchApp::ApplyConfig(const Data& root) {
  const Data empty("__none__");
  const Data* webview = root.Find("webview");
  if (webview == nullptr) return false;
  view_width = webview->IntAttribute("width", 800);
  view_height = webview->IntAttribute("height", 600);
  page_url = webview->StrAttribute("name", "");
  if (page_url.IsEmpty()) return false;

  // The launch mode: the first switch set, in this order, decides.
  DeleteParsers();
  // Clearing first keeps a second load from mixing in addresses of the first, since the orvel,
  // dummy_provider and thailand modes do not fill these slots.
  for (CryStringT<char>& url : launcher_urls) url = CryStringT<char>();
  launcher_url_count = 0;
  const bool orvel = root.BoolAttribute("orvel", false);
  const bool dummy = root.BoolAttribute("dummy_provider", false);
  const bool thailand = root.BoolAttribute("thailand", false);
  const bool nft = root.BoolAttribute("nft", false);
  if (orvel) {
    orvel_parser = new OrvelTokenParser();
  } else if (dummy) {
    dummy_provider = new DummyProviderMarker();
  } else if (thailand) {
    thailand_parser = new ThailandParser();
  } else {
    // nft does not exclude the launcher: its parser is made in addition to reading the launcher
    // addresses, and only when the three switches above are off.
    if (nft) nft_parser = new CorvaneNFTParser();
    const Data* launcher = root.Find("webLauncher");
    if (launcher == nullptr) return false;
    for (int i = 0; i < kLauncherUrlCount; ++i) {
      char key[8];
      CvFormatString(key, sizeof(key), "url%d", i);
      launcher_urls[i] = launcher->StrAttribute(key, "");
      // This counts filled slots and is not an upper index: url0 and url2 without url1 give 2,
      // with the second address in slot 2.
      if (!launcher_urls[i].IsEmpty()) ++launcher_url_count;
    }
  }

  // A missing preference becomes the empty node, and the lookups under it fall back to empty in
  // turn, so these pointers are never null. They point into root or empty and must not outlive
  // this call.
  const Data* preference = NodeOr(root, "preference", empty);
  const Data* bandwidth = NodeOr(*preference, "bandwidth", empty);
  const Data* cap = NodeOr(*preference, "transfer_cap", empty);
  const Data* queueing = NodeOr(*preference, "queueing", empty);
  const Data* cache = NodeOr(*preference, "disk_cache", empty);
  PatchConfig& c = config;
  c.share_ratio = bandwidth->FloatAttribute("share_ratio", 2.0f);
  c.max_upload_rate = bandwidth->IntAttribute("max_upload_rate", 0);
  c.alt_upload_rate = bandwidth->IntAttribute("alt_upload_rate", 0);
  c.max_down_rate = bandwidth->IntAttribute("max_down_rate", 0);
  c.include_l4 = bandwidth->BoolAttribute("include_l4", false);
  c.max_conn = bandwidth->IntAttribute("max_conn", 0);
  c.max_upload = bandwidth->IntAttribute("max_upload", 0);
  c.max_ppt = bandwidth->IntAttribute("max_ppt", 0);
  c.spt = bandwidth->IntAttribute("spt", 0);
  c.expand_slots = bandwidth->BoolAttribute("expand_slots", false);
  c.allow_multiple_connections_per_ip = bandwidth->BoolAttribute("allow_multiple_connections_per_ip", true);
  c.transfer_cap_enabled = cap->BoolAttribute("enable", false);
  c.transfer_cap = cap->FloatAttribute("cap", 200.3f);
  // The same key as above is read with another default: without a cap the float is 200.3 and the
  // integer 1000, so the two need not agree.
  c.transfer_cap_int = cap->IntAttribute("cap", 1000);
  c.max_active_torrents = queueing->IntAttribute("max_active_torrents", 0);
  c.max_active_downloads = queueing->IntAttribute("max_active_downloads", 0);
  c.queue_ratio = queueing->IntAttribute("ratio", 0);
  c.queue_time = queueing->IntAttribute("time", 0);
  c.queue_limit_enabled = queueing->BoolAttribute("enable_limit", false);
  c.queue_limit_rate = queueing->IntAttribute("limitRate", 200);
  c.manual_cache = cache->IntAttribute("manual_cache", 0);
  c.reduce_mem_usage = cache->BoolAttribute("reduce_mem_usage", true);
  c.writeout_after_2min = cache->BoolAttribute("writeout_after_2min", true);
  c.writeout_immediately = cache->BoolAttribute("writeout_immediately", true);
  c.off_read_caching = cache->BoolAttribute("off_read_caching", true);
  c.remove_old_blocks = cache->BoolAttribute("remove_old_blocks", true);
  c.auto_increase = cache->BoolAttribute("auto_increase", true);
  c.disable_write_cache = cache->BoolAttribute("disable_write_cache", true);
  c.disable_read_cache = cache->BoolAttribute("disable_read_cache", true);
  c.dht_port = root.IntAttribute("dht_port", 6991);
  c.use_dht = root.BoolAttribute("use_dht", true);
  c.use_lsd = root.BoolAttribute("use_lsd", true);
  // -1 passes the choice on: RunPatch then takes the service's value, and 0 when that is -1 as
  // well.
  c.download_method = root.IntAttribute("download_method", -1);
  c.test_mode = root.IntAttribute("test_mode", 0);
  c.dev_log = root.BoolAttribute("dev_log", false);
  c.use_64binaries = root.BoolAttribute("use_64binaries", false);
  c.use_easy_anti_cheat = root.BoolAttribute("use_easy_anti_cheat", false);
  c.working_folder = root.StrAttribute("working_folder", "");
  c.update_key = root.StrAttribute("update_key", "");
  c.support_url = root.StrAttribute("support_url", kDefaultSupportUrl);
  c.installer_page = root.StrAttribute("installer_page", "");

  const Data* patch_only = root.Find("patch_only");
  c.patch_only = patch_only != nullptr && patch_only->BoolAttribute("enable", false);
  c.patch_only_message = patch_only != nullptr ? patch_only->StrAttribute("message", "") : "";

  const Data* routers = root.Find("dht_routers");
  // The node's presence decides, not its content: an empty dht_routers node gives an empty list,
  // and the defaults come in only when the node is absent.
  if (routers != nullptr) {
    ReadRouters(routers, &c.dht_routers);
  } else {
    c.dht_routers = DefaultDhtRouters();
  }

  // The pak archive key goes to the pak engine and to the crash report's secret list, nowhere else.
  const Data* key = root.Attribute("pak_key");
  if (key != nullptr && key->StrValue()[0] != 0) {
    // Registering comes first so that a crash while the key is being applied already finds it on
    // the secret list. The wipe has to be last because both calls are given the node's own text.
    CvAddCrashReportSecret(key->StrValue(), strlen(key->StrValue()));
    ApplyPakArchiveKey(key->StrValue());
    WipeValue(key);
  }
  return true;
}

// Builds a fresh tree from config alone, so it holds nothing of an existing patch.g. It has no
// webview node, and ApplyConfig would refuse it as a full configuration.
bool PatchApp::SaveConfig(const char* path) const {
  if (path == nullptr || path[0] == 0) return false;
  const PatchConfig& c = config;
  Data root("__none__");
  Data* server = AddNode(&root, "server");
  AddKey(server, "name", kConfigServerName);
  AddKey(server, "port", kConfigServerPort);

  Data* preference = AddNode(&root, "preference");
  Data* bandwidth = AddNode(preference, "bandwidth");
  AddKey(bandwidth, "share_ratio", c.share_ratio);
  AddKey(bandwidth, "max_upload_rate", c.max_upload_rate);
  AddKey(bandwidth, "alt_upload_rate", c.alt_upload_rate);
  AddKey(bandwidth, "max_down_rate", c.max_down_rate);
  AddKey(bandwidth, "include_l4", c.include_l4);
  AddKey(bandwidth, "max_conn", c.max_conn);
  AddKey(bandwidth, "max_upload", c.max_upload);
  AddKey(bandwidth, "max_ppt", c.max_ppt);
  AddKey(bandwidth, "spt", c.spt);
  AddKey(bandwidth, "expand_slots", c.expand_slots);
  AddKey(bandwidth, "allow_multiple_connections_per_ip", c.allow_multiple_connections_per_ip);

  Data* cap = AddNode(preference, "transfer_cap");
  AddKey(cap, "enable", c.transfer_cap_enabled);
  // Both readings of the cap are kept; the reader takes the first, so the float comes first.
  AddKey(cap, "cap", c.transfer_cap);
  AddKey(cap, "cap", c.transfer_cap_int);

  Data* queueing = AddNode(preference, "queueing");
  AddKey(queueing, "max_active_torrents", c.max_active_torrents);
  AddKey(queueing, "max_active_downloads", c.max_active_downloads);
  // Some key names differ from their fields, such as ratio, time and limitRate. They have to match
  // what ApplyConfig asks for, or the value falls back to its default when read.
  AddKey(queueing, "ratio", c.queue_ratio);
  AddKey(queueing, "time", c.queue_time);
  AddKey(queueing, "enable_limit", c.queue_limit_enabled);
  AddKey(queueing, "limitRate", c.queue_limit_rate);

  Data* cache = AddNode(preference, "disk_cache");
  AddKey(cache, "manual_cache", c.manual_cache);
  AddKey(cache, "reduce_mem_usage", c.reduce_mem_usage);
  AddKey(cache, "writeout_after_2min", c.writeout_after_2min);
  AddKey(cache, "writeout_immediately", c.writeout_immediately);
  AddKey(cache, "off_read_caching", c.off_read_caching);
  AddKey(cache, "remove_old_blocks", c.remove_old_blocks);
  AddKey(cache, "auto_increase", c.auto_increase);
  AddKey(cache, "disable_write_cache", c.disable_write_cache);
  AddKey(cache, "disable_read_cache", c.disable_read_cache);

  // Of the top-level values only the port is saved; use_dht, use_lsd, download_method, the routers
  // and the keys are left out.
  AddKey(&root, "dht_port", c.dht_port);
  if (!root.Save(path, false)) {
    K7Log(K7LOG_ERROR, "failed to save the configuration [%s]", path);
    return false;
  }
  return true;
}
