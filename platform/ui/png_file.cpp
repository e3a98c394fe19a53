// PNG encoding through libpng's simplified API into memory; the bytes are then written the same
// way as the other files a desktop reads (whole or not at all).
#include "platform/ui/png_file.h"

#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/file/file_utils.h"

bool CvWritePngFile(const char* path, const CvImage& argb) {
  if (argb.width <= 0 || argb.height <= 0 ||
      argb.pixels.size() != static_cast<size_t>(argb.width) * static_cast<size_t>(argb.height))
    return false;
  // Bytes in R, G, B, A order whatever the machine's byte order.
  std::vector<png_byte> rgba;
  rgba.reserve(argb.pixels.size() * 4);
  for (uint32_t p : argb.pixels) {
    rgba.insert(rgba.end(), {static_cast<png_byte>(p >> 16), static_cast<png_byte>(p >> 8), static_cast<png_byte>(p),
                             static_cast<png_byte>(p >> 24)});
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(argb.width);
  image.height = static_cast<png_uint_32>(argb.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return false;
  std::vector<png_byte> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) return false;

  return CvReplaceFileContents(path, bytes.data(), size, 0644);
}
