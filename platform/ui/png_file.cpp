// PNG encoding through libpng's simplified API into memory; the bytes are then written the same
// way as the other files a desktop reads (temporary name, renamed over the old file).
#include "platform/ui/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

  // The process id keeps two patchers writing the same icon from sharing one temporary file.
  std::string temp = std::string(path) + "." + std::to_string(getpid()) + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}
