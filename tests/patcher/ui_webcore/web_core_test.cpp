// The web core on real Chromium, through a listener that records: load reports per frame, the
// page's object only for a page answered with 200, calls reported only for bound names, and the
// text search.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/ui_bridge/local_http.h"
#include "patcher/ui_webcore/web_core_fixture.h"

using nlohmann::json;

namespace {

// Loads pages from a local HTTP server into one view of the web core and compares what the view's
// listener heard with what each page should cause. The recorder only stores the reports in the
// order they come. The fixture gives each test a view, a server and a recorder of its own, while
// the browser behind them is shared. Loads, page calls and searches are awaited by pumping the
// core until the recorder holds something new.
struct Recorder : CvWebCoreListener {
  struct Begin {
    std::string url;
    int status;
    bool main;
  };
  void OnBeginLoading(const char* url, const char*, int status, const char*, bool main) override {
    begins.push_back({url, status, main});
  }
  void OnFinishLoading() override { ++finishes; }
  void OnJsCallback(const char* object, const char* name, const json& args) override {
    calls.push_back(std::string(object) + "." + name + args.dump());
  }
  void OnGetFindResults(int request, int matches, int, int, bool final) override {
    // A count that is not final is stored as -1, so a test that compares with the expected number
    // fails on a partial result.
    finds.push_back({request, final ? matches : -1});
  }
  std::vector<Begin> begins;
  int finishes = 0;
  std::vector<std::string> calls;
  std::vector<std::pair<int, int>> finds;
};

class WebCore : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = CvWebCoreCreateView(640, 480);
    ASSERT_NE(view_, nullptr);
    view_->SetListener(&rec_);
  }
  // The view was given the address of rec_, so it is destroyed here, while the fixture's members
  // still exist.
  void TearDown() override { CvWebCoreDestroyView(view_); }

  void Load(const std::string& url) {
    // The count is taken before LoadUrl, so a finish reported during that call still ends the
    // wait, and the finish of an earlier load does not.
    int finishes = rec_.finishes;
    ASSERT_TRUE(view_->LoadUrl(url.c_str(), "", "", ""));
    ASSERT_TRUE(cvtest::PumpUntil([&] { return rec_.finishes > finishes; })) << url;
  }
  json Eval(const std::string& script) {
    json value;
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function returning json
    // cannot do. After a failure the caller gets what value holds, null if nothing was written.
    EXPECT_TRUE(view_->Evaluate(script, &value)) << script;
    return value;
  }

  cvtest::LocalHttp server_;
  Recorder rec_;
  CvWebCoreView* view_ = nullptr;
};

TEST_F(WebCore, EachFrameBeginsWithItsOwnStatusAndOnlyA200PageHasTheObject) {
  server_.Page("/ok", "<!doctype html><p>ok</p><iframe src='/gone'></iframe>");
  server_.Page("/gone", "<!doctype html><p>frame gone</p>", 404);
  server_.Page("/nf", "<!doctype html><p>page gone</p><iframe src='/fine'></iframe>", 404);
  server_.Page("/fine", "<!doctype html><p>fine frame</p>");

  Load(server_.Url("/ok"));
  ASSERT_EQ(rec_.begins.size(), 2u);
  EXPECT_EQ(rec_.begins[0].url, server_.Url("/ok"));
  EXPECT_EQ(rec_.begins[0].status, 200);
  EXPECT_TRUE(rec_.begins[0].main);
  EXPECT_EQ(rec_.begins[1].status, 404);
  EXPECT_FALSE(rec_.begins[1].main);
  EXPECT_FALSE(view_->IsLoading());
  EXPECT_EQ(Eval("typeof patcherObject"), "object");

  // Emptied so that the indexes 0 and 1 below mean the second load's page and its frame.
  rec_.begins.clear();
  Load(server_.Url("/nf"));
  ASSERT_EQ(rec_.begins.size(), 2u);
  EXPECT_EQ(rec_.begins[0].status, 404);
  EXPECT_TRUE(rec_.begins[0].main);
  EXPECT_EQ(rec_.begins[1].status, 200);
  EXPECT_FALSE(rec_.begins[1].main);
  // Without 200 the page gets no object and cannot reach the program at all.
  EXPECT_EQ(Eval("typeof patcherObject + ' ' + typeof __cvPatcherSend"), "undefined undefined");
}

TEST_F(WebCore, CallsAreReportedForBoundNamesOnly) {
  server_.Page("/", "<!doctype html><p>calls</p>");
  Load(server_.Url("/"));
  view_->CreateObject("patcherObject");
  view_->SetObjectCallback("patcherObject", "Minimize");
  ASSERT_TRUE(view_->Evaluate("patcherObject.Pause(); patcherObject.Minimize(1, 'a'); 0", nullptr));
  ASSERT_TRUE(cvtest::PumpUntil([&] { return !rec_.calls.empty(); }));
  // The page's calls arrive in order: Pause, had it been reported, would have come first.
  EXPECT_EQ(rec_.calls[0], "patcherObject.Minimize[1,\"a\"]");
}

TEST_F(WebCore, SearchCountsThePageTextIgnoringCase) {
  server_.Page("/", "<!doctype html><p>Connection reset by peer.</p><p>CONNECTION RESET again</p>"
                    "<script>var hidden = 'connection reset';</script>");
  Load(server_.Url("/"));
  // Ignoring case, the two paragraphs give 2. With case, the lower-case words stand only in the
  // script, so 0 shows that script text is not counted. The last row has quotes, a backslash and a
  // tag, which must be searched for as plain text.
  struct Case {
    const char* text;
    bool case_sensitive;
    int matches;
  } cases[] = {{"connection reset", false, 2}, {"connection reset", true, 0}, {"Connection reset", true, 1},
               {"no such words", false, 0}, {"", false, 0}, {"'\"\\</p>", false, 0}};
  int request = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    view_->RequestFind(request, c.text, true, c.case_sensitive, false);
    ASSERT_TRUE(cvtest::PumpUntil([&] { return !rec_.finds.empty(); }));
    EXPECT_EQ(rec_.finds.back(), std::make_pair(request, c.matches));
    // Without this the next round's wait would end at once on the old result.
    rec_.finds.clear();
    ++request;
  }
}

}  // namespace
