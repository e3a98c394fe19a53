// Fuzz target: archive bytes through the real pak engine.
//
// The input is an archive in plain form (data region, plain 336-byte table entries, plain 32-byte
// header in the last 512-byte block). The harness encrypts header and entries with a test key, so
// that mutations reach the table checks instead of dying at the signature, puts the bytes in a
// memory file and opens it by its /proc path. It reads every record, lists every name, and, when
// the table was accepted, changes the archive, writes it back and requires it to open again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
      ReadEverything(pack);
    }
  }
  if (accepted) {
    // Changed and written back, the archive must open again with the same names.
    std::vector<std::string> names;
    {
      Pack pack;
      if (!pack.Open(path, 0) || !pack.ReadRecordTable(nullptr)) abort();
      std::vector<PakFileEntry> used = pack.UsedRecords();
      if (!used.empty()) pack.RemoveRecord(used[0].name);
      int64_t grow = 3000;
      if (used.size() > 1) pack.AddRecord(used[1].name, &grow);
      int64_t size = 1000;
      PakFileEntry* added = pack.AddRecord("fuzz/added.bin", &size);
      int64_t pos = 0;
      static const char kData[1000] = {'f'};
      if (added != nullptr) pack.WriteEntryData(added, kData, size, &pos);
      for (const PakFileEntry& r : pack.UsedRecords()) names.push_back(r.name);
      if (!pack.WriteRecordTable()) abort();
    }
    Pack again;
    if (!again.Open(path, Pack::kOpenReadOnly) || !again.ReadRecordTable(nullptr)) abort();
    for (const std::string& name : names) {
      if (again.FindRecord(name.c_str()) == nullptr && name[0] != '.') abort();
    }
    ReadEverything(again);
  }
  close(fd);
  ClearPakArchiveKey();
  return 0;
}
