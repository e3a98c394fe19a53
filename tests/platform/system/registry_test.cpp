// The registry store: string values per hive in a file of the configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/machine.h"
#include "platform/system/registry.h"
#include "support/test_files.h"

namespace {

// Exercises the registry calls against a store kept in a temporary folder. GoogleTest builds a new
// fixture for each TEST_F, so each such test gets its own dir_, and SetUp points both folder
// variables into it before the body makes its first registry call. TearDown unsets them while dir_
// still exists. The tests then write through the set call and judge the outcome by reading back,
// by the returned flag or by the file on disk.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CV_CONFIG_DIR", (dir_ / "cfg").c_str(), 1);
    setenv("CV_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CV_CONFIG_DIR");
    unsetenv("CV_RUNTIME_DIR");
  }
  cvtest::TempDir dir_;
};

const char kKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vex-client.exe";

TEST_F(Registry, ValuesRoundTripPerHiveAndName) {
  char buf[512];
  // Nothing is stored yet. buf starts uninitialised, so the empty string checked next proves that
  // a failed read still terminates the buffer.
  EXPECT_FALSE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, kKey, "", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "");
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kKey, "", "/opt/vex/vex-client.exe"));
  // Tab, line break and backslash must come back unchanged: a value may hold a line break, though
  // a key may not.
  ASSERT_TRUE(CvRegSetString(CV_HKEY_LOCAL_MACHINE, kKey, "Path", "tab\there\nnew line \\ back"));
  ASSERT_TRUE(CvRegSetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd", "/media/disc"));
  EXPECT_TRUE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, "software\\microsoft\\windows\\currentversion\\app paths\\VEX-CLIENT.EXE",
                             nullptr, buf, sizeof(buf)))
      << "keys and names compare without case; null is the default value";
  EXPECT_STREQ(buf, "/opt/vex/vex-client.exe");
  EXPECT_TRUE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, kKey, "path", buf, sizeof(buf)));
  EXPECT_STREQ(buf, "tab\there\nnew line \\ back");
  // This pair was written only under the current user, so finding it here would mean the hives
  // mix.
  EXPECT_FALSE(CvRegGetString(CV_HKEY_LOCAL_MACHINE, "Software\\Corvane", "dvd", buf, sizeof(buf)));
  EXPECT_TRUE(CvRegGetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd", buf, sizeof(buf)));
  // Replace, cut, delete.
  ASSERT_TRUE(CvRegSetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", "DVD", "/media/disc2"));
  // Five bytes hold four characters and the terminator: "/media/disc2" is cut to "/med", and the
  // read still counts as a success.
  char small[5];
  EXPECT_TRUE(CvRegGetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd", small, sizeof(small)));
  EXPECT_STREQ(small, "/med");
  EXPECT_TRUE(CvRegDeleteValue(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd"));
  EXPECT_FALSE(CvRegGetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd", buf, sizeof(buf)));
  EXPECT_TRUE(CvRegDeleteValue(CV_HKEY_CURRENT_USER, "Software\\Corvane", "dvd")) << "absent is fine";
  char path[1024];
  ASSERT_TRUE(CvRegGetStorePath(CV_HKEY_LOCAL_MACHINE, path, sizeof(path)));
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::string(path), dir_ / "cfg/registry-hklm");
}

// Eight threads write ten distinct names each under one key, so a write that saved a stale copy of
// the store would drop some of the 80 values.
TEST_F(Registry, WritersOnManyThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
        CvRegSetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", name.c_str(), name.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  char buf[64];
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) {
      std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
      ASSERT_TRUE(CvRegGetString(CV_HKEY_CURRENT_USER, "Software\\Corvane", name.c_str(), buf, sizeof(buf))) << name;
      EXPECT_EQ(std::string(buf), name);
    }
  }
}

TEST_F(Registry, KeysWithLineBreaksAreRefused) {
  EXPECT_FALSE(CvRegSetString(CV_HKEY_CURRENT_USER, "a\nb", "", "x"));
  EXPECT_FALSE(CvRegSetString(CV_HKEY_CURRENT_USER, nullptr, "", "x"));
}

TEST(Machine, ThisBuildRunsOnA64BitMachine) { EXPECT_EQ(CvIs64BitMachine(), sizeof(void*) == 8); }

}  // namespace
