// The configuration: patch.g, the built-in text and the defaults of every key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/data.h"
#include "engine_test_support.h"
#include "patcher/engine/patch_app.h"
#include "patcher/resources/builtin_config.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

const char kMinimal[] =
    "webview\n"
    "    name http://127.0.0.1:1/page\n"
    "webLauncher\n"
    "    url0 http://127.0.0.1:1/cv\n";

// Values a field takes when its key is absent. They differ from the embedded text's values, for
// example max_conn 0 against 20, so the two sources cannot be confused.
void ExpectTableDefaults(const PatchConfig& c) {
  EXPECT_FLOAT_EQ(c.share_ratio, 2.0f);
  EXPECT_EQ(c.max_upload_rate, 0);
  EXPECT_EQ(c.max_conn, 0);
  EXPECT_EQ(c.max_upload, 0);
  EXPECT_TRUE(c.allow_multiple_connections_per_ip);
  EXPECT_FALSE(c.transfer_cap_enabled);
  EXPECT_FLOAT_EQ(c.transfer_cap, 200.3f);
  // The cap is kept as a float and as an integer, each with its own default, so without the key
  // they do not match: 200.3 and 1000.
  EXPECT_EQ(c.transfer_cap_int, 1000);
  EXPECT_EQ(c.queue_limit_rate, 200);
  // Eight switches in one check; a failure does not say which of them is off.
  EXPECT_TRUE(c.reduce_mem_usage && c.writeout_after_2min && c.writeout_immediately && c.off_read_caching &&
              c.remove_old_blocks && c.auto_increase && c.disable_write_cache && c.disable_read_cache);
  EXPECT_EQ(c.dht_port, 6991);
  EXPECT_TRUE(c.use_dht);
  EXPECT_TRUE(c.use_lsd);
  // The embedded text's own remark gives -1 as disabled.
  EXPECT_EQ(c.download_method, -1);
  EXPECT_EQ(c.test_mode, 0);
  EXPECT_FALSE(c.use_64binaries);
  EXPECT_FALSE(c.patch_only);
  // A text without a dht_routers node still gets three routers. The assertion leaves this helper
  // alone, and the calling test goes on.
  ASSERT_EQ(c.dht_routers.size(), 3u);
  for (const DhtRouter& r : c.dht_routers) EXPECT_EQ(r.port, 6881);
}

