// The pak write journal: written before a writable mount's first change on disc and removed by its
// write-back; a failed copy or write-back puts the whole tail back, also over a table a write-back
// had begun to rewrite; and the recovery after a kill: which journals it drops as stale, which
// archives it puts back, and that an archive it puts back opens with its earlier records.
#include "patcher/fs/pak_journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pak_test_support.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_file_system.h"

using cvtest::LogRecorder;
using cvtest::ReadText;
using cvtest::TempDir;
using cvtest::WriteText;
using namespace paktest;

namespace {

class PakJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DuskmereFileSystem::CreatePak(PakPath().c_str(), false));
    ASSERT_NE(Mount(true), nullptr);
    ASSERT_TRUE(Put("/master/a.bin", Pattern(30000, 1)));
    ASSERT_TRUE(Put("/master/b.bin", Pattern(5000, 2)));
    ASSERT_TRUE(table_.UnmountByName("/master"));
    pristine_ = ReadText(PakPath());
  }
  std::string PakPath() const { return dir_ / "game_pak"; }
  bool HasJournal() const { return access(PakJournalPath(PakPath().c_str()).c_str(), F_OK) == 0; }
  PakFileSystem* Mount(bool writable) {
    return static_cast<PakFileSystem*>(table_.Mount("/master", PakPath().c_str(), writable, nullptr));
  }
  bool Put(const char* path, const std::string& text) {
    FileHandle* h = table_.Open(path, "wb", 0);
    if (h == nullptr) return false;
    bool ok = table_.Reserve(h, static_cast<int64_t>(text.size())) &&
              table_.Write(h, text.data(), static_cast<int64_t>(text.size())) == static_cast<int64_t>(text.size());
    table_.Close(&h);
    return ok;
  }
  // The records' names and bytes, or "refused" when the archive does not open.
  std::string Contents() {
    if (table_.Mount("/check", PakPath().c_str(), false, nullptr) == nullptr) return "refused";
    std::string text;
    FindList found;
    table_.FindFiles("/check/", &found, -1);
    for (const FindEntry& entry : found) {
      std::string path = std::string("/check/") + entry.name.c_str();
      FileHandle* h = table_.Open(path.c_str(), "rb", 0);
      std::string bytes(static_cast<size_t>(table_.GetHandleSize(h)), '\0');
      table_.Read(h, bytes.data(), static_cast<int64_t>(bytes.size()));
      table_.Close(&h);
      text += path + "=" + std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
    }
    table_.UnmountByName("/check");
    return text;
  }

  KeyScope key_;
  TempDir dir_;
  LogRecorder log_;
  DuskmereFileSystem table_;
  std::string pristine_;
};

// The journal is on disc from the first change on (here the growth before a copy's data) and holds
// the table as mounted with the writer's note; the write-back removes it, and a mount that only
// read never writes one.
TEST_F(PakJournalTest, LivesFromTheFirstChangeToTheWriteBack) {
  PakFileSystem* pak = Mount(true);
  ASSERT_NE(pak, nullptr);
  pak->SetJournalNote("patch_data/1to2_pak");
  FileHandle* h = table_.Open("/master/c.bin", "wb", 0);
  ASSERT_TRUE(table_.Reserve(h, 100000));
  EXPECT_FALSE(HasJournal()) << "nothing changed on disc yet";
  ASSERT_TRUE(pak->PrepareForCopy());
  PakJournal journal;
  ASSERT_EQ(ReadPakJournal(PakPath().c_str(), &journal), 1);
  EXPECT_EQ(journal.note, "patch_data/1to2_pak");
  EXPECT_EQ(journal.length, static_cast<int64_t>(pristine_.size()));
  EXPECT_TRUE(journal.tail == pristine_.substr(pristine_.size() - journal.tail.size())) << "the tail as mounted";
  EXPECT_EQ(static_cast<int64_t>(ReadText(PakJournalPath(PakPath().c_str())).size()),
            PakJournalSize(static_cast<int64_t>(journal.tail.size()), static_cast<int64_t>(journal.note.size())));
  ASSERT_EQ(table_.Write(h, Pattern(100000, 3).data(), 100000), 100000);
  table_.Close(&h);
  ASSERT_TRUE(pak->WriteBack());
  EXPECT_FALSE(HasJournal());
  ASSERT_TRUE(table_.UnmountByName("/master"));

  ASSERT_NE(Mount(true), nullptr);
  FileHandle* read = table_.Open("/master/a.bin", "rb", 0);
  EXPECT_NE(read, nullptr);
  table_.Close(&read);
  ASSERT_TRUE(table_.UnmountByName("/master"));
  EXPECT_FALSE(HasJournal()) << "a mount that only reads leaves no journal";
}

