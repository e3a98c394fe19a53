// Internal to the common library: the buffering of the 64-byte-block hash engines (SHA-256 and the
// Whirlpool context), which take input in pieces of any size and compress whole blocks.
#pragma once

#include <cstddef>
#include <cstring>

namespace cv_digest {

// Feeds `len` bytes at `in` to `compress(const unsigned char* block)`: first completes the block
// pending in `buffer` (`*pending` bytes), then compresses whole blocks straight from the input and
// keeps the remainder in `buffer`.
template <typename Compress>
void FeedBlocks(unsigned char (&buffer)[64], size_t* pending, const unsigned char* in, size_t len,
                Compress compress) {
  if (*pending != 0) {
    size_t take = 64 - *pending < len ? 64 - *pending : len;
    std::memcpy(buffer + *pending, in, take);
    *pending += take;
    in += take;
    len -= take;
    if (*pending < 64) return;
    compress(buffer);
    *pending = 0;
  }
  while (len >= 64) {
    compress(in);
    in += 64;
    len -= 64;
  }
  if (len != 0) {
    std::memcpy(buffer, in, len);
    *pending = len;
  }
}

}  // namespace cv_digest
