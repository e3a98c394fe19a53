// Pak archives mounted through the mount table: the file operations on records, read-only mounts,
// placeholders, removal under open handles, copies between host folders and paks, wide mounts,
// mount progress and several threads at once.
#include "patcher/fs/pak_file_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/digest/md5.h"
#include "pak_test_support.h"
#include "patcher/fs/mount_table.h"

using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using namespace paktest;

namespace {

class PakFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DuskmereFileSystem::CreatePak(PakPath().c_str(), false)); }
  std::string PakPath() const { return dir_ / "game_pak"; }
  IFileSystemIO* MountPak(bool writable, MountProgress* progress = nullptr) {
    return table_.Mount("/master", PakPath().c_str(), writable, progress);
  }
  bool Put(const char* path, const std::string& text) {
    FileHandle* h = table_.Open(path, "wb", 0);
    if (h == nullptr) return false;
    bool ok = table_.Reserve(h, static_cast<int64_t>(text.size())) &&
              table_.Write(h, text.data(), static_cast<int64_t>(text.size())) == static_cast<int64_t>(text.size());
    table_.Close(&h);
    return ok;
  }
  std::string Get(const char* path) {
    FileHandle* h = table_.Open(path, "rb", 0);
    if (h == nullptr) return "<none>";
    char* buffer = nullptr;
    int64_t size = 0;
    table_.ReadAll(h, &buffer, &size);
    std::string text(buffer ? buffer : "", static_cast<size_t>(size));
    void* raw = buffer;
    table_.FreeBuffer(&raw);
    table_.Close(&h);
    return text;
  }

  KeyScope key_;
  TempDir dir_;
  LogRecorder log_;
  DuskmereFileSystem table_;
};

