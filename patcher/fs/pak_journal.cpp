// The pak write journal: its file format and the recovery of an archive from it.
//
//   "CVPAKJNL" | version u32 | note length u32 | device u64 | inode u64 | length i64 |
//   tail length u64 | note | tail | CRC-32 of everything before it, u32
//
// All integers little-endian. The CRC tells a journal whose write was cut short: such a write never
// got as far as the archive.
#include "patcher/fs/pak_journal.h"

#include <errno.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/log/log.h"
#include "common/system/handle.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/pack.h"
#include "patcher/fs/pack_host.h"
#include "patcher/fs/pak_format.h"

namespace {

constexpr char kMagic[8] = {'C', 'V', 'P', 'A', 'K', 'J', 'N', 'L'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFixedBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8;

void PutLe(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t GetLe(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return value;
}

uint32_t Crc(const std::string& bytes, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t at = 0;
  while (at < length) {
    const size_t n = std::min<size_t>(length - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// Whether the archive opens: its header and record table read and pass the engine's checks.
bool ArchiveOpens(const char* pakPath) {
  Pack pack;
  const bool opens = pack.Open(pakPath, Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr);
  pack.Close();
  return opens;
}

void DropStale(const char* pakPath, const char* why) {
  K7Log(K7LOG_ALWAYS, "pack file(%s): its journal is no longer needed (%s): removed", pakPath, why);
  RemovePakJournal(pakPath);
}

// Puts the journal's tail back at the end of the archive, cut to the journal's length. The table
// goes first and the header block last, each synced: until the header is there the file refuses
// to open, so a kill in between leaves the same work for the next recovery.
bool PutTailBack(int fd, const PakJournal& journal) {
  const int64_t tail = static_cast<int64_t>(journal.tail.size());
  const int64_t tableBytes = tail - kPakHeaderBlock;
  const int64_t tableAt = journal.length - tail;
  if (!PakTruncate(fd, journal.length)) return false;
  if (tableBytes > 0 && (host_io::WriteAt(fd, journal.tail.data(), tableBytes, tableAt) != tableBytes || !host_io::Sync(fd))) {
    return false;
  }
  return host_io::WriteAt(fd, journal.tail.data() + tableBytes, kPakHeaderBlock, journal.length - kPakHeaderBlock) ==
             kPakHeaderBlock &&
         host_io::Sync(fd);
}

}  // namespace

std::string PakJournalPath(const char* pakPath) { return std::string(pakPath != nullptr ? pakPath : "") + ".journal"; }

int64_t PakJournalSize(int64_t tailBytes, int64_t noteBytes) {
  return static_cast<int64_t>(kFixedBytes) + noteBytes + tailBytes + 4;
}

bool WritePakJournal(const char* pakPath, const PakJournal& journal) {
  std::string bytes(kMagic, sizeof kMagic);
  PutLe(&bytes, kVersion, 4);
  PutLe(&bytes, journal.note.size(), 4);
  PutLe(&bytes, journal.device, 8);
  PutLe(&bytes, journal.inode, 8);
  PutLe(&bytes, static_cast<uint64_t>(journal.length), 8);
  PutLe(&bytes, journal.tail.size(), 8);
  bytes += journal.note;
  bytes += journal.tail;
  PutLe(&bytes, Crc(bytes, bytes.size()), 4);
  const std::string path = PakJournalPath(pakPath);
  if (PakWriteFileDurably(path.c_str(), bytes.data(), static_cast<int64_t>(bytes.size()))) return true;
  // Its readers would drop a journal cut short; gone now, it takes no room either.
  const int saved = errno;
  PakRemoveFile(path.c_str());
  errno = saved;
  return false;
}

int ReadPakJournal(const char* pakPath, PakJournal* journal) {
  std::string bytes;
  const int read = PakReadWholeFile(PakJournalPath(pakPath).c_str(), &bytes);
  if (read <= 0) return read;
  if (bytes.size() < kFixedBytes + 4 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      GetLe(bytes, 8, 4) != kVersion) {
    return -1;
  }
  const uint64_t noteBytes = GetLe(bytes, 12, 4);
  const uint64_t tailBytes = GetLe(bytes, 40, 8);
  if (noteBytes > bytes.size() || tailBytes > bytes.size() || kFixedBytes + noteBytes + tailBytes + 4 != bytes.size()) {
    return -1;
  }
  if (GetLe(bytes, bytes.size() - 4, 4) != Crc(bytes, bytes.size() - 4)) return -1;
  journal->device = GetLe(bytes, 16, 8);
  journal->inode = GetLe(bytes, 24, 8);
  journal->length = static_cast<int64_t>(GetLe(bytes, 32, 8));
  journal->note.assign(bytes, kFixedBytes, noteBytes);
  journal->tail.assign(bytes, kFixedBytes + noteBytes, tailBytes);
  // A tail is at least the header block and ends the file; the table before it is whole entries.
  if (tailBytes < static_cast<uint64_t>(kPakHeaderBlock) || (tailBytes % kPakSector) != 0 ||
      journal->length < static_cast<int64_t>(tailBytes)) {
    return -1;
  }
  return 1;
}

// Not synced: a journal that a power cut brings back beside an archive that was written back is
// dropped as stale by the recovery.
bool RemovePakJournal(const char* pakPath) { return PakRemoveFile(PakJournalPath(pakPath).c_str()); }

PakRecovery RecoverPakFromJournal(const char* pakPath, std::string* note) {
  PakJournal journal;
  const int read = ReadPakJournal(pakPath, &journal);
  if (read == 0) return PakRecovery::kNone;
  if (read < 0) {
    DropStale(pakPath, "it was cut short before the archive was written");
    return PakRecovery::kNone;
  }
  if (note != nullptr) *note = journal.note;
  const int fd = PakOpenHostFile(pakPath, 0);
  if (fd < 0) {
    DropStale(pakPath, "the archive is not there");
    return PakRecovery::kNone;
  }
  uint64_t device = 0, inode = 0;
  const bool known = PakFileIdentity(fd, &device, &inode);
  const int64_t length = host_io::DescriptorSize(fd);
  const int64_t dataEnd = journal.length - static_cast<int64_t>(journal.tail.size());
  const char* stale = nullptr;
  if (!known || device != journal.device || inode != journal.inode) {
    stale = "another file has the archive's name";
  } else if (length < dataEnd) {
    // A write only ever adds to the data: an archive cut below the data end was cut by another hand.
    stale = "the archive was cut below its data end";
  }
  if (stale != nullptr) {
    host_io::CloseDescriptor(fd);
    DropStale(pakPath, stale);
    return PakRecovery::kNone;
  }
  if (ArchiveOpens(pakPath)) {
    std::string tail(journal.tail.size(), '\0');
    const int64_t at = length - static_cast<int64_t>(tail.size());
    const bool same = length == journal.length &&
                      host_io::ReadAt(fd, tail.data(), static_cast<int64_t>(tail.size()), at) ==
                          static_cast<int64_t>(tail.size()) &&
                      tail == journal.tail;
    host_io::CloseDescriptor(fd);
    if (!same) {
      DropStale(pakPath, "the archive was written back");
      return PakRecovery::kNone;
    }
    // Untouched, or put back by an earlier recovery: either way the write is still to be made.
    K7Log(K7LOG_ALWAYS, "pack file(%s): a write into it did not end; it has its earlier record table", pakPath);
    return PakRecovery::kRolledBack;
  }
  const bool putBack = PutTailBack(fd, journal);
  const int saved = static_cast<int>(CvGetLastError());
  host_io::CloseDescriptor(fd);
  if (!putBack || !ArchiveOpens(pakPath)) {
    K7Log(K7LOG_ERROR, "pack file(%s): a write into it did not end, and its earlier record table can not be put back (error %d)",
          pakPath, saved);
    return PakRecovery::kFailed;
  }
  K7Log(K7LOG_ALWAYS, "pack file(%s): a write into it did not end; its earlier record table is put back", pakPath);
  return PakRecovery::kRolledBack;
}