// Shared by the test without patch.g and the one with a broken patch.g, which must end in the same
// state.
void ExpectBuiltin(const PatchApp& app) {
  // The embedded text ends with "nft true", so this parser exists and the objects of the other
  // modes do not.
  EXPECT_NE(app.nft_parser, nullptr);
  EXPECT_EQ(app.orvel_parser, nullptr);
  EXPECT_EQ(app.thailand_parser, nullptr);
  EXPECT_EQ(app.dummy_provider, nullptr);
  EXPECT_TRUE(app.config.use_64binaries);
  EXPECT_EQ(app.config.max_conn, 20);
  EXPECT_EQ(app.config.max_upload, 50);
  EXPECT_TRUE(app.config.transfer_cap_enabled);
  EXPECT_FLOAT_EQ(app.config.transfer_cap, 200.3f);
  EXPECT_EQ(app.config.transfer_cap_int, 200) << "the integer reading of 200.3";
  EXPECT_EQ(app.config.queue_ratio, 200);
  EXPECT_EQ(app.config.queue_time, 1000);
  EXPECT_EQ(app.config.manual_cache, 0) << "0; reads as 0";
  EXPECT_EQ(app.config.download_method, -1);
  EXPECT_EQ(app.config.dht_port, 6991);
  EXPECT_STREQ(app.config.working_folder.c_str(), "c:\\download");
  EXPECT_EQ(app.view_width, 800);
  EXPECT_EQ(app.view_height, 600);
  EXPECT_EQ(app.launcher_url_count, 1);
  // Nothing the built-in text names lies off this machine.
  EXPECT_EQ(std::string(app.page_url.c_str()).rfind("http://127.0.0.1:", 0), 0u) << app.page_url.c_str();
  EXPECT_EQ(std::string(app.launcher_urls[0].c_str()).rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(std::string(app.config.installer_page.c_str()).rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(std::string(app.messages[MSG_DRIVER_HELP]).rfind("http://127.0.0.1", 0), 0u);
  ASSERT_EQ(app.config.dht_routers.size(), 3u);
  for (const DhtRouter& r : app.config.dht_routers) {
    // The whole 127 range is loopback, so the three routers may have different addresses and still
    // stay on this machine.
    EXPECT_EQ(std::string(r.host.c_str()).rfind("127.", 0), 0u) << r.host.c_str();
    EXPECT_EQ(r.port, 6881);
  }
}

TEST(PatchConfig, WithoutPatchGTheBuiltInTextApplies) {
  cvtest::TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder still exists. The folder is
  // empty, so there is no patch.g to find.
  cvtest::InFolder in(dir.path());
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  ExpectBuiltin(app);
}

TEST(PatchConfig, ASyntaxErrorInPatchGFallsBackToTheBuiltInText) {
  cvtest::TempDir dir;
  // The text is valid up to the tab. Falling back must therefore drop what was already readable:
  // neither this page address nor the orvel mode may show up in the result.
  cvtest::WriteText(dir / "patch.g", std::string(kMinimal) + "orvel\ttrue\n");
  cvtest::InFolder in(dir.path());
  cvtest::LogRecorder log;
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  ExpectBuiltin(app);
  // Fatal, because the next line reads element 0.
  ASSERT_FALSE(log.Warnings().empty());
  EXPECT_EQ(log.Warnings()[0], "Data stream contains tabs.");
}

TEST(PatchConfig, APatchGWithOnlyPageAndLauncherTakesEveryDefault) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "patch.g", kMinimal);
  cvtest::InFolder in(dir.path());
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  // The file is read rather than replaced by the embedded text, so the defaults apply here and not
  // the embedded values.
  ExpectTableDefaults(app.config);
  EXPECT_STREQ(app.page_url.c_str(), "http://127.0.0.1:1/page");
  EXPECT_EQ(app.view_width, 800);
  EXPECT_EQ(app.view_height, 600);
  EXPECT_EQ(app.nft_parser, nullptr) << "default mode without nft has no parser";
  EXPECT_EQ(app.launcher_url_count, 1);
}

struct ConfigCase {
  // Becomes part of the test's name, so it must be unique and use letters, digits and underscores.
  const char* name;
  std::string text;
  bool loads;
};

class PatchConfigTexts : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PatchConfigTexts, LoadsOrRefuses) {
  PatchApp app;
  // The text is null-terminated, and -1 is passed in place of a length.
  EXPECT_EQ(app.LoadConfigText(GetParam().text.c_str(), -1), GetParam().loads) << GetParam().text;
}