TEST_F(PakFileSystemTest, RecordsAsFiles) {
  IFileSystemIO* pak = MountPak(true);
  ASSERT_NE(pak, nullptr);
  EXPECT_EQ(pak->GetType(), kFsTypePak);
  EXPECT_STREQ(pak->GetName(), "/");
  EXPECT_EQ(pak->GetHostPath(), PakPath());
  EXPECT_STREQ(pak->GetMountPoint(), "/master");

  EXPECT_EQ(table_.Open("/master/new.txt", "rb", 0), nullptr);
  FileHandle* h = table_.Open("/master/new.txt", "wb", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(table_.GetHandleSize(h), 0);
  EXPECT_TRUE(table_.IsPakHandle(h));
  EXPECT_EQ(table_.Write(h, "hello", 5), 5);  // the first write makes the record
  EXPECT_EQ(table_.GetHandleSize(h), 5);
  EXPECT_EQ(table_.Tell(h), 5);
  table_.Close(&h);
  EXPECT_EQ(Get("/master/new.txt"), "hello");
  EXPECT_EQ(Get("/MASTER/NEW.TXT"), "hello");
  EXPECT_EQ(table_.GetFileSize("/master/new.txt"), 5);

  // "wb" on an existing record keeps its data; writing at 0 overwrites from the start.
  h = table_.Open("/master/new.txt", "wb", 0);
  EXPECT_EQ(table_.GetHandleSize(h), 5);
  EXPECT_EQ(table_.Write(h, "J", 1), 1);
  table_.Close(&h);
  EXPECT_EQ(Get("/master/new.txt"), "J");

  ASSERT_TRUE(Put("/master/dir/seek.bin", "0123456789"));
  h = table_.Open("/master/dir/seek.bin", "rb", 0);
  EXPECT_EQ(table_.UngetChar('x', h), -1);
  EXPECT_EQ(table_.Seek(h, 10, kFsSeekBegin), 0);
  EXPECT_EQ(table_.IsEof(h), 1);
  EXPECT_EQ(table_.Seek(h, 1, kFsSeekCurrent), -1);
  EXPECT_EQ(table_.Tell(h), 10);
  EXPECT_EQ(table_.Seek(h, -3, kFsSeekEnd), 0);
  EXPECT_EQ(table_.ReadChar(h), '7');
  EXPECT_EQ(table_.UngetChar('7', h), '7');
  EXPECT_EQ(table_.Seek(h, 0, 3), -1);
  EXPECT_EQ(table_.Tell(h), 7);
  uint8_t md5[16];
  FileInfo info;
  EXPECT_FALSE(table_.GetMd5(h, md5));
  EXPECT_FALSE(table_.GetFileInfo(h, &info));
  EXPECT_TRUE(table_.StoresMd5(h));
  EXPECT_GE(table_.GetHostDescriptor(h), 0);
  table_.Close(&h);

  ASSERT_TRUE(Put("/master/one.bin", "Z"));
  h = table_.Open("/master/one.bin", "rb", 0);
  char* buffer = nullptr;
  int64_t size = 0;
  EXPECT_EQ(table_.ReadAll(h, &buffer, &size), 1);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(std::string(buffer + 1, 511), std::string(511, '\0'));
  void* raw = buffer;
  table_.FreeBuffer(&raw);
  table_.Close(&h);

  FindPosition at;
  FindList* found = table_.FindFirst("/master/*", &at);
  ASSERT_NE(found, kInvalidFindList);
  std::vector<std::string> names;
  do names.push_back(std::string(at->isDirectory ? "D:" : "F:") + at->name.c_str());
  while (table_.FindNext(found, &at) == 1);
  table_.FindClose(found);
  EXPECT_EQ(names, (std::vector<std::string>{"D:dir", "F:new.txt", "F:one.bin"}));

  EXPECT_TRUE(table_.RemoveFile("/master/one.bin"));
  EXPECT_FALSE(table_.RemoveFile("/master/one.bin"));
  EXPECT_FALSE(table_.RemoveDir("/master/dir", false));
  EXPECT_EQ(table_.Open("/master/x", "q", 0), nullptr);

  // All of it survives an unmount and a new mount.
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/new.txt"), "J");
  EXPECT_EQ(Get("/master/dir/seek.bin"), "0123456789");
  EXPECT_EQ(Get("/master/one.bin"), "<none>");
}

// A file whose name no lookup serves is refused at the open for writing, with the reason, so no
// caller reserves or copies data for a record that could never be read again.
TEST_F(PakFileSystemTest, FilesThatCouldNeverBeOpenedAgainAreNotCreated) {
  ASSERT_NE(MountPak(true), nullptr);
  for (const char* mode : {"wb", "ab", "w", "a+"}) {
    for (const char* name : {".gitignore", ".git/config", "..."}) {
      SCOPED_TRACE(std::string(mode) + " " + name);
      log_.Clear();
      EXPECT_EQ(table_.Open((std::string("/master/") + name).c_str(), mode, 0), nullptr);
      EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "pack file(" + PakPath() + "): file (" + name +
                                                   ") can not be created: name begins with '.'"))
          << log_.All();
    }
  }
  ASSERT_TRUE(Put("/master/sub/.hidden", "inside a folder it is found"));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/sub/.hidden"), "inside a folder it is found");
  auto* pak = static_cast<PakFileSystem*>(table_.FindMount("/master/"));
  ASSERT_NE(pak, nullptr);
  ASSERT_EQ(pak->GetPack().UsedRecords().size(), 1u);
}

TEST_F(PakFileSystemTest, ReadOnlyMountRefusesWritesAndLeavesTheFileAsItWas) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/a.txt", "abc"));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  std::string before = ReadText(PakPath());

  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(table_.Open("/master/a.txt", "wb", 0), nullptr);
  EXPECT_EQ(table_.Open("/master/b.txt", "ab", 0), nullptr);
  FileHandle* h = table_.Open("/master/a.txt", "rb", 0);
  ASSERT_NE(h, nullptr);
  uint8_t md5[16] = {1};
  FileTimes times{};
  EXPECT_FALSE(table_.SetMd5(h, md5));
  EXPECT_FALSE(table_.SetFileTimes(h, &times));
  EXPECT_EQ(table_.Write(h, "x", 1), 0);
  EXPECT_FALSE(table_.Reserve(h, 10));
  EXPECT_FALSE(table_.RemoveFile("/master/a.txt"));
  table_.Close(&h);
  EXPECT_EQ(Get("/master/a.txt"), "abc");
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_EQ(ReadText(PakPath()), before);
}

