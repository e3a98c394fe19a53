// Pack life cycle, the record table, and the record operations with their placement.
#include "patcher/fs/pack.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/path_helpers.h"
#include "common/log/log.h"
#include "common/text/utf8.h"
#include "patcher/fs/host_io.h"
#include "patcher/fs/mount_table.h"
#include "patcher/fs/pack_host.h"
#include "patcher/fs/pak_key.h"

namespace {

using CryStr = CryStringT<char>;

// Percent points of the growth curve: (size, percent).
struct GrowthPoint {
  double size;
  double percent;
};
constexpr GrowthPoint kGrowth[] = {{0, 10}, {16384, 10}, {16777216, 2}, {536870912, 2}};
constexpr int64_t kGrowthLimit = 536870912;

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

struct BufferGuard {
  void* p = nullptr;
  explicit BufferGuard(int64_t size) : p(FsAllocBuffer(size)) {}
  ~BufferGuard() { FsFreeBuffer(p); }
  uint8_t* bytes() { return static_cast<uint8_t*>(p); }
};

}  // namespace

int64_t GetGrowthSize(int64_t size) {
  if (size <= 0) return 0;
  // Above the curve a growing file gets the sector rounding alone: the room must stay exact
  // in 64 bits, never a wrapped 32-bit value.
  if (size > kGrowthLimit) return PakRoundUp(size);
  double a = static_cast<double>(size);
  double percent = kGrowth[1].percent;
  for (size_t i = 1; i < sizeof kGrowth / sizeof kGrowth[0]; ++i) {
    if (kGrowth[i].size >= a) {
      const GrowthPoint& lo = kGrowth[i - 1];
      const GrowthPoint& hi = kGrowth[i];
      percent = lo.percent + (hi.percent - lo.percent) * (a - lo.size) / (hi.size - lo.size);
      break;
    }
  }
  double f = a * (1.0 + percent / 100.0);
  return PakRoundUp(static_cast<int64_t>(f));
}

bool IsGrowingFile(const char* path) {
  if (path == nullptr) return false;
  std::string lower(path);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : (c == '\\' ? '/' : c);
  size_t slash = lower.rfind('/');
  std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
  if (file == "heightmap.dat" || file == "cover.ctc") return true;
  if (EndsWithNoCase(file, ".dds") || EndsWithNoCase(file, ".avi")) return true;
  static const char* const kCharacters[] = {"pellin", "grundel", "ivra",      "sylphet",
                                            "varro",  "selvendar", "tolmi",   "kelthas"};
  for (const char* who : kCharacters) {
    if (lower.find(std::string("game/objects/characters/") + who + "/") != std::string::npos) return true;
  }
  return false;
}

Pack::Pack() = default;

Pack::~Pack() { Close(); }

Pack::PakRecord* Pack::AsRecord(PakFileEntry* entry) { return static_cast<PakRecord*>(entry); }
const Pack::PakRecord* Pack::AsRecord(const PakFileEntry* entry) { return static_cast<const PakRecord*>(entry); }

