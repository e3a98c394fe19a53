// Reading icon group files: a directory of pictures, each a bitmap without its file header whose
// height counts twice (the colour rows, then a 1-bit transparency mask of the same size).
#include "platform/ui/icon_file.h"

#include <cstdint>
#include <cstring>

namespace {

// Three 16-bit words, which CvDecodeIcon checks as 0, 1 and the number of pictures; the entries
// follow directly.
constexpr size_t kDirectoryBytes = 6;
constexpr size_t kEntryBytes = 16;
constexpr uint32_t kInfoHeaderBytes = 40;
// Larger than any picture an icon group holds as a bitmap; keeps a damaged header from asking for
// gigabytes.
constexpr int32_t kMaxSide = 1024;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One picture of the group, checked against the bytes it lives in.
struct Picture {
  // The pointers in this struct lead into the caller's bytes and own nothing, so a Picture is
  // usable only while those bytes live.
  const uint8_t* header = nullptr;
  int width = 0;
  int height = 0;
  int bits = 0;
  const uint8_t* palette = nullptr;
  uint32_t colours = 0;
  const uint8_t* colour_rows = nullptr;
  size_t colour_stride = 0;
  const uint8_t* mask_rows = nullptr;  // null: a 32-bit picture stored without a mask
  size_t mask_stride = 0;
};

// Checks every size that Decode later relies on, and writes *out only on success. The data must
// start at the bitmap header.
bool ReadPicture(const uint8_t* data, size_t size, Picture* out) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= sizeof kPng && memcmp(data, kPng, sizeof kPng) == 0) return false;
  if (size < kInfoHeaderBytes) return false;
  uint32_t header_bytes = Le32(data);
  auto width = static_cast<int32_t>(Le32(data + 4));
  auto double_height = static_cast<int32_t>(Le32(data + 8));
  uint16_t planes = Le16(data + 12);
  uint16_t bits = Le16(data + 14);
  uint32_t compression = Le32(data + 16);
  uint32_t used = Le32(data + 32);
  if (header_bytes < kInfoHeaderBytes || header_bytes > size || planes != 1 || compression != 0) return false;
  // A double_height of 1 would halve to zero rows, and a negative one, which marks a top-down
  // bitmap, is refused too.
  if (width <= 0 || width > kMaxSide || double_height <= 1 || double_height / 2 > kMaxSide) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  Picture p;
  p.header = data;
  p.width = width;
  p.height = double_height / 2;
  p.bits = bits;
  size_t at = header_bytes;
  if (bits <= 8) {
    uint32_t full = 1u << bits;
    // A count of 0 means a full palette, and a larger count than the depth allows is cut to it.
    // For 4 bits, 0 and 300 both give 16, while 10 stays 10.
    p.colours = used == 0 || used > full ? full : used;
    // at never exceeds size here or in the checks below, so size - at cannot wrap.
    if (size - at < static_cast<size_t>(p.colours) * 4) return false;
    p.palette = data + at;
    at += static_cast<size_t>(p.colours) * 4;
  }
  // Rows are padded to whole 32-bit words. A 4-bit picture 17 pixels wide needs 68 bits, so (68 +
  // 31) / 32 * 4 = 12 bytes; its mask row takes 4.
  p.colour_stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
  p.mask_stride = (static_cast<size_t>(width) + 31) / 32 * 4;
  size_t colour_bytes = p.colour_stride * static_cast<size_t>(p.height);
  size_t mask_bytes = p.mask_stride * static_cast<size_t>(p.height);
  if (size - at < colour_bytes) return false;
  p.colour_rows = data + at;
  at += colour_bytes;
  if (size - at >= mask_bytes) {
    p.mask_rows = data + at;
  } else if (bits != 32) {
    return false;  // without alpha the mask is the only word on transparency
  }
  *out = p;
  return true;
}

uint32_t PaletteColour(const Picture& p, uint32_t index) {
  // A short palette may leave pixel values without an entry; they become black instead of reading
  // past the palette.
  if (index >= p.colours) return 0;
  const uint8_t* c = p.palette + static_cast<size_t>(index) * 4;
  return (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[1]) << 8) | c[0];
}

