// The game client's revision, read from bin32/Lumenfield.exe below the working folder in whatever
// case the install spells it.
#include <gtest/gtest.h>

#include <string>

#include "engine_test_support.h"
#include "patcher/engine/engine_seams.h"
#include "support/test_files.h"

namespace {

TEST(ClientRevision, ReadFromTheClientInAnyCase) {
  struct Case {
    const char* path;
    std::string file;
    bool read;
    int64_t revision;
  } cases[] = {
      {"bin32/Lumenfield.exe", cvtest::StampedPeFile(12345), true, 12345},
      {"Bin32/Lumenfield.exe", cvtest::StampedPeFile(7), true, 7},
      {"bin32/lumenfield.exe", cvtest::StampedPeFile(8), true, 8},
      // A 64-bit program in the 32-bit folder is read the same way.
      {"bin32/Lumenfield.exe", cvtest::ReadText(CV_UPDATE_PATCHER), true, 1000000},
      {"bin32/Lumenfield.exe", "M", false, 0},
      {"bin32/Other.exe", cvtest::StampedPeFile(9), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    cvtest::TempDir root;
    std::string path = root / c.path;
    cvtest::MakeDirs(path.substr(0, path.rfind('/')));
    cvtest::WriteText(path, c.file);
    cvtest::InFolder in(root.path());
    int64_t revision = -5;
    EXPECT_EQ(ReadClientRevision(&revision), c.read);
    EXPECT_EQ(revision, c.revision);
  }
}

}  // namespace