bool Pack::Open(const char* path, int flags) {
  if (path == nullptr || IsOpen()) return false;
  if ((flags & kOpenCreate) && (flags & kOpenReadOnly)) {
    K7Log(K7LOG_ALWAYS, "can not use creat and readonly at same time.");
    return false;
  }
  uint8_t key[16];
  if (!CopyPakArchiveKey(key)) {
    K7Log(K7LOG_ERROR, "pack file(%s) can not be opened: no archive key is set", path);
    return false;
  }
  int fd = PakOpenHostFile(path, flags);
  if (fd < 0) {
    WipePakKeyBytes(key, sizeof key);
    return false;
  }
  bool keyed = cipher_.SetKey(key);
  WipePakKeyBytes(key, sizeof key);
  if (!keyed) {
    host_io::CloseDescriptor(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  flags_ = flags;
  dataEnd_ = 0;
  header_ = PakHeader();
  Register();
  return true;
}

bool Pack::Open(const char16_t* path, int flags) {
  if (path == nullptr) return false;
  int units = 0;
  while (path[units] != 0 && units < kFsMaxPath) ++units;
  if (path[units] != 0) return false;  // longer than a path may be
  unsigned char narrow[kFsMaxPath * 3 + 1];
  int bytes = ucs2_2_utf8(path, units, narrow, sizeof narrow - 1);
  if (bytes < 0) return false;
  narrow[bytes] = '\0';
  if (!Open(reinterpret_cast<const char*>(narrow), flags)) return false;
  wide_ = true;
  return true;
}

void Pack::Close() {
  Unregister();
  if (fd_ >= 0) host_io::CloseDescriptor(fd_);
  fd_ = -1;
  cipher_.Reset();
  ResetRecords();
}

Pack::PakRecord* Pack::NewRecord() {
  constexpr size_t kBlock = 4096;
  if (blocks_.empty() || blockUsed_ == kBlock) {
    blocks_.push_back(std::unique_ptr<PakRecord[]>(new PakRecord[kBlock]));  // fields are set on use
    blockUsed_ = 0;
  }
  return &blocks_.back()[blockUsed_++];
}

void Pack::ResetRecords() {
  tree_.Clear();
  treeBuilt_ = false;
  index_.clear();
  free_.clear();
  blocks_.clear();
  blockUsed_ = 0;
  header_.usedCount = 0;
  header_.unusedCount = 0;
}

void Pack::UpdateCounts() {
  header_.usedCount = static_cast<int32_t>(index_.size());
  header_.unusedCount = static_cast<int32_t>(free_.size());
}

bool Pack::Refuse(const char* reason, const char* name) {
  if (name != nullptr) {
    K7Log(K7LOG_ERROR, "pack file(%s) refused: record (%s): %s", path_.c_str(), name, reason);
  } else {
    K7Log(K7LOG_ERROR, "pack file(%s) refused: %s", path_.c_str(), reason);
  }
  ResetRecords();
  return false;
}

// ---- the record table ----

bool Pack::ReadRecordTable(MountProgress* progress) {
  if (fd_ < 0) return false;
  if (progress != nullptr) {
    progress->total = 0;
    progress->done = 0;
  }
  ResetRecords();
  const int64_t fileSize = host_io::DescriptorSize(fd_);
  if (fileSize < kPakHeaderBlock) return Refuse("file shorter than its header block", nullptr);
  uint8_t block[kPakHeaderBytes];
  if (host_io::ReadAt(fd_, block, kPakHeaderBytes, fileSize - kPakHeaderBlock) != kPakHeaderBytes) {
    return Refuse("header block cannot be read", nullptr);
  }
  cipher_.Decrypt(block, block, kPakHeaderBytes);
  header_ = PakDecodeHeader(block);
  if (header_.magic != kPakMagic) {
    K7Log(K7LOG_ALWAYS, "pack file(%s) has wrong signature! %d %d", path_.c_str(), static_cast<int>(header_.magic),
          static_cast<int>(header_.reserved1));
    ResetRecords();
    return false;
  }
  const int32_t used = header_.usedCount;
  const int32_t unused = header_.unusedCount;
  if (used < 0 || unused < 0) return Refuse("negative record count", nullptr);
  const int64_t count = static_cast<int64_t>(used) + unused;
  const int64_t tableBytes = PakTableBytes(count);
  if (tableBytes > fileSize - kPakHeaderBlock) return Refuse("record table and header pass the file size", nullptr);
  dataEnd_ = fileSize - kPakHeaderBlock - tableBytes;
  if (progress != nullptr) progress->total = static_cast<uint32_t>(count);
  if (count > 0 && !ReadTableEntries(used, count, tableBytes, progress)) return false;
  if (!CheckLoadedRecords()) return false;
  Defragment();
  UpdateCounts();
  return true;
}

bool Pack::ReadTableEntries(int32_t used, int64_t count, int64_t tableBytes, MountProgress* progress) {
  BufferGuard table(tableBytes);
  if (table.p == nullptr) return Refuse("no memory for the record table", nullptr);
  if (host_io::ReadAt(fd_, table.p, tableBytes, dataEnd_) != tableBytes) {
    return Refuse("record table cannot be read", nullptr);
  }
  index_.reserve(static_cast<size_t>(used));
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* entry = table.bytes() + i * kPakEntryBytes;
    cipher_.Decrypt(entry, entry, kPakEntryBytes);
    if (std::memchr(entry, 0, kPakNameBytes) == nullptr) return Refuse("record name without terminator", nullptr);
    if (i >= used) {
      if (std::strcmp(reinterpret_cast<const char*>(entry), kPakUnusedName) != 0) {
        return Refuse("free record with another name than __unused__", reinterpret_cast<const char*>(entry));
      }
      PakFileEntry freeRecord;
      PakDecodeRecord(entry, &freeRecord);
      free_.push_back(freeRecord);
    } else {
      PakRecord* record = NewRecord();
      PakDecodeRecord(entry, record);
      const char* why = nullptr;
      if (!PakIsSafeRecordName(record->name, &why)) return Refuse(why, record->name);
      uint64_t end = 0;
      if (__builtin_add_overflow(record->offset, record->storedSize, &end) || end > static_cast<uint64_t>(dataEnd_)) {
        return Refuse("data passes the data end", record->name);
      }
      if (record->fileSize > record->storedSize) return Refuse("file size above stored size", record->name);
      record->generation = NextGeneration();
      std::string_view key(record->name);
      if (!index_.emplace(key, record).second) return Refuse("name used twice", record->name);
    }
    if (progress != nullptr) progress->done.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

// Refuses records whose data overlap, then makes every byte below the data end belong to exactly
// one room: a record's room (its data and spare) or a free region. A record's room ends where the
// next record that can hold room begins, or at the data end. A record holds no room when it is
// empty (no data, no spare) or begins inside another record's data: such a record cuts nothing,
// else room would be cut at a place no other room begins and belong to nothing. Whatever no room
// claims is free, whether the table listed it as free, as a spare that was cut, or not at all, so
// that a write-back and a reopen find the same rooms and the same free space.
bool Pack::CheckLoadedRecords() {
  // Sorted copies of the two sort keys keep the sort in cache.
  struct Item {
    uint64_t offset, stored;
    PakRecord* record;
  };
  std::vector<Item> items;
  items.reserve(index_.size());
  for (auto& [key, record] : index_) items.push_back({record->offset, record->storedSize, record});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.stored < b.stored;
  });
  std::vector<PakRecord*> used;
  used.reserve(items.size());
  for (const Item& item : items) used.push_back(item.record);

  const uint64_t dataEnd = static_cast<uint64_t>(dataEnd_);
  // Whether each record can hold room. Data and room ends cannot wrap: the data lies below the
  // data end (checked on reading) and a spare read from disc has 32 bits.
  std::vector<char> holdsRoom(used.size(), 0);
  uint64_t dataMax = 0;
  const PakRecord* dataOwner = nullptr;
  for (size_t i = 0; i < used.size(); ++i) {
    const PakRecord* r = used[i];
    if (r->storedSize != 0 && r->offset < dataMax) {
      std::string pair = std::string(r->name) + " overlaps " + dataOwner->name;
      return Refuse("data of two records overlap", pair.c_str());
    }
    holdsRoom[i] = PakRecordCapacity(*r) > 0 && r->offset >= dataMax && r->offset < dataEnd;
    if (r->storedSize != 0) {
      dataMax = r->offset + r->storedSize;
      dataOwner = r;
    }
  }
  // Where the room of each record must end: the start of the next record that holds room.
  std::vector<uint64_t> limits(used.size(), dataEnd);
  uint64_t nextRoom = dataEnd;
  for (size_t i = used.size(); i-- > 0;) {
    limits[i] = nextRoom;
    if (holdsRoom[i]) nextRoom = used[i]->offset;
  }

  struct Span {
    uint64_t start, end;
  };
  std::vector<Span> claims;
  claims.reserve(used.size());
  uint64_t claimed = 0;
  for (size_t i = 0; i < used.size(); ++i) {
    PakRecord* r = used[i];
    const uint64_t dataStop = r->offset + r->storedSize;
    const uint64_t roomEnd = dataStop + r->spare;
    uint64_t kept = holdsRoom[i] ? std::max(dataStop, std::min(roomEnd, limits[i])) : dataStop;
    if (r->offset < claimed) kept = dataStop;  // inside another record's room: no room of its own
    if (kept != roomEnd) {
      K7Log(K7LOG_WARNING, "pack file(%s): spare of record (%s) cut back from %llu to %llu bytes", path_.c_str(),
            r->name, static_cast<unsigned long long>(r->spare), static_cast<unsigned long long>(kept - dataStop));
      r->spare = kept - dataStop;
    }
    claimed = std::max(claimed, kept);
    if (kept > r->offset) claims.push_back({r->offset, kept});
  }

  // The free space: the data region less the rooms, with a running sum to measure any range.
  std::vector<Span> gaps;
  uint64_t at = 0;
  for (const Span& c : claims) {
    if (c.start > at) gaps.push_back({at, c.start});
    at = std::max(at, c.end);
  }
  if (at < dataEnd) gaps.push_back({at, dataEnd});
  std::vector<uint64_t> before(gaps.size() + 1, 0);  // free bytes of the gaps ahead of each
  for (size_t i = 0; i < gaps.size(); ++i) before[i + 1] = before[i] + (gaps[i].end - gaps[i].start);
  auto freeBytesIn = [&](uint64_t start, uint64_t end) -> uint64_t {
    end = std::min(end, dataEnd);
    if (start >= end) return 0;
    // The gaps that overlap [start, end): from the first that ends after start to the last that
    // begins before end.
    const size_t lo = static_cast<size_t>(
        std::upper_bound(gaps.begin(), gaps.end(), start, [](uint64_t v, const Span& g) { return v < g.end; }) -
        gaps.begin());
    const size_t hi = static_cast<size_t>(
        std::lower_bound(gaps.begin(), gaps.end(), end, [](const Span& g, uint64_t v) { return g.start < v; }) -
        gaps.begin());
    if (lo >= hi) return 0;
    uint64_t sum = before[hi] - before[lo];
    if (gaps[lo].start < start) sum -= start - gaps[lo].start;
    if (gaps[hi - 1].end > end) sum -= gaps[hi - 1].end - end;
    return sum;
  };

  // Free records of the table that reach into rooms or past the data end are reported; what the
  // table left undescribed and no room holds is taken back as free space.
  std::vector<Span> listed;
  listed.reserve(free_.size());
  for (const PakFileEntry& f : free_) {
    uint64_t end = 0;
    if (__builtin_add_overflow(f.offset, f.storedSize, &end) || __builtin_add_overflow(end, f.spare, &end)) {
      end = UINT64_MAX;
    }
    if (end <= f.offset) continue;
    listed.push_back({f.offset, end});
    const uint64_t kept = freeBytesIn(f.offset, end);
    if (kept == 0) {
      K7Log(K7LOG_WARNING, "pack file(%s): free record at %llu dropped: it lies in record data or past the data end",
            path_.c_str(), static_cast<unsigned long long>(f.offset));
    } else if (kept != end - f.offset) {
      K7Log(K7LOG_WARNING, "pack file(%s): free record at %llu cut back to %llu bytes", path_.c_str(),
            static_cast<unsigned long long>(f.offset), static_cast<unsigned long long>(kept));
    }
  }
  std::sort(listed.begin(), listed.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t listedFree = 0;
  uint64_t listedUpTo = 0;
  for (const Span& s : listed) {
    const uint64_t start = std::max(s.start, listedUpTo);
    if (s.end > start) listedFree += freeBytesIn(start, s.end);
    listedUpTo = std::max(listedUpTo, s.end);
  }
  if (before.back() > listedFree) {
    K7Log(K7LOG_WARNING, "pack file(%s): %llu bytes of the data region belong to no record: they are free again",
          path_.c_str(), static_cast<unsigned long long>(before.back() - listedFree));
  }

  free_.clear();
  for (const Span& g : gaps) {
    PakFileEntry hole;
    PakRecordInitUnused(&hole);
    hole.offset = g.start;
    hole.storedSize = hole.fileSize = g.end - g.start;
    free_.push_back(hole);
  }
  return true;
}

void Pack::SplitWideSpares() {
  for (auto& [key, record] : index_) {
    if (record->spare <= kPakMaxDiskSpare) continue;
    // The disk field holds 32 bits: the room past the sector rounding becomes a free region.
    uint64_t keep = static_cast<uint64_t>(PakRoundUp(static_cast<int64_t>(record->storedSize)));
    PakFileEntry hole;
    PakRecordInitUnused(&hole);
    hole.offset = record->offset + keep;
    hole.storedSize = hole.fileSize = record->storedSize + record->spare - keep;
    free_.push_back(hole);
    record->spare = keep - record->storedSize;
  }
}

bool Pack::WriteRecordTable() {
  if (IsReadOnly()) return true;
  if (fd_ < 0) return false;
  SplitWideSpares();
  Defragment();
  UpdateCounts();
  const int64_t count = static_cast<int64_t>(index_.size() + free_.size());
  const int64_t tableBytes = PakTableBytes(count);
  // The file ends behind the header before anything is written, so a disk without room for the
  // table fails here, not halfway through it. Only what lies past the data end is reserved: the
  // data is in place already (and a sparse archive stays sparse).
  if (!PakEndAt(fd_, dataEnd_ + tableBytes + kPakHeaderBlock, dataEnd_)) {
    K7Log(K7LOG_ERROR, "pack file(%s): no room for the record table (%lld bytes)", path_.c_str(),
          static_cast<long long>(tableBytes + kPakHeaderBlock));
    return false;
  }
  // The records' data reaches the disc before a table that points at it.
  if (!host_io::Sync(fd_)) {
    K7Log(K7LOG_ERROR, "pack file(%s): the data can not be synced", path_.c_str());
    return false;
  }
  if (tableBytes > 0) {
    BufferGuard table(tableBytes);
    if (table.p == nullptr) return false;
    std::memset(table.p, 0, static_cast<size_t>(tableBytes));
    uint8_t* at = table.bytes();
    auto put = [&](const PakFileEntry& record) {
      PakEncodeRecord(record, at);
      cipher_.Encrypt(at, at, kPakEntryBytes);
      at += kPakEntryBytes;
    };
    for (auto& [key, record] : index_) put(*record);
    for (const PakFileEntry& record : free_) put(record);
    if (host_io::WriteAt(fd_, table.p, tableBytes, dataEnd_) != tableBytes || !host_io::Sync(fd_)) {
      K7Log(K7LOG_ERROR, "pack file(%s): writing the record table failed", path_.c_str());
      return false;
    }
  }
  // The header goes last, after the table is on disc.
  BufferGuard block(kPakHeaderBlock);
  if (block.p == nullptr) return false;
  std::memset(block.p, 0, kPakHeaderBlock);
  PakEncodeHeader(header_, block.bytes());
  cipher_.Encrypt(block.bytes(), block.bytes(), kPakHeaderBytes);
  if (host_io::WriteAt(fd_, block.p, kPakHeaderBlock, dataEnd_ + tableBytes) != kPakHeaderBlock ||
      !host_io::Sync(fd_)) {
    K7Log(K7LOG_ERROR, "pack file(%s): writing the header failed", path_.c_str());
    return false;
  }
  return true;
}

int64_t Pack::WriteBackEnd() {
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  // A room too wide for the disk field becomes a free record of its own at the write-back.
  int64_t count = static_cast<int64_t>(index_.size() + free_.size());
  for (const auto& [key, record] : index_) count += record->spare > kPakMaxDiskSpare ? 1 : 0;
  return dataEnd_ + PakTableBytes(count) + kPakHeaderBlock;
}

bool Pack::ReserveWriteBackRoom() {
  if (fd_ < 0 || IsReadOnly()) return false;
  return PakGrowAndReserve(fd_, WriteBackEnd());
}

// ---- records ----

PakFileEntry* Pack::FindRecord(const char* name) {
  if (fd_ < 0 || !PakIsServedRecordName(name)) return nullptr;
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  auto it = index_.find(std::string_view(name));
  return it == index_.end() ? nullptr : it->second;
}

int64_t Pack::GetReserve(const char* name, int64_t size) {
  if (IsGrowingFile(name)) return GetGrowthSize(size) - size;
  return PakRoundUp(size) - size;
}

bool Pack::FindFreeRecord(const char* name, int64_t size, PakFileEntry* out) {
  const int64_t reserve = GetReserve(name, size);
  const uint64_t need = static_cast<uint64_t>(size + reserve);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->storedSize < need) continue;
    *out = *it;
    std::memset(out->md5, 0, sizeof out->md5);
    out->creationTime = out->lastWriteTime = 0;
    out->storedSize = out->fileSize = static_cast<uint64_t>(size);
    const bool takeWhole = need > UINT64_MAX / 2 || it->storedSize <= 2 * need;
    if (takeWhole) {
      out->spare = it->storedSize - static_cast<uint64_t>(size);
      free_.erase(it);
    } else {
      out->spare = static_cast<uint64_t>(reserve);
      it->offset += need;
      it->storedSize = it->fileSize = it->storedSize - need;
      it->spare = 0;
    }
    header_.unusedCount = static_cast<int32_t>(free_.size());
    return true;
  }
  return false;
}