TEST_F(PakFileSystemTest, RealEmptyRecordIsNotAPlaceholder) {
  ASSERT_NE(MountPak(true), nullptr);
  // The first record of an empty archive, of zero bytes: offset, size and spare all zero.
  FileHandle* h = table_.Open("/master/empty.txt", "wb", 0);
  ASSERT_TRUE(table_.Reserve(h, 0));
  table_.Close(&h);
  PakFileEntry* record = nullptr;
  h = table_.Open("/master/empty.txt", "wb", 0);
  record = table_.GetHandleEntry(h);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->offset, 0u);
  EXPECT_EQ(record->storedSize + record->spare, 0u);
  // A write without room is refused like on any record: the record is not replaced and freed.
  EXPECT_EQ(table_.Write(h, "abc", 3), 0);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ERROR, "(empty.txt): unbounded writing is forbidden!"));
  EXPECT_EQ(table_.GetHandleEntry(h), record);
  EXPECT_EQ(static_cast<PakFileSystem*>(table_.FindMount("/master"))->GetPack().FindRecord("empty.txt"), record);
  // Growing it through this handle keeps the archive's own record alive and in the index.
  ASSERT_TRUE(table_.Reserve(h, 100));
  EXPECT_EQ(table_.GetHandleEntry(h), record);
  EXPECT_EQ(table_.Write(h, std::string(100, 'e').data(), 100), 100);
  table_.Close(&h);
  EXPECT_EQ(Get("/master/empty.txt"), std::string(100, 'e'));
  // A placeholder that is never written is no part of the archive (and is freed at Close).
  h = table_.Open("/master/never.txt", "wb", 0);
  ASSERT_NE(h, nullptr);
  table_.Close(&h);
  EXPECT_EQ(Get("/master/never.txt"), "<none>");
}

TEST_F(PakFileSystemTest, RemovedRecordsStayForTheirHandlesAndMoveNothing) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/r.bin", std::string(3000, 'r')));
  FileHandle* reader = table_.Open("/master/r.bin", "rb", 0);
  FileHandle* writer = table_.Open("/master/r.bin", "r+b", 0);
  ASSERT_TRUE(reader && writer);
  char c;
  EXPECT_EQ(table_.Read(reader, &c, 1), 1);
  EXPECT_TRUE(table_.RemoveFile("/master/r.bin"));
  // Another record takes the freed space.
  ASSERT_TRUE(Put("/master/s.bin", std::string(3000, 's')));
  EXPECT_EQ(table_.Read(reader, &c, 1), 0);
  EXPECT_EQ(table_.Write(writer, "XXXX", 4), 0);
  table_.Close(&reader);
  table_.Close(&writer);
  EXPECT_EQ(Get("/master/s.bin"), std::string(3000, 's'));
}

TEST_F(PakFileSystemTest, CopiesBetweenHostAndPakKeepTimesAndDigest) {
  std::string data = Pattern(3 * 1048576 + 777, 11);
  cvtest::MakeDirs(dir_ / "src");
  cvtest::MakeDirs(dir_ / "out");
  WriteText(dir_ / "src/big.bin", data);
  ASSERT_NE(table_.Mount("/src", (dir_ / "src").c_str(), true, nullptr), nullptr);
  ASSERT_NE(table_.Mount("/out", (dir_ / "out").c_str(), true, nullptr), nullptr);
  ASSERT_NE(MountPak(true), nullptr);
  FileHandle* source = table_.Open("/src/big.bin", "r+b", 0);
  FileTimes times;
  times.creation = CvU64ToFileTime(kCvFileTimeUnixEpoch);  // not settable on this platform
  times.lastWrite = CvU64ToFileTime(kCvFileTimeUnixEpoch + 10000000ull * 1500000000ull);
  ASSERT_TRUE(table_.SetFileTimes(source, &times));
  table_.Close(&source);

  ASSERT_TRUE(table_.CopySingleFile("/src/big.bin", "/master/bin32/big.bin"));
  uint8_t expected[16];
  md5(data.data(), static_cast<int>(data.size()), expected);
  FileHandle* in = table_.Open("/master/bin32/big.bin", "rb", 0);
  ASSERT_NE(in, nullptr);
  FileInfo info;
  ASSERT_TRUE(table_.GetFileInfo(in, &info));
  EXPECT_EQ(std::memcmp(info.md5, expected, 16), 0);
  EXPECT_EQ(info.size, data.size());
  EXPECT_EQ(CvFileTimeToU64(info.times.lastWrite), CvFileTimeToU64(times.lastWrite));
  table_.Close(&in);

  // Pak to pak within one archive, then back out to a host folder.
  ASSERT_TRUE(table_.CopySingleFile("/master/bin32/big.bin", "/master/bin32/copy.bin"));
  ASSERT_TRUE(table_.CopySingleFile("/master/bin32/copy.bin", "/out/big.bin"));
  EXPECT_TRUE(ReadText(dir_ / "out/big.bin") == data);
  FileHandle* out = table_.Open("/out/big.bin", "rb", 0);
  EXPECT_EQ(table_.GetWriteTime(out), CvFileTimeToU64(times.lastWrite));
  table_.Close(&out);
  uint8_t digest[16];
  ASSERT_TRUE(table_.GetMd5OfFile("/master/bin32/copy.bin", digest));
  EXPECT_EQ(std::memcmp(digest, expected, 16), 0);

  // A record copied onto itself under another spelling is refused and stays whole.
  EXPECT_FALSE(table_.CopySingleFile("/master/bin32/copy.bin", "/MASTER/Bin32/Copy.bin"));
  EXPECT_EQ(table_.Crc32OfFile("/master/bin32/copy.bin"), table_.Crc32OfFile("/src/big.bin"));
  // The archive file itself, seen through a host mount, is the same file as each of its records.
  ASSERT_NE(table_.Mount("/host", dir_.path().c_str(), true, nullptr), nullptr);
  EXPECT_FALSE(table_.CopySingleFile("/master/bin32/copy.bin", "/host/game_pak"));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(table_.Crc32OfFile("/master/bin32/copy.bin"), table_.Crc32OfFile("/src/big.bin"));
}

