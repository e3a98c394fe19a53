// The host-folder file system: one folder of the host mounted into the game file system.
//
// The mount table creates one per mounted folder, owns it and deletes it at unmount; the copy
// engine uses it as source or target of bulk copies. Every path of the mount is mapped to a path
// below the host folder ("host root") and opened relative to a descriptor of that folder, so that
// no path of the mount can reach outside it: ".." parts, and symbolic links that lead out of the
// folder, are refused with a logged error. It keeps no MD5 and no times of its own: those are the
// host's.
//
// Case: the host root keeps its case exactly (/home/Ann/Game stays so); names inside the mount are
// lower case, so files created through it get lower-case names on the host (but for a copy's file
// whose caller gives its spelling, such as the game client). A name that exists on
// the host in other case (a game file such as Lumenfield.exe) is still found, as the Windows file
// system ignores case: a part missing as spelled is matched against the folder's entries.
//
// Copies into the folder (the mount table's bulk copy and single-file copy) go through the copy
// targets below: an old file is replaced by a copy written beside it and renamed over it once
// whole, so a copy that fails leaves it as it was; a file with no old one is written in place.
#pragma once

#include <string>

#include "patcher/fs/file_system_io.h"

// Where one file of a copy lies in a host folder: worked out once, when its target is created
// (FileSystem::CreateCopyTarget), and carried by the copy to its data, its placing or its drop.
struct HostCopyPlace {
  std::string file;         // below the host root, as the host spells it (or will, once placed)
  std::string replacement;  // the copy written beside file until it is placed; empty: in place
  bool isNew = false;       // no old file was there when the target was created
  std::string stale;        // an old file of another case that file takes the place of: it moves
                            // to file's spelling just before the replacement is placed over it
  bool program = false;     // the caller runs it: it gets the execute bits whatever its bytes
  bool vouches = false;     // named after all others of its tree, it vouches for them: they and
                            // everything written before are on disc before it takes its name
};

class FileSystem : public IFileSystemIO {
 public:
  FileSystem();
  ~FileSystem() override;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Sets the file system up over hostPath (a folder; relative paths are taken from the current
  // folder). False for a path beginning with '.', or when the folder cannot be opened.
  bool Init(const char* hostPath, bool writable);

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
  // The host path of a path of this mount; empty (and an error logged) when the path would leave
  // the host root, by ".." or by a symbolic link on the way that leads out of it.
  CryStringT<char> ResolveHostPath(const char* mountPath) override;
  // Creates the folder that mountPath names below the host root, with its missing parents, by the
  // rules of Open: nothing is made outside the root, ".." and links leading out are refused and
  // logged. True when the folder exists afterwards, or when an entry of that name is in the way
  // (the Windows call reports such a name as existing).
  bool MakeFolders(const char* mountPath);
  bool Reserve(FileHandle* handle, int64_t size) override;
  // Whether the name of path (its last part) ends in the suffix of replacements, in any case: such
  // a file would take the place of another file's replacement, so copies leave it out.
  static bool IsReplacementName(const char* path);
  // Creates the empty target of a copy to path (open for reading and writing) and works out its
  // place, by the rules of Open (nothing outside the host root is touched):
  //   - an old file there (in any case) is replaced: the copy is written beside it, under its name
  //     as the host spells it with the suffix of replacements (a leftover of a killed copy there
  //     is removed first), and renamed over it by PlaceCopyTarget, taking the old file's
  //     permission bits (and the execute bits wherever they may be read, when it is a program);
  //   - where there is none, the file is created in place (exclusively, so nothing old is ever
  //     written over), or beside its place as above when `beside` asks for it (a file that may be
  //     seen only once whole, as a whole tree's last).
  // A new file takes the name of `spelling`'s last part when given (matched in any case), else the
  // lower-case name of path. A `program` (a file the caller runs, such as the game client) takes
  // it also where an old file spells it otherwise: that one is replaced under `spelling`, so that
  // no two remain. A program is always written beside its place and placed runnable, whatever
  // its bytes.
  // Null (and *place empty) when it cannot be made.
  FileHandle* CreateCopyTarget(const char* path, bool beside, const char* spelling, bool program,
                               HostCopyPlace* place);
  // Opens the target that CreateCopyTarget made again, for reading and writing, without truncating.
  FileHandle* ReopenCopyTarget(const HostCopyPlace& place);
  // Once the copy's data is written (the handle still open): a new file written in place that is
  // a program (ELF or "#!") may be run. A replacement gets its mode when it is placed.
  void FinishCopyTarget(FileHandle* handle, const HostCopyPlace& place);
  // Puts a replacement in its file's place (an old file of another case first takes the new
  // spelling, so that a kill in between leaves one file); true at once for a file written in place.
  bool PlaceCopyTarget(const HostCopyPlace& place);
  // Removes what the copy wrote: the replacement (the old file stays), or the new file written in
  // place. True when it is gone.
  bool DropCopyTarget(const HostCopyPlace& place);

 private:
  // The path of mountPath relative to the host root ("" for the root itself), lower case, with
  // empty and "." parts dropped. False (and an error logged) when it would leave the root.
  bool MapToRelative(const char* mountPath, CryStringT<char>* relative);
  // The same for a text already below the host root; original names the path in the log.
  bool RelativeParts(const char* original, const char* rest, CryStringT<char>* relative);
  // Open's last steps on the relative path actual, opened (fd) or not yet: folders made for a
  // writer, a regular file checked, the handle made.
  FileHandle* FinishOpen(const char* path, const std::string& actual, int fd, int oflags, bool writeIntent,
                         bool appendIntent);
  // A handle for a descriptor of a regular file (closed, and null, for anything else).
  FileHandle* MakeHandle(int fd, bool appendIntent);
  // Creates the relative file exclusively for a copy, its missing folders with it; a leftover
  // replacement in the way is removed first when `leftover` allows. -1 with errno.
  int CreateExclusive(const std::string& relative, bool leftover);
  void WalkHost(const std::string& folder, const std::string& hostPrefix, const CryStringT<char>& prefix,
                const CryStringT<char>& filter, int32_t depth, FindList* results);

  CryStringT<char> name_;         // the folder's own name when mounted writable, else empty
  CryStringT<char> hostRoot_;     // the host folder with a trailing '/', case kept
  CryStringT<char> mountPoint_;   // lower case
  CryStringT<char> rootDirName_;  // last folder name of hostRoot_, lower case
  int rootFd_ = -1;               // descriptor of the host folder; every path is opened below it
};

// The host folder behind a mount, or null when the mount is of another kind.
inline FileSystem* AsHostFolder(IFileSystemIO* fileSystem) {
  return fileSystem != nullptr && fileSystem->GetType() == kFsTypeHostFolder ? static_cast<FileSystem*>(fileSystem)
                                                                             : nullptr;
}
