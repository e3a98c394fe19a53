// The demo's page as a player sees it through a whole run: the bar and the numbers under it follow
// the counts the patcher sends, and once the run is complete the bar is full, although the patcher
// has no counts left to send then (0 of 0). The page is opened in manual mode so that it presses
// nothing by itself, and its calls and properties go through the real page bridge.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "patcher/engine/page_link.h"
#include "patcher/ui_bridge/browser_test_view.h"
#include "patcher/ui_bridge/shared_browser.h"
#include "support/test_files.h"
#include "support/test_servers.h"

using nlohmann::json;

namespace {

DevToolsPipe*& g_pipe = cvtest::g_shared_browser;
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new cvtest::SharedBrowserEnvironment);

// How much of the bar the fill covers as drawn, in whole percent.
const char kBarPercent[] =
    "Math.round(100 * document.getElementById('fill').getBoundingClientRect().width"
    " / document.getElementById('bar').clientWidth)";

TEST(DemoPage, TheBarFollowsTheRunAndIsFullOnceTheRunIsComplete) {
  ASSERT_NE(g_pipe, nullptr);
  GetPageLink()->Reset();
  cvtest::TestServers servers;
  ASSERT_TRUE(servers.ok());
  // Served as the demo serves it: from the first content server, below /page/.
  servers.ContentFile("page/index.html", cvtest::ReadText(std::string(CV_SOURCE_DIR) + "/tools/demo/page/index.html"));
  cvtest::BrowserTestView view(g_pipe);
  ASSERT_TRUE(view.Create(nullptr, 0, 0, 800, 600, true, (servers.ContentUrl() + "page/index.html?manual").c_str()));
  ASSERT_TRUE(view.PumpUntil([] { return GetPageLink()->ConfigArrived(); }, 30000)) << "the page sent no settings";

  auto eval = [&](const char* script) {
    json value;
    EXPECT_TRUE(view.page.Evaluate(script, &value)) << script;
    return value;
  };
  const int64_t mib = 1 << 20;
  struct Step {
    const char* state;
    int64_t step, goal;  // the counts the window sends once the page has the state
    int percent;         // of the bar filled
    const char* numbers;
  } steps[] = {
      {"PS_VERIFY_MASTER_PAK", 300, 1200, 25, "25%  300 B of 1.2 KiB"},
      {"PS_INIT_DOWNLOAD", 0, 0, 0, ""},  // nothing known yet: an empty bar
      {"PS_DOWNLOADING", 3 * mib, 12 * mib, 25, "25%  3.0 MiB of 12.0 MiB"},
      {"PS_PAUSE", 6 * mib, 12 * mib, 50, "50%  6.0 MiB of 12.0 MiB"},
      {"PS_APPLYING", 9 * mib, 12 * mib, 75, "75%  9.0 MiB of 12.0 MiB"},
      {"PS_COMPLETED", 0, 0, 100, "100%"},  // complete: full, though no counts come
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.state);
    size_t said = view.console.size();
    // The state reaches the page first; the window sends the counts when it handles the change.
    view.P2WStageChanged(s.state);
    SetProgress(&view, s.step, s.goal);
    // The page reports the counts in the same step that draws them.
    std::string report = "demo-page: progress " + std::to_string(s.step) + " " + std::to_string(s.goal);
    ASSERT_TRUE(view.PumpUntil([&] { return view.Said(report, said); }, 30000)) << "the page never showed " << report;
    json percent = eval(kBarPercent);
    ASSERT_TRUE(percent.is_number()) << percent;
    EXPECT_EQ(percent.get<int>(), s.percent);
    EXPECT_EQ(eval("document.getElementById('numbers').textContent"), json(s.numbers));
  }
  EXPECT_EQ(eval("document.getElementById('stage').textContent"), "Ready to play");
  EXPECT_EQ(eval("document.getElementById('start').disabled"), false);
  // Every console line is one of the page's own reports: no script error on the way.
  for (const std::string& line : view.console) EXPECT_EQ(line.rfind("demo-page: ", 0), 0u) << line;
}

}  // namespace