void Pack::ReleaseRecordSpace(const PakFileEntry& record) {
  uint64_t capacity = PakRecordCapacity(record);
  if (capacity == 0) return;  // nothing to give back
  PakFileEntry hole;
  PakRecordInitUnused(&hole);
  hole.offset = record.offset;
  hole.storedSize = hole.fileSize = capacity;
  free_.push_back(hole);
  header_.unusedCount = static_cast<int32_t>(free_.size());
}

void Pack::Defragment() {
  if (free_.size() >= 2) {
    std::vector<PakFileEntry> sorted(free_.begin(), free_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const PakFileEntry& a, const PakFileEntry& b) { return a.offset < b.offset; });
    std::vector<PakFileEntry> merged;
    for (PakFileEntry& f : sorted) {
      f.storedSize = PakRecordCapacity(f);
      f.spare = 0;
      if (!merged.empty() && merged.back().offset + merged.back().storedSize >= f.offset) {
        PakFileEntry& current = merged.back();
        uint64_t end = std::max(current.offset + current.storedSize, f.offset + f.storedSize);
        current.storedSize = end - current.offset;
        continue;
      }
      merged.push_back(f);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const PakFileEntry& a, const PakFileEntry& b) { return PakRecordCapacity(a) < PakRecordCapacity(b); });
    free_.assign(merged.begin(), merged.end());
  }
  header_.unusedCount = static_cast<int32_t>(free_.size());
}

