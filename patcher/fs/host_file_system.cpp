#include "patcher/fs/host_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/path_helpers.h"
#include "common/file/file_time.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"

namespace {

using CryStr = CryStringT<char>;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

CryStr LowerCopy(const char* text) {
  CryStr result(text);
  result.ToLower();
  return result;
}

// Whether text begins with prefix, ignoring ASCII case, and the match ends at a path boundary
// (so the mount point "/game" does not take "/gamedata/x").
bool StartsWithPathPrefix(const char* text, const CryStr& prefix) {
  int n = prefix.GetLength();
  if (n == 0 || strncasecmp(text, prefix.c_str(), static_cast<size_t>(n)) != 0) return false;
  char last = prefix.c_str()[n - 1];
  char next = text[n];
  return last == '/' || next == '\0' || next == '/' || next == '\\';
}

// Host path text: '\\' to '/', runs of separators as one; the case is kept.
std::string HostText(const char* path) {
  std::string out;
  for (const char* p = path; *p; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Windows-style name match: '*' any run, '?' one character, ASCII case ignored; "*.*" is all.
bool WildcardMatch(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*.*") == 0) return true;
  const char* starP = nullptr;
  const char* starN = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starP = pattern++;
      starN = name;
    } else if (*pattern == '?' || AsciiLower(*pattern) == AsciiLower(*name)) {
      ++pattern;
      ++name;
    } else if (starP) {
      pattern = starP + 1;
      name = ++starN;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void LogEscape(const char* path, const CryStr& hostRoot) {
  K7Log(K7LOG_ERROR, "refused path (%s): it leads out of the mounted folder (%s)", path ? path : "",
        hostRoot.c_str());
}

// Appends one relative part to a folder path ("" is the root).
std::string JoinRelative(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder + "/" + name;
}

}  // namespace

FileSystem::FileSystem() = default;

FileSystem::~FileSystem() { host_io::CloseDescriptor(rootFd_); }

bool FileSystem::Init(const char* hostPath, bool writable) {
  if (hostPath == nullptr || hostPath[0] == '.' || hostPath[0] == '\0') return false;
  std::string text = HostText(hostPath);
  if (text[0] != '/') {
    // A relative folder is the one that the mount checked: below the current folder.
    char cwd[kFsMaxPath * 4] = {};
    if (!CvGetCurrentDirectory(sizeof cwd, cwd)) return false;
    text = HostText((std::string(cwd) + "/" + text).c_str());
  }
  // The folder opened is the one the root text names (separators normalised, as Mount checked it).
  int fd = host_io::OpenFolder(text.c_str());
  if (fd < 0) return false;
  host_io::CloseDescriptor(rootFd_);
  rootFd_ = fd;
  hostRoot_ = AddTrailingSlash(CryStr(text.c_str()));
  rootDirName_ = GetLastDirectoryName(hostRoot_.c_str());
  rootDirName_.ToLower();
  name_ = writable ? rootDirName_ : CryStr();
  return true;
}

int32_t FileSystem::GetType() { return kFsTypeHostFolder; }
const char* FileSystem::GetName() { return name_.c_str(); }
const char* FileSystem::GetHostPath() { return hostRoot_.c_str(); }
const char* FileSystem::GetMountPoint() { return mountPoint_.c_str(); }

void FileSystem::SetMountPoint(const char* mountPoint) { mountPoint_ = LowerCopy(mountPoint); }

bool FileSystem::MapToRelative(const char* mountPath, CryStr* relative) {
  if (mountPath == nullptr) return false;
  const char* rest = mountPath;
  CryStr named = JoinPath(mountPoint_, name_);
  if (!name_.IsEmpty() && StartsWithPathPrefix(mountPath, named)) {
    rest = mountPath + named.GetLength();
  } else if (StartsWithPathPrefix(mountPath, mountPoint_)) {
    rest = mountPath + mountPoint_.GetLength();
  }
  return RelativeParts(mountPath, rest, relative);
}

bool FileSystem::RelativeParts(const char* original, const char* rest, CryStr* relative) {
  std::string out;
  const char* p = rest;
  while (*p) {
    while (*p == '/' || *p == '\\') ++p;
    const char* start = p;
    while (*p && *p != '/' && *p != '\\') ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 0 || (n == 1 && start[0] == '.')) continue;
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      LogEscape(original, hostRoot_);
      return false;
    }
    if (!out.empty()) out.push_back('/');
    for (size_t i = 0; i < n; ++i) out.push_back(AsciiLower(start[i]));
  }
  relative->AssignChars(out.data(), static_cast<int>(out.size()));
  return true;
}

CryStr FileSystem::ResolveHostPath(const char* mountPath) {
  CryStr relative;
  if (rootFd_ < 0 || !MapToRelative(mountPath, &relative)) return CryStr();
  // The caller acts on the host path itself, without this mount's checks: a link on the way that
  // leads out would take it outside.
  if (!host_io::StaysBeneath(rootFd_, relative.c_str())) {
    LogEscape(mountPath, hostRoot_);
    return CryStr();
  }
  return JoinPath(hostRoot_, relative);
}

bool FileSystem::MakeFolders(const char* mountPath) {
  CryStr relative;
  if (rootFd_ < 0 || !MapToRelative(mountPath, &relative)) return false;
  std::string actual(relative.c_str());
  host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual);
  if (host_io::MakeFoldersBeneath(rootFd_, actual.c_str())) return true;
  if (errno == EXDEV || errno == ELOOP) {
    LogEscape(mountPath, hostRoot_);
    return false;
  }
  int existing = host_io::OpenBeneath(rootFd_, actual.c_str(), O_PATH, 0);
  if (existing < 0) return false;
  host_io::CloseDescriptor(existing);
  return true;
}

