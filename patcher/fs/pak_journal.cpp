// The pak write journal: its file format and the recovery of an archive from it.
//
//   "CVPAKJNL" | version u32 (2) | note length u32 | inode u64 | length i64 | tail length u64 |
//   sample block bytes u32 | sample count u32 | sample CRC-32s, u32 each | note | tail |
//   CRC-32 of everything before it, u32
//
// Version 1, which the previous build wrote, is still read: "CVPAKJNL" | 1 | note length u32 |
// device u64 | inode u64 | length i64 | tail length u64 | note | tail | CRC; its device is ignored
// and it has no samples, so only its inode matches. All integers little-endian. The CRC tells a
// journal whose write was cut short: such a write never got as far as the archive.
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
constexpr uint32_t kVersion = 2;
constexpr size_t kFixedBytesV1 = 8 + 4 + 4 + 8 + 8 + 8 + 8;
constexpr size_t kFixedBytes = 8 + 4 + 4 + 8 + 8 + 8 + 4 + 4;
// A few small reads at the first change, and enough of them that a write which rewrites part of
// the data in place still leaves most of them as they were.
constexpr int kSampleCount = 16;
constexpr int64_t kSampleBlock = 4096;
// What a reader accepts of a journal's samples: more than any writer takes, and little to read.
constexpr uint64_t kMostSamples = 1024;
constexpr int64_t kLargestSampleBlock = 1 << 20;

