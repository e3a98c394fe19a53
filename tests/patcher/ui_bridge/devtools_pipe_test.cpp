// The pipe client when the other side goes away: a start against a program that is no browser
// fails at once instead of waiting out the reply's time.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/browser/devtools_pipe.h"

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

}  // namespace
