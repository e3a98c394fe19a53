// The page bridge on real headless Chromium: patcherObject as the page sees it, the page's calls
// with every argument shape, the frame check, SetConfig from a real page, the program's calls
// into the page and the login key kept out of the log.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "patcher/engine/page_link.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui_bridge/browser_test_view.h"
#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_bridge/shared_browser.h"
#include "platform/browser/devtools_pipe.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

using nlohmann::json;

namespace {

// One browser for the whole program.
DevToolsPipe*& g_pipe = cvtest::g_shared_browser;
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new cvtest::SharedBrowserEnvironment);

const char kPage[] = R"HTML(<!doctype html><html><body>
<script>
  window.seen = [];
  function P2WStageChanged(name) { seen.push(['stage', name]); }
  function P2WPopupLegal() { seen.push(['legal', arguments.length]); }
  function P2WSetConfig() {
    seen.push(['setconfig']);
    if (window.autoConfig) patcherObject.SetConfig(window.autoConfig);
  }
  window.autoConfig = {serverName: '127.0.0.1', serverPort: 8080, cdn: 'cdn.example.test', legalVersion: 7};
</script>
FRAME
</body></html>)HTML";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_pipe, nullptr);
    GetPageLink()->Reset();
    app_ = GetPatchApp();
    memset(app_->login_key, 0, sizeof(app_->login_key));
    app_->channel_index = 0;
  }

  // Opens the test page (with an optional frame) in a context of its own and waits for its load.
  void Open(const std::string& frame_html = std::string()) {
    std::string page = kPage;
    page.replace(page.find("FRAME"), 5, frame_html);
    server_.Page("/", page);
    view_ = std::make_unique<cvtest::BrowserTestView>(g_pipe);
    ASSERT_TRUE(view_->Create(nullptr, 0, 0, 800, 600, true, server_.Url("/").c_str()));
    ASSERT_TRUE(view_->PumpUntil([&] { return GetPageLink()->ConfigArrived(); }, 20000)) << "the page never configured";
  }

  json Eval(const std::string& script) {
    json value;
    EXPECT_TRUE(view_->page.Evaluate(script, &value)) << script;
    return value;
  }

  PatchApp* app_ = nullptr;
  cvtest::LocalHttp server_;
  std::unique_ptr<cvtest::BrowserTestView> view_;
};

TEST_F(BridgeTest, ThePageIsConfiguredAtLoadEnd) {
  Open();
  EXPECT_EQ(view_->load_starts, 1);
  EXPECT_EQ(app_->client.GetBaseUrl(), "http://127.0.0.1:8080/");
  EXPECT_EQ(app_->client.GetUpdateUrl(), "http://cdn.example.test/");
  EXPECT_EQ(view_->page_legal_version, 7);
  // The load start's properties reached the new document's patcherObject.
  EXPECT_EQ(Eval("JSON.stringify([patcherObject.isFromWeb, patcherObject.channelling, patcherObject.step, patcherObject.goal])"),
            "[false,\"cv\",0,0]");
  // The viewport is the window's size, not the headless window's inner size.
  EXPECT_EQ(Eval("innerWidth + 'x' + innerHeight"), "800x600");
}

TEST_F(BridgeTest, ArgumentShapesArriveConverted) {
  Open();
  struct Case {
    const char* name;
    const char* script;
    const char* command;
    const char* args;
  } cases[] = {
      {"none", "patcherObject.StartClient()", "StartClient", "[]"},
      {"two strings", "patcherObject.SetLoginKey('k\\u00e9y', 'kb')", "SetLoginKey", "[\"k\u00e9y\",\"kb\"]"},
      {"undefined alone", "patcherObject.setLang(undefined)", "setLang", "[]"},
      {"null and undefined take no place", "patcherObject.ToggleAutoStartClient(null, 1, undefined, true)",
       "ToggleAutoStartClient", "[1.0,true]"},
      {"nested", "patcherObject.ToggleRun64bitClient({a: {b: [1, 'x', false, null]}, c: 2.5})", "ToggleRun64bitClient",
       "[{\"a\":{\"b\":[1.0,\"x\",false,null]},\"c\":2.5}]"},
      {"NaN is no number", "patcherObject.ToggleAutoStartClient(NaN, {n: NaN, i: Infinity})", "ToggleAutoStartClient",
       "[{\"i\":null,\"n\":null}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = view_->calls.size();
    ASSERT_TRUE(view_->RunAndWait(c.script));
    auto calls = view_->CallsSince(before);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.command);
    EXPECT_EQ(calls[0].second, json::parse(c.args));
  }
  // A cyclic object ends at the depth limit instead of never.
  size_t before = view_->calls.size();
  ASSERT_TRUE(view_->RunAndWait("var o = {}; o.self = o; patcherObject.ToggleAutoStartClient(o)"));
  auto calls = view_->CallsSince(before);
  ASSERT_EQ(calls.size(), 1u);
  int depth = 0;
  for (const json* j = &calls[0].second[0]; j->is_object(); j = &(*j)["self"]) ++depth;
  EXPECT_EQ(depth, 32);
  // Too large a call is dropped whole.
  before = view_->calls.size();
  ASSERT_TRUE(view_->RunAndWait("patcherObject.SetLoginKey('x'.repeat(70000), 'kb')"));
  EXPECT_TRUE(view_->CallsSince(before).empty());
}