TEST_F(PakFileSystemTest, WideMountAndProgress) {
  ASSERT_NE(MountPak(true), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put(("/master/f" + std::to_string(i)).c_str(), "x"));
  table_.RemoveFile("/master/f0");
  ASSERT_TRUE(table_.UnmountByName("/master"));

  std::u16string wide;
  for (char c : PakPath()) wide.push_back(static_cast<char16_t>(c));
  MountProgress progress;
  IFileSystemIO* pak = table_.MountWide("/wide", wide.c_str(), false, &progress);
  ASSERT_NE(pak, nullptr);
  EXPECT_EQ(progress.total.load(), 5u);  // four used and one free
  EXPECT_EQ(progress.done.load(), 5u);
  EXPECT_EQ(pak->GetHostPath(), PakPath());
  EXPECT_EQ(Get("/wide/f3"), "x");
  EXPECT_EQ(table_.Open("/wide/f3", "wb", 0), nullptr);  // read-only
  EXPECT_EQ(table_.MountWide("/wide", wide.c_str(), true, nullptr), nullptr);
  EXPECT_TRUE(log_.ContainsAt(K7LOG_ALWAYS, "already mounted on (/wide)"));

  MountProgress narrow;
  ASSERT_NE(table_.Mount("/narrow", PakPath().c_str(), false, &narrow), nullptr);
  EXPECT_EQ(narrow.total.load(), 5u);
  // Nothing of the key ever reaches the log.
  EXPECT_EQ(log_.All().find(kKeyHex), std::string::npos);
  EXPECT_EQ(log_.All().find("3A9107C45E22B86D"), std::string::npos);
}

TEST_F(PakFileSystemTest, ThreadsReadWriteAndAddTogether) {
  ASSERT_NE(MountPak(true), nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Put(("/master/shared/" + std::to_string(i)).c_str(), Pattern(70000, i)));
  const int kThreads = 4;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Each thread writes its own files and reads the shared ones.
        std::string mine = "/master/t" + std::to_string(t) + "/" + std::to_string(round);
        std::string text = Pattern(static_cast<size_t>(5000 + 3000 * round), static_cast<unsigned>(t * 50 + round));
        if (!Put(mine.c_str(), text)) return;
        if (Get(mine.c_str()) != text) return;
        int shared = (t + round) % 8;
        if (Get(("/master/shared/" + std::to_string(shared)).c_str()) != Pattern(70000, shared)) return;
        FindList list;
        table_.FindFiles("/master/shared/*", &list, 1);
        if (list.size() != 8) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 1) << t;
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/t3/9"), Pattern(5000 + 3000 * 9, 3 * 50 + 9));
}

