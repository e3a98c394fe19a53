/*
 * Routes file operations on category paths to the file system mounted for them, a host folder or a
 * pak archive. A path is first resolved to its category form, then normalised, then matched
 * against the lower-case keys of the mount table, and the owner found there does the work. An
 * opened handle carries its owner, so later calls on it go straight there without another lookup.
 * The root name, the by-name prefix and the scripts-dev mount point are shared state set by the
 * mounting calls, and they change how later paths resolve, so mounts should be set up before files
 * are opened. The table owns its file systems and deletes them on unmount or destruction.
 */
#include "patcher/fs/mount_table.h"

#include <errno.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/path_helpers.h"
#include "common/digest/md5.h"
#include "common/file/file_utils.h"
#include "common/log/log.h"
#include "common/path/paths.h"
#include "common/text/format.h"
#include "common/text/utf8.h"
#include "patcher/fs/host_file_system.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/volume.h"

namespace {

using CryStr = CryStringT<char>;

constexpr int64_t kCrcChunk = 1048576;   // whole-file CRC-32 works in 1 MiB chunks
constexpr int64_t kCopyChunk = 1048576;  // single-file copies stream in 1 MiB chunks
// posix_memalign needs a power of two that is also a multiple of the pointer size, so a
// replacement value must keep both properties.
constexpr size_t kBufferAlignment = 4096;

// Kept outside the class so that GetFileSystemSectorSize can answer without an instance. It stays
// 0 until the constructor stores a value, and the release store there pairs with the acquire load
// in the getter.
std::atomic<uint32_t> g_sectorSize{0};

CryStr LowerCopy(const char* text) {
  CryStr result(text);
  result.ToLower();
  return result;
}

// Copies text into a 260-character buffer, cut when longer.
void CopyPath(char* out, const char* text) {
  // The cut leaves room for the terminator, and memmove lets the text and the buffer overlap.
  // Nothing tells the caller of a cut, which is why ResolveInto returns the full length
  // separately.
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(kFsMaxPath - 1)) n = kFsMaxPath - 1;
  std::memmove(out, text, n);
  out[n] = '\0';
}

// The first directory name of a path as the engine base's GetFirstDirectoryName finds it: the text
// between the first two separators of the path's directory part (a drive "x:" skipped); empty when
// there are fewer than two separators.
std::string_view FirstDirectoryName(std::string_view path) {
  // For example "/game/scripts/a.lua" gives "game", while "/game" and "game/a.lua" have a single
  // separator and give an empty name. The result is a view into the caller's text and must not
  // outlive it.
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  size_t first = path.find_first_of("/\\");
  if (first == std::string_view::npos) return {};
  size_t second = path.find_first_of("/\\", first + 1);
  if (second == std::string_view::npos) return {};
  return path.substr(first + 1, second - first - 1);
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  // The comparison stops at the end of a shorter text, so "game" does not match the prefix
  // "game/". An empty prefix would match everything, which is why callers test their optional
  // prefixes for emptiness first.
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void* FsAllocBuffer(int64_t size) {
  // A size of 0 still allocates one byte, so a null result means a negative size or a failed
  // allocation and not an empty request.
  if (size < 0) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, kBufferAlignment, static_cast<size_t>(size > 0 ? size : 1)) != 0) return nullptr;
  return p;
}

// Memory from posix_memalign is released with plain free, so buffers of FsAllocBuffer have to come
// back through here or FreeBuffer and not through delete.
void FsFreeBuffer(void* buffer) { std::free(buffer); }

uint32_t GetFileSystemSectorSize() { return g_sectorSize.load(std::memory_order_acquire); }

bool CreateDuskmereFileSystem() { return singleton<DuskmereFileSystem>::Create(); }
void DestroyDuskmereFileSystem() { singleton<DuskmereFileSystem>::Destroy(); }
DuskmereFileSystem* GetDuskmereFileSystem() { return singleton<DuskmereFileSystem>::Instance(); }

DuskmereFileSystem::DuskmereFileSystem() {
  char cwd[kFsMaxPath * 4] = {};
  // The sector size is that of the volume holding the current folder at construction time. It is 0
  // when the current folder can't be read, and a later change of folder doesn't update it.
  sectorSize_ = CvGetCurrentDirectory(sizeof cwd, cwd) ? FsVolumeSectorSize(cwd) : 0;
  g_sectorSize.store(sectorSize_, std::memory_order_release);
}

DuskmereFileSystem::~DuskmereFileSystem() {
  // The copy engine is ended while the mounts still exist; only then are the file systems deleted.
  EndCopyEngine();
  for (auto& [key, fileSystem] : mounts_) delete fileSystem;
  mounts_.clear();
}

IFileSystemIO* DuskmereFileSystem::Lookup(std::string_view key) const {
  // The match is exact, so the caller has to pass a key in the lower-case form that InsertMount
  // stores.
  auto it = mounts_.find(key);
  return it == mounts_.end() ? nullptr : it->second;
}

IFileSystemIO* DuskmereFileSystem::FindMount(const char* normalisedPath) {
  if (normalisedPath == nullptr) return nullptr;
  std::string_view path(normalisedPath);
  // Three keys are tried in turn: the first directory with a leading slash, the whole path, and
  // then the root mount. "/game/scripts/a.lua" looks up "/game" first. A bare "/game" has no
  // second separator, so its first key is just "/" and the whole path comes next.
  std::string_view first = FirstDirectoryName(path);
  char key[kFsMaxPath + 2];
  key[0] = '/';
  // The name is clipped to what fits behind the leading slash. The key isn't terminated, so its
  // length must travel with it in the string_view.
  size_t n = std::min(first.size(), sizeof key - 1);
  if (n > 0) std::memcpy(key + 1, first.data(), n);
  if (IFileSystemIO* found = Lookup(std::string_view(key, n + 1))) return found;
  if (IFileSystemIO* found = Lookup(path)) return found;
  return Lookup("/");
}

bool DuskmereFileSystem::IsMounted(const char* path) { return FindMount(path) != nullptr; }

// ---- the table's own answers ----

int32_t DuskmereFileSystem::GetType() { return kFsTypeMountTable; }
const char* DuskmereFileSystem::GetName() { return ""; }
const char* DuskmereFileSystem::GetHostPath() { return ""; }
const char* DuskmereFileSystem::GetMountPoint() { return ""; }
void DuskmereFileSystem::SetMountPoint(const char*) {}