PakFileEntry* Pack::AddRecord(const char* name, const int64_t* size) {
  if (fd_ < 0 || size == nullptr) return nullptr;
  const int64_t wanted = *size;
  const char* why = nullptr;
  // A record that lookups would not serve could never be read or removed again.
  if (!PakIsCreatableRecordName(name, &why)) {
    K7Log(K7LOG_ERROR, "pack file(%s): record (%s) refused: %s", path_.c_str(), name != nullptr ? name : "", why);
    return nullptr;
  }
  if (wanted < 0) {
    K7Log(K7LOG_ERROR, "pack file(%s): record (%s) refused: negative size", path_.c_str(), name);
    return nullptr;
  }
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, true);
  auto it = index_.find(std::string_view(name));
  PakRecord* existing = it == index_.end() ? nullptr : it->second;
  bool released = false;
  if (existing != nullptr) {
    if (PakRecordFits(existing, wanted)) {
      existing->generation.store(NextGeneration(), std::memory_order_release);
      return existing;
    }
    released = PakRecordCapacity(*existing) > 0;
    ReleaseRecordSpace(*existing);
  }
  PakFileEntry image;
  PakRecordInitUnused(&image);
  if (!FindFreeRecord(name, wanted, &image)) {
    const int64_t reserve = GetReserve(name, wanted);
    int64_t end = 0;
    if (__builtin_add_overflow(dataEnd_, wanted, &end) || __builtin_add_overflow(end, reserve, &end)) {
      K7Log(K7LOG_ERROR, "pack file(%s): record (%s) refused: the archive would pass its size limit", path_.c_str(), name);
      if (released) free_.pop_back();  // it keeps its place after all
      header_.unusedCount = static_cast<int32_t>(free_.size());
      return nullptr;
    }
    image.offset = static_cast<uint64_t>(dataEnd_);
    image.storedSize = image.fileSize = static_cast<uint64_t>(wanted);
    image.spare = static_cast<uint64_t>(reserve);
    dataEnd_ = end;
  }
  std::memset(image.name, 0, sizeof image.name);
  std::memcpy(image.name, name, std::strlen(name));
  if (existing != nullptr) {
    static_cast<PakFileEntry&>(*existing) = image;
    existing->generation.store(NextGeneration(), std::memory_order_release);
    return existing;
  }
  PakRecord* raw = NewRecord();
  static_cast<PakFileEntry&>(*raw) = image;
  raw->generation = NextGeneration();
  index_.emplace(std::string_view(raw->name), raw);
  if (treeBuilt_) tree_.Insert(raw->name, raw->name);
  header_.usedCount = static_cast<int32_t>(index_.size());
  return raw;
}

