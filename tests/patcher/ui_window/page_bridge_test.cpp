// The page bridge's commands without a browser: what SetConfig stores and refuses, the language and
// login-key commands, the toggles. The arguments are given as the page half hands them on.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/path/paths.h"
#include "common/system/sync.h"
#include "common/text/string_utils.h"
#include "patcher/engine/engine_seams.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/page_bridge.h"
#include "patcher/ui/patch_window.h"
#include "patcher/ui/user_settings.h"
#include "patcher/ui/web_view_choice.h"
#include "patcher/ui_window/recording_view.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

using nlohmann::json;

namespace {

// Counts the refused SetConfig calls the bridge reports to the view.
class RefusalCountingView : public cvtest::RecordingView {
 public:
  void OnConfigRefused() override { ++refusals; }
  int refusals = 0;
};

// The bridge works on objects that outlive a test: the app, the page link and the user settings.
// SetUp therefore puts back the parts these tests look at.
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = GetPatchApp();
    GetPageLink()->Reset();
    UseCefWebView = 1;
    // A mark in every text slot: a test can tell a slot that was left alone ("before") from one
    // that was emptied or given its default.
    for (int i = 0; i < PatchApp::kMessageCount; ++i) CvCopyString(app_->messages[i], PatchApp::kMessageSize, "before");
    *GetUserSettings() = UserSettings();
    app_->tessel_param = "";
  }
  // The region launch test allocates the parser and leaves it to the app. It is deleted here, and
  // the pointer cleared so that the next test starts without a region; deleting null does nothing.
  void TearDown() override {
    delete app_->thailand_parser;
    app_->thailand_parser = nullptr;
  }
  PatchApp* app_ = nullptr;
  cvtest::RecordingView view_;
};

TEST_F(PageBridgeTest, SetConfigStoresAddressesTextsAndOpensTheGate) {
  // authSVC is larger than a byte on purpose: 0x1FF must arrive as 0xFF. Several texts are left
  // out, to see what a missing key does.
  json config = {{"legalVersion", 12},       {"serverPort", 8080},        {"serverName", "patch.local"},
                 {"cdn", "cdn.local"},       {"authSVC", 0x1FF},          {"patchServerDown", "down!"},
                 {"cautionsDriverHelp", "https://help.local/x"},          {"tessel", "p=1"}};
  ASSERT_TRUE(RunPageCommand(&view_, "SetConfig", json::array({config})));
  EXPECT_EQ(app_->client.GetBaseUrl(), "http://patch.local:8080/");
  // The port belongs to serverName only; the address made from cdn carries none.
  EXPECT_EQ(app_->client.GetUpdateUrl(), "http://cdn.local/");
  EXPECT_EQ(view_.page_legal_version, 12);
  EXPECT_EQ(app_->auth_svc, 0xFF);
  EXPECT_STREQ(app_->messages[MSG_PATCH_SERVER_DOWN], "down!");
  EXPECT_STREQ(app_->messages[MSG_DRIVER_HELP], "https://help.local/x");
  // Missing keys: empty texts and 0.
  EXPECT_STREQ(app_->messages[MSG_BROKEN_GAME_DATA], "");
  EXPECT_STREQ(app_->tessel_param.c_str(), "p=1");
  EXPECT_TRUE(GetPageLink()->ConfigArrived());

  // Sent again at the next load: everything is replaced.
  ASSERT_TRUE(RunPageCommand(&view_, "SetConfig", json::array({json{{"serverName", "other"}}})));
  // A missing serverPort counts as 0 and is written into the address, and a missing cdn leaves the
  // host empty. Nothing of the first call's 8080 or cdn.local may remain.
  EXPECT_EQ(app_->client.GetBaseUrl(), "http://other:0/");
  EXPECT_EQ(app_->client.GetUpdateUrl(), "http:///");
  EXPECT_EQ(view_.page_legal_version, 0);
  EXPECT_STREQ(app_->messages[MSG_PATCH_SERVER_DOWN], "");
}