namespace {

// The open(2) flags of a mode text, and whether it writes or appends; false for no mode.
bool ModeFlags(const char* mode, int* oflags, bool* writeIntent, bool* appendIntent) {
  int access = 0;
  int openFlags = cv_mode2flags(mode, &access);
  if (openFlags < 0) return false;
  *writeIntent = access == 2 || access == 3;
  *appendIntent = access == 4;
  *oflags = O_NONBLOCK;  // a FIFO below the folder must not block the open
  switch (openFlags & CV_OPEN_ACCESS_MASK) {
    case CV_OPEN_WRITE: *oflags |= O_WRONLY; break;
    case CV_OPEN_READWRITE: *oflags |= O_RDWR; break;
    default: *oflags |= O_RDONLY; break;
  }
  if (openFlags & CV_OPEN_CREATE) *oflags |= O_CREAT | ((openFlags & CV_OPEN_EXCLUSIVE) ? O_EXCL : O_TRUNC);
  return true;
}

// Appended to a file's name for its replacement while that is written (CreateCopyTarget).
constexpr char kReplacementSuffix[] = ".cvnew";

}  // namespace

FileHandle* FileSystem::Open(const char* path, const char* mode, int32_t flags) {
  (void)flags;
  int oflags = 0;
  bool writeIntent = false, appendIntent = false;
  if (path == nullptr || mode == nullptr || rootFd_ < 0 || !ModeFlags(mode, &oflags, &writeIntent, &appendIntent)) {
    return nullptr;
  }
  CryStr relative;
  if (!MapToRelative(path, &relative) || relative.IsEmpty()) return nullptr;
  std::string actual(relative.c_str());
  // A file made here takes the case of one that exists already, as on a file system that ignores
  // case: writing "bin32/lumenfield.exe" replaces "bin32/Lumenfield.exe" instead of adding a twin.
  if (oflags & O_CREAT) host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual);
  int fd = host_io::OpenBeneath(rootFd_, actual.c_str(), oflags, 0644);
  if (fd < 0 && errno == ENOENT && host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual)) {
    fd = host_io::OpenBeneath(rootFd_, actual.c_str(), oflags, 0644);
  }
  return FinishOpen(path, actual, fd, oflags, writeIntent, appendIntent);
}

