// The working folder: made, reused, a second install getting the numbered name, relative files
// opening inside the install root, and product folders of others never adopted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/file/file_utils.h"
#include "common/file/junction.h"
#include "common/path/paths.h"
#include "platform/system/folders.h"
#include "support/test_files.h"

using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    setenv("CV_PRODUCT_ROOT_DIR", (dir / "root").c_str(), 1);
    setenv("CV_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("CV_DOCUMENTS_DIR", (dir / "docs").c_str(), 1);
    CvSetProduct("TestGame");
  }
  void TearDown() override {
    ASSERT_TRUE(CvChDir(old_cwd_.c_str()));
    unsetenv("CV_PRODUCT_ROOT_DIR");
    unsetenv("CV_RUNTIME_DIR");
    unsetenv("CV_DOCUMENTS_DIR");
    CvSetProduct("");
  }
  // An install root with bin/patcher in it; returns the executable's path.
  std::string MakeInstall(const std::string& name) {
    std::string root = dir / name;
    CvMakeDir((root + "/bin").c_str(), true);
    WriteText(root + "/bin/patcher", "");
    WriteText(root + "/which.txt", name);
    return root + "/bin/patcher";
  }
  // The current directory as the library reports it (through the junction).
  std::string Cwd() {
    char cwd[4096];
    return CvGetCurrentDirectory(sizeof(cwd), cwd) ? cwd : "";
  }
  std::string Physical() {
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
  }
  TempDir dir;
  std::string old_cwd_;
};

TEST_F(WorkingDirTest, MadeReusedAndNumberedForASecondInstall) {
  std::string first = MakeInstall("install1");
  ASSERT_TRUE(CvSetWorkingDirFor(first.c_str(), true));
  std::string product = dir / "root/TestGame";
  EXPECT_EQ(Cwd(), product + "/Working") << "the process works through the junction's fixed path";
  EXPECT_EQ(Physical(), dir / "install1");
  EXPECT_TRUE(Exists(product + "/manifest"));
  EXPECT_TRUE(CvIsJunctionTo((product + "/Working").c_str(), (dir / "install1").c_str()));
  EXPECT_EQ(ReadText("which.txt"), "install1") << "relative files open inside the install root";
  HANDLE h = CvOpenFile("new-file.txt", "w");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CvCloseFile(h);
  EXPECT_TRUE(Exists(dir / "install1/new-file.txt"));
  char folder[4096];
  ASSERT_TRUE(CvGetProductFolder(folder, sizeof(folder)));
  EXPECT_EQ(std::string(folder), product);

  // Again for the same install: the same folder.
  ASSERT_TRUE(CvSetWorkingDirFor(first.c_str(), true));
  EXPECT_EQ(Cwd(), product + "/Working");
  EXPECT_FALSE(Exists(dir / "root/TestGame0"));

  // A second install of the product takes the folder with 0 appended, then 1.
  ASSERT_TRUE(CvSetWorkingDirFor(MakeInstall("install2").c_str(), true));
  EXPECT_EQ(Cwd(), product + "0/Working");
  EXPECT_EQ(ReadText("which.txt"), "install2");
  ASSERT_TRUE(CvSetWorkingDirFor(MakeInstall("install3").c_str(), true));
  EXPECT_EQ(Cwd(), product + "1/Working");
  // And the first install still finds its own.
  ASSERT_TRUE(CvSetWorkingDirFor(first.c_str(), true));
  EXPECT_EQ(Cwd(), product + "/Working");
}

TEST_F(WorkingDirTest, WithoutJunctionTheInstallRootBecomesCurrent) {
  std::string exe = MakeInstall("plain");
  ASSERT_TRUE(CvSetWorkingDirFor(exe.c_str(), false));
  char real[4096];
  ASSERT_NE(realpath((dir / "plain").c_str(), real), nullptr);
  EXPECT_EQ(Physical(), real);
  EXPECT_FALSE(Exists(dir / "root/TestGame"));
}

