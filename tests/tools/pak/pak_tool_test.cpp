// The pak command-line tool as operators run it: create, list, extract and check a tree, files
// whose names are never looked up, a damaged archive and a missing key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/digest/md5.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/patch_pak.h"
#include "patcher/fs_bulk/bulk_test_support.h"
#include "patcher/pak/pak_test_support.h"
#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

using paktest::kKeyHex;

// What one run of the tool left behind: its exit code, or -1 when the command did not exit
// normally, and the full text of its two output streams, kept apart so that tests can compare each
// exactly.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs the tool with the arguments (paths from a temporary folder, quoted) and the key in the
// environment.
Result RunTool(const TempDir& dir, const std::string& args, const char* key = kKeyHex) {
  // A null key tests the missing-key case. The variable is then removed rather than just left
  // alone, since the test program may itself have been started with one.
  if (key != nullptr) {
    setenv("CV_PAK_KEY", key, 1);
  } else {
    unsetenv("CV_PAK_KEY");
  }
  // popen hands back standard output only, so standard error goes through a file. It lies beside
  // the folders the tests pack and check, not inside them, or it would turn up as an extra file.
  // Each run overwrites it.
  std::string errPath = dir / "stderr.txt";
  std::string command = std::string("'") + CV_PAK_TOOL + "' " + args + " 2>'" + errPath + "'";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  // pclose waits for the command to end, so the standard error file is complete when it is read
  // below.
  int status = pclose(pipe);
  unsetenv("CV_PAK_KEY");
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadText(errPath);
  return r;
}

// Quotes a path for the shell command that RunTool builds. The path itself must hold no single
// quote, which would end the quoting early.
std::string Q(const std::string& path) { return "'" + path + "'"; }

// One archive goes through every command in turn. The later steps build on the earlier ones: check
// first compares the untouched extracted folder, then the same folder with one change at a time.
TEST(PakTool, CreateListExtractCheck) {
  TempDir dir;
  cvtest::MakeDirs(dir / "src/Data/Deep");
  WriteText(dir / "src/Readme.TXT", "hello\n");
  // The odd size makes the padding visible: 1500003 bytes fill 2929 blocks of 512 and part of
  // another, so the next offset is 2930 * 512 = 1500160 and the spare is 157.
  WriteText(dir / "src/Data/Deep/big.bin", std::string(1500000, 'b') + "end");
  WriteText(dir / "src/Data/empty", "");
  std::string pak = dir / "x.pak";

  Result created = RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src"));
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_NE(RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src")).code, 0) << "an existing file is kept";

  Result listed = RunTool(dir, "list " + Q(pak));
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The names come out in lower case and sorted. The empty file takes no room, so readme.txt has
  // the same offset; its 6 bytes leave 512 - 6 = 506 spare.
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

  // The length stays at 6 bytes, so a comparison of sizes alone would miss this change.
  WriteText(dir / "out/readme.txt", "hellO\n");
  Result changed = RunTool(dir, "check " + Q(pak) + " " + Q(dir / "out"));
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.out, "bytes differ: readme.txt\n");
  // Put back first, so that the extra file is the only difference left for the next check to
  // report.
  WriteText(dir / "out/readme.txt", "hello\n");
  WriteText(dir / "out/extra", "x");
  Result extra = RunTool(dir, "check " + Q(pak) + " " + Q(dir / "out"));
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.out, "only in folder: extra\n");
}