TEST_F(PakFileSystemTest, AnUnfinishedCopyIsClosedWithoutWriteBack) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/keep.bin", std::string(5000, 'k')));
  ASSERT_TRUE(Put("/master/hole.bin", std::string(5000, 'h')));
  ASSERT_TRUE(table_.RemoveFile("/master/hole.bin"));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  std::string before = ReadText(PakPath());

  // Nothing written yet: a skipped write-back leaves the file as it was.
  auto* pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  FileHandle* h = table_.Open("/master/new.bin", "wb", 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(table_.Reserve(h, 4000));
  table_.Close(&h);
  EXPECT_TRUE(pak->WillWriteBack());
  pak->SkipWriteBack();
  EXPECT_FALSE(pak->WillWriteBack());
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_EQ(ReadText(PakPath()), before);

  // New bytes land in the free hole; the unfinished copy leaves the table on disc, without its
  // header: the archive refuses to open rather than open with data it was not written for.
  pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(Put("/master/new.bin", std::string(4000, 'n')));
  pak->SkipWriteBack();
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_EQ(ReadText(PakPath()).size(), before.size());
  EXPECT_EQ(MountPak(false), nullptr);
  WriteText(PakPath(), before);

  // Without the hook the same copy is written back.
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/new.bin", std::string(4000, 'n')));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/new.bin"), std::string(4000, 'n'));
}

// Whether the file's last block decrypts to a pak header.
bool HasHeader(const std::string& file) {
  return file.size() >= 512 && Cbc(file.substr(file.size() - 512, 32), false).substr(0, 4) == "\x57\x49\x42\x4f";
}

TEST_F(PakFileSystemTest, TheFirstDataWriteClearsTheHeaderBeforeAnyByteLands) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/a.bin", Pattern(3000, 1)));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  const std::string before = ReadText(PakPath());
  ASSERT_TRUE(HasHeader(before));

  // Any writer, not only a bulk copy: an in-place rewrite through a plain handle.
  ASSERT_NE(MountPak(true), nullptr);
  FileHandle* h = table_.Open("/master/a.bin", "wb", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(HasHeader(ReadText(PakPath()))) << "opening for writing writes nothing";
  ASSERT_EQ(table_.Write(h, "x", 1), 1);
  const std::string during = ReadText(PakPath());
  EXPECT_FALSE(HasHeader(during)) << "data written under the header of the old table";
  EXPECT_EQ(during.substr(0, 512), "x" + std::string(511, '\0'));
  // Another process opening the file now is refused.
  {
    Pack other;
    ASSERT_TRUE(other.Open(PakPath().c_str(), Pack::kOpenReadOnly));
    EXPECT_FALSE(other.ReadRecordTable(nullptr));
  }
  table_.Close(&h);
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/a.bin"), "x");
}

// Discarding a mount's changes: before any data byte the file gets back its length and header
// block at once (also after a copy's preparation grew it and cleared the header), and no byte
// lands through the mount any more; after a data byte it stays refused.
TEST_F(PakFileSystemTest, DiscardedChangesPutTheFileBackUnlessDataWasWritten) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/a.bin", Pattern(3000, 1)));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  const std::string before = ReadText(PakPath());

  auto* pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(table_.RemoveFile("/master/a.bin"));
  FileHandle* h = table_.Open("/master/big.bin", "wb", 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(table_.Reserve(h, 200000));
  ASSERT_TRUE(pak->PrepareForCopy());
  const std::string prepared = ReadText(PakPath());
  EXPECT_GT(prepared.size(), before.size());
  EXPECT_FALSE(HasHeader(prepared));
  EXPECT_FALSE(pak->DataWritten());
  EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kPutBack);
  EXPECT_TRUE(ReadText(PakPath()) == before) << "put back before the unmount";
  EXPECT_EQ(table_.Write(h, "x", 1), 0);
  table_.Close(&h);
  EXPECT_FALSE(pak->WillWriteBack());
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_TRUE(ReadText(PakPath()) == before);
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/a.bin"), Pattern(3000, 1));
  ASSERT_TRUE(table_.UnmountByName("/master"));

  pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(Put("/master/b.bin", "b"));
  EXPECT_TRUE(pak->DataWritten());
  EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kDataWritten);
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_EQ(MountPak(false), nullptr) << "data was written under the old table";
}

