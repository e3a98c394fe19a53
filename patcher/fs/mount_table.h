// The mount table: the patcher's one process-wide game file system.
//
// DuskmereFileSystem keeps the table of mounts (mount point -> host-folder or pak file system,
// owned), routes every path and handle operation to the file system that owns it, maps relative
// paths to category paths, measures the install volume's sector size, hands out the 4096-aligned
// buffers that all file-system code uses, and offers the composite operations (whole-file CRC-32,
// single-file copy, line reading, formatted writing, sorted one-level search). The patch worker
// creates it with CreateDuskmereFileSystem and the shut-down deletes it with
// DestroyDuskmereFileSystem; everything else reaches it through GetDuskmereFileSystem().
//
// Host paths and mount paths. On Windows a host path begins with a drive letter and so can never
// be taken for a mount path. Here both begin with '/', so this rule keeps them apart:
//   A path is a host path or a mount path by the argument it is passed in, never by its text.
//   Host paths enter only through the arguments named hostPath (Mount, MountWide, MountAlias,
//   SetRootPath, SetUserPath, SetUccPath, SetScreenShotsPath, MountDirectoryByName,
//   HostToMountPath, MatchHostPath) and leave only through GetHostPath, ResolveHostPath and
//   MountPathToHostPath. Every other path argument (Open, RemoveFile, RemoveDir, GetFileSize,
//   FileExists, FindFiles, FindFirst, Crc32OfFile, ResolvePath, ...) is a mount path or a category
//   path, even when a host folder of the same name exists: "/tmp/x" is the file x of the mount
//   "/tmp", never the host's /tmp/x. (The drive-letter step of the path resolution has nothing to
//   match here: a path whose second character is ':' is still mapped through HostToMountPath.)
//
// Containment: every operation that acts on the host through a path (Open and the operations
// built on it, RemoveFile, RemoveDir, FindFiles, MakeDirectory) acts only inside the host folder of
// the mount the path routes to, and MountPathToHostPath hands out only host paths inside it: ".."
// and symbolic links that lead out are refused and logged. MakeDirectory therefore needs a
// host-folder mount; the current folder plays no part.
//
// Case: mount points are stored in lower case and paths are normalised to lower case before
// lookup. UnmountByName lower-cases its argument as Mount does, so a mount made as "/USER" is
// found by "/user" and by "/USER" alike.
//
// Concurrency: no lock. Mounting and unmounting happen on one thread while no copy runs; copy
// workers route their own handles and paths concurrently and only read the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/singleton.h"
#include "common/system/std_thread.h"
#include "patcher/fs/copy_port.h"
#include "patcher/fs/file_system_io.h"
#include "patcher/fs/host_file_system.h"
#include "patcher/fs/progress_counter.h"

// One bulk operation's own state, made by the operation for its length and reached by each of its
// tasks, so that nothing of one copy stays on the shared file-system object.
struct CopyJob {
  IFileSystemIO* source = nullptr;
  IFileSystemIO* target = nullptr;
  // ReplaceTree: no old host file is replaced until every file arrived.
  bool wholeTree = false;
};

// One file of a bulk operation and what a copy worker does with it next (copy_engine.cpp).
struct CopyTask {
  enum Kind : int32_t {
    kDropped = 0,  // failed or dropped; not posted again
    kNone = 1,     // a new task: the worker does nothing with it
    kReserve = 2,  // create the target and reserve the source's size
    kCopy = 3,     // copy the data with times and MD5
    kRemove = 4,   // remove the target file
    kVerify = 7,   // check the target's data against its stored MD5
  };
  int32_t kind = kNone;
  CopyJob* job = nullptr;  // the copy or verification it belongs to (not for kRemove)
  FileHandle* source = nullptr;
  FileHandle* target = nullptr;
  CryStringT<char> sourcePath;
  CryStringT<char> targetPath;
  // Into a host folder, the file that a whole tree places after all others: it is written beside
  // its place even when new, so that it is never seen before it is whole.
  bool last = false;
  // Into a host folder, ReplaceTree's name for the file as the caller spells it (`last` or a
  // program); empty: none.
  CryStringT<char> spelling;
  // Into a host folder, one of ReplaceTree's programs: written beside, placed runnable.
  bool program = false;
  // Into a host folder: where the target lies, worked out once by the reserve pass.
  HostCopyPlace place;
  int64_t size = -1;  // the source's size as the reserve pass saw it
};

