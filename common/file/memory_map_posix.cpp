// Memory-mapped files and named shared memory.
#include "common/file/memory_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "common/file/file_object.h"
#include "common/file/file_utils.h"
#include "common/text/format.h"

namespace {

// Maps files and named POSIX shared memory into the process and returns each view as a
// heap-allocated MemoryMap record. A file record owns its open file as well as the view, so one
// close call ends both. Shared memory takes two steps: opening gives a reference-counted handle
// around a descriptor, and mapping that handle gives a record that holds no handle, so views and
// handles are released separately. Failures leave their reason in errno, and the file path can
// also write a text into the caller's buffer.
struct SharedMemoryObject : CvHandleObject {
  SharedMemoryObject() : CvHandleObject(CvHandleKind::kSharedMemory) {}
  // Runs the same cleanup as an explicit close. The reset of fd and creator makes a second run do
  // nothing.
  ~SharedMemoryObject() override { OnClose(); }
  bool OnClose() override {
    if (fd >= 0) close(fd);
    fd = -1;
    // The creator's close removes the name; views and handles still open keep the memory.
    if (creator && !name.empty()) shm_unlink(name.c_str());
    creator = false;
    return true;
  }
  int fd = -1;
  // Checked when a view is mapped; a region opened without CV_SHM_READWRITE gives read-only views
  // only.
  bool writable = false;
  bool creator = false;
  std::string name;
};

MemoryMap* Fail(char* error, int error_size, HANDLE file, const char* fmt, ...) {
  // Saved first because formatting and closing the file may change errno, and callers read it
  // after the null return.
  int e = errno;
  if (error != nullptr && error_size > 0) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    CvFormatStringV(text, sizeof(text), fmt, args);
    va_end(args);
    size_t n = strlen(text);
    // Leaves room for the terminator: with error_size 8, at most 7 bytes of text are copied.
    if (n > static_cast<size_t>(error_size - 1)) n = static_cast<size_t>(error_size - 1);
    memcpy(error, text, n);
    error[n] = 0;
  }
  if (file != INVALID_HANDLE_VALUE) CvCloseFile(file);
  errno = e;
  return nullptr;
}

// A name in the system's shared-memory space, per user, without further slashes.
std::string ShmName(const char* name) {
  // Shared-memory names take one leading slash and no others. For user 1000, "a/b" becomes
  // "/cv.1000.a_b", and "a\b" leads to the same region.
  std::string n = "/cv." + std::to_string(getuid()) + ".";
  for (const char* p = name; *p != 0; ++p) n += (*p == '/' || *p == '\\') ? '_' : *p;
  return n;
}

}  // namespace

MemoryMap* CvOpenMemoryMap(const char* path, bool read_only, unsigned size, char* error, int error_size) {
  if (error != nullptr && error_size > 0) error[0] = 0;
  if (path == nullptr) path = "";
  HANDLE file;
  if (read_only) {
    file = CvOpenFile(path, CV_OPEN_READ, 0644);
  } else {
    int flags = CV_OPEN_READWRITE | (CvFileExists(path) ? 0 : CV_OPEN_CREATE);
    file = CvOpenFile(path, flags, 0644);
  }
  if (file == INVALID_HANDLE_VALUE) return Fail(error, error_size, file, "failed CreateFile %s : %d", path, errno);
  int64_t file_size = CvGetFileSize(file);
  if (file_size < 0) return Fail(error, error_size, file, "failed GetFileSize %s : %d", path, errno);

  auto* map = new MemoryMap{nullptr, 0, 0, file, INVALID_HANDLE_VALUE};
  // mmap refuses a length of 0, so an empty read-only file gets a record without a view. The
  // caller must check data or length, not just the pointer, and still has to close the record.
  if (read_only && file_size == 0) {
    map->length = 0;
    if (error != nullptr && error_size > 0) {
      char text[1024];
      CvFormatString(text, sizeof(text), "empty file %s", path);
      size_t n = strlen(text);
      if (n > static_cast<size_t>(error_size - 1)) n = static_cast<size_t>(error_size - 1);
      memcpy(error, text, n);
      error[n] = 0;
    }
    return map;
  }
  // The mapping: read-only maps at most the file; read-write grows the file to size.
  uint64_t length = size != 0 ? size : static_cast<uint64_t>(file_size);
  int fd = CvGetFileDescriptor(file);
  // Rejects a read-write open of an empty file with size 0, and a read-only request past the end
  // of the file, which cannot be grown.
  if (length == 0 || (read_only && length > static_cast<uint64_t>(file_size))) {
    errno = EINVAL;
    delete map;
    return Fail(error, error_size, file, "failed CreateFileMapping %s : %d", path, errno);
  }
  // Growth must come before mmap, since touching pages past the end of the file faults. A 100-byte
  // file opened read-write with size 4096 becomes 4096 bytes, the new ones zero; a smaller size
  // maps only the front and does not cut the file.
  if (!read_only && length > static_cast<uint64_t>(file_size) && ftruncate(fd, static_cast<off_t>(length)) != 0) {
    delete map;
    return Fail(error, error_size, file, "failed CreateFileMapping %s : %d", path, errno);
  }
  void* view = mmap(nullptr, static_cast<size_t>(length), read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    delete map;
    return Fail(error, error_size, file, "failed MapViewOfFile %s : %d", path, errno);
  }
  map->data = view;
  map->length = length;
  return map;
}

