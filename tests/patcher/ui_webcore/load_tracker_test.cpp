// The web core's load bookkeeping over event sequences as the browser sends them (taken from a
// real run): which commit is a begin with which status, and when the main frame has finished.
#include "platform/webcore/load_tracker.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

const char kMain[] = "MAIN";

json Response(const char* frame, const char* loader, int status, const char* type = "Document") {
  return {{"frameId", frame}, {"loaderId", loader}, {"type", type},
          {"response", {{"status", status}, {"mimeType", "text/html"}, {"url", "http://127.0.0.1/x"}}}};
}

json Navigated(const char* frame, const char* loader, const char* url, const char* parent = nullptr,
               const char* unreachable = nullptr) {
  json f = {{"id", frame}, {"loaderId", loader}, {"url", url}, {"name", ""}, {"mimeType", "text/html"}};
  if (parent != nullptr) f["parentId"] = parent;
  if (unreachable != nullptr) f["unreachableUrl"] = unreachable;
  return {{"frame", f}};
}

json Frame(const char* frame) { return {{"frameId", frame}}; }

TEST(LoadTracker, BeginsCarryTheirOwnDocumentsStatus) {
  struct Step {
    const char* method;
    json params;
    LoadNote::Kind kind;
    int status;
    bool main;
    const char* url;
  };
  const Step steps[] = {
      // The target's blank page before the first load committed nothing of ours.
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
      {"Page.frameStartedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
      {"Network.responseReceived", Response(kMain, "L1", 200), LoadNote::kNone, 0, false, ""},
      {"Page.frameNavigated", Navigated(kMain, "L1", "http://127.0.0.1/ok"), LoadNote::kBegin, 200, true, "http://127.0.0.1/ok"},
      // A subframe's 404 is reported as the subframe's, never as the page's.
      {"Network.responseReceived", Response("SUB", "L2", 404), LoadNote::kNone, 0, false, ""},
      {"Page.frameNavigated", Navigated("SUB", "L2", "http://127.0.0.1/missing", kMain), LoadNote::kBegin, 404, false,
       "http://127.0.0.1/missing"},
      {"Page.frameStoppedLoading", Frame("SUB"), LoadNote::kNone, 0, false, ""},
      // Other resources of the page (a favicon's 404) are no document.
      {"Network.responseReceived", Response(kMain, "L1", 404, "Other"), LoadNote::kNone, 0, false, ""},
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kFinish, 0, true, ""},
      // The next page: a 404 document.
      {"Page.frameStartedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
      {"Network.responseReceived", Response(kMain, "L3", 404), LoadNote::kNone, 0, false, ""},
      {"Page.frameNavigated", Navigated(kMain, "L3", "http://127.0.0.1/nf"), LoadNote::kBegin, 404, true, "http://127.0.0.1/nf"},
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kFinish, 0, true, ""},
      // A refused connection commits the error page: no response, the failed address.
      {"Page.frameStartedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
      {"Page.frameNavigated", Navigated(kMain, "L4", "chrome-error://chromewebdata/", nullptr, "http://127.0.0.1:9/"),
       LoadNote::kBegin, 0, true, "http://127.0.0.1:9/"},
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kFinish, 0, true, ""},
      // A response of an older load does not lend its status to a newer commit.
      {"Network.responseReceived", Response(kMain, "L5", 200), LoadNote::kNone, 0, false, ""},
      {"Page.frameNavigated", Navigated(kMain, "L6", "http://127.0.0.1/other"), LoadNote::kBegin, 0, true, "http://127.0.0.1/other"},
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kFinish, 0, true, ""},
      // A load that commits no document (a 204) has no finish either.
      {"Page.frameStartedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
      {"Page.frameStoppedLoading", Frame(kMain), LoadNote::kNone, 0, false, ""},
  };
  LoadTracker tracker(kMain);
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(i++) + " " + s.method);
    LoadNote note = tracker.Take(s.method, s.params);
    EXPECT_EQ(note.kind, s.kind);
    if (note.kind == LoadNote::kBegin) {
      EXPECT_EQ(note.status, s.status);
      EXPECT_EQ(note.main_frame, s.main);
      EXPECT_EQ(note.url, s.url);
    }
  }
}

TEST(LoadTracker, LoadingFromTheMainFramesStartToItsStop) {
  LoadTracker tracker(kMain);
  EXPECT_FALSE(tracker.loading());
  tracker.Take("Page.frameStartedLoading", Frame(kMain));
  EXPECT_TRUE(tracker.loading());
  tracker.Take("Page.frameStartedLoading", Frame("SUB"));
  tracker.Take("Page.frameStoppedLoading", Frame("SUB"));
  EXPECT_TRUE(tracker.loading()) << "a subframe's stop is not the page's";
  tracker.Take("Page.frameStoppedLoading", Frame(kMain));
  EXPECT_FALSE(tracker.loading());
}

}  // namespace