// A kind-4 task for path.
CopyTask MakeRemoveTask(const char* path);
// Whether two pak handles' records hold the same stored size and MD5.
bool HandlesHaveSameContent(FileHandle* a, FileHandle* b);

class DuskmereFileSystem : public singleton<DuskmereFileSystem>, public IDuskmereFileSystem {
 public:
  DuskmereFileSystem();
  ~DuskmereFileSystem() override;
  DuskmereFileSystem(const DuskmereFileSystem&) = delete;
  DuskmereFileSystem& operator=(const DuskmereFileSystem&) = delete;

  // IFileSystemIO: the table's own answers and the forwarding of paths and handles.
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

  // IDuskmereFileSystem.
  void SetRootPath(const char* path) override;
  const char* GetRootPath() override;
  void SetUserPath(const char* hostPath) override;
  const char* GetUserPath() override;
  void MountDirectoryByName(const char* hostPath) override;
  const char* GetDirectoryByNamePrefix() override;
  void SetScreenShotsPath(const char* hostPath) override;
  const char* GetScreenShotsPath() override;
  void SetUccPath(const char* hostPath) override;
  const char* GetUccPath() override;
  IFileSystemIO* MountAlias(const char* hostPath, const char* mountPoint) override;
  void MountScriptsDev(const char* relativeHostPath) override;
  const char* GetScriptsDevMountPoint() override;
  const char* ResolvePath(const char* path, char* out, int32_t flags, int32_t ignored) override;
  void ResolvePathInPlace(CryStringT<char>& path, int32_t flags) override;
  bool IsAbsolutePath(const char* path) override;
  CryStringT<char> MountPathToHostPath(const char* path, int32_t flags) override;
  IFileSystemIO* MountWide(const char* mountPoint, const char16_t* hostPath, bool writable,
                           MountProgress* progress) override;
  IFileSystemIO* Mount(const char* mountPoint, const char* hostPath, bool writable,
                       MountProgress* progress) override;
  bool Unmount(IFileSystemIO* fileSystem) override;
  bool UnmountByName(const char* mountPoint) override;
  // 4096-aligned buffer of size bytes (64-bit sizes); null when it cannot be had.
  void* AllocBuffer(int64_t size) override;
  void FreeBuffer(void** buffer) override;
  uint32_t AlignSize(uint32_t size) override;
  FindList* FindFirst(const char* pattern, FindPosition* position) override;
  int32_t FindNext(FindList* search, FindPosition* position) override;
  int32_t FindClose(FindList* search) override;
  int32_t ReadChar(FileHandle* handle) override;
  char* ReadLine(char* buffer, int32_t size, FileHandle* handle) override;
  bool FileExists(const char* path, bool option) override;
  bool MakeDirectory(const char* path, bool categoryPath) override;
  uint32_t Crc32OfHandle(FileHandle* handle) override;
  uint32_t Crc32OfFile(const char* path) override;
  bool GetMd5OfFile(const char* path, uint8_t md5[16]) override;
  int64_t ReadItems(void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) override;
  uint64_t GetWriteTime(FileHandle* handle) override;
  int64_t ReadBlock(void* buffer, int64_t length, FileHandle* handle) override;
  PakFileEntry* GetHandleEntry(FileHandle* handle) override;
  int64_t WriteFormatted(FileHandle* handle, const char* format, ...) override;
  bool IsPakHandle(FileHandle* handle) override;
  int32_t ReservedD(int32_t a, int32_t b) override;
  void ReservedF() override;
  bool ReservedG(int32_t value) override;
  void SetOpenListener(IFileOpenListener* listener) override;
  bool IsMounted(const char* path) override;

