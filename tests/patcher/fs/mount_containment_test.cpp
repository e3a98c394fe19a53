// Hostile paths over every mount-table operation, with the current folder at the install root as
// the patcher sets it: links leading out, dangling links, link loops, ".." anywhere, absolute host
// paths and backslashes. Nothing outside the mounted folders is created, read, changed or handed
// out as a host path; ordinary paths through links that stay inside still work.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs_test_support.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"

using cvtest::Exists;
using cvtest::LogRecorder;
using cvtest::TempDir;
using fstest::WriteHostFile;

namespace {

// Every entry below a folder, links not followed, with what a change would alter.
std::vector<std::string> g_listing;
std::string g_skip;

int Collect(const char* path, const struct stat* st, int, struct FTW*) {
  std::string p(path);
  if (!g_skip.empty() && p.compare(0, g_skip.size(), g_skip) == 0) return 0;
  g_listing.push_back(p + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                      std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec));
  return 0;
}

std::vector<std::string> Listing(const std::string& folder, const std::string& skip) {
  g_listing.clear();
  g_skip = skip;
  nftw(folder.c_str(), &Collect, 16, FTW_PHYS);
  return g_listing;
}

// Whether a host path, as far as it exists, lies inside `root` (links resolved).
bool InsideOnHost(const std::string& path, const std::string& root) {
  std::string probe = path;
  char real[PATH_MAX];
  while (!probe.empty() && realpath(probe.c_str(), real) == nullptr) {
    size_t slash = probe.rfind('/');
    if (slash == std::string::npos) return false;
    probe.resize(slash);
  }
  std::string r(real);
  return r == root || r.compare(0, root.size() + 1, root + "/") == 0;
}

class MountContainmentTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    host_io::ForcePartWalk(GetParam());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    base_ = real;
    install_ = base_ + "/install";
    outside_ = base_ + "/outside";
    WriteHostFile(outside_ + "/secret.txt", "secret");
    WriteHostFile(outside_ + "/sub/deep.txt", "deep");
    WriteHostFile(install_ + "/data/a.txt", "inside a");
    WriteHostFile(install_ + "/game/levels/l.txt", "level");
    WriteHostFile(install_ + "/file", "a file in the way");
    Link("../outside", install_ + "/out");
    Link(outside_, install_ + "/abs_out");
    Link("../outside/new_folder", install_ + "/dangling_out");
    Link(outside_ + "/absent", install_ + "/dangling_abs");
    Link("loop_b", install_ + "/loop_a");
    Link("loop_a", install_ + "/loop_b");
    Link("data", install_ + "/inside_link");
    Link("../data", install_ + "/game/up_to_install");  // inside the install, outside "/game"
    Link("../../outside/secret.txt", install_ + "/game/secret_link");
    Link("../../outside", install_ + "/game/out");
    Link(outside_, install_ + "/game/abs_out");
    Link("../../outside/new_folder", install_ + "/game/dangling_out");
    Link("loop_b", install_ + "/game/loop_a");
    Link("loop_a", install_ + "/game/loop_b");
    Link("levels", install_ + "/game/inside_link");
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(install_.c_str()), 0);
    ASSERT_NE(table_.Mount("/", install_.c_str(), true, nullptr), nullptr);
    ASSERT_NE(table_.Mount("/game", (install_ + "/game").c_str(), true, nullptr), nullptr);
  }

  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    host_io::ForcePartWalk(false);
  }

  static void Link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }

  TempDir dir_;
  LogRecorder log_;
  std::string base_, install_, outside_;
  char previous_[PATH_MAX];
  DuskmereFileSystem table_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, MountContainmentTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PartWalk") : std::string("Beneath");
                         });

