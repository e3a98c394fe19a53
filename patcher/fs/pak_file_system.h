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
#pragma once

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

  // Kill safety (pak_copy_target.cpp): the first data write since the mount, and the write-back,
  // first clear the header block the file had when mounted (and sync), so that a file cut short
  // by a kill or a failure does not open with half-written data; only the write-back puts a
  // header back, after the data and the table are on disc.
  // Before the data pass of a bulk copy: grows the file to its data end with the space reserved
  // (a full disk fails here, the file unchanged), then clears the header as above.
  bool PrepareForCopy();
  // Whether the unmount writes the record table back. A copy or patch that did not complete
  // turns it off: the archive is then closed as it lies on disk.
  void SetWriteBackOnClose(bool writeBack) { writeBackOnClose_ = writeBack; }
  bool WritesBackOnClose() const { return writeBackOnClose_; }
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
  // any data byte can land on it.
  bool ClearHeaderOnDisk();
  void NoteMountedHeader();

  Pack pack_;
  bool writeBackOnClose_ = true;
  bool headerCleared_ = false;
  int64_t mountedHeaderAt_ = -1;  // where the header block lay at the mount; -1 when none
  CryStringT<char> pakPath_;
  CryStringT<char> pakFolder_;
  CryStringT<char> mountPoint_;
};
