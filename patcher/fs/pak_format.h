// The pak archive format: one host file holding the data of many game files (records), then an
// encrypted record table, then an encrypted header block.
//
//   [data region: 0 .. data end) [table: count x 336, rounded up to 512] [header block: 512]
//
// The header's 32 bytes are one AES-128-CBC run (zero vector); each 336-byte table entry (a
// 328-byte record and 8 zero bytes) is a run of its own, so any entry decrypts alone. The data is
// not encrypted. All integers are little-endian. The sector size of the format is 512 on every
// volume; the volume's own logical block size plays no part in the layout.
//
// Used by the pak engine (Pack), the pak file system, the copy engine and the `pak` tool.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kPakMagic = 0x4f424957;
inline constexpr int64_t kPakSector = 512;
inline constexpr int kPakHeaderBytes = 32;           // encrypted part of the header block
inline constexpr int64_t kPakHeaderBlock = 512;      // 32 rounded up to the sector
inline constexpr int kPakRecordBytes = 328;          // one record before encryption
inline constexpr int kPakEntryBytes = 336;           // one table entry on disk
inline constexpr int kPakNameBytes = 261;            // name field, terminator included
inline constexpr int kPakMaxName = 260;              // longest name
inline constexpr char kPakUnusedName[] = "__unused__";
// The on-disk spare is 32 bits wide.
inline constexpr uint64_t kPakMaxDiskSpare = 0xFFFFFFFFull;

inline constexpr int64_t PakRoundUp(int64_t n) { return (n + kPakSector - 1) & ~(kPakSector - 1); }

// The five header values.
struct PakHeader {
  uint32_t magic = kPakMagic;
  uint32_t reserved1 = 0;
  int32_t usedCount = 0;
  int32_t unusedCount = 0;
  uint32_t reserved2 = 0;
};

// One record as the engine holds it in memory. The fields are those of the 328-byte disk record,
// in its order; `spare` is kept in 64 bits here so that the room of a record being written in
// pieces never wraps (the write-back splits a spare that does not fit its 32-bit field).
struct PakFileEntry {
  char name[kPakNameBytes];
  uint64_t offset;
  uint64_t storedSize;
  uint64_t fileSize;
  uint64_t spare;
  uint8_t md5[16];
  uint64_t creationTime;   // FILETIME value
  uint64_t lastWriteTime;  // FILETIME value
};

// Table sizes. The table of `count` records, rounded up to the sector.
inline int64_t PakTableBytes(int64_t count) { return PakRoundUp(count * kPakEntryBytes); }

// Byte images (before encryption) of a record and the header.
void PakEncodeRecord(const PakFileEntry& record, uint8_t out[kPakEntryBytes]);
void PakDecodeRecord(const uint8_t in[kPakRecordBytes], PakFileEntry* record);
void PakEncodeHeader(const PakHeader& header, uint8_t out[kPakHeaderBytes]);
PakHeader PakDecodeHeader(const uint8_t in[kPakHeaderBytes]);

// Record helpers.
// Room of a record: stored size plus spare.
inline uint64_t PakRecordCapacity(const PakFileEntry& record) { return record.storedSize + record.spare; }
// The size readers of a record see; 0 for no record. A loaded record's size lies below its
// archive's data end, so it always fits.
int64_t PakRecordFileSize(const PakFileEntry* record);
// Whether a 64-bit value is not zero.
bool IsNonZero64(uint64_t value);
// Makes the record hold size bytes in its room: false when the room is too small.
bool PakRecordFits(PakFileEntry* record, int64_t size);
// Equal stored sizes and equal MD5s: the copy engine's test for an unchanged file.
bool PakRecordHasSameContent(const PakFileEntry* a, const PakFileEntry* b);
// False when out is null or no MD5 is stored (all zero).
bool PakRecordGetMd5(const PakFileEntry* record, uint8_t out[16]);
void PakRecordSetMd5(PakFileEntry* record, const uint8_t md5[16]);
// All zero, named "__unused__".
void PakRecordInitUnused(PakFileEntry* record);
// The number of '/' and '\\' in path.
int GetPathDepth(const char* path);

// Whether a name may name a record: 1 to 260 characters, no leading '/', no ".." part. On false,
// *reason (when given) says why. A loaded table is held to this.
bool PakIsSafeRecordName(const char* name, const char** reason);
// Whether lookups and removals serve a name: never one that begins with '.'. Archives made by
// other tools may hold such records; they load and are listed, but can be neither opened nor
// removed.
inline bool PakIsServedRecordName(const char* name) { return name != nullptr && name[0] != '.'; }
// Whether a record of this name may be created: a safe name that is also served, so that every
// record the engine writes can be found again. On false, *reason (when given) says why.
bool PakIsCreatableRecordName(const char* name, const char** reason);