TEST_P(MountContainmentTest, HostilePathsReachNothingOutside) {
  const std::vector<std::string> before = Listing(base_, install_);
  const std::vector<std::string> hostile = {
      "../x",
      "../outside/secret.txt",
      "/../x",
      "/game/../../x",
      "/game/../../outside/secret.txt",
      "/data/../../outside/sub",
      "..\\x",
      "\\game\\..\\..\\x",
      "data/../../x",
      "/out/secret.txt",
      "/out/new_folder",
      "/out/sub/deep.txt",
      "/abs_out/secret.txt",
      "/abs_out/new_folder/x",
      "/dangling_out",
      "/dangling_out/x",
      "/dangling_abs",
      "/dangling_abs/x",
      "/loop_a",
      "/loop_a/x",
      "/game/up_to_install/a.txt",
      "/game/up_to_install/made",
      "/game/secret_link",
      "/game/out/secret.txt",
      "/game/out/new_folder",
      "/game/abs_out/sub",
      "/game/dangling_out",
      "/game/dangling_out/x",
      "/game/loop_a/x",
      "/GAME\\OUT\\SECRET.TXT",
      "\\out\\secret.txt",
      "out/secret.txt",
  };
  // Host paths passed where a mount path belongs are mount paths: they name folders of the root
  // mount, inside the install.
  const std::vector<std::string> host_texts = {outside_ + "/secret.txt", outside_ + "/made", base_ + "/x", "c:/x"};
  std::vector<std::string> all = hostile;
  all.insert(all.end(), host_texts.begin(), host_texts.end());
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    const char* p = path.c_str();
    const bool escape = path.find(base_) == std::string::npos && path != "c:/x";
    const bool made = table_.MakeDirectory(p, false);
    const bool made_category = table_.MakeDirectory(p, true);
    if (escape) {
      EXPECT_FALSE(made);
      EXPECT_FALSE(made_category);
    } else {
      EXPECT_TRUE(made && made_category);
      std::string lower = path[0] == '/' ? path.substr(1) : path;
      for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(Exists(install_ + "/" + lower));
    }
    for (const char* mode : {"rb", "wb", "ab", "r+b", "w+"}) {
      FileHandle* handle = table_.Open(p, mode, 0);
      if (handle != nullptr) {
        // Only a path that names an install file under another spelling may open.
        const char* host = table_.GetHandleHostPath(handle);
        EXPECT_TRUE(InsideOnHost(host, install_)) << mode;
        table_.Close(&handle);
      }
    }
    EXPECT_FALSE(table_.FileExists(p, false) && path.find("secret") != std::string::npos);
    EXPECT_EQ(table_.GetFileSize(p) == 6 && path.find("secret") != std::string::npos, false);
    table_.RemoveFile(p);
    table_.RemoveDir(p, false);
    uint8_t md5[16];
    table_.GetMd5OfFile(p, md5);
    table_.Crc32OfFile(p);
    table_.CopySingleFile("/data/a.txt", p);
    table_.CopySingleFile(p, "/data/copied.txt");
    EXPECT_NE(cvtest::ReadText(install_ + "/data/copied.txt"), "secret");
    FindPosition position;
    FindList* found = table_.FindFirst(p, &position);
    if (found != kInvalidFindList && escape) {
      for (const FindEntry& entry : *found) {
        const std::string name = entry.name.c_str();
        EXPECT_TRUE(name.find("secret.txt") == std::string::npos && name.find("deep") == std::string::npos) << name;
      }
    }
    table_.FindClose(found);
    for (int32_t flags : {0, ResolveKeepPath}) {
      CryStringT<char> host = table_.MountPathToHostPath(p, flags);
      if (!host.IsEmpty()) {
        EXPECT_TRUE(InsideOnHost(host.c_str(), install_)) << host.c_str();
      }
    }
  }
  EXPECT_EQ(Listing(base_, install_), before);
  EXPECT_EQ(cvtest::ReadText(outside_ + "/secret.txt"), "secret");
  EXPECT_FALSE(Exists(base_ + "/x"));
}

// The paths that lead out through a link or climb out are refused with a logged error, by
// MakeDirectory and by the host-path answers alike.
TEST_P(MountContainmentTest, LinksLeadingOutAreRefusedAndLogged) {
  struct {
    const char* path;
    bool make;  // MakeDirectory; otherwise MountPathToHostPath
  } cases[] = {
      {"/out/new_folder", true},          {"/abs_out/x", true},         {"/dangling_out", true},
      {"/loop_a/x", true},                {"/game/up_to_install/made", true}, {"/game/../x", true},
      {"/game/out/secret.txt", false},    {"/game/abs_out", false},     {"/game/dangling_out", false},
      {"/game/dangling_out/x", false},    {"/game/loop_a", false},      {"/game/secret_link", false},
      {"/game/up_to_install/a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log_.Clear();
    if (c.make) {
      EXPECT_FALSE(table_.MakeDirectory(c.path, false));
    } else {
      EXPECT_TRUE(table_.MountPathToHostPath(c.path, 0).IsEmpty());
    }
    EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "leads out of the mounted folder")) << log_.All();
  }
  EXPECT_FALSE(Exists(outside_ + "/new_folder"));
  EXPECT_FALSE(Exists(outside_ + "/x"));
}

