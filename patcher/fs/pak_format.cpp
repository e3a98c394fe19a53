/*
 * Converts records and headers between their structs and a fixed little-endian disc layout, and
 * holds the small rules on record sizes, MD5s and names. Fields are moved byte by byte at explicit
 * offsets, so neither the host's byte order nor struct padding reaches the archive. Encoders zero
 * their output first, which gives gaps and tails a fixed value. Decoders check nothing, so callers
 * have to judge what they get, for names with the checks at the end.
 */
#include "patcher/fs/pak_format.h"

#include <cstring>

namespace {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Runs from the highest byte down, so each shift makes room for the next lower one; the exact
// reverse of Put32.
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Field offsets of the disk record.
constexpr int kOffOffset = 264;
// The 4-byte spare field ends at 292, where the MD5 starts; that ends at 308, and 4 zero bytes
// bring the times to 312. The last field ends at 328, which leaves 8 zero bytes in a 336-byte
// table entry, a whole number of 16-byte cipher blocks.
constexpr int kOffStored = 272;
constexpr int kOffFile = 280;
constexpr int kOffSpare = 288;
constexpr int kOffMd5 = 292;
constexpr int kOffCreation = 312;
constexpr int kOffWrite = 320;

}  // namespace

void PakEncodeRecord(const PakFileEntry& record, uint8_t out[kPakEntryBytes]) {
  std::memset(out, 0, kPakEntryBytes);
  // Behind the terminator the name field is zero-filled.
  size_t n = strnlen(record.name, kPakMaxName);
  std::memcpy(out, record.name, n);
  Put64(out + kOffOffset, record.offset);
  Put64(out + kOffStored, record.storedSize);
  Put64(out + kOffFile, record.fileSize);
  Put32(out + kOffSpare, static_cast<uint32_t>(record.spare));
  std::memcpy(out + kOffMd5, record.md5, 16);
  Put64(out + kOffCreation, record.creationTime);
  Put64(out + kOffWrite, record.lastWriteTime);
}

// The name is copied as raw bytes and may lack a terminator, so scan it with a bound, as
// PakIsSafeRecordName does.
void PakDecodeRecord(const uint8_t in[kPakRecordBytes], PakFileEntry* record) {
  std::memcpy(record->name, in, kPakNameBytes);
  record->offset = Get64(in + kOffOffset);
  record->storedSize = Get64(in + kOffStored);
  record->fileSize = Get64(in + kOffFile);
  record->spare = Get32(in + kOffSpare);
  std::memcpy(record->md5, in + kOffMd5, 16);
  record->creationTime = Get64(in + kOffCreation);
  record->lastWriteTime = Get64(in + kOffWrite);
}

// The five fields fill 20 bytes; the rest of the header block stays zero.
void PakEncodeHeader(const PakHeader& header, uint8_t out[kPakHeaderBytes]) {
  std::memset(out, 0, kPakHeaderBytes);
  Put32(out + 0, header.magic);
  Put32(out + 4, header.reserved1);
  Put32(out + 8, static_cast<uint32_t>(header.usedCount));
  Put32(out + 12, static_cast<uint32_t>(header.unusedCount));
  Put32(out + 16, header.reserved2);
}

// Neither the magic nor the counts are checked here, and a count with its top bit set comes out
// negative.
PakHeader PakDecodeHeader(const uint8_t in[kPakHeaderBytes]) {
  PakHeader h;
  h.magic = Get32(in + 0);
  h.reserved1 = Get32(in + 4);
  h.usedCount = static_cast<int32_t>(Get32(in + 8));
  h.unusedCount = static_cast<int32_t>(Get32(in + 12));
  h.reserved2 = Get32(in + 16);
  return h;
}

// A size beyond INT64_MAX gives 0, since the cast would otherwise make it negative.
int64_t PakRecordFileSize(const PakFileEntry* record) {
  if (record == nullptr || record->fileSize > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(record->fileSize);
}

bool IsNonZero64(uint64_t value) { return value != 0; }

// More than a test: on success it changes the record. With a capacity of 1000 and a size of 600,
// both sizes become 600 and spare becomes 400. A size that is negative or too large leaves the
// record as it was.
bool PakRecordFits(PakFileEntry* record, int64_t size) {
  if (record == nullptr || size < 0) return false;
  // Taken before the sizes are overwritten, because spare is worked out from it afterwards.
  uint64_t capacity = PakRecordCapacity(*record);
  if (static_cast<uint64_t>(size) > capacity) return false;
  record->storedSize = record->fileSize = static_cast<uint64_t>(size);
  record->spare = capacity - static_cast<uint64_t>(size);
  return true;
}

// Reads no file data, so the answer is only as good as the MD5s kept in the two records.
bool PakRecordHasSameContent(const PakFileEntry* a, const PakFileEntry* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->storedSize == b->storedSize && std::memcmp(a->md5, b->md5, 16) == 0;
}

// Sixteen zero bytes stand for "no MD5", which is also the state PakRecordInitUnused leaves; out
// is then not written.
bool PakRecordGetMd5(const PakFileEntry* record, uint8_t out[16]) {
  if (record == nullptr || out == nullptr) return false;
  static const uint8_t kZero[16] = {};
  if (std::memcmp(record->md5, kZero, 16) == 0) return false;
  std::memcpy(out, record->md5, 16);
  return true;
}

void PakRecordSetMd5(PakFileEntry* record, const uint8_t md5[16]) {
  if (record != nullptr && md5 != nullptr) std::memcpy(record->md5, md5, 16);
}

// Clears first and names second, as the clearing covers the name field too.
void PakRecordInitUnused(PakFileEntry* record) {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->name, kPakUnusedName, sizeof kPakUnusedName);
}

// Counts separators of both kinds: "a/b/c.txt" gives 2, and null gives 0.
int GetPathDepth(const char* path) {
  int depth = 0;
  for (const char* p = path; p != nullptr && *p; ++p) depth += (*p == '/' || *p == '\\');
  return depth;
}

// Sets reason on success as well, to null, so a caller's old text does not linger.
bool PakIsSafeRecordName(const char* name, const char** reason) {
  const char* why = nullptr;
  size_t n = name == nullptr ? 0 : strnlen(name, kPakNameBytes);
  if (n == 0) {
    why = "empty name";
  } else if (n > static_cast<size_t>(kPakMaxName)) {
    why = "name longer than 260 characters";
  } else if (name[0] == '/' || name[0] == '\\') {
    why = "name begins with a separator";
  } else {
    // A ".." part would climb out of the folder the archive is unpacked to.
    const char* part = name;
    // Runs one step past the last character so that the final part is tested too. In "a/..", i = 1
    // moves part to index 2, and i = 4 finds a part of length 2 made of two dots. "a/..b" passes,
    // its last part being 3 long.
    for (size_t i = 0; i <= n; ++i) {
      if (i == n || name[i] == '/' || name[i] == '\\') {
        if (name + i - part == 2 && part[0] == '.' && part[1] == '.') {
          why = "name with a \"..\" part";
          break;
        }
        part = name + i + 1;
      }
    }
  }
  if (reason != nullptr) *reason = why;
  return why == nullptr;
}

// When the first check refuses, it has already filled in reason. The second keeps out names that
// could be written but not found again.
bool PakIsCreatableRecordName(const char* name, const char** reason) {
  if (!PakIsSafeRecordName(name, reason)) return false;
  if (!PakIsServedRecordName(name)) {
    if (reason != nullptr) *reason = "name begins with '.', which is never looked up";
    return false;
  }
  return true;
}
