// The game file system's interfaces and the small records that travel between its parts.
//
// Every file the patcher touches is reached through IFileSystemIO: the host-folder file system
// (FileSystem), the pak file system and the process-wide mount table (DuskmereFileSystem, which
// implements the wider IDuskmereFileSystem and forwards each call to the file system that owns the
// path or the handle). This header owns the operation sets in their slot order, the open-file
// record FileHandle, the time and information records, the pak-mount progress record, the search
// result list, and the path-resolution flags. The behaviour of each operation is the
// implementation's.
//
// Conventions shared by every implementation:
// - Operations never throw. Failure is a null handle or pointer, false, 0 bytes, or -1 for Tell,
//   Seek, Flush, UngetChar, ReadChar, FindFirst and FindNext. A null handle is a failure of the
//   operation, never a crash.
// - A handle belongs to the file system whose Open returned it; handle operations and Close go
//   to that file system (directly or through the mount table, which reads handle->owner).
// - Buffers handed out (ReadAll, copy chunks, pak tables) come from the mount table's AllocBuffer
//   (4096-aligned) and go back through FreeBuffer.
// - Mount paths are "/" + mount point name + path; category paths are the same without the
//   leading slash. Both are lower case once normalised; path texts in fixed buffers hold 260
//   characters with the terminator.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>

#include "base/cry_string.h"
#include "common/file/file_time.h"

class IFileSystemIO;
struct PakFileEntry;  // record of a pak archive (pak archive format)

// Room of every fixed path buffer of the game file system, terminator included.
inline constexpr int kFsMaxPath = 260;

// Path-resolution flags (the flags argument of Open, ResolvePath, ResolvePathInPlace and
// MountPathToHostPath). Only ResolveKeepPath has a meaning; other bits are ignored.
inline constexpr int32_t ResolveKeepPath = 0x400000;
// What MakeDirectory passes for a category path and for any other path.
inline constexpr int32_t ResolveMakeDirCategory = 0x800000;
inline constexpr int32_t ResolveMakeDirOther = 0xC00000;

// Types answered by GetType.
inline constexpr int32_t kFsTypeMountTable = 0;
inline constexpr int32_t kFsTypeHostFolder = 1;
inline constexpr int32_t kFsTypePak = 2;

// Seek origins.
inline constexpr int32_t kFsSeekBegin = 0;
inline constexpr int32_t kFsSeekCurrent = 1;
inline constexpr int32_t kFsSeekEnd = 2;

// One open file. Created by the owning file system's Open, freed by its Close.
struct FileHandle {
  IFileSystemIO* owner = nullptr;  // the file system that opened it
  int hostHandle = -1;             // descriptor of a host-folder file; -1 for pak files
  PakFileEntry* entry = nullptr;   // pak record of a pak file; null for host-folder files
  int32_t reserved = 0;            // always 0
  // Read/write position. Host-folder files keep their position here too: they are read and
  // written with positioned transfers, so no system file position is shared between handles.
  int64_t position = 0;
};

// Creation and last-write time (100-ns units since 1601).
struct FileTimes {
  FILETIME creation;
  FILETIME lastWrite;
};

struct FileInfo {
  FileTimes times;
  uint64_t size;
  uint8_t md5[16];
};

// Record counts of a pak mount: the pak reader sets total to the number of records of its table
// and counts done while it reads them; the window reads both from another thread.
struct MountProgress {
  std::atomic<uint32_t> total{0};
  std::atomic<uint32_t> done{0};
};

// One search result: a name relative to the searched folder (lower case for host folders).
struct FindEntry {
  CryStringT<char> name;
  bool isDirectory = false;
};

// Search results in the order of insertion, and a position in such a list. Both stay inside the
// patcher (no library boundary is crossed), so the standard list serves.
using FindList = std::list<FindEntry>;
using FindPosition = FindList::iterator;

// FindFirst's answer when nothing matched (all bits set).
inline FindList* const kInvalidFindList = reinterpret_cast<FindList*>(~static_cast<uintptr_t>(0));

// Told of every successful open of the mount table. Not owned by the mount table.
class IFileOpenListener {
 public:
  virtual ~IFileOpenListener() = default;
  virtual void OnFileOpened(const char* path, const char* mode, int32_t flags) = 0;
};

