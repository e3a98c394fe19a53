// Section tables of PE/COFF (PE32, PE32+) and ELF64 (little-endian) files, read with explicit
// bounds against the file's size.
#include "platform/system/section_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class File {
 public:
  // Only a regular file is kept. A directory also opens read-only without an error, so anything
  // else is closed again and fd_ goes back to -1, which makes ok() false and leaves the destructor
  // nothing to close.
  explicit File(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<uint64_t>(st.st_size);
    } else if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Exactly len bytes at offset, all inside the file.
  bool Read(uint64_t offset, void* buf, uint64_t len) const {
    // Comparing len with the bytes left avoids offset + len, which could wrap. With size_ 100 and
    // offset 96, a len of 8 fails because only 4 bytes remain.
    if (offset > size_ || len > size_ - offset) return false;
    auto* out = static_cast<unsigned char*>(buf);
    while (len > 0) {
      ssize_t n = pread(fd_, out, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for instance because it shrank after fstat. The buffer
      // may then be partly filled, so its contents count only when Read returns true.
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Built byte by byte, so neither the alignment of p nor the machine's byte order matters: the
// bytes 34 12 give 0x1234.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// The 8 stamp bytes at offset of a section that holds available bytes in the file.
int ReadStamp(const File& f, uint64_t offset, uint64_t available, int64_t* stamp) {
  unsigned char b[8];
  // available is only what the section table claims; Read still checks the 8 bytes against the
  // real file size.
  if (available < 8 || !f.Read(offset, b, 8)) return CV_SECTION_MALFORMED;
  *stamp = static_cast<int64_t>(U64(b));
  return CV_SECTION_READ;
}

int ReadPe(const File& f, const char* name, int64_t* stamp) {
  unsigned char mz[64];
  if (!f.Read(0, mz, sizeof(mz))) return CV_SECTION_MALFORMED;
  // The DOS header keeps the position of the PE signature at 0x3C. From there head takes the
  // 4-byte signature, the 20-byte COFF header and the 2-byte magic that opens the optional header.
  uint32_t pe = U32(mz + 0x3C);
  unsigned char head[4 + 20 + 2];
  if (!f.Read(pe, head, sizeof(head)) || memcmp(head, "PE\0\0", 4) != 0) return CV_SECTION_MALFORMED;
  uint16_t sections = U16(head + 4 + 2);
  uint16_t optional_size = U16(head + 4 + 16);
  uint16_t magic = U16(head + 24);
  if (magic != 0x10B && magic != 0x20B) return CV_SECTION_MALFORMED;
  // The section table follows the optional header, whose size varies. With pe at 128 and an
  // optional header of 240 bytes it starts at 128 + 24 + 240 = 392.
  uint64_t table = static_cast<uint64_t>(pe) + 24 + optional_size;
  if (table > f.size() || static_cast<uint64_t>(sections) * 40 > f.size() - table) return CV_SECTION_MALFORMED;
  // Section names are stored in 8 bytes, padded with zero bytes.
  char wanted[8] = {};
  size_t len = strlen(name);
  if (len > sizeof(wanted)) return CV_SECTION_MISSING;
  memcpy(wanted, name, len);
  for (uint16_t i = 0; i < sections; ++i) {
    unsigned char entry[40];
    if (!f.Read(table + i * 40ull, entry, sizeof(entry))) return CV_SECTION_MALFORMED;
    // All 8 bytes are compared, padding included, so ".rev" does not match ".rev2". The first
    // section with the name decides the result.
    if (memcmp(entry, wanted, 8) != 0) continue;
    // Offsets 20 and 16 hold the position and size of the raw data in the file, not the section's
    // address and size in memory.
    return ReadStamp(f, U32(entry + 20), U32(entry + 16), stamp);
  }
  return CV_SECTION_MISSING;
}

int ReadElf64(const File& f, const char* name, int64_t* stamp) {
  unsigned char eh[64];
  if (!f.Read(0, eh, sizeof(eh))) return CV_SECTION_MALFORMED;
  if (eh[4] != 2 || eh[5] != 1) return CV_SECTION_MALFORMED;  // ELFCLASS64, little-endian
  uint64_t shoff = U64(eh + 0x28);
  uint16_t entsize = U16(eh + 0x3A);
  uint64_t count = U16(eh + 0x3C);
  uint32_t strndx = U16(eh + 0x3E);
  // Entries larger than 64 bytes are accepted: header() steps by entsize but reads only the first
  // 64 bytes. A zero shoff means there is no section table.
  if (entsize < 64 || shoff == 0) return CV_SECTION_MALFORMED;
  auto header = [&](uint64_t i, unsigned char* sh) { return i < count && f.Read(shoff + i * entsize, sh, 64); };
  // Extended numbering: the real count and name-table index sit in section 0.
  unsigned char sh[64];
  if (count == 0 || strndx == 0xFFFF) {
    if (!f.Read(shoff, sh, 64)) return CV_SECTION_MALFORMED;
    if (count == 0) count = U64(sh + 0x20);
    if (strndx == 0xFFFF) strndx = U32(sh + 0x28);
  }
  // Dividing instead of multiplying matters because count may be any 64-bit value from section 0.
  // This must come before the first header() call, which multiplies the index by entsize.
  if (count == 0 || shoff > f.size() || count > (f.size() - shoff) / entsize) return CV_SECTION_MALFORMED;
  if (!header(strndx, sh)) return CV_SECTION_MALFORMED;
  uint64_t names = U64(sh + 0x18), names_size = U64(sh + 0x20);
  if (names > f.size() || names_size > f.size() - names) return CV_SECTION_MALFORMED;
  size_t len = strlen(name);
  std::string found(len + 1, '\0');
  for (uint64_t i = 0; i < count; ++i) {
    if (!header(i, sh)) return CV_SECTION_MALFORMED;
    uint32_t at = U32(sh);
    // The name plus its terminator must lie inside the name table.
    if (at >= names_size || len + 1 > names_size - at) continue;
    if (!f.Read(names + at, found.data(), len + 1)) return CV_SECTION_MALFORMED;
    // One byte past the name was read as well, so that a longer name that merely starts with the
    // wanted one is refused.
    if (memcmp(found.data(), name, len) != 0 || found[len] != 0) continue;
    uint32_t type = U32(sh + 4);
    // A size of 0 makes ReadStamp report a malformed file instead of reading whatever lies at the
    // section's nominal offset.
    uint64_t size = type == 8 /* SHT_NOBITS: no bytes in the file */ ? 0 : U64(sh + 0x20);
    return ReadStamp(f, U64(sh + 0x18), size, stamp);
  }
  return CV_SECTION_MISSING;
}

}  // namespace

int CvReadSectionStamp(const char* path, const char* name, int64_t* stamp) {
  *stamp = 0;
  if (path == nullptr || name == nullptr || name[0] == 0) return CV_SECTION_CANNOT_OPEN;
  File f(path);
  if (!f.ok()) return CV_SECTION_CANNOT_OPEN;
  unsigned char magic[4];
  if (!f.Read(0, magic, sizeof(magic))) return CV_SECTION_MALFORMED;
  int64_t value = 0;
  // Stays malformed when the first four bytes match neither format.
  int result = CV_SECTION_MALFORMED;
  if (magic[0] == 'M' && magic[1] == 'Z') {
    result = ReadPe(f, name, &value);
  } else if (memcmp(magic, "\x7F" "ELF", 4) == 0) {
    result = ReadElf64(f, name, &value);
  }
  if (result == CV_SECTION_READ) *stamp = value;
  return result;
}
