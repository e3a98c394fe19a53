// The patcher program started in a temporary install: what start-up leaves on disc, the single
// instance rules, the ends by signal, and what the executable carries.
#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "common/file/file_utils.h"
#include "common/system/named_mutex.h"
#include "common/system/sync.h"
#include "program_test_support.h"
#include "support/test_files.h"

namespace {

// Runs the patcher as a separate process and judges it from outside, by exit code, log, standard
// error, files and named locks. Tests that need it alive call Start, wait for this text in the
// log, look around and then end it with a signal; tests that expect a refusal call Run, which
// returns once the program has ended. Each of these has its own Install, so they share no folders,
// but LockFree leaves that install's overrides set in the test process. The last test starts
// nothing and reads the built program as an ELF file.
const char kReady[] = "waiting for the page's settings";  // the worker has started: start-up is complete

// Empty when the path is missing or is no symbolic link, so a comparison with the expected target
// then fails. readlink writes no terminating zero, so the string is built from the returned
// length.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int EntriesOf(const std::string& folder) {
  int n = 0;
  DIR* d = opendir(folder.c_str());
  // A missing folder gives -1, which keeps it apart from an empty one.
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

// Tries to take the lock and reads a null handle as held by someone else; the exists flag plays no
// part in the answer. The overrides go in first so that the name is looked up in the same install
// as the program's.
bool LockFree(const cvtest::Install& install, const char* name) {
  install.ApplyEnvHere();
  bool exists = false;
  HANDLE h = CvCreateNamedMutex(name, &exists);
  if (h == nullptr) return false;
  // Given back at once, or the probe itself would hold the lock.
  CvCloseSyncObject(h);
  return true;
}

TEST(Program, StartUpPreparesFoldersLogAndInstall) {
  cvtest::Install install;
  // An older log with a known time, left-overs of a self-update, and a pak under its old name.
  cvtest::MakeDirs(install.save_game());
  cvtest::WriteText(install.log(), "previous run\n");
  // Set after the text is written, since writing would move the modification time to now.
  struct timeval times[2] = {{1714555800, 0}, {1714555800, 0}};  // 2024-05-01 09:30:00 UTC
  ASSERT_EQ(utimes(install.log().c_str(), times), 0);
  // The first two end in ___ and are expected to go; notes___.txt has the mark only in the middle
  // and must stay.
  for (const char* f : {"libcvcommon.so___", "patcher___", "notes___.txt"}) cvtest::WriteText(install.bin() + "/" + f, "x");
  cvtest::WriteText(install.root() + "/game.pak", "pak bytes");
  cvtest::MakeDirs(install.root() + "/bin32/bin32");  // the folder a broken self-update once left

  pid_t pid = install.Start({}, install.path("stderr.txt"));
  // Stops the test here on a failed start: kill with pid 0 would signal the test's own process
  // group.
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(install.WaitForLog(kReady)) << cvtest::ReadText(install.log()) << cvtest::ReadText(install.path("stderr.txt"));

  EXPECT_EQ(LinkTarget(install.product() + "/Working"), install.root());
  EXPECT_TRUE(cvtest::Exists(install.product() + "/manifest"));
  EXPECT_EQ(LinkTarget(install.product() + "/Documents"), install.save_game());
  // The backup is named after the old log's modification time, not the time of this run. It reads
  // 09 30 00 because Install starts the program with TZ=UTC.
  EXPECT_EQ(cvtest::ReadText(install.save_game() + "/LogBackups/Patcher Date(2024 05 01) Time(09 30 00).log"),
            "previous run\n");
  struct stat st;
  ASSERT_EQ(stat((install.root() + "/patch_data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(CryGetFileAttributes((install.root() + "/patch_data").c_str()) & CV_FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_FALSE(cvtest::Exists(install.bin() + "/libcvcommon.so___"));
  EXPECT_FALSE(cvtest::Exists(install.bin() + "/patcher___"));
  EXPECT_TRUE(cvtest::Exists(install.bin() + "/notes___.txt"));
  EXPECT_FALSE(cvtest::Exists(install.root() + "/game.pak"));
  EXPECT_EQ(cvtest::ReadText(install.root() + "/game_pak"), "pak bytes");
  // Only the nested folder goes; the outer bin32 is where the program is running from.
  EXPECT_FALSE(cvtest::Exists(install.root() + "/bin32/bin32"));
  EXPECT_FALSE(LockFree(install, "k7LumenfieldPatch"));
  EXPECT_FALSE(LockFree(install, "Lumenfield"));

  // SIGTERM closes the window: the program shuts down in order and ends with 0.
  kill(pid, SIGTERM);
  // Proves that the signal was handled: death by SIGTERM itself would give 128 + 15 = 143, and a
  // timeout -1.
  EXPECT_EQ(cvtest::Install::Wait(pid, 20000), 0);
  EXPECT_TRUE(LockFree(install, "k7LumenfieldPatch"));
  EXPECT_TRUE(LockFree(install, "Lumenfield"));
  EXPECT_NE(cvtest::ReadText(install.log()).find("patch window destroyed"), std::string::npos)
      << "the shut-down ran";
}

TEST(Program, ASecondStartIsRefusedAndLeavesTheFirstLogAlone) {
  cvtest::Install install;
  // Its own error file, because Run below writes the second program's output to stderr.txt.
  pid_t first = install.Start({}, install.path("first.txt"));
  ASSERT_NE(first, 0);
  ASSERT_TRUE(install.WaitForLog(kReady));
  std::string first_log = cvtest::ReadText(install.log());

  std::string err;
  // An exit status keeps only its low eight bits, so -1 arrives as 255.
  EXPECT_EQ(install.Run({}, &err), 255);
  EXPECT_NE(err.find("]patcher is launched already"), std::string::npos) << err;
  EXPECT_NE(err.find("MessageBox [error] Can not patch with multi client. -> 1"), std::string::npos) << err;
  // Tests for a prefix, not equality, because the first program may go on appending. A log cut
  // short or replaced by the second start would no longer begin with the saved text.
  EXPECT_EQ(cvtest::ReadText(install.log()).rfind(first_log, 0), 0u) << "the running patcher's log is untouched";
  // Zero also shows that the folder exists, as EntriesOf gives -1 otherwise.
  EXPECT_EQ(EntriesOf(install.save_game() + "/LogBackups"), 0) << "nothing was moved into the backups";

  kill(first, SIGINT);
  EXPECT_EQ(cvtest::Install::Wait(first, 20000), 0) << "Ctrl-C ends it in order too";
}

TEST(Program, AStartWhileTheClientRunsIsRefused) {
  cvtest::Install install;
  install.ApplyEnvHere();
  // The test process plays the client by holding its lock. The overrides must already be set, so
  // that both processes mean the same lock.
  HANDLE client = CvCreateNamedMutex("Lumenfield", nullptr);
  ASSERT_NE(client, nullptr);
  std::string err;
  EXPECT_EQ(install.Run({}, &err), 255) << err;
  std::string log = cvtest::ReadText(install.log());
  EXPECT_NE(log.find("[Error "), std::string::npos) << log;
  EXPECT_NE(log.find("]client is launched already"), std::string::npos) << log;
  EXPECT_NE(log.find("MessageBox [error] Can not patch with multi client. -> 1"), std::string::npos) << log;
  CvCloseSyncObject(client);
  EXPECT_TRUE(LockFree(install, "k7LumenfieldPatch")) << "the refused start holds nothing";
}

TEST(Program, NoProductFolderEndsStartUpOnStandardError) {
  cvtest::Install install;
  // A product folder root under a file cannot be made, whoever runs the test.
  cvtest::WriteText(install.path("afile"), "x");
  // Replaces the value set by the Install constructor. Making a folder below a regular file fails
  // even for root, which a permission bit would not ensure.
  install.SetEnv("CV_PRODUCT_ROOT_DIR", install.path("afile/prod"));
  std::string err;
  EXPECT_EQ(install.Run({}, &err), 255);
  EXPECT_NE(err.find("failed to set working directory"), std::string::npos) << err;
  // Start-up ends before the log is created, so standard error is the only place for the message.
  EXPECT_FALSE(cvtest::Exists(install.log()));
}

TEST(Program, ABadLaunchArgumentEndsStartUp) {
  cvtest::Install install;
  // The built-in configuration expects four arguments; a key without channel is refused.
  std::string err;
  // Start puts the program's path first, so these three make four in all. The key lacks the
  // &channel part that the next test passes.
  EXPECT_EQ(install.Run({"secretkey-without-channel", "ko", "r"}, &err), 255);
  std::string log = cvtest::ReadText(install.log());
  EXPECT_NE(log.find("ERROR: failed to parse(DT2)"), std::string::npos) << log;
  EXPECT_NE(log.find("error occured while parsing command line"), std::string::npos) << log;
  // The refused key must not be echoed into the log along with the parse error.
  EXPECT_EQ(log.find("secretkey"), std::string::npos) << log;
  EXPECT_TRUE(LockFree(install, "k7LumenfieldPatch"));
}

TEST(Program, AfterSigkillTheLocksAreFree) {
  cvtest::Install install;
  pid_t pid = install.Start({"secretkey&cv", "ko", "r"}, install.path("stderr.txt"));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(install.WaitForLog(kReady));
  EXPECT_EQ(cvtest::ReadText(install.log()).find("secretkey"), std::string::npos);
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so no clean-up code of the program runs and the locks must come free
  // without it. Wait gives 128 + 9 = 137 here; its own kill after a timeout would give -1.
  EXPECT_EQ(cvtest::Install::Wait(pid, 20000), 128 + SIGKILL);
  EXPECT_TRUE(LockFree(install, "k7LumenfieldPatch"));
  EXPECT_TRUE(LockFree(install, "Lumenfield"));
}

// ---- what the executable carries ----

struct ElfFile {
  // The whole file. The pointers handed out below point into it, so it must stay unchanged while
  // they are used, and the caller checks size and magic first.
  std::string bytes;
  const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
  const Elf64_Shdr* section(int i) const {
    // Steps by the entry size the file states: with e_shoff 1000 and e_shentsize 64, section 2 is
    // at 1128.
    return reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header()->e_shoff + i * header()->e_shentsize);
  }
  // Section names are offsets into a string table, itself a section whose index is e_shstrndx.
  // Returns the first match, or null.
  const Elf64_Shdr* Find(const char* name) const {
    const Elf64_Shdr* names = section(header()->e_shstrndx);
    for (int i = 0; i < header()->e_shnum; ++i) {
      if (strcmp(bytes.data() + names->sh_offset + section(i)->sh_name, name) == 0) return section(i);
    }
    return nullptr;
  }
};

TEST(Program, TheExecutableCarriesItsStampAndExportsItsMemoryStatistics) {
  ElfFile elf{cvtest::ReadText(cvtest::BuildFolder() + "/patcher")};
  ASSERT_GT(elf.bytes.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(memcmp(elf.bytes.data(), ELFMAG, SELFMAG), 0);

  const Elf64_Shdr* stamp = elf.Find(".corvane");
  ASSERT_NE(stamp, nullptr);
  // Also keeps the eight-byte read below inside the section.
  ASSERT_EQ(stamp->sh_size, 8u) << "the stamp stands alone in its section";
  int64_t value = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(elf.bytes.data() + stamp->sh_offset);
  // Starts at the highest byte: 02 01 followed by zeros becomes 1, then 1 * 256 + 2 = 258. The
  // bytes are unsigned because a negative char would set all the higher bits.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];  // little-endian
  EXPECT_EQ(value, static_cast<int64_t>(CV_EXPECTED_REVISION));

  const Elf64_Shdr* dynsym = elf.Find(".dynsym");
  const Elf64_Shdr* dynstr = elf.Find(".dynstr");
  ASSERT_NE(dynsym, nullptr);
  ASSERT_NE(dynstr, nullptr);
  bool exported = false;
  // The condition leaves out a partial entry at the end.
  for (size_t off = 0; off + sizeof(Elf64_Sym) <= dynsym->sh_size; off += sizeof(Elf64_Sym)) {
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(elf.bytes.data() + dynsym->sh_offset + off);
    const char* name = elf.bytes.data() + dynstr->sh_offset + sym->st_name;
    // An imported symbol is listed here too, but with section index SHN_UNDEF, so the name alone
    // proves no export.
    if (strcmp(name, "CryModuleGetMemoryInfo") == 0 && sym->st_shndx != SHN_UNDEF &&
        ELF64_ST_TYPE(sym->st_info) == STT_FUNC)
      exported = true;
  }
  EXPECT_TRUE(exported) << "defined by the program itself, not only imported";
}

}  // namespace