// A page address is required in all modes; a key without a value counts as missing. A launcher
// address is required in default and nft mode, but not with orvel, dummy_provider or thailand.
INSTANTIATE_TEST_SUITE_P(
    RequiredValues, PatchConfigTexts,
    ::testing::Values(ConfigCase{"minimal", kMinimal, true},
                      ConfigCase{"no_webview", "webLauncher\n    url0 http://127.0.0.1:1/\n", false},
                      ConfigCase{"empty_page_url", "webview\n    width 10\nwebLauncher\n    url0 x\n", false},
                      ConfigCase{"page_url_without_value", "webview\n    name\nwebLauncher\n    url0 x\n", false},
                      ConfigCase{"default_mode_without_launcher", "webview\n    name http://127.0.0.1:1/\n", false},
                      ConfigCase{"nft_without_launcher", "webview\n    name http://127.0.0.1:1/\nnft true\n", false},
                      ConfigCase{"orvel_needs_no_launcher", "webview\n    name http://127.0.0.1:1/\norvel true\n", true},
                      ConfigCase{"dummy_needs_no_launcher", "webview\n    name http://127.0.0.1:1/\ndummy_provider true\n", true},
                      ConfigCase{"region_needs_no_launcher", "webview\n    name http://127.0.0.1:1/\nthailand true\n", true},
                      ConfigCase{"empty_text", "", false}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The switches are ranked orvel, dummy_provider, thailand, nft, and the rows write them in that
// order. The first one that is true creates its object and the others create none, so "thailand
// true" followed by "nft true" leaves nft_parser null. A switch set to false does not count.
TEST(PatchConfig, TheFirstModeSwitchSetDecides) {
  struct Row {
    const char* switches;
    bool orvel, dummy, region, nft;
  } rows[] = {
      {"orvel true\nthailand true\n", true, false, false, false},
      {"dummy_provider true\nthailand true\nnft true\n", false, true, false, false},
      {"thailand true\nnft true\n", false, false, true, false},
      {"nft true\n", false, false, false, true},
      {"orvel false\nnft false\n", false, false, false, false},
  };
  for (const Row& r : rows) {
    // A new app for each row, so that no mode is carried over from the row before.
    PatchApp app;
    std::string text = std::string(kMinimal) + r.switches;
    ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1)) << r.switches;
    EXPECT_EQ(app.orvel_parser != nullptr, r.orvel) << r.switches;
    EXPECT_EQ(app.dummy_provider != nullptr, r.dummy) << r.switches;
    EXPECT_EQ(app.thailand_parser != nullptr, r.region) << r.switches;
    EXPECT_EQ(app.nft_parser != nullptr, r.nft) << r.switches;
    // The parser exists in this mode alone, so the pointer may not be followed in the other rows.
    if (r.region) {
      EXPECT_EQ(app.thailand_parser->locale(), LOCALE_EN_SG);
    }
  }
}

TEST(PatchConfig, ValuesAndRouters) {
  PatchApp app;
  // The first two added lines are indented and so continue the webLauncher node that ends the
  // minimal text. They must stay directly behind it.
  std::string text = std::string(kMinimal) +
                     "    url3 http://127.0.0.1:1/kc\n"
                     "    url6 \"\"\n"
                     "webview width 1024\n"  // a second webview node is not the one read
                     "preference\n"
                     "    bandwidth\n"
                     "        max_conn 7\n"
                     "        allow_multiple_connections_per_ip false\n"
                     "    transfer_cap\n"
                     "        cap 12.75\n"
                     "    disk_cache\n"
                     "        auto_increase false\n"
                     "dht_routers\n"
                     "    127.0.0.9 7001\n"
                     "    127.0.0.8 7002\n"
                     "    noport\n"
                     "    127.0.0.7 7003\n"
                     "dht_port 7000\n"
                     "download_method 1\n"
                     "test_mode 3\n"
                     "use_64binaries true\n"
                     "patch_only\n"
                     "    enable true\n"
                     "    message \"patching only\"\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  // Counts url0 and url3; the empty url6 is not counted.
  EXPECT_EQ(app.launcher_url_count, 2);
  // The slot follows the number in the key, not the position in the text, so slots 1 and 2 are
  // left out.
  EXPECT_STREQ(app.launcher_urls[3].c_str(), "http://127.0.0.1:1/kc");
  // The 1024 stands in the second webview node, so the width stays at its default.
  EXPECT_EQ(app.view_width, 800);
  EXPECT_EQ(app.config.max_conn, 7);
  EXPECT_FALSE(app.config.allow_multiple_connections_per_ip);
  EXPECT_FLOAT_EQ(app.config.transfer_cap, 12.75f);
  // The same key read as an integer drops the fraction: 12.75 gives 12.
  EXPECT_EQ(app.config.transfer_cap_int, 12);
  EXPECT_FALSE(app.config.auto_increase);
  // Its neighbour auto_increase was set to false, yet a key that is not written keeps its own
  // default.
  EXPECT_TRUE(app.config.disable_read_cache);
  ASSERT_EQ(app.config.dht_routers.size(), 2u) << "the list ends at the first entry without port";
  EXPECT_STREQ(app.config.dht_routers[1].host.c_str(), "127.0.0.8");
  EXPECT_EQ(app.config.dht_routers[1].port, 7002);
  EXPECT_EQ(app.config.dht_port, 7000);
  EXPECT_EQ(app.config.download_method, 1);
  EXPECT_EQ(app.config.test_mode, 3);
  EXPECT_TRUE(app.config.use_64binaries);
  EXPECT_TRUE(app.config.patch_only);
  EXPECT_STREQ(app.config.patch_only_message.c_str(), "patching only");
}

