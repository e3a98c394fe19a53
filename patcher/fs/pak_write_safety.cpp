// Kill safety of a writable pak mount: before the file's first change on disc the journal (its
// record table and header block as mounted, pak_journal.h) is written and synced; the header on
// disc is cleared (and synced) before the first data byte of the mount lands, so that the table on
// disc never describes data it was not written for; the write-back puts a header back only after
// data and table are on disc, and then removes the journal. Also the write-back asked for by a
// caller, the preparation of a pak as the target of a bulk copy, and putting the file back as it
// was mounted (or last written back) when a copy fails before any data byte landed.
#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "common/system/handle.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack_host.h"
#include "patcher/fs/pak_file_system.h"
#include "patcher/fs/pak_journal.h"

void PakFileSystem::NoteMountedHeader() {
  headerCleared_.store(false, std::memory_order_release);
  changed_.store(false, std::memory_order_release);
  dataWritten_.store(false, std::memory_order_release);
  discarded_.store(false, std::memory_order_release);
  journaled_ = false;
  mountedSize_ = -1;
  mountedDataEnd_ = -1;
  mountedTail_.clear();
  if (pack_.IsReadOnly()) return;
  // The table was just read from this very file, or just written to it: it lies between the data
  // end and the file's end, the header block last.
  mountedSize_ = host_io::DescriptorSize(pack_.GetFP());
  mountedDataEnd_ = pack_.GetDataEnd();
}

bool PakFileSystem::JournalFirstChange() {
  if (journaled_) return true;
  const int fd = pack_.GetFP();
  if (fd < 0 || pack_.IsReadOnly()) return false;
  const int64_t tailBytes = mountedSize_ - mountedDataEnd_;
  const char* why = nullptr;
  PakJournal journal;
  if (mountedSize_ < 0 || mountedDataEnd_ < 0 || tailBytes < kPakHeaderBlock) {
    why = "its record table was not noted";
  } else if (!NotePakIdentity(fd, mountedDataEnd_, &journal)) {
    why = "its identity (inode and data samples) can not be read";
  } else {
    // Read now rather than at the mount: a mount that only reads never pays for it, and until this
    // first change the file still holds it.
    mountedTail_.assign(static_cast<size_t>(tailBytes), '\0');
    if (host_io::ReadAt(fd, mountedTail_.data(), tailBytes, mountedDataEnd_) != tailBytes) {
      why = "its record table can not be read";
    } else {
      journal.length = mountedSize_;
      journal.tail = mountedTail_;
      journal.note = journalNote_;
      if (!WritePakJournal(pakPath_.c_str(), journal)) why = "the journal can not be written";
    }
  }
  if (why != nullptr) {
    K7Log(K7LOG_ERROR, "pack file(%s): nothing is written: %s (error %u)", pakPath_.c_str(), why, CvGetLastError());
    mountedTail_.clear();
    return false;
  }
  journaled_ = true;
  return true;
}

bool PakFileSystem::ClearHeaderOnDisk() {
  if (headerCleared_.load(std::memory_order_acquire)) return true;
  // Writers of other records wait here until the header is gone: none of their bytes may land
  // while it still describes the old table.
  std::lock_guard<std::mutex> lock(headerLock_);
  if (headerCleared_.load(std::memory_order_relaxed)) return true;
  const int fd = pack_.GetFP();
  if (fd < 0 || pack_.IsReadOnly() || !JournalFirstChange()) return false;
  void* block = FsAllocBuffer(kPakHeaderBlock);
  if (block == nullptr) return false;
  std::memset(block, 0, kPakHeaderBlock);
  bool ok = host_io::WriteAt(fd, block, kPakHeaderBlock, mountedSize_ - kPakHeaderBlock) == kPakHeaderBlock;
  FsFreeBuffer(block);
  if (!ok || !host_io::SyncData(fd)) {
    K7Log(K7LOG_ERROR, "pack file(%s): the header block can not be cleared", pakPath_.c_str());
    return false;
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
  // The new header is on disc: the file is whole, and the journal of its earlier table goes.
  if (!RemovePakJournal(pakPath_.c_str())) {
    K7Log(K7LOG_WARNING, "pack file(%s): its journal can not be removed (error %u)", pakPath_.c_str(), CvGetLastError());
  }
  NoteMountedHeader();
  return true;
}

bool PakFileSystem::PrepareForCopy() {
  if (!pack_.IsOpen() || pack_.IsReadOnly()) return false;
  {
    // The growth below is the file's first change.
    std::lock_guard<std::mutex> lock(headerLock_);
    if (!JournalFirstChange()) return false;
  }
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

const char* PakFileSystem::PutTailBack() {
  const int fd = pack_.GetFP();
  const int64_t tailBytes = static_cast<int64_t>(mountedTail_.size());
  if (mountedSize_ < 0 || tailBytes < kPakHeaderBlock) return "its record table was not kept";
  // The length first, then the table, the header block last: a kill in between leaves a file that
  // refuses to open with its journal beside it, which the next start puts back the same way.
  if (host_io::DescriptorSize(fd) != mountedSize_ && !PakTruncate(fd, mountedSize_)) {
    return "it can not be cut back to its length";
  }
  if (host_io::WriteAt(fd, mountedTail_.data(), tailBytes - kPakHeaderBlock, mountedDataEnd_) != tailBytes - kPakHeaderBlock ||
      !host_io::Sync(fd)) {
    return "its record table can not be written";
  }
  if (host_io::WriteAt(fd, mountedTail_.data() + tailBytes - kPakHeaderBlock, kPakHeaderBlock,
                       mountedSize_ - kPakHeaderBlock) != kPakHeaderBlock) {
    return "its header block can not be written";
  }
  if (!host_io::Sync(fd)) return "it can not be synced";
  return nullptr;
}

PakFileSystem::Discarded PakFileSystem::DiscardChanges() {
  writeBack_ = false;
  discarded_.store(true, std::memory_order_release);
  if (!pack_.IsOpen() || pack_.IsReadOnly()) return Discarded::kPutBack;  // nothing was ever written
  std::lock_guard<std::mutex> lock(headerLock_);
  // Every change on disc comes after the journal: without one the file was never touched.
  if (!journaled_) return Discarded::kPutBack;
  if (dataWritten_.load(std::memory_order_acquire)) return Discarded::kDataWritten;
  // Only the growth, the cleared header or a table half rewritten by a failed write-back: the
  // tail as kept puts all of them right.
  if (const char* why = PutTailBack()) {
    K7Log(K7LOG_ERROR, "pack file(%s): the file can not be put back as it was mounted: %s (error %u)",
          pakPath_.c_str(), why, CvGetLastError());
    return Discarded::kNotPutBack;
  }
  headerCleared_.store(false, std::memory_order_release);
  journaled_ = false;
  if (!RemovePakJournal(pakPath_.c_str())) {
    K7Log(K7LOG_WARNING, "pack file(%s): its journal can not be removed (error %u)", pakPath_.c_str(), CvGetLastError());
  }
  return Discarded::kPutBack;
}