  // Two mappings offered beside ResolvePath; nothing routes through them.
  // The simpler category mapping: lower case, '\\' as '/', one '/' for each run of separators; a
  // path with a drive letter and colon is mapped through the mounts' MatchHostPath (the name a
  // mount answers joined to the rest); once SetRootPath has run, "game/" is put in front unless the
  // flags are exactly ResolveKeepPath or the path begins with game/, editor/, user/, ucc/,
  // profiler/ or addon/. The result goes into out (kFsMaxPath characters, cut to fit); returns out,
  // null for a null out.
  const char* ResolvePathSimple(const char* path, char* out, int32_t flags);
  // Only the scripts_dev step of ResolvePath: while "/scripts_dev" is mounted, a path that begins
  // with game/scripts/ (in any case) has every "game/scripts" replaced by "/scripts_dev"; any other
  // path is copied unchanged. Into out (kFsMaxPath characters, cut to fit); returns out, null for a
  // null out.
  const char* ResolveScriptsDevPath(const char* path, char* out);

  // Operations of the patch run and the copy engine.
  // Whether path lies on a local file system able to hold the install (the Windows check asked
  // for NTFS): ext2/3/4, xfs, btrfs, f2fs, tmpfs, overlay or zfs. False for FAT-family, network
  // and FUSE file systems and when the path cannot be queried.
  static bool IsNtfsVolume(const char* path);
  // Copies one file between mounts in chunks, with its times and MD5. False for equal paths, a
  // source that cannot be opened, an empty source (the target is left empty) or a short write.
  // Into a host folder as a bulk copy does: an old file is replaced by a copy written beside it
  // and renamed over it once whole (a copy that fails leaves it as it was), a new file is written
  // in place (removed again when the copy fails) and may be run when it is a program.
  bool CopySingleFile(const char* sourcePath, const char* targetPath);
  uint32_t GetSectorSize() const { return sectorSize_; }
  // Bytes left from the position to the end, -1 when none or for a null handle.
  int64_t GetRemainingSize(FileHandle* handle);
  // The host path of a handle's file system; null for a null handle.
  const char* GetHandleHostPath(FileHandle* handle);
  // The descriptor behind a handle: a host-folder file's own, a pak record's archive file; -1
  // otherwise.
  int GetHostDescriptor(FileHandle* handle);
  // Makes a new, empty pak archive at a host path (an existing file there is deleted first).
  static bool CreatePak(const char* hostPath, bool option);