FileHandle* FileSystem::FinishOpen(const char* path, const std::string& actual, int fd, int oflags, bool writeIntent,
                                   bool appendIntent) {
  if (fd < 0 && errno != EXDEV && writeIntent) {
    size_t slash = actual.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (host_io::MakeFoldersBeneath(rootFd_, actual.substr(0, slash).c_str())) {
        fd = host_io::OpenBeneath(rootFd_, actual.c_str(), oflags, 0644);
      }
    }
  }
  if (fd < 0) {
    if (errno == EXDEV) LogEscape(path, hostRoot_);
    return nullptr;
  }
  return MakeHandle(fd, appendIntent);
}

FileHandle* FileSystem::MakeHandle(int fd, bool appendIntent) {
  if (fd < 0) return nullptr;
  if (!host_io::IsRegularFile(fd)) {
    host_io::CloseDescriptor(fd);
    return nullptr;
  }
  // Regular files ignore O_NONBLOCK for their transfers; clear it anyway for clarity.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle* handle = new FileHandle;
  handle->owner = this;
  handle->hostHandle = fd;
  if (appendIntent) {
    int64_t size = host_io::DescriptorSize(fd);
    handle->position = size > 0 ? size : 0;
  }
  return handle;
}

bool FileSystem::IsReplacementName(const char* path) {
  if (path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  const size_t length = std::strlen(name);
  const size_t suffix = sizeof kReplacementSuffix - 1;
  return length > suffix && strcasecmp(name + length - suffix, kReplacementSuffix) == 0;
}

int FileSystem::CreateExclusive(const std::string& relative, bool leftover) {
  const int oflags = O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK;
  int fd = host_io::OpenBeneath(rootFd_, relative.c_str(), oflags, 0644);
  if (fd < 0 && errno == ENOENT) {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos && host_io::MakeFoldersBeneath(rootFd_, relative.substr(0, slash).c_str())) {
      fd = host_io::OpenBeneath(rootFd_, relative.c_str(), oflags, 0644);
    }
  }
  // A replacement left by a copy that was killed may carry the read-only mode of its old file,
  // which a user who is not root could never open again: it is made anew.
  if (fd < 0 && errno == EEXIST && leftover && host_io::RemoveFileBeneath(rootFd_, relative.c_str())) {
    fd = host_io::OpenBeneath(rootFd_, relative.c_str(), oflags, 0644);
  }
  return fd;
}

FileHandle* FileSystem::CreateCopyTarget(const char* path, bool beside, const char* spelling, bool program,
                                         HostCopyPlace* place) {
  if (place == nullptr) return nullptr;
  *place = HostCopyPlace();
  CryStr mapped;
  if (path == nullptr || rootFd_ < 0 || !MapToRelative(path, &mapped) || mapped.IsEmpty()) return nullptr;
  // One look for an old file, in any case, as a file system that ignores case would find it: its
  // folder is listed only when the name is missing as spelled.
  std::string file;
  bool exists = false;
  host_io::MatchCaseBeneath(rootFd_, mapped.c_str(), &file, &exists);
  // A new file takes the caller's spelling. The name the caller runs a program by is the one it
  // must have: an old file in other case (as an older extraction left it) is moved to it when the
  // copy is placed.
  std::string stale;
  if (spelling != nullptr && *spelling != '\0') {
    const size_t slash = file.rfind('/');
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    const char* named = std::strrchr(spelling, '/');
    named = named != nullptr ? named + 1 : spelling;
    if (strcasecmp(file.c_str() + at, named) == 0 && std::strcmp(file.c_str() + at, named) != 0 &&
        (!exists || program)) {
      if (exists) stale = file;
      file.replace(at, std::string::npos, named);
    }
  }
  // A file that is run is seen only whole, and gets its mode in the one step that places it.
  beside = beside || program;
  int fd = -1;
  if (!exists && !beside) {
    fd = CreateExclusive(file, false);
    // EEXIST: a file turned up since the look. It is replaced like any old file, never written
    // over.
    if (fd < 0 && errno != EEXIST) {
      if (errno == EXDEV) LogEscape(path, hostRoot_);
      return nullptr;
    }
    exists = fd < 0;
  }
  std::string replacement;
  if (fd < 0) {
    replacement = file + kReplacementSuffix;
    fd = CreateExclusive(replacement, true);
    if (fd < 0) {
      if (errno == EXDEV) LogEscape(path, hostRoot_);
      return nullptr;
    }
  }
  FileHandle* handle = MakeHandle(fd, false);
  if (handle == nullptr) return nullptr;
  place->file = std::move(file);
  place->replacement = std::move(replacement);
  place->isNew = !exists;
  place->stale = std::move(stale);
  place->program = program;
  return handle;
}