bool Pack::RemoveRecord(const char* name) {
  if (fd_ < 0 || !PakIsServedRecordName(name)) return false;
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, true);
  auto it = index_.find(std::string_view(name));
  if (it == index_.end()) return false;
  PakRecord* record = it->second;
  index_.erase(it);
  if (treeBuilt_) tree_.Remove(record->name, record->name);
  ReleaseRecordSpace(*record);
  // Handles may still hold it: it stays (moving no bytes) until Close.
  record->removed.store(true, std::memory_order_release);
  record->generation.store(NextGeneration(), std::memory_order_release);
  header_.usedCount = static_cast<int32_t>(index_.size());
  return true;
}

void Pack::FindFiles(const char* pattern, FindList* results, int32_t depth) {
  if (fd_ < 0 || pattern == nullptr || results == nullptr) return;
  const char* dot = std::strchr(pattern, '.');
  if (dot != nullptr && (dot == pattern || dot[-1] != '*')) return;
  CryStr search(pattern);
  if (std::strchr(pattern, '*') == nullptr) {
    search = AddTrailingSlash(search);
    search.Append("*");
  }
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  if (!treeBuilt_) {
    // First search: file every name. Another thread may have done it while the lock was let go
    // for the upgrade.
    lock.upgrade_to_writer();
    if (!treeBuilt_) {
      for (auto& [key, record] : index_) tree_.Insert(record->name, record->name);
      treeBuilt_ = true;
    }
  }
  tree_.Find(search.c_str(), results, depth);
}

