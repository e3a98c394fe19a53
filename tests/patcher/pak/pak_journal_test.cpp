// The pak write journal: written before a writable mount's first change on disc and removed by its
// write-back; a failed copy or write-back puts the whole tail back, also over a table a write-back
// had begun to rewrite; and the recovery after a kill: which journals it drops as stale, which
// archives it puts back, and that an archive it puts back opens with its earlier records; which file
// at the archive's name is the journal's (the same one after a reboot that numbered its disk anew,
// a copy, or another file), what is kept when it cannot be judged, and that a journal written again
// is never torn.
#include "patcher/fs/pak_journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/file/file_utils.h"
#include "pak_test_support.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pak_file_system.h"
#include "support/small_disk.h"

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
  std::string Contents() { return Contents(PakPath()); }
  std::string Contents(const std::string& archive) {
    if (table_.Mount("/check", archive.c_str(), false, nullptr) == nullptr) return "refused";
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
  // A kill during a write into the pristine archive at `archive`: the bytes of the archive and of
  // its journal as the mount left them on disc right after its first change (the file grown for
  // the copy's data, its header cleared). The archive is put back as it was, its journal removed.
  void KilledWrite(const std::string& archive, std::string* killed, std::string* journal) {
    PakFileSystem* pak =
        static_cast<PakFileSystem*>(table_.Mount("/killed", archive.c_str(), true, nullptr));
    ASSERT_NE(pak, nullptr);
    pak->SetJournalNote("patch_data/p");
    ASSERT_TRUE(table_.RemoveFile("/killed/b.bin"));
    ASSERT_TRUE(pak->PrepareForCopy());
    *killed = ReadText(archive);
    *journal = ReadText(PakJournalPath(archive.c_str()));
    EXPECT_EQ(pak->DiscardChanges(), PakFileSystem::Discarded::kPutBack);
    ASSERT_TRUE(table_.UnmountByName("/killed"));
  }
  // Gives journal to the file at archive as a mount writes it: with that file's identity.
  static void GiveJournal(PakJournal journal, const std::string& archive) {
    const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(NotePakIdentity(fd, journal.DataEnd(), &journal));
    close(fd);
    ASSERT_TRUE(WritePakJournal(archive.c_str(), journal));
  }
  // A journal in the format the previous build wrote, which recorded a device number too.
  static void WriteVersion1Journal(const std::string& archive, const PakJournal& journal, uint64_t device) {
    std::string bytes("CVPAKJNL");
    const auto append = [&bytes](uint64_t value, int width) {
      bytes.resize(bytes.size() + static_cast<size_t>(width));
      paktest::Put(bytes, bytes.size() - static_cast<size_t>(width), value, width);
    };
    append(1, 4);
    append(journal.note.size(), 4);
    append(device, 8);
    append(journal.inode, 8);
    append(static_cast<uint64_t>(journal.length), 8);
    append(journal.tail.size(), 8);
    bytes += journal.note + journal.tail;
    append(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())), 4);
    WriteText(PakJournalPath(archive.c_str()), bytes);
  }
  static uint64_t InodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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
    GiveJournal(journal, path);
    row.make();
    std::string note;
    EXPECT_EQ(RecoverPakFromJournal(path.c_str(), &note), row.recovery) << log_.All();
    EXPECT_EQ(HasJournal(), row.journalStays);
    if (row.recovery == PakRecovery::kRolledBack) {
      EXPECT_EQ(note, "patch_data/p");
    }
    EXPECT_EQ(Contents(), row.contents);
    RemovePakJournal(path.c_str());
  }
}