TEST_F(WorkingDirTest, ExecutablePathTooLongForThePathSizeFailsInsteadOfTakingAWrongRoot) {
  // An executable path the joined "../.." no longer fits behind: cut, it would name the
  // executable's own folder.
  size_t name_length = 256 - dir.path().size() - 1 - std::string("/bin/patcher").size();
  if (dir.path().size() > 200) GTEST_SKIP() << "temporary folder path too long for this case";
  std::string exe = MakeInstall(std::string(name_length, 'l'));
  ASSERT_EQ(exe.size(), 256u);
  std::string before = Physical();
  EXPECT_FALSE(CvSetWorkingDirFor(exe.c_str(), false));
  EXPECT_EQ(Physical(), before);
  EXPECT_FALSE(CvSetWorkingDirFor(exe.c_str(), true));
  EXPECT_EQ(Physical(), before);
}

TEST_F(WorkingDirTest, NoProductNoFolder) {
  CvSetProduct("");
  EXPECT_FALSE(CvSetWorkingDirFor(MakeInstall("x").c_str(), true));
  EXPECT_FALSE(Exists(dir / "root/TestGame"));
}

TEST_F(WorkingDirTest, FoldersOthersCanWriteOrOwnAreNotAdopted) {
  std::string exe = MakeInstall("mine");
  std::string root = dir / "root";
  CvMakeDir(root.c_str(), true);
  // A folder prepared with the right marker and junction, but writable by everyone.
  std::string open_folder = root + "/TestGame";
  CvMakeDir(open_folder.c_str(), false);
  WriteText(open_folder + "/manifest", "");
  ASSERT_EQ(symlink((dir / "mine").c_str(), (open_folder + "/Working").c_str()), 0);
  chmod(open_folder.c_str(), 0777);
  // The next one belongs to another user (when this test may give files away).
  std::string foreign = root + "/TestGame0";
  CvMakeDir(foreign.c_str(), false);
  WriteText(foreign + "/manifest", "");
  ASSERT_EQ(symlink((dir / "mine").c_str(), (foreign + "/Working").c_str()), 0);
  bool gave_away = lchown(foreign.c_str(), 54321, 54321) == 0;

  ASSERT_TRUE(CvSetWorkingDirFor(exe.c_str(), true));
  std::string expected = gave_away ? root + "/TestGame1/Working" : root + "/TestGame0/Working";
  EXPECT_EQ(Cwd(), expected);
  EXPECT_EQ(ReadText("which.txt"), "mine");

  // Made safe by its owner, the first folder is found again.
  chmod(open_folder.c_str(), 0755);
  ASSERT_TRUE(CvSetWorkingDirFor(exe.c_str(), true));
  EXPECT_EQ(Cwd(), open_folder + "/Working");
}

TEST_F(WorkingDirTest, SafeSaveGameFolderIsMadeInDocuments) {
  char16_t buf[260];
  ASSERT_TRUE(CvGetSafeSaveGameDir(buf, 260));
  std::string expected = dir / "docs/TestGame";
  EXPECT_EQ(std::u16string(buf), std::u16string(expected.begin(), expected.end()));
  struct stat st;
  EXPECT_EQ(stat(expected.c_str(), &st), 0);
  CvSetProduct("");
  EXPECT_FALSE(CvGetSafeSaveGameDir(buf, 260));
  EXPECT_EQ(buf[0], 0);
}

TEST_F(WorkingDirTest, SafeSaveGameFolderThatDoesNotFitThePathSizeIsNotCut) {
  // Documents and product name together are longer than a path may be: no folder of a shortened
  // name is made or reported.
  if (dir.path().size() > 200) GTEST_SKIP() << "temporary folder path too long for this case";
  std::string documents = dir / std::string(253 - dir.path().size() - 1, 'd');
  ASSERT_EQ(documents.size(), 253u);
  ASSERT_TRUE(CvMakeDir(documents.c_str(), true));
  setenv("CV_DOCUMENTS_DIR", documents.c_str(), 1);
  char16_t buf[260];
  bool ok = CvGetSafeSaveGameDir(buf, 260);
  if (ok) {
    std::string expected = documents + "/TestGame";
    EXPECT_EQ(std::u16string(buf), std::u16string(expected.begin(), expected.end()));
  }
  EXPECT_FALSE(Exists(documents + "/TestG")) << "a folder of a shortened name";
  EXPECT_FALSE(Exists(documents + "/TestGame"));
  EXPECT_FALSE(ok);
}

}  // namespace
