// The archive image in a memory file (memfd): sparse, so only the tail takes memory, and opened by
// the pak engine through its /proc path like any archive file.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "common/log/log.h"
#include "patcher/fs/pak_image.h"
#include "patcher/fs/host_io.h"

std::unique_ptr<Pack> OpenPakImage(const std::string& tail, int64_t fileSize) {
  const int64_t tailBytes = static_cast<int64_t>(tail.size());
  if (fileSize < tailBytes || tailBytes < kPakHeaderBlock) return nullptr;
  const int fd = memfd_create("pak image", MFD_CLOEXEC);
  if (fd < 0) {
    K7Log(K7LOG_ERROR, "the image of a pak can not be made: error %d", errno);
    return nullptr;
  }
  std::unique_ptr<Pack> pack;
  if (ftruncate(fd, static_cast<off_t>(fileSize)) == 0 &&
      host_io::WriteAt(fd, tail.data(), tailBytes, fileSize - tailBytes) == tailBytes) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    pack = std::make_unique<Pack>();
    // The Pack holds a descriptor of its own: the image lives until it is closed.
    if (!pack->Open(path, Pack::kOpenReadOnly) || !pack->ReadRecordTable(nullptr)) pack.reset();
  } else {
    K7Log(K7LOG_ERROR, "the image of a pak can not be written: error %d", errno);
  }
  host_io::CloseDescriptor(fd);
  return pack;
}
