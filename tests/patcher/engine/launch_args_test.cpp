// Launch arguments by launch mode: what is parsed, what is refused and logged, what is handed to
// the desktop, and the relaunch arguments that give the same result again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "patcher/engine/patch_app.h"
#include "platform/system/registry.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

std::string Config(const char* mode, int urls) {
  std::string text = "webview\n    name http://127.0.0.1:1/page\nwebLauncher\n";
  for (int i = 0; i < urls; ++i) text += "    url" + std::to_string(i) + " http://127.0.0.1:1/channel" + std::to_string(i) + "\n";
  if (mode[0] != 0) text += std::string(mode) + " true\n";
  return text;
}

// The return type has to be void because ASSERT_TRUE returns from the function it stands in; a
// failed load ends this helper but not the test that called it.
void Load(PatchApp& app, const char* mode, int urls) {
  std::string text = Config(mode, urls);
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
}

void SetArgs(PatchApp& app, const std::vector<std::string>& args) {
  // argv[0] is a program name, so one argument in a row makes an argc of 2. The closing null is in
  // the array but not in the count.
  std::vector<const char*> argv{"patcher"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  app.SetLaunchArguments(static_cast<int>(argv.size() - 1), argv.data());
}

// What a parse left, for comparing a first parse with the parse of its relaunch arguments.
struct Parsed {
  std::string key;
  int channel = 0;
  std::vector<std::string> fields;
  std::string token;
  int locale = -1;
  std::string region;
  bool operator==(const Parsed&) const = default;
};

Parsed Take(const PatchApp& app) {
  Parsed p;
  p.key = app.login_key;
  p.channel = app.channel_index;
  if (app.orvel_parser != nullptr) {
    // The bound is inclusive, so the field at index kHeadFields is compared as well.
    for (int i = 0; i <= OrvelTokenParser::kHeadFields; ++i) p.fields.push_back(app.orvel_parser->Field(i));
  }
  if (app.thailand_parser != nullptr) {
    p.token = app.thailand_parser->token();
    p.locale = app.thailand_parser->locale();
  }
  if (app.nft_parser != nullptr) {
    p.locale = app.nft_parser->locale();
    p.region = app.nft_parser->GetRegion();
  }
  return p;
}

struct ArgCase {
  const char* name;
  const char* mode;  // configuration switch, "" for the default mode
  int urls;          // launcher URLs configured
  std::vector<std::string> args;
  bool ok;
  std::string key;    // default modes: the login key afterwards
  int channel;        // default modes
  const char* logged; // a line that must be logged, or ""
};

class LaunchArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(LaunchArguments, ParseByMode) {
  const ArgCase& c = GetParam();
  cvtest::RecordingPrograms programs({"xdg-open", "pkexec"});
  cvtest::LogRecorder log;
  PatchApp app;
  Load(app, c.mode, c.urls);
  SetArgs(app, c.args);
  EXPECT_EQ(app.ParseCommandLine(), c.ok) << log.All();
  // The locale mode is not left out here: with nft_parser set, the login key and channel still
  // come from the first argument, so its rows are checked like the default ones.
  if (app.orvel_parser == nullptr && app.thailand_parser == nullptr && app.dummy_provider == nullptr) {
    EXPECT_EQ(std::string(app.login_key), c.key);
    EXPECT_EQ(app.channel_index, c.channel);
  }
  if (c.logged[0] != 0) {
    EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, c.logged)) << log.All();
  }
  // No argument text that could be a token or key shows up whole in the log.
  for (const std::string& a : c.args) {
    // Short arguments could match by chance, and an empty one is found in any text. With the limit
    // at 6, "vexABC" and "region" are exempt, while the eight digits "12300000" are searched for.
    if (a.size() > 6) {
      EXPECT_FALSE(log.Contains(a)) << a << "\n" << log.All();
    }
  }
  // Relaunch arguments give the same result again.
  if (c.ok) {
    // A fresh app takes the arguments, so nothing of the first parse can hide a value that
    // RelaunchArguments left out.
    PatchApp again;
    Load(again, c.mode, c.urls);
    SetArgs(again, app.RelaunchArguments());
    EXPECT_TRUE(again.ParseCommandLine()) << log.All();
    EXPECT_EQ(Take(again), Take(app));
  }
}

// Seven fields, counted from 0. Rows with six or eight are refused, but the last one may be empty,
// as in "1|2|3|44|5|0|".
const char kToken[] = "1001|2002|1700000000|_|_|_|anything";

