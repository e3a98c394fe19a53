// Desktop shortcuts in a temporary desktop folder: the link file's keys, the mark that makes an
// existing file the patcher's own, and targets that are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "patcher/ui/desktop_shortcut.h"
#include "support/log_recorder.h"
#include "support/test_files.h"

namespace {

class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CV_DESKTOP_DIR", desktop_.path().c_str(), 1); }
  void TearDown() override { unsetenv("CV_DESKTOP_DIR"); }
  std::string Path(int channel) { return desktop_ / DesktopShortcut::FileName(channel); }
  cvtest::TempDir desktop_;
};

}  // namespace

TEST_F(Shortcut, NamesByChannel) {
  EXPECT_EQ(DesktopShortcut::FileName(0), "더스크미어.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(1), "하늘빛_더스크미어.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(2), "더스크미어_kb.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(6), "더스크미어_kf.desktop");
  EXPECT_EQ(DesktopShortcut::FileName(7), "");
}

TEST_F(Shortcut, NewLinkFileThatValidates) {
  ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/cv?x=1&y=2", 0));
  std::string text = cvtest::ReadText(Path(0));
  EXPECT_NE(text.find("[Desktop Entry]\nType=Link\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nURL=https://play.example.test/cv?x=1&y=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nComment=Lumenfield shortcut\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/bin32/Lumenfield.png\n"), std::string::npos) << text;
  if (system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    std::string cmd = "desktop-file-validate '" + Path(0) + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << text;
  }
}

TEST_F(Shortcut, ExistingFilesTable) {
  struct Row {
    const char* what;
    std::string before;
    bool kept;
  } rows[] = {
      {"own mark in capitals stays", "[Desktop Entry]\nType=Link\nName=x\nCOMMENT=ignored\nComment=LUMENFIELD SHORTCUT\nURL=https://old.example.test/\n", true},
      {"another description is replaced", "[Desktop Entry]\nType=Link\nName=x\nComment=something else\nURL=https://evil.example.test/\n", false},
      {"the mark outside the entry group does not count", "[Other]\nComment=Lumenfield shortcut\n[Desktop Entry]\nType=Link\nName=x\nURL=https://evil.example.test/\n", false},
  };
  for (const Row& r : rows) {
    cvtest::WriteText(Path(1), r.before);
    ASSERT_TRUE(CreateDesktopShortcut(nullptr, "https://play.example.test/ka", 1)) << r.what;
    std::string after = cvtest::ReadText(Path(1));
    if (r.kept) {
      EXPECT_EQ(after, r.before) << r.what;
    } else {
      EXPECT_NE(after.find("URL=https://play.example.test/ka\n"), std::string::npos) << r.what;
      EXPECT_NE(after.find("Comment=Lumenfield shortcut\n"), std::string::npos) << r.what;
    }
  }
}

TEST_F(Shortcut, UnsafeTargetsAreRefused) {
  const char* targets[] = {"", "file:///etc/passwd", "javascript:alert(1)", "https://a.example.test/\nExec=sh",
                           "https://a.example.test/ x", "ftp://a.example.test/", "https://a.example.test/\x7f"};
  for (const char* target : targets) {
    cvtest::LogRecorder log;
    EXPECT_FALSE(CreateDesktopShortcut(nullptr, target, 2)) << target;
    EXPECT_FALSE(cvtest::Exists(Path(2))) << target;
    EXPECT_TRUE(log.Contains("no shortcut")) << target;
  }
}