  // Bulk copy and verify (copy_engine.cpp). One bulk operation runs at a time; a second one is
  // refused. Copies: every file below sourceRoot to the same relative path below targetRoot,
  // created and reserved first, then copied in 4 MiB blocks with its times and MD5 (a pak target
  // gets the source's stored digest, else the digest of the copied bytes). The result is false
  // when the operation is refused or any file failed; the other files are copied. Names with "."
  // or ".." parts are refused before anything is written. A file that a pak on either side could
  // never serve (a name that begins with '.', as .gitignore in an archive from another tool) is
  // left out and named in the log, and so is, into a host folder, a file whose name ends in the
  // suffix of the folder's replacements (FileSystem::IsReplacementName).
  // Into a pak from a pak, a record that carries a stored MD5 is read through and checked against
  // it before anything of the target is prepared: one whose bytes do not match fails ("digest
  // mismatch"), and the target is then left exactly as it was (LastCopyFoundDamagedSource). A pak
  // target that did not receive every file is never written back; a failed file is removed.
  // Into a host folder an old file is replaced by a copy written beside it and renamed into place
  // once whole, so a file that fails keeps its old bytes; a file with no old one is written in
  // place and removed when it fails, and a new program may be run (FileSystem::CreateCopyTarget).
  bool CopyTree(const char* sourceRoot, const char* targetRoot);
  // CopyTree for files that belong together, such as a game client's: into a host folder no old
  // file is replaced until every file has arrived, and then all are renamed into place, the one
  // at the relative name `last` (when given) after all others. That one is always written beside
  // its place, also when it is new (then under the name `last` spells), so it is never seen
  // before the rest is in place. When any file fails, every replacement is dropped and every new
  // file written in place is removed: the folder keeps exactly its old files. Into a pak the same
  // as CopyTree.
  // `programs` are relative names that the caller runs (a game client), as it spells them: each
  // such file takes that spelling, also where an old file spells it otherwise (which is then
  // replaced, not kept beside it), is written beside its place and placed runnable whatever its
  // bytes.
  bool ReplaceTree(const char* sourceRoot, const char* targetRoot, const char* last,
                   const std::vector<const char*>& programs = {});
  bool CopyList(const std::vector<CryStringT<char>>& names, const char* sourceRoot, const char* targetRoot);
  bool CopyPairs(const std::vector<std::pair<CryStringT<char>, CryStringT<char>>>& pairs, const char* sourceRoot,
                 const char* targetRoot);
  // listPath is a host path of a text line list.
  bool CopyListFile(const char* listPath, const char* sourceRoot, const char* targetRoot);
  // Removes the files named by the lines of a host list file; each line is a mount path.
  bool RemoveListed(const char* listPath);
  bool RemoveTree(const char* root);
  // Checks every file of a pak mount against its stored MD5; true only when all match.
  bool HashVerify(const char* root);
  bool StartCopyWorkers();
  bool PostCopyTasks(std::vector<CopyTask>& tasks);
  void StopCopyWorkers();
  // Asks the workers to stop at their next task or block; a file they cut has failed.
  void TerminateCopyWorkers();
  // Between the reserve and the data pass: a pak target clears its on-disk header (so the file
  // cannot be opened with half-written data) and grows to the end of its reserved data; false
  // when the space cannot be had. Nothing to do for other targets.
  static bool PrepareCopyTarget(IFileSystemIO* target);
  ProgressCounter* GetProgressCounter() { return &progress_; }
  uint64_t GetBytesCopied() const { return bytesCopied_.load(std::memory_order_relaxed); }
  // Whether the last bulk operation failed a file because its pak source's bytes did not match
  // the stored digest (a damaged source, not a full disk or a stop); reset when one begins.
  bool LastCopyFoundDamagedSource() const { return damagedSource_.load(std::memory_order_acquire); }

  // The file system that owns a normalised mount path: "/" + its first folder name, else the
  // whole path, else "/"; null when none.
  IFileSystemIO* FindMount(const char* normalisedPath);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Table = std::unordered_map<std::string, IFileSystemIO*, KeyHash, std::equal_to<>>;

  IFileSystemIO* Lookup(std::string_view key) const;
  // The mount path that every path operation works on: the category mapping, then the mount-path
  // normalisation. False for a null path, one too long for the path buffer, or one that resolves
  // to a relative text ('.').
  bool PrepareMountPath(const char* path, int32_t flags, CryStringT<char>* prepared);
  // ResolvePath into out (kFsMaxPath characters): the category mapping runs on the whole text and
  // only its result is cut to the buffer. Returns the result's full length.
  size_t ResolveInto(const char* path, char* out, int32_t flags);
  // ResolvePath into out (kFsMaxPath characters); false when the result had to be cut to fit.
  bool ResolveWhole(const char* path, char* out, int32_t flags);
  // The scripts_dev step of the category mapping, on text in place.
  void RedirectScriptsDev(CryStringT<char>* text) const;
  IFileSystemIO* InsertMount(const char* mountPoint, const char* hostPathForLog, IFileSystemIO* fileSystem);
  // The user, UCC and screenshot folders: unmounts `previous` (when given), mounts hostPath
  // read-only at mountPoint and keeps the mount's host path in *kept. An empty hostPath does nothing.
  void MountKnownFolder(const char* hostPath, const char* previous, const char* mountPoint,
                        CryStringT<char>* kept);

