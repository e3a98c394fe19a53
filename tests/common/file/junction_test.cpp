// Junctions: creation, reuse, replacement, failures, and two processes making one junction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/file/file_utils.h"
#include "common/file/junction.h"
#include "common/log/log.h"
#include "support/test_files.h"

using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

// Creates junctions in a temporary folder and checks that they are symbolic links on disk which
// lead to the wanted target. The fixture points the runtime folder into the same temporary folder,
// and the tests cover reuse, replacement, refusal and a race between two processes. Targets are
// passed as UTF-16 text, made by widening each byte to one unit, which is right for ASCII paths
// only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class JunctionTest : public ::testing::Test {
 protected:
  // Set before any junction is made, and inherited by forked children, so competing processes use
  // the same runtime folder.
  void SetUp() override { setenv("CV_RUNTIME_DIR", (dir / "run").c_str(), 1); }
  void TearDown() override { unsetenv("CV_RUNTIME_DIR"); }
  TempDir dir;
};

TEST_F(JunctionTest, CreateReuseAndRead) {
  std::string target = dir / "install";
  CvMakeDir(target.c_str(), false);
  WriteText(target + "/game.txt", "inside");
  // The folder "product" is not made beforehand, so creating the junction has to make the parent
  // too.
  std::string link = dir / "product/Working";
  EXPECT_TRUE(CvCreateJunction(link.c_str(), Wide(target).c_str()));
  EXPECT_EQ(ReadText(link + "/game.txt"), "inside");
  struct stat st;
  // lstat describes the link itself; stat would follow it and report the target folder.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ino_t first = st.st_ino;
  EXPECT_TRUE(CvCreateJunction(link.c_str(), Wide(target).c_str()));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first) << "an existing junction to the target is kept";
  // The target written with other separators names the same junction.
  EXPECT_TRUE(CvCreateJunction(link.c_str(), Wide(dir.path() + "//install/").c_str()));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first);
  EXPECT_TRUE(CvIsJunctionTo(link.c_str(), target.c_str()));
  EXPECT_FALSE(CvIsJunctionTo(link.c_str(), (dir / "other").c_str()));

  char buf[4096];
  EXPECT_EQ(CvGetJunctionOriginDir(link.c_str(), buf, sizeof(buf)), 0u);
  EXPECT_EQ(std::string(buf), target);
  // Four bytes cannot hold the target path, so the call must report an error. The result is 0 on
  // success and otherwise an error number, such as ENOENT below.
  EXPECT_NE(CvGetJunctionOriginDir(link.c_str(), buf, 4), 0u);
  EXPECT_EQ(CvGetJunctionOriginDir((dir / "nothing").c_str(), buf, sizeof(buf)), static_cast<unsigned>(ENOENT));
  EXPECT_FALSE(Exists(dir / "nothing")) << "the query creates nothing";
  // The lock file lives in the runtime folder.
  EXPECT_TRUE(Exists(dir / "run"));
}

TEST_F(JunctionTest, ReplacesEmptyFoldersAndOtherJunctionsButNotContents) {
  std::string a = dir / "a", b = dir / "b";
  CvMakeDir(a.c_str(), false);
  CvMakeDir(b.c_str(), false);
  std::string link = dir / "link";
  // The link path starts as a real, empty folder, which may give way because nothing in it is
  // lost.
  CvMakeDir(link.c_str(), false);
  EXPECT_TRUE(CvCreateJunction(link.c_str(), Wide(a).c_str()));
  EXPECT_TRUE(CvIsJunctionTo(link.c_str(), a.c_str()));
  EXPECT_TRUE(CvCreateJunction(link.c_str(), Wide(b).c_str()));
  EXPECT_TRUE(CvIsJunctionTo(link.c_str(), b.c_str()));

  std::string full = dir / "full";
  CvMakeDir(full.c_str(), false);
  WriteText(full + "/keep", "x");
  CvFileLogHandler handler((dir / "log").c_str(), nullptr);
  CvSetLogHandler(&handler);
  EXPECT_FALSE(CvCreateJunction(full.c_str(), Wide(a).c_str()));
  // The handler is a local object, so it is unregistered before it goes out of scope.
  CvSetLogHandler(nullptr);
  EXPECT_EQ(ReadText(full + "/keep"), "x");
  // Only the start of the message is matched, as the reason after "due to:" comes from the failure
  // itself.
  EXPECT_NE(ReadText(dir / "log").find("]can't create file(" + full + ") due to:"), std::string::npos);
}

TEST_F(JunctionTest, TwoProcessesCreatingOneJunctionBothSucceed) {
  std::string target = dir / "target";
  CvMakeDir(target.c_str(), false);
  for (int round = 0; round < 5; ++round) {
    // A new path each round, with its parent missing as well, so both processes compete over
    // making the folder and the link.
    std::string link = dir / ("p" + std::to_string(round) + "/Working");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // read returns at end of file only when every write end is closed, so a child that kept
        // its own copy would wait forever.
        close(gate[1]);
        char c;
        ssize_t r = read(gate[0], &c, 1);  // both start when the gate closes
        (void)r;
        // _exit ends the child here, without exit handlers or flushing output buffered by the
        // parent, and carries the result as 0 or 1.
        _exit(CvCreateJunction(link.c_str(), Wide(target).c_str()) ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    // Closing the parent's write end releases the children, so it must come before waiting for
    // them.
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_TRUE(CvIsJunctionTo(link.c_str(), target.c_str()));
    // Nothing else is left beside the link.
    dirent_t e;
    HANDLE h = CvOpenDir((dir / ("p" + std::to_string(round))).c_str(), &e);
    int entries = 0;
    do {
      ++entries;
    } while (CvReadDir(h, &e));
    CvCloseDir(h);
    // The three are ".", ".." and "Working"; a leftover temporary entry would make it four.
    EXPECT_EQ(entries, 3);
  }
}

}  // namespace