// Splits text into lines without their newlines. Text after the last newline is dropped: "a\nb"
// gives just "a", and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The name is what stands before the first space of a listing line, so this suits only names
// without spaces.
std::vector<std::string> ListedNames(const std::string& listing) {
  std::vector<std::string> names;
  for (const std::string& line : Lines(listing)) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// Files whose names the engine never looks up (as .gitignore) are left out by create and check,
// each named on standard error with the reason; every record the tool writes is found again. An
// archive from elsewhere that holds such a record still lists; extract leaves it out, check
// reports it.
TEST(PakTool, FilesNoLookupServesAreLeftOutAndNamed) {
  TempDir dir;
  cvtest::MakeDirs(dir / "src/.git");
  cvtest::MakeDirs(dir / "src/sub");
  WriteText(dir / "src/.gitignore", "*.o\n");
  WriteText(dir / "src/.git/config", "[core]\n");
  WriteText(dir / "src/a.txt", "a");
  // Kept, unlike the two above: the rule looks at the start of the whole name below the packed
  // folder, and this one starts with "sub/".
  WriteText(dir / "src/sub/.hidden", "found inside a folder");
  const std::vector<std::string> leftOut = {
      "pak: left out .git/config: name begins with '.', which is never looked up",
      "pak: left out .gitignore: name begins with '.', which is never looked up"};
  std::string pak = dir / "x.pak";

  Result created = RunTool(dir, "create " + Q(pak) + " " + Q(dir / "src"));
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(Lines(created.err), leftOut);
  Result listed = RunTool(dir, "list " + Q(pak));
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(ListedNames(listed.out), (std::vector<std::string>{"a.txt", "sub/.hidden"}));
  {
    // RunTool removes CV_PAK_KEY before it returns, so reading the archive inside this process
    // needs a key scope of its own.
    paktest::KeyScope key;
    Pack pack;
    ASSERT_TRUE(pack.Open(pak.c_str(), Pack::kOpenReadOnly));
    ASSERT_TRUE(pack.ReadRecordTable(nullptr));
    for (const PakFileEntry& record : pack.UsedRecords()) {
      EXPECT_NE(pack.FindRecord(record.name), nullptr) << record.name << " cannot be read back";
    }
  }
  Result checked = RunTool(dir, "check " + Q(pak) + " " + Q(dir / "src"));
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(Lines(checked.err), leftOut);

  // An archive written elsewhere with a .gitignore record.
  std::string old = dir / "old.pak";
  // Two records over two blocks of 512 bytes: the hidden file's 4 bytes plus 508 zeros, then the
  // "a" at offset 512 plus 511 zeros.
  paktest::Raw hidden, plain;
  hidden.name = ".gitignore";
  hidden.stored = hidden.file = 4;
  plain.name = "a.txt";
  plain.offset = 512;
  plain.stored = plain.file = 1;
  unsigned char digest[16];
  md5("a", 1, digest);
  // The record holds the 16 raw digest bytes, not hex text; the explicit length keeps any zero
  // byte among them.
  plain.md5.assign(reinterpret_cast<char*>(digest), 16);
  WriteText(old, paktest::Archive("*.o\n" + std::string(508, '\0') + "a" + std::string(511, '\0'), {hidden, plain}, {}));
  Result oldListed = RunTool(dir, "list " + Q(old));
  ASSERT_EQ(oldListed.code, 0) << oldListed.err;
  EXPECT_EQ(ListedNames(oldListed.out), (std::vector<std::string>{".gitignore", "a.txt"}));
  cvtest::MakeDirs(dir / "out");
  Result extracted = RunTool(dir, "extract " + Q(old) + " " + Q(dir / "out"));
  EXPECT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(Lines(extracted.err),
            (std::vector<std::string>{"pak: left out .gitignore: name begins with '.', which is never looked up"}));
  EXPECT_EQ(ReadText(dir / "out/a.txt"), "a");
  EXPECT_FALSE(cvtest::Exists(dir / "out/.gitignore"));
  // This folder matches the archive except for the hidden record, so that record alone accounts
  // for exit code 1. Extract, by contrast, leaves it out and still succeeds.
  cvtest::MakeDirs(dir / "only_a");
  WriteText(dir / "only_a/a.txt", "a");
  Result oldChecked = RunTool(dir, "check " + Q(old) + " " + Q(dir / "only_a"));
  EXPECT_EQ(oldChecked.code, 1) << oldChecked.err;
  EXPECT_EQ(oldChecked.out, "never looked up: .gitignore\n");
}

// The operator's path from a source folder to an applied patch: a folder with .gitignore beside
// the game file, made into a patch pak by the tool, applies to a master, which then opens with
// the new file and without the left-out one.
TEST(PakTool, APatchMadeFromAFolderWithDotFilesApplies) {
  TempDir dir;
  cvtest::MakeDirs(dir / "patch");
  WriteText(dir / "patch/.gitignore", "*.o\n");
  WriteText(dir / "patch/a.txt", "a");
  std::string patch = dir / "patch.pak";
  Result created = RunTool(dir, "create " + Q(patch) + " " + Q(dir / "patch"));
  ASSERT_EQ(created.code, 0) << created.err;

  paktest::KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  const std::string master = dir / "game_pak";
  // The master starts with a file the patch does not contain, so the final comparison also shows
  // that applying keeps what was there.
  bulktest::BuildPak(fs, dir / "scratch", master, {{"keep.txt", "kept"}});
  ASSERT_NE(fs->Mount("/master", master.c_str(), true, nullptr), nullptr);
  cvtest::LogRecorder log;
  EXPECT_TRUE(ApplyPatchPak("/master", patch.c_str())) << log.All();
  // Unmounted first, so that ReadMaster judges the archive as a fresh mount finds it, not the
  // state left in memory by the patching.
  ASSERT_TRUE(fs->UnmountByName("/master"));
  bulktest::MasterState after = bulktest::ReadMaster(fs, master);
  EXPECT_TRUE(after.mounts);
  EXPECT_EQ(after.tree, bulktest::Expected({{"keep.txt", "kept"}, {"a.txt", "a"}}));
  DestroyDuskmereFileSystem();
}

// The exit codes tell two kinds of failure apart: 1 when the archive cannot be read with the given
// key, 2 when the key is missing or malformed or the command is unknown.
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
  // Exactly one newline: the operator gets a single line of explanation, not a chain of follow-up
  // errors.
  EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << cut.err;
  EXPECT_NE(cut.err.find("shorter than its header block"), std::string::npos) << cut.err;

  // Another file's end: the table now lies over data.
  WriteText(dir / "short.pak", bytes.substr(0, 1024) + bytes.substr(bytes.size() - 1024));
  Result shortened = RunTool(dir, "list " + Q(dir / "short.pak"));
  EXPECT_EQ(shortened.code, 1);
  EXPECT_NE(shortened.err.find("refused"), std::string::npos) << shortened.err;

  // This key has the proper form, so the tool gets as far as the archive and fails on its
  // signature, with 1 rather than 2.
  Result wrong = RunTool(dir, "list " + Q(pak), "00000000000000000000000000000000");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("wrong signature"), std::string::npos) << wrong.err;

  Result none = RunTool(dir, "list " + Q(pak), nullptr);
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("CV_PAK_KEY"), std::string::npos);
  EXPECT_EQ(RunTool(dir, "list " + Q(pak), "xyz").code, 2);
  // The usual key is set here, which leaves the unknown command as the only cause of the failure.
  EXPECT_EQ(RunTool(dir, "frobnicate " + Q(pak)).code, 2);
}

}  // namespace