FileHandle* FileSystem::ReopenCopyTarget(const HostCopyPlace& place) {
  const std::string& written = place.replacement.empty() ? place.file : place.replacement;
  if (rootFd_ < 0 || written.empty()) return nullptr;
  return MakeHandle(host_io::OpenBeneath(rootFd_, written.c_str(), O_RDWR | O_NONBLOCK, 0), false);
}

void FileSystem::FinishCopyTarget(FileHandle* handle, const HostCopyPlace& place) {
  // A replacement gets its mode when it is placed; only a new file written in place needs one.
  if (handle != nullptr && place.isNew && place.replacement.empty() &&
      !host_io::AllowRunIfProgram(handle->hostHandle)) {
    K7Log(K7LOG_WARNING, "could not make %s%s runnable", hostRoot_.c_str(), place.file.c_str());
  }
}

bool FileSystem::PlaceCopyTarget(const HostCopyPlace& place) {
  if (place.replacement.empty()) return !place.file.empty();
  // After a power cut the name must not stand over bytes the page cache never wrote: one sync of
  // the whole file system costs less than one per file of the tree. It goes before either rename.
  if (place.vouches && rootFd_ >= 0 && !host_io::SyncFileSystemOf(rootFd_)) {
    K7Log(K7LOG_ALWAYS, "%s%s: the files before it can not be synced (error %d)", hostRoot_.c_str(),
          place.file.c_str(), errno);
    return false;
  }
  // The old file takes the new spelling first: a kill after it leaves that one file, which the
  // next copy replaces; one gone since the look is no obstacle.
  if (rootFd_ >= 0 && !place.stale.empty() &&
      !host_io::RenameBeneath(rootFd_, place.stale.c_str(), place.file.c_str(), host_io::RenameMode::kOwn) &&
      errno != ENOENT) {
    if (errno == EXDEV) LogEscape(place.file.c_str(), hostRoot_);
    return false;
  }
  const host_io::RenameMode mode = place.program ? host_io::RenameMode::kProgram : host_io::RenameMode::kOld;
  if (rootFd_ >= 0 && host_io::RenameBeneath(rootFd_, place.replacement.c_str(), place.file.c_str(), mode)) {
    if (!place.vouches) return true;
    const size_t slash = place.file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : place.file.substr(0, slash);
    if (host_io::SyncFolderBeneath(rootFd_, folder.c_str())) return true;
    // The new file is in place; only its name may not outlast a power cut, which leaves the old.
    K7Log(K7LOG_WARNING, "%s%s: its folder can not be synced (error %d)", hostRoot_.c_str(), place.file.c_str(), errno);
    return true;
  }
  if (errno == EXDEV) LogEscape(place.file.c_str(), hostRoot_);
  return false;
}

bool FileSystem::DropCopyTarget(const HostCopyPlace& place) {
  if (rootFd_ < 0) return false;
  if (!place.replacement.empty()) return host_io::RemoveFileBeneath(rootFd_, place.replacement.c_str());
  // Only a file that the copy created itself is removed: nothing old is lost.
  return place.isNew && !place.file.empty() && host_io::RemoveFileBeneath(rootFd_, place.file.c_str());
}