// ---- paths ----

bool DuskmereFileSystem::PrepareMountPath(const char* path, int32_t flags, CryStr* prepared) {
  if (path == nullptr) return false;
  char resolved[kFsMaxPath];
  // A path that does not fit the path buffer would name another file once cut.
  if (!ResolveWhole(path, resolved, flags)) return false;
  *prepared = NormalizeMountPath(CryStr(resolved));
  // A path that still starts with a dot after normalising is refused, and the callers turn that
  // into null, false or an empty text without asking a mount.
  return prepared->c_str()[0] != '.';
}

FileHandle* DuskmereFileSystem::Open(const char* path, const char* mode, int32_t flags) {
  // The mode is checked before any path work; the path itself may be null because PrepareMountPath
  // refuses it.
  if (mode == nullptr) return nullptr;
  CryStr prepared;
  if (!PrepareMountPath(path, flags, &prepared)) return nullptr;
  IFileSystemIO* owner = FindMount(prepared.c_str());
  if (owner == nullptr) return nullptr;
  // The flags steer only the path resolution above, so the owner is given 0 and the path in its
  // final form.
  FileHandle* handle = owner->Open(prepared.c_str(), mode, 0);
  // The listener hears only of successful opens, and gets the path and flags as the caller wrote
  // them rather than the prepared path.
  if (handle != nullptr && openListener_ != nullptr) openListener_->OnFileOpened(path, mode, flags);
  return handle;
}

bool DuskmereFileSystem::RemoveFile(const char* path) {
  if (path == nullptr) return false;
  // Unlike Open, removal only normalises the path: no "game" prefix is added and scripts are not
  // redirected. The caller must therefore pass a full mount path.
  CryStr prepared = NormalizeMountPath(CryStr(path));
  if (prepared.c_str()[0] == '.') return false;
  IFileSystemIO* owner = FindMount(prepared.c_str());
  return owner != nullptr && owner->RemoveFile(prepared.c_str());
}

bool DuskmereFileSystem::RemoveDir(const char* path, bool recursive) {
  (void)recursive;  // the table removes empty folders only
  if (path == nullptr) return false;
  CryStr prepared = NormalizeMountPath(CryStr(path));
  if (prepared.c_str()[0] == '.') return false;
  IFileSystemIO* owner = FindMount(prepared.c_str());
  return owner != nullptr && owner->RemoveDir(prepared.c_str(), false);
}

CryStr DuskmereFileSystem::FindFiles(const char* pattern, FindList* results, int32_t depth) {
  if (pattern == nullptr || results == nullptr) return CryStr();
  CryStr prepared = NormalizeMountPath(CryStr(pattern));
  if (prepared.c_str()[0] == '.') return CryStr();
  int dot = prepared.FindChar('.');
  if (dot >= 0 && (dot == 0 || prepared.c_str()[dot - 1] != '*')) return CryStr();
  IFileSystemIO* owner = FindMount(prepared.c_str());
  if (owner == nullptr) return CryStr();
  return owner->FindFiles(prepared.c_str(), results, depth);
}

int64_t DuskmereFileSystem::GetFileSize(const char* path) {
  // The size is read through a real open, so the open listener is told as well. A result of 0
  // stands for both an empty file and one that can't be opened.
  FileHandle* handle = Open(path, "rb", 0);
  if (handle == nullptr) return 0;
  int64_t size = GetHandleSize(handle);
  Close(&handle);
  return size;
}

bool DuskmereFileSystem::FileExists(const char* path, bool option) {
  // With the option set the answer is false without looking. Otherwise a file exists when it can
  // be opened for reading, which means a folder mount and a pak mount are asked in the same way.
  if (option) return false;
  FileHandle* handle = Open(path, "rb", 0);
  if (handle == nullptr) return false;
  Close(&handle);
  return true;
}

// ---- handles: forwarded to the owner ----

void DuskmereFileSystem::Close(FileHandle** handle) {
  // The owner receives the address of the caller's pointer, not just the handle. Null at either
  // level is ignored, so cleanup code can call this without a test.
  if (handle == nullptr || *handle == nullptr) return;
  (*handle)->owner->Close(handle);
}

int64_t DuskmereFileSystem::GetHandleSize(FileHandle* handle) {
  return handle == nullptr ? 0 : handle->owner->GetHandleSize(handle);
}

int64_t DuskmereFileSystem::Read(FileHandle* handle, void* buffer, int64_t length) {
  return handle == nullptr ? 0 : handle->owner->Read(handle, buffer, length);
}

int64_t DuskmereFileSystem::ReadAll(FileHandle* handle, char** buffer, int64_t* size) {
  // The output pointer is cleared before anything else, so a caller that passes a null handle
  // doesn't go on to use a stale buffer. The size output is left untouched in that case.
  if (buffer != nullptr) *buffer = nullptr;
  return handle == nullptr ? 0 : handle->owner->ReadAll(handle, buffer, size);
}

int64_t DuskmereFileSystem::Write(FileHandle* handle, const void* buffer, int64_t length) {
  return handle == nullptr ? 0 : handle->owner->Write(handle, buffer, length);
}

int64_t DuskmereFileSystem::WriteBlock(const void* buffer, int64_t length, FileHandle* handle) {
  return Write(handle, buffer, length);
}

int64_t DuskmereFileSystem::ReadBlock(void* buffer, int64_t length, FileHandle* handle) {
  return Read(handle, buffer, length);
}

int64_t DuskmereFileSystem::WriteItems(const void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) {
  if (handle == nullptr || itemSize <= 0 || count <= 0) return 0;
  int64_t total;
  // The product is checked because a wrapped total would pass a wrong length to the owner; an
  // overflow counts as no items written.
  if (__builtin_mul_overflow(itemSize, static_cast<int64_t>(count), &total)) return 0;
  // The result counts whole items: 10 bytes written with an item size of 4 give 2.
  return Write(handle, buffer, total) / itemSize;
}