class IFileSystemIO {
 public:
  virtual ~IFileSystemIO() {}
  virtual int32_t GetType() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetHostPath() = 0;
  virtual const char* GetMountPoint() = 0;
  virtual void SetMountPoint(const char* mountPoint) = 0;
  virtual FileHandle* Open(const char* path, const char* mode, int32_t flags) = 0;
  virtual void Close(FileHandle** handle) = 0;
  virtual bool RemoveFile(const char* path) = 0;
  virtual bool RemoveDir(const char* path, bool recursive) = 0;
  virtual int64_t GetFileSize(const char* path) = 0;
  virtual int64_t GetHandleSize(FileHandle* handle) = 0;
  virtual int64_t Read(FileHandle* handle, void* buffer, int64_t length) = 0;
  virtual int64_t ReadAll(FileHandle* handle, char** buffer, int64_t* size) = 0;
  virtual int64_t WriteBlock(const void* buffer, int64_t length, FileHandle* handle) = 0;
  virtual int64_t WriteItems(const void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) = 0;
  virtual int64_t Write(FileHandle* handle, const void* buffer, int64_t length) = 0;
  virtual int32_t UngetChar(int32_t ch, FileHandle* handle) = 0;
  virtual bool ReservedA(FileHandle* handle, int32_t value) = 0;
  virtual bool ReservedB(FileHandle* handle, int32_t value) = 0;
  virtual int64_t Tell(FileHandle* handle) = 0;
  virtual int32_t Seek(FileHandle* handle, int64_t offset, int32_t origin) = 0;
  virtual int32_t IsEof(FileHandle* handle) = 0;
  virtual int32_t Flush(FileHandle* handle) = 0;
  virtual bool SetFileTimes(FileHandle* handle, const FileTimes* times) = 0;
  virtual bool GetFileInfo(FileHandle* handle, FileInfo* info) = 0;
  virtual bool GetFileTimes(FileHandle* handle, FileTimes* times) = 0;
  virtual bool SetMd5(FileHandle* handle, const uint8_t md5[16]) = 0;
  virtual bool GetMd5(FileHandle* handle, uint8_t md5[16]) = 0;
  virtual bool StoresMd5(FileHandle* handle) = 0;
  virtual CryStringT<char> FindFiles(const char* pattern, FindList* results, int32_t depth) = 0;
  virtual CryStringT<char> HostToMountPath(const char* hostPath) = 0;
  virtual const char* MatchHostPath(const char* hostPath, int32_t length, int32_t* prefixLength) = 0;
  virtual CryStringT<char> ResolveHostPath(const char* mountPath) { (void)mountPath; return CryStringT<char>(); }
  virtual bool Reserve(FileHandle* handle, int64_t size) = 0;
};

class IDuskmereFileSystem : public IFileSystemIO {
 public:
  virtual void SetRootPath(const char* path) = 0;
  virtual const char* GetRootPath() = 0;
  virtual void SetUserPath(const char* hostPath) = 0;
  virtual const char* GetUserPath() = 0;
  virtual void MountDirectoryByName(const char* hostPath) = 0;
  virtual const char* GetDirectoryByNamePrefix() = 0;
  virtual void SetScreenShotsPath(const char* hostPath) = 0;
  virtual const char* GetScreenShotsPath() = 0;
  virtual void SetUccPath(const char* hostPath) = 0;
  virtual const char* GetUccPath() = 0;
  virtual IFileSystemIO* MountAlias(const char* hostPath, const char* mountPoint) = 0;
  virtual void MountScriptsDev(const char* relativeHostPath) = 0;
  virtual const char* GetScriptsDevMountPoint() = 0;
  virtual const char* ResolvePath(const char* path, char* out, int32_t flags, int32_t ignored) = 0;
  virtual void ResolvePathInPlace(CryStringT<char>& path, int32_t flags) = 0;
  virtual bool IsAbsolutePath(const char* path) = 0;
  virtual CryStringT<char> MountPathToHostPath(const char* path, int32_t flags) = 0;
  // hostPath is UTF-16 (char16_t on this platform, where wchar_t is 32 bits).
  virtual IFileSystemIO* MountWide(const char* mountPoint, const char16_t* hostPath, bool writable,
                                   MountProgress* progress) = 0;
  virtual IFileSystemIO* Mount(const char* mountPoint, const char* hostPath, bool writable,
                               MountProgress* progress) = 0;
  virtual bool Unmount(IFileSystemIO* fileSystem) = 0;
  virtual bool UnmountByName(const char* mountPoint) = 0;
  virtual void* AllocBuffer(int64_t size) = 0;
  virtual void FreeBuffer(void** buffer) = 0;
  virtual uint32_t AlignSize(uint32_t size) = 0;
  virtual FindList* FindFirst(const char* pattern, FindPosition* position) = 0;
  virtual int32_t FindNext(FindList* search, FindPosition* position) = 0;
  virtual int32_t FindClose(FindList* search) = 0;
  virtual int32_t ReadChar(FileHandle* handle) = 0;
  virtual char* ReadLine(char* buffer, int32_t size, FileHandle* handle) = 0;
  virtual bool FileExists(const char* path, bool option) = 0;
  virtual bool MakeDirectory(const char* path, bool categoryPath) = 0;
  virtual uint32_t Crc32OfHandle(FileHandle* handle) = 0;
  virtual uint32_t Crc32OfFile(const char* path) = 0;
  virtual bool GetMd5OfFile(const char* path, uint8_t md5[16]) = 0;
  virtual void ReservedC(int32_t value) { (void)value; }
  virtual int64_t ReadItems(void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) = 0;
  virtual uint64_t GetWriteTime(FileHandle* handle) = 0;
  virtual int64_t ReadBlock(void* buffer, int64_t length, FileHandle* handle) = 0;
  virtual PakFileEntry* GetHandleEntry(FileHandle* handle) = 0;
  virtual int64_t WriteFormatted(FileHandle* handle, const char* format, ...) = 0;
  virtual bool IsPakHandle(FileHandle* handle) = 0;
  virtual int32_t ReservedD(int32_t a, int32_t b) = 0;
  virtual int64_t ReservedE(int32_t value) { (void)value; return 0; }
  virtual void ReservedF() = 0;
  virtual bool ReservedG(int32_t value) = 0;
  virtual void SetOpenListener(IFileOpenListener* listener) = 0;
  virtual bool IsMounted(const char* path) = 0;
};
