// The configuration: patch.g, the built-in text and the defaults of every key.
#include <gtest/gtest.h>

#include <string>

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

void ExpectTableDefaults(const PatchConfig& c) {
  EXPECT_FLOAT_EQ(c.share_ratio, 2.0f);
  EXPECT_EQ(c.max_upload_rate, 0);
  EXPECT_EQ(c.max_conn, 0);
  EXPECT_EQ(c.max_upload, 0);
  EXPECT_TRUE(c.allow_multiple_connections_per_ip);
  EXPECT_FALSE(c.transfer_cap_enabled);
  EXPECT_FLOAT_EQ(c.transfer_cap, 200.3f);
  EXPECT_EQ(c.transfer_cap_int, 1000);
  EXPECT_EQ(c.queue_limit_rate, 200);
  EXPECT_TRUE(c.reduce_mem_usage && c.writeout_after_2min && c.writeout_immediately && c.off_read_caching &&
              c.remove_old_blocks && c.auto_increase && c.disable_write_cache && c.disable_read_cache);
  EXPECT_EQ(c.dht_port, 6991);
  EXPECT_TRUE(c.use_dht);
  EXPECT_TRUE(c.use_lsd);
  EXPECT_EQ(c.download_method, -1);
  EXPECT_EQ(c.test_mode, 0);
  EXPECT_FALSE(c.use_64binaries);
  EXPECT_FALSE(c.patch_only);
  ASSERT_EQ(c.dht_routers.size(), 3u);
  for (const DhtRouter& r : c.dht_routers) EXPECT_EQ(r.port, 6881);
}

void ExpectBuiltin(const PatchApp& app) {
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
    EXPECT_EQ(std::string(r.host.c_str()).rfind("127.", 0), 0u) << r.host.c_str();
    EXPECT_EQ(r.port, 6881);
  }
}

TEST(PatchConfig, WithoutPatchGTheBuiltInTextApplies) {
  cvtest::TempDir dir;
  cvtest::InFolder in(dir.path());
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  ExpectBuiltin(app);
}

TEST(PatchConfig, ASyntaxErrorInPatchGFallsBackToTheBuiltInText) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "patch.g", std::string(kMinimal) + "orvel\ttrue\n");
  cvtest::InFolder in(dir.path());
  cvtest::LogRecorder log;
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  ExpectBuiltin(app);
  ASSERT_FALSE(log.Warnings().empty());
  EXPECT_EQ(log.Warnings()[0], "Data stream contains tabs.");
}

TEST(PatchConfig, APatchGWithOnlyPageAndLauncherTakesEveryDefault) {
  cvtest::TempDir dir;
  cvtest::WriteText(dir / "patch.g", kMinimal);
  cvtest::InFolder in(dir.path());
  PatchApp app;
  ASSERT_TRUE(app.LoadConfig());
  ExpectTableDefaults(app.config);
  EXPECT_STREQ(app.page_url.c_str(), "http://127.0.0.1:1/page");
  EXPECT_EQ(app.view_width, 800);
  EXPECT_EQ(app.view_height, 600);
  EXPECT_EQ(app.nft_parser, nullptr) << "default mode without nft has no parser";
  EXPECT_EQ(app.launcher_url_count, 1);
}

struct ConfigCase {
  const char* name;
  std::string text;
  bool loads;
};

class PatchConfigTexts : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PatchConfigTexts, LoadsOrRefuses) {
  PatchApp app;
  EXPECT_EQ(app.LoadConfigText(GetParam().text.c_str(), -1), GetParam().loads) << GetParam().text;
}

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
    PatchApp app;
    std::string text = std::string(kMinimal) + r.switches;
    ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1)) << r.switches;
    EXPECT_EQ(app.orvel_parser != nullptr, r.orvel) << r.switches;
    EXPECT_EQ(app.dummy_provider != nullptr, r.dummy) << r.switches;
    EXPECT_EQ(app.thailand_parser != nullptr, r.region) << r.switches;
    EXPECT_EQ(app.nft_parser != nullptr, r.nft) << r.switches;
    if (r.region) {
      EXPECT_EQ(app.thailand_parser->locale(), LOCALE_EN_SG);
    }
  }
}

TEST(PatchConfig, ValuesAndRouters) {
  PatchApp app;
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
  EXPECT_EQ(app.launcher_url_count, 2);
  EXPECT_STREQ(app.launcher_urls[3].c_str(), "http://127.0.0.1:1/kc");
  EXPECT_EQ(app.view_width, 800);
  EXPECT_EQ(app.config.max_conn, 7);
  EXPECT_FALSE(app.config.allow_multiple_connections_per_ip);
  EXPECT_FLOAT_EQ(app.config.transfer_cap, 12.75f);
  EXPECT_EQ(app.config.transfer_cap_int, 12);
  EXPECT_FALSE(app.config.auto_increase);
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
  EXPECT_FALSE(log.Contains("00112233")) << log.All();
  EXPECT_FALSE(log.Contains("ccddeeff")) << log.All();
}

TEST(PatchConfig, TheBuiltInTextIsEmbeddedWhole) {
  int length = 0;
  const char* text = BuiltinConfigText(&length);
  ASSERT_NE(text, nullptr);
  std::string embedded(text, static_cast<size_t>(length));
  EXPECT_EQ(embedded.rfind("webview\r\n", 0), 0u);
  EXPECT_NE(embedded.find("# -1: disable 0: raster 1: tessel 2: random\r\ndownload_method -1\r\n"), std::string::npos);
  EXPECT_NE(embedded.find("limitRate               =200\r\n"), std::string::npos);
  EXPECT_NE(embedded.find("manual_cache            0;\r\n"), std::string::npos);
  EXPECT_EQ(embedded.substr(embedded.size() - 10), "nft true\r\n");
}

}  // namespace
