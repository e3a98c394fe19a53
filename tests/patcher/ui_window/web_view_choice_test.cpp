// The entry's choice of web view by the browser layer beside the program.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "patcher/ui/web_view_choice.h"
#include "support/test_files.h"

namespace {

// Each row puts one kind of entry at the layer's path, then checks that ChooseWebView's answer and
// the global UseCefWebView agree: an empty file still counts as present, while a folder or a link
// to nothing does not.
TEST(WebViewChoice, TheLayerMustBeThereAndReadable) {
  struct Case {
    const char* name;
    // Receives the full path the layer would have, with nothing there yet; a row that leaves it
    // alone is the absent case.
    void (*make)(const std::string& path);
    bool first_view;
  } cases[] = {
      {"present", [](const std::string& p) { cvtest::WriteText(p, "ELF"); }, true},
      {"present and empty", [](const std::string& p) { cvtest::WriteText(p, ""); }, true},
      {"absent", [](const std::string&) {}, false},
      {"a folder of that name", [](const std::string& p) { mkdir(p.c_str(), 0755); }, false},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent/cv-layer", p.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, or the file written by the first row would still be there for the
    // absent one.
    cvtest::TempDir dir;
    c.make(dir.path() + "/" + kBrowserLayerName);
    UseCefWebView = c.first_view ? 0 : 1;  // the opposite, so the choice must set it
    EXPECT_EQ(ChooseWebView(dir.path().c_str()), c.first_view);
    EXPECT_EQ(UseCefWebView, c.first_view ? 1 : 0);
  }
}

TEST(WebViewChoice, AFileWithoutReadRightCountsAsAbsent) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  cvtest::TempDir dir;
  std::string path = dir.path() + "/" + kBrowserLayerName;
  cvtest::WriteText(path, "ELF");
  // Mode 0 leaves the file in place but unreadable, so a check for existence alone would fail this
  // test.
  chmod(path.c_str(), 0);
  EXPECT_FALSE(ChooseWebView(dir.path().c_str()));
  EXPECT_EQ(UseCefWebView, 0);
}

}  // namespace