void FileSystem::Close(FileHandle** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  host_io::CloseDescriptor((*handle)->hostHandle);
  delete *handle;
  *handle = nullptr;
}

bool FileSystem::RemoveFile(const char* path) {
  CryStr relative;
  if (rootFd_ < 0 || !MapToRelative(path, &relative) || relative.IsEmpty()) return false;
  if (host_io::RemoveFileBeneath(rootFd_, relative.c_str())) return true;
  std::string actual;
  if (errno == ENOENT && host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual) &&
      host_io::RemoveFileBeneath(rootFd_, actual.c_str())) {
    return true;
  }
  if (errno == EXDEV) LogEscape(path, hostRoot_);
  return false;
}

bool FileSystem::RemoveDir(const char* path, bool recursive) {
  CryStr relative;
  if (rootFd_ < 0 || !MapToRelative(path, &relative) || relative.IsEmpty()) return false;
  if (host_io::RemoveFolderBeneath(rootFd_, relative.c_str(), recursive)) return true;
  std::string actual;
  if (errno == ENOENT && host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual) &&
      host_io::RemoveFolderBeneath(rootFd_, actual.c_str(), recursive)) {
    return true;
  }
  if (errno == EXDEV) LogEscape(path, hostRoot_);
  return false;
}

int64_t FileSystem::GetFileSize(const char* path) {
  CryStr relative;
  if (rootFd_ < 0 || !MapToRelative(path, &relative) || relative.IsEmpty()) return 0;
  int fd = host_io::OpenBeneath(rootFd_, relative.c_str(), O_RDONLY | O_NONBLOCK, 0);
  std::string actual;
  if (fd < 0 && errno == ENOENT && host_io::MatchCaseBeneath(rootFd_, relative.c_str(), &actual)) {
    fd = host_io::OpenBeneath(rootFd_, actual.c_str(), O_RDONLY | O_NONBLOCK, 0);
  }
  if (fd < 0) {
    if (errno == EXDEV) LogEscape(path, hostRoot_);
    return 0;
  }
  int64_t size = host_io::IsRegularFile(fd) ? host_io::DescriptorSize(fd) : 0;
  host_io::CloseDescriptor(fd);
  return size > 0 ? size : 0;
}

int64_t FileSystem::GetHandleSize(FileHandle* handle) {
  if (handle == nullptr) return 0;
  int64_t size = host_io::DescriptorSize(handle->hostHandle);
  return size > 0 ? size : 0;
}

int64_t FileSystem::Read(FileHandle* handle, void* buffer, int64_t length) {
  if (handle == nullptr || buffer == nullptr || length <= 0) return 0;
  int64_t n = host_io::ReadAt(handle->hostHandle, buffer, length, handle->position);
  if (n <= 0) return 0;
  handle->position += n;
  return n;
}

int64_t FileSystem::ReadAll(FileHandle* handle, char** buffer, int64_t* size) {
  if (handle == nullptr || buffer == nullptr || size == nullptr) return 0;
  int64_t fileSize = GetHandleSize(handle);
  if (fileSize == 0) return 0;
  char* data = static_cast<char*>(FsAllocBuffer(fileSize));
  *buffer = data;
  if (data == nullptr) {
    *size = 0;
    return 0;
  }
  int64_t n = host_io::ReadAt(handle->hostHandle, data, fileSize, handle->position);
  if (n < 0) {
    std::memset(data, 0, static_cast<size_t>(fileSize));
    *size = 0;
    return 0;
  }
  // The buffer is handed out zero-filled beyond what was read.
  if (n < fileSize) std::memset(data + n, 0, static_cast<size_t>(fileSize - n));
  handle->position += n;
  *size = n;
  return n;
}