// When the file cannot be put back for another reason than written data, that reason is logged:
// the mount's descriptor is swapped for one that may only read, once the copy's preparation grew
// the file (the cut back fails) or only cleared its header (writing the table back fails).
TEST_F(PakFileSystemTest, AFileThatCannotBePutBackSaysWhy) {
  struct Row {
    const char* what;
    bool grows;
    const char* logged;
  };
  for (const Row& row : {Row{"grown", true, "it can not be cut back to its length"},
                         Row{"header cleared", false, "its record table can not be written"}}) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(DuskmereFileSystem::CreatePak(PakPath().c_str(), false));
    ASSERT_NE(MountPak(true), nullptr);
    ASSERT_TRUE(Put("/master/a.bin", Pattern(30000, 1)));
    ASSERT_TRUE(table_.UnmountByName("/master"));
    auto* pak = static_cast<PakFileSystem*>(MountPak(true));
    ASSERT_NE(pak, nullptr);
    if (row.grows) {
      FileHandle* h = table_.Open("/master/big.bin", "wb", 0);
      ASSERT_TRUE(table_.Reserve(h, 200000));
      table_.Close(&h);
    } else {
      ASSERT_TRUE(table_.RemoveFile("/master/a.bin"));  // the table shrinks: nothing to grow
    }
    const int64_t before = static_cast<int64_t>(ReadText(PakPath()).size());
    ASSERT_TRUE(pak->PrepareForCopy());
    EXPECT_EQ(static_cast<int64_t>(ReadText(PakPath()).size()) > before, row.grows);
    const int readOnly = open(PakPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    ASSERT_EQ(dup2(readOnly, pak->GetPack().GetFP()), pak->GetPack().GetFP());
    close(readOnly);
    EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kNotPutBack);
    EXPECT_TRUE(log_.Contains(std::string("can not be put back as it was mounted: ") + row.logged)) << log_.All();
    ASSERT_TRUE(table_.UnmountByName("/master"));
  }
}

// A write-back asked for makes the mount fresh: what a later failed copy puts back is the file as
// written back then. One that fails is reported, and the mount takes no more writes.
TEST_F(PakFileSystemTest, AWriteBackMakesTheMountFresh) {
  auto* pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(Put("/master/a.bin", Pattern(3000, 1)));
  ASSERT_TRUE(pak->WriteBack());
  EXPECT_FALSE(pak->NeedsWriteBack());
  const std::string written = ReadText(PakPath());
  ASSERT_TRUE(table_.RemoveFile("/master/a.bin"));
  FileHandle* h = table_.Open("/master/b.bin", "wb", 0);
  ASSERT_TRUE(table_.Reserve(h, 100000));
  table_.Close(&h);
  ASSERT_TRUE(pak->PrepareForCopy());
  EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kPutBack);
  EXPECT_TRUE(ReadText(PakPath()) == written);
  EXPECT_FALSE(pak->WriteBack()) << "a discarded mount writes nothing back";
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_NE(MountPak(false), nullptr);
  EXPECT_EQ(Get("/master/a.bin"), Pattern(3000, 1));
  EXPECT_EQ(Get("/master/b.bin"), "<none>");
  ASSERT_TRUE(table_.UnmountByName("/master"));

  // A write-back that fails (the descriptor may only read): false, and no more writes land.
  pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_TRUE(Put("/master/c.bin", "c"));
  const int readOnly = open(PakPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(dup2(readOnly, pak->GetPack().GetFP()), pak->GetPack().GetFP());
  close(readOnly);
  EXPECT_FALSE(pak->WriteBack());
  EXPECT_TRUE(log_.Contains("the record table was not written back")) << log_.All();
  EXPECT_FALSE(Put("/master/d.bin", "d"));
  EXPECT_FALSE(pak->WillWriteBack());
}