std::vector<Pack::ListedRecord> Pack::ListRecords() {
  std::vector<ListedRecord> out;
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  for (auto& [key, record] : index_) out.push_back({record->name, record->storedSize, record->spare});
  return out;
}

std::vector<PakFileEntry> Pack::UsedRecords() {
  std::vector<PakFileEntry> out;
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  for (auto& [key, record] : index_) out.push_back(*record);
  return out;
}

std::vector<PakFileEntry> Pack::FreeRecords() {
  tbb::spin_rw_mutex::scoped_lock lock(indexLock_, false);
  return std::vector<PakFileEntry>(free_.begin(), free_.end());
}

// ---- placeholders ----

PakFileEntry* Pack::NewPlaceholder(const char* name) {
  auto* record = new PakRecord();
  std::memset(static_cast<PakFileEntry*>(record), 0, sizeof(PakFileEntry));
  if (name != nullptr) std::memcpy(record->name, name, strnlen(name, kPakMaxName));
  record->placeholder = true;
  return record;
}

bool Pack::IsPlaceholder(const PakFileEntry* record) { return record != nullptr && AsRecord(record)->placeholder; }

void Pack::FreePlaceholder(PakFileEntry* record) {
  if (IsPlaceholder(record)) delete AsRecord(record);
}

bool Pack::IsRemoved(const PakFileEntry* record) {
  return record != nullptr && AsRecord(record)->removed.load(std::memory_order_acquire);
}