int64_t FileSystem::Write(FileHandle* handle, const void* buffer, int64_t length) {
  if (handle == nullptr || buffer == nullptr || length <= 0) return 0;
  int64_t n = host_io::WriteAt(handle->hostHandle, buffer, length, handle->position);
  if (n <= 0) return 0;
  handle->position += n;
  return n;
}

int64_t FileSystem::WriteBlock(const void* buffer, int64_t length, FileHandle* handle) {
  return Write(handle, buffer, length);
}

int64_t FileSystem::WriteItems(const void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) {
  if (handle == nullptr || itemSize <= 0 || count <= 0) return 0;
  int64_t total;
  if (__builtin_mul_overflow(itemSize, static_cast<int64_t>(count), &total)) return 0;
  return Write(handle, buffer, total) / itemSize;
}

int32_t FileSystem::UngetChar(int32_t ch, FileHandle* handle) {
  if (handle == nullptr) return -1;
  return Seek(handle, -1, kFsSeekCurrent) == 0 ? ch : -1;
}

bool FileSystem::ReservedA(FileHandle*, int32_t) { return false; }
bool FileSystem::ReservedB(FileHandle*, int32_t) { return false; }

int64_t FileSystem::Tell(FileHandle* handle) { return handle == nullptr ? -1 : handle->position; }

