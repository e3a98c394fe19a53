// Kill safety of a writable pak mount: the header on disc is cleared (and synced) before the
// first data byte of the mount lands, so that the table on disc never describes data it was not
// written for; the write-back puts a header back only after data and table are on disc. Also
// the write-back asked for by a caller, the preparation of a pak as the target of a bulk copy,
// and putting the file back as it was mounted (or last written back) when a copy fails before
// any data byte landed.
#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "common/system/handle.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack_host.h"
#include "patcher/fs/pak_file_system.h"

void PakFileSystem::NoteMountedHeader() {
  headerCleared_.store(false, std::memory_order_release);
  changed_.store(false, std::memory_order_release);
  dataWritten_.store(false, std::memory_order_release);
  discarded_.store(false, std::memory_order_release);
  mountedHeaderAt_ = -1;
  mountedSize_ = -1;
  mountedHeader_.clear();
  if (pack_.IsReadOnly()) return;
  const int fd = pack_.GetFP();
  const int64_t size = host_io::DescriptorSize(fd);
  mountedSize_ = size;
  if (size < kPakHeaderBlock) return;
  mountedHeaderAt_ = size - kPakHeaderBlock;
  // The table was just read from this very file, so the block reads too; should it not, a
  // failed copy cannot put the header back and leaves the archive refused.
  std::string block(static_cast<size_t>(kPakHeaderBlock), '\0');
  if (host_io::ReadAt(fd, block.data(), kPakHeaderBlock, mountedHeaderAt_) == kPakHeaderBlock) {
    mountedHeader_ = std::move(block);
  }
}

bool PakFileSystem::ClearHeaderOnDisk() {
  if (headerCleared_.load(std::memory_order_acquire)) return true;
  // Writers of other records wait here until the header is gone: none of their bytes may land
  // while it still describes the old table.
  std::lock_guard<std::mutex> lock(headerLock_);
  if (headerCleared_.load(std::memory_order_relaxed)) return true;
  const int fd = pack_.GetFP();
  if (fd < 0 || pack_.IsReadOnly()) return false;
  if (mountedHeaderAt_ >= 0) {
    void* block = FsAllocBuffer(kPakHeaderBlock);
    if (block == nullptr) return false;
    std::memset(block, 0, kPakHeaderBlock);
    bool ok = host_io::WriteAt(fd, block, kPakHeaderBlock, mountedHeaderAt_) == kPakHeaderBlock;
    FsFreeBuffer(block);
    if (!ok || !host_io::SyncData(fd)) {
      K7Log(K7LOG_ERROR, "pack file(%s): the header block can not be cleared", pakPath_.c_str());
      return false;
    }
  }
  headerCleared_.store(true, std::memory_order_release);
  return true;
}

bool PakFileSystem::WriteBack() {
  if (!pack_.IsOpen() || pack_.IsReadOnly()) return pack_.IsOpen();
  if (!writeBack_) {
    K7Log(K7LOG_ERROR, "pack file(%s): the changes of this mount were discarded: nothing is written back",
          pakPath_.c_str());
    return false;
  }
  if (!NeedsWriteBack()) return true;
  if (!ClearHeaderOnDisk() || !pack_.WriteRecordTable()) {
    K7Log(K7LOG_ERROR, "pack file(%s): the record table was not written back", pakPath_.c_str());
    // The file no longer matches the records in memory: nothing more may be written through them.
    writeBack_ = false;
    discarded_.store(true, std::memory_order_release);
    return false;
  }
  NoteMountedHeader();
  return true;
}

bool PakFileSystem::PrepareForCopy() {
  if (!pack_.IsOpen() || pack_.IsReadOnly()) return false;
  // Growing first: a disk without room fails here while the file still holds the old archive.
  // The table and header go behind the data at the write-back: their room is taken now too, so
  // that a copy whose data fits can always be written back.
  if (!pack_.ReserveWriteBackRoom()) {
    K7Log(K7LOG_ERROR, "pack file(%s): no room to grow to %lld bytes for its data and record table",
          pakPath_.c_str(), static_cast<long long>(pack_.WriteBackEnd()));
    return false;
  }
  return ClearHeaderOnDisk();
}

PakFileSystem::Discarded PakFileSystem::DiscardChanges() {
  writeBack_ = false;
  discarded_.store(true, std::memory_order_release);
  if (!pack_.IsOpen() || pack_.IsReadOnly()) return Discarded::kPutBack;  // nothing was ever written
  std::lock_guard<std::mutex> lock(headerLock_);
  if (dataWritten_.load(std::memory_order_acquire)) return Discarded::kDataWritten;
  const int fd = pack_.GetFP();
  const bool cleared = headerCleared_.load(std::memory_order_acquire);
  const bool grown = host_io::DescriptorSize(fd) != mountedSize_;
  if (!cleared && !grown) return Discarded::kPutBack;  // the file was never touched
  // The length first: the header block then lies at the file's end again. A kill between the
  // two steps leaves the header cleared, an archive that refuses to open, as any kill may.
  const char* why = nullptr;
  if (mountedSize_ < 0) {
    why = "its length was not known";
  } else if (grown && !PakTruncate(fd, mountedSize_)) {
    why = "it can not be cut back to its length";
  } else if (cleared && (mountedHeaderAt_ < 0 || mountedHeader_.size() != static_cast<size_t>(kPakHeaderBlock))) {
    why = "its header block was not kept";
  } else if (cleared && host_io::WriteAt(fd, mountedHeader_.data(), kPakHeaderBlock, mountedHeaderAt_) != kPakHeaderBlock) {
    why = "its header block can not be written";
  } else if (!host_io::Sync(fd)) {
    why = "it can not be synced";
  }
  if (why != nullptr) {
    K7Log(K7LOG_ERROR, "pack file(%s): the file can not be put back as it was mounted: %s (error %u)",
          pakPath_.c_str(), why, CvGetLastError());
    return Discarded::kNotPutBack;
  }
  headerCleared_.store(false, std::memory_order_release);
  return Discarded::kPutBack;
}