void CvCloseMemoryMap(MemoryMap* map) {
  if (map == nullptr) return;
  // The length must still be the one given to mmap, so callers must not alter the record. Records
  // of empty files have nothing to unmap.
  if (map->data != nullptr && map->length != 0) munmap(map->data, static_cast<size_t>(map->length));
  if (map->mapping != INVALID_HANDLE_VALUE && map->mapping != nullptr) CvCloseSyncObject(map->mapping);
  if (map->file != INVALID_HANDLE_VALUE && map->file != nullptr) CvCloseFile(map->file);
  delete map;
}

HANDLE CvOpenSharedMemory(const char* name, uint64_t size, int flags) {
  if (name == nullptr || name[0] == 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto* shm = new SharedMemoryObject();
  shm->name = ShmName(name);
  shm->writable = (flags & CV_SHM_READWRITE) != 0;
  if (flags & CV_SHM_CREATE) {
    // Opened for writing even without CV_SHM_READWRITE, because ftruncate below needs it.
    int fd = shm_open(shm->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      shm->Release();
      return nullptr;
    }
    shm->fd = fd;
    struct stat st;
    // Must be tested before the region is grown: a size of 0 marks this handle as the creator,
    // whose close removes the name. Opening a region that already has a size leaves the name to
    // another handle.
    if (fstat(fd, &st) == 0 && st.st_size == 0) shm->creator = true;
    // An existing region is only ever enlarged; one larger than size stays as it is.
    if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      int e = errno;
      shm->Release();
      errno = e;
      return nullptr;
    }
  } else {
    int fd = shm_open(shm->name.c_str(), (shm->writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) {
      shm->Release();
      return nullptr;
    }
    shm->fd = fd;
  }
  return CvToHandle(shm);
}

void CvCloseSharedMemory(HANDLE shm) {
  if (CvHandleAs<SharedMemoryObject>(shm, CvHandleKind::kSharedMemory) != nullptr) CvCloseSyncObject(shm);
}

MemoryMap* CvMapSharedMemory(HANDLE handle, bool read_only, unsigned size) {
  auto* shm = CvHandleAs<SharedMemoryObject>(handle, CvHandleKind::kSharedMemory);
  if (shm == nullptr || shm->fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  struct stat st;
  if (fstat(shm->fd, &st) != 0) return nullptr;
  uint64_t region = static_cast<uint64_t>(st.st_size);
  // A size of 0 asks for the whole region.
  uint64_t length = size != 0 ? size : region;
  // A view beyond the region would fault on first touch: refused, as the system refuses a view
  // larger than its mapping.
  if (length == 0 || length > region || (!read_only && !shm->writable)) {
    errno = EINVAL;
    return nullptr;
  }
  void* view = mmap(nullptr, static_cast<size_t>(length), read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
  if (view == MAP_FAILED) return nullptr;
  // The view stays valid after the shared-memory handle is closed, as a mapping does not depend on
  // its descriptor.
  return new MemoryMap{view, length, 1, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
}

void CvUnmapSharedMemory(MemoryMap* map) {
  if (map == nullptr) return;
  if (map->data != nullptr && map->length != 0) munmap(map->data, static_cast<size_t>(map->length));
  delete map;
}
