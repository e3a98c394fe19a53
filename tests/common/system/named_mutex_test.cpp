// Named mutexes as lock files: one holder at a time, released on close and at process end, never
// inherited by a started child, plain names only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/system/named_mutex.h"
#include "common/system/process.h"
#include "common/system/sync.h"
#include "support/test_files.h"

namespace {

class NamedMutex : public ::testing::Test {
 protected:
  void SetUp() override { setenv("CV_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { unsetenv("CV_RUNTIME_DIR"); }
  cvtest::TempDir runtime_;
};

TEST_F(NamedMutex, OneHolderAtATime) {
  bool exists = true;
  HANDLE first = CvCreateNamedMutex("k7LumenfieldPatch", &exists);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(exists);
  HANDLE second = CvCreateNamedMutex("k7LumenfieldPatch", &exists);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(exists);
  HANDLE other = CvCreateNamedMutex("Lumenfield", &exists);
  EXPECT_NE(other, nullptr) << "another name is another mutex";
  EXPECT_TRUE(CvCloseSyncObject(first));
  HANDLE again = CvCreateNamedMutex("k7LumenfieldPatch", &exists);
  EXPECT_NE(again, nullptr);
  EXPECT_FALSE(exists);
  CvCloseSyncObject(again);
  CvCloseSyncObject(other);
  struct stat st;
  ASSERT_EQ(lstat((runtime_ / "k7LumenfieldPatch.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NamedMutex, AChildStartedByTheHolderNeverHoldsIt) {
  HANDLE held = CvCreateNamedMutex("Lumenfield", nullptr);
  ASSERT_NE(held, nullptr);
  const char* argv[] = {"/bin/sleep", "5", nullptr};
  HANDLE child = CvStartProcess("/bin/sleep", argv, nullptr);
  ASSERT_NE(child, nullptr);
  CvCloseSyncObject(held);
  // The kernel lets the starter run on before the new program has closed its close-on-exec
  // descriptors, so for a moment the child may still share the lock: the running child must not.
  bool exists = true;
  HANDLE taken = nullptr;
  for (int tries = 0; taken == nullptr && tries < 500; ++tries) {
    if (tries > 0) usleep(10 * 1000);
    taken = CvCreateNamedMutex("Lumenfield", &exists);
  }
  EXPECT_NE(taken, nullptr) << "the running child does not keep the lock";
  EXPECT_FALSE(exists);
  CvCloseSyncObject(taken);
  kill(static_cast<pid_t>(CvGetProcessId(child)), SIGKILL);
  CvWaitForSyncObject(child, 10000);
  CvCloseSyncObject(child);
}

TEST_F(NamedMutex, OnlyPlainNames) {
  for (const char* name : {"", ".", "..", "a/b", "../escape", "line\nbreak"}) {
    bool exists = true;
    EXPECT_EQ(CvCreateNamedMutex(name, &exists), nullptr) << name;
    EXPECT_FALSE(exists) << name;
  }
  EXPECT_EQ(CvCreateNamedMutex(nullptr, nullptr), nullptr);
  EXPECT_FALSE(cvtest::Exists(runtime_.path() + "/../escape.lock"));
}

TEST_F(NamedMutex, ALinkPlantedAsLockFileIsNotFollowed) {
  cvtest::TempDir elsewhere;
  std::string target = elsewhere / "victim";
  cvtest::WriteText(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (runtime_ / "Lumenfield.lock").c_str()), 0);
  EXPECT_EQ(CvCreateNamedMutex("Lumenfield", nullptr), nullptr);
  EXPECT_EQ(cvtest::ReadText(target), "keep");
}

}  // namespace
