// The pipe client when the other side goes away or stops answering: a start against a program that
// is no browser fails at once instead of waiting out the reply's time; the browser's start and its
// first page's set-up share one limit, a later page's set-up has its own, and once a page runs its
// calls have short limits; every limit that passes is logged with what was waited for.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/browser/browser_page.h"
#include "platform/browser/devtools_pipe.h"
#include "support/locked_log.h"
#include "support/test_files.h"

namespace {

TEST(DevToolsPipeEnd, PendingRepliesFailWhenThePipeCloses) {
  DevToolsPipe pipe;
  DevToolsOptions options;
  options.chromium = "/bin/true";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe.Start(options));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(pipe.Running());
  nlohmann::json ignored;
  EXPECT_EQ(pipe.Send("Browser.getVersion", nlohmann::json::object()), 0);
}

// A stand-in for what the real browser cannot be made to do on cue: it answers its first command
// (the start's Browser.getVersion, id 1) once that has come, and never another; it ends when its
// command end closes, as the browser does. A shell script, so that it answers at once however busy
// the machine is; with CV_MUTE_BROWSER_SILENT set it answers nothing at all.
const char kMuteBrowser[] = R"SH(#!/bin/sh
[ -n "$CV_MUTE_BROWSER_SILENT" ] && exec cat <&3 >/dev/null
head -c 1 <&3 >/dev/null
printf '{"id":1,"result":{"product":"Mute/1"}}\000' >&4
exec cat <&3 >/dev/null
)SH";

class DevToolsPipeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "mute-browser";
    cvtest::WriteText(program_, kMuteBrowser);
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
  }
  void TearDown() override { unsetenv("CV_MUTE_BROWSER_SILENT"); }

  cvtest::TempDir dir_;
  std::string program_;
  cvtest::LockedLog log_;
};

TEST_F(DevToolsPipeLimits, ABrowserThatNeverAnswersIsEndedAtItsStartsLimit) {
  setenv("CV_MUTE_BROWSER_SILENT", "1", 1);
  DevToolsPipe pipe;
  DevToolsOptions options;
  options.chromium = program_;
  options.start_limit_ms = 1000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipe.Start(options));
  // Guards against a hang only: the browser is not asked to close, it is ended at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(pipe.ProcessId(), 0u);
  EXPECT_TRUE(log_.Has(K7LOG_ERROR,
                       "[CEF] the browser's start: timed out waiting for Browser.getVersion: its limit of 1.0 s passed"))
      << log_.All();
  EXPECT_FALSE(log_.HasText("did not end")) << log_.All();
}

TEST_F(DevToolsPipeLimits, TheFirstPageSharesTheStartsLimitLaterCallsHaveTheirOwn) {
  DevToolsPipe pipe;
  DevToolsOptions options;
  options.chromium = program_;
  options.start_limit_ms = 8000;
  ASSERT_TRUE(pipe.Start(options)) << log_.All();
  EXPECT_TRUE(log_.HasText("[CEF] browser Mute/1 (answered after ")) << log_.All();

  // The first page's set-up is part of the start: its limit is what the start left.
  BrowserPage first;
  EXPECT_FALSE(first.Open(&pipe, 800, 600, "http://127.0.0.1:9/"));
  EXPECT_TRUE(log_.Has(K7LOG_ERROR,
                       "[CEF] the browser's start: timed out waiting for Target.createBrowserContext: its limit of "
                       "8.0 s passed after"))
      << log_.All();
  // A later page's set-up has a limit of the same length of its own.
  BrowserPage second;
  EXPECT_FALSE(second.Open(&pipe, 800, 600, "http://127.0.0.1:9/"));
  EXPECT_TRUE(log_.Has(K7LOG_ERROR,
                       "[CEF] a page's set-up: timed out waiting for Target.createBrowserContext: its limit of 8.0 s"))
      << log_.All();
  // A single call of a running browser keeps its short limit.
  nlohmann::json result;
  std::string error;
  EXPECT_FALSE(pipe.Call("Runtime.evaluate", {{"expression", "1"}}, "", &result, 300, &error));
  EXPECT_EQ(error, "timed out");
  EXPECT_TRUE(log_.Has(K7LOG_ERROR, "[CEF] Runtime.evaluate: timed out: no answer within ")) << log_.All();
  EXPECT_TRUE(pipe.Running());
}

// A value that is no whole number of seconds in range keeps the default: a limit of 0 would fail
// every start.
TEST(BrowserStartLimit, TakenFromTheEnvironmentOnlyWhenSound) {
  struct Case {
    const char* value;  // null: unset
    unsigned want_ms;
  } cases[] = {
      {nullptr, kDefaultBrowserStartMs}, {"", kDefaultBrowserStartMs},  {"30", 30000},
      {"3600", 3600000},                 {"0", kDefaultBrowserStartMs}, {"-5", kDefaultBrowserStartMs},
      {"3601", kDefaultBrowserStartMs},  {"12s", kDefaultBrowserStartMs}, {"ten", kDefaultBrowserStartMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) setenv("CV_BROWSER_START_SECONDS", c.value, 1);
    else unsetenv("CV_BROWSER_START_SECONDS");
    EXPECT_EQ(BrowserStartLimitMs(), c.want_ms);
  }
  unsetenv("CV_BROWSER_START_SECONDS");
}

}  // namespace