// Which file at the archive's name is the journal's. The same file keeps its inode across a
// reboot, whatever device number its disk gets then (a journal of the previous format, which
// recorded one, is written with another); a copy (cp: another inode) still has most of the data the
// journal sampled; a different archive or a foreign file renamed over the name has not, and is left
// as it is. Each row starts from the archive as a kill during its write left it, with the journal
// the mount wrote; make() returns the path that the start recovers.
TEST_F(PakJournalTest, MatchedToItsArchive) {
  const std::string before = Contents();
  const std::string path = PakPath();
  std::string killed, journalBytes;
  ASSERT_NO_FATAL_FAILURE(KilledWrite(path, &killed, &journalBytes));
  ASSERT_EQ(Contents(), before);
  WriteText(PakJournalPath(path.c_str()), journalBytes);
  PakJournal journal;
  ASSERT_EQ(ReadPakJournal(path.c_str(), &journal), 1);
  ASSERT_EQ(journal.samples.size(), 16u) << "the data is sampled";
  ASSERT_EQ(journal.inode, InodeOf(path));
  RemovePakJournal(path.c_str());
  const int64_t dataEnd = journal.DataEnd();
  ASSERT_GT(dataEnd, 4096);

  // Another archive of its own records.
  const std::string other = dir_ / "other_pak";
  ASSERT_TRUE(DuskmereFileSystem::CreatePak(other.c_str(), false));
  ASSERT_NE(table_.Mount("/other", other.c_str(), true, nullptr), nullptr);
  {
    FileHandle* h = table_.Open("/other/d.bin", "wb", 0);
    ASSERT_NE(h, nullptr);
    const std::string d = Pattern(40000, 7);
    ASSERT_EQ(table_.Write(h, d.data(), static_cast<int64_t>(d.size())), static_cast<int64_t>(d.size()));
    table_.Close(&h);
  }
  ASSERT_TRUE(table_.UnmountByName("/other"));
  const std::string otherBytes = ReadText(other);
  const std::string otherContents = Contents(other);
  ASSERT_NE(otherContents, "refused");

  const std::string copy = dir_ / "copy/game_pak";
  const auto cp = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(system(("cp '" + from + "' '" + to + "'").c_str()), 0);
  };
  // The killed archive copied with its journal to another folder, part of its data rewritten by
  // the write ([0, rewrite)).
  const auto copied = [&](int64_t rewrite) {
    cvtest::RemoveTree(dir_ / "copy");
    cvtest::MakeDirs(dir_ / "copy");
    cp(path, copy);
    cp(PakJournalPath(path.c_str()), PakJournalPath(copy.c_str()));
    EXPECT_NE(InodeOf(copy), InodeOf(path));
    std::string bytes = ReadText(copy);
    bytes.replace(0, static_cast<size_t>(rewrite), Pattern(static_cast<size_t>(rewrite), 11));
    WriteText(copy, bytes);
    return copy;
  };
  struct Row {
    const char* what;
    std::function<std::string()> make;
    PakRecovery recovery;
    bool journalStays;
    std::function<std::string()> expected;  // the contents of the recovered path afterwards
  };
  const Row rows[] = {
      {"the same file, a version-1 journal with another device number",
       [&] {
         PakJournal v1 = journal;
         v1.inode = InodeOf(path);
         WriteVersion1Journal(path, v1, 0xfd01);
         return path;
       },
       PakRecovery::kRolledBack, true, [&] { return before; }},
      {"the same file, all its sampled data rewritten by the write",
       [&] {
         WriteText(path, Pattern(static_cast<size_t>(dataEnd), 12) + killed.substr(static_cast<size_t>(dataEnd)));
         return path;
       },
       PakRecovery::kRolledBack, true, [&] { return std::string("opens"); }},
      {"a copy (cp) in another folder", [&] { return copied(0); }, PakRecovery::kRolledBack, true,
       [&] { return before; }},
      {"a copy whose first block the write rewrote", [&] { return copied(4096); }, PakRecovery::kRolledBack, true,
       [&] { return std::string("opens"); }},
      {"a copy whose data the write rewrote whole", [&] { return copied(dataEnd); }, PakRecovery::kNone, false,
       [&] { return std::string("refused"); }},
      {"a copy with a version-1 journal (no samples)",
       [&] {
         copied(0);
         PakJournal v1 = journal;
         v1.inode = InodeOf(path);
         WriteVersion1Journal(copy, v1, 0xfd01);
         return copy;
       },
       PakRecovery::kNone, false, [&] { return std::string("refused"); }},
      {"a different archive renamed over the name",
       [&] {
         WriteText(path + ".new", otherBytes);
         EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         return path;
       },
       PakRecovery::kNone, false, [&] { return otherContents; }},
      {"a foreign file as long as the archive renamed over the name",
       [&] {
         WriteText(path + ".new", Pattern(killed.size(), 13));
         EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         return path;
       },
       PakRecovery::kNone, false, [&] { return std::string("refused"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteText(path, killed);
    ASSERT_EQ(Contents(path), "refused");
    // The journal a mount would have written for this file (a row before may have renamed another
    // over the name).
    PakJournal own = journal;
    own.inode = InodeOf(path);
    ASSERT_TRUE(WritePakJournal(path.c_str(), own));
    const std::string archive = row.make();
    const std::string found = ReadText(archive);
    std::string note;
    EXPECT_EQ(RecoverPakFromJournal(archive.c_str(), &note), row.recovery) << log_.All();
    EXPECT_EQ(cvtest::Exists(PakJournalPath(archive.c_str())), row.journalStays);
    const std::string contents = Contents(archive);
    const std::string expected = row.expected();
    if (expected == "opens") {
      EXPECT_NE(contents, "refused") << "put back, it opens";
    } else {
      EXPECT_EQ(contents, expected);
    }
    if (row.recovery == PakRecovery::kRolledBack) {
      EXPECT_EQ(note, "patch_data/p");
    } else {
      EXPECT_TRUE(ReadText(archive) == found) << "a file that is not the journal's is left as it was";
    }
    RemovePakJournal(path.c_str());
    cvtest::RemoveTree(dir_ / "copy");
  }
}

// A journal is dropped only when it is known to be stale. One that cannot be judged (the
// journal or the archive cannot be read or opened for another reason than being gone: here a
// folder or a looping link at the name, which fail for root too) is kept and nothing changes; one
// cut short or damaged (a write of it that never ended) is dropped. A temporary left by a kill
// during a journal's write is never taken for it.
TEST_F(PakJournalTest, DroppedOnlyWhenKnownStale) {
  const std::string before = Contents();
  const std::string path = PakPath();
  const std::string journalPath = PakJournalPath(path.c_str());
  std::string killed, journalBytes;
  ASSERT_NO_FATAL_FAILURE(KilledWrite(path, &killed, &journalBytes));
  WriteText(journalPath, journalBytes);
  PakJournal journal;
  ASSERT_EQ(ReadPakJournal(path.c_str(), &journal), 1);
  struct Row {
    const char* what;
    std::function<void()> make;
    int read;  // ReadPakJournal's answer
    PakRecovery recovery;
    bool journalStays;
    bool archiveUntouched;  // the archive's bytes are as the kill left them
  };
  const Row rows[] = {
      {"a folder at the archive's name",
       [&] {
         unlink(path.c_str());
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
       },
       1, PakRecovery::kKept, true, false},
      {"a link that loops at the archive's name",
       [&] {
         unlink(path.c_str());
         ASSERT_EQ(symlink("game_pak", path.c_str()), 0);
       },
       1, PakRecovery::kKept, true, false},
      {"a journal that can not be read (a folder at its name)",
       [&] {
         unlink(journalPath.c_str());
         ASSERT_EQ(mkdir(journalPath.c_str(), 0755), 0);
       },
       -2, PakRecovery::kKept, true, true},
      {"the archive is gone", [&] { unlink(path.c_str()); }, 1, PakRecovery::kNone, false, false},
      {"a journal a few bytes short", [&] { ASSERT_EQ(truncate(journalPath.c_str(), journalBytes.size() - 3), 0); }, -1,
       PakRecovery::kNone, false, true},
      {"a journal of no bytes", [&] { ASSERT_EQ(truncate(journalPath.c_str(), 0), 0); }, -1, PakRecovery::kNone, false,
       true},
      {"a journal with one byte changed",
       [&] {
         std::string bytes = journalBytes;
         bytes[bytes.size() / 2] ^= 0x20;
         WriteText(journalPath, bytes);
       },
       -1, PakRecovery::kNone, false, true},
      {"a temporary left by a kill beside a whole journal",
       [&] { WriteText(PakJournalTempPath(path.c_str()), journalBytes.substr(0, 100)); }, 1, PakRecovery::kRolledBack,
       true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cvtest::RemoveTree(path);
    cvtest::RemoveTree(journalPath);
    WriteText(path, killed);
    // The journal of this very file (a row before may have put a folder or a link at its name).
    journal.inode = InodeOf(path);
    ASSERT_TRUE(WritePakJournal(path.c_str(), journal));
    journalBytes = ReadText(journalPath);
    row.make();
    PakJournal read;
    EXPECT_EQ(ReadPakJournal(path.c_str(), &read), row.read);
    const std::string found = ReadText(path);
    log_.Clear();
    EXPECT_EQ(RecoverPakFromJournal(path.c_str(), nullptr), row.recovery);
    EXPECT_EQ(cvtest::Exists(journalPath), row.journalStays);
    EXPECT_FALSE(cvtest::Exists(PakJournalTempPath(path.c_str())));
    if (row.recovery == PakRecovery::kKept) {
      EXPECT_NE(log_.All().find("its journal is kept"), std::string::npos) << log_.All();
    }
    if (row.archiveUntouched) {
      EXPECT_TRUE(ReadText(path) == found) << "the archive was changed";
    }
    if (row.recovery == PakRecovery::kRolledBack) {
      EXPECT_EQ(Contents(), before);
    }
  }
  cvtest::RemoveTree(journalPath);
}

// A journal written again (a redo rewrites it at its first change) is written beside and renamed
// over: a write that fails before the rename (here the temporary's name is taken by a folder) leaves
// the earlier journal whole, and so does a failure of a mount's first change, which then writes
// nothing into the archive. A temporary a kill left is emptied by the next write, which then takes
// the name as a new file.
TEST_F(PakJournalTest, AJournalWrittenAgainIsNeverTorn) {
  const std::string path = PakPath();
  const std::string journalPath = PakJournalPath(path.c_str());
  const std::string tempPath = PakJournalTempPath(path.c_str());
  std::string killed, journalBytes;
  ASSERT_NO_FATAL_FAILURE(KilledWrite(path, &killed, &journalBytes));
  WriteText(journalPath, journalBytes);
  PakJournal first;
  ASSERT_EQ(ReadPakJournal(path.c_str(), &first), 1);
  ASSERT_EQ(first.note, "patch_data/p");

  PakJournal second = first;
  second.note = "patch_data/q";
  ASSERT_EQ(mkdir(tempPath.c_str(), 0755), 0);
  EXPECT_FALSE(WritePakJournal(path.c_str(), second));
  EXPECT_TRUE(ReadText(journalPath) == journalBytes) << "the earlier journal was touched";

  // The same through a mount: its first change needs the journal, so nothing is written.
  PakFileSystem* pak = Mount(true);
  ASSERT_NE(pak, nullptr);
  pak->SetJournalNote("patch_data/q");
  ASSERT_TRUE(table_.RemoveFile("/master/b.bin"));
  EXPECT_FALSE(pak->PrepareForCopy());
  EXPECT_TRUE(ReadText(journalPath) == journalBytes) << "the earlier journal was touched";
  EXPECT_TRUE(ReadText(path) == pristine_) << "the archive was written without a journal";
  pak->DiscardChanges();
  ASSERT_TRUE(table_.UnmountByName("/master"));
  ASSERT_EQ(rmdir(tempPath.c_str()), 0);

  WriteText(tempPath, std::string(5000, 'x'));
  const uint64_t earlier = InodeOf(journalPath);
  ASSERT_TRUE(WritePakJournal(path.c_str(), second));
  PakJournal read;
  ASSERT_EQ(ReadPakJournal(path.c_str(), &read), 1);
  EXPECT_EQ(read.note, "patch_data/q");
  EXPECT_EQ(read.tail, first.tail);
  EXPECT_EQ(read.samples, first.samples);
  EXPECT_NE(InodeOf(journalPath), earlier) << "written in place, not renamed over";
  EXPECT_FALSE(cvtest::Exists(tempPath));
}

// The case the device number failed: an install on a file system that a reboot mounts through
// another device. An ext4 image is mounted through one loop device, a write into its archive is
// killed, and it is mounted again through another loop device (same inodes, another device
// number): the start puts the archive back. Needs root and loop devices; runs in a mount namespace
// of its own.
TEST_F(PakJournalTest, HealsOnAFileSystemMountedThroughAnotherDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
  if (system("losetup -f >/dev/null 2>&1") != 0) GTEST_SKIP() << "no free loop device here (losetup -f fails)";
  if (system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.ext4 here";
  cvtest::ExpectPassesInMountNamespace("PakJournalTest.DISABLED_HealsOnAFileSystemMountedThroughAnotherDeviceInside");
}

// A loop device attached to an image for as long as it lives.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    FILE* out = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
    if (out == nullptr) return;
    char line[256] = {};
    if (fgets(line, sizeof line, out) != nullptr) path_ = line;
    pclose(out);
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      EXPECT_EQ(system(("losetup -d '" + path_ + "'").c_str()), 0);
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file system mounted on a folder for as long as it lives.
class Mounted {
 public:
  Mounted(const std::string& device, const std::string& folder) : folder_(folder) {
    ok_ = mount(device.c_str(), folder.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~Mounted() { Unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }
  bool Unmount() {
    if (!ok_) return true;
    ok_ = umount(folder_.c_str()) != 0;
    return !ok_;
  }

 private:
  std::string folder_;
  bool ok_ = false;
};

TEST_F(PakJournalTest, DISABLED_HealsOnAFileSystemMountedThroughAnotherDeviceInside) {
  ASSERT_TRUE(cvtest::InMountNamespace()) << "mounts only in its own mount namespace";
  TempDir disk;
  const std::string image = disk / "disk.img";
  const std::string folder = disk / "install";
  cvtest::MakeDirs(folder);
  ASSERT_EQ(system(("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()), 0);
  const std::string before = Contents();
  const std::string archive = folder + "/game_pak";
  uint64_t device = 0, inode = 0;
  std::string killed;
  auto first = std::make_unique<LoopDevice>(image);
  ASSERT_FALSE(first->path().empty()) << "no loop device";
  {
    Mounted mounted(first->path(), folder);
    ASSERT_TRUE(mounted.ok()) << first->path();
    WriteText(archive, pristine_);
    std::string journalBytes;
    ASSERT_NO_FATAL_FAILURE(KilledWrite(archive, &killed, &journalBytes));
    // As the kill left them, the journal written by the mount for this very file.
    WriteText(archive, killed);
    WriteText(PakJournalPath(archive.c_str()), journalBytes);
    ASSERT_EQ(Contents(archive), "refused");
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    device = st.st_dev;
    inode = st.st_ino;
    sync();
    ASSERT_TRUE(mounted.Unmount());
  }
  // The first device stays attached until the second is: the image gets another number.
  LoopDevice second(image);
  ASSERT_FALSE(second.path().empty()) << "no second loop device";
  ASSERT_NE(second.path(), first->path());
  first.reset();
  Mounted mounted(second.path(), folder);
  ASSERT_TRUE(mounted.ok()) << second.path();
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  ASSERT_NE(st.st_dev, device) << "the same device number: nothing is shown";
  ASSERT_EQ(st.st_ino, inode);
  std::string note;
  EXPECT_EQ(RecoverPakFromJournal(archive.c_str(), &note), PakRecovery::kRolledBack) << log_.All();
  // Told by its inode, not by its data as a copy would be.
  EXPECT_NE(log_.All().find("put back (the same file)"), std::string::npos) << log_.All();
  EXPECT_EQ(note, "patch_data/p");
  EXPECT_TRUE(cvtest::Exists(PakJournalPath(archive.c_str())));
  EXPECT_EQ(Contents(archive), before);
}

}  // namespace