void PutLe(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t GetLe(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return value;
}

uint32_t Crc(const char* bytes, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t at = 0;
  while (at < length) {
    const size_t n = std::min<size_t>(length - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes + at), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// The offset of sample `index` of `count` blocks of blockBytes spread evenly over [0, dataEnd):
// the first at 0, the last ending at dataEnd.
int64_t SampleOffset(int64_t dataEnd, int64_t blockBytes, size_t count, size_t index) {
  if (count < 2) return 0;
  // span * index / (count - 1) without the product overflowing.
  const uint64_t span = static_cast<uint64_t>(dataEnd - blockBytes), gaps = count - 1;
  return static_cast<int64_t>(span / gaps * index + span % gaps * index / gaps);
}

// The CRC-32 of the sample at `index`; false when its block cannot be read whole.
bool ReadSample(int fd, int64_t dataEnd, int64_t blockBytes, size_t count, size_t index, std::string* block,
                uint32_t* crc) {
  block->resize(static_cast<size_t>(blockBytes));
  const int64_t at = SampleOffset(dataEnd, blockBytes, count, index);
  errno = 0;
  if (host_io::ReadAt(fd, block->data(), blockBytes, at) != blockBytes) {
    if (errno == 0) errno = EIO;
    return false;
  }
  *crc = Crc(block->data(), block->size());
  return true;
}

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

std::string PakJournalTempPath(const char* pakPath) { return PakJournalPath(pakPath) + ".tmp"; }

int64_t PakJournalSize(int64_t tailBytes, int64_t noteBytes) {
  return static_cast<int64_t>(kFixedBytes) + 4 * kSampleCount + noteBytes + tailBytes + 4;
}

bool NotePakIdentity(int fd, int64_t dataEnd, PakJournal* journal) {
  if (fd < 0 || dataEnd < 0 || journal == nullptr || !PakFileInode(fd, &journal->inode)) return false;
  journal->samples.clear();
  journal->sampleBytes = std::min(kSampleBlock, dataEnd);
  if (journal->sampleBytes == 0) return true;
  std::string block;
  for (size_t i = 0; i < static_cast<size_t>(kSampleCount); ++i) {
    uint32_t crc = 0;
    if (!ReadSample(fd, dataEnd, journal->sampleBytes, kSampleCount, i, &block, &crc)) return false;
    journal->samples.push_back(crc);
  }
  return true;
}

bool WritePakJournal(const char* pakPath, const PakJournal& journal) {
  std::string bytes(kMagic, sizeof kMagic);
  PutLe(&bytes, kVersion, 4);
  PutLe(&bytes, journal.note.size(), 4);
  PutLe(&bytes, journal.inode, 8);
  PutLe(&bytes, static_cast<uint64_t>(journal.length), 8);
  PutLe(&bytes, journal.tail.size(), 8);
  PutLe(&bytes, static_cast<uint64_t>(journal.sampleBytes), 4);
  PutLe(&bytes, journal.samples.size(), 4);
  for (uint32_t sample : journal.samples) PutLe(&bytes, sample, 4);
  bytes += journal.note;
  bytes += journal.tail;
  PutLe(&bytes, Crc(bytes.data(), bytes.size()), 4);
  return PakWriteFileDurably(PakJournalPath(pakPath).c_str(), PakJournalTempPath(pakPath).c_str(), bytes.data(),
                             static_cast<int64_t>(bytes.size()));
}

int ReadPakJournal(const char* pakPath, PakJournal* journal) {
  std::string bytes;
  const int read = PakReadWholeFile(PakJournalPath(pakPath).c_str(), &bytes);
  if (read == 0) return 0;
  if (read < 0) return -2;
  if (bytes.size() < kFixedBytesV1 + 4 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return -1;
  if (GetLe(bytes, bytes.size() - 4, 4) != Crc(bytes.data(), bytes.size() - 4)) return -1;
  const uint64_t version = GetLe(bytes, 8, 4);
  const uint64_t noteBytes = GetLe(bytes, 12, 4);
  uint64_t tailBytes = 0, sampleCount = 0, fixed = 0;
  *journal = PakJournal();
  if (version == 1) {
    // Its device number (at 16) is not stable across a reboot: only the inode is kept.
    fixed = kFixedBytesV1;
    journal->inode = GetLe(bytes, 24, 8);
    journal->length = static_cast<int64_t>(GetLe(bytes, 32, 8));
    tailBytes = GetLe(bytes, 40, 8);
  } else if (version == kVersion && bytes.size() >= kFixedBytes + 4) {
    journal->inode = GetLe(bytes, 16, 8);
    journal->length = static_cast<int64_t>(GetLe(bytes, 24, 8));
    tailBytes = GetLe(bytes, 32, 8);
    journal->sampleBytes = static_cast<int64_t>(GetLe(bytes, 40, 4));
    sampleCount = GetLe(bytes, 44, 4);
    if (sampleCount > kMostSamples || journal->sampleBytes > kLargestSampleBlock) return -1;
    fixed = kFixedBytes + 4 * sampleCount;
  } else {
    return -1;
  }
  if (noteBytes > bytes.size() || tailBytes > bytes.size() || fixed + noteBytes + tailBytes + 4 != bytes.size()) {
    return -1;
  }
  for (uint64_t i = 0; i < sampleCount; ++i) {
    journal->samples.push_back(static_cast<uint32_t>(GetLe(bytes, kFixedBytes + 4 * i, 4)));
  }
  journal->note.assign(bytes, fixed, noteBytes);
  journal->tail.assign(bytes, fixed + noteBytes, tailBytes);
  // A tail is at least the header block and ends the file; the table before it is whole entries.
  // Samples are blocks of the data.
  if (tailBytes < static_cast<uint64_t>(kPakHeaderBlock) || (tailBytes % kPakSector) != 0 ||
      journal->length < static_cast<int64_t>(tailBytes) ||
      (sampleCount > 0 && (journal->sampleBytes <= 0 || journal->sampleBytes > journal->DataEnd()))) {
    return -1;
  }
  return 1;
}

// Not synced: a journal that a power cut brings back beside an archive that was written back is
// dropped as stale by the recovery.
bool RemovePakJournal(const char* pakPath) { return PakRemoveFile(PakJournalPath(pakPath).c_str()); }

namespace {

// Whether the file open at fd is the journal's archive: 1 yes, 0 no, -1 it cannot be told (a read
// error). *how says by what.
int IsJournalsArchive(int fd, const PakJournal& journal, const char** how) {
  uint64_t inode = 0;
  if (!PakFileInode(fd, &inode)) return -1;
  if (inode == journal.inode) {
    *how = "the same file";
    return 1;
  }
  // Another inode: a copy, when its data is still mostly the journal's (the write rewrote only
  // part of it in place).
  if (journal.samples.empty()) return 0;
  std::string block;
  size_t same = 0;
  for (size_t i = 0; i < journal.samples.size(); ++i) {
    uint32_t crc = 0;
    if (!ReadSample(fd, journal.DataEnd(), journal.sampleBytes, journal.samples.size(), i, &block, &crc)) return -1;
    if (crc == journal.samples[i]) ++same;
  }
  *how = "a copy of it (another inode, the same data)";
  return 2 * same >= journal.samples.size() ? 1 : 0;
}

PakRecovery Keep(const char* pakPath, const char* why, int error) {
  K7Log(K7LOG_ERROR,
        "pack file(%s): a write into it may not have ended, but %s (error %d): its journal is kept and nothing is "
        "changed",
        pakPath, why, error);
  return PakRecovery::kKept;
}

}  // namespace

PakRecovery RecoverPakFromJournal(const char* pakPath, std::string* note) {
  // Never read, and never a journal: what a kill left of a write of one takes room only.
  PakRemoveFile(PakJournalTempPath(pakPath).c_str());
  PakJournal journal;
  const int read = ReadPakJournal(pakPath, &journal);
  if (read == 0) return PakRecovery::kNone;
  if (read == -1) {
    DropStale(pakPath, "it was cut short before the archive was written");
    return PakRecovery::kNone;
  }
  if (read < 0) return Keep(pakPath, "its journal can not be read", static_cast<int>(CvGetLastError()));
  if (note != nullptr) *note = journal.note;
  const int fd = PakOpenHostFile(pakPath, 0);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      DropStale(pakPath, "the archive is not there");
      return PakRecovery::kNone;
    }
    return Keep(pakPath, "the archive can not be opened", error);
  }
  // A write only ever adds to the data: an archive cut below the data end was cut by another hand
  // (and no copy of the journal's archive is that short either).
  const int64_t length = host_io::DescriptorSize(fd);
  const char* how = nullptr;
  const int is = length < 0 || length < journal.DataEnd() ? 0 : IsJournalsArchive(fd, journal, &how);
  if (length < 0 || is < 0) {
    const int error = errno;
    host_io::CloseDescriptor(fd);
    return Keep(pakPath, "the archive can not be read", error);
  }
  const char* stale = nullptr;
  if (length < journal.DataEnd()) {
    stale = "the archive was cut below its data end";
  } else if (is == 0) {
    stale = "another file has the archive's name";
  }
  if (stale != nullptr) {
    host_io::CloseDescriptor(fd);
    DropStale(pakPath, stale);
    return PakRecovery::kNone;
  }
  // Its end as it is now, read before it is judged: a read error must not pass for a file that
  // refuses to open, whose tail would then be written over.
  std::string end(static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(journal.tail.size()))), '\0');
  errno = 0;
  if (host_io::ReadAt(fd, end.data(), static_cast<int64_t>(end.size()), length - static_cast<int64_t>(end.size())) !=
      static_cast<int64_t>(end.size())) {
    const int error = errno != 0 ? errno : EIO;
    host_io::CloseDescriptor(fd);
    return Keep(pakPath, "the archive's end can not be read", error);
  }
  if (ArchiveOpens(pakPath)) {
    host_io::CloseDescriptor(fd);
    if (length != journal.length || end != journal.tail) {
      DropStale(pakPath, "the archive was written back");
      return PakRecovery::kNone;
    }
    // Untouched, or put back by an earlier recovery: either way the write is still to be made.
    K7Log(K7LOG_ALWAYS, "pack file(%s): a write into it did not end; it has its earlier record table (%s)", pakPath,
          how);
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
  K7Log(K7LOG_ALWAYS, "pack file(%s): a write into it did not end; its earlier record table is put back (%s)", pakPath,
        how);
  return PakRecovery::kRolledBack;
}
