// The web views' folder helpers: the backslash form of a path, and the second view's plug-in
// folder under the working folder.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/text/string_utils.h"
#include "patcher/engine/patch_app.h"
#include "patcher/ui/awesomium_web_view.h"
#include "patcher/ui/cef_web_view.h"

namespace {

// Checks two path helpers against written-out results. The first turns slashes into backslashes in
// a copy and leaves the given path as it was, doubled slashes and empty text included. The second
// joins the plug-in folder to the app's working folder, or to the process's current folder when
// the working folder is empty.
TEST(ViewFolders, ToBackslashPathTurnsEverySlash) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/home/player/Documents/Lumenfield/Web", "\\home\\player\\Documents\\Lumenfield\\Web"},
      {"c:/games//Lumenfield/", "c:\\games\\\\Lumenfield\\"},
      {"already\\back\\slashed", "already\\back\\slashed"},
      {"mixed/and\\both/", "mixed\\and\\both\\"},
      {"no separator", "no separator"},
      {"/", "\\"},
      {"", ""},
      {"\xEC\x9E\xAC/\xEC\x84\xA4", "\xEC\x9E\xAC\\\xEC\x84\xA4"},  // UTF-8 bytes are left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CryString original(c.path);
    CryString copy = ToBackslashPath(original);
    EXPECT_STREQ(copy.c_str(), c.expected);
    // Each slash is exchanged for one character, so the length in bytes stays the same.
    EXPECT_EQ(copy.GetLength(), static_cast<int>(strlen(c.expected)));
    EXPECT_STREQ(original.c_str(), c.path) << "the given path is not changed";
  }
  // A null path is allowed and gives an empty text.
  EXPECT_STREQ(ToBackslashPath(nullptr).c_str(), "");
}

TEST(ViewFolders, ThePluginFolderIsUnderTheWorkingFolderElseTheCurrentOne) {
  PatchApp* app = GetPatchApp();
  CvCopyString(app->working_folder, sizeof(app->working_folder), "/opt/Lumenfield");
  EXPECT_EQ(AwesomiumWebView::PluginFolder(), "/opt/Lumenfield/bin32/plugins");
  // An empty text is what selects the fallback to the current folder.
  app->working_folder[0] = 0;
  char cwd[PATH_MAX];
  // Asked at run time, because the folder the test program is started from is not fixed.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AwesomiumWebView::PluginFolder(), std::string(cwd) + "/bin32/plugins");
}

}  // namespace