// In the default modes the key ends at the ampersand and the code behind it picks the channel in
// either case: "secretkey1&KA" gives key "secretkey1" and channel 1. Too few or too many arguments
// are accepted there, with the key left empty. In the launcher mode the fourth of the eight tail
// digits may be 0 or 1, so 12310000 passes and 12320000 fails. Fields 3 and 5 depend on each
// other: 44 in field 3 goes with 69863 or 0 in field 5 but not with 5, and _ in field 3 does not
// go with 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, LaunchArguments,
    ::testing::Values(
        // Default mode.
        ArgCase{"key_and_KA", "", 2, {"secretkey1&KA"}, true, "secretkey1", 1, ""},
        ArgCase{"key_with_blank_quote_and_percent", "", 1, {"my key \"q\" 50%&cv"}, true, "my key \"q\" 50%", 0, ""},
        ArgCase{"empty_key", "", 1, {"&cv"}, true, "", 0, ""},
        ArgCase{"only_url0_accepts_ka", "", 1, {"secretkey1&ka"}, true, "secretkey1", 1, ""},
        ArgCase{"only_url0_refuses_kb", "", 1, {"secretkey1&kb"}, false, "", 0, "ERROR: failed to parse(DT)"},
        ArgCase{"unknown_code_with_all_urls", "", 7, {"secretkey1&zz"}, false, "", 0, "ERROR: failed to parse(DT)"},
        ArgCase{"empty_code", "", 7, {"secretkey1&"}, false, "", 0, "ERROR: failed to parse(DT)"},
        ArgCase{"no_ampersand", "", 1, {"secretkey1"}, false, "", 0, "ERROR: failed to parse(DT2)"},
        ArgCase{"three_arguments", "", 1, {"secretkey1&ka", "x"}, true, "", 0, ""},
        ArgCase{"no_arguments", "", 1, {}, true, "", 0, ""},
        // Default mode with locale and region.
        ArgCase{"nft_locale_ja", "nft", 1, {"secretkey1&cv", "ja", "region"}, true, "secretkey1", 0, ""},
        ArgCase{"nft_locale_ko", "nft", 1, {"secretkey1&cv", "ko", "apac"}, true, "secretkey1", 0, ""},
        ArgCase{"nft_two_arguments", "nft", 1, {"secretkey1&cv"}, true, "", 0, ""},
        // Publisher launcher mode.
        ArgCase{"orvel_valid", "orvel", 0, {kToken, "12300000"}, true, "", 0, ""},
        ArgCase{"orvel_numeric_3_and_69863", "orvel", 0, {"1|2|3|44|_|69863|x", "12310000"}, true, "", 0, ""},
        ArgCase{"orvel_numeric_3_and_0", "orvel", 0, {"1|2|3|44|5|0|", "12310000"}, true, "", 0, ""},
        ArgCase{"orvel_token_in_one_argument", "orvel", 0, {std::string(kToken) + " 12300000", ""}, true, "", 0, ""},
        ArgCase{"orvel_field5_is_5", "orvel", 0, {"1|2|3|44|_|5|x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_3_blank_5_numeric", "orvel", 0, {"1|2|3|_|_|0|x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_tail_fourth_2", "orvel", 0, {kToken, "12320000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_tail_7", "orvel", 0, {kToken, "1230000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_tail_9", "orvel", 0, {kToken, "123000000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_tail_not_digits", "orvel", 0, {kToken, "1230000a"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_six_fields", "orvel", 0, {"1001|2002|1700000000|_|_|_", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_eight_fields", "orvel", 0, {std::string(kToken) + "|more", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_empty_field0", "orvel", 0, {"|2002|1700000000|_|_|_|x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_empty_field2", "orvel", 0, {"1001|2002||_|_|_|x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_empty_field4", "orvel", 0, {"1001|2002|17|_||_|x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_empty_fields_3_and_5", "orvel", 0, {"1001|2002|17||_||x", "12300000"}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_no_blank", "orvel", 0, {"1|2|3|_|_|_|x12300000", ""}, false, "", 0, "ERROR: failed to parse("},
        ArgCase{"orvel_no_token_yet", "orvel", 0, {}, true, "", 0, ""},
        // Dummy provider and region mode.
        ArgCase{"dummy", "dummy_provider", 0, {"whatever", "else"}, true, "", 0, ""},
        ArgCase{"region_vexABC", "thailand", 0, {"publisher-token-1", "vexABC"}, true, "", 0, ""},
        ArgCase{"region_token_with_blanks_and_ampersand", "thailand", 0, {"tok en&x \"y\"", "VEX"}, true, "", 0, ""},
        ArgCase{"region_XEV", "thailand", 0, {"publisher-token-1", "XEV"}, false, "", 0, "ERROR: can't parse token."},
        ArgCase{"region_VE", "thailand", 0, {"publisher-token-1", "VE"}, false, "", 0, "ERROR: can't parse token."}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

TEST(LaunchArguments, NftLocales) {
  struct Row {
    const char* text;
    Locale locale;
  } rows[] = {{"ja", LOCALE_EN_SG}, {"ko", LOCALE_KO}, {"zh_tw", LOCALE_ZH_TW}, {"TH", LOCALE_TH},
              {"ind", LOCALE_IND},  {"ru", LOCALE_EN_SG}, {"xx", LOCALE_EN_SG}, {"", LOCALE_EN_SG}};
  for (const Row& r : rows) {
    CorvaneNFTParser p;
    // The starting locale is set first, so a text that changes nothing shows as LOCALE_EN_SG. "ja"
    // and "ru" end there just as "xx" does, while "TH" shows that case does not matter.
    p.set_locale(LOCALE_EN_SG);
    p.SetLocale(r.text);
    EXPECT_EQ(p.locale(), r.locale) << r.text;
  }
  CorvaneNFTParser p;
  p.SetLocale("ko");
  p.SetLocale("nonsense");
  EXPECT_EQ(p.locale(), LOCALE_KO) << "a text that names no locale leaves it";
  // The region keeps at most seven bytes: ten letters are cut to seven. Of the three-byte
  // characters below, 3 + 3 = 6 bytes stay, because a cut at seven would leave a single byte of
  // the third.
  p.SetRegion(u"abcdefghij");
  EXPECT_STREQ(p.GetRegion(), "abcdefg");
  p.SetRegion("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4");  // the third three-byte character does not fit whole
  EXPECT_STREQ(p.GetRegion(), "\xED\x95\x9C\xEA\xB5\xAD");
}

TEST(LaunchArguments, ChannelTable) {
  PatchApp app;
  const char* codes[] = {"cv", "KA", "kB", "kc", "kd", "ke", "KF"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(app.GetChannelIndex(codes[i]), i) << codes[i];
  // 7 is one past the last channel and means no match. The whole text is compared, so "cvx" does
  // not pass as "cv".
  EXPECT_EQ(app.GetChannelIndex("kg"), 7);
  EXPECT_EQ(app.GetChannelIndex(""), 7);
  EXPECT_EQ(app.GetChannelIndex("cvx"), 7);
  EXPECT_STREQ(PatchApp::ChannelCode(7), "");
}

TEST(LaunchArguments, ABadKeyOpensTheChannelPage) {
  cvtest::RecordingPrograms programs({"xdg-open"});
  PatchApp app;
  Load(app, "", 1);
  SetArgs(app, {"secretkey1"});
  EXPECT_FALSE(app.ParseCommandLine());
  // Without an ampersand there is no channel code, and the page opened is that of url0. The exact
  // comparison also shows that xdg-open was called once.
  EXPECT_EQ(programs.Record("xdg-open"), "http://127.0.0.1:1/channel0\n--\n");
}

TEST(LaunchArguments, APageThatIsNoWebAddressIsNotOpened) {
  cvtest::RecordingPrograms programs({"xdg-open"});
  cvtest::TempDir dir;
  std::string program = dir / "run-me";
  cvtest::WriteText(program, "#!/bin/sh\ntouch \"$0.ran\"\n");
  // The script is executable and would leave a .ran file beside itself, so a direct start of the
  // configured text is caught as well as one through xdg-open.
  chmod(program.c_str(), 0755);
  PatchApp app;
  std::string text = "webview\n    name http://127.0.0.1:1/\nwebLauncher\n    url0 " + program + "\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  SetArgs(app, {"secretkey1"});
  EXPECT_FALSE(app.ParseCommandLine());
  // A started program runs on its own; without the pause the check could look before the file had
  // time to appear.
  usleep(200 * 1000);
  EXPECT_FALSE(cvtest::Exists(program + ".ran"));
  EXPECT_EQ(programs.Record("xdg-open", false), "");
}

// Each test gets a new fixture object and so an empty directory of its own; the test that expects
// no client entry depends on that. TearDown drops the variables before config_ is destroyed.
class RegionHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CV_CONFIG_DIR", config_.path().c_str(), 1);
    setenv("CV_RUNTIME_DIR", (config_ / "run").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CV_CONFIG_DIR");
    unsetenv("CV_RUNTIME_DIR");
  }
  cvtest::TempDir config_;
};

TEST_F(RegionHandOver, WithoutTokenThePublishersClientStartsElevated) {
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE,
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vex-client.exe", "",
                             "/opt/vex/vex-client.exe"));
  cvtest::RecordingPrograms programs({"pkexec"});
  cvtest::LogRecorder log;
  PatchApp app;
  Load(app, "thailand", 0);
  // Region mode takes a token and a region code, so a single argument counts as none. The parse
  // returns false although the client was started, and the error line is logged for that start
  // too.
  SetArgs(app, {"only-one"});
  EXPECT_FALSE(app.ParseCommandLine());
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "ERROR: execute vex client.")) << log.All();
  EXPECT_EQ(programs.Record("pkexec"), "/opt/vex/vex-client.exe\n--\n");
}

TEST_F(RegionHandOver, WithoutClientEntryNothingStarts) {
  cvtest::RecordingPrograms programs({"pkexec"});
  cvtest::LogRecorder log;
  PatchApp app;
  Load(app, "thailand", 0);
  SetArgs(app, {});
  EXPECT_FALSE(app.ParseCommandLine());
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "ERROR: can't find vex.")) << log.All();
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE,
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vex-client.exe", "",
                             "/opt/other/client"));
  EXPECT_FALSE(app.ParseCommandLine());
  EXPECT_EQ(programs.Record("pkexec", false), "") << "a value without vex-client.exe starts nothing";
}