TEST_F(BridgeTest, PatcherObjectFunctionsAreFixedAndHidden) {
  Open();
  EXPECT_EQ(Eval("Object.keys(patcherObject).filter(k => typeof patcherObject[k] === 'function').length"), 0);
  EXPECT_EQ(Eval("Object.getOwnPropertyNames(patcherObject).filter(k => typeof patcherObject[k] === 'function').length"), 11);
  EXPECT_EQ(Eval("patcherObject.Close = null; delete patcherObject.Close; typeof patcherObject.Close"), "function");
  EXPECT_EQ(Eval("JSON.stringify(Object.getOwnPropertyDescriptor(patcherObject, 'Pause'), ['writable','enumerable','configurable'])"),
            "{\"writable\":false,\"enumerable\":false,\"configurable\":false}");
  // A function taken off the object and called alone does nothing.
  size_t before = view_->calls.size();
  ASSERT_TRUE(view_->RunAndWait("var f = patcherObject.SetLoginKey; f('a', 'b'); f.call({}, 'a', 'b')"));
  EXPECT_TRUE(view_->CallsSince(before).empty());
}

TEST_F(BridgeTest, CallsFromAnotherFrameAreRefused) {
  cvtest::LocalHttp other;
  other.Page("/frame", R"HTML(<!doctype html><script>
    window.result = typeof patcherObject;
    if (typeof __cvPatcherSend === 'function')
      __cvPatcherSend(JSON.stringify({name: 'SetLoginKey', args: ['stolen', 'kb']}));
  </script>)HTML");
  cvtest::LogRecorder log;
  Open("<iframe src='" + other.Url("/frame") + "'></iframe>");
  // The frame has loaded once the main page's load event came; its call, if any, is behind it.
  ASSERT_TRUE(view_->RunAndWait("0"));
  EXPECT_STREQ(app_->login_key, "");
  for (const auto& call : view_->calls) EXPECT_NE(call.first, "SetLoginKey");
  // The frame's call did arrive (the binding reaches every frame) and was refused.
  EXPECT_TRUE(log.Contains("refused a page call from another frame or origin")) << "the frame made no call";
}

TEST_F(BridgeTest, FunctionCallStringsReachThePageIntact) {
  Open();
  const std::string tricky = "it's \"quoted\" \\ </script> '); alert(1); ('";
  view_->P2WStageChanged(tricky.c_str());
  view_->P2WPopupLegal();
  ASSERT_TRUE(view_->PumpUntil([&] { return Eval("seen.length").get<int>() >= 3; }));
  json seen = Eval("JSON.stringify(seen)");
  json list = json::parse(seen.get<std::string>());
  EXPECT_EQ(list[1], json::array({"stage", tricky}));
  EXPECT_EQ(list[2], json::array({"legal", 0}));
  // SetData: a plain writable property of the page's object.
  view_->SetDataBool("autoStartClient", true);
  view_->SetDataString("lang", "th");
  ASSERT_TRUE(view_->PumpUntil([&] { return Eval("patcherObject.lang === 'th'").get<bool>(); }));
  EXPECT_EQ(Eval("patcherObject.autoStartClient"), true);
}

TEST_F(BridgeTest, TheLoginKeyStaysOutOfTheLog) {
  cvtest::LogRecorder log;
  Open();
  ASSERT_TRUE(view_->RunAndWait("patcherObject.SetLoginKey('SECRET-LOGIN-KEY-42', 'kc')"));
  EXPECT_STREQ(app_->login_key, "SECRET-LOGIN-KEY-42");
  EXPECT_EQ(app_->channel_index, 3);
  for (const auto& e : log.entries) EXPECT_EQ(e.text.find("SECRET-LOGIN-KEY-42"), std::string::npos) << e.text;
  // A reload sends isFromWeb again, now true.
  int starts = view_->load_starts, ends = view_->load_ends;
  Eval("location.reload(), 0");
  ASSERT_TRUE(view_->PumpUntil([&] { return view_->load_starts > starts && view_->load_ends > ends; }));
  ASSERT_TRUE(view_->RunAndWait("0"));
  EXPECT_EQ(Eval("patcherObject.isFromWeb"), true);
  EXPECT_EQ(Eval("patcherObject.channelling"), "kc");
}

}  // namespace
