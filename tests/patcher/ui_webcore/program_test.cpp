// The patcher program with the second view: chosen when the first view's layer is not beside the
// program, its page from a server on 127.0.0.1 and its plug-in folder made in the install, and the
// runs a page that does not come ends.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "patcher/ui/awesomium_web_view.h"
#include "patcher/ui/program_test_support.h"
#include "patcher/ui/web_view_choice.h"
#include "patcher/ui_bridge/local_http.h"
#include "support/test_files.h"

namespace {

using cvtest::ClosedPort;

TEST(SecondViewProgram, WithoutTheFirstLayerThePageComesThroughTheSecondView) {
  cvtest::Install install;
  ASSERT_FALSE(cvtest::Exists(install.bin() + "/" + kBrowserLayerName));
  cvtest::LocalHttp server;
  server.Page("/launcher/index.html", "<!doctype html><script>console.log('page of the second view')</script>");
  install.SetPageUrl(server.Url("/launcher/index.html"));
  pid_t pid = install.Start({}, install.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(install.WaitForLog("[AWE] " + server.Url("/launcher/index.html") + "(1): page of the second view"))
      << cvtest::ReadText(install.log());
  // The view's start made the plug-in folder in the working folder (the install, through the
  // product folder's link).
  struct stat st;
  EXPECT_TRUE(stat((install.root() + "/bin32/plugins").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  // The window's close ends it in order.
  kill(pid, SIGTERM);
  EXPECT_EQ(cvtest::Install::Wait(pid, 20000), 0) << cvtest::ReadText(install.log());
}

TEST(SecondViewProgram, APageThatDoesNotComeEndsTheRunWith255) {
  cvtest::LocalHttp server;
  server.Page("/reset", "<!doctype html><h1>Error</h1><p>The connection reset before the answer.</p>", 404);
  struct Case {
    const char* name;
    std::string url;
    int status;
    bool box;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/launcher/index.html", 0, false},
      {"404 saying connection reset", server.Url("/reset"), 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvtest::Install install;
    install.SetPageUrl(c.url);
    std::string err;
    EXPECT_EQ(install.Run({}, &err), 255) << err;
    std::string log = cvtest::ReadText(install.log());
    const std::string status = std::to_string(c.status);
    EXPECT_NE(log.find("[AWE] failed open page(" + c.url + ")(" + status + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("[AWE] loading failed(" + status + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("[AWE] error load config"), std::string::npos) << log;
    // The box comes before the run's end, answered from the script.
    size_t box = log.find("MessageBox [] Reinstallation is required.");
    EXPECT_EQ(box != std::string::npos, c.box) << log;
    if (c.box) {
      EXPECT_LT(box, log.find("[AWE] error load config"));
    }
  }
}

}  // namespace