// Works in two passes, colours first and then transparency from the mask. It does no bounds checks
// of its own, so p must come from a successful ReadPicture.
void Decode(const Picture& p, CvImage* out) {
  out->width = p.width;
  out->height = p.height;
  out->pixels.assign(static_cast<size_t>(p.width) * p.height, 0);
  bool any_alpha = false;
  for (int y = 0; y < p.height; ++y) {
    // Rows are stored bottom-up.
    const uint8_t* row = p.colour_rows + static_cast<size_t>(p.height - 1 - y) * p.colour_stride;
    uint32_t* dst = out->pixels.data() + static_cast<size_t>(y) * p.width;
    for (int x = 0; x < p.width; ++x) {
      uint32_t argb = 0;
      switch (p.bits) {
        case 32: {
          const uint8_t* c = row + static_cast<size_t>(x) * 4;
          argb = (static_cast<uint32_t>(c[3]) << 24) | (static_cast<uint32_t>(c[2]) << 16) |
                 (static_cast<uint32_t>(c[1]) << 8) | c[0];
          // One pixel with nonzero alpha is enough to make the whole picture's alpha count.
          any_alpha = any_alpha || c[3] != 0;
          break;
        }
        case 24: {
          const uint8_t* c = row + static_cast<size_t>(x) * 3;
          argb = 0xFF000000u | (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[1]) << 8) | c[0];
          break;
        }
        default: {
          size_t bit = static_cast<size_t>(x) * p.bits;
          // The leftmost pixel sits in the highest bits of a byte. For 4 bits and x = 3, bit is
          // 12, so byte 1 is shifted by 8 - 4 - 4 = 0 and its low half is the index.
          uint32_t index = (row[bit / 8] >> (8 - p.bits - bit % 8)) & ((1u << p.bits) - 1);
          argb = 0xFF000000u | PaletteColour(p, index);
          break;
        }
      }
      dst[x] = argb;
    }
  }
  // A 32-bit picture whose alpha is all zero is an old-style one: its mask decides, as for the
  // others. With real alpha the mask is ignored.
  if (p.bits == 32 && any_alpha) return;
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* mask = p.mask_rows != nullptr ? p.mask_rows + static_cast<size_t>(p.height - 1 - y) * p.mask_stride : nullptr;
    uint32_t* dst = out->pixels.data() + static_cast<size_t>(y) * p.width;
    for (int x = 0; x < p.width; ++x) {
      bool transparent = mask != nullptr && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
      // Transparent pixels lose their colour as well. The others are forced opaque, which a 32-bit
      // picture with all-zero alpha needs in order to be visible; without a mask all of it becomes
      // opaque.
      dst[x] = transparent ? 0 : (dst[x] | 0xFF000000u);
    }
  }
}

}  // namespace

bool CvDecodeIcon(const void* bytes, size_t size, CvImage* out) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (data == nullptr || size < kDirectoryBytes || Le16(data) != 0 || Le16(data + 2) != 1) return false;
  size_t count = Le16(data + 4);
  // The whole entry table must fit: 38 bytes leave (38 - 6) / 16 = 2 entries, so a count of 3 is
  // refused.
  if (count == 0 || (size - kDirectoryBytes) / kEntryBytes < count) return false;
  Picture best;
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = data + kDirectoryBytes + i * kEntryBytes;
    size_t length = Le32(entry + 8);
    size_t offset = Le32(entry + 12);
    // An entry that points outside the file is skipped, not fatal, so the remaining pictures can
    // still supply the icon.
    if (offset > size || length > size - offset) continue;
    Picture p;
    if (!ReadPicture(data + offset, length, &p)) continue;
    // The size comes from the picture's own header; the dimensions in the directory entry are not
    // consulted.
    long long area = static_cast<long long>(p.width) * p.height;
    long long best_area = static_cast<long long>(best.width) * best.height;
    // At equal area a 32-bit picture replaces an 8-bit one; if the depth is equal too, the earlier
    // entry stays.
    if (!found || area > best_area || (area == best_area && p.bits > best.bits)) {
      best = p;
      found = true;
    }
  }
  if (!found) return false;
  // *out is first touched here, so a failed call leaves the caller's image as it was.
  Decode(best, out);
  return true;
}