TEST_F(PakFileSystemTest, AWritableMountWritesBackOnlyWhatChanged) {
  ASSERT_NE(MountPak(true), nullptr);
  ASSERT_TRUE(Put("/master/bin64/a.dll", Pattern(7000, 1)));
  ASSERT_TRUE(Put("/master/bin64/b.dll", Pattern(300, 2)));
  ASSERT_TRUE(Put("/master/gone.txt", "gone"));
  ASSERT_TRUE(table_.RemoveFile("/master/gone.txt"));  // a free region in the table
  ASSERT_TRUE(table_.UnmountByName("/master"));
  const std::string before = ReadText(PakPath());
  // An old time on the file shows whether anything wrote to it.
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(PakPath().c_str(), old), 0);
  cvtest::MakeDirs(dir_ / "out");
  ASSERT_NE(table_.Mount("/out", (dir_ / "out").c_str(), true, nullptr), nullptr);

  // Reads only: extracted, listed, opened for reading; the file stays as it was.
  auto* pak = static_cast<PakFileSystem*>(MountPak(true));
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(table_.CopyTree("/master/bin64/", "/out/"));
  ASSERT_TRUE(table_.CopySingleFile("/master/bin64/b.dll", "/out/copy.dll"));
  FindList list;
  table_.FindFiles("/master/*", &list, -1);
  EXPECT_EQ(Get("/master/bin64/a.dll"), Pattern(7000, 1));
  EXPECT_FALSE(pak->WillWriteBack());
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_EQ(ReadText(PakPath()), before);
  struct stat st;
  ASSERT_EQ(stat(PakPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "the archive was written to";
  EXPECT_EQ(ReadText(dir_ / "out/a.dll"), Pattern(7000, 1));

  // Each kind of change is written back.
  struct Row {
    const char* what;
    std::function<bool()> change;
    std::function<bool()> check;
  };
  std::vector<Row> rows = {
      {"removal", [&] { return table_.RemoveFile("/master/bin64/b.dll"); },
       [&] { return Get("/master/bin64/b.dll") == "<none>"; }},
      {"digest",
       [&] {
         FileHandle* h = table_.Open("/master/bin64/a.dll", "rb+", 0);
         bool ok = h != nullptr && table_.SetMd5(h, reinterpret_cast<const uint8_t*>("0123456789abcdef"));
         table_.Close(&h);
         return ok;
       },
       [&] {
         FileHandle* h = table_.Open("/master/bin64/a.dll", "rb", 0);
         uint8_t md5[16] = {};
         bool ok = h != nullptr && table_.GetMd5(h, md5) && std::memcmp(md5, "0123456789abcdef", 16) == 0;
         table_.Close(&h);
         return ok;
       }},
      {"times",
       [&] {
         FileHandle* h = table_.Open("/master/bin64/a.dll", "rb+", 0);
         FileTimes times = {CvU64ToFileTime(111), CvU64ToFileTime(222)};
         bool ok = h != nullptr && table_.SetFileTimes(h, &times);
         table_.Close(&h);
         return ok;
       },
       [&] {
         FileHandle* h = table_.Open("/master/bin64/a.dll", "rb", 0);
         bool ok = h != nullptr && table_.GetWriteTime(h) == 222;
         table_.Close(&h);
         return ok;
       }},
      {"reservation",
       [&] {
         FileHandle* h = table_.Open("/master/reserved.bin", "wb", 0);
         bool ok = h != nullptr && table_.Reserve(h, 100);
         table_.Close(&h);
         return ok;
       },
       [&] { return table_.GetFileSize("/master/reserved.bin") == 100; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteText(PakPath(), before);
    pak = static_cast<PakFileSystem*>(MountPak(true));
    ASSERT_NE(pak, nullptr);
    ASSERT_TRUE(row.change());
    EXPECT_TRUE(pak->WillWriteBack());
    ASSERT_TRUE(table_.UnmountByName("/master"));
    ASSERT_NE(MountPak(false), nullptr);
    EXPECT_TRUE(row.check());
    ASSERT_TRUE(table_.UnmountByName("/master"));
  }
}

TEST_F(PakFileSystemTest, HostPathsOfThePakFolder) {
  IFileSystemIO* pak = MountPak(false);
  ASSERT_NE(pak, nullptr);
  EXPECT_EQ(std::string(pak->HostToMountPath((dir_ / "bin32/A.exe").c_str()).c_str()), "/master/bin32/a.exe");
  EXPECT_TRUE(pak->HostToMountPath("/elsewhere/x").IsEmpty());
  EXPECT_TRUE(pak->HostToMountPath((dir_.path() + "x/y").c_str()).IsEmpty());  // a sibling folder
  int32_t prefix = -1;
  std::string inside = dir_ / "x";
  EXPECT_STREQ(pak->MatchHostPath(inside.c_str(), static_cast<int32_t>(inside.size()), &prefix), "/master");
  EXPECT_EQ(prefix, static_cast<int32_t>(dir_.path().size()));
  EXPECT_TRUE(table_.MountPathToHostPath("/master/x", 0).IsEmpty());
}

}  // namespace
