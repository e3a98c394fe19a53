// The pak file system: one pak archive mounted into the game file system.
//
// Every file of the archive is one of its records; all storage work is done by the Pack it owns.
// The mount table creates one when a regular file is mounted (read-only unless the mount is
// writable) and deletes it at unmount, which writes the record table back. Unlike a host folder,
// a pak keeps an MD5 and the two file times in every record.
//
// A handle whose name has no record yet holds a placeholder record (made by the Pack, marked as
// such); the first Write or Reserve replaces it by a real record, and Close frees one that was
// never used. A handle whose record was removed moves no bytes.
//
// Kill safety is this file system's own rule, whoever writes: the table on disc describes the
// data as it was at the mount, so the first data write of a writable mount clears the header on
// disc (and syncs) before any byte lands. A kill from then on until the write-back has put a new
// header in place leaves a file that refuses to open, never one that opens with mixed data. Before
// the first change on disc (the growth of the file or the header's clearing, whichever comes
// first) the mount writes the archive's journal (pak_journal.h): its record table and header block
// as mounted or last written back, with the note the writer gave; the write-back removes it once
// the new header is in place. With it the archive can be put back after a kill. The unmount writes
// the table back only when something changed (or the header was cleared), so a writable mount that
// only reads leaves the file untouched; WriteBack does the same at once, for a caller that must
// know it worked (a patch is complete only once its table is on disc), and the mount then counts
// as fresh. A copy or patch that fails before its first data byte lands discards the mount's
// changes and puts back the file as it was mounted or last written back (its length, record table
// and header block), also when a failed write-back had begun to rewrite the table: only a kill or a
// failure after data was written leaves an archive that refuses to open, with its journal beside
// it. A bulk copy reserves the room of the write-back with its data, so that a disk without room
// fails before the first data byte, not at the write-back.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/cry_string.h"
#include "patcher/fs/file_system_io.h"
#include "patcher/fs/pack.h"

class PakFileSystem : public IFileSystemIO {
 public:
  PakFileSystem();
  ~PakFileSystem() override;
  PakFileSystem(const PakFileSystem&) = delete;
  PakFileSystem& operator=(const PakFileSystem&) = delete;

  // Opens the archive (host path) and reads its table; false on any failure.
  bool Init(const char* path, bool readOnly, MountProgress* progress);
  bool InitWide(const char16_t* path, bool readOnly, MountProgress* progress);

  Pack& GetPack() { return pack_; }
  // For a copy or patch that did not complete: at unmount the record table is not written back,
  // so the file keeps what it has on disc (with data written, a cleared header: the archive then
  // refuses to open rather than open with mixed data).
  void SkipWriteBack() { writeBack_ = false; }
  // Writes the table back now when anything changed (pak_write_safety.cpp); true when it is on
  // disc (or nothing changed), after which the mount counts as fresh: the file as it is now is
  // what DiscardChanges puts back. False (logged) when the write-back failed or the mount was
  // discarded: the mount then takes no more writes, and with data written the archive refuses to
  // open. Runs while no other thread writes through the mount.
  bool WriteBack();
  // What DiscardChanges did with the file.
  enum class Discarded {
    kPutBack,      // it has its length, table and header block of the mount (or last write-back)
    kDataWritten,  // data landed since then: it refuses to open; its journal stays beside it
    kNotPutBack,   // putting it back failed (logged with the reason); its journal stays beside it
  };
  // For a copy or patch that failed (pak_write_safety.cpp): nothing of the mount is written back
  // and no data byte lands through it any more. When none landed since the mount or the last
  // write-back, the file gets back the length, record table and header block it had then, so it
  // opens with those records again, and its journal goes. Runs while no other thread writes
  // through the mount.
  Discarded DiscardChanges();
  // The note the next journal of this mount carries (pak_journal.h): what the writer is about to
  // write, for whoever must redo it after a kill. Set before the write's first change.
  void SetJournalNote(const std::string& note) { journalNote_ = note; }
  // Whether a data byte was written through the mount (or a write was tried).
  bool DataWritten() const { return dataWritten_.load(std::memory_order_acquire); }
  // Whether the unmount will write the table back: something changed and no skip was asked for.
  bool WillWriteBack() const { return writeBack_ && NeedsWriteBack(); }
  // Whether the records differ from the table on disc, or the header on disc was cleared.
  bool NeedsWriteBack() const {
    return changed_.load(std::memory_order_acquire) || headerCleared_.load(std::memory_order_acquire);
  }