  // Copy engine (copy_engine.cpp).
  static void CopyWorker(DuskmereFileSystem* self);
  static void ProgressReporter(DuskmereFileSystem* self);
  // CopyTree and ReplaceTree; wholeTree: no host file replaced until all arrived.
  bool CopyTreeOf(const char* sourceRoot, const char* targetRoot, bool wholeTree, const char* last,
                  const std::vector<const char*>& programs);
  // A task of job that copies sourcePath to targetPath, appended to tasks; nothing when the file
  // is left out (logged): a pak on either side could never serve it, or its name would take the
  // place of a host file's replacement.
  void AddCopyTask(std::vector<CopyTask>* tasks, CopyJob* job, CryStringT<char> sourcePath,
                   CryStringT<char> targetPath);
  // The reserve pass, the target's preparation and the data pass over job's tasks, with the
  // reporter.
  bool RunCopyPasses(std::vector<CopyTask>& tasks, const CopyJob& job);
  // After the data pass of a whole-tree copy into a host folder: when every file arrived, each
  // replacement is put in place (the task marked last after all others); else, or once that
  // fails, the replacements left are dropped and the new files written in place removed. True
  // when every file is in place.
  bool PlaceWholeTree(std::vector<CopyTask>& tasks, const CopyJob& job, bool arrived);
  // One run of the pool over tasks (start, post, stop).
  void RunPool(std::vector<CopyTask>& tasks);
  // The destructor's end of a running operation: workers and reporter stopped, port released.
  void EndCopyEngine();
  bool BeginBulkOperation();
  void EndBulkOperation();
  // Ends the bulk operation its owner began when it goes out of scope.
  struct BulkOperationEnd {
    DuskmereFileSystem* self;
    ~BulkOperationEnd() { self->EndBulkOperation(); }
  };
  // The prepared roots of a copy between two mounts and their file systems; false when either root
  // is refused or unmounted, or both are the same.
  bool PrepareCopyRoots(const char* sourceRoot, const char* targetRoot, CryStringT<char>* source,
                        CryStringT<char>* target, IFileSystemIO** sourceFs, IFileSystemIO** targetFs);
  void StopReporter();
  // Copy-task steps of a worker; false when the task failed.
  bool OpenTaskFiles(CopyTask* task, bool create);
  bool ReserveTask(CopyTask* task);
  // Into a pak from a pak: drops, failed and logged, every task whose source record's bytes do not
  // match its stored digest (sets damagedSource_); on threads of its own, before the reserve pass.
  void CheckSourceDigests(std::vector<CopyTask>& tasks, const CopyJob& job);
  // Whether an open source record's bytes match its stored digest (true for a record without one);
  // the source is read to its end. Safe from several threads, one task each.
  bool SourceMatchesDigest(CopyTask* task, void* buffer, const char** failure);
  bool CopyTaskData(CopyTask* task, void* buffer, int64_t* amount);
  bool VerifyTask(CopyTask* task, void* buffer);
  void DropFailedTarget(CopyTask* task, const char* why);

  std::unique_ptr<CopyPort> completionPort_;
  int32_t workerCount_ = 1;
  std::vector<CvThread> workerThreads_;
  CvThread progressThread_;
  std::atomic<bool> reporterStop_{false};
  std::atomic<bool> stopWorkers_{false};
  std::atomic<bool> operationRunning_{false};
  std::atomic<uint64_t> bytesCopied_{0};
  std::atomic<uint32_t> taskCount_{0};
  std::atomic<uint32_t> tasksDone_{0};
  std::atomic<uint32_t> tasksFailed_{0};
  std::atomic<bool> damagedSource_{false};
  ProgressCounter progress_;

  Table mounts_;
  uint32_t sectorSize_ = 0;
  uint32_t bufferAlignment_ = 4096;
  CryStringT<char> rootName_;
  CryStringT<char> userPath_;
  CryStringT<char> byNamePrefix_;
  CryStringT<char> uccPath_;
  CryStringT<char> screenShotsPath_;
  CryStringT<char> scriptsDevMountPoint_;
  IFileOpenListener* openListener_ = nullptr;
};

// The process-wide instance. Create returns false (and does nothing) when it exists already;
// Destroy deletes it (every mounted file system with it) and does nothing when there is none.
bool CreateDuskmereFileSystem();
void DestroyDuskmereFileSystem();
DuskmereFileSystem* GetDuskmereFileSystem();

// The sector size that the instance measured at construction, for the pak engine (0 before).
uint32_t GetFileSystemSectorSize();

// 4096-aligned buffers with 64-bit sizes, the same as the instance's AllocBuffer/FreeBuffer;
// the host-folder and pak file systems use them directly.
void* FsAllocBuffer(int64_t size);
void FsFreeBuffer(void* buffer);
