/*
 * Serves file calls out of one mounted archive by turning a path into a record of its Pack. Open
 * cuts the mount point off the path, looks the record up or makes a placeholder for a new name,
 * and the handle then carries that record and a position through Read, Seek and Write. Changes to
 * records set shared atomic flags, and the destructor goes by them when it decides whether the
 * table must be written back. Init or InitWide has to succeed before files are opened, and
 * SetMountPoint settles which prefix is cut from paths.
 */
#include "patcher/fs/pak_file_system.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/path_helpers.h"
#include "common/log/log.h"
#include "common/text/utf8.h"
#include "patcher/fs/mount_table.h"

namespace {

using CryStr = CryStringT<char>;

// A null mode counts as having none of the letters, so strchr never sees it.
bool HasLetter(const char* mode, char letter) { return mode != nullptr && std::strchr(mode, letter) != nullptr; }

// A host path with '/' separators, runs of them as one, no trailing one; the case is kept (host
// paths are case-sensitive here, as the host-folder file system keeps its root).
std::string HostFolderText(const char* path) {
  // For example, "/a\\b//c/" becomes "/a/b/c": each backslash turns into '/' first, so mixed runs
  // collapse as well.
  std::string out;
  for (const char* p = path; *p; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // A lone '/' is the root folder and stays; cut to nothing, it would look to HostToMountPath like
  // a mount without a folder.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

PakFileSystem::PakFileSystem() = default;

PakFileSystem::~PakFileSystem() {
  // Nothing changed: the file is left as it is, so a kill during the unmount of a mount that only
  // read cannot harm it. Otherwise the table is rewritten in place: with the old header cleared
  // first, a write-back cut short leaves a file that does not open rather than one whose header
  // counts a half-written table.
  if (pack_.IsOpen() && !pack_.IsReadOnly() && WillWriteBack()) WriteBack();
  // Closing comes last because the write-back needs the archive still open.
  pack_.Close();
}

// The table is read only when the open worked, and a failure of either closes the pack again. The
// paths are set after both succeeded, so a failed Init leaves them as they were.
bool PakFileSystem::Init(const char* path, bool readOnly, MountProgress* progress) {
  if (path == nullptr) return false;
  if (!pack_.Open(path, readOnly ? Pack::kOpenReadOnly : 0) || !pack_.ReadRecordTable(progress)) {
    pack_.Close();
    return false;
  }
  pakPath_ = path;
  // Must follow the table read and come before any change, since it keeps the length and data end
  // that a later discard goes back to.
  NoteMountedHeader();
  CryStr dir, name;
  SplitPathDirName(pakPath_, dir, name);
  // The archive's own folder, in the same form HostToMountPath gives its argument, so that the two
  // can be compared byte by byte.
  pakFolder_ = HostFolderText(dir.c_str()).c_str();
  return true;
}

bool PakFileSystem::InitWide(const char16_t* path, bool readOnly, MountProgress* progress) {
  if (path == nullptr) return false;
  if (!pack_.Open(path, readOnly ? Pack::kOpenReadOnly : 0) || !pack_.ReadRecordTable(progress)) {
    pack_.Close();
    return false;
  }
  // The pack supplies the path as char text here, because the caller's is UTF-16 and the rest of
  // the class works on char strings.
  pakPath_ = pack_.GetPath();
  NoteMountedHeader();
  CryStr dir, name;
  SplitPathDirName(pakPath_, dir, name);
  pakFolder_ = HostFolderText(dir.c_str()).c_str();
  return true;
}

// The result points into the caller's path and lives no longer than it; null gives an empty name.
// The prefix is compared without regard to case, as SetMountPoint lowers its copy. With the mount
// point "/data", "/Data/ui/a.txt" first becomes "/ui/a.txt" and then "ui/a.txt". A path without
// the prefix only loses one leading '/'.
const char* PakFileSystem::StripMountPoint(const char* path) const {
  if (path == nullptr) return "";
  size_t n = static_cast<size_t>(mountPoint_.GetLength());
  if (n > 0 && strncasecmp(path, mountPoint_.c_str(), n) == 0) path += n;
  if (*path == '/') ++path;
  return path;
}

int32_t PakFileSystem::GetType() { return kFsTypePak; }
const char* PakFileSystem::GetName() { return "/"; }
const char* PakFileSystem::GetHostPath() { return pakPath_.c_str(); }
const char* PakFileSystem::GetMountPoint() { return mountPoint_.c_str(); }

void PakFileSystem::SetMountPoint(const char* mountPoint) {
  mountPoint_ = mountPoint != nullptr ? mountPoint : "";
  mountPoint_.ToLower();
}

// Mode letters decide what a missing record means: a pure read fails, while 'w' or 'a' gets a
// placeholder, so that opening alone adds nothing to the archive. The position starts at 0 in
// every mode. The caller gives the handle back through Close, which deletes it.
FileHandle* PakFileSystem::Open(const char* path, const char* mode, int32_t flags) {
  (void)flags;
  if (path == nullptr || mode == nullptr) return nullptr;
  bool writes = HasLetter(mode, 'w') || HasLetter(mode, 'a');
  if (writes && IsReadOnly()) return nullptr;
  if (!writes && !HasLetter(mode, 'r')) return nullptr;  // no r, w or a: not a mode
  const char* name = StripMountPoint(path);
  PakFileEntry* record = pack_.FindRecord(name);
  if (record == nullptr) {
    if (HasLetter(mode, 'r') && !writes) return nullptr;
    // Refused here rather than at the first write: a caller that reserves or copies into the
    // handle learns before it moves any data that the file cannot exist in the archive.
    const char* why = nullptr;
    // The check fills in why when it refuses, so the log line can print it.
    if (!PakIsCreatableRecordName(name, &why)) {
      K7Log(K7LOG_ERROR, "pack file(%s): file (%s) can not be created: %s", pakPath_.c_str(), name, why);
      return nullptr;
    }
    record = pack_.NewPlaceholder(name);
  }
  auto* handle = new FileHandle;
  handle->owner = this;
  handle->entry = record;
  handle->position = 0;
  return handle;
}

void PakFileSystem::Close(FileHandle** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  // Has to run before the handle is deleted, as the entry is reached through it.
  Pack::FreePlaceholder((*handle)->entry);  // an unused placeholder is no part of the archive
  delete *handle;
  *handle = nullptr;
}

bool PakFileSystem::RemoveFile(const char* path) {
  if (IsReadOnly() || path == nullptr) return false;
  if (!pack_.RemoveRecord(StripMountPoint(path))) return false;
  // Marked only after a record was really removed, so a miss does not cause a table rewrite at the
  // unmount.
  MarkChanged();
  return true;
}

// Refused whatever the arguments; files are removed one by one through RemoveFile.
bool PakFileSystem::RemoveDir(const char*, bool) { return false; }

// A missing file and an empty one both give 0. The "rb" mode keeps Open from making a placeholder
// for an unknown name.
int64_t PakFileSystem::GetFileSize(const char* path) {
  FileHandle* handle = Open(path, "rb", 0);
  if (handle == nullptr) return 0;
  int64_t size = GetHandleSize(handle);
  Close(&handle);
  return size;
}

int64_t PakFileSystem::GetHandleSize(FileHandle* handle) {
  if (handle == nullptr) return 0;
  return PakRecordFileSize(handle->entry);
}

int64_t PakFileSystem::Read(FileHandle* handle, void* buffer, int64_t length) {
  if (!Owns(handle) || buffer == nullptr) return 0;
  // The pack gets the position by address, so consecutive reads go on from where the last one
  // ended.
  return pack_.ReadEntryData(handle->entry, static_cast<char*>(buffer), length, &handle->position);
}

// The buffer passes to the caller, who must free it, also when the read comes back short: compare
// the return value with *size to notice that. For an empty file or a failed allocation the result
// is 0 and neither output is set.
int64_t PakFileSystem::ReadAll(FileHandle* handle, char** buffer, int64_t* size) {
  if (!Owns(handle) || buffer == nullptr || size == nullptr) return 0;
  int64_t fileSize = static_cast<int64_t>(handle->entry->fileSize);
  if (fileSize == 0) return 0;
  int64_t rounded = PakRoundUp(fileSize);
  char* data = static_cast<char*>(FsAllocBuffer(rounded));
  if (data == nullptr) return 0;
  // Zeroes the whole rounded buffer, so the bytes between the file's end and the rounded size are
  // defined.
  std::memset(data, 0, static_cast<size_t>(rounded));
  *buffer = data;
  *size = fileSize;
  return pack_.ReadEntryData(handle->entry, data, fileSize, &handle->position);
}

int64_t PakFileSystem::WriteBlock(const void* buffer, int64_t length, FileHandle* handle) {
  return Write(handle, buffer, length);
}

int64_t PakFileSystem::WriteItems(const void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) {
  if (itemSize <= 0 || count <= 0) return 0;
  int64_t total;
  // An overflowing product is refused, as a wrapped total would write the wrong number of bytes.
  if (__builtin_mul_overflow(itemSize, static_cast<int64_t>(count), &total)) return 0;
  // Counts whole items only: with items of 8 bytes and 20 bytes written, the result is 2.
  return Write(handle, buffer, total) / itemSize;
}

// Returns the bytes written, 0 on refusal. The checks come first, then the header is cleared, and
// only then may a record be added or data move; changing that order breaks the rule that a killed
// write leaves an archive that does not open.
int64_t PakFileSystem::Write(FileHandle* handle, const void* buffer, int64_t length) {
  if (IsReadOnly() || !Owns(handle) || buffer == nullptr) return 0;
  // A mount whose changes were discarded has its file back as mounted: nothing may land on it.
  if (discarded_.load(std::memory_order_acquire)) return 0;
  // No byte lands while the header on disc still describes the table of the mount.
  if (!ClearHeaderOnDisk()) return 0;
  const char* data = static_cast<const char*>(buffer);
  if (Pack::IsPlaceholder(handle->entry)) {
    // The length goes in by address, and the data write below uses the value left there. Only the
    // name of the placeholder is handed on to the new record.
    PakFileEntry* record = pack_.AddRecord(handle->entry->name, &length);
    if (record == nullptr) return 0;
    MarkChanged();
    // Set before the write is tried, so that a failed or partial write also counts and
    // DiscardChanges does not take the file for untouched.
    dataWritten_.store(true, std::memory_order_release);
    int64_t position = 0;
    int64_t written = pack_.WriteEntryData(record, data, length, &position);
    if (written == 0) return 0;  // the placeholder stays
    // Freed only now: its name was needed for AddRecord, and on a failed write the handle still
    // had to point at it.
    Pack::FreePlaceholder(handle->entry);
    handle->entry = record;
    handle->position = position;
    return written;
  }
  MarkChanged();
  dataWritten_.store(true, std::memory_order_release);
  return pack_.WriteEntryData(handle->entry, data, length, &handle->position);
}

// Only steps the position back; ch is returned but not stored, so the next read delivers the
// archive's own byte. At position 0 there is nothing to step back over.
int32_t PakFileSystem::UngetChar(int32_t ch, FileHandle* handle) {
  if (handle == nullptr || handle->position <= 0) return -1;
  --handle->position;
  return ch;
}

bool PakFileSystem::ReservedA(FileHandle*, int32_t) { return false; }
bool PakFileSystem::ReservedB(FileHandle*, int32_t) { return false; }

int64_t PakFileSystem::Tell(FileHandle* handle) { return handle == nullptr ? -1 : handle->position; }

// Allows targets from 0 up to and including the file size; otherwise it returns -1 and the
// position stays. In a file of 100 bytes, offset -10 from the end gives 90, and offset 1 from the
// end is refused.
int32_t PakFileSystem::Seek(FileHandle* handle, int64_t offset, int32_t origin) {
  if (!Owns(handle)) return -1;
  const int64_t fileSize = static_cast<int64_t>(handle->entry->fileSize);
  int64_t base;
  switch (origin) {
    case kFsSeekBegin: base = 0; break;
    case kFsSeekCurrent: base = handle->position; break;
    case kFsSeekEnd: base = fileSize; break;
    default: return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > fileSize) return -1;
  handle->position = target;
  return 0;
}

int32_t PakFileSystem::IsEof(FileHandle* handle) {
  if (!Owns(handle)) return 0;
  return handle->position >= static_cast<int64_t>(handle->entry->storedSize) ? 1 : 0;
}

// Reports success without touching the disc; the record table gets there through WriteBack or the
// unmount.
int32_t PakFileSystem::Flush(FileHandle*) { return 0; }

// Call it after the first Write or Reserve of a new file: both pass on only the placeholder's
// name, so times set earlier would stay with the placeholder. The same holds for SetMd5.
bool PakFileSystem::SetFileTimes(FileHandle* handle, const FileTimes* times) {
  if (IsReadOnly() || !Owns(handle) || times == nullptr) return false;
  handle->entry->creationTime = CvFileTimeToU64(times->creation);
  handle->entry->lastWriteTime = CvFileTimeToU64(times->lastWrite);
  MarkChanged();
  return true;
}

bool PakFileSystem::GetFileTimes(FileHandle* handle, FileTimes* times) {
  if (!Owns(handle) || times == nullptr) return false;
  times->creation = CvU64ToFileTime(handle->entry->creationTime);
  times->lastWrite = CvU64ToFileTime(handle->entry->lastWriteTime);
  return true;
}

bool PakFileSystem::GetFileInfo(FileHandle* handle, FileInfo* info) {
  if (!Owns(handle) || info == nullptr) return false;
  uint8_t md5[16];
  // Fetched into a local first, so a record without an MD5 makes the call fail with info
  // untouched.
  if (!GetMd5(handle, md5)) return false;
  GetFileTimes(handle, &info->times);
  info->size = handle->entry->fileSize;
  std::memcpy(info->md5, md5, 16);
  return true;
}

bool PakFileSystem::SetMd5(FileHandle* handle, const uint8_t md5[16]) {
  if (IsReadOnly() || !Owns(handle) || md5 == nullptr) return false;
  PakRecordSetMd5(handle->entry, md5);
  MarkChanged();
  return true;
}

bool PakFileSystem::GetMd5(FileHandle* handle, uint8_t md5[16]) {
  if (!Owns(handle)) return false;
  return PakRecordGetMd5(handle->entry, md5);
}

// Speaks for the kind of file system, not the single file: GetMd5 can still fail for a record
// whose MD5 was never set.
bool PakFileSystem::StoresMd5(FileHandle*) { return true; }

CryStr PakFileSystem::FindFiles(const char* pattern, FindList* results, int32_t depth) {
  if (pattern == nullptr || results == nullptr) return CryStr();
  // Skips by length alone, without comparing the text, and the minimum keeps a short pattern from
  // being overrun.
  size_t skip = std::min(std::strlen(pattern), static_cast<size_t>(mountPoint_.GetLength()));
  CryStr rest = NormalizeMountPath(CryStr(pattern + skip));
  int dot = rest.FindChar('.');
  // With a depth of 0 or more, a dot must follow a '*': "*.txt" goes on to the search, while
  // "a.txt" yields an empty result.
  if (depth >= 0 && dot >= 0 && (dot == 0 || rest.c_str()[dot - 1] != '*')) return CryStr();
  CryStr name(StripMountPoint(rest.c_str()));
  pack_.FindFiles(name.c_str(), results, depth);
  return name;
}

// With the archive in "/a/b", "/a/b/UI/X.txt" leaves "/ui/x.txt", which is joined to the mount
// point. The folder part must match in case; only the rest is lowered, and only A to Z, so UTF-8
// bytes pass unchanged. Paths outside the folder give an empty string.
CryStr PakFileSystem::HostToMountPath(const char* hostPath) {
  if (hostPath == nullptr) return CryStr();
  std::string text = HostFolderText(hostPath);
  size_t n = static_cast<size_t>(pakFolder_.GetLength());
  if (n == 0 || text.size() < n || text.compare(0, n, pakFolder_.c_str()) != 0) return CryStr();
  // "/a/bc" does not lie in "/a/b".
  if (text.size() > n && text[n] != '/' && pakFolder_.c_str()[n - 1] != '/') return CryStr();
  std::string rest = text.substr(n);
  for (char& c : rest) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return JoinPath(mountPoint_, CryStr(rest.c_str()));
}

const char* PakFileSystem::MatchHostPath(const char* hostPath, int32_t length, int32_t* prefixLength) {
  int n = pakFolder_.GetLength();
  // Returns before prefixLength is touched; the later exits set it, to 0 when nothing matched.
  if (hostPath == nullptr || length < n) return nullptr;
  if (n > 0 && std::strncmp(hostPath, pakFolder_.c_str(), static_cast<size_t>(n)) == 0) {
    if (prefixLength != nullptr) *prefixLength = n;
    return mountPoint_.c_str();
  }
  if (prefixLength != nullptr) *prefixLength = 0;
  return nullptr;
}

// Swaps the handle over to a record with room for size bytes; no data is written and the position
// is kept.
bool PakFileSystem::Reserve(FileHandle* handle, int64_t size) {
  if (IsReadOnly() || !Owns(handle)) return false;
  PakFileEntry* record = pack_.AddRecord(handle->entry->name, &size);
  if (record == nullptr) return false;
  MarkChanged();
  // AddRecord can return the very record the handle holds, which must then not be freed.
  if (record != handle->entry) Pack::FreePlaceholder(handle->entry);
  handle->entry = record;
  return true;
}
