// Mapped files and named shared memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/file/file_utils.h"
#include "common/file/memory_map.h"
#include "support/test_files.h"

using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;

namespace {

// One pointer m serves the successive opens, so each view is closed before the next open
// overwrites it. The failing opens return null and leave nothing to close.
TEST(MemoryMap, ReadOnlyViewsAndTheirFailures) {
  TempDir dir;
  char error[256];
  WriteText(dir / "data", "mapped bytes");
  MemoryMap* m = CvOpenMemoryMap((dir / "data").c_str(), true, 0, error, sizeof(error));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 12u);
  EXPECT_EQ(m->kind, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(m->data), 12), "mapped bytes");
  // The test never initialises error, so the empty string must have been written by the successful
  // open itself.
  EXPECT_STREQ(error, "");
  CvCloseMemoryMap(m);
  CvCloseMemoryMap(nullptr);

  // A part of the file.
  m = CvOpenMemoryMap((dir / "data").c_str(), true, 6, error, sizeof(error));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 6u);
  CvCloseMemoryMap(m);

  // An empty file does not count as a failure: the view is non-null with length 0 and null data,
  // still has to be closed, and the message is filled in all the same.
  WriteText(dir / "empty", "");
  m = CvOpenMemoryMap((dir / "empty").c_str(), true, 0, error, sizeof(error));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 0u);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(std::string(error), "empty file " + (dir / "empty"));
  CvCloseMemoryMap(m);

  std::string missing = dir / "missing";
  EXPECT_EQ(CvOpenMemoryMap(missing.c_str(), true, 0, error, sizeof(error)), nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the colon is not compared.
  EXPECT_EQ(std::string(error).rfind("failed CreateFile " + missing + " : ", 0), 0u) << error;
  // Asking for 100 bytes of a 12-byte file read-only fails at the mapping step, so the message
  // starts differently from the one for a missing file.
  EXPECT_EQ(CvOpenMemoryMap((dir / "data").c_str(), true, 100, error, sizeof(error)), nullptr);
  EXPECT_EQ(std::string(error).rfind("failed CreateFileMapping ", 0), 0u) << error;
  // The message is cut to the caller's buffer.
  char small[8];
  EXPECT_EQ(CvOpenMemoryMap(missing.c_str(), true, 0, small, sizeof(small)), nullptr);
  // Seven characters and the terminator fill the 8 bytes.
  EXPECT_STREQ(small, "failed ");
}

TEST(MemoryMap, ReadWriteViewsCreateAndGrowTheFile) {
  TempDir dir;
  std::string p = dir / "rw";
  // The directory is fresh, so this open has to create the file and give it 16 bytes. A null
  // message buffer of size 0 must be accepted.
  MemoryMap* m = CvOpenMemoryMap(p.c_str(), false, 16, nullptr, 0);
  ASSERT_NE(m, nullptr);
  memcpy(m->data, "written through", 15);
  CvCloseMemoryMap(m);
  std::string text = ReadText(p);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text.substr(0, 15), "written through");
}

TEST(MemoryMap, FilesOf4GiBAndMoreAreMappedWhole) {
  TempDir dir;
  std::string p = dir / "big";
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 4294967312 bytes. A length cut to 32 bits would come out as 16.
  const int64_t size = (1ll << 32) + 16;
  // Growing the file this way writes no data. Where the file system refuses the size, the test is
  // skipped, not failed.
  if (ftruncate(fd, size) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse files here";
  }
  ASSERT_EQ(pwrite(fd, "end!", 4, size - 4), 4);
  close(fd);
  MemoryMap* m = CvOpenMemoryMap(p.c_str(), true, 0, nullptr, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, static_cast<uint64_t>(size));
  EXPECT_EQ(std::string(static_cast<const char*>(m->data) + size - 4, 4), "end!");
  CvCloseMemoryMap(m);
}

TEST(SharedMemory, CreateMapAndOpenFromAnotherProcess) {
  // The process id keeps test runs going on at the same time from sharing a name.
  std::string name = "cvtest-" + std::to_string(getpid());
  HANDLE shm = CvOpenSharedMemory(name.c_str(), 4096, CV_SHM_CREATE | CV_SHM_READWRITE);
  ASSERT_NE(shm, nullptr);
  MemoryMap* view = CvMapSharedMemory(shm, false, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->length, 4096u);
  strcpy(static_cast<char*>(view->data), "from the parent");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // An assertion failing in the child would not reach the parent's results, so the child reports
  // through its exit code: 2 for the open, 3 for the map, 4 for wrong contents or a writable view
  // that was granted.
  if (pid == 0) {
    HANDLE other = CvOpenSharedMemory(name.c_str(), 0, 0);
    if (other == nullptr) _exit(2);
    MemoryMap* ro = CvMapSharedMemory(other, true, 64);
    if (ro == nullptr) _exit(3);
    bool same = strcmp(static_cast<const char*>(ro->data), "from the parent") == 0;
    bool refused = CvMapSharedMemory(other, false, 64) == nullptr;  // opened read-only
    CvUnmapSharedMemory(ro);
    CvCloseSharedMemory(other);
    _exit(same && refused ? 0 : 4);
  }
  int status = 0;
  // The child opens the region by name, so the parent has to wait for it before the creator's
  // close removes that name.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CvUnmapSharedMemory(view);
  CvCloseSharedMemory(shm);
  EXPECT_EQ(CvOpenSharedMemory(name.c_str(), 0, 0), nullptr) << "the creator's close removes the name";
  EXPECT_EQ(CvMapSharedMemory(nullptr, true, 0), nullptr);
  EXPECT_EQ(CvMapSharedMemory(INVALID_HANDLE_VALUE, true, 0), nullptr);
  CvCloseSharedMemory(nullptr);
}

TEST(SharedMemory, ViewLargerThanTheRegionIsRefused) {
  std::string name = "cvtest-big-" + std::to_string(getpid());
  HANDLE shm = CvOpenSharedMemory(name.c_str(), 4096, CV_SHM_CREATE | CV_SHM_READWRITE);
  ASSERT_NE(shm, nullptr);
  // This open passes size 0, so the 4096-byte limit has to come from the region and not from the
  // caller.
  HANDLE other = CvOpenSharedMemory(name.c_str(), 0, CV_SHM_READWRITE);
  ASSERT_NE(other, nullptr);
  // A view past the region's end would raise SIGBUS on first touch instead of failing here.
  for (unsigned size : {4097u, 8192u, 1u << 20}) {
    EXPECT_EQ(CvMapSharedMemory(other, true, size), nullptr) << size;
    EXPECT_EQ(CvMapSharedMemory(other, false, size), nullptr) << size;
  }
  MemoryMap* whole = CvMapSharedMemory(other, false, 4096);
  ASSERT_NE(whole, nullptr);
  // Offset 4095 is the last byte, so a view of exactly the region's size must be both granted and
  // writable to its end.
  static_cast<char*>(whole->data)[4095] = 'x';
  CvUnmapSharedMemory(whole);
  CvCloseSharedMemory(other);
  CvCloseSharedMemory(shm);
}

}  // namespace