TEST_F(PageBridgeTest, SetConfigWithoutOneObjectStoresNothing) {
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"no argument", json::array()},
      {"two arguments", json::array({json::object(), json::object()})},
      {"a text", json::array({"serverName"})},
      {"a list", json::array({json::array({1, 2})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed again for each case, so that a gate opened by one case cannot be blamed on the next.
    GetPageLink()->Reset();
    cvtest::LogRecorder log;
    RefusalCountingView view;
    RunPageCommand(&view, "SetConfig", c.args);
    EXPECT_TRUE(log.Contains("[CEF] ERROR: SetConfig() no argument."));
    EXPECT_STREQ(app_->messages[0], "before");
    // No settings came: the download must not start with empty service addresses, and the view
    // asks the page again.
    EXPECT_FALSE(GetPageLink()->ConfigArrived());
    EXPECT_EQ(view.refusals, 1);
    HANDLE stop = CvCreateEvent(true);
    // The stop event is set before the wait, so WaitConfig has a reason to return at once and the
    // test does not hang. The result then tells whether it ended by the stop or because settings
    // had come.
    CvSetEvent(stop);
    EXPECT_EQ(GetPageLink()->WaitConfig(stop), PageLink::kStopped) << "the worker's gate opened";
    CvCloseSyncObject(stop);
  }
}

TEST_F(PageBridgeTest, NumbersAreCutAndClamped) {
  // Fractions are cut towards zero (-7.9 gives -7), and numbers outside 32 bits end at the nearest
  // limit. What is not a number counts as 0, even the text "12" and true. The lowest value is
  // written as -2147483647 - 1 because 2147483648 does not fit an int.
  struct Case {
    json value;
    int32_t want;
  } cases[] = {
      {7.9, 7}, {-7.9, -7}, {1e12, 2147483647}, {-1e12, -2147483647 - 1}, {nullptr, 0}, {"12", 0}, {true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    RunPageCommand(&view_, "SetConfig", json::array({json{{"legalVersion", c.value}}}));
    EXPECT_EQ(view_.page_legal_version, c.want);
  }
}

TEST_F(PageBridgeTest, TextsAreCutOnWholeCharacters) {
  std::string e_acute = "\xC3\xA9";
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += e_acute;  // 600 bytes: byte 511 falls inside a character
  std::string key;
  for (int i = 0; i < 1100; ++i) key += "\xE2\x82\xAC";  // 3300 bytes of euro signs
  RunPageCommand(&view_, "SetConfig", json::array({json{{"patchServerDown", long_text}}}));
  // 255 characters of 2 bytes. The next one would need bytes 510 and 511, and is dropped whole
  // instead of being split.
  EXPECT_EQ(strlen(app_->messages[MSG_PATCH_SERVER_DOWN]), 510u);
  RunPageCommand(&view_, "SetLoginKey", json::array({key, "ka"}));
  // 682 * 3 = 2046; one more euro sign would bring the key to 2049 bytes.
  EXPECT_EQ(strlen(app_->login_key), 2046u);  // 682 whole characters
  EXPECT_EQ(app_->channel_index, 1);
}

// Some texts serve as printf formats, where a conversion without a matching argument reads what
// was not passed and %n writes to memory. The page may therefore change the words and the
// precision of such a text but not its conversions. Help addresses must be http or https, and
// other slots take any text.
TEST_F(PageBridgeTest, FormatAndAddressSlotsKeepTheirForm) {
  struct Case {
    const char* name;
    const char* key;
    // The index in app_->messages where the text of this key is stored.
    int slot;
    const char* text;
    bool kept;
  } cases[] = {
      {"same conversions", "insufficientVolume", 0, "Need %.2f %s more", true},
      {"extra conversion", "insufficientVolume", 0, "%.1f%s%s", false},
      {"write through an argument", "insufficientVolume", 0, "%.1f%n", false},
      {"width from an argument", "insufficientVolume", 0, "%*f%s", false},
      {"percent signs", "cautiousDriver", 5, "100%% careful", true},
      {"a conversion where none is", "cautiousDriver", 5, "vendor %s", false},
      {"http address", "cautionsDriverHelp", 8, "http://help.local/", true},
      {"https address", "cautionsDriverHelp", 8, "https://help.local/", true},
      {"a file", "cautionsDriverHelp", 8, "file:///etc/passwd", false},
      {"a program", "cautionsDriverHelp", 8, "/usr/bin/xterm", false},
      {"a plain slot takes anything", "patchServerDown", 1, "%s%n%*d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::LogRecorder log;
    RunPageCommand(&view_, "SetConfig", json::array({json{{c.key, c.text}}}));
    // A refused text leaves the slot's default message, neither the earlier "before" nor an empty
    // text.
    EXPECT_STREQ(app_->messages[c.slot], c.kept ? c.text : PatchApp::DefaultMessage(c.slot));
    EXPECT_EQ(log.Contains(std::string("page text of ") + c.key + " refused"), !c.kept);
  }
}

TEST_F(PageBridgeTest, TextsAreReplacedUnderTheReadersLock) {
  // Every page load sends SetConfig again, also while the worker reads the texts.
  const std::string a(500, 'a'), b(500, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string copy;
      {
        // One hold covers both copies, so the two texts must come from the same SetConfig. With a
        // hold for each, a replacement between them would look like a torn read.
        std::lock_guard<std::mutex> hold(PageTextLock());
        copy = app_->messages[MSG_PATCH_SERVER_DOWN];
        copy += '|';
        copy += app_->tessel_param.c_str();
      }
      // Three states are whole: both texts a, both b, or the start with "before" and an empty
      // tessel. The 500 bytes stay below the length at which a message is cut, so a full copy
      // compares equal.
      if (copy != a + "|" + a && copy != b + "|" + b && copy != "before|") ++torn;
      ++reads;
    }
  });
  // Goes on past 3000 rounds until the reader has looked 100 times; otherwise a reader thread that
  // starts late could miss all the writing and the test would prove nothing.
  for (int i = 0; i < 3000 || reads.load() < 100; ++i) {
    const std::string& text = i % 2 != 0 ? a : b;
    ApplyPageConfig(&view_, json::array({json{{"patchServerDown", text}, {"tessel", text}}}));
  }
  // Must come before join, since the reader's loop ends only on this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(PageBridgeTest, SetLangOnARegionLaunch) {
  // A parser in the app is what makes this a region launch for the bridge. The fixture's TearDown
  // deletes it.
  app_->thailand_parser = new ThailandParser;
  // Refused until the first load start has sent lang.
  RunPageCommand(&view_, "setLang", json::array({"ja"}));
  EXPECT_EQ(view_.Value("lang"), "");
  SetLang(&view_);
  EXPECT_EQ(view_.Value("lang"), "s:ko");  // saved index 0
  EXPECT_FALSE(view_.lang_pending);
  // The current code: nothing.
  size_t sent = view_.data.size();
  // The code is compared without regard to case: "KO" is the current ko, so no second lang is
  // sent.
  RunPageCommand(&view_, "setLang", json::array({"KO"}));
  EXPECT_EQ(view_.data.size(), sent);
  // ja is no kept locale: en_sg, with ja's index saved.
  RunPageCommand(&view_, "setLang", json::array({"ja"}));
  EXPECT_EQ(app_->thailand_parser->locale(), LOCALE_EN_SG);
  // The saved index is that of the code the page asked for, while the locale in use is the one
  // that replaced it.
  EXPECT_EQ(GetUserSettings()->locale_index, 3);
  EXPECT_EQ(view_.Value("lang"), "s:en_sg");
  // No locale code: -1 saved, the locale stays.
  RunPageCommand(&view_, "setLang", json::array({"xx"}));
  EXPECT_EQ(GetUserSettings()->locale_index, -1);
  EXPECT_EQ(app_->thailand_parser->locale(), LOCALE_EN_SG);
}

TEST_F(PageBridgeTest, SetLoginKeyNeedsTwoArguments) {
  CvCopyString(app_->login_key, PatchApp::kLoginKeySize, "old-key");
  app_->channel_index = 2;
  cvtest::LogRecorder log;
  // One argument is too few, so neither the key nor the channel may change; a new key beside the
  // old channel would be a mixed login.
  RunPageCommand(&view_, "SetLoginKey", json::array({"new-key"}));
  EXPECT_TRUE(log.Contains("more argument values are required."));
  EXPECT_STREQ(app_->login_key, "old-key");
  EXPECT_EQ(app_->channel_index, 2);
  RunPageCommand(&view_, "SetLoginKey", json::array({"new-key", "zz"}));
  EXPECT_STREQ(app_->login_key, "new-key");
  // A channel code that is not known does not refuse the call: the key is stored, and the channel
  // becomes the unknown one instead of keeping 2.
  EXPECT_EQ(app_->channel_index, PatchApp::kChannelUnknown);
  // The key is a login secret, so no log line of either call may contain it.
  for (const auto& e : log.entries) EXPECT_EQ(e.text.find("new-key"), std::string::npos);
}

TEST_F(PageBridgeTest, LoadStartSendsTheLaunchsProperties) {
  CvCopyString(app_->login_key, PatchApp::kLoginKeySize, "k");
  app_->channel_index = 7;
  OnPageLoadStart(&view_);
  EXPECT_EQ(view_.Value("isFromWeb"), "b:1");
  // For the index 7 the channel is still sent, as an empty text.
  EXPECT_EQ(view_.Value("channelling"), "s:");
  EXPECT_EQ(view_.Value("autoStartClient"), "b:0");
  RunPageCommand(&view_, "ToggleAutoStartClient", json::array());
  EXPECT_EQ(view_.Value("autoStartClient"), "b:1");
  EXPECT_TRUE(GetUserSettings()->auto_start_client);
  // False tells the caller that no command has this name.
  EXPECT_FALSE(RunPageCommand(&view_, "Unknown", json::array()));
}

// The 64-bit choice, with a window (not shown) so that the settings file is written to a save-game
// folder of the test's own.
class Run64BitTest : public PageBridgeTest {
 protected:
  // The base comes first because it sets app_. The save folder is set before the window exists, so
  // nothing the window saves can land outside the test's own folder.
  void SetUp() override {
    PageBridgeTest::SetUp();
    CvSetSaveGameDir(save_.path().c_str());
    ASSERT_TRUE(CreatePatchWindow());
    saved_allow_ = app_->allow_64bit;
    saved_use_ = app_->config.use_64binaries;
  }
  // Undoes SetUp from the end: the window goes while the save folder is still set, and the base's
  // part comes last.
  void TearDown() override {
    DestroyPatchWindow();
    CvSetSaveGameDir("");
    app_->allow_64bit = saved_allow_;
    app_->config.use_64binaries = saved_use_;
    PageBridgeTest::TearDown();
  }
  // Byte 12 of the saved file (run64BitClient); -1 when no file was saved.
  int SavedRun64() {
    const std::string path = save_ / "license.cfg";
    if (!cvtest::Exists(path)) return -1;
    std::string bytes = cvtest::ReadText(path);
    // -2 marks a file too short to have byte 12, so it is not mistaken for a missing file (-1) or
    // for a saved 0.
    return bytes.size() > 12 ? bytes[12] : -2;
  }
  cvtest::TempDir save_;
  bool saved_allow_ = false;
  bool saved_use_ = false;
};

TEST_F(Run64BitTest, ToggleFlipsOnlyWhereSixtyFourBitClientsAreAllowed) {
  struct Case {
    const char* name;
    bool allow;   // a 64-bit system
    bool use;     // the configuration's use_64binaries
    bool before;
    bool after;
    const char* property;  // "" when none is sent
    int saved;             // byte 12 of the file, -1 for no save
  } cases[] = {
      {"allowed, off to on", true, true, false, true, "b:1", 1},
      {"allowed, on to off", true, true, true, false, "b:0", 0},
      {"32-bit system", false, true, false, false, "", -1},
      {"64-bit binaries not configured", true, false, false, false, "", -1},
      {"neither", false, false, true, true, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would make a case that saves nothing look as if it had saved.
    unlink((save_ / "license.cfg").c_str());
    app_->allow_64bit = c.allow;
    app_->config.use_64binaries = c.use;
    GetUserSettings()->run_64bit_client = c.before;
    cvtest::RecordingView view;
    // True also where nothing is flipped: the result says that the command is known, not that it
    // changed the choice.
    EXPECT_TRUE(RunPageCommand(&view, "ToggleRun64bitClient", json::array()));
    EXPECT_EQ(GetUserSettings()->run_64bit_client, c.after);
    EXPECT_EQ(view.Value("run64BitClient"), c.property);
    EXPECT_EQ(SavedRun64(), c.saved);
  }
}

// The two conditions act differently here. Without use_64binaries no property is sent at all; with
// it, a 32-bit system is still told "off". The choice is turned on and saved only when both hold.
TEST_F(Run64BitTest, LoadStartTurnsTheChoiceOnAndSavesItWhereAllowed) {
  struct Case {
    const char* name;
    bool allow;
    bool use;
    bool after;
    const char* property;
    int saved;
  } cases[] = {
      {"allowed", true, true, true, "b:1", 1},
      {"32-bit system: the property says off", false, true, false, "b:0", -1},
      {"64-bit binaries not configured", true, false, false, "", -1},
      {"neither", false, false, false, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((save_ / "license.cfg").c_str());
    app_->allow_64bit = c.allow;
    app_->config.use_64binaries = c.use;
    // Off before each load start, so a choice found on afterwards was turned on by
    // OnPageLoadStart.
    GetUserSettings()->run_64bit_client = false;
    cvtest::RecordingView view;
    OnPageLoadStart(&view);
    EXPECT_EQ(GetUserSettings()->run_64bit_client, c.after);
    EXPECT_EQ(view.Value("run64BitClient"), c.property);
    EXPECT_EQ(SavedRun64(), c.saved);
  }
}

}  // namespace