int64_t DuskmereFileSystem::ReadItems(void* buffer, int64_t itemSize, int32_t count, FileHandle* handle) {
  if (handle == nullptr || itemSize <= 0 || count <= 0) return 0;
  int64_t total;
  if (__builtin_mul_overflow(itemSize, static_cast<int64_t>(count), &total)) return 0;
  // A partial last item isn't counted, though its bytes were read: with an item size of 4, a read
  // that yields 10 bytes returns 2 and the handle has moved 10 bytes on.
  return Read(handle, buffer, total) / itemSize;
}

int32_t DuskmereFileSystem::UngetChar(int32_t ch, FileHandle* handle) {
  return handle == nullptr ? -1 : handle->owner->UngetChar(ch, handle);
}

bool DuskmereFileSystem::ReservedA(FileHandle* handle, int32_t value) {
  return handle != nullptr && handle->owner->ReservedA(handle, value);
}

bool DuskmereFileSystem::ReservedB(FileHandle* handle, int32_t value) {
  return handle != nullptr && handle->owner->ReservedB(handle, value);
}

int64_t DuskmereFileSystem::Tell(FileHandle* handle) { return handle == nullptr ? -1 : handle->owner->Tell(handle); }

int32_t DuskmereFileSystem::Seek(FileHandle* handle, int64_t offset, int32_t origin) {
  return handle == nullptr ? -1 : handle->owner->Seek(handle, offset, origin);
}

int32_t DuskmereFileSystem::IsEof(FileHandle* handle) { return handle == nullptr ? 0 : handle->owner->IsEof(handle); }

int32_t DuskmereFileSystem::Flush(FileHandle* handle) { return handle == nullptr ? 0 : handle->owner->Flush(handle); }

bool DuskmereFileSystem::SetFileTimes(FileHandle* handle, const FileTimes* times) {
  return handle != nullptr && handle->owner->SetFileTimes(handle, times);
}

bool DuskmereFileSystem::GetFileInfo(FileHandle* handle, FileInfo* info) {
  return handle != nullptr && handle->owner->GetFileInfo(handle, info);
}

bool DuskmereFileSystem::GetFileTimes(FileHandle* handle, FileTimes* times) {
  return handle != nullptr && handle->owner->GetFileTimes(handle, times);
}

bool DuskmereFileSystem::SetMd5(FileHandle* handle, const uint8_t md5[16]) {
  return handle != nullptr && handle->owner->SetMd5(handle, md5);
}

bool DuskmereFileSystem::GetMd5(FileHandle* handle, uint8_t md5[16]) {
  return handle != nullptr && handle->owner->GetMd5(handle, md5);
}

bool DuskmereFileSystem::StoresMd5(FileHandle* handle) { return handle != nullptr && handle->owner->StoresMd5(handle); }

bool DuskmereFileSystem::Reserve(FileHandle* handle, int64_t size) {
  return handle != nullptr && handle->owner->Reserve(handle, size);
}

// ---- composite operations ----

int32_t DuskmereFileSystem::ReadChar(FileHandle* handle) {
  if (handle == nullptr) return -1;
  // The byte is unsigned so that 0xFF comes back as 255 and can't be confused with the -1 that
  // marks the end or a failure.
  unsigned char byte = 0;
  return Read(handle, &byte, 1) == 1 ? static_cast<int32_t>(byte) : -1;
}

char* DuskmereFileSystem::ReadLine(char* buffer, int32_t size, FileHandle* handle) {
  if (handle == nullptr || buffer == nullptr || size <= 0) return nullptr;
  // Reads a full buffer at once rather than byte by byte, then cuts at the first line feed and
  // steps back over the surplus. Reading "ab", CR, LF, "cd" into 16 bytes gets 6, returns "ab",
  // sets scanned to 4 and seeks by -2. One byte is held back for the terminator.
  int64_t got = Read(handle, buffer, size - 1);
  buffer[got] = '\0';
  int64_t scanned = got;
  for (int64_t i = 0; i < got; ++i) {
    // A carriage return ends the returned text but not the scan, which goes on to the line feed so
    // that the next read starts on a new line.
    if (buffer[i] == '\r') {
      buffer[i] = '\0';
    } else if (buffer[i] == '\n') {
      buffer[i] = '\0';
      scanned = i + 1;
      break;
    }
  }
  // The next read starts right after the line feed.
  if (scanned < got) Seek(handle, -(got - scanned), kFsSeekCurrent);
  // Null comes back only for bad arguments. A blank line and the end of the file both yield an
  // empty text, so a loop over lines needs another test such as IsEof to stop.
  return buffer;
}

uint32_t DuskmereFileSystem::Crc32OfHandle(FileHandle* handle) {
  if (handle == nullptr) return 0;
  // The sum starts at the handle's current position and the handle isn't rewound before or after,
  // so it covers a whole file only when called on a fresh handle, as Crc32OfFile does.
  void* chunk = AllocBuffer(kCrcChunk);
  if (chunk == nullptr) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t n;
  while ((n = Read(handle, chunk, kCrcChunk)) > 0) {
    // The narrowing to uInt loses nothing, since n is at most one chunk. The running value goes
    // back in on each round, so chunked reading gives the same sum as a single pass; with no data
    // the result is 0, the same as on failure.
    crc = crc32(crc, static_cast<const Bytef*>(chunk), static_cast<uInt>(n));
  }
  FreeBuffer(&chunk);
  return static_cast<uint32_t>(crc);
}

uint32_t DuskmereFileSystem::Crc32OfFile(const char* path) {
  FileHandle* handle = Open(path, "rb", 0);
  if (handle == nullptr) return 0;
  uint32_t crc = Crc32OfHandle(handle);
  Close(&handle);
  return crc;
}

bool DuskmereFileSystem::GetMd5OfFile(const char* path, uint8_t md5[16]) {
  FileHandle* handle = Open(path, "rb", 0);
  if (handle == nullptr) return false;
  GetMd5(handle, md5);
  Close(&handle);
  return true;
}

uint64_t DuskmereFileSystem::GetWriteTime(FileHandle* handle) {
  FileTimes times;
  // A result of 0 means that the handle was null or its owner gave no times.
  if (!GetFileTimes(handle, &times)) return 0;
  return CvFileTimeToU64(times.lastWrite);
}

PakFileEntry* DuskmereFileSystem::GetHandleEntry(FileHandle* handle) {
  return handle == nullptr ? nullptr : handle->entry;
}