  // Before the data pass of a bulk copy (pak_write_safety.cpp): grows the file to its data end
  // and the room of the write-back behind it, with the space reserved (a full disk fails here, the
  // file unchanged), then clears the header as a first data write would.
  bool PrepareForCopy();
  bool IsReadOnly() const { return pack_.IsReadOnly(); }
  // The record name of a mount path: the mount point and one '/' skipped.
  const char* StripMountPoint(const char* path) const;

  int32_t GetType() override;
  const char* GetName() override;
  const char* GetHostPath() override;
  const char* GetMountPoint() override;
  void SetMountPoint(const char* mountPoint) override;
  FileHandle* Open(const char* path, const char* mode, int32_t flags) override;
  void Close(FileHandle** handle) override;
  bool RemoveFile(const char* path) override;
  bool RemoveDir(const char* path, bool recursive) override;
  int64_t GetFileSize(const char* path) override;
  int64_t GetHandleSize(FileHandle* handle) override;
  int64_t Read(FileHandle* handle, void* buffer, int64_t length) override;
  int64_t ReadAll(FileHandle* handle, char** buffer, int64_t* size) override;
  int64_t WriteBlock(const void* buffer, int64_t length, FileHandle* handle) override;
  int64_t WriteItems(const void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) override;
  int64_t Write(FileHandle* handle, const void* buffer, int64_t length) override;
  int32_t UngetChar(int32_t ch, FileHandle* handle) override;
  bool ReservedA(FileHandle* handle, int32_t value) override;
  bool ReservedB(FileHandle* handle, int32_t value) override;
  int64_t Tell(FileHandle* handle) override;
  int32_t Seek(FileHandle* handle, int64_t offset, int32_t origin) override;
  int32_t IsEof(FileHandle* handle) override;
  int32_t Flush(FileHandle* handle) override;
  bool SetFileTimes(FileHandle* handle, const FileTimes* times) override;
  bool GetFileInfo(FileHandle* handle, FileInfo* info) override;
  bool GetFileTimes(FileHandle* handle, FileTimes* times) override;
  bool SetMd5(FileHandle* handle, const uint8_t md5[16]) override;
  bool GetMd5(FileHandle* handle, uint8_t md5[16]) override;
  bool StoresMd5(FileHandle* handle) override;
  CryStringT<char> FindFiles(const char* pattern, FindList* results, int32_t depth) override;
  CryStringT<char> HostToMountPath(const char* hostPath) override;
  const char* MatchHostPath(const char* hostPath, int32_t length, int32_t* prefixLength) override;
  bool Reserve(FileHandle* handle, int64_t size) override;

 private:
  bool Owns(FileHandle* handle) const { return handle != nullptr && handle->owner == this && handle->entry != nullptr; }

  // Clears the header block the file had when it was mounted and syncs, once per mount, before
  // any data byte can land on it; the journal first. Safe from several writing threads at once.
  bool ClearHeaderOnDisk();
  // Writes the journal, once per mount or write-back, before the file's first change on disc;
  // false (logged) when it is not on disc, and then nothing may change. Runs under headerLock_.
  bool JournalFirstChange();
  // Keeps the file's length and data end as they are now (at the mount and after each
  // write-back): the journal saves the tail between the two, DiscardChanges puts it back.
  void NoteMountedHeader();
  // Puts the saved tail back (DiscardChanges); null when done, else why not.
  const char* PutTailBack();
  void MarkChanged() { changed_.store(true, std::memory_order_release); }

  Pack pack_;
  std::mutex headerLock_;
  std::atomic<bool> headerCleared_{false};
  std::atomic<bool> changed_{false};
  std::atomic<bool> dataWritten_{false};
  std::atomic<bool> discarded_{false};
  bool journaled_ = false;        // the journal of the mount's current changes is on disc
  int64_t mountedSize_ = -1;      // the file's length at the mount; -1 for a read-only mount
  int64_t mountedDataEnd_ = -1;   // where its record table began then
  std::string mountedTail_;       // its table and header block then, read when the journal is made
  std::string journalNote_;
  CryStringT<char> pakPath_;
  CryStringT<char> pakFolder_;
  CryStringT<char> mountPoint_;
  bool writeBack_ = true;
};

// The pak behind a mount, or null when the mount is of another kind.
inline PakFileSystem* AsPak(IFileSystemIO* fileSystem) {
  return fileSystem != nullptr && fileSystem->GetType() == kFsTypePak ? static_cast<PakFileSystem*>(fileSystem)
                                                                     : nullptr;
}