// A node that is present but empty differs from a missing one, which gives the three default
// routers.
TEST(PatchConfig, AnEmptyRouterListHasNoRouters) {
  PatchApp app;
  std::string text = std::string(kMinimal) + "dht_routers\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  EXPECT_TRUE(app.config.dht_routers.empty());
}

TEST(PatchConfig, ALoadReplacesTheModeOfAnEarlierLoad) {
  PatchApp app;
  std::string orvel = std::string(kMinimal) + "orvel true\n";
  ASSERT_TRUE(app.LoadConfigText(orvel.c_str(), -1));
  // Makes sure the first load did create a parser; otherwise the null check after the second load
  // would prove nothing.
  ASSERT_NE(app.orvel_parser, nullptr);
  std::string nft = std::string(kMinimal) + "nft true\n";
  ASSERT_TRUE(app.LoadConfigText(nft.c_str(), -1));
  EXPECT_EQ(app.orvel_parser, nullptr);
  EXPECT_NE(app.nft_parser, nullptr);
}

TEST(PatchConfig, ThePakKeyNeverReachesTheLog) {
  cvtest::LogRecorder log;
  PatchApp app;
  std::string text = std::string(kMinimal) + "pak_key 00112233445566778899aabbccddeeff\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  // Start and end of the key are searched separately, so a line that prints just one end of it is
  // noticed too.
  EXPECT_FALSE(log.Contains("00112233")) << log.All();
  EXPECT_FALSE(log.Contains("ccddeeff")) << log.All();
}

// Looks at the beginning, some lines in between and the end, with line ends and odd spacing
// intact, so a shortened or reformatted copy fails.
TEST(PatchConfig, TheBuiltInTextIsEmbeddedWhole) {
  int length = 0;
  const char* text = BuiltinConfigText(&length);
  ASSERT_NE(text, nullptr);
  // Built from the reported length, so a wrong length shows in the check of the ending.
  std::string embedded(text, static_cast<size_t>(length));
  EXPECT_EQ(embedded.rfind("webview\r\n", 0), 0u);
  EXPECT_NE(embedded.find("# -1: disable 0: raster 1: tessel 2: random\r\ndownload_method -1\r\n"), std::string::npos);
  EXPECT_NE(embedded.find("limitRate               =200\r\n"), std::string::npos);
  EXPECT_NE(embedded.find("manual_cache            0;\r\n"), std::string::npos);
  // "nft true" with its line end is exactly 10 characters.
  EXPECT_EQ(embedded.substr(embedded.size() - 10), "nft true\r\n");
}

// ---- the writer ----

// Values unlike the defaults and unlike each other, so that a key written under another name or
// read into another field shows; the share ratio needs more digits than "%g" keeps.
void FillPreferences(PatchConfig* c) {
  // "%g" would write 3.14159, which reads back as a different float and fails the exact
  // comparison.
  c->share_ratio = 3.14159274f;
  c->max_upload_rate = 101;
  c->alt_upload_rate = 102;
  c->max_down_rate = 103;
  c->include_l4 = true;
  c->max_conn = 104;
  c->max_upload = 105;
  c->max_ppt = 106;
  c->spt = 107;
  c->expand_slots = true;
  c->allow_multiple_connections_per_ip = false;
  c->transfer_cap_enabled = true;
  c->transfer_cap = 250.75f;
  // Must stay the whole part of transfer_cap. Both are written under the key cap, so an integer
  // read gives 250 from either entry.
  c->transfer_cap_int = 250;
  c->max_active_torrents = 108;
  c->max_active_downloads = 109;
  c->queue_ratio = 110;
  c->queue_time = 111;
  c->queue_limit_enabled = true;
  c->queue_limit_rate = 112;
  c->manual_cache = 113;
  // The cache switches alternate from here on, so two neighbours that are swapped show up.
  c->reduce_mem_usage = false;
  c->writeout_after_2min = true;
  c->writeout_immediately = false;
  c->off_read_caching = true;
  c->remove_old_blocks = false;
  c->auto_increase = true;
  c->disable_write_cache = false;
  c->disable_read_cache = true;
  c->dht_port = 7113;
}