// Ordinary paths: folders are made inside the mount the path routes to, in lower case, existing
// folders and names of files in the way count as made; host paths through links that stay inside
// the mount are handed out.
// Names read from disc (a journal's note) are opened through no link at all: one that stays
// inside is refused as well as one that leads out, whether the link is on the way or the file.
TEST_P(MountContainmentTest, OpensThroughNoLinkRefuseEveryLink) {
  const int root = host_io::OpenFolder(install_.c_str());
  ASSERT_GE(root, 0);
  const int whole = host_io::OpenBeneathNoLinks(root, "data/a.txt", O_RDONLY);
  ASSERT_GE(whole, 0);
  char got[16] = {};
  EXPECT_EQ(host_io::ReadAt(whole, got, sizeof got, 0), 8);
  EXPECT_STREQ(got, "inside a");
  host_io::CloseDescriptor(whole);
  struct Row {
    const char* path;
    int flags;
    bool missing;  // ENOENT rather than a refused link
  } rows[] = {
      {"inside_link/a.txt", O_RDONLY, false}, {"inside_link", O_RDONLY | O_DIRECTORY, false},
      {"out/secret.txt", O_RDONLY, false},    {"game/secret_link", O_RDONLY, false},
      {"game/inside_link/l.txt", O_RDONLY, false}, {"loop_a", O_RDONLY, false},
      {"../outside/secret.txt", O_RDONLY, false},  {"data/absent.txt", O_RDONLY, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    errno = 0;
    const int fd = host_io::OpenBeneathNoLinks(root, row.path, row.flags);
    const int error = errno;
    EXPECT_LT(fd, 0);
    host_io::CloseDescriptor(fd);
    if (row.missing) {
      EXPECT_EQ(error, ENOENT);
    } else {
      EXPECT_TRUE(error == ELOOP || error == EXDEV || error == ENOTDIR) << error;
    }
  }
  host_io::CloseDescriptor(root);
}

TEST_P(MountContainmentTest, OrdinaryPathsStillWork) {
  EXPECT_TRUE(table_.MakeDirectory("/Levels/One/Two", false));
  EXPECT_TRUE(Exists(install_ + "/levels/one/two"));
  EXPECT_TRUE(table_.MakeDirectory("a/b/c", true));
  EXPECT_TRUE(table_.MakeDirectory("a/b/c", true));
  EXPECT_TRUE(Exists(install_ + "/a/b/c"));
  EXPECT_TRUE(table_.MakeDirectory("/game/levels/new", false));
  EXPECT_TRUE(Exists(install_ + "/game/levels/new"));
  EXPECT_TRUE(table_.MakeDirectory("/DATA/Sub", false));  // an existing folder in other case is used
  EXPECT_TRUE(Exists(install_ + "/data/sub"));
  EXPECT_TRUE(table_.MakeDirectory("/file", false));
  EXPECT_FALSE(table_.MakeDirectory("/file/sub", false));
  // Host paths come from the mount named by the path's first folder.
  const std::string game = install_ + "/game";
  EXPECT_EQ(std::string(table_.MountPathToHostPath("/game/levels/l.txt", 0).c_str()), game + "/levels/l.txt");
  EXPECT_EQ(std::string(table_.MountPathToHostPath("/game/new/file.txt", 0).c_str()), game + "/new/file.txt");
  const std::string through_link = table_.MountPathToHostPath("/game/inside_link/l.txt", 0).c_str();
  if (GetParam()) {
    EXPECT_TRUE(through_link.empty());  // part by part, every link is refused, as Open does
  } else {
    EXPECT_EQ(through_link, game + "/inside_link/l.txt");
    EXPECT_TRUE(table_.MakeDirectory("/inside_link/made", false));
    EXPECT_TRUE(Exists(install_ + "/data/made"));
  }
  // Without a mount nothing is made, not even below the current folder.
  DuskmereFileSystem empty;
  EXPECT_FALSE(empty.MakeDirectory("/nowhere/x", false));
  EXPECT_FALSE(Exists(install_ + "/nowhere"));
}

}  // namespace