// A write-back that failed after it had begun to rewrite the table (a patch with a delete list
// only: no data byte) is put back whole, table and all, not just its header block over a half
// written table. The failure here: the mount's descriptor may only read when the write-back sets
// the file's end; the part of the table a write-back would have written first is then scribbled
// over by hand.
TEST_F(PakJournalTest, AFailedWriteBackIsPutBackWhole) {
  PakFileSystem* pak = Mount(true);
  ASSERT_NE(pak, nullptr);
  ASSERT_TRUE(table_.RemoveFile("/master/b.bin"));
  ASSERT_TRUE(pak->PrepareForCopy());
  const int fd = pak->GetPack().GetFP();
  const int saved = dup(fd);
  const int readOnly = open(PakPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(dup2(readOnly, fd), fd);
  close(readOnly);
  EXPECT_FALSE(pak->WriteBack());
  const int scribble = open(PakPath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(scribble, 0);
  const std::string junk(600, 'x');
  ASSERT_EQ(pwrite(scribble, junk.data(), junk.size(), pak->GetPack().GetDataEnd()), static_cast<ssize_t>(junk.size()));
  close(scribble);
  ASSERT_EQ(dup2(saved, fd), fd);
  close(saved);
  EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kPutBack);
  EXPECT_TRUE(ReadText(PakPath()) == pristine_) << "not the archive as mounted";
  EXPECT_FALSE(HasJournal());
  ASSERT_TRUE(table_.UnmountByName("/master"));
}

// After a kill: the recovery drops a journal that no longer matches the archive, keeps an archive
// that was written back or never touched, and puts back one the write left refused. What each
// state leaves: the recovery's answer, whether the journal stays, and the archive's records.
TEST_F(PakJournalTest, RecoveryAfterAKill) {
  const std::string before = Contents();
  // The journal of a write into the archive as it is now.
  PakJournal journal;
  {
    PakFileSystem* pak = Mount(true);
    ASSERT_NE(pak, nullptr);
    pak->SetJournalNote("patch_data/p");
    ASSERT_TRUE(table_.RemoveFile("/master/b.bin"));
    ASSERT_TRUE(pak->PrepareForCopy());
    ASSERT_EQ(ReadPakJournal(PakPath().c_str(), &journal), 1);
    pak->DiscardChanges();
    ASSERT_TRUE(table_.UnmountByName("/master"));
  }
  ASSERT_TRUE(ReadText(PakPath()) == pristine_);
  // The archive after the same write completed.
  ASSERT_NE(Mount(true), nullptr);
  ASSERT_TRUE(table_.RemoveFile("/master/b.bin"));
  ASSERT_TRUE(Put("/master/c.bin", Pattern(70000, 4)));
  ASSERT_TRUE(table_.UnmountByName("/master"));
  const std::string written = ReadText(PakPath());
  const std::string after = Contents();

  const int64_t tableAt = static_cast<int64_t>(pristine_.size() - journal.tail.size());
  struct Row {
    const char* what;
    std::function<void()> make;  // the state a kill left, from the pristine archive and its journal
    PakRecovery recovery;
    bool journalStays;
    std::string contents;
  };
  const std::string path = PakPath();
  const Row rows[] = {
      {"untouched", [] {}, PakRecovery::kRolledBack, true, before},
      {"grown and its header cleared",
       [&] {
         std::string bytes = pristine_ + std::string(200000, '\0');
         bytes.replace(pristine_.size() - 512, 512, std::string(512, '\0'));
         WriteText(path, bytes);
       },
       PakRecovery::kRolledBack, true, before},
      {"data over the old table, no header",
       [&] { WriteText(path, pristine_.substr(0, static_cast<size_t>(tableAt)) + Pattern(90000, 9)); },
       PakRecovery::kRolledBack, true, before},
      {"written back, journal not yet removed", [&] { WriteText(path, written); }, PakRecovery::kNone, false, after},
      {"a journal cut short", [&] { truncate(PakJournalPath(path.c_str()).c_str(), 100); }, PakRecovery::kNone, false,
       before},
      {"cut below its data end", [&] { WriteText(path, "x"); }, PakRecovery::kNone, false, "refused"},
      {"another file renamed over it",
       [&] {
         WriteText(path + ".other", written);
         ASSERT_EQ(rename((path + ".other").c_str(), path.c_str()), 0);
       },
       PakRecovery::kNone, false, after},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteText(path, pristine_);
    // Written the way a mount writes it: the archive file must keep its identity.
    PakJournal own = journal;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    own.inode = st.st_ino;
    ASSERT_TRUE(WritePakJournal(path.c_str(), own));
    row.make();
    std::string note;
    EXPECT_EQ(RecoverPakFromJournal(path.c_str(), &note), row.recovery) << log_.All();
    EXPECT_EQ(HasJournal(), row.journalStays);
    if (row.recovery == PakRecovery::kRolledBack) EXPECT_EQ(note, "patch_data/p");
    EXPECT_EQ(Contents(), row.contents);
    RemovePakJournal(path.c_str());
  }
}

}  // namespace