// Covers the same fields that FillPreferences sets. A preference added to the writer needs a line
// in both, or its loss goes unnoticed. Floats are compared exactly on purpose.
void ExpectSamePreferences(const PatchConfig& a, const PatchConfig& b) {
  EXPECT_EQ(a.share_ratio, b.share_ratio);
  EXPECT_EQ(a.max_upload_rate, b.max_upload_rate);
  EXPECT_EQ(a.alt_upload_rate, b.alt_upload_rate);
  EXPECT_EQ(a.max_down_rate, b.max_down_rate);
  EXPECT_EQ(a.include_l4, b.include_l4);
  EXPECT_EQ(a.max_conn, b.max_conn);
  EXPECT_EQ(a.max_upload, b.max_upload);
  EXPECT_EQ(a.max_ppt, b.max_ppt);
  EXPECT_EQ(a.spt, b.spt);
  EXPECT_EQ(a.expand_slots, b.expand_slots);
  EXPECT_EQ(a.allow_multiple_connections_per_ip, b.allow_multiple_connections_per_ip);
  EXPECT_EQ(a.transfer_cap_enabled, b.transfer_cap_enabled);
  EXPECT_EQ(a.transfer_cap, b.transfer_cap);
  EXPECT_EQ(a.transfer_cap_int, b.transfer_cap_int);
  EXPECT_EQ(a.max_active_torrents, b.max_active_torrents);
  EXPECT_EQ(a.max_active_downloads, b.max_active_downloads);
  EXPECT_EQ(a.queue_ratio, b.queue_ratio);
  EXPECT_EQ(a.queue_time, b.queue_time);
  EXPECT_EQ(a.queue_limit_enabled, b.queue_limit_enabled);
  EXPECT_EQ(a.queue_limit_rate, b.queue_limit_rate);
  EXPECT_EQ(a.manual_cache, b.manual_cache);
  EXPECT_EQ(a.reduce_mem_usage, b.reduce_mem_usage);
  EXPECT_EQ(a.writeout_after_2min, b.writeout_after_2min);
  EXPECT_EQ(a.writeout_immediately, b.writeout_immediately);
  EXPECT_EQ(a.off_read_caching, b.off_read_caching);
  EXPECT_EQ(a.remove_old_blocks, b.remove_old_blocks);
  EXPECT_EQ(a.auto_increase, b.auto_increase);
  EXPECT_EQ(a.disable_write_cache, b.disable_write_cache);
  EXPECT_EQ(a.disable_read_cache, b.disable_read_cache);
  EXPECT_EQ(a.dht_port, b.dht_port);
}

TEST(PatchConfigWriter, SavedPreferencesReadBackTheSame) {
  cvtest::TempDir dir;
  PatchApp written;
  FillPreferences(&written.config);
  ASSERT_TRUE(written.SaveConfig((dir / "saved.g").c_str()));
  // Read once, then used for the second load and as the message when a check fails.
  const std::string saved = cvtest::ReadText(dir / "saved.g");

  // The saved text, with the page and launcher a configuration needs, through the patcher's reader.
  PatchApp read;
  // The saved text has no webview or webLauncher node and would be refused on its own.
  ASSERT_TRUE(read.LoadConfigText((std::string(kMinimal) + saved).c_str(), -1)) << saved;
  ExpectSamePreferences(written.config, read.config);
  // What it does not write keeps its default.
  EXPECT_EQ(read.config.download_method, -1);
  // The router list is not saved, so a reload brings back the three defaults.
  EXPECT_EQ(read.config.dht_routers.size(), 3u);

  // And the tree itself: the server node, and the cap twice, the float first.
  Data tree;
  // Parsed without PatchApp, because the server node and the doubled cap do not show in the
  // settings.
  ASSERT_TRUE(tree.LoadFromFile((dir / "saved.g").c_str())) << saved;
  EXPECT_STREQ(tree.StrAttribute("server.name", ""), "127.0.0.1");
  EXPECT_EQ(tree.IntAttribute("server.port", 0), 8080);
  EXPECT_EQ(tree.IntAttribute("dht_port", 0), 7113);
  const Data* cap = tree.Find("preference.transfer_cap");
  // Fatal, because the loop below follows this pointer.
  ASSERT_NE(cap, nullptr) << saved;
  std::vector<std::string> caps;
  // Walks the siblings by hand, since both entries have the same name and a lookup by name yields
  // a single node.
  for (const Data* k = cap->FirstChild(); k != nullptr; k = k->Next()) {
    // A key's node carries its name as value, and the setting is its first child; a key without a
    // child is skipped.
    if (std::string(k->StrValue()) == "cap" && k->FirstChild() != nullptr) caps.push_back(k->FirstChild()->StrValue());
  }
  EXPECT_EQ(caps, (std::vector<std::string>{"250.75", "250"}));
  // These nodes have to come from the text the saved part is joined to, or from the defaults.
  for (const char* absent : {"webview", "webLauncher", "dht_routers", "download_method"})
    EXPECT_EQ(tree.Find(absent), nullptr) << absent;
}

