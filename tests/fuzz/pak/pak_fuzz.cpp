// Fuzz target: archive bytes through the real pak engine.
//
// The input is an archive in plain form (data region, plain 336-byte table entries, plain 32-byte
// header in the last 512-byte block). The harness encrypts header and entries with a test key, so
// that mutations reach the table checks instead of dying at the signature, puts the bytes in a
// memory file and opens it by its /proc path. It reads every record, lists every name, and, when
// the table was accepted, requires every byte below the data end to belong to exactly one room
// (a record's data and spare, or a free region); writes the table back unchanged, then changed,
// and requires each reopening to give the same records, spares and free space as the archive
// held when it was written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "patcher/fs/pack.h"
#include "patcher/fs/pak_cipher.h"
#include "patcher/fs/pak_key.h"

namespace {

const uint8_t kFuzzKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::string Encrypted(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 512) return bytes;
  PakCipher cipher;
  cipher.SetKey(kFuzzKey);
  uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data());
  const size_t header = size - 512;
  int32_t used, unused;
  std::memcpy(&used, p + header + 8, 4);
  std::memcpy(&unused, p + header + 12, 4);
  cipher.Encrypt(p + header, p + header, 32);
  if (used < 0 || unused < 0) return bytes;
  int64_t count = static_cast<int64_t>(used) + unused;
  int64_t table = (count * 336 + 511) / 512 * 512;
  if (table > static_cast<int64_t>(header)) return bytes;
  uint8_t* entries = p + header - table;
  for (int64_t i = 0; i < count; ++i) cipher.Encrypt(entries + i * 336, entries + i * 336, 336);
  return bytes;
}

void ReadEverything(Pack& pack) {
  static char buffer[70000];
  for (const PakFileEntry& copy : pack.UsedRecords()) {
    PakFileEntry* record = pack.FindRecord(copy.name);
    if (record == nullptr) {
      if (copy.name[0] != '.') abort();  // every listed name is found again
      continue;
    }
    int64_t pos = 0;
    int64_t total = 0;
    for (int i = 0; i < 64; ++i) {
      int64_t got = pack.ReadEntryData(record, buffer, sizeof buffer, &pos);
      if (got <= 0) break;
      total += got;
    }
    if (total > static_cast<int64_t>(record->fileSize)) abort();
  }
  FindList all;
  pack.FindFiles("*", &all, -1);
  FindList top;
  pack.FindFiles("*", &top, 1);
}

// Every byte of [0, data end) in exactly one room: records' rooms and free regions neither
// overlap nor pass the data end, and together they cover it.
void CheckRooms(Pack& pack) {
  struct Room {
    uint64_t start, end;
  };
  std::vector<Room> rooms;
  for (const PakFileEntry& r : pack.UsedRecords()) {
    if (PakRecordCapacity(r) > 0) rooms.push_back({r.offset, r.offset + PakRecordCapacity(r)});
  }
  for (const PakFileEntry& f : pack.FreeRecords()) {
    if (f.spare != 0 || f.storedSize == 0) abort();
    rooms.push_back({f.offset, f.offset + f.storedSize});
  }
  std::sort(rooms.begin(), rooms.end(), [](const Room& a, const Room& b) { return a.start < b.start; });
  uint64_t at = 0;
  for (const Room& room : rooms) {
    if (room.start != at) abort();  // a byte in two rooms, or in none
    at = room.end;
  }
  if (at != static_cast<uint64_t>(pack.GetDataEnd())) abort();
}

// What a reopening must give back: every used record field by field, the free regions by place
// and size, and the data end.
using RecordImage = std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t, std::string, uint64_t, uint64_t>;
struct State {
  std::vector<RecordImage> used;
  std::vector<std::pair<uint64_t, uint64_t>> free;
  int64_t dataEnd = 0;
  bool operator==(const State& o) const { return used == o.used && free == o.free && dataEnd == o.dataEnd; }
};

State StateOf(Pack& pack) {
  State s;
  for (const PakFileEntry& r : pack.UsedRecords()) {
    s.used.emplace_back(r.name, r.offset, r.storedSize, r.fileSize, r.spare,
                        std::string(reinterpret_cast<const char*>(r.md5), 16), r.creationTime, r.lastWriteTime);
  }
  for (const PakFileEntry& f : pack.FreeRecords()) s.free.emplace_back(f.offset, f.storedSize);
  std::sort(s.used.begin(), s.used.end());
  std::sort(s.free.begin(), s.free.end());
  s.dataEnd = pack.GetDataEnd();
  return s;
}

// Reopens the archive read-only: it must open with the state it was written with.
void ReopenAs(const char* path, const State& written) {
  Pack again;
  if (!again.Open(path, Pack::kOpenReadOnly) || !again.ReadRecordTable(nullptr)) abort();
  CheckRooms(again);
  if (!(StateOf(again) == written)) abort();
  ReadEverything(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (16u << 20)) return 0;
  SetPakArchiveKey(kFuzzKey);
  std::string bytes = Encrypted(data, size);
  int fd = memfd_create("pak-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  bool accepted = false;
  {
    Pack pack;
    if (pack.Open(path, Pack::kOpenReadOnly) && pack.ReadRecordTable(nullptr)) {
      accepted = true;
      CheckRooms(pack);
      ReadEverything(pack);
    }
  }
  if (accepted) {
    // Written back as loaded, the archive opens again as it was written.
    {
      Pack pack;
      if (!pack.Open(path, 0) || !pack.ReadRecordTable(nullptr)) abort();
      if (!pack.WriteRecordTable()) abort();
      CheckRooms(pack);
      ReopenAs(path, StateOf(pack));
    }
    // Changed and written back, likewise.
    Pack pack;
    if (!pack.Open(path, 0) || !pack.ReadRecordTable(nullptr)) abort();
    std::vector<PakFileEntry> used = pack.UsedRecords();
    std::sort(used.begin(), used.end(),
              [](const PakFileEntry& a, const PakFileEntry& b) { return std::strcmp(a.name, b.name) < 0; });
    if (!used.empty()) pack.RemoveRecord(used[0].name);
    int64_t grow = 3000;
    if (used.size() > 1) pack.AddRecord(used[1].name, &grow);
    int64_t size = 1000;
    PakFileEntry* added = pack.AddRecord("fuzz/added.bin", &size);
    int64_t pos = 0;
    static const char kData[1000] = {'f'};
    if (added != nullptr) pack.WriteEntryData(added, kData, size, &pos);
    CheckRooms(pack);
    if (!pack.WriteRecordTable()) abort();
    CheckRooms(pack);
    ReopenAs(path, StateOf(pack));
  }
  close(fd);
  ClearPakArchiveKey();
  return 0;
}
