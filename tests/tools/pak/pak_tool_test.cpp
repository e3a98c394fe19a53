// The pak command-line tool as operators run it: create, list, extract and check a tree, a damaged
// archive and a missing key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

const char kKeyHex[] = "3a9107c45e22b86df01349a78c5be276";

struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs the tool with the arguments (paths from a temporary folder, quoted) and the key in the
// environment.
Result RunTool(const TempDir& dir, const std::string& args, const char* key = kKeyHex) {
  if (key != nullptr) {
    setenv("CV_PAK_KEY", key, 1);
  } else {
    unsetenv("CV_PAK_KEY");
  }
  std::string errPath = dir / "stderr.txt";
  std::string command = std::string("'") + CV_PAK_TOOL + "' " + args + " 2>'" + errPath + "'";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  int status = pclose(pipe);
  unsetenv("CV_PAK_KEY");
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadText(errPath);
  return r;
}

std::string Q(const std::string& path) { return "'" + path + "'"; }

TEST(PakTool, CreateListExtractCheck) {
  TempDir dir;
  cvtest::MakeDirs(dir / "src/Data/Deep");
  WriteText(dir / "src/Readme.TXT", "hello\n");
  WriteText(dir / "src/Data/Deep/big.bin", std::string(1500000, 'b') + "end");
  WriteText(dir / "src/Data/empty", "");
  std::string pak = dir / "x.pak";

  Result created = RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src"));
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_NE(RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src")).code, 0) << "an existing file is kept";

  Result listed = RunTool(dir, "list " + Q(pak));
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "data/deep/big.bin 0 1500003 157 847313c733260d84e3b771dc776b13c7\n"
            "data/empty 1500160 0 0 d41d8cd98f00b204e9800998ecf8427e\n"
            "readme.txt 1500160 6 506 b1946ac92492d2347c6235b4d2611184\n")
      << "name, offset, stored size, spare, MD5";

  cvtest::MakeDirs(dir / "out");
  Result extracted = RunTool(dir, "extract " + Q(pak) + " " + Q(dir / "out"));
  ASSERT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(ReadText(dir / "out/readme.txt"), "hello\n");
  EXPECT_EQ(ReadText(dir / "out/data/deep/big.bin"), std::string(1500000, 'b') + "end");
  EXPECT_EQ(RunTool(dir, "check " + Q(pak) + " " + Q(dir / "out")).code, 0);
  EXPECT_EQ(RunTool(dir, "check " + Q(pak) + " " + Q(dir / "src")).code, 0) << "names compared in lower case";

  WriteText(dir / "out/readme.txt", "hellO\n");
  Result changed = RunTool(dir, "check " + Q(pak) + " " + Q(dir / "out"));
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.out, "bytes differ: readme.txt\n");
  WriteText(dir / "out/readme.txt", "hello\n");
  WriteText(dir / "out/extra", "x");
  Result extra = RunTool(dir, "check " + Q(pak) + " " + Q(dir / "out"));
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.out, "only in folder: extra\n");
}

TEST(PakTool, DamagedArchivesAndKeys) {
  TempDir dir;
  cvtest::MakeDirs(dir / "src");
  WriteText(dir / "src/a", std::string(5000, 'a'));
  std::string pak = dir / "x.pak";
  ASSERT_EQ(RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src")).code, 0);
  std::string bytes = ReadText(pak);

  WriteText(dir / "cut.pak", bytes.substr(0, 300));
  Result cut = RunTool(dir, "list " + Q(dir / "cut.pak"));
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << cut.err;
  EXPECT_NE(cut.err.find("shorter than its header block"), std::string::npos) << cut.err;

  // Another file's end: the table now lies over data.
  WriteText(dir / "short.pak", bytes.substr(0, 1024) + bytes.substr(bytes.size() - 1024));
  Result shortened = RunTool(dir, "list " + Q(dir / "short.pak"));
  EXPECT_EQ(shortened.code, 1);
  EXPECT_NE(shortened.err.find("refused"), std::string::npos) << shortened.err;

  Result wrong = RunTool(dir, "list " + Q(pak), "00000000000000000000000000000000");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("wrong signature"), std::string::npos) << wrong.err;

  Result none = RunTool(dir, "list " + Q(pak), nullptr);
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("CV_PAK_KEY"), std::string::npos);
  EXPECT_EQ(RunTool(dir, "list " + Q(pak), "xyz").code, 2);
  EXPECT_EQ(RunTool(dir, "frobnicate " + Q(pak)).code, 2);
}

}  // namespace