// Uses real values instead of invented ones. The cap of 200.3 has no exact binary form, so the
// written digits must lead back to the same float.
TEST(PatchConfigWriter, TheBuiltInValuesSurviveASave) {
  cvtest::TempDir dir;
  // Makes LoadConfig miss patch.g and take the embedded text, and puts saved.g into the temporary
  // folder.
  cvtest::InFolder in(dir.path());
  PatchApp builtin;
  ASSERT_TRUE(builtin.LoadConfig());
  ASSERT_TRUE(builtin.SaveConfig("saved.g"));
  PatchApp read;
  ASSERT_TRUE(read.LoadConfigText((std::string(kMinimal) + cvtest::ReadText("saved.g")).c_str(), -1));
  ExpectSamePreferences(builtin.config, read.config);
}

TEST(PatchConfigWriter, AnUnwritablePathFails) {
  cvtest::TempDir dir;
  cvtest::LogRecorder log;
  PatchApp app;
  // The folder "missing" does not exist, and saving must report that instead of creating it.
  EXPECT_FALSE(app.SaveConfig((dir / "missing/saved.g").c_str()));
  EXPECT_TRUE(log.Contains("failed to save the configuration")) << log.All();
  // An empty path is a failure as well.
  EXPECT_FALSE(app.SaveConfig(""));
}

// ---- the second record and the support page ----

TEST(PatchConfig, TheSecondRecordIsSeparateAndNeverFilled) {
  PatchConfig* second = GetPatchConfig();
  ASSERT_NE(second, nullptr);
  // Repeated calls return the same record, so the pointer may be kept.
  EXPECT_EQ(GetPatchConfig(), second);
  // It is not the application's own configuration; writing to one does not change the other.
  EXPECT_NE(second, &GetPatchApp()->config);
  PatchApp app;
  std::string text = std::string(kMinimal) + "dht_port 7000\ndownload_method 1\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  EXPECT_EQ(app.config.dht_port, 7000);
  // The record holds zeros and not the defaults: 0 here instead of 6991, and a download_method of
  // 0 instead of -1. Code that reads it must not expect loaded or default settings.
  EXPECT_EQ(second->dht_port, 0);
  EXPECT_EQ(second->download_method, 0);
  EXPECT_EQ(second->share_ratio, 0.0f);
  EXPECT_TRUE(second->dht_routers.empty());
}

// Three states are kept apart: no key gives the default address, a value is taken as written, and
// a quoted empty value stays empty and does not fall back to the default.
TEST(PatchConfig, SupportPageSetting) {
  struct Case {
    std::string extra;
    const char* expected;
  } cases[] = {
      {"", kDefaultSupportUrl},
      {"support_url https://support.example.test/inquiry\n", "https://support.example.test/inquiry"},
      {"support_url \"\"\n", ""},
  };
  for (const Case& c : cases) {
    PatchApp app;
    ASSERT_TRUE(app.LoadConfigText((std::string(kMinimal) + c.extra).c_str(), -1)) << c.extra;
    EXPECT_STREQ(app.config.support_url.c_str(), c.expected) << c.extra;
  }
}

}  // namespace
