// The message-box stand-in, the clipboard and the folders module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/log.h"
#include "common/system/desktop.h"
#include "platform/system/folders.h"
#include "platform/system/message_box.h"
#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;

namespace {

TEST(MessageBoxStandIn, ScriptedAnswersThenDefaults) {
  TempDir dir;
  CvFileLogHandler log((dir / "log").c_str(), nullptr);
  CvSetLogHandler(&log);
  // The script is split at commas: the space before "retry" is ignored and the empty entry is
  // skipped, so these are four answers, one for each of the next four boxes. The "7" is an answer
  // given by number and stands for IDNO.
  CvSetMessageBoxAnswers("no, retry,,7,bogus");
  int before = CvMessageBoxCount();
  EXPECT_EQ(CryMessageBox("Continue?", "Patch", MB_YESNO), IDNO);
  EXPECT_EQ(CryMessageBox("Again?", "Patch", MB_RETRYCANCEL), IDRETRY);
  EXPECT_EQ(CryMessageBox("Sure?", "Patch", MB_YESNO), IDNO);
  EXPECT_EQ(CryMessageBox("Bogus answer", "Patch", MB_OKCANCEL), IDOK) << "an unknown answer takes the default";
  // Used up: every box gets its default button.
  struct Case {
    // MB_DEFBUTTON2 and MB_DEFBUTTON3 move the default along the box's own buttons, so the second
    // of Yes/No is No and the third of Yes/No/Cancel is Cancel. MB_OK has one button, so a
    // second-button flag falls back to OK.
    unsigned type;
    int answer;
  } defaults[] = {{MB_OK, IDOK},           {MB_OKCANCEL, IDOK}, {MB_ABORTRETRYIGNORE, IDABORT},
                  {MB_YESNOCANCEL, IDYES}, {MB_YESNO, IDYES},   {MB_RETRYCANCEL, IDRETRY},
                  {MB_YESNO | MB_DEFBUTTON2, IDNO}, {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                  {MB_OK | MB_DEFBUTTON2, IDOK}};
  for (const Case& c : defaults) EXPECT_EQ(CvPlatformMessageBox("t", "c", c.type), c.answer) << c.type;
  // Scripted and defaulted boxes count alike, whether opened through CryMessageBox or
  // CvPlatformMessageBox. The total is compared with the earlier reading because the counter does
  // not start at zero for each test.
  EXPECT_EQ(CvMessageBoxCount(), before + 4 + 9);
  CvSetLogHandler(nullptr);
  std::string text = ReadText(dir / "log");
  EXPECT_NE(text.find("]MessageBox [Patch] Continue? -> 7\n"), std::string::npos) << text;
  CvSetMessageBoxAnswers(nullptr);
}

TEST(LibraryClipboard, RoundTripAsCodeUnits) {
  unsigned out[16];
  // The text goes in as UTF-8 and comes out as one number per character: the bytes C3 A9 become
  // 0xE9, so six bytes read back as five units and a terminating zero.
  ASSERT_TRUE(CvSetClipBoardUnicodeText("h\xc3\xa9llo"));
  ASSERT_TRUE(CvGetClipboardString(out, 16));
  unsigned expected[] = {'h', 0xE9, 'l', 'l', 'o', 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  // The size counts the terminator. With room for 3 the text is cut to two units and a zero, and
  // the call still succeeds.
  ASSERT_TRUE(CvGetClipboardString(out, 3));
  EXPECT_EQ(out[0], 'h');
  EXPECT_EQ(out[1], 0xE9u);
  EXPECT_EQ(out[2], 0u);
  EXPECT_FALSE(CvSetClipBoardUnicodeText(nullptr));
  EXPECT_EQ(CryGetAsyncKeyState(0x20), 0);
}

// A window system's answers as the library takes them. The real one (SDL on an X server) is tested
// in tests/platform/ui; these stand-ins give the answers it cannot be made to give on demand.
int g_hook_answer = 1;
std::string g_hook_text;
int g_hook_key = 0;
int SetText(const char* utf8) {
  // The text is stored only on success, so after the refused and absent phases it must still read
  // "desktop".
  if (g_hook_answer == 1) g_hook_text = utf8;
  return g_hook_answer;
}
int GetText(char* text, int size) {
  if (g_hook_answer != 1) return g_hook_answer;
  snprintf(text, static_cast<size_t>(size), "%s", g_hook_text.c_str());
  return 1;
}
int KeyState(int) { return g_hook_key; }
const CvDesktopHooks kStandIn = {&SetText, &GetText, &KeyState};

TEST(LibraryClipboard, WindowSystemAnswersUnlessItIsAbsent) {
  ASSERT_TRUE(CvSetClipBoardUnicodeText("library"));
  CvSetDesktopHooks(&kStandIn);
  unsigned out[32];
  g_hook_answer = 1;
  EXPECT_TRUE(CvSetClipBoardUnicodeText("desktop"));
  EXPECT_EQ(g_hook_text, "desktop");
  ASSERT_TRUE(CvGetClipboardString(out, 32));
  EXPECT_EQ(out[0], 'd');
  g_hook_answer = 0;  // refused: a failure, not a quiet fall-back to the library's buffer
  EXPECT_FALSE(CvSetClipBoardUnicodeText("refused"));
  EXPECT_FALSE(CvGetClipboardString(out, 32));
  g_hook_answer = CV_DESKTOP_ABSENT;
  ASSERT_TRUE(CvGetClipboardString(out, 32));
  EXPECT_EQ(out[0], 'l') << "no window system: the library's own text";
  g_hook_key = 0x8000;
  // The hook returns the int 32768, which becomes -32768 as a short. Without the cast the
  // comparison would be against the positive int and fail.
  EXPECT_EQ(CryGetAsyncKeyState('A'), static_cast<short>(0x8000)) << "bit 15: a negative short";
  g_hook_key = CV_DESKTOP_ABSENT;
  EXPECT_EQ(CryGetAsyncKeyState('A'), 0);
  CvSetDesktopHooks(nullptr);
  EXPECT_EQ(g_hook_text, "desktop");
}

TEST(FolderModule, OverridesDefaultsAndCreation) {
  TempDir dir;
  const CvFolder all[] = {CV_FOLDER_PRODUCT_ROOT, CV_FOLDER_DOCUMENTS, CV_FOLDER_TEMP,
                          CV_FOLDER_RUNTIME,      CV_FOLDER_CONFIG,    CV_FOLDER_DESKTOP};
  char buf[4096];
  for (CvFolder f : all) {
    const char* var = CvFolderOverrideVariable(f);
    ASSERT_NE(var, nullptr);
    // Neither the directory named after the variable nor "sub" exists yet, so creation has to make
    // both levels.
    std::string path = dir / (std::string(var) + "/sub/");
    setenv(var, path.c_str(), 1);
    ASSERT_TRUE(CvGetFolder(f, buf, sizeof(buf), true)) << var;
    EXPECT_EQ(std::string(buf), dir / (std::string(var) + "/sub")) << "no trailing separator";
    struct stat st;
    ASSERT_EQ(stat(buf, &st), 0) << var;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (f == CV_FOLDER_RUNTIME) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A path that does not fit is a failure, not a shortened path, which could name some other
    // directory.
    EXPECT_FALSE(CvGetFolder(f, buf, 5, false)) << "does not fit";
    unsetenv(var);
  }
  // Freedesktop defaults.
  std::string home = dir / "home";
  const char* saved_home = getenv("HOME");
  // A later setenv may invalidate the pointer from getenv, so the value is copied before HOME
  // changes. After that, saved_home serves only to tell whether HOME was set.
  std::string old_home = saved_home != nullptr ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_RUNTIME_DIR", (dir / "xdg-run").c_str(), 1);
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  cvtest::WriteText(dir / "home/.config/user-dirs.dirs", "");
  mkdir((dir / "home").c_str(), 0755);
  mkdir((dir / "home/.config").c_str(), 0755);
  // One entry needs $HOME replaced and the other is absolute and must be kept as it is. The folder
  // name Schreibtisch proves that the answer comes from this file and not from a built-in name.
  cvtest::WriteText(dir / "home/.config/user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/abs/Docs\"\n");
  struct Case {
    CvFolder folder;
    std::string expected;
  } cases[] = {
      {CV_FOLDER_PRODUCT_ROOT, home + "/.local/share"}, {CV_FOLDER_DOCUMENTS, "/abs/Docs"},
      {CV_FOLDER_TEMP, dir / "tmp"},                   {CV_FOLDER_RUNTIME, dir / "xdg-run/corvane"},
      {CV_FOLDER_CONFIG, home + "/.config/corvane"},   {CV_FOLDER_DESKTOP, home + "/Schreibtisch"},
  };
  for (const Case& c : cases) {
    // With creation off the call only works out the path, so /abs/Docs need not exist.
    ASSERT_TRUE(CvGetFolder(c.folder, buf, sizeof(buf), false));
    EXPECT_EQ(std::string(buf), c.expected) << c.folder;
  }
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(CvGetFolder(CV_FOLDER_RUNTIME, buf, sizeof(buf), false));
  // The user id is part of the name because a temporary directory can be shared between users: id
  // 1000 gives tmp/corvane-1000.
  EXPECT_EQ(std::string(buf), dir / ("tmp/corvane-" + std::to_string(getuid())));
  // Once the file is gone the next call must give the default, so the module may not keep what it
  // read from the file earlier.
  unlink((dir / "home/.config/user-dirs.dirs").c_str());
  ASSERT_TRUE(CvGetFolder(CV_FOLDER_DOCUMENTS, buf, sizeof(buf), false));
  EXPECT_EQ(std::string(buf), home + "/Documents");
  if (saved_home != nullptr) setenv("HOME", old_home.c_str(), 1);
  unsetenv("TMPDIR");
}

}  // namespace