TEST_F(RegionHandOver, PatchOnlyNeedsNoArguments) {
  PatchApp app;
  std::string text = Config("thailand", 0) + "patch_only\n    enable true\n";
  ASSERT_TRUE(app.LoadConfigText(text.c_str(), -1));
  SetArgs(app, {});
  EXPECT_TRUE(app.ParseCommandLine());
}

TEST(LaunchArguments, WithoutArgumentVectorTheParseFails) {
  PatchApp app;
  Load(app, "", 1);
  // SetArgs is not called here. That differs from an empty list, which still passes a program name
  // and is accepted in the default mode.
  EXPECT_FALSE(app.ParseCommandLine());
}

TEST(LaunchArguments, ALaterTokenStartsTheClientOrIsLoggedMasked) {
  cvtest::LogRecorder log;
  PatchApp app;
  Load(app, "orvel", 0);
  SetArgs(app, {});
  ASSERT_TRUE(app.ParseCommandLine());
  app.OnLaunchToken("9999|2002|1700000000|_|_|_|x 12399999");
  // The tail 12399999 has a 9 as its fourth digit and is refused. The log keeps four characters
  // and the length: 28 for the fields, one blank and 8 digits make 37.
  EXPECT_TRUE(log.ContainsAt(K7LOG_ERROR, "ERROR: failed to parse(9999...(37)).")) << log.All();
  EXPECT_FALSE(log.Contains("1700000000")) << log.All();
  log.Clear();
  app.OnLaunchToken("1001|2002|1700000000|_|_|_|x 12300000");
  EXPECT_FALSE(log.Contains("failed to parse")) << log.All();
  EXPECT_EQ(app.orvel_parser->TimeField(), 1700000000);
  EXPECT_EQ(app.RelaunchArguments(), (std::vector<std::string>{"1001|2002|1700000000|_|_|_|x", "12300000"}));

  PatchApp other;
  Load(other, "", 1);
  other.OnLaunchToken("1001|2002|1700000000|_|_|_|x 12300000");
  EXPECT_EQ(other.orvel_parser, nullptr) << "outside the launcher mode a token changes nothing";
}