int32_t FileSystem::Seek(FileHandle* handle, int64_t offset, int32_t origin) {
  if (handle == nullptr) return -1;
  int64_t base;
  switch (origin) {
    case kFsSeekBegin: base = 0; break;
    case kFsSeekCurrent: base = handle->position; break;
    case kFsSeekEnd:
      base = host_io::DescriptorSize(handle->hostHandle);
      if (base < 0) return -1;
      break;
    default: return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  handle->position = target;
  return 0;
}

int32_t FileSystem::IsEof(FileHandle* handle) {
  if (handle == nullptr) return 0;
  return Tell(handle) >= GetHandleSize(handle) ? 1 : 0;
}

int32_t FileSystem::Flush(FileHandle* handle) {
  if (handle == nullptr) return -1;
  return host_io::Sync(handle->hostHandle) ? 0 : -1;
}

bool FileSystem::SetFileTimes(FileHandle* handle, const FileTimes* times) {
  if (handle == nullptr || times == nullptr) return false;
  // The last-write time serves as the last-access time too; a creation time cannot be set here.
  return CvSetDescriptorTimes(handle->hostHandle, &times->lastWrite, &times->lastWrite);
}

bool FileSystem::GetFileInfo(FileHandle*, FileInfo*) { return false; }

bool FileSystem::GetFileTimes(FileHandle* handle, FileTimes* times) {
  if (handle == nullptr || times == nullptr) return false;
  return CvGetDescriptorTimes(handle->hostHandle, &times->creation, nullptr, &times->lastWrite);
}

bool FileSystem::SetMd5(FileHandle* handle, const uint8_t*) { return handle != nullptr; }
bool FileSystem::GetMd5(FileHandle*, uint8_t*) { return false; }
bool FileSystem::StoresMd5(FileHandle*) { return false; }
bool FileSystem::Reserve(FileHandle* handle, int64_t) { return handle != nullptr; }

// One level of the search below folder: hostPrefix holds the names as the host spells them (for
// listing), prefix the lower-case names that the results carry. depth -1 walks everything.
void FileSystem::WalkHost(const std::string& folder, const std::string& hostPrefix, const CryStr& prefix,
                          const CryStr& filter, int32_t depth, FindList* results) {
  if (depth != -1) {
    --depth;
    if (depth < 0) return;
  }
  std::string listed = JoinRelative(folder, hostPrefix);
  std::vector<host_io::FolderEntry> entries;
  if (!host_io::ListFolderBeneath(rootFd_, listed.c_str(), &entries)) return;
  for (host_io::FolderEntry& entry : entries) {
    if (entry.name[0] == '.') continue;
    if (prefix.IsEmpty() && !filter.IsEmpty() && !WildcardMatch(filter.c_str(), entry.name.c_str())) continue;
    CryStr name = LowerCopy(entry.name.c_str());
    CryStr path = prefix.IsEmpty() ? name : JoinPath(prefix, name);
    if (entry.isFolder) {
      WalkHost(folder, JoinRelative(hostPrefix, entry.name), path, filter, depth, results);
      if (depth == 0) results->push_back(FindEntry{path, true});
    } else {
      results->push_back(FindEntry{path, false});
    }
  }
}

CryStr FileSystem::FindFiles(const char* pattern, FindList* results, int32_t depth) {
  if (pattern == nullptr || results == nullptr || rootFd_ < 0) return CryStr();
  // The pattern is a path of this mount: what follows the mount point (or the named prefix of a
  // writable mount) is a path below the host root.
  const char* rest = pattern;
  CryStr named = JoinPath(mountPoint_, name_);
  if (!name_.IsEmpty() && StartsWithPathPrefix(pattern, named)) {
    rest = pattern + named.GetLength();
  } else if (StartsWithPathPrefix(pattern, mountPoint_)) {
    rest = pattern + mountPoint_.GetLength();
  }
  CryStr searched = NormalizeMountPath(CryStr(rest));
  if (depth >= 0) {
    int dot = searched.FindChar('.');
    if (dot >= 0 && (dot == 0 || searched.c_str()[dot - 1] != '*')) return CryStr();
  }
  if (depth == -1) searched.Append("/*");
  CryStr folderPart = GetDirectoryPart(searched);
  CryStr namePart;
  if (!folderPart.Equals(searched)) namePart = searched.Substring(folderPart.GetLength());
  CryStr folderRel;
  if (!RelativeParts(pattern, folderPart.c_str(), &folderRel)) return CryStr();
  std::string hostFolder;
  host_io::MatchCaseBeneath(rootFd_, folderRel.c_str(), &hostFolder);
  folderRel = CryStr(hostFolder.c_str());

  enum { kAll, kPattern, kExact } kind;
  if (depth == -1 || namePart.Equals("*") || namePart.Equals("*.*")) {
    kind = kAll;
  } else if (namePart.FindChar('*') >= 0 || namePart.FindChar('?') >= 0) {
    kind = kPattern;
  } else {
    kind = kExact;
  }

  if (kind == kExact) {
    std::vector<host_io::FolderEntry> entries;
    if (!namePart.IsEmpty() && host_io::ListFolderBeneath(rootFd_, folderRel.c_str(), &entries)) {
      for (host_io::FolderEntry& entry : entries) {
        if (entry.name[0] == '.' || entry.isFolder) continue;
        if (strcasecmp(entry.name.c_str(), namePart.c_str()) != 0) continue;
        results->push_back(FindEntry{LowerCopy(entry.name.c_str()), false});
      }
    }
    return searched;
  }
  WalkHost(folderRel.c_str(), std::string(), CryStr(), kind == kPattern ? namePart : CryStr(), depth, results);
  return searched;
}

CryStr FileSystem::HostToMountPath(const char* hostPath) {
  if (hostPath == nullptr) return CryStr();
  std::string text = HostText(hostPath);
  size_t rootLength = static_cast<size_t>(hostRoot_.GetLength());
  if (text.size() < rootLength || text.compare(0, rootLength, hostRoot_.c_str()) != 0) return CryStr();
  std::string rest = text.substr(rootLength);
  for (char& c : rest) c = AsciiLower(c);
  return JoinPath(rootDirName_, CryStr(rest.c_str()));
}

const char* FileSystem::MatchHostPath(const char* hostPath, int32_t length, int32_t* prefixLength) {
  if (hostPath == nullptr || length < hostRoot_.GetLength()) return nullptr;
  if (std::strncmp(hostPath, hostRoot_.c_str(), static_cast<size_t>(hostRoot_.GetLength())) == 0) {
    if (prefixLength) *prefixLength = hostRoot_.GetLength();
    return rootDirName_.c_str();
  }
  if (prefixLength) *prefixLength = 0;
  return nullptr;
}
