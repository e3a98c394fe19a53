// Kill safety of a writable pak mount outside a bulk copy: children killed at points spread over
// a single-file copy into a mounted master (a record rewritten in place, a new one in a free
// hole) and over a delete list merged into a list kept in the master (a staged file in a hole,
// then the list rewritten in place), each with its unmount; and one child of each stopped at
// many random points, the master copied each time. Every reopening must refuse the master or
// find the old or the new tree exactly, never a mix.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "bulk_test_support.h"
#include "patcher/fs/patch_pak.h"

using namespace bulktest;
using cvtest::Exists;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using paktest::KeyScope;
using paktest::Pattern;

namespace {

constexpr char kDirVariable[] = "CV_TEST_PAK_KILL_DIR";
constexpr size_t kBigBytes = 4u << 20;
constexpr int kListLines = 60000;

// The old list keeps CR LF line ends, the merged one LF: the merged text is shorter, so the list
// is rewritten in its own room. The patch adds every thousandth name and repeats a few.
std::string ListName(int i) { return "gone/file" + std::to_string(1000000 + i) + ".dll"; }
std::string OldList() {
  std::string text;
  for (int i = 0; i < kListLines; ++i) {
    if (i % 1000 != 7) text += ListName(i) + "\r\n";
  }
  return text;
}
std::string PatchList() {
  std::string text;
  for (int i = 0; i < kListLines; ++i) {
    if (i % 1000 == 7 || i % 5000 == 0) text += ListName(i) + "\n";
  }
  return text;
}
std::string MergedList() {
  std::set<std::string> lines;
  for (int i = 0; i < kListLines; ++i) lines.insert(ListName(i));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The masters: a tree with hole.bin, which is removed to leave a free hole.
Tree CopyMaster() {
  return {{"data/big.bin", Pattern(kBigBytes, 1)}, {"data/keep.txt", "kept"}, {"hole.bin", Pattern(2u << 20, 2)}};
}
Tree ListMaster() {
  return {{"data/keep.txt", "kept"}, {"lists/all.txt", OldList()}, {"hole.bin", Pattern(3u << 20, 2)}};
}

// A file's bytes in one read (the stopped child waits while they are read).
std::string ReadWhole(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return bytes;
}

// The child's folder; the marker it leaves when it starts work.
std::string ChildDir() {
  const char* dir = getenv(kDirVariable);
  return dir != nullptr ? dir : "";
}
void MarkBegun() { WriteText(ChildDir() + "/begun", "1"); }

TEST(PakWriterKill, DISABLED_CopySingleFileChild) {
  ASSERT_FALSE(ChildDir().empty()) << "only runs as the started copy";
  KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  MarkBegun();
  ASSERT_NE(fs->Mount("/src", (ChildDir() + "/src").c_str(), false, nullptr), nullptr);
  ASSERT_NE(fs->Mount("/master", (ChildDir() + "/work.pak").c_str(), true, nullptr), nullptr);
  ASSERT_TRUE(fs->CopySingleFile("/src/big.bin", "/master/data/big.bin"));
  ASSERT_TRUE(fs->CopySingleFile("/src/new.bin", "/master/data/new.bin"));
  ASSERT_TRUE(fs->UnmountByName("/master"));
  DestroyDuskmereFileSystem();
}

TEST(PakWriterKill, DISABLED_MergeDeleteListChild) {
  ASSERT_FALSE(ChildDir().empty()) << "only runs as the started copy";
  KeyScope key;
  ASSERT_TRUE(CreateDuskmereFileSystem());
  DuskmereFileSystem* fs = GetDuskmereFileSystem();
  MarkBegun();
  ASSERT_NE(fs->Mount("/master", (ChildDir() + "/work.pak").c_str(), true, nullptr), nullptr);
  MergeDeleteList("/master/lists/all.txt", (ChildDir() + "/patch.pak").c_str());
  ASSERT_TRUE(fs->UnmountByName("/master"));
  DestroyDuskmereFileSystem();
}

class PakWriterKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDuskmereFileSystem());
    fs_ = GetDuskmereFileSystem();
    setenv(kDirVariable, dir_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kDirVariable);
    DestroyDuskmereFileSystem();
  }

  void BuildPak(const std::string& path, const Tree& tree) { bulktest::BuildPak(fs_, dir_ / "scratch", path, tree); }

  // The master of every run: the tree with a free hole where hole.bin was.
  std::string BuildMaster(const Tree& tree, Tree* oldTree) {
    *oldTree = tree;
    BuildPak(dir_ / "master.pak", *oldTree);
    EXPECT_NE(fs_->Mount("/master", (dir_ / "master.pak").c_str(), true, nullptr), nullptr);
    EXPECT_TRUE(fs_->RemoveFile("/master/hole.bin"));
    EXPECT_TRUE(fs_->UnmountByName("/master"));
    oldTree->erase("hole.bin");
    return ReadText(dir_ / "master.pak");
  }

  // Starts the child and waits until it begins its work; null when it cannot be started or
  // does not begin.
  HANDLE StartChild(const char* child) {
    char exe[4096];
    if (!CvGetProcessPath(exe, sizeof exe)) return nullptr;
    std::string filter = std::string("--gtest_filter=PakWriterKill.") + child;
    const char* argv[] = {exe, "--gtest_also_run_disabled_tests", "--gtest_brief=1", filter.c_str(), nullptr};
    unlink((dir_ / "begun").c_str());
    HANDLE process = CvStartProcess(exe, argv, nullptr);
    if (process == nullptr) return nullptr;
    // Only a guard against a child that never starts: tens of seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Exists(dir_ / "begun") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (Exists(dir_ / "begun")) return process;
    kill(static_cast<pid_t>(CvGetProcessId(process)), SIGKILL);
    CvWaitForSyncObject(process, 60000);
    CvCloseSyncObject(process);
    return nullptr;
  }

  // Waits for the child's end (a guard of a minute); its exit code, -1 when it did not end.
  static int EndChild(HANDLE process) {
    int code = -1;
    if (CvWaitForSyncObject(process, 60000) == 0u) CvGetExitCodeProcess(process, &code);
    CvCloseSyncObject(process);
    return code;
  }

  // Tallies what reopenings of the master find; a mix of old and new fails the test.
  struct Outcomes {
    int old = 0, fresh = 0, refused = 0;
    std::string Text() const {
      return std::to_string(old) + " old, " + std::to_string(fresh) + " new, " + std::to_string(refused) + " refused";
    }
  };
  void Reopen(const std::string& path, const Tree& oldTree, const Tree& newTree, Outcomes* outcomes) {
    MasterState state = ReadMaster(fs_, path);
    if (!state.mounts) {
      ++outcomes->refused;
      return;
    }
    const bool isOld = state.tree == Expected(oldTree);
    const bool isNew = state.tree == Expected(newTree);
    EXPECT_TRUE(isOld || isNew) << "a master opens with mixed data";
    outcomes->old += isOld;
    outcomes->fresh += isNew;
  }

  // Stops the child; false once it has ended. While it is stopped the master stands as a kill
  // at that point would leave it (the child keeps no bytes of its own unwritten); a kill in the
  // middle of one host write is left to the real kills.
  static bool Stop(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    // Only a guard against a child that never stops: tens of seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string text = ReadText(stat);
      size_t close = text.rfind(')');
      char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 'X';
      if (state == 'T' || state == 't') return true;
      if (state == 'Z' || state == 'X' || std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGCONT);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // One whole run (its length spreads the kills); one run stopped again and again at random
  // points, the master copied each time; then children killed at points spread over that length
  // and a little past it. Every reopening is old, new or refused.
  void KillAtSpreadPoints(const char* child, int kills, int stops, const std::string& pristine, const Tree& oldTree,
                          const Tree& newTree) {
    WriteText(dir_ / "work.pak", pristine);
    HANDLE whole = StartChild(child);
    ASSERT_NE(whole, nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(EndChild(whole), 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    MasterState after = ReadMaster(fs_, dir_ / "work.pak");
    ASSERT_TRUE(after.mounts);
    ASSERT_EQ(after.tree, Expected(newTree));

    // About `stops` stops over the child's work, however fast the build runs it.
    const auto step = span * 2 / stops;
    Outcomes stopped;  // of the different masters seen
    int stopCount = 0;
    {
      std::mt19937 rng(std::random_device{}());
      WriteText(dir_ / "work.pak", pristine);
      HANDLE process = StartChild(child);
      ASSERT_NE(process, nullptr);
      const pid_t pid = static_cast<pid_t>(CvGetProcessId(process));
      std::string last;  // a master seen before is not opened again
      for (int n = 0;; ++n) {
        std::this_thread::sleep_for(step * static_cast<int64_t>(rng() % 1000) / 1000);
        if (!Stop(pid)) break;
        ++stopCount;
        std::string now = ReadWhole(dir_ / "work.pak");
        if (now != last) {
          SCOPED_TRACE(std::string(child) + " stopped for the " + std::to_string(n) + "th time");
          WriteText(dir_ / "copy.pak", now);
          Reopen(dir_ / "copy.pak", oldTree, newTree, &stopped);
          last.swap(now);
        }
        kill(pid, SIGCONT);
      }
      EXPECT_EQ(EndChild(process), 0);
    }

    Outcomes killed;
    for (int k = 0; k < kills; ++k) {
      SCOPED_TRACE(std::string(child) + " killed at " + std::to_string(k) + "/" + std::to_string(kills));
      WriteText(dir_ / "work.pak", pristine);
      HANDLE process = StartChild(child);
      ASSERT_NE(process, nullptr);
      std::this_thread::sleep_for(span * k * 6 / (kills * 5));
      kill(static_cast<pid_t>(CvGetProcessId(process)), SIGKILL);
      EndChild(process);
      Reopen(dir_ / "work.pak", oldTree, newTree, &killed);
    }
    std::printf("%s (%lld us of work): %d stops saw masters %s; kills: %s\n", child,
                static_cast<long long>(span.count()), stopCount, stopped.Text().c_str(), killed.Text().c_str());
    EXPECT_GT(stopped.old + killed.old, 0) << "a kill before the first write leaves the old master";
  }

  KeyScope key_;
  TempDir dir_;
  DuskmereFileSystem* fs_ = nullptr;
};

TEST_F(PakWriterKillTest, ChildrenKilledDuringASingleFileCopyLeaveOldNewOrNothing) {
  Tree oldTree;
  const std::string pristine = BuildMaster(CopyMaster(), &oldTree);
  WriteHostTree(dir_ / "src", {{"big.bin", Pattern(kBigBytes, 3)}, {"new.bin", Pattern(200000, 4)}});
  Tree newTree = oldTree;
  newTree["data/big.bin"] = Pattern(kBigBytes, 3);
  newTree["data/new.bin"] = Pattern(200000, 4);
  KillAtSpreadPoints("DISABLED_CopySingleFileChild", 16, 150, pristine, oldTree, newTree);
}

TEST_F(PakWriterKillTest, ChildrenKilledDuringAMergedDeleteListLeaveOldNewOrNothing) {
  Tree oldTree;
  const std::string pristine = BuildMaster(ListMaster(), &oldTree);
  ASSERT_LT(MergedList().size(), OldList().size()) << "the merged list must fit the old one's room";
  BuildPak(dir_ / "patch.pak", {{"deleted.txt", PatchList()}, {"other.txt", "other"}});
  Tree newTree = oldTree;
  newTree["lists/all.txt"] = MergedList();
  KillAtSpreadPoints("DISABLED_MergeDeleteListChild", 16, 500, pristine, oldTree, newTree);
}

}  // namespace