TEST(LaunchArguments, RelaunchArgumentsByMode) {
  PatchApp dummy;
  Load(dummy, "dummy_provider", 0);
  SetArgs(dummy, {"a"});
  ASSERT_TRUE(dummy.ParseCommandLine());
  EXPECT_TRUE(dummy.RelaunchArguments().empty());

  PatchApp nft;
  Load(nft, "nft", 2);
  SetArgs(nft, {"k e y&KA", "ko", "r1"});
  ASSERT_TRUE(nft.ParseCommandLine());
  // The code comes back in its table form: "KA" was read as channel 1, and channel 1 gives "ka".
  // The blanks in the key stay.
  EXPECT_EQ(nft.RelaunchArguments(), (std::vector<std::string>{"k e y&ka", "ko", "r1"}));

  PatchApp orvel;
  Load(orvel, "orvel", 0);
  SetArgs(orvel, {"1|2|3|_|_|_|x", "12350000"});
  EXPECT_FALSE(orvel.ParseCommandLine());
  EXPECT_TRUE(orvel.RelaunchArguments().empty()) << "an invalid token gives no arguments";
}

TEST(LaunchArguments, MaskedSecrets) {
  char out[64];
  MaskSecret("abcdefgh", out, sizeof(out));
  EXPECT_STREQ(out, "abcd...(8)");
  MaskSecret("ab", out, sizeof(out));
  EXPECT_STREQ(out, "ab...(2)");
  MaskSecret("", out, sizeof(out));
  EXPECT_STREQ(out, "(0)");
  // The length counts bytes but the prefix counts characters: five characters of three bytes give
  // 15, and the first four take 12 bytes. A cut at four bytes would split the second character.
  MaskSecret("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEB\xA1\x9C\xEB\xA7\x90", out, sizeof(out));
  EXPECT_STREQ(out, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEB\xA1\x9C...(15)") << "four whole characters";
}

}  // namespace
