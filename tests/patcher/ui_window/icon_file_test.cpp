// Icon group files: icons written here in each bitmap depth, the choice among several pictures,
// damaged files, and the window's own icon among the program's resources.
#include "platform/ui/icon_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/resources/resource_files.h"

namespace {

// Builds icon files in memory, byte by byte, and checks what the decoder makes of them. A test
// describes its pictures as plain values, top row first; Bitmap turns one into the stored form,
// and IcoFile puts the directory and its entries in front of the pictures. The tests then compare
// the decoded size and pixels, or spoil single bytes of a good file and expect a refusal. The last
// test decodes the icon held in the program's resources.
struct IcoPicture {
  int width = 0;
  int height = 0;
  int bits = 32;
  std::vector<uint32_t> palette;   // 0x00RRGGBB, for 1, 4 and 8 bits
  std::vector<uint32_t> values;    // top-down: a palette index, or 0xAARRGGBB (24 bits: alpha unused)
  std::vector<bool> transparent;   // top-down mask; empty: nothing masked
  bool with_mask = true;
  bool png = false;                // a PNG-compressed picture (only its signature and some bytes)
  uint32_t compression = 0;
};

// Writes the low byte first, as icon files need on any machine. Bits above the lowest 16 are
// dropped.
void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first: the palette colour 0x00102030 becomes the bytes 30 20 10 00, which is the blue,
// green, red, zero order of a stored palette entry.
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Gives one picture as an icon file stores it: a header of 40 bytes, the palette, the colour rows
// and then the mask rows. The values must fit the depth and number width times height, because
// nothing here checks them.
std::string Bitmap(const IcoPicture& p) {
  if (p.png) return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
  std::string s;
  Put32(&s, 40);
  Put32(&s, static_cast<uint32_t>(p.width));
  // The header of an icon's bitmap counts the colour rows and the mask rows together, so a picture
  // 4 high says 8. It says so even when with_mask is false, which is how a file with a missing
  // mask is made.
  Put32(&s, static_cast<uint32_t>(p.height * 2));
  Put16(&s, 1);
  Put16(&s, static_cast<uint32_t>(p.bits));
  Put32(&s, p.compression);
  for (int i = 0; i < 3; ++i) Put32(&s, 0);
  Put32(&s, static_cast<uint32_t>(p.palette.size()));
  Put32(&s, 0);
  for (uint32_t c : p.palette) Put32(&s, c);
  // Rows are filled up to a multiple of 4 bytes. Nine pixels of 1 bit: (9 + 31) / 32 * 4 = 4
  // bytes, of which two carry pixels.
  size_t stride = (static_cast<size_t>(p.width) * p.bits + 31) / 32 * 4;
  for (int y = p.height - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    for (int x = 0; x < p.width; ++x) {
      uint32_t v = p.values[static_cast<size_t>(y) * p.width + x];
      if (p.bits == 32 || p.bits == 24) {
        size_t at = static_cast<size_t>(x) * (p.bits / 8);
        row[at] = static_cast<char>(v & 0xFF);
        row[at + 1] = static_cast<char>((v >> 8) & 0xFF);
        row[at + 2] = static_cast<char>((v >> 16) & 0xFF);
        if (p.bits == 32) row[at + 3] = static_cast<char>(v >> 24);
      } else {
        size_t bit = static_cast<size_t>(x) * p.bits;
        // Pixels fill a byte from its high bits down. At 4 bits, x = 0 is shifted by 4 and x = 1
        // by 0; at 1 bit, x = 8 goes to byte 1 with a shift of 7.
        row[bit / 8] = static_cast<char>(row[bit / 8] | (v << (8 - p.bits - bit % 8)));
      }
    }
    s += row;
  }
  if (p.with_mask) {
    // The mask has 1 bit a pixel whatever the colour depth, with its own padding: a width of 48
    // takes (48 + 31) / 32 * 4 = 8 bytes a row.
    size_t mask_stride = (static_cast<size_t>(p.width) + 31) / 32 * 4;
    for (int y = p.height - 1; y >= 0; --y) {
      std::string row(mask_stride, '\0');
      for (int x = 0; x < p.width; ++x)
        if (!p.transparent.empty() && p.transparent[static_cast<size_t>(y) * p.width + x])
          row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      s += row;
    }
  }
  return s;
}

std::string IcoFile(const std::vector<IcoPicture>& pictures) {
  std::string head, body;
  Put16(&head, 0);
  Put16(&head, 1);
  Put16(&head, static_cast<uint32_t>(pictures.size()));
  // The pictures start after the directory of 6 bytes and all entries of 16 bytes: at 22 for one
  // picture, at 54 for three.
  size_t offset = 6 + 16 * pictures.size();
  for (const IcoPicture& p : pictures) {
    std::string bytes = Bitmap(p);
    head.push_back(static_cast<char>(p.width & 0xFF));
    head.push_back(static_cast<char>(p.height & 0xFF));
    head.push_back(0);
    head.push_back(0);
    Put16(&head, 1);
    Put16(&head, static_cast<uint32_t>(p.bits));
    Put32(&head, static_cast<uint32_t>(bytes.size()));
    // Must be computed before the picture is added to body: at this point body.size() is the
    // distance from the first picture to this one.
    Put32(&head, static_cast<uint32_t>(offset + body.size()));
    body += bytes;
  }
  return head + body;
}

// A picture of one colour per pixel, with its values and mask filled in.
IcoPicture Plain(int width, int height, int bits, uint32_t value) {
  IcoPicture p;
  p.width = width;
  p.height = height;
  p.bits = bits;
  p.values.assign(static_cast<size_t>(width) * height, value);
  // A full palette of a single colour, so that any index the depth can hold is valid; 8 bits give
  // 256 entries.
  if (bits <= 8) p.palette.assign(1u << bits, 0x00102030);
  return p;
}

TEST(IconFile, EachBitmapDepthDecodesWithItsTransparency) {
  struct Case {
    const char* name;
    IcoPicture picture;
    std::vector<uint32_t> want;
  };
  std::vector<Case> cases;
  {
    // With real alpha the mask says nothing: a set mask bit over an opaque pixel stays opaque.
    IcoPicture p = Plain(2, 2, 32, 0);
    p.values = {0x80FF0000, 0xFF00FF00, 0x00000000, 0xFF0000FF};
    p.transparent = {true, true, false, true};
    cases.push_back({"32 bits with alpha", p, {0x80FF0000, 0xFF00FF00, 0x00000000, 0xFF0000FF}});
  }
  {
    // All alpha zero: an old-style picture, the mask decides.
    IcoPicture p = Plain(2, 2, 32, 0);
    // Only the second pixel is masked and becomes 0. The other three get the alpha 0xFF that their
    // stored values lack.
    p.values = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF};
    p.transparent = {false, true, false, false};
    cases.push_back({"32 bits without alpha", p, {0xFFFF0000, 0, 0xFF0000FF, 0xFFFFFFFF}});
  }
  {
    // A width of 3: rows of 9 bytes padded to 12.
    IcoPicture p = Plain(3, 2, 24, 0);
    p.values = {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x010203};
    // The mask hits the end of the top row and the start of the bottom row, so reading the mask
    // rows in the wrong order would give other pixels.
    p.transparent = {false, false, true, true, false, false};
    cases.push_back({"24 bits", p, {0xFF112233, 0xFF445566, 0, 0, 0xFFDDEEFF, 0xFF010203}});
  }
  {
    IcoPicture p = Plain(3, 1, 8, 0);
    p.palette = std::vector<uint32_t>(256, 0);
    p.palette[7] = 0x00ABCDEF;
    // Index 200 is above 127, so it is found only if the stored byte is read as unsigned.
    p.palette[200] = 0x00123456;
    p.values = {7, 200, 7};
    p.transparent = {false, false, true};
    cases.push_back({"8 bits", p, {0xFFABCDEF, 0xFF123456, 0}});
  }
  {
    // Two pixels a byte, the first in the high half; a palette shorter than 16 entries.
    IcoPicture p = Plain(3, 1, 4, 0);
    p.palette = {0x000000, 0xFF0000, 0x00FF00};
    // The row's bytes are 0x12 and 0x10: the third pixel stands alone in the high half of the
    // second byte.
    p.values = {1, 2, 1};
    cases.push_back({"4 bits", p, {0xFFFF0000, 0xFF00FF00, 0xFFFF0000}});
  }
  {
    // Nine pixels: the ninth in the second byte of the row.
    IcoPicture p = Plain(9, 1, 1, 0);
    p.palette = {0x000000, 0xFFFFFF};
    p.values = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    p.transparent = {false, true, false, false, false, false, false, false, false};
    cases.push_back({"1 bit", p, {0xFFFFFFFF, 0, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000,
                                  0xFF000000, 0xFFFFFFFF}});
  }
  {
    // Rows are stored bottom-up: the first row read is the picture's last.
    IcoPicture p = Plain(1, 3, 24, 0);
    p.values = {0x0000AA, 0x00BB00, 0xCC0000};
    cases.push_back({"row order", p, {0xFF0000AA, 0xFF00BB00, 0xFFCC0000}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = IcoFile({c.picture});
    CvImage image;
    ASSERT_TRUE(CvDecodeIcon(file.data(), file.size(), &image));
    EXPECT_EQ(image.width, c.picture.width);
    EXPECT_EQ(image.height, c.picture.height);
    EXPECT_EQ(image.pixels, c.want);
  }
}

// Every pixel of a picture has the same value, and its last digit differs from picture to picture,
// so the first decoded pixel tells which one was taken.
TEST(IconFile, TheLargestReadablePictureIsTaken) {
  struct Case {
    const char* name;
    std::vector<IcoPicture> pictures;
    int want_width;
    uint32_t want_pixel;
  } cases[] = {
      {"the largest", {Plain(16, 16, 32, 0xFF000001), Plain(48, 48, 32, 0xFF000002), Plain(32, 32, 32, 0xFF000003)}, 48,
       0xFF000002},
      {"the deeper colour among one size", {Plain(32, 32, 24, 0x000004), Plain(32, 32, 32, 0xFF000005)}, 32, 0xFF000005},
      {"a PNG picture passed over", [] {
         IcoPicture png = Plain(64, 64, 32, 0);
         png.png = true;
         return std::vector<IcoPicture>{png, Plain(16, 16, 32, 0xFF000006)};
       }(),
       16, 0xFF000006},
      {"a damaged picture passed over", [] {
         IcoPicture bad = Plain(64, 64, 8, 0);
         // The rows themselves are complete; only the header claims compression. Being the larger
         // picture, it would win over the 16 by 16 one if it were not refused.
         bad.compression = 1;
         return std::vector<IcoPicture>{bad, Plain(16, 16, 32, 0xFF000007)};
       }(),
       16, 0xFF000007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = IcoFile(c.pictures);
    CvImage image;
    ASSERT_TRUE(CvDecodeIcon(file.data(), file.size(), &image));
    EXPECT_EQ(image.width, c.want_width);
    ASSERT_FALSE(image.pixels.empty());
    EXPECT_EQ(image.pixels[0], c.want_pixel);
  }
}

TEST(IconFile, DamagedFilesAreRefused) {
  // The file has 22 bytes of directory and entry, 40 of header, 1024 of palette, 16 of colour rows
  // and 16 of mask, 1118 in all. Cutting off 20 bytes below therefore takes the whole mask and the
  // last colour row.
  const std::string good = IcoFile({Plain(4, 4, 8, 3)});
  // Gives a copy of the good file with one byte replaced. Fields are stored low byte first, so a
  // change of the high byte makes a huge number: byte 5 turns the count 1 into 0x7F01, and byte 21
  // does the same to the picture's offset.
  auto with = [&](size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  // The first picture starts after the directory (6 bytes) and one entry (16 bytes).
  const size_t picture = 22;
  IcoPicture no_mask = Plain(4, 4, 8, 3);
  no_mask.with_mask = false;
  IcoPicture png = Plain(4, 4, 32, 0);
  png.png = true;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"only the directory", good.substr(0, 6)},
      {"a cursor file", with(2, 2)},
      {"no pictures", with(4, 0)},
      {"more entries than bytes", with(5, 0x7F)},
      {"a picture beyond the end", with(21, 0x7F)},
      {"a picture cut short", good.substr(0, good.size() - 20)},
      {"an 8-bit picture without its mask", IcoFile({no_mask})},
      {"compressed rows", with(picture + 16, 1)},
      {"16 bits a pixel", with(picture + 14, 16)},
      {"no width", with(picture + 4, 0)},
      {"a height of one row (half of it none)", with(picture + 8, 1)},
      {"a huge width", with(picture + 7, 0x7F)},
      {"only a PNG picture", IcoFile({png})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CvImage image;
    EXPECT_FALSE(CvDecodeIcon(c.bytes.data(), c.bytes.size(), &image));
  }
  CvImage image;
  EXPECT_TRUE(CvDecodeIcon(good.data(), good.size(), &image)) << "the file the damaged ones come from";
}

TEST(IconFile, TheWindowIconIsAnOpaqueSquareWithTransparentCorners) {
  size_t size = 0;
  const unsigned char* bytes = PatcherResource(kResourceIcon, &size);
  ASSERT_NE(bytes, nullptr);
  CvImage icon;
  ASSERT_TRUE(CvDecodeIcon(bytes, size, &icon));
  EXPECT_EQ(icon.width, 48);
  EXPECT_EQ(icon.height, 48);
  // The alpha is the top byte of a pixel, and rows are stored top-down, so y = 0 is the upper
  // edge.
  auto alpha = [&](int x, int y) { return icon.pixels[static_cast<size_t>(y) * icon.width + x] >> 24; };
  for (int corner : {0, 47}) {
    EXPECT_EQ(alpha(corner, 0), 0u);
    EXPECT_EQ(alpha(corner, 47), 0u);
  }
  EXPECT_EQ(alpha(24, 24), 0xFFu);
  // Close to the upper edge but in its middle: only the corners may be clear there, not a whole
  // border.
  EXPECT_EQ(alpha(24, 2), 0xFFu);
}

}  // namespace