bool DuskmereFileSystem::IsPakHandle(FileHandle* handle) { return handle != nullptr && handle->entry != nullptr; }

int64_t DuskmereFileSystem::WriteFormatted(FileHandle* handle, const char* format, ...) {
  if (handle == nullptr || format == nullptr) return 0;
  char text[4096];
  va_list args;
  va_start(args, format);
  int length = CvFormatStringV(text, sizeof text, format, args);
  va_end(args);
  return Write(handle, text, length);
}

int32_t DuskmereFileSystem::ReservedD(int32_t, int32_t) { return 0; }
void DuskmereFileSystem::ReservedF() {}
bool DuskmereFileSystem::ReservedG(int32_t) { return true; }

void DuskmereFileSystem::SetOpenListener(IFileOpenListener* listener) { openListener_ = listener; }

// ---- search ----

FindList* DuskmereFileSystem::FindFirst(const char* pattern, FindPosition* position) {
  if (pattern == nullptr || position == nullptr) return kInvalidFindList;
  char resolved[kFsMaxPath];
  // Goes through the full resolution, unlike FindFiles, so a pattern may leave out the "game"
  // prefix. One that would be cut is refused, because it would search somewhere else.
  if (!ResolveWhole(pattern, resolved, 0)) return kInvalidFindList;
  FindList* list = new FindList;
  FindFiles(resolved, list, 1);
  // Folders come before files, and within each group names are ordered by byte value, so upper
  // case sorts ahead of lower case. This makes the order independent of the mount's own listing
  // order.
  list->sort([](const FindEntry& a, const FindEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  // An empty result is freed here and reported by the sentinel, so a returned list has at least
  // one entry and the position can be read at once. The caller owns the list and hands it back to
  // FindClose.
  if (list->empty()) {
    delete list;
    return kInvalidFindList;
  }
  *position = list->begin();
  return list;
}

int32_t DuskmereFileSystem::FindNext(FindList* search, FindPosition* position) {
  if (search == nullptr || search == kInvalidFindList || position == nullptr) return -1;
  // Stepping an iterator past the end is undefined, so a finished search keeps answering -1. The
  // position must come from this same list.
  if (*position == search->end()) return -1;
  ++*position;
  return *position == search->end() ? -1 : 1;
}

int32_t DuskmereFileSystem::FindClose(FindList* search) {
  // The sentinel isn't a real list and must not be deleted. Positions into the list are invalid
  // after this call.
  if (search != nullptr && search != kInvalidFindList) delete search;
  return 0;
}

// ---- host paths ----

CryStr DuskmereFileSystem::HostToMountPath(const char* hostPath) {
  if (hostPath == nullptr) return CryStr();
  // The host text keeps its case: a host root such as /home/Ann/Game is matched as it is stored.
  for (auto& [key, fileSystem] : mounts_) {
    // Mounts are asked in table order and the first non-empty answer wins.
    CryStr answer = fileSystem->HostToMountPath(hostPath);
    if (!answer.IsEmpty()) return answer;
  }
  return CryStr();
}

const char* DuskmereFileSystem::MatchHostPath(const char* hostPath, int32_t length, int32_t* prefixLength) {
  for (auto& [key, fileSystem] : mounts_) {
    // The mount that claims the path returns its name and reports through prefixLength how much of
    // the host text it covers; ResolvePathSimple puts the two together.
    if (const char* name = fileSystem->MatchHostPath(hostPath, length, prefixLength)) return name;
  }
  return nullptr;
}

CryStr DuskmereFileSystem::MountPathToHostPath(const char* path, int32_t flags) {
  CryStr prepared;
  if (!PrepareMountPath(path, flags, &prepared)) return CryStr();
  // Only the first directory is looked up, without FindMount's fall back to the root mount. With
  // "/" and "/game" mounted, "/foo/a.txt" asks for "/foo" and gives an empty text.
  std::string key = "/";
  key.append(FirstDirectoryName(prepared.c_str()));
  IFileSystemIO* owner = Lookup(key);
  return owner == nullptr ? CryStr() : owner->ResolveHostPath(prepared.c_str());
}

bool DuskmereFileSystem::IsAbsolutePath(const char* path) {
  if (path == nullptr) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
  // The tests run left to right, so a short text such as "c" stops at its terminator before
  // path[2] is read. "c:/x" is absolute and "c:x" is not.
  return letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

const char* DuskmereFileSystem::ResolvePath(const char* path, char* out, int32_t flags, int32_t ignored) {
  (void)ignored;
  // The buffer must hold kFsMaxPath characters. A longer result is cut without notice; code that
  // has to know uses ResolveWhole.
  if (out == nullptr) return nullptr;
  ResolveInto(path, out, flags);
  return out;
}

size_t DuskmereFileSystem::ResolveInto(const char* path, char* out, int32_t flags) {
  if (path == nullptr) path = "";
  // The mapping runs on the whole text; only its result is cut to the path buffer. Normalising
  // never lengthens a path, so a buffer of the input's size holds all of it.
  const size_t inLength = std::strlen(path);
  char local[kFsMaxPath * 2];
  std::vector<char> heap;
  char* normalised = local;
  // Paths that fit the stack buffer with their terminator stay there; only longer ones pay for a
  // heap allocation.
  if (inLength >= sizeof local) {
    heap.resize(inLength + 1);
    normalised = heap.data();
  }
  CvNormalizePath(normalised, static_cast<int>(inLength + 1), path);
  const char* p = normalised;
  // A drive-letter path is a host path on Windows; nothing here produces one, but such a text is
  // still mapped through the host folders rather than taken as a category path.
  CryStr mapped;
  if (p[0] != '\0' && p[1] == ':') {
    mapped = HostToMountPath(p);
    if (!mapped.IsEmpty()) {
      // Here p points into the mapped text, which is why that string is declared outside this
      // block: it has to live until the result is built.
      p = mapped.c_str();
    } else {
      // A drive path that no mount claims is kept free of the "game" prefix, though it is still
      // lower-cased further down.
      flags |= ResolveKeepPath;
    }
  }
  // Until SetRootPath has run, a path is only normalised: it gets no prefix, no lower case and no
  // scripts redirect.
  if (rootName_.IsEmpty()) {
    CopyPath(out, p);
    return std::strlen(p);
  }
  CryStr result(p);
  if ((flags & ResolveKeepPath) == 0) {
    static const char* const kOwnPrefixes[] = {"game/",    "editor/", "bin32/",       "USER/",
                                               "UCC/",     "profiler/", "addon/",     "ScreenShots/"};
    // A path that already names a category stays as it is, and anything else is placed under
    // "game": "Textures/a.dds" gains the prefix, "Editor/a.dds" does not. The two optional
    // prefixes count only after their mount has succeeded.
    bool keep = false;
    for (const char* prefix : kOwnPrefixes) keep = keep || StartsWithNoCase(p, prefix);
    if (!byNamePrefix_.IsEmpty()) keep = keep || StartsWithNoCase(p, byNamePrefix_.c_str());
    if (!scriptsDevMountPoint_.IsEmpty()) keep = keep || StartsWithNoCase(p, scriptsDevMountPoint_.c_str());
    if (!keep) result = JoinPath(CryStr("game"), result);
  }
  // The order matters: the redirect looks for "game/scripts/", so the prefix must be in place
  // first. "Scripts/ai.lua" becomes "game/scripts/ai.lua" and then, with scripts-dev mounted,
  // "/scripts_dev/ai.lua".
  result.ToLower();
  RedirectScriptsDev(&result);
  CopyPath(out, result.c_str());
  // This is the length before the cut, and ResolveWhole compares it with the buffer size to detect
  // a path that didn't fit.
  return static_cast<size_t>(result.GetLength());
}

void DuskmereFileSystem::RedirectScriptsDev(CryStr* text) const {
  // The prefix tested here includes the trailing slash, so "game/scripts_old/a.lua" is left alone.
  // With no scripts-dev mount the text is unchanged.
  if (scriptsDevMountPoint_.IsEmpty() || !StartsWithNoCase(text->c_str(), "game/scripts/")) return;
  // The test ignores case, so the replacement does too: a text that is not lower case yet (the
  // step offered on its own) is redirected as its lower-case form would be.
  static constexpr char kScripts[] = "game/scripts";
  constexpr size_t kLength = sizeof kScripts - 1;
  const char* from = text->c_str();
  std::string replaced;
  while (*from != '\0') {
    // Every occurrence is replaced, not just the leading one. The match covers 12 characters
    // without the slash, so the slash that follows is copied over and separates the mount point
    // from the rest.
    if (strncasecmp(from, kScripts, kLength) == 0) {
      replaced.append(scriptsDevMountPoint_.c_str());
      from += kLength;
    } else {
      replaced.push_back(*from++);
    }
  }
  *text = replaced.c_str();
}

const char* DuskmereFileSystem::ResolveScriptsDevPath(const char* path, char* out) {
  if (out == nullptr) return nullptr;
  // The input is copied before the buffer is written, so path and out may be the same memory.
  CryStr text(path != nullptr ? path : "");
  RedirectScriptsDev(&text);
  CopyPath(out, text.c_str());
  return out;
}

const char* DuskmereFileSystem::ResolvePathSimple(const char* path, char* out, int32_t flags) {
  if (out == nullptr) return nullptr;
  if (path == nullptr) path = "";
  // Separators joined; the case is kept until the host folders were asked, whose roots keep theirs.
  std::string joined;
  joined.reserve(std::strlen(path));
  for (const char* p = path; *p != '\0'; ++p) {
    const char c = *p == '\\' ? '/' : *p;
    // Backslashes count as slashes and runs collapse to one, so a\\b//c becomes a/b/c.
    if (c == '/' && !joined.empty() && joined.back() == '/') continue;
    joined.push_back(c);
  }
  std::string text = joined;
  // As in ResolvePath, a drive-letter text is the only one taken for a host path; host roots here
  // begin with '/', so no mount claims one and the text goes on as it stands.
  const bool drive = joined.size() >= 2 && joined[1] == ':' &&
                     ((joined[0] >= 'a' && joined[0] <= 'z') || (joined[0] >= 'A' && joined[0] <= 'Z'));
  if (drive) {
    int32_t prefixLength = 0;
    const char* name = MatchHostPath(joined.c_str(), static_cast<int32_t>(joined.size()), &prefixLength);
    // The reported prefix length is checked against the text before it serves as an offset into
    // it. The buffer allows for the name, the rest, a separator and the terminator.
    if (name != nullptr && prefixLength >= 0 && static_cast<size_t>(prefixLength) <= joined.size()) {
      std::vector<char> concatenated(std::strlen(name) + joined.size() + 2);
      CvConcatPath(concatenated.data(), static_cast<int>(concatenated.size()), name, joined.c_str() + prefixLength);
      text = concatenated.data();
    }
  }
  // Only the letters A to Z are changed, so the bytes of multi-byte UTF-8 characters stay intact.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  CryStr result(text.c_str());
  // The flags are compared as a whole here, while ResolveInto tests the single bit. This variant
  // also has a shorter prefix list and does no scripts redirect, so the two aren't
  // interchangeable.
  if (!rootName_.IsEmpty() && flags != ResolveKeepPath) {
    static const char* const kOwnPrefixes[] = {"game/", "editor/", "user/", "ucc/", "profiler/", "addon/"};
    bool keep = false;
    for (const char* prefix : kOwnPrefixes) {
      // A case-sensitive comparison is enough because the text was lower-cased above.
      keep = keep || std::strncmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
    }
    if (!keep) result = JoinPath(CryStr("game"), result);
  }
  CopyPath(out, result.c_str());
  return out;
}

bool DuskmereFileSystem::ResolveWhole(const char* path, char* out, int32_t flags) {
  // The terminator needs one place, so the longest path accepted is kFsMaxPath - 1 characters. The
  // buffer is filled even when the answer is false, and its content is then a cut path that must
  // not be used.
  return ResolveInto(path, out, flags) < static_cast<size_t>(kFsMaxPath);
}

void DuskmereFileSystem::ResolvePathInPlace(CryStr& path, int32_t flags) {
  char out[kFsMaxPath];
  ResolvePath(path.c_str(), out, flags, 0);
  path = out;
}

// ---- mounting ----

IFileSystemIO* DuskmereFileSystem::InsertMount(const char* mountPoint, const char* hostPathForLog,
                                               IFileSystemIO* fileSystem) {
  // Takes ownership of the file system in every case: on a duplicate it is deleted here, and the
  // caller must not touch it again. The file system is told the mount point as written, while the
  // table key is its lower-case form, so "/USER" and "/user" are one entry.
  fileSystem->SetMountPoint(mountPoint);
  CryStr key = LowerCopy(mountPoint);
  if (Lookup(key.c_str()) != nullptr) {
    delete fileSystem;
    K7Log(K7LOG_ALWAYS, "(%s) already mounted on (%s)", hostPathForLog, mountPoint);
    return nullptr;
  }
  mounts_.emplace(std::string(key.c_str(), static_cast<size_t>(key.GetLength())), fileSystem);
  return fileSystem;
}

IFileSystemIO* DuskmereFileSystem::Mount(const char* mountPoint, const char* hostPath, bool writable,
                                         MountProgress* progress) {
  if (mountPoint == nullptr || hostPath == nullptr) return nullptr;
  // The cleaned copy, without a trailing separator and with forward slashes, serves only the check
  // of what lies at the path. Init and the log messages get the caller's text.
  std::string checked(hostPath);
  if (!checked.empty() && (checked.back() == '/' || checked.back() == '\\')) checked.pop_back();
  std::replace(checked.begin(), checked.end(), '\\', '/');
  int error = 0;
  host_io::PathKind kind = host_io::StatPath(checked.c_str(), &error);
  if (kind == host_io::PathKind::Missing) {
    K7Log(K7LOG_ALWAYS, "can't mount %s on %s due to: %d", hostPath, mountPoint, error);
    return nullptr;
  }
  if (kind == host_io::PathKind::Folder) {
    // The kind found on the host decides the type: a folder becomes a FileSystem and a regular
    // file is opened as a pak. Until InsertMount takes over, this code owns the object and deletes
    // it if Init fails.
    FileSystem* folder = new FileSystem;
    if (!folder->Init(hostPath, writable)) {
      delete folder;
      K7Log(K7LOG_ALWAYS, "failed to mount directory(%s)", hostPath);
      return nullptr;
    }
    return InsertMount(mountPoint, hostPath, folder);
  }
  if (kind == host_io::PathKind::Regular) {
    PakFileSystem* pak = new PakFileSystem;
    // The second argument is inverted compared with the folder case above: the folder is told
    // whether it is writable, the pak the opposite.
    if (!pak->Init(hostPath, !writable, progress)) {
      delete pak;
      K7Log(K7LOG_ALWAYS, "failed to mount pak file(%s)", hostPath);
      return nullptr;
    }
    return InsertMount(mountPoint, hostPath, pak);
  }
  // Anything that is neither a folder nor a regular file is turned down without a log line.
  return nullptr;
}

IFileSystemIO* DuskmereFileSystem::MountWide(const char* mountPoint, const char16_t* hostPath, bool writable,
                                             MountProgress* progress) {
  if (mountPoint == nullptr || hostPath == nullptr) return nullptr;
  char16_t wide[kFsMaxPath];
  CvNormalizePath(wide, kFsMaxPath, hostPath);
  int units = 0;
  while (wide[units] != 0) ++units;
  if (units > 0 && (wide[units - 1] == u'/' || wide[units - 1] == u'\\')) wide[--units] = 0;
  // A UTF-16 unit needs at most three UTF-8 bytes, as a surrogate pair takes four for two units,
  // so three bytes per unit plus a terminator hold any path of the wide buffer.
  unsigned char narrow[kFsMaxPath * 3 + 1];
  int bytes = ucs2_2_utf8(wide, units, narrow, sizeof narrow - 1);
  // A negative count from the conversion is treated as an empty path, so the index stays inside
  // the buffer.
  narrow[bytes < 0 ? 0 : bytes] = '\0';
  const char* path = reinterpret_cast<const char*>(narrow);
  int error = 0;
  host_io::PathKind kind = host_io::StatPath(path, &error);
  if (kind == host_io::PathKind::Missing) {
    K7Log(K7LOG_ERROR, "can't mount %ls on %s due to: %d", wide, mountPoint, error);
    return nullptr;
  }
  if (kind == host_io::PathKind::Folder) {
    K7Log(K7LOG_ERROR, "can't mount %ls on %s -- currently not supported!", wide, mountPoint);
    return nullptr;
  }
  PakFileSystem* pak = new PakFileSystem;
  // The archive is opened by the wide path; the UTF-8 form is used for the host check, the
  // messages and InsertMount.
  if (!pak->InitWide(wide, !writable, progress)) {
    delete pak;
    K7Log(K7LOG_ALWAYS, "failed to mount pak file(%s)", path);
    return nullptr;
  }
  return InsertMount(mountPoint, path, pak);
}

bool DuskmereFileSystem::UnmountByName(const char* mountPoint) {
  if (mountPoint == nullptr) return false;
  // The same case rule as Mount: the table's keys are lower case.
  CryStr key = LowerCopy(mountPoint);
  auto it = mounts_.find(std::string_view(key.c_str(), static_cast<size_t>(key.GetLength())));
  if (it == mounts_.end()) return false;
  IFileSystemIO* fileSystem = it->second;
  // The entry leaves the table before the object is deleted, so the table doesn't hold a dangling
  // pointer. Handles keep a raw pointer to their owner, so those from this mount must be closed
  // beforehand.
  mounts_.erase(it);
  delete fileSystem;
  return true;
}

bool DuskmereFileSystem::Unmount(IFileSystemIO* fileSystem) {
  if (fileSystem == nullptr) return false;
  CryStr mountPoint(fileSystem->GetMountPoint());
  auto it = mounts_.find(std::string_view(mountPoint.c_str(), static_cast<size_t>(mountPoint.GetLength())));
  // Comparing the pointer as well as the name keeps a file system that isn't the one in the table
  // from taking down whichever holds that mount point.
  if (it == mounts_.end() || it->second != fileSystem) return false;
  return UnmountByName(mountPoint.c_str());
}

// ---- root mounts ----

void DuskmereFileSystem::SetRootPath(const char* path) {
  if (path == nullptr) return;
  std::string root(path);
  if (root.empty() || root[0] != '/') {
    // A relative root is taken from the current folder.
    char cwd[kFsMaxPath * 4] = {};
    CvGetCurrentDirectory(sizeof cwd, cwd);
    root = JoinPath(CryStr(cwd), CryStr(path)).c_str();
  }
  // The root goes on "/" first. If that fails, every "_pak" is taken out of the path and the
  // result is mounted on "/game": "/data/game_pak" is tried again as "/data/game".
  if (Mount("/", root.c_str(), false, nullptr) == nullptr) {
    for (size_t at; (at = root.find("_pak")) != std::string::npos;) root.erase(at, 4);
    Mount("/game", root.c_str(), false, nullptr);
  }
  // Setting this name switches ResolveInto and ResolvePathSimple to adding the "game" prefix, and
  // ResolveInto to lower-casing as well.
  rootName_ = "game";
}

const char* DuskmereFileSystem::GetRootPath() { return rootName_.c_str(); }

void DuskmereFileSystem::MountKnownFolder(const char* hostPath, const char* previous, const char* mountPoint,
                                          CryStringT<char>* kept) {
  if (hostPath == nullptr || hostPath[0] == '\0') return;
  // InsertMount refuses a mount point that is taken, so the old mount has to go first. Where
  // previous is null, as for screenshots, an existing mount stays and the new one is refused. The
  // kept path changes only on success.
  if (previous != nullptr) UnmountByName(previous);
  if (IFileSystemIO* mounted = Mount(mountPoint, hostPath, false, nullptr)) *kept = mounted->GetHostPath();
}

void DuskmereFileSystem::SetUserPath(const char* hostPath) {
  MountKnownFolder(hostPath, "/user", "/USER", &userPath_);
}

const char* DuskmereFileSystem::GetUserPath() { return userPath_.c_str(); }

void DuskmereFileSystem::MountDirectoryByName(const char* hostPath) {
  if (hostPath == nullptr || hostPath[0] == '\0') return;
  const char* slash = std::strrchr(hostPath, '/');
  // The mount point is the last part of the path with its slash: "/opt/tools/maps" is mounted on
  // "/maps". Without a slash the whole text is used.
  const char* mountPoint = slash ? slash : hostPath;
  UnmountByName(mountPoint);
  if (IFileSystemIO* mounted = Mount(mountPoint, hostPath, true, nullptr)) {
    // With its trailing slash this prefix joins the categories that ResolveInto leaves alone, so
    // paths beginning with the folder's name aren't moved under "game".
    byNamePrefix_ = mounted->GetName();
    byNamePrefix_.Append("/");
  }
}

const char* DuskmereFileSystem::GetDirectoryByNamePrefix() { return byNamePrefix_.c_str(); }

void DuskmereFileSystem::SetScreenShotsPath(const char* hostPath) {
  MountKnownFolder(hostPath, nullptr, "/ScreenShots", &screenShotsPath_);
}

const char* DuskmereFileSystem::GetScreenShotsPath() { return screenShotsPath_.c_str(); }

void DuskmereFileSystem::SetUccPath(const char* hostPath) {
  MountKnownFolder(hostPath, "/ucc", "/UCC", &uccPath_);
}

const char* DuskmereFileSystem::GetUccPath() { return uccPath_.c_str(); }

IFileSystemIO* DuskmereFileSystem::MountAlias(const char* hostPath, const char* mountPoint) {
  if (hostPath == nullptr || hostPath[0] == '\0') return nullptr;
  DuskmereFileSystem* instance = GetDuskmereFileSystem();
  if (instance == nullptr) {
    K7Log(K7LOG_ERROR, "file system not found, when mount '%s' to '%s'", hostPath, mountPoint ? mountPoint : "");
    return nullptr;
  }
  // Mounts on the singleton and not on this object. A null mount point is refused by Mount, so it
  // ends up in the error message below.
  IFileSystemIO* mounted = instance->Mount(mountPoint, hostPath, false, nullptr);
  if (mounted == nullptr) K7Log(K7LOG_ERROR, "mount failed: '%s' to '%s'", hostPath, mountPoint ? mountPoint : "");
  return mounted;
}

void DuskmereFileSystem::MountScriptsDev(const char* relativeHostPath) {
  char cwd[kFsMaxPath * 4] = {};
  CvGetCurrentDirectory(sizeof cwd, cwd);
  char joined[kFsMaxPath];
  CvConcatPath(joined, kFsMaxPath, cwd, relativeHostPath ? relativeHostPath : "");
  if (Mount("/scripts_dev", joined, false, nullptr) != nullptr) {
    // Storing the mount point is what turns on RedirectScriptsDev. After a failed mount the field
    // keeps its earlier value, so scripts resolve as they did before.
    scriptsDevMountPoint_ = "/scripts_dev";
  } else {
    K7Log(K7LOG_ALWAYS, "failed to mount (%s)", joined);
  }
}

const char* DuskmereFileSystem::GetScriptsDevMountPoint() {
  // Callers get null, not an empty text, while no scripts-dev folder is mounted.
  return scriptsDevMountPoint_.IsEmpty() ? nullptr : scriptsDevMountPoint_.c_str();
}

// ---- buffers ----

void* DuskmereFileSystem::AllocBuffer(int64_t size) { return FsAllocBuffer(size); }

void DuskmereFileSystem::FreeBuffer(void** buffer) {
  // The caller's pointer isn't cleared, so it must not be used or passed in again afterwards.
  if (buffer != nullptr && *buffer != nullptr) FsFreeBuffer(*buffer);
}

uint32_t DuskmereFileSystem::AlignSize(uint32_t size) {
  // Rounds up to the next multiple, which works only for a power of two. With an alignment of
  // 4096, 5000 becomes 8192 while 0 and 4096 stay as they are. Sizes there must not exceed
  // 4294963200, or the sum wraps.
  return (size + bufferAlignment_ - 1) & ~(bufferAlignment_ - 1);
}

// ---- folders on the host ----

bool DuskmereFileSystem::MakeDirectory(const char* path, bool categoryPath) {
  CryStr prepared;
  if (!PrepareMountPath(path, categoryPath ? ResolveMakeDirCategory : ResolveMakeDirOther, &prepared)) return false;
  // Folders are made only inside the host folder of the mount the path routes to, never from the
  // current folder: a patch's names must not reach beyond the install.
  FileSystem* folder = AsHostFolder(FindMount(prepared.c_str()));
  return folder != nullptr && folder->MakeFolders(prepared.c_str());
}

// ---- patch run and copy engine ----

bool DuskmereFileSystem::IsNtfsVolume(const char* path) { return FsIsInstallVolume(path); }

bool DuskmereFileSystem::CopySingleFile(const char* sourcePath, const char* targetPath) {
  if (sourcePath == nullptr || targetPath == nullptr || std::strcmp(sourcePath, targetPath) == 0) return false;
  FileHandle* source = Open(sourcePath, "rb", 0);
  if (source == nullptr) return false;
  // The target may name the source under another spelling (other case, another mount of the same
  // folder): opening it "wb" would truncate the source before a byte is read.
  if (FileHandle* existing = Open(targetPath, "rb", 0)) {
    // Descriptors are compared because spelling proves nothing here. Without a descriptor on both
    // sides the files count as different.
    int sourceFd = GetHostDescriptor(source);
    int existingFd = GetHostDescriptor(existing);
    bool same = sourceFd >= 0 && existingFd >= 0 && host_io::SameFile(sourceFd, existingFd);
    // Two records of one archive share its file: they are the same file only as one record.
    if (same && IsPakHandle(source) && IsPakHandle(existing)) same = source->entry == existing->entry;
    Close(&existing);
    if (same) {
      Close(&source);
      return false;
    }
  }
  // Into a host folder as a bulk copy goes there: an old file is replaced once the copy beside it
  // is whole, a new one is written in place.
  CryStr prepared;
  FileSystem* folder =
      PrepareMountPath(targetPath, 0, &prepared) ? AsHostFolder(FindMount(prepared.c_str())) : nullptr;
  HostCopyPlace place;
  FileHandle* target = nullptr;
  if (folder == nullptr) {
    target = Open(targetPath, "wb", 0);
  } else if ((target = folder->CreateCopyTarget(prepared.c_str(), false, nullptr, false, &place)) != nullptr &&
             openListener_ != nullptr) {
    openListener_->OnFileOpened(targetPath, "wb", 0);  // as Open tells it
  }
  if (target == nullptr) {
    Close(&source);
    return false;
  }
  uint8_t md5[16] = {};
  bool haveMd5 = GetMd5(source, md5);
  // A digest the source already carries is reused; one is computed during the copy only when the
  // source has none and the target can store it.
  bool computeMd5 = !haveMd5 && StoresMd5(target);
  MD5Context context;
  if (computeMd5) MD5Init(&context);

  int64_t size = GetHandleSize(source);
  // The result is ignored, so a target that can't reserve space still gets its data through the
  // ordinary writes.
  Reserve(target, size);
  void* chunk = AllocBuffer(kCopyChunk);
  bool ok = chunk != nullptr;
  int64_t copied = 0;
  while (ok) {
    int64_t n = Read(source, chunk, kCopyChunk);
    if (n <= 0) break;
    // A short write counts as a failure, since the rest of the chunk would otherwise be missing
    // from the target.
    if (Write(target, chunk, n) != n) {
      ok = false;
      break;
    }
    if (computeMd5) MD5Update(&context, chunk, static_cast<unsigned>(n));
    copied += n;
  }
  // An empty source still leaves an empty target, as the copy in place always did.
  const bool whole = ok;
  // From here the two flags differ: whole decides whether the target is kept, ok is what the
  // caller is told. An empty source has whole true and ok false, so in a host folder its empty
  // target is put in place and the call still returns false.
  if (copied == 0) ok = false;
  if (ok) {
    FileTimes times;
    // Times and digest are set after the last write and while the target is still open, since both
    // calls need its handle.
    if (GetFileTimes(source, &times)) SetFileTimes(target, &times);
    if (computeMd5) MD5Final(md5, &context);
    SetMd5(target, md5);
  }
  FreeBuffer(&chunk);
  if (folder != nullptr && whole) folder->FinishCopyTarget(target, place);
  Close(&target);
  Close(&source);
  // Finishing needs the open handle, but placing comes after the close, so the copy is complete
  // when it takes the final name. If the copy or the placing failed, the target is dropped.
  if (folder != nullptr && !(whole && folder->PlaceCopyTarget(place))) {
    folder->DropCopyTarget(place);
    return false;
  }
  return ok;
}

int64_t DuskmereFileSystem::GetRemainingSize(FileHandle* handle) {
  if (handle == nullptr) return -1;
  int64_t left = GetHandleSize(handle) - Tell(handle);
  // With a size of 100, position 40 gives 60, while position 100 gives -1; a result of 0 doesn't
  // occur.
  return left > 0 ? left : -1;
}

const char* DuskmereFileSystem::GetHandleHostPath(FileHandle* handle) {
  // This is the host path of the mount that owns the handle, not that of the file itself.
  return handle == nullptr ? nullptr : handle->owner->GetHostPath();
}

int DuskmereFileSystem::GetHostDescriptor(FileHandle* handle) {
  if (handle == nullptr) return -1;
  // The type check is what makes the cast to PakFileSystem valid. For a pak the descriptor belongs
  // to the archive and is shared by its handles, so callers must not close it, and equal
  // descriptors don't mean equal records.
  switch (handle->owner->GetType()) {
    case kFsTypeHostFolder: return handle->hostHandle;
    case kFsTypePak: return static_cast<PakFileSystem*>(handle->owner)->GetPack().GetFP();
    default: return -1;
  }
}

bool DuskmereFileSystem::CreatePak(const char* hostPath, bool option) {
  if (hostPath == nullptr || hostPath[0] == '\0') return false;
  if (CvFileExists(hostPath)) {
    K7Log(K7LOG_ALWAYS, "[%s]: file(%s) already exists!", "DuskmereFileSystem::CreatePak", hostPath);
    // An existing file is logged and then deleted, so creating a pak replaces what was there
    // instead of failing.
    CvRemoveFile(hostPath);
  }
  Pack pack;
  // The record table is written only if the open succeeded, and the close below runs either way.
  // The result is true only when both steps worked.
  bool ok = pack.Open(hostPath, Pack::kOpenCreate | (option ? Pack::kOpenOption : 0)) && pack.WriteRecordTable();
  pack.Close();
  return ok;
}
